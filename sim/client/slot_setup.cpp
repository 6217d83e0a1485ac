/*
 * Lays out the directories a task runs in, composes its init data and owns the memory block shared
 * with it. prepare_slot comes first, because the SLOT_INFO it fills supplies the paths and names
 * for fill_init_data and the slot directory for a file-backed SHARED_BLOCK. The init data then
 * goes from struct to XML text, through the edits of apply_sets and back into the struct, and
 * write_init_data puts the text in the slot. Most steps return 0 or an error code, and those with
 * an err argument also explain a failure there.
 */
#include "slot_setup.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host_probe.h"
#include "init_data_read.h"
#include "init_data_xml.h"
#include "simsup/clock.h"
#include "simsup/errors.h"
#include "simsup/files.h"
#include "simsup/unique_fd.h"
#include "xml_edit.h"

using namespace simsup;

namespace {

const char kJobFile[] = "vbox_job.xml";

std::string errno_text(const std::string& what, int e) {
    return what + ": " + strerror(e);
}

// mkdir -p; existing directories are fine.
int make_dirs(const std::string& path, std::string& err) {
    // Grows the path one slash at a time: "a/b/c" tries "a", "a/b" and "a/b/c". The search starts
    // at index 1, so a leading slash never yields an empty part.
    std::string part;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        part = path.substr(0, pos);
        if (part.empty() || mkdir(part.c_str(), 0775) == 0 || errno == EEXIST) continue;
        err = errno_text("cannot create " + part, errno);
        return ERR_MKDIR;
    }
    // EEXIST is also what mkdir reports for a plain file of that name, so the full path still has
    // to prove itself a directory.
    if (!is_dir(path.c_str())) {
        err = "not a directory: " + path;
        return ERR_MKDIR;
    }
    return 0;
}

// realpath resolves symbolic links and needs an existing path, which is why callers create a
// directory before resolving it. On failure `out` keeps its old value.
bool absolute(const std::string& path, std::string& out) {
    char buf[PATH_MAX];
    if (!realpath(path.c_str(), buf)) return false;
    out = buf;
    return true;
}

// stat follows links, so a link to a regular file is listed too; subdirectories and dangling links
// are left out.
std::vector<std::string> regular_files(const std::string& dir) {
    std::vector<std::string> names;
    DirScanner scan(dir);
    std::string name;
    while (scan.scan(name)) {
        struct stat sb;
        if (stat((dir + "/" + name).c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) {
            names.push_back(name);
        }
    }
    return names;
}

int copy_file(const std::string& src, const std::string& dst, std::string& err) {
    int rc = orvik_copy(src.c_str(), dst.c_str());
    if (rc) err = "cannot copy " + src + " to " + dst + ": " + orvikerror(rc);
    return rc;
}

// A name for the slot: the first slots/<n> that mkdir creates, which no
// other client can have made at the same moment.
int make_fresh_slot(const std::string& data_dir, SLOT_INFO& s, std::string& err) {
    std::string slots = data_dir + "/slots";
    if (int rc = make_dirs(slots, err)) return rc;
    for (int n = 0; n < 100000; n++) {
        std::string dir = slots + "/" + std::to_string(n);
        if (mkdir(dir.c_str(), 0775) == 0) {
            s.slot = n;
            s.slot_dir = dir;
            return 0;
        }
        // EEXIST only means that this number is taken: with 0 and 1 present the slot becomes 2.
        // Other errors end the search at once.
        if (errno != EEXIST) {
            err = errno_text("cannot create " + dir, errno);
            return ERR_MKDIR;
        }
    }
    err = "no free slot under " + slots;
    return ERR_MKDIR;
}

int write_text_file(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "we");
    if (!f) return ERR_FOPEN;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    // Buffered text may reach the disk only at fclose, so a full disk can show up here after
    // fwrite succeeded.
    if (fclose(f) != 0) ok = false;
    return ok ? 0 : ERR_FWRITE;
}

std::string random_hex(size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    unique_fd fd(open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    // A short read counts as failure too, and the whole buffer is then filled from rand, seeded
    // with time and pid.
    if (!fd.valid() || read(fd.get(), raw.data(), bytes) != static_cast<ssize_t>(bytes)) {
        srand(static_cast<unsigned>(dtime() * 1e6) ^ static_cast<unsigned>(getpid()));
        for (auto& b : raw)
            b = static_cast<unsigned char>(rand());
    }
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : raw) {
        // High half first: byte 0xa7 becomes "a7", so 16 bytes give 32 digits.
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

void set_text(char* dst, size_t size, const std::string& s) {
    snprintf(dst, size, "%s", s.c_str());
}

}  // namespace

// JOBDIR is checked before anything is created, so a wrong one leaves no directories behind. Later
// failures leave what was already made in place.
int prepare_slot(const CLIENT_OPTIONS& o, SLOT_INFO& s, std::string& err) {
    std::string jobdir;
    if (!absolute(o.jobdir, jobdir) || !is_dir(jobdir.c_str())) {
        err = "JOBDIR is not a directory: " + o.jobdir;
        return ERR_FILE_MISSING;
    }
    struct stat sb;
    if (stat((jobdir + "/" + kJobFile).c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) {
        err = "JOBDIR has no " + std::string(kJobFile) + ": " + o.jobdir;
        return ERR_FILE_MISSING;
    }
    // The resolved path has no trailing slash, so the name is empty only when JOBDIR is the root
    // directory.
    s.job_name = jobdir.substr(jobdir.rfind('/') + 1);
    if (s.job_name.empty()) s.job_name = "job";

    if (int rc = make_dirs(o.data_dir, err)) return rc;
    if (!absolute(o.data_dir, s.data_dir)) {
        err = errno_text("cannot resolve " + o.data_dir, errno);
        return ERR_MKDIR;
    }
    s.project_dir = s.data_dir + "/projects/" + s.job_name;
    if (int rc = make_dirs(s.project_dir, err)) return rc;
    // This one list drives both copies, so files left in the project directory by an earlier job
    // version do not reach the slot.
    std::vector<std::string> files = regular_files(jobdir);
    for (const auto& name : files) {
        if (int rc = copy_file(jobdir + "/" + name, s.project_dir + "/" + name, err)) return rc;
    }

    if (o.slot_dir.empty()) {
        if (int rc = make_fresh_slot(s.data_dir, s, err)) return rc;
    } else {
        if (int rc = make_dirs(o.slot_dir, err)) return rc;
        if (!absolute(o.slot_dir, s.slot_dir)) {
            err = errno_text("cannot resolve " + o.slot_dir, errno);
            return ERR_MKDIR;
        }
        s.slot = 0;
    }

    // SESSION judges how a run ended by the first two files and collects the third as a trickle,
    // so leftovers in a reused slot would be taken for this run's.
    for (const char* stale : {"orvik_finish_called", "orvik_temporary_exit", "trickle_up.xml"}) {
        std::string path = s.slot_dir + "/" + stale;
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            err = errno_text("cannot remove " + path, errno);
            return ERR_UNLINK;
        }
    }
    for (const auto& name : files) {
        std::string dst = s.slot_dir + "/" + name;
        // A reused slot may hold an older copy, or a symbolic link that a
        // copy would write through.
        if (unlink(dst.c_str()) != 0 && errno != ENOENT) {
            err = errno_text("cannot replace " + dst, errno);
            return ERR_UNLINK;
        }
        // The job file stays in the project directory; the slot gets a one-line link to it. The
        // path is absolute, so it does not depend on the working directory, and is escaped because
        // it stands inside XML.
        if (name == kJobFile) {
            std::string link =
                "<soft_link>" + xml_escape_text(s.project_dir + "/" + name) + "</soft_link>\n";
            if (write_text_file(dst, link) != 0) {
                err = errno_text("cannot write " + dst, errno);
                return ERR_FWRITE;
            }
        } else if (int rc = copy_file(s.project_dir + "/" + name, dst, err)) {
            return rc;
        }
    }
    return 0;
}

void fill_init_data(const CLIENT_OPTIONS& o, const SLOT_INFO& s, int shm_key, CLIENT_INIT_DATA& aid) {
    // Starts from defaults, so nothing from an earlier use of `aid` survives.
    aid = CLIENT_INIT_DATA();
    aid.major_version = 7;
    aid.minor_version = 24;
    aid.release = 1;
    aid.app_version = 100;
    aid.app_name = "drennik";
    aid.userid = 1;
    aid.teamid = 1;
    aid.hostid = 1;
    aid.user_name = "Test Volunteer";
    aid.team_name = "Test Team";
    aid.project_dir = s.project_dir;
    aid.orvik_dir = s.data_dir;
    aid.wu_name = s.job_name;
    aid.result_name = s.job_name + "_0";
    aid.authenticator = random_hex(16);
    aid.slot = s.slot;
    aid.client_pid = o.no_client_pid ? 0 : static_cast<int>(getpid());
    aid.user_total_credit = 12345.5;
    aid.user_expavg_credit = 67.25;
    aid.host_total_credit = 2345.5;
    aid.host_expavg_credit = 12.75;
    aid.resource_share_fraction = 1;
    aid.rsc_fpops_est = 1e13;
    aid.rsc_fpops_bound = 1e15;
    aid.rsc_memory_bound = 2147483648.0;
    aid.rsc_disk_bound = 10737418240.0;
    aid.computation_deadline = static_cast<double>(static_cast<long>(dtime())) + 7 * 86400;
    aid.fraction_done_start = 0;
    aid.fraction_done_end = 1;
    aid.ncpus = 1;
    aid.shm_key = shm_key;
    aid.wu_cpu_time = 0;

    aid.global_prefs.mod_time = static_cast<double>(static_cast<long>(dtime()));
    aid.global_prefs.max_ncpus_pct = 100;
    // disk_interval is not set in this function, so the period takes the default from the reset
    // above.
    aid.checkpoint_period = aid.global_prefs.disk_interval;

    probe_host(aid.host_info, s.data_dir);
    // Set after the probe, so nothing the probe stores in host_info can replace it.
    set_text(aid.host_info.host_cpid, sizeof(aid.host_info.host_cpid), random_hex(16));
}

int init_data_text(CLIENT_INIT_DATA& aid, std::string& xml) {
    xml = init_data_xml(aid);
    return 0;
}

int apply_sets(const CLIENT_OPTIONS& o, std::string& xml, CLIENT_INIT_DATA& aid, std::string& err) {
    // Edits apply in order to the text, and a failure leaves the earlier ones in `xml`.
    for (const auto& kv : o.sets) {
        if (set_init_data_field(xml, kv.first, kv.second) != 0) {
            err = "cannot set " + kv.first + " in init_data.xml";
            return ERR_XML_PARSE;
        }
    }
    std::string why;
    // Reading the text back keeps `aid` in step with what the task will see, and catches a value
    // that breaks the XML.
    if (read_init_data_xml(xml, aid, why) != 0) {
        err = "init_data.xml does not read back after --set: " + why;
        return ERR_XML_PARSE;
    }
    return 0;
}

int write_init_data(const std::string& slot_dir, const std::string& xml) {
    std::string path = slot_dir + "/init_data.xml";
    std::string tmp = path + ".tmp";
    if (int rc = write_text_file(tmp, xml)) {
        unlink(tmp.c_str());
        return rc;
    }
    // The rename replaces the old file in one step, so a reader finds either the old text or the
    // new, never half of it. The temporary file sits in the same directory because rename cannot
    // cross file systems.
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return ERR_RENAME;
    }
    return 0;
}

SHARED_BLOCK::~SHARED_BLOCK() {
    if (!block_) return;
    if (kind_ == SHM_KIND::mmap) {
        munmap(block_, kBlockBytes);
    } else {
        shmdt(block_);
        // Only the key is kept, so the id is looked up again. The system frees the segment once
        // the last process has detached; without this call it would outlive the client.
        shmctl(shmget(key_, 0, 0), IPC_RMID, nullptr);
    }
}

void SHARED_BLOCK::reset() {
    // Clears messages of the previous run while mapping and key stay the same; SESSION::start_run
    // calls it before each restart.
    if (block_) memset(static_cast<void*>(block_), 0, kBlockBytes);
}

namespace {

// A fresh file of zero bytes; one left by an earlier run in a reused slot
// is emptied first, so the task never reads an old message.
int map_new_file(const std::string& path, void** p) {
    unique_fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0664));
    if (!fd.valid()) return ERR_FOPEN;
    // Truncated to nothing and then extended, the file reads as zeros throughout.
    if (ftruncate(fd.get(), static_cast<off_t>(kBlockBytes)) != 0) return ERR_SHMGET;
    // MAP_SHARED lets the task see these writes through its own mapping of the file. The mapping
    // stays valid after the descriptor closes on return.
    void* m = mmap(nullptr, kBlockBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (m == MAP_FAILED) return ERR_SHMGET;
    *p = m;
    return 0;
}

}  // namespace

int SHARED_BLOCK::create(SHM_KIND kind, const std::string& slot_dir) {
    kind_ = kind;
    void* p = nullptr;
    if (kind == SHM_KIND::mmap) {
        if (int rc = map_new_file(slot_dir + "/orvik_mmap_file", &p)) return rc;
        key_ = -1;
        block_ = static_cast<SHARED_CHANNELS*>(p);
        return 0;
    }
    // Keys from the pid, so that clients on one host rarely meet; a key in
    // use (by anyone) is skipped.
    int base = (static_cast<int>(getpid()) & 0xffff) << 12;
    for (int i = 0; i < 4096; i++) {
        // The mask keeps the low 12 bits of the pid above 12 bits of `i`: pid 0x1234 tries
        // 0x4f234000 to 0x4f234fff. Pids equal in those 12 bits share a range.
        int key = 0x4f000000 | ((base + i) & 0xffffff);
        // IPC_EXCL turns an existing segment into EEXIST instead of attaching to it. A new segment
        // starts zeroed, so no reset is needed.
        int id = shmget(key, kBlockBytes, IPC_CREAT | IPC_EXCL | 0666);
        if (id < 0) {
            if (errno == EEXIST) continue;
            return ERR_SHMGET;
        }
        p = shmat(id, nullptr, 0);
        if (p == reinterpret_cast<void*>(-1)) {
            // A System V segment does not vanish with its creator, so it is removed here; block_
            // is not set yet and the destructor would skip it.
            shmctl(id, IPC_RMID, nullptr);
            return ERR_SHMAT;
        }
        key_ = key;
        block_ = static_cast<SHARED_CHANNELS*>(p);
        return 0;
    }
    return ERR_SHMGET;
}
