// VBox.log, the log of one run of a VM process, in the machine's Logs
// folder. Every line starts with the time passed since the process started,
// "HH:MM:SS.ffffff " (hours may pass two digits), as the real log's lines
// do; the program reads "Process ID:", "Guest Log:" and failure markers
// from it.
#ifndef DRENNIK_SIM_VMLOG_H
#define DRENNIK_SIM_VMLOG_H

#include <string>

#include "simsup/unique_fd.h"

namespace sim {

class VmLog {
  public:
    // `start` is the process's start on the monotonic clock (mono_time()).
    explicit VmLog(double start) : start_(start) {}
    VmLog(const VmLog&) = delete;
    VmLog& operator=(const VmLog&) = delete;

    // Creates `folder` when missing, moves the earlier logs one step along
    // (VBox.log.2 -> .3, .1 -> .2, VBox.log -> .1; the oldest is dropped)
    // and starts a new VBox.log. False when it cannot be created (lines
    // are then dropped).
    bool open(const std::string& folder);

    // One line with the time prefix, written with a single write() so that
    // a reader never sees half a line. Line feeds inside `text` are
    // replaced by blanks.
    void line(const std::string& text);

    // The prefix for the time now: "HH:MM:SS.ffffff".
    std::string stamp() const;

    // The log's descriptor (-1 before open), e.g. to send stderr there.
    int fd() const { return fd_.get(); }

  private:
    double start_;
    simsup::unique_fd fd_;
};

// The name of a machine state in the log's "Console: Machine state changed
// to 'X'" lines: "PoweredOff" for "poweroff", "Running" for "running".
std::string log_state_name(const std::string& state);

// What the header of a VM process's log tells.
struct LogHeader {
    std::string version;  // sim.conf's version text, "7.0.14r161095"
    bool extpack = true;  // the extension pack is installed
    std::string executable;
    bool with_pid = true;  // false: no "Process ID:" line (`vm no-pid`)
    std::string machine_name;
    std::string machine_uuid;
};
void write_log_header(VmLog& log, const LogHeader& h);

// The lines of a power-up that failed with the status `marker` (such as
// "VERR_VMX_NO_VMX"): the COM error, written before the state changes to
// PoweredOff, and the summary after it ("hrc=" or "rc=" as the release writes it).
std::string power_up_error_line(const std::string& marker);
// The same COM error line for a message of the console's own: `text`, then
// the status `marker` in brackets.
std::string console_error_line(const std::string& text, const std::string& marker, int detail);
std::string power_up_failed_line(const std::string& marker, const std::string& version);

// The monotonic clock in seconds.
double mono_time();

}  // namespace sim

#endif  // DRENNIK_SIM_VMLOG_H
