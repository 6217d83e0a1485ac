// drennik-check: whether a job directory will run under drennik, said
// before any volunteer runs it. The job file is read by drennik's own
// parser, the names by drennik's own tests, and the plan of VBoxManage
// commands is what drennik's own back end runs to create the VM, recorded
// instead of run. Nothing is written to the job directory.
#ifndef DRENNIK_CHECK_JOB_CHECK_H
#define DRENNIK_CHECK_JOB_CHECK_H

#include <string>
#include <vector>

#include "command_line.h"

enum CHECK_SEVERITY { CHECK_NOTE, CHECK_WARNING, CHECK_ERROR };

// "error", "warning" or "note".
const char* check_severity_name(CHECK_SEVERITY s);

// One finding: where (a file of the job directory, with a line of the job
// file when known, or "plan") and what.
struct CHECK_FINDING {
    CHECK_SEVERITY severity = CHECK_NOTE;
    std::string file;     // "vbox_job.xml", "vm_image.vdi", "plan", "--memory_size_mb" ...
    int line = 0;         // 0: not a line of a file
    std::string element;  // the job element concerned, or empty
    std::string message;  // starts with "<element>: " when there is one
};

struct CHECK_OPTIONS {
    // The VirtualBox version the plan is made for ("X.Y.Z"); empty: the
    // newest version the back end knows.
    std::string vbox_version;
    // drennik's own options, where the job relies on them (--vmimage,
    // --nthreads, --memory_size_mb).
    DRENNIK_OPTIONS cmdline;
};

struct CHECK_RESULT {
    std::string jobdir;
    std::string vbox_version;  // the one the plan was made for
    std::vector<CHECK_FINDING> findings;
    // The VBoxManage command lines of the VM's creation, in order, host
    // values shown as {slot}, {project_dir}, {guest_additions_iso},
    // {host_interface}, {free_port} and {result}.
    std::vector<std::string> plan;
    // No error among the findings.
    bool will_run() const;
};

// Checks the job in `jobdir` (an existing directory). Uses a temporary
// directory of its own for the plan and removes it; changes the working
// directory while planning and restores it.
void check_job(const std::string& jobdir, const CHECK_OPTIONS& options, CHECK_RESULT& result);

// "SEVERITY: where: what", where is "file:line" or "file".
std::string format_finding(const CHECK_FINDING& f);
// The whole result as one JSON object: "jobdir", "vbox_version",
// "will_run", "findings" (objects with "severity", "file", "line" (null
// when none), "element", "message") and "plan" (strings).
std::string check_result_json(const CHECK_RESULT& r);

// The newest version of the back end's table, "X.Y.Z".
std::string newest_known_vbox_version();

#endif  // DRENNIK_CHECK_JOB_CHECK_H
