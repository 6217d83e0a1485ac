// The CPU execution cap of a machine under the QEMU engine, as a real limit
// on the QEMU process. The cap is a share of each virtual CPU, as the
// hypervisor's: 100 % lets every virtual CPU use one host CPU.
//   - A control group of its own per machine where the host lets us make
//     one with the cpu controller: cgroup v2 (cpu.max) first, else cgroup v1
//     (cpu.cfs_quota_us / cpu.cfs_period_us). QEMU is moved in right after
//     it forks; the group goes when QEMU has ended, and a stale one of the
//     machine (its VM process died) is removed at the next start.
//   - Otherwise a duty cycle: QEMU is stopped (SIGSTOP) for the share of
//     every period the cap takes away and continued (SIGCONT) for the rest.
//     It never stands stopped while someone waits for QEMU to answer
//     (run_now() before every QMP request) nor while the machine is paused
//     (hold()).
#ifndef DRENNIK_SIM_QEMU_CPU_CAP_H
#define DRENNIK_SIM_QEMU_CPU_CAP_H

#include <string>

namespace sim {

// A control group of the cpu controller, removed with this object. The
// process in it must have ended (or is moved out) before.
class CpuCgroup {
  public:
    CpuCgroup() = default;
    ~CpuCgroup() { remove(); }
    CpuCgroup(const CpuCgroup&) = delete;
    CpuCgroup& operator=(const CpuCgroup&) = delete;

    // Makes the group `name` under this process's own group (or beside it,
    // in cgroup v2 where our group hands no controller down), in the first
    // hierarchy with the cpu controller that lets us (v2, then v1); a stale
    // group of that name goes first. False with `why` when there is none.
    bool create(const std::string& name, std::string& why);
    // Moves the process `pid` (all its threads) into the group.
    bool add(int pid);
    // `percent` of a CPU for each of `vcpus`; 100 or more: no limit.
    bool set_cap(int percent, int vcpus);
    // Moves what is still in the group to this process's own and removes it.
    void remove();

    bool valid() const { return !dir_.empty(); }
    const std::string& dir() const { return dir_; }
    int version() const { return version_; }
    // What the last set_cap() wrote, for the log: "cpu.max 30000 100000".
    const std::string& setting() const { return setting_; }

  private:
    std::string dir_;
    std::string home_;  // this process's own group
    int version_ = 0;
    std::string setting_;
};

// SIGSTOP/SIGCONT of one process so that it runs `percent` of every period.
class DutyCycle {
  public:
    explicit DutyCycle(double period = 0.1) : period_(period) {}
    ~DutyCycle() { detach(); }
    DutyCycle(const DutyCycle&) = delete;
    DutyCycle& operator=(const DutyCycle&) = delete;

    void attach(int pid);
    // Continues the process if stopped; it is left alone from then on.
    void detach();
    void set_cap(int percent);
    // A held process runs freely until released (a paused machine, whose
    // virtual CPUs stand still anyway).
    void hold(bool held);
    // Continues the process at once and starts a full run phase: someone
    // is about to wait for its answer.
    void run_now(double now);
    // Stops or continues the process when its phase is over.
    void tick(double now);
    // Monotonic time of the next tick that has something to do, or a far
    // future when none has.
    double next_event() const;

    bool cycling() const { return pid_ > 0 && percent_ < 100 && !held_; }
    double period() const { return period_; }

  private:
    void signal(int sig);

    double period_;
    int pid_ = -1;
    int percent_ = 100;
    bool held_ = false;
    bool stopped_ = false;
    double next_ = -1;  // < 0: the cycle starts at the next tick
};

// The cap of one QEMU process by the one or the other means.
class QemuCpuCap {
  public:
    // `mode`: auto (a control group where possible), cgroup (the same, as
    // asked for) or duty (never a control group). `group` names the control
    // group (from the machine's UUID); "" leaves the duty cycle only.
    // Before QEMU forks: the group is made (and its quota set) up front.
    void prepare(const std::string& mode, const std::string& group, int vcpus, int percent);
    // Right after QEMU forked.
    void attach(int pid);
    // Changes the cap at once.
    void set(int percent);
    // QEMU has ended: the group goes, no signal is sent any more.
    void gone();

    // What the cap is carried out by, for the log line
    // "QEMU: CPU cap N % by ...".
    std::string describe() const;
    // Why there is no control group ("" when there is one or none was
    // asked for).
    const std::string& no_group_reason() const { return why_; }
    bool by_cgroup() const { return cgroup_.valid(); }

    DutyCycle& duty() { return duty_; }

  private:
    CpuCgroup cgroup_;
    DutyCycle duty_;
    std::string why_;
    int pid_ = -1;
    int vcpus_ = 1;
    int percent_ = 100;
};

// CPU seconds (user + system) /proc/PID/stat gives the process so far;
// -1 when it cannot be read.
double process_cpu_seconds(int pid);

}  // namespace sim

#endif  // DRENNIK_SIM_QEMU_CPU_CAP_H
