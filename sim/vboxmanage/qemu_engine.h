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
//   - pause, resume and power-off go through QMP on a socket of its own.
#ifndef DRENNIK_SIM_QEMU_ENGINE_H
#define DRENNIK_SIM_QEMU_ENGINE_H

#include <string>
#include <vector>

#include "simsup/unique_fd.h"

namespace sim {

struct QemuSetup {
    std::string kit_dir;      // holds vmlinuz and initramfs.cpio.gz
    std::string disk;         // the attached image; read only
    std::string overlay;      // the qcow2 overlay to create (replaced)
    std::string shared_dir;   // host folder of "shared"; "" = none
    std::string floppy;       // the floppy image, raw and written in place; "" = none
    std::string stderr_file;  // where QEMU's own messages go
    std::string accel;        // auto, kvm or tcg
    int memory_mb = 256;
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
    // QMP "quit", then waits for QEMU to end; kills it when it does not.
    void quit();
    // Kills and collects QEMU, if it runs.
    void kill();

    // True once QEMU has ended: `normal` when it exited with status 0 (the
    // guest powered off), false when it was killed or failed.
    bool ended(bool& normal);

    // "kvm" or "tcg": what it runs under.
    const std::string& accel() const { return accel_; }

  private:
    bool qmp(const std::string& command, std::string& error, double timeout = 10);
    bool qmp_read_line(std::string& line, double deadline);

    int pid_ = -1;
    int status_ = 0;
    bool reaped_ = false;
    simsup::unique_fd console_;
    simsup::unique_fd qmp_;
    std::string qmp_buf_;
    std::string console_buf_;
    std::string accel_;
};

// True when /dev/kvm can be opened for use.
bool kvm_usable();

}  // namespace sim

#endif  // DRENNIK_SIM_QEMU_ENGINE_H
