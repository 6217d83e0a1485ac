// What one supervision pass of the state poll costs with a VM log of 100 KB
// and with one of 100 MB. The driver polls once a second for as long as the
// VM runs, and a VM log grows for days, so the pass must cost the same
// whatever the log holds: the goal is a ratio within 10 %.
//
// Two stand-in VMs run side by side, each in a slot of its own (the slot
// copies of their logs would collide otherwise); their logs are grown by
// hand in the VM's log folder, as a talkative VM would grow them. The
// passes alternate between the two so that a change of machine load hits
// both alike; the medians of wall time and of CPU time (ours and that of the
// VBoxManage children, which the pass waits for) are compared.
//
// The pass is poll(true) once the back end's poll is built; until then its
// three steps are done here directly: the state query, the VM log tail that
// the classifiers see, and the guest log echo.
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

#include "error_numbers.h"
#include "filesys.h"
#include "unique_fd.h"
#include "util.h"
#include "vbox_common.h"
#include "vbox_vboxmanage.h"

namespace {

constexpr int kRepetitions = 41;

struct Subject {
    const char* label;
    double log_bytes;
    std::string slot;
    std::unique_ptr<vboxmanage::VBOX_VM> vm;
    std::vector<double> wall, cpu;
    double first_wall = 0, first_cpu = 0;
};

double wall_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// CPU seconds of this process and of its children already waited for.
double cpu_now() {
    auto seconds = [](const rusage& ru) {
        return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
               ru.ru_stime.tv_usec / 1e6;
    };
    rusage self, children;
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    return seconds(self) + seconds(children);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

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

bool vbm(VBOX_BASE& vm, std::string command) {
    std::string output;
    int retval = vm.vbm_popen(command, output, "benchmark setup", true, false, 60, false);
    if (retval)
        fprintf(stdout, "command failed (%d): %s\n%s", retval, command.c_str(), output.c_str());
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

// One supervision pass; ERR_NOT_IMPLEMENTED when asked for a poll that is
// not built yet.
int pass(vboxmanage::VBOX_VM& vm, bool use_poll) {
    if (use_poll) {
        int retval = vm.poll(true);
        return retval == ERR_NOT_IMPLEMENTED ? retval : 0;
    }
    std::string command = "showvminfo " + vbm_quote(vm.vm_name) + " --machinereadable ";
    std::string output;
    vm.vbm_popen(command, output, "VM state", false, false, 45, false);
    vm.get_vm_log(vm.vm_log, true, 8192);
    vm.dump_vmguestlog_entries();
    return 0;
}

int measure(Subject& s, bool use_poll, bool first) {
    if (chdir(s.slot.c_str()) != 0) return ERR_NOT_FOUND;
    double w0 = wall_now(), c0 = cpu_now();
    int retval = pass(*s.vm, use_poll);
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

}  // namespace

int main() {
    char root_buf[] = "/tmp/drennik-log-bench-XXXXXX";
    if (!mkdtemp(root_buf)) {
        perror("mkdtemp");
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
    bool use_poll = false;
    bool ok = true;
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
                fprintf(stdout, "%s: the guest never logged\n", s.label);
                ok = false;
            }
        }
        if (ok) {
            // The first pass of each makes the slot copy whole: a one-time
            // cost, shown apart. It also tells whether poll is built yet.
            use_poll = measure(subjects[0], true, true) != ERR_NOT_IMPLEMENTED;
            if (!use_poll) measure(subjects[0], false, true);
            measure(subjects[1], use_poll, true);
            for (int r = 0; r < kRepetitions; ++r) {
                for (int i = 0; i < 2; ++i)
                    measure(subjects[(r + i) % 2], use_poll, false);
            }
        }
        // A pass against a VM that was not running would skip the log work.
        for (Subject& s : subjects) {
            if (s.vm && !s.vm->online) {
                fprintf(stdout, "%s: the VM was not online at the last pass\n", s.label);
                ok = false;
            }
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
    if (!ok) {
        fprintf(stdout, "setup failed; see the messages above\n");
        return 1;
    }

    Subject& small = subjects[0];
    Subject& large = subjects[1];
    double sw = median(small.wall), lw = median(large.wall);
    double sc = median(small.cpu), lc = median(large.cpu);
    printf("One supervision pass (%s), median of %d interleaved repetitions\n",
           use_poll ? "poll(true)" : "state query + get_vm_log + dump_vmguestlog_entries",
           kRepetitions);
    printf("%-28s %16s %16s %8s\n", "", small.label, large.label, "ratio");
    printf("%-28s %13.3f ms %13.3f ms %8.3f\n", "wall time per pass", sw * 1e3, lw * 1e3, lw / sw);
    printf("%-28s %13.3f ms %13.3f ms %8.3f\n", "CPU time per pass", sc * 1e3, lc * 1e3, lc / sc);
    printf("%-28s %13.3f ms %13.3f ms\n", "first pass, wall (full copy)", small.first_wall * 1e3,
           large.first_wall * 1e3);
    std::string echoed;
    read_file_string((root + "/stderr.txt").c_str(), echoed);
    int lines = 0;
    for (size_t at = 0; (at = echoed.find("Guest Log: tick", at)) != std::string::npos; ++at) {
        ++lines;
    }
    printf("%-28s %16d\n", "guest log lines echoed", lines);
    bool within = std::fabs(lw / sw - 1) <= 0.10 && std::fabs(lc / sc - 1) <= 0.10;
    printf("goal (100 MB within 10%% of 100 KB): %s\n", within ? "met" : "NOT met");
    return 0;
}
