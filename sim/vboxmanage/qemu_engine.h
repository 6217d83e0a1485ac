// The QEMU engine of the VM process: the machine's guest runs for real under
// qemu-system-x86_64, booted from the guest kit (sim/qemu/build-kit: the
// host's kernel and an initramfs whose init carries out the "#!sim-guest"
// program of the disk). The VM process keeps its VirtualBox-shaped states
// and log; this class only owns QEMU and speaks to it:
//   - the disk the job attached is never written: QEMU gets a qcow2 overlay
//     of it in the machine folder;
//   - the shared folder "shared" is a 9p share with the tag "shared";
//   - the floppy image is the guest's first floppy drive, raw and
//     writable, as the guest writes the channel's control byte;
//   - the serial console comes back on a pipe, one line at a time;
//   - pause, resume and power-off go through QMP on a socket of its own;
//   - NIC 1 as NAT is QEMU's user network with a virtio card, its port
//     forwards and cable go through QMP; the remote desktop is QEMU's VNC
//     server (qemu_engine_net.cpp).
//   - a saved state or a snapshot with memory is a snapshot of the overlay
//     alone (QMP snapshot jobs, qemu_engine_snapshot.cpp), resumed by
//     starting QEMU stopped and loading it: the floppy image, written in
//     place, is not in it.
#ifndef DRENNIK_SIM_QEMU_ENGINE_H
#define DRENNIK_SIM_QEMU_ENGINE_H

#include <string>
#include <vector>

#include <sys/resource.h>

#include "qemu_cpu_cap.h"
#include "simsup/unique_fd.h"

namespace sim {

struct QemuSetup {
    std::string kit_dir;      // holds vmlinuz and initramfs.cpio.gz
    std::string disk;         // the attached image; read only
    std::string overlay;      // the qcow2 overlay (replaced unless kept)
    // The overlay holds a saved state or snapshots: it is used as it is,
    // and a missing one fails the start.
    bool keep_overlay = false;
    std::string loadvm;       // the overlay's snapshot to resume; "" = boot
    std::string shared_dir;   // host folder of "shared"; "" = none
    std::string floppy;       // the floppy image, raw and written in place; "" = none
    std::string stderr_file;  // where QEMU's own messages go
    std::string accel;        // auto, kvm or tcg
    int memory_mb = 256;
    // NIC 1's attachment: "nat" is QEMU's user network; "none" no card;
    // anything else a card whose cable leads nowhere.
    std::string nic = "none";
    // QEMU's VNC server on this address and port (5900 and up); 0: none.
    int vnc_port = 0;
    std::string vnc_address = "127.0.0.1";
    int cpu_cap = 100;            // the execution cap QEMU starts under
    std::string cap_by = "auto";  // auto, cgroup or duty (qemu_cpu_cap.h)
    std::string cap_group;        // the control group's name; "" = none
};

// A TCP or UDP port forward of the user network.
struct QemuForward {
    std::string proto = "tcp";
    std::string host_ip;  // never empty: the caller decides what it binds
    int host_port = 0;
    std::string guest_ip;  // "" = the guest's own address
    int guest_port = 0;
};

class QemuEngine {
  public:
    QemuEngine() = default;
    ~QemuEngine() { kill(); }
    QemuEngine(const QemuEngine&) = delete;
    QemuEngine& operator=(const QemuEngine&) = delete;

    // Creates the overlay, starts QEMU and waits (up to `timeout` seconds)
    // until its QMP channel answers. False with `error` otherwise; nothing
    // is left running then.
    bool start(const QemuSetup& setup, double timeout, std::string& error);

    // The read end of the serial console, for poll(); -1 before start().
    int console_fd() const { return console_.get(); }
    // Reads what the console has; complete lines are appended to `lines`
    // ('\n' removed, '\r' dropped). False at the end of the console.
    bool read_console(std::vector<std::string>& lines);

    // QMP "stop" / "cont"; false with `error`.
    bool pause(std::string& error);
    bool resume(std::string& error);
    // Port forwards of the user network, added and removed while QEMU
    // runs; false with `error` (QEMU's own words).
    bool add_forward(const QemuForward& f, std::string& error);
    bool remove_forward(const QemuForward& f, std::string& error);
    // The card's cable: QMP "set_link".
    bool set_link(bool up, std::string& error);
    // Saves the whole machine (memory, devices, the overlay's disk) into a
    // snapshot of the overlay named `tag`, replacing one of that name; the
    // guest keeps the run state it had. False with `error`; `blocked` when
    // the guest holds a 9p share mounted, which QEMU refuses to save and
    // which a moment's running undoes.
    bool save_snapshot(const std::string& tag, bool& blocked, std::string& error);
    // Drops the overlay's snapshot `tag` (one that is not there is no
    // error); false with `error`.
    bool delete_snapshot(const std::string& tag, std::string& error);
    // The overlay's node name, the one device a snapshot covers.
    static constexpr const char* kOverlayNode = "overlay";

    // QMP "quit", then waits for QEMU to end; kills it when it does not.
    void quit();
    // Kills and collects QEMU, if it runs.
    void kill();

    // True once QEMU has ended: `normal` when it exited with status 0 (the
    // guest powered off), false when it was killed or failed.
    bool ended(bool& normal);

    // "kvm" or "tcg": what it runs under.
    const std::string& accel() const { return accel_; }

    // The execution cap on QEMU; its duty cycle wants tick() at
    // next_event() (both in monotonic seconds).
    QemuCpuCap& cpu_cap() { return cap_; }
    // QEMU's CPU seconds so far (all of them once it has ended; -1 when
    // unknown) and the monotonic time it started.
    double cpu_seconds() const;
    double started_at() const { return started_at_; }
    // The virtual CPUs QEMU gives the guest.
    static constexpr int kVcpus = 1;

  private:
    bool qmp(const std::string& command, std::string& error, double timeout = 10);
    // Sends one QMP message (`command` names it in errors); `answer` is the
    // reply line.
    bool qmp_call(const std::string& command, const std::string& message, std::string& answer,
                  std::string& error, double timeout);
    // A monitor command line through "human-monitor-command"; `output` is
    // what the monitor printed (its errors, when there are any).
    bool hmp(const std::string& line, std::string& output, std::string& error);
    static void add_net_args(const QemuSetup& s, std::vector<std::string>& args);
    bool qmp_read_line(std::string& line, double deadline);
    // Runs the snapshot job `command` ("snapshot-save", -load or -delete)
    // of `tag` on the overlay to its end (`timeout` seconds at most) and
    // dismisses it; false with `error`, the job's own when it failed.
    bool snapshot_job(const std::string& command, const std::string& tag, double timeout,
                      std::string& error);
    // Loads the snapshot `tag` into a QEMU started stopped, then runs it.
    bool load_snapshot(const std::string& tag, std::string& error);

    int pid_ = -1;
    int status_ = 0;
    bool reaped_ = false;
    simsup::unique_fd console_;
    simsup::unique_fd qmp_;
    std::string qmp_buf_;
    std::string console_buf_;
    std::string accel_;
    QemuCpuCap cap_;
    rusage usage_{};
    double started_at_ = 0;
    int jobs_ = 0;  // numbers the snapshot jobs' ids
};

// True when /dev/kvm can be opened for use.
bool kvm_usable();

}  // namespace sim

#endif  // DRENNIK_SIM_QEMU_ENGINE_H
