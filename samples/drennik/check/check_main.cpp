// drennik-check JOBDIR: says whether the job will run under drennik.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "job_check.h"
#include "program_info.h"

namespace {

// The exit statuses promised here are made in main: 0 and 1 come from will_run(), 2 from
// usage_error. A new option needs both a line here and a branch in main's loop.
const char kUsage[] =
    "Usage: drennik-check [OPTION]... JOBDIR\n"
    "Checks the drennik job in JOBDIR (its vbox_job.xml and the files it names)\n"
    "and says whether it will run, before any volunteer runs it.\n"
    "\n"
    "  --plan                 also print the VBoxManage commands that create the VM\n"
    "  --json                 print one JSON object (findings, plan, will_run)\n"
    "  --vbox-version X.Y.Z   plan for this VirtualBox version (default: the newest known)\n"
    "  --vmimage N            as drennik's option: the disk image is vm_image_N.vdi\n"
    "  --nthreads N           as drennik's option: the VM's CPUs\n"
    "  --memory_size_mb MB    as drennik's option: the VM's memory\n"
    "  -h, --help             print this help and exit\n"
    "  --version              print the version and exit\n"
    "\n"
    "Each finding is one line \"SEVERITY: where: what\" (error, warning, note).\n"
    "Exit status: 0 the job will run (no error), 1 it will not, 2 usage error.\n";

// Returns 2 so that main can end with "return usage_error(...)". A null `arg` leaves out the colon
// as well: ("unknown option", "--x") prints "unknown option: --x", while ("no job directory
// given", nullptr) prints the bare text.
int usage_error(const char* what, const char* arg) {
    fprintf(stderr, "drennik-check: %s%s%s\n", what, arg ? ": " : "", arg ? arg : "");
    fprintf(stderr, "Try 'drennik-check --help' for more information.\n");
    return 2;
}

// The whole text must be a number: "4x" stops strtod at the x and is refused. Empty text is caught
// by *text, since strtod would stop at its terminating zero and pass the other test. `out` is
// written even when the answer is false.
bool number(const char* text, double& out) {
    char* end;
    out = strtod(text, &end);
    return *text && !*end;
}

// The trailing %c catches anything after the third number, so a good text gives exactly 3:
// "7.0.10" gives 3, "7.0" gives 2 and "7.0.10r1" gives 4.
bool version_text(const char* text) {
    int a, b, c;
    char rest;
    return sscanf(text, "%d.%d.%d%c", &a, &b, &c, &rest) == 3 && a >= 0 && b >= 0 && c >= 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (answer_program_info(argc, argv, "drennik-check", kUsage)) return 0;
    CHECK_OPTIONS options;
    bool json = false, plan = false;
    std::string jobdir;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        // Says that an argument follows, not that it fits: in "--nthreads --json" the second is
        // taken as the value and then refused by number().
        const bool has_value = i + 1 < argc;
        double v;
        if (!strcmp(a, "--json")) {
            json = true;
        } else if (!strcmp(a, "--plan")) {
            plan = true;
        } else if (!strcmp(a, "--vbox-version")) {
            if (!has_value || !version_text(argv[i + 1])) {
                return usage_error("--vbox-version needs a version X.Y.Z",
                                   has_value ? argv[i + 1] : nullptr);
            }
            options.vbox_version = argv[++i];
        } else if (!strcmp(a, "--vmimage") || !strcmp(a, "--nthreads") ||
                   !strcmp(a, "--memory_size_mb")) {
            if (!has_value || !number(argv[i + 1], v)) return usage_error("needs a number", a);
            // Steps over the value; `a` still points at the option's name, which the comparisons
            // below need.
            ++i;
            if (!strcmp(a, "--vmimage")) options.cmdline.vmimage = static_cast<int>(v);
            if (!strcmp(a, "--nthreads")) options.cmdline.nthreads = v;
            if (!strcmp(a, "--memory_size_mb")) options.cmdline.memory_size_mb = v;
        } else if (a[0] == '-' && a[1]) {
            // A lone "-" does not come here, as its a[1] is the terminating zero; it counts as a
            // job directory.
            return usage_error("unknown option", a);
        } else if (!jobdir.empty()) {
            return usage_error("more than one job directory", a);
        } else {
            jobdir = a;
        }
    }
    if (jobdir.empty()) return usage_error("no job directory given", nullptr);
    struct stat st;
    // stat follows symbolic links, so a link to a directory is accepted.
    if (stat(jobdir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return usage_error("not a directory", jobdir.c_str());
    }

    CHECK_RESULT result;
    check_job(jobdir, options, result);
    if (json) {
        // The --plan flag is not looked at in this branch; it governs the text output below.
        printf("%s\n", check_result_json(result).c_str());
    } else {
        // Notes are printed but not counted. The counts serve the summary line, while the verdict
        // comes from will_run().
        int errors = 0, warnings = 0;
        for (const CHECK_FINDING& f : result.findings) {
            printf("%s\n", format_finding(f).c_str());
            if (f.severity == CHECK_ERROR) ++errors;
            if (f.severity == CHECK_WARNING) ++warnings;
        }
        if (plan) {
            printf("plan (VirtualBox %s):\n", result.vbox_version.c_str());
            for (const std::string& line : result.plan)
                printf("  %s\n", line.c_str());
        }
        printf("%s: %s (%d error%s, %d warning%s)\n", jobdir.c_str(),
               result.will_run() ? "will run" : "will not run", errors, errors == 1 ? "" : "s",
               warnings, warnings == 1 ? "" : "s");
    }
    // Output that could not be written, as on a full disk, ends with 2 instead of a verdict that
    // nobody could read.
    if (fflush(stdout) != 0) return 2;
    return result.will_run() ? 0 : 1;
}
