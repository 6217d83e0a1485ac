// The rules: what VirtualBox refuses, what drennik refuses, what the job
// directory lacks and what cannot work together. Each rule says why, in
// the terms of what drennik then does.
#include <sys/stat.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>

#include "check_internal.h"
#include "drennik.h"
#include "parse.h"
#include "unique_file.h"
#include "vbox_versions.h"

namespace {

// VirtualBox's bounds of a VM's memory, in MB (its "Invalid RAM size"
// answer gives the range).
constexpr int kMinMemoryMb = 4;
// This is 2 * 1024 * 1024 MB, or 2 TB. Both bounds are themselves allowed: check_memory refuses 3
// and 2097153 but takes 4 and 2097152.
constexpr int kMaxMemoryMb = 2097152;
// The client's request file "orvik_ufr_" + name must fit its 256 bytes.
constexpr size_t kUploadRequestMax = 255;
// The prefix has 10 characters, which leaves 255 - 10 = 245 for the file's name.
const char kUploadRequestPrefix[] = "orvik_ufr_";

// What the rules share for one run of check_rules. It holds references, so the caller's objects
// must outlive it. There are two views of the job: cj.job is what the file said, `job` is what
// creation made of it, and a difference between them shows what drennik changed. check_rules fills
// the members by position, so their order matters.
struct Checker {
    const std::string& jobdir;
    const CHECK_JOB& cj;
    const VBOX_JOB& job;  // as creation leaves it
    std::vector<CHECK_FINDING>& out;

    // Puts the finding at the element's last occurrence, which suits elements that count once;
    // repeatable ones go through add_at with a line of their own.
    void add(CHECK_SEVERITY s, const std::string& element, const std::string& what) {
        out.push_back(job_finding(cj, s, element, what));
    }
    // Replaces the line job_finding chose. Callers pass 0 when they have no line for that
    // occurrence.
    void add_at(CHECK_SEVERITY s, const std::string& element, int line, const std::string& what) {
        CHECK_FINDING f = job_finding(cj, s, element, what);
        f.line = line;
        out.push_back(f);
    }
    // For a finding about a file or a command-line option instead of a place in the job file: it
    // sets no line, and the message does not get the "<element>: " prefix that job_finding adds.
    void add_file(CHECK_SEVERITY s, const std::string& file, const std::string& element,
                  const std::string& what) {
        CHECK_FINDING f;
        f.severity = s;
        f.file = file;
        f.element = element;
        f.message = what;
        out.push_back(f);
    }
    // The job file gives the element a value drennik took.
    bool has(const std::string& element) const { return cj.lines.count(element) != 0; }
};

// The size test comes first so that b[i] stays inside the text. The casts are needed because
// tolower is undefined for negative char values.
bool equal_nocase(const std::string& a, const char* b) {
    if (a.size() != strlen(b)) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// The storage buses storagectl --add takes, each with the chipsets
// (--controller) it can carry.
struct BUS {
    const char* type;
    std::vector<const char*> models;
};
// The floppy bus is listed so that check_controller can recognise it and refuse it with a message
// of its own, not as an unknown bus. The comparisons ignore case, and the spelling here is what
// the messages show.
const BUS kBuses[] = {
    {"ide", {"PIIX3", "PIIX4", "ICH6"}},
    {"sata", {"IntelAhci"}},
    {"scsi", {"LsiLogic", "BusLogic"}},
    {"sas", {"LSILogicSAS"}},
    {"usb", {"USB"}},
    {"pcie", {"NVMe"}},
    {"virtio", {"VirtIO"}},
    {"floppy", {"I82078"}},
};

// Looks up the bus by its type and, separately, the bus that owns the chipset, then compares the
// two pointers. With type "sata" and model "PIIX4", `bus` is sata and `owner` is ide, so the error
// names both and lists IntelAhci as the choice. If type and model are both unknown, each gets its
// own error.
void check_controller(Checker& c) {
    const std::string& type = c.job.vm_disk_controller_type;
    const std::string& model = c.job.vm_disk_controller_model;
    const BUS* bus = nullptr;
    for (const BUS& b : kBuses) {
        if (equal_nocase(type, b.type)) bus = &b;
    }
    const BUS* owner = nullptr;
    for (const BUS& b : kBuses) {
        for (const char* m : b.models) {
            if (equal_nocase(model, m)) owner = &b;
        }
    }
    // The two differ when creation replaced the model. If no plan could be made, the effective job
    // is a plain copy of the file's and this note does not appear.
    if (c.cj.job.vm_disk_controller_model != model) {
        c.add(CHECK_NOTE, "vm_disk_controller_model",
              "with enable_isocontextualization drennik replaces PIIX4 by '" + type + "' / '" +
                  model + "'");
    }
    if (!bus) {
        c.add(CHECK_ERROR, "vm_disk_controller_type",
              "'" + type +
                  "' is not a storage bus VirtualBox knows (ide, sata, scsi, sas, usb, "
                  "pcie, virtio); creating the controller fails");
    } else if (equal_nocase(type, "floppy")) {
        c.add(CHECK_ERROR, "vm_disk_controller_type",
              "a floppy controller cannot carry the job's disks");
    }
    if (!owner) {
        c.add(CHECK_ERROR, "vm_disk_controller_model",
              "'" + model +
                  "' is not a controller chipset VirtualBox knows; creating the "
                  "controller fails");
    } else if (bus && owner != bus) {
        // Reached when both lookups succeeded but disagree. With an unknown bus there is no list
        // of chipsets to offer, and the type's own error has been added already.
        std::string models;
        for (const char* m : bus->models)
            models += std::string(models.empty() ? "" : ", ") + m;
        c.add(CHECK_ERROR, "vm_disk_controller_model",
              "'" + model + "' is a chipset of the " + owner->type + " bus, not of " + bus->type +
                  " (" + models + "); creating the controller fails");
    }
}

// Checks the memory creation settled on, which may come from the command line. An option value of
// 1 or less counts as not given, so the finding then points at the job file's element. At most one
// finding is added.
void check_memory(Checker& c, const CHECK_OPTIONS& options) {
    const int mb = static_cast<int>(c.job.memory_size_mb);
    const bool from_option = options.cmdline.memory_size_mb > 1;
    // Blames the place the value came from: the option, or the element with its line in the job
    // file.
    auto say = [&](CHECK_SEVERITY s, const std::string& what) {
        if (from_option) {
            c.add_file(s, "--memory_size_mb", "memory_size_mb", what);
        } else {
            c.add(s, "memory_size_mb", what);
        }
    };
    if (mb <= 0) {
        // Three causes end in the same zero, and the user needs to know which: a value was taken,
        // a value was there but refused, or there is no element at all. A taken value is tested
        // first, so it wins when the file has both a taken and a refused one.
        const char* what = c.has("memory_size_mb")                ? "0 MB"
                           : c.cj.refused.count("memory_size_mb") ? "no usable value"
                                                                  : "missing";
        say(CHECK_ERROR, std::string(what) +
                             ": the VM would get 0 MB, which VirtualBox refuses; drennik fails "
                             "the job after retrying");
    } else if (mb < kMinMemoryMb || mb > kMaxMemoryMb) {
        say(CHECK_ERROR, std::to_string(mb) + " MB is outside VirtualBox's range of " +
                             std::to_string(kMinMemoryMb) + " to " + std::to_string(kMaxMemoryMb) +
                             " MB");
    } else if (!from_option && c.cj.job.memory_size_mb != c.job.memory_size_mb) {
        // Reached for a value within range that came from the job file and that creation changed.
        // With the option in force the two values may differ for another reason, so no rounding is
        // reported.
        say(CHECK_NOTE, "drennik rounds it up to " + std::to_string(mb) + " MB");
    }
}

// Adds one warning for an empty id, or one error at the first character that does not fit: "Ubuntu
// 64" stops at the space. The 64-bit note is therefore given only for an id that passed both
// tests.
void check_os(Checker& c) {
    const std::string& os = c.job.os_name;
    if (os.empty()) {
        c.add(CHECK_WARNING, "os_name",
              "no guest OS type: the VM is created with an empty one, which VirtualBox may "
              "refuse and which gives the guest no suitable defaults");
        return;
    }
    for (char ch : os) {
        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_') {
            c.add(CHECK_ERROR, "os_name",
                  "'" + os +
                      "' is not a VirtualBox OS type id (ids are letters, digits and '_', "
                      "such as Ubuntu_64); creating the VM fails");
            return;
        }
    }
    // Looks for "_64" anywhere in the id, not just at its end.
    if (os.find("_64") != std::string::npos) {
        c.add(CHECK_NOTE, "os_name",
              "a 64-bit guest needs hardware virtualisation: on hosts without it (or inside "
              "another hypervisor) drennik cannot create the VM and defers the job");
    }
}

// The ways a file the job names can be in the job directory.
enum FILE_STATE { FILE_MISSING, FILE_PLAIN, FILE_SOFT_LINK, FILE_BROKEN_LINK };

// Tells a file that holds data from one that merely names another. It reads the first line as
// resolve() does for the job file, and whatever cannot be read as a soft link counts as plain.
FILE_STATE file_state(const std::string& jobdir, const std::string& name) {
    const std::string path = jobdir + "/" + name;
    struct stat st;
    // stat follows symbolic links, so a symbolic link whose target is gone counts as missing too.
    if (stat(path.c_str(), &st) != 0) return FILE_MISSING;
    // A soft-link file is one short line, so anything above 1024 bytes is taken as data without
    // being opened. A directory also ends here as plain.
    if (!S_ISREG(st.st_mode) || st.st_size > 1024) return FILE_PLAIN;
    unique_file f(fopen(path.c_str(), "re"));
    char line[1024];
    // An empty file, or one that cannot be opened, has no link line and so counts as plain; it
    // exists, which is what was asked.
    if (!f || !fgets(line, sizeof(line), f.get())) return FILE_PLAIN;
    char target[1024];
    if (!parse_str(line, "<soft_link>", target, sizeof(target))) return FILE_PLAIN;
    // A relative target counts from the job directory: "../data/a.iso" becomes jobdir +
    // "/../data/a.iso".
    std::string t = target[0] == '/' ? std::string(target) : jobdir + "/" + target;
    return stat(t.c_str(), &st) == 0 ? FILE_SOFT_LINK : FILE_BROKEN_LINK;
}

// A medium VirtualBox attaches by its path in the slot: it must be the
// file itself, not a soft-link file standing for it.
void check_medium(Checker& c, const std::string& file, const std::string& element,
                  const std::string& role) {
    switch (file_state(c.jobdir, file)) {
        case FILE_MISSING:
            c.add_file(
                CHECK_ERROR, file, element,
                "missing: " + role + " VirtualBox attaches from the slot; attaching it fails");
            break;
        case FILE_SOFT_LINK:
        case FILE_BROKEN_LINK:
            c.add_file(CHECK_ERROR, file, element,
                       "a soft-link file: VirtualBox opens " + role +
                           " by its path in the slot, so the file itself must be there (have the "
                           "client copy it)");
            break;
        case FILE_PLAIN:
            break;
    }
}

// Goes by the job as creation left it. With enable_isocontextualization the VM is checked for the
// ISO and, if asked for, the cache disk; without it, for the disk image the plan named. The files
// to be copied into the shared directory come last.
void check_files(Checker& c, const std::string& disk_image) {
    const VBOX_JOB& j = c.job;
    if (j.enable_isocontextualization) {
        check_medium(c, "vm_isocontext.iso", "enable_isocontextualization",
                     "the contextualisation ISO");
        if (j.enable_cache_disk)
            check_medium(c, "vm_cache.vdi", "enable_cache_disk", "the cache disk");
    } else if (!disk_image.empty()) {  // empty: no plan, so no name either
        // The element is left empty because the image's name comes from the plan, not from an
        // element of the job file.
        check_medium(c, disk_image, "", "the disk image");
    }
    if (!j.enable_isocontextualization && j.enable_cache_disk) {
        c.add(CHECK_WARNING, "enable_cache_disk",
              "the cache disk is attached only with enable_isocontextualization; this VM gets "
              "none");
    }
    // The rest concerns copy_to_shared, which has no effect without the shared directory;
    // check_combinations warns about that case.
    if (!j.enable_shared_directory) return;
    // The empty vector serves when no line was recorded. Binding the result to a const reference
    // keeps it alive to the end of the function.
    const std::vector<int>& lines =
        c.cj.lines.count("copy_to_shared") ? c.cj.lines.at("copy_to_shared") : std::vector<int>();
    for (size_t i = 0; i < j.copy_to_shared.size(); ++i) {
        const std::string& name = j.copy_to_shared[i];
        const int line = i < lines.size() ? lines[i] : 0;
        if (!exchange_name_allowed(name)) continue;  // reported with the names
        switch (file_state(c.jobdir, name)) {
            case FILE_MISSING:
                c.add_at(CHECK_ERROR, "copy_to_shared", line,
                         "'" + name + "' is not in the job directory; drennik cannot copy it");
                break;
            case FILE_SOFT_LINK:
            case FILE_BROKEN_LINK:
                // A warning where a disk would get an error: the copy itself works, but the guest
                // finds the link's text in place of the data.
                c.add_at(CHECK_WARNING, "copy_to_shared", line,
                         "'" + name +
                             "' is a soft-link file: drennik copies the file as it "
                             "stands, the link and not its target");
                break;
            case FILE_PLAIN:
                break;
        }
    }
}

// The names the guest exchanges files under, as drennik tests them.
void check_names(Checker& c) {
    // Reads the names as the job file gave them, so these findings do not depend on whether a plan
    // could be made.
    const VBOX_JOB& j = c.cj.job;
    // An empty name is a warning, since the file is merely not looked for; a name that leaves the
    // folder, such as "../out", is an error.
    auto one = [&](const std::string& element, const std::string& name, int line) {
        if (name.empty()) {
            c.add_at(CHECK_WARNING, element, line, "empty name: drennik never looks for this file");
        } else if (!exchange_name_allowed(name)) {
            c.add_at(CHECK_ERROR, element, line,
                     "'" + name + "' leaves 'shared' (absolute or with '..'); drennik refuses it");
        }
    };
    auto single = [&](const char* element, const std::string& name) {
        // An element that is absent also leaves its name empty. Without this test each job that
        // does not use the element would get the empty-name warning.
        if (c.has(element)) one(element, name, c.cj.line_of(element));
    };
    single("fraction_done_filename", j.fraction_done_filename);
    single("completion_trigger_file", j.completion_trigger_file);
    single("temporary_exit_trigger_file", j.temporary_exit_trigger_file);
    auto many = [&](const char* element, const std::vector<std::string>& names) {
        const auto it = c.cj.lines.find(element);
        for (size_t i = 0; i < names.size(); ++i) {
            // Matches the i-th name with the i-th recorded line, and falls back to 0 if there are
            // fewer lines than names.
            int line = it != c.cj.lines.end() && i < it->second.size() ? it->second[i] : 0;
            one(element, names[i], line);
        }
    };
    many("copy_to_shared", j.copy_to_shared);
    many("trickle_trigger_file", j.trickle_trigger_files);
    // The uploads are structures, so their names are gathered into plain strings first, in the
    // same order, to keep them matched with their lines.
    std::vector<std::string> uploads;
    for (const VBOX_INTERMEDIATE_UPLOAD& u : j.intermediate_upload_files)
        uploads.push_back(u.filename);
    many("intermediate_upload_file", uploads);
    for (const std::string& u : uploads) {
        // A name of 245 characters makes 255 with the prefix and passes; 246 makes 256 and is
        // refused. The message shows the first 40 characters of the name.
        if (strlen(kUploadRequestPrefix) + u.size() > kUploadRequestMax) {
            c.add(CHECK_ERROR, "intermediate_upload_file",
                  "'" + u.substr(0, 40) + "...' is too long for an upload request (at most " +
                      std::to_string(kUploadRequestMax - strlen(kUploadRequestPrefix)) +
                      " characters); the upload fails");
        }
    }
}

// Looks for settings that are valid alone but defeat each other, using the values the file gave.
// `version` is needed just for the remote-desktop note at the end.
void check_combinations(Checker& c, const std::string& version) {
    const VBOX_JOB& j = c.cj.job;
    if (!j.enable_shared_directory) {
        const char* guest_files[] = {"fraction_done_filename", "completion_trigger_file",
                                     "temporary_exit_trigger_file", "trickle_trigger_file",
                                     "intermediate_upload_file"};
        // has() tests that the file gave the element, so a job that uses none of these gets no
        // finding. They are errors because the guest and drennik would wait on files that cannot
        // be exchanged, while an uncopied file below is a warning.
        for (const char* e : guest_files) {
            if (c.has(e)) {
                c.add(CHECK_ERROR, e,
                      "without enable_shared_directory the guest has no 'shared' folder, so "
                      "drennik never sees this file");
            }
        }
        if (c.has("copy_to_shared")) {
            c.add(CHECK_WARNING, "copy_to_shared",
                  "copied only with enable_shared_directory; nothing is copied");
        }
        if (j.enable_scratch_directory) {
            c.add(CHECK_WARNING, "enable_scratch_directory",
                  "the scratch directory is created only with enable_shared_directory; sharing "
                  "a directory that may not exist can fail the creation");
        }
    }
    if (j.network_bridged_mode && !j.enable_network) {
        c.add(CHECK_WARNING, "network_bridged_mode",
              "without enable_network the cable stays unplugged; bridged mode gives nothing");
    }
    // A forward can be asked for in two ways, by pf_guest_port or by port_forward elements. The
    // missing network is tested first, so a job that is also bridged gets one finding about its
    // forwards here, not two.
    const bool forwards = j.pf_guest_port || !j.port_forwards.empty();
    if (forwards && !j.enable_network) {
        // When the file has both kinds, the finding is placed at port_forward.
        c.add(CHECK_WARNING, c.has("port_forward") ? "port_forward" : "pf_guest_port",
              "without enable_network no port is forwarded");
    } else if (forwards && j.network_bridged_mode) {
        c.add(CHECK_WARNING, c.has("port_forward") ? "port_forward" : "pf_guest_port",
              "ports are forwarded by NAT, which a bridged adapter does not use");
    }
    // 0 passes, as it means that no such forward was asked for; the port_forward rules below must
    // have ports from 1 to 65535.
    if (j.pf_guest_port < 0 || j.pf_guest_port > 65535) {
        c.add(CHECK_ERROR, "pf_guest_port", std::to_string(j.pf_guest_port) + " is not a port");
    }
    if (c.has("pf_host_port")) {
        c.add(CHECK_NOTE, "pf_host_port",
              "has no effect: drennik replaces it at start-up with the port it chose on the "
              "job's first run");
    }
    // Holds the host ports seen so far, to find one used twice.
    std::set<int> hosts;
    for (const VBOX_PORT_FORWARD& pf : j.port_forwards) {
        for (int port : {pf.host_port, pf.guest_port}) {
            if (port < 1 || port > 65535) {
                c.add(
                    CHECK_ERROR, "port_forward",
                    "port " + std::to_string(port) + " is not a port; VirtualBox refuses the rule");
            }
        }
        // insert() gives false in `second` for a port already in the set: with two rules for host
        // port 8080, the second one is reported. Ports of 0 or below are left out, since the loop
        // above has reported them already.
        if (pf.host_port > 0 && !hosts.insert(pf.host_port).second) {
            c.add(CHECK_ERROR, "port_forward",
                  "host port " + std::to_string(pf.host_port) +
                      " is forwarded twice; VirtualBox refuses the second rule");
        }
    }
    // The tests form a chain, so a negative duration gets the error alone. A duration of 300 with
    // a checkpoint interval of 600 gives the warning, unless automatic checkpoints are disabled. A
    // duration of 0 sets no limit and skips both.
    if (j.job_duration < 0) {
        c.add(CHECK_ERROR, "job_duration",
              "below 0: a restarted job is taken to have run past it and ends at once (197)");
    } else if (j.job_duration > 0 && j.job_duration < j.minimum_checkpoint_interval &&
               !j.disable_automatic_checkpoints) {
        c.add(CHECK_WARNING, "job_duration",
              "shorter than minimum_checkpoint_interval: the job ends before its first "
              "checkpoint, so a job stopped midway starts again from the beginning");
    }
    // A note, not a warning, because a guest that powers itself off is a valid way to end the job.
    if (j.job_duration == 0 && j.completion_trigger_file.empty()) {
        c.add(CHECK_NOTE, "completion_trigger_file",
              "no job_duration and no completion trigger: only the guest powering off ends "
              "the job");
    }
    if (j.enable_gbac) c.add(CHECK_NOTE, "enable_gbac", "nothing in drennik acts on it");
    // The answer depends on the version planned for, so the same job can get this note with one
    // --vbox-version and not with another.
    if (j.enable_remotedesktop && !vboxmanage::vbox_version_facts(version).vrde_in_base_package) {
        c.add(CHECK_NOTE, "enable_remotedesktop",
              "VirtualBox " + version +
                  " needs the extension pack for it; without the pack the VM runs without "
                  "remote desktop");
    }
}

}  // namespace

void check_rules(const std::string& jobdir, const CHECK_JOB& cj, const VBOX_JOB& effective,
                 const std::string& disk_image, const CHECK_OPTIONS& options,
                 const std::string& version, std::vector<CHECK_FINDING>& out) {
    // `effective` becomes c.job, the view that the memory, OS, controller and file rules use; the
    // name and combination rules read cj.job.
    Checker c{jobdir, cj, effective, out};
    // The rules only append to `out` and read nothing from each other, so this order sets the
    // order of the findings. check_files skips the names that drennik refuses and relies on
    // check_names also being run to report them.
    check_memory(c, options);
    check_os(c);
    check_controller(c);
    check_names(c);
    check_files(c, disk_image);
    check_combinations(c, version);
}
