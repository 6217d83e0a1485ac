// What one supervision pass costs with a VM log of 100 KB and with one of
// 100 MB. The driver polls once a second for as long as the VM runs, and a
// VM log grows for days, so the pass must cost the same whatever the log
// holds: the goal is a ratio of at most 1.1.
//
// Two stand-in VMs run side by side, each in a slot of its own (the slot
// copies of their logs would collide otherwise); their logs are grown by
// hand in the VM's log folder, as a talkative VM would grow them. The
// passes alternate between the two so that a change of machine load hits
// both alike, with a pause between rounds in which the guests write new
// lines, so that every pass has new bytes to copy and echo; the medians of
// wall time and of CPU time (ours and that of the VBoxManage children,
// which the pass waits for) are compared.
//
// The pass is what the supervision loop reads from the logs once a second:
// the controller's poll(true) (state query, VM log tail, guest log echo)
// and the guest's out-of-memory classifier over the tail it left.
//
// Prints one row of the benchmark table on standard output; the details go
// to standard error.
#include <fcntl.h>
#include <ftw.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_info.h"
#include "error_numbers.h"
#include "filesys.h"
#include "overhead_util.h"
#include "unique_fd.h"
#include "util.h"
#include "vbox_common.h"
#include "vbox_vboxmanage.h"

namespace {

constexpr int kRepetitions = 101;
// Between rounds: the guests write a line every 50 ms.
constexpr useconds_t kRoundPause = 60000;

// What went wrong while standard error was sent to a file; told once it
// is back.
std::string problems;

void problem(const std::string& text) {
    problems += text + "\n";
}

struct Subject {
    const char* label;
    double log_bytes;
    std::string slot;
    std::unique_ptr<vboxmanage::VBOX_VM> vm;
    std::vector<double> wall, cpu;
    double first_wall = 0, first_cpu = 0;
};

using bench::cpu_now;
using bench::median;
using bench::wall_now;

// Standard error goes to a file for the object's life: the guest echo and
// the runner's messages would otherwise bury the table.
class StderrToFile {
  public:
    explicit StderrToFile(const std::string& path)
        : saved_(::dup(2)),
          file_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {
        fflush(stderr);
        if (file_.valid()) ::dup2(file_.get(), 2);
    }
    ~StderrToFile() {
        fflush(stderr);
        if (saved_.valid()) ::dup2(saved_.get(), 2);
    }
    StderrToFile(const StderrToFile&) = delete;
    StderrToFile& operator=(const StderrToFile&) = delete;

  private:
    unique_fd saved_;
    unique_fd file_;
};

// Removes the benchmark's folder tree when the run ends, however it ends.
class TreeRemover {
  public:
    explicit TreeRemover(std::string root) : root_(std::move(root)) {}
    ~TreeRemover() {
        if (getenv("DRENNIK_BENCH_KEEP")) {
            printf("kept %s\n", root_.c_str());
            return;
        }
        nftw(
            root_.c_str(),
            [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); },
            16, FTW_DEPTH | FTW_PHYS);
    }
    TreeRemover(const TreeRemover&) = delete;
    TreeRemover& operator=(const TreeRemover&) = delete;

  private:
    std::string root_;
};

bool vbm(VBOX_BASE& vm, const std::string& written) {
    const VBM_COMMAND command(written);
    std::string output;
    int retval = vm.vbm_popen(command, output, "benchmark setup", true, false, 60, false);
    if (retval) {
        problem("command failed (" + std::to_string(retval) + "): " + command.line() + "\n" +
                output);
    }
    return retval == 0;
}

// A registered, running VM named after the subject whose guest writes a
// guest log line every 50 ms, so that the echo has work to do.
bool start_vm(Subject& s) {
    vboxmanage::VBOX_VM& vm = *s.vm;
    std::string disk = s.slot + "/disk.vdi";
    std::string program = "#!sim-guest\n";
    for (int i = 0; i < 20000; ++i) {
        program += "log tick " + std::to_string(i) + "\nsleep 0.05\n";
    }
    FILE* f = fopen(disk.c_str(), "w");
    if (!f) return false;
    fputs(program.c_str(), f);
    fclose(f);

    std::string name = vbm_quote(vm.vm_name);
    return vbm(vm,
               "createvm --name " + name + " --basefolder " + vbm_quote(s.slot) + " --register ") &&
           vbm(vm, "storagectl " + name +
                       " --name \"Hard Disk Controller\" --add sata --controller IntelAHCI ") &&
           vbm(vm, "storageattach " + name +
                       " --storagectl \"Hard Disk Controller\" --port 0 --device 0 --type hdd "
                       "--medium " +
                       vbm_quote(disk) + " ") &&
           vbm(vm, "startvm " + name + " --type headless ");
}

// Grows the VM's log to at least `bytes` with lines the classifiers and the
// echo pass over, appended as the VM process appends its own.
bool grow_log(const Subject& s, double bytes) {
    std::string path = s.slot + "/" + s.vm->vm_task_name + "/Logs/VBox.log";
    for (int i = 0; i < 600 && !orvik_file_exists(path.c_str()); ++i)
        usleep(100000);
    unique_fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (!fd.valid()) return false;
    // Whole lines only: the VM's own next line must begin a line.
    const std::string line = "00:00:00.500000 PGM: filler line of a talkative VM, nothing to see\n";
    std::string chunk;
    while (chunk.size() < (1u << 20))
        chunk += line;
    double size = 0;
    file_size(path.c_str(), size);
    while (size < bytes) {
        double lines = std::ceil((bytes - size) / static_cast<double>(line.size()));
        size_t n = static_cast<size_t>(std::min<double>(chunk.size(), lines * line.size()));
        if (::write(fd.get(), chunk.data(), n) != static_cast<ssize_t>(n)) return false;
        size += n;
    }
    return true;
}

// One supervision pass, as far as it reads the logs. The classifier's
// answer is kept so that the compiler cannot drop the search.
int pass(vboxmanage::VBOX_VM& vm, int& out_of_memory) {
    int retval = vm.poll(true);
    if (vm.is_logged_failure_guest_job_out_of_memory()) out_of_memory++;
    return retval;
}

int measure(Subject& s, bool first, int& out_of_memory) {
    if (chdir(s.slot.c_str()) != 0) return ERR_NOT_FOUND;
    double w0 = wall_now(), c0 = cpu_now();
    int retval = pass(*s.vm, out_of_memory);
    double w = wall_now() - w0, c = cpu_now() - c0;
    if (first) {
        s.first_wall = w;
        s.first_cpu = c;
    } else {
        s.wall.push_back(w);
        s.cpu.push_back(c);
    }
    return retval;
}

void print_row(const char* figure, const char* met) {
    printf("| log growth: pass with 100 MB / 100 KB VBox.log | %s | <= 1.1 | %s |\n", figure, met);
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (bench::answer_info(argc, argv, "log_poll_bench",
        "What one supervision pass costs with a VM log of 100 KB against one of 100 MB,\n"
        "side by side against the VirtualBox stand-in. Goal: a ratio of at most 1.1.")) {
        return 0;
    }
    char root_buf[] = "/tmp/drennik-log-bench-XXXXXX";
    if (!mkdtemp(root_buf)) {
        perror("mkdtemp");
        print_row("setup failed", "no");
        return 1;
    }
    std::string root = root_buf;
    TreeRemover remover(root);
    std::string home = root + "/home";
    ::mkdir(home.c_str(), 0755);
    setenv("VBOX_USER_HOME", home.c_str(), 1);
    const char* path = getenv("PATH");
    setenv("PATH", (std::string(DRENNIK_SIM_BIN_DIR) + ":" + (path ? path : "")).c_str(), 1);

    Subject subjects[2] = {{"VBox.log 100 KB", 100e3, "", nullptr, {}, {}},
                           {"VBox.log 100 MB", 100e6, "", nullptr, {}, {}}};
    bool ok = true;
    int failed_passes = 0;
    int out_of_memory = 0;
    {
        StderrToFile quiet(root + "/stderr.txt");
        int n = 0;
        for (Subject& s : subjects) {
            s.slot = root + "/slot" + std::to_string(n);
            ::mkdir(s.slot.c_str(), 0755);
            s.vm = std::make_unique<vboxmanage::VBOX_VM>();
            s.vm->vm_task_name = s.vm->vm_name = "orvik_bench_" + std::to_string(n++);
            s.vm->vbox_home_directory = home;
            if (chdir(s.slot.c_str()) != 0 || !start_vm(s) || !grow_log(s, s.log_bytes)) {
                problem(std::string(s.label) + ": the VM could not be set up");
                ok = false;
                break;
            }
        }
        // Measured only once both guests write their log lines.
        for (Subject& s : subjects) {
            if (!ok) break;
            std::string log = s.slot + "/" + s.vm->vm_task_name + "/Logs/VBox.log";
            std::string tail;
            for (int i = 0; i < 300; ++i) {
                read_file_string(log.c_str(), tail, 4096, true);
                if (tail.find("Guest Log: tick") != std::string::npos) break;
                usleep(100000);
            }
            if (tail.find("Guest Log: tick") == std::string::npos) {
                problem(std::string(s.label) + ": the guest never logged");
                ok = false;
            }
        }
        if (ok) {
            // The first pass of each makes the slot copy whole: a one-time
            // cost, shown apart.
            for (Subject& s : subjects) {
                if (measure(s, true, out_of_memory)) failed_passes++;
            }
            for (int r = 0; r < kRepetitions; ++r) {
                usleep(kRoundPause);
                for (int i = 0; i < 2; ++i) {
                    if (measure(subjects[(r + i) % 2], false, out_of_memory)) failed_passes++;
                }
            }
        }
        // A pass against a VM that was not running would skip the log work.
        for (Subject& s : subjects) {
            if (s.vm && !s.vm->online) {
                problem(std::string(s.label) + ": the VM was not online at the last pass");
                ok = false;
            }
        }
        if (failed_passes) {
            problem(std::to_string(failed_passes) + " passes failed");
            ok = false;
        }
        for (Subject& s : subjects) {
            if (!s.vm) continue;
            if (chdir(s.slot.c_str()) == 0) {
                vbm(*s.vm, "controlvm " + vbm_quote(s.vm->vm_name) + " poweroff ");
            }
        }
        vbm(*subjects[0].vm, "simctl kill-all ");
    }
    if (chdir("/") != 0) return 1;
    fputs(problems.c_str(), stderr);
    if (!ok) {
        fprintf(stderr, "log growth: setup failed\n");
        print_row("setup failed", "no");
        return 1;
    }

    Subject& small = subjects[0];
    Subject& large = subjects[1];
    double sw = median(small.wall), lw = median(large.wall);
    double sc = median(small.cpu), lc = median(large.cpu);
    fprintf(stderr,
            "log growth: poll(true) + out-of-memory classifier, median of %d interleaved "
            "repetitions\n",
            kRepetitions);
    fprintf(stderr, "  %-28s %16s %16s %8s\n", "", small.label, large.label, "ratio");
    fprintf(stderr, "  %-28s %13.3f ms %13.3f ms %8.3f\n", "wall time per pass", sw * 1e3, lw * 1e3,
            lw / sw);
    fprintf(stderr, "  %-28s %13.3f ms %13.3f ms %8.3f\n", "CPU time per pass", sc * 1e3, lc * 1e3,
            lc / sc);
    fprintf(stderr, "  %-28s %13.3f ms %13.3f ms\n", "first pass, wall (full copy)",
            small.first_wall * 1e3, large.first_wall * 1e3);
    std::string echoed;
    read_file_string((root + "/stderr.txt").c_str(), echoed);
    int lines = 0;
    for (size_t at = 0; (at = echoed.find("Guest Log: tick", at)) != std::string::npos; ++at) {
        ++lines;
    }
    fprintf(stderr, "  %-28s %16d\n", "guest log lines echoed", lines);
    if (out_of_memory)
        fprintf(stderr, "  the classifier fired %d times (unexpected)\n", out_of_memory);

    char figure[96];
    snprintf(figure, sizeof(figure), "wall %.3f, CPU %.3f", lw / sw, lc / sc);
    print_row(figure, lw / sw <= 1.1 && lc / sc <= 1.1 ? "yes" : "no");
    return 0;
}
