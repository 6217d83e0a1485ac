// drennik-triage: why did this task end? Reads task logs (a slot, a
// stderr.txt, or a folder of logs from many hosts) and tells, for one task,
// each run's timeline and its end with what it means; for many, how often
// each end came, worst first.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "log_source.h"
#include "program_info.h"
#include "report.h"

namespace {

// Shown by usage_error on standard error and handed to answer_program_info. The exit statuses it
// promises are the ones main returns, so a change to one needs the other.
const char kUsage[] =
    "Usage: drennik-triage [--json] [--svg FILE] FILE_OR_DIR...\n"
    "\n"
    "Tells why drennik tasks ended, from their logs. Each argument is a slot\n"
    "directory (its stderr.txt, with orvik_finish_called, orvik_temporary_exit\n"
    "and VBox.log when there), a log file, or a folder of logs collected from\n"
    "many hosts (every stderr.txt, and every other *.txt holding drennik's\n"
    "start line, found below it; links are not followed).\n"
    "\n"
    "One task: each run's events and times, how it ended, the failure class\n"
    "and what to do. Several: a table of end causes with counts, failures\n"
    "first.\n"
    "\n"
    "  --json       print the analysis as JSON instead of text\n"
    "  --svg FILE   also write a timeline of the tasks' runs as SVG to FILE\n"
    "               (one lane per task, each from its own first line)\n"
    "  --help, -h   print this help and exit\n"
    "  --version    print the version and exit\n"
    "\n"
    "Exit status: 0 analysed, 1 nothing readable found (or the SVG could not\n"
    "be written), 2 usage error.\n";

// Returns the usage status itself, so that main can end with a plain return of this call; standard
// output stays empty for whoever reads the report.
int usage_error(const char* what) {
    fprintf(stderr, "drennik-triage: %s\n%s", what, kUsage);
    return 2;
}

// Whole or not at all: a cut SVG is not a document.
bool write_whole_file(const std::string& path, const std::string& text) {
    // The temporary name lies in the target's own directory, so the rename stays within one file
    // system and replaces an older file in one step.
    const std::string tmp = path + ".tmp";
    FILE* f = fopen(tmp.c_str(), "we");
    if (!f) return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    // The call stands left of the && so that it runs even after a short write. The stream is thus
    // closed on every path, and an error that shows only at the flush, such as a full disk, still
    // counts.
    ok = (fflush(f) == 0) && ok;
    ok = (fclose(f) == 0) && ok;
    if (ok) ok = rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) remove(tmp.c_str());
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (answer_program_info(argc, argv, "drennik-triage", kUsage)) return 0;
    bool json = false;
    std::string svg_path;
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--json") {
            json = true;
        } else if (arg == "--svg") {
            // The next argument is taken whatever it looks like: "--svg --json" names a file
            // "--json" and does not turn JSON on.
            if (i + 1 >= argc || argv[i + 1][0] == '\0') return usage_error("--svg needs a file name");
            svg_path = argv[++i];
        } else if (arg == "--") {
            // Takes the rest as logs, even names that begin with a dash, and leaves i at argc,
            // which ends the outer loop too.
            for (++i; i < argc; ++i) inputs.push_back(argv[i]);
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usage_error(("unknown option " + arg).c_str());
        } else if (arg.empty()) {
            return usage_error("an empty name is not a log");
        } else {
            // A lone "-" also lands here, since the option test above asks for more than one
            // character.
            inputs.push_back(arg);
        }
    }
    if (inputs.empty()) return usage_error("no log given");

    std::vector<triage::TASK> tasks;
    std::vector<std::string> notes;
    triage::SOURCE_LIMITS limits;
    for (const std::string& input : inputs) {
        std::vector<triage::TASK> found = triage::find_tasks(input, limits, notes);
        for (triage::TASK& t : found) tasks.push_back(std::move(t));
    }
    std::vector<triage::TASK> readable;
    for (triage::TASK& t : tasks) {
        triage::diagnose_task(t);
        // A task without runs has nothing to report. The choice of output below therefore goes by
        // the readable tasks, not by the number of arguments.
        if (!t.runs.empty()) readable.push_back(std::move(t));
    }
    for (const std::string& note : notes) fprintf(stderr, "drennik-triage: %s\n", note.c_str());
    if (readable.empty()) {
        fprintf(stderr, "drennik-triage: no readable task log found\n");
        return 1;
    }

    if (json) {
        fputs(triage::tasks_json(readable).c_str(), stdout);
    } else if (readable.size() == 1) {
        triage::write_task_text(stdout, readable.front());
    } else {
        triage::write_summary_text(stdout, readable);
    }
    // A report that could not be written ends the program here, before the SVG is tried.
    if (fflush(stdout) != 0) return 1;
    if (!svg_path.empty() && !write_whole_file(svg_path, triage::tasks_svg(readable))) {
        fprintf(stderr, "drennik-triage: cannot write %s: %s\n", svg_path.c_str(), strerror(errno));
        return 1;
    }
    return 0;
}
