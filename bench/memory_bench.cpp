// How much memory drennik holds over a five-minute job: a guest that works
// in thirty steps, reports its progress in a fraction file, sends two
// trickle messages and completes through the completion trigger. drennik's
// peak resident size (VmHWM) is read from /proc every second while it runs;
// the last reading is the peak of its whole life but its final second.
// Goal: at most 6 MiB.
//
// With BENCH_QUICK=1 the job takes about 30 s.
#include <cstdio>
#include <string>

#include "bench_info.h"
#include "overhead_util.h"

namespace {

// Set once the table row is out: a run that fails before still gets one.
bool row_printed = false;

const char* const kJob =
    "<vbox_job>\n"
    "  <os_name>Linux26</os_name>\n"
    "  <memory_size_mb>64</memory_size_mb>\n"
    "  <enable_shared_directory/>\n"
    "  <fraction_done_filename>fraction_done</fraction_done_filename>\n"
    "  <trickle_trigger_file>trickle_progress</trickle_trigger_file>\n"
    "  <completion_trigger_file>completion</completion_trigger_file>\n"
    "</vbox_job>\n";

// `steps` steps of `step` seconds each; trickles after a third and after
// two thirds of them.
std::string guest(int steps, double step) {
    std::string g = "boot 2\nlog memory job started\n";
    for (int i = 1; i <= steps; ++i) {
        g += "compute 0.2\nsleep " + std::to_string(step - 0.2) + "\n";
        g += "progress fraction_done " + std::to_string(static_cast<double>(i) / steps) + "\n";
        g += "log step " + std::to_string(i) + " of " + std::to_string(steps) + " done\n";
        if (i == steps / 3 || i == 2 * steps / 3)
            g += "write trickle_progress <progress>" + std::to_string(i) + "</progress>\\n\n";
    }
    g += "sleep 2\nwrite completion 0\\n0\\nmemory job finished\\n\n";
    return g;
}

int run() {
    const bool quick = bench::quick();
    const int steps = 30;
    const double step = quick ? 1 : 10;
    bench::TempTree root("memory-bench");
    if (root.path().empty()) return 1;
    bench::SimHome home(root.file("home"));

    bench::Task task;
    if (!task.launch(root.path(), "memory", kJob, guest(steps, step), home.path())) return 1;
    double t0 = bench::wall_now();
    long hwm = 0, rss = 0, rss_max = 0;
    int samples = 0;
    for (;;) {
        long h = 0, r = 0;
        if (!bench::read_memory(task.drennik, h, r)) break;
        hwm = h;
        rss = r;
        if (r > rss_max) rss_max = r;
        ++samples;
        if (samples % 30 == 0)
            fprintf(stderr, "[%6.1f] VmHWM %ld KiB, VmRSS %ld KiB\n", bench::wall_now() - t0, h, r);
        bench::sleep_for(1);
    }
    double ran = bench::wall_now() - t0;
    int status = task.client.wait(120);
    std::string report = bench::read_file(task.report);
    bool finished = status == 0 && report.find("\"outcome\": \"finished\"") != std::string::npos;
    fprintf(stderr, "drennik ran %.0f s (%d samples); client exit %d\n", ran, samples, status);
    fprintf(stderr, "last VmHWM %ld KiB, last VmRSS %ld KiB, largest VmRSS seen %ld KiB\n", hwm,
            rss, rss_max);
    if (!finished)
        fprintf(stderr, "the job did not finish; client log:\n%s\nreport:\n%s",
                bench::read_file(task.log).c_str(), report.c_str());

    double mib = hwm / 1024.0;
    row_printed = true;
    printf("| peak resident size of drennik (%.0f s job) | %.2f MiB | <= 6 MiB | %s |\n", ran, mib,
           !finished  ? "no (job failed)"
           : mib <= 6 ? "yes"
                      : "no");
    return finished ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (bench::answer_info(argc, argv, "memory_bench",
        "drennik's peak resident size over a five-minute job run through orvik-client\n"
        "against the VirtualBox stand-in. Goal: at most 6 MiB.")) {
        return 0;
    }
    int rc = run();
    if (!row_printed)
        printf(
            "%s\n",
            "| peak resident size of drennik (five-minute job) | failed to run | <= 6 MiB | no |");
    return rc;
}
