// A task's world for tests of the back end: a temporary slot directory as
// the working directory, a fresh VirtualBox stand-in user home
// (VBOX_USER_HOME) with the stand-ins first on PATH, and the runtime's init
// data pointing at a temporary project directory; and a process table of the
// test's own.
#ifndef DRENNIK_HARNESS_BACKEND_TEST_UTIL_H
#define DRENNIK_HARNESS_BACKEND_TEST_UTIL_H

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "process_table.h"
#include "testutil.h"

namespace backendtest {

class TaskWorld {
  public:
    // Enters the slot (chdir) and sets VBOX_USER_HOME and PATH; the
    // destructor ends every VM of the home (simctl kill-all), restores the
    // working directory, PATH and VBOX_USER_HOME, and removes the folders.
    TaskWorld();
    ~TaskWorld();
    TaskWorld(const TaskWorld&) = delete;
    TaskWorld& operator=(const TaskWorld&) = delete;

    const std::string& slot() const { return slot_.path(); }
    const std::string& home() const { return home_.path(); }
    const std::string& project() const { return project_.path(); }

    // Writes sim.conf into the stand-in's home.
    void sim_conf(const std::string& text) const;
    // Writes a stand-in disk image (a "#!sim-guest" program) into the slot.
    void guest_image(const std::string& name, const std::string& program) const;
    // The lines of the slot's vbox_replay.txt (the commands the runner ran).
    std::vector<std::string> replay() const;
    // Runs the stand-in directly (not through the runner); returns its
    // standard output and error merged, and the exit status in `status`.
    std::string vbm(const std::vector<std::string>& args, int* status = nullptr) const;

  private:
    testutil::TempDir slot_;
    testutil::TempDir home_;
    testutil::TempDir project_;
    std::unique_ptr<testutil::ScopedChdir> cd_;
    std::string old_path_, old_home_;
    bool had_home_ = false;
};

// A process table of the test's own, for a controller with no real VM
// behind it: the CPU time of a tree is what the test puts in `cpu_times`
// (one answer per question, the last one repeated), every process exists
// unless the test says otherwise, a kill answers `kill_result`, and what was
// asked is on record. Nothing reaches a real process.
class FakeProcessTable : public PROCESS_TABLE {
  public:
    std::vector<double> cpu_times{0};
    bool processes_exist = true;
    int kill_result = 0;

    std::vector<int> cpu_time_asked;                  // pids, in order
    std::vector<std::pair<int, int>> priorities_set;  // (pid, priority)
    std::vector<int> killed;

    int snapshot(PROC_MAP& pm) override {
        pm.clear();
        return 0;
    }
    double tree_cpu_time(int pid) override {
        const size_t i = std::min(cpu_time_asked.size(), cpu_times.size() - 1);
        cpu_time_asked.push_back(pid);
        return cpu_times[i];
    }
    void descendants(int, std::vector<int>& pids) override { pids.clear(); }
    void kill_descendants(int, Clock&) override {}
    void suspend_or_resume_descendants(bool) override {}
    int set_process_priority(int pid, int priority) override {
        priorities_set.emplace_back(pid, priority);
        return 0;
    }
    bool exists(int) override { return processes_exist; }
    int kill(int pid) override {
        killed.push_back(pid);
        return kill_result;
    }
};

}  // namespace backendtest

#endif  // DRENNIK_HARNESS_BACKEND_TEST_UTIL_H
