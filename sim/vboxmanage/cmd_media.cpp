// Media: the identifiers of sim-guest images, registration on first use,
// "showhdinfo"/"showmediuminfo" and "closemedium".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmd_util.h"
#include "commands.h"
#include "home.h"
#include "machine.h"
#include "output.h"
#include "registry.h"
#include "simsup/unique_fd.h"

using namespace simsup;

namespace sim {

namespace {

// Ties image files to entries in the media registry and shows or closes them. A sim-guest image
// carries its identifier on its second line, and opening a medium compares that line with the
// registry, filling in whichever side lacks it. Other files have their identifier in the registry
// alone. Opening changes the registry in memory, so the caller has to hold the lock, load first
// and save afterwards. Closing refuses while a machine still refers to the medium.
const char kDisk[] = "VBoxManageDisk.cpp";
const char kMagic[] = "#!sim-guest";
const char kUuidTag[] = "#uuid:";

// Returns false only when the file cannot be opened. An empty file gives an empty text and true,
// and binary mode keeps the bytes as they are for write_image_uuid to put back.
bool read_all(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
    return true;
}

// stat follows symbolic links, so a link to a regular file counts, while directories and devices
// do not. st_out is filled only on success.
bool regular_file(const std::string& path, struct stat* st_out = nullptr) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (st_out) *st_out = st;
    return true;
}

// Carriage returns are stripped too, so an identifier line with CRLF endings still compares equal
// to the registry's value. Text made only of blanks gives an empty string.
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

int file_not_found(const std::string& path, const ErrorSite& site) {
    return error_block("Could not find file for the medium '" + path + "' (VERR_FILE_NOT_FOUND)",
                       VBOX_E_FILE_ERROR, "MediumWrap", "IMedium", site.context, site.line,
                       site.file);
}

int uuid_taken(const std::string& kind, const std::string& path, const std::string& uuid,
               const Medium& other, const ErrorSite& site) {
    return error_block("Cannot register the " + medium_kind_text(kind) + " '" + path + "' {" +
                           uuid + "} because a " + medium_kind_text(other.kind) + " '" +
                           other.path + "' with UUID {" + uuid + "} already exists",
                       E_INVALIDARG, "VirtualBoxWrap", "IVirtualBox", site.context, site.line,
                       site.file);
}

int image_not_writable(const std::string& path, const ErrorSite& site) {
    return error_block(
        "Could not update the identifier of the medium '" + path + "' (VERR_ACCESS_DENIED)",
        VBOX_E_FILE_ERROR, "MediumWrap", "IMedium", site.context, site.line, site.file);
}

// The name alone decides and the content is not read. "Disk.VDI" gives VDI, while "/a.b/disk"
// yields the extension "b/disk" and so falls through to RAW.
std::string storage_format(const std::string& path) {
    size_t dot = path.rfind('.');
    std::string ext = dot == std::string::npos ? "" : lower(path.substr(dot + 1));
    if (ext == "vdi") return "VDI";
    if (ext == "vmdk") return "VMDK";
    if (ext == "vhd") return "VHD";
    if (ext == "vhdx") return "VHDX";
    if (ext == "qcow" || ext == "qcow2") return "QCOW";
    return "RAW";
}

// Rounds up to whole megabytes: 0 bytes give 0, 1 byte gives 1, and 1048577 bytes give 2.
std::string megabytes(long long bytes) {
    return std::to_string((bytes + 1024 * 1024 - 1) / (1024 * 1024)) + " MBytes";
}

// The medium a close or an info command names: by UUID, else by path.
Medium* registered(Registry& reg, const std::string& path_or_uuid) {
    std::string uuid;
    // Text that parses as a UUID but is not registered is still tried as a file name.
    if (parse_uuid(path_or_uuid, uuid)) {
        if (Medium* m = reg.find_medium(uuid)) return m;
    }
    return reg.find_medium(absolute_path(path_or_uuid));
}

const char kInfoUsage[] =
    "Usage:\n"
    "\n"
    "VBoxManage showmediuminfo [disk|dvd|floppy] <uuid|filename>\n";
const char kCloseUsage[] =
    "Usage:\n"
    "\n"
    "VBoxManage closemedium [disk|dvd|floppy] <uuid|filename> [--delete]\n";

// "[disk|dvd|floppy] <uuid|filename>" and the flags given; `kind` stays
// empty when the command names none.
int medium_args(const Args& args, const char* usage, const std::vector<std::string>& flags,
                std::string& kind, std::string& target, std::vector<std::string>& set) {
    kind.clear();
    bool have_kind = false;
    for (const std::string& a : args) {
        bool flag = false;
        for (const std::string& f : flags)
            flag = flag || a == f;
        if (flag) {
            set.push_back(a);
        } else if (!have_kind && target.empty() && (a == "disk" || a == "dvd" || a == "floppy")) {
            // The command line says "disk" where the registry says "hdd". The word counts as a
            // kind only once and only before the target, so "dvd disk" means the DVD image in a
            // file called "disk".
            kind = a == "disk" ? "hdd" : a;
            have_kind = true;
        } else if (OptionReader::is_option(a) || !target.empty()) {
            // A second target ends up here as well and is reported like an unknown option.
            return unknown_option(usage, a);
        } else {
            target = a;
        }
    }
    if (target.empty()) return syntax_error(usage, "Disk name or UUID required");
    return EXIT_OK;
}

}  // namespace

bool is_sim_guest_image(const std::string& path) {
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return false;
    // There is room for the magic, one byte after it and a final zero. That extra byte lets the
    // last test tell "#!sim-guest" from a longer word that begins the same way.
    char buf[sizeof(kMagic) + 1] = {};
    ssize_t n = read(fd.get(), buf, sizeof(buf) - 1);
    size_t len = std::strlen(kMagic);
    // The comparison is signed, so a failed read, which returns -1, counts as too short.
    if (n < static_cast<ssize_t>(len) || std::memcmp(buf, kMagic, len) != 0) return false;
    // The magic must be the whole first line, ended by the end of the file, a newline or a
    // carriage return.
    return n == static_cast<ssize_t>(len) || buf[len] == '\n' || buf[len] == '\r';
}

// An empty result means that there is no second line, that it lacks the tag, or that nothing
// follows the tag. The first line is not checked here, and the text found is not validated as a
// UUID.
std::string read_image_uuid(const std::string& path) {
    std::ifstream in(path);
    std::string first, second;
    if (!std::getline(in, first) || !std::getline(in, second)) return "";
    if (second.compare(0, std::strlen(kUuidTag), kUuidTag) != 0) return "";
    return trim(second.substr(std::strlen(kUuidTag)));
}

// Builds the whole new content in memory, writes it to a temporary file and renames that over the
// image. On any failure it returns false and leaves the image as it was.
bool write_image_uuid(const std::string& path, const std::string& uuid) {
    std::string text;
    struct stat st {};
    if (!regular_file(path, &st) || !read_all(path, text)) return false;
    size_t nl = text.find('\n');
    std::string first = nl == std::string::npos ? text : text.substr(0, nl);
    std::string rest = nl == std::string::npos ? "" : text.substr(nl + 1);
    // An old identifier line is dropped so that the new one replaces it. "#!sim-guest", "#uuid:
    // A", "body" becomes "#!sim-guest", "#uuid: B", "body"; without an old line, everything after
    // the first line is kept.
    if (rest.compare(0, std::strlen(kUuidTag), kUuidTag) == 0) {
        size_t end = rest.find('\n');
        rest = end == std::string::npos ? "" : rest.substr(end + 1);
    }
    std::string out = first + "\n" + kUuidTag + " " + uuid + "\n" + rest;

    // A running guest or a concurrent reader sees either the old image or
    // the new one, never a part.
    std::string tmp = path + ".uuid-XXXXXX";
    // The temporary file sits beside the image because rename replaces a file atomically only
    // within one file system. mkstemp writes the final name into tmp, which the rename and the
    // cleanup below rely on.
    unique_fd fd(mkstemp(&tmp[0]));
    if (!fd.valid()) return false;
    // mkstemp creates the file readable and writable by its owner alone, so the image's own mode
    // has to be copied over.
    bool ok = fchmod(fd.get(), st.st_mode & 07777) == 0;
    size_t done = 0;
    while (ok && done < out.size()) {
        ssize_t n = write(fd.get(), out.data() + done, out.size() - done);
        // An interrupted write is repeated and a short one continues from done. A write of 0 bytes
        // counts as failure, which keeps the loop from spinning forever.
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    // The data is forced to disk before the rename, so that after a crash the image's name does
    // not point to content that was never written.
    ok = ok && fsync(fd.get()) == 0;
    fd.reset();
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

std::string medium_kind_text(const std::string& kind) {
    if (kind == "dvd") return "DVD image";
    if (kind == "floppy") return "floppy image";
    return "hard disk";
}

// Finds or registers a medium and copies its entry to out, or prints an error and returns its
// code. An image file may be rewritten at once, but the registry is changed only in memory.
int open_medium(Registry& reg, const std::string& path_or_uuid, const std::string& kind,
                const ErrorSite& site, bool need_file, const std::string* set_uuid, Medium& out) {
    Medium* e = registered(reg, path_or_uuid);
    // An empty kind takes that of the registered entry, or "hdd" for a new file. Both of those
    // cases yield a temporary string, whose life the reference extends to the end of the function.
    const std::string& want = kind.empty() ? (e ? e->kind : std::string("hdd")) : kind;
    std::string path = e ? e->path : absolute_path(path_or_uuid);
    bool exists = regular_file(path);
    // A file that is not registered must exist. A registered one may be missing unless the caller
    // needs the file, which is how its details can still be shown.
    if (!exists && (!e || need_file)) return file_not_found(path, site);
    bool sim_image = exists && is_sim_guest_image(path);
    std::string stored = sim_image ? read_image_uuid(path) : "";

    if (e) {
        if (e->kind != want) return uuid_taken(want, path, e->uuid, *e, site);
        if (set_uuid) {
            Medium* other = reg.find_medium(*set_uuid);
            // Setting the identifier the medium already has is allowed, since the entry found is
            // then the medium itself.
            if (other && other != e) return uuid_taken(want, path, *set_uuid, *other, site);
            // The image is written before the registry entry changes, so a failed write leaves the
            // entry with its old identifier.
            if (sim_image && !write_image_uuid(path, *set_uuid)) {
                return image_not_writable(path, site);
            }
            e->uuid = *set_uuid;
        } else if (sim_image && !stored.empty() && stored != e->uuid) {
            // The file now holds another identifier than the one it was registered with, for
            // example because another image was copied over it. Neither side is changed.
            return error_block(
                "UUID {" + stored + "} of the medium '" + path + "' does not match the value {" +
                    e->uuid + "} stored in the media registry ('" + home_file("VirtualBox.xml") +
                    "')",
                VBOX_E_FILE_ERROR, "MediumWrap", "IMedium", site.context, site.line, site.file);
        } else if (sim_image && stored.empty() && !write_image_uuid(path, e->uuid)) {
            return image_not_writable(path, site);
        }
        out = *e;
        return EXIT_OK;
    }

    // First use of the file: it is registered with the identifier its image
    // holds, or with a new one that is written into a sim-guest image.
    std::string id = set_uuid ? *set_uuid : !stored.empty() ? stored : new_uuid();
    // A copied sim-guest image carries the identifier of its source, so opening the copy while the
    // source is registered is refused here.
    if (Medium* other = reg.find_medium(id)) return uuid_taken(want, path, id, *other, site);
    // An image that already holds the chosen identifier is not rewritten.
    if (sim_image && id != stored && !write_image_uuid(path, id)) {
        return image_not_writable(path, site);
    }
    out = Medium{id, path, want};
    reg.media.push_back(out);
    return EXIT_OK;
}

std::vector<MediumUser> medium_users(Registry& reg, const Medium& medium,
                                     const std::string& except_machine_uuid) {
    std::vector<MediumUser> users;
    for (const MachineEntry& e : reg.machines) {
        // Lets a caller leave one machine out of the search.
        if (e.uuid == except_machine_uuid) continue;
        Machine m;
        // A machine whose settings cannot be loaded is passed over, so it does not count as a
        // user.
        if (!m.load(e.settings_file)) continue;
        for (const Attachment& a : m.attachments) {
            if (a.medium.empty()) continue;
            // A match by path or by identifier is enough. The check for an empty identifier keeps
            // a medium without one from matching attachments that have none either.
            if (a.medium == medium.path || (!medium.uuid.empty() && a.medium_uuid == medium.uuid)) {
                users.push_back({m.name, m.uuid});
                // A machine that has the medium attached twice is listed once.
                break;
            }
        }
    }
    return users;
}

int cmd_showhdinfo(Context& c) {
    std::string kind, target;
    std::vector<std::string> flags;
    if (int rc = medium_args(c.args, kInfoUsage, {"--details"}, kind, target, flags)) return rc;

    const ErrorSite site{
        "OpenMedium(Bstr(pszFilenameOrUuid).raw(), enmDevType, enmAccessMode, "
        "fForceNewUuidOnOpen, pMedium.asOutParam())",
        1760, kDisk};
    // Held from the load to the end of the command, so no other holder of the lock can change the
    // registry between the load and the save.
    RegistryLock lock;
    Registry reg;
    if (!reg.load()) return registry_unreadable(kDisk, 1760);
    Medium md;
    if (int rc = open_medium(reg, target, kind, site, false, nullptr, md)) return rc;
    // Showing a medium can register it, so the registry is saved even by this query.
    if (!reg.save()) return registry_unreadable(kDisk, 1760);

    struct stat st {};
    bool accessible = regular_file(md.path, &st);
    std::string out;
    // Values start at column 16. An empty label gives 16 spaces, which lines up the second and
    // later machines under the first.
    auto line = [&out](const std::string& label, const std::string& value) {
        out += label + std::string(label.size() < 16 ? 16 - label.size() : 0, ' ') + value + "\n";
    };
    std::string format = storage_format(md.path);
    line("UUID:", md.uuid);
    line("Parent UUID:", "base");
    line("State:", accessible ? "created" : "inaccessible");
    if (!accessible) {
        line("Access Error:",
             "Could not find file for the medium '" + md.path + "' (VERR_FILE_NOT_FOUND)");
    }
    line("Type:", md.kind == "dvd" ? "readonly" : "normal (base)");
    line("Location:", md.path);
    line("Storage format:", format);
    line("Format variant:", format == "RAW" ? "fixed default" : "dynamic default");
    line("Capacity:", megabytes(accessible ? st.st_size : 0));
    // st_blocks counts units of 512 bytes, so a sparse file shows less here than under Capacity.
    // One of 2 GiB with 8 blocks in use has a capacity of 2048 MBytes and takes 1 MBytes on disk.
    line("Size on disk:", megabytes(accessible ? static_cast<long long>(st.st_blocks) * 512 : 0));
    line("Encryption:", "disabled");
    if (format == "VDI") line("Property:", "AllocationBlockSize=1048576");
    std::vector<MediumUser> users = medium_users(reg, md);
    for (size_t i = 0; i < users.size(); ++i) {
        line(i == 0 ? "In use by VMs:" : "", users[i].name + " (UUID: " + users[i].uuid + ")");
    }
    std::fputs(out.c_str(), stdout);
    return EXIT_OK;
}

int cmd_closemedium(Context& c) {
    std::string kind, target;
    std::vector<std::string> flags;
    if (int rc = medium_args(c.args, kCloseUsage, {"--delete"}, kind, target, flags)) return rc;
    // "--delete" is the one flag medium_args was told to accept, so a non-empty list means it was
    // given.
    bool del = !flags.empty();

    const ErrorSite site{
        "OpenMedium(Bstr(pszFilenameOrUuid).raw(), devType, "
        "AccessMode_ReadWrite, fForceNewUuidOnOpen, medium.asOutParam())",
        1801, kDisk};
    RegistryLock lock;
    Registry reg;
    if (!reg.load()) return registry_unreadable(kDisk, 1801);
    Medium* e = registered(reg, target);
    std::string path = e ? e->path : absolute_path(target);
    bool exists = regular_file(path);
    // An unregistered file is opened for the close, as the service does,
    // and closed again at once.
    if (!e && !exists) return file_not_found(path, site);
    if (e) {
        // The users are checked before anything is deleted, so a refused close leaves both the
        // file and the registry untouched.
        std::vector<MediumUser> users = medium_users(reg, *e);
        if (!users.empty()) {
            return error_block("Cannot close medium '" + path + "' because it has " +
                                   std::to_string(users.size()) + " referrers",
                               VBOX_E_OBJECT_IN_USE, "MediumWrap", "IMedium", "Close()", 1829,
                               kDisk);
        }
    }
    if (del) {
        // The file goes before the registry entry. If it is missing or cannot be removed, the
        // command stops here and the medium stays registered.
        if (!exists || unlink(path.c_str()) != 0) {
            progress(false, 0, &VBOX_E_FILE_ERROR);
            return error_block(
                "Could not delete the medium storage unit '" + path + "' (VERR_FILE_NOT_FOUND)",
                VBOX_E_FILE_ERROR, "MediumWrap", "IMedium", "DeleteStorage(progress.asOutParam())",
                1815, kDisk);
        }
        progress();
    }
    if (e) {
        reg.remove_medium(e->uuid);
        if (!reg.save()) return registry_unreadable(kDisk, 1829);
    }
    return EXIT_OK;
}

}  // namespace sim
