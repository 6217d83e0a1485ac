// The simulated guest: the program held by a stand-in disk image, and the
// interpreter that runs it inside the VM process.
//
// The language is taught in sim/README.md ("The guest language"), whose
// examples a unit test parses: a change here belongs there too.
//
// An image is a text file whose first line is "#!sim-guest"; after it one
// statement a line. Lines starting with "#" (after blanks) are comments,
// blank lines are ignored; a "#" later in a line is ordinary text.
//   boot SECONDS | sleep SECONDS   guest time passes
//   compute SECONDS                the guest burns that much CPU time; at an
//                                  execution cap of N % it takes SECONDS*100/N
//   log TEXT                       a guest log line in VBox.log
//   write FILE TEXT | append FILE TEXT | remove FILE
//                                  in the host folder of the shared folder
//                                  "shared"; TEXT knows \n, \t and \\ .
//   progress FILE FRACTION         appends FRACTION and a line feed to FILE
//   floppy FILE                    the host's message on the floppy into FILE
//   send BYTES | receive BYTES     traffic on the first NIC
//   serve PORT TEXT                answer TCP connections on guest port PORT
//   crash                          the VM process dies
//   poweroff                       the guest shuts the machine down
// FILE is a path relative to the shared folder; absolute paths and ".."
// parts are refused (an error line), so that a guest never writes outside
// the folder it was given.
//
// Position semantics (GuestPosition, machine.h): `line` is the index of the
// statement to run among the statements (comments and blank lines are not
// counted); `done` is how far that statement has got: guest seconds for
// boot/sleep, CPU seconds for compute, bytes for send/receive. A statement
// that fails is reported in the log and skipped. After the last statement
// the guest idles (the machine stays powered on) until it is stopped.
// Traffic moves only while the cable is connected (a send stalls while it is
// not) and at most at the network bandwidth group's limit.
#ifndef DRENNIK_SIM_GUEST_H
#define DRENNIK_SIM_GUEST_H

#include <string>
#include <vector>

#include "machine.h"
#include "simsup/unique_fd.h"

namespace sim {

// What the guest needs of the machine around it; the VM process implements
// it, tests fake it.
class GuestHost {
  public:
    virtual ~GuestHost() = default;
    // A guest log line ("VMMDev: Guest Log: " + text).
    virtual void guest_log(const std::string& text) = 0;
    // A statement failed: the error line for it. `line` is its line in the
    // image (1 = "#!sim-guest").
    virtual void guest_error(int line, const std::string& message) = 0;
    // The host folder of the shared folder `name`, "" when not shared.
    virtual std::string shared_folder(const std::string& name) = 0;
    // The host's message on the floppy; false with `error` when the
    // machine has no floppy or it cannot be read.
    virtual bool read_floppy(std::string& text, std::string& error) = 0;
    // Starts answering connections to guest port `port` with `text`; false
    // with `error` when that cannot be set up.
    virtual bool serve(int port, const std::string& text, std::string& error) = 0;
    // The cable of the first NIC; false also without a NIC.
    virtual bool link_up() = 0;
    // The network bandwidth limit in bytes a second; 0 = no limit.
    virtual double net_limit() = 0;
    // The execution cap in percent (1..100).
    virtual int cpu_cap() = 0;
};

enum class GuestOp {
    Boot,
    Sleep,
    Compute,
    Log,
    Write,
    Append,
    Remove,
    Progress,
    Floppy,
    Send,
    Receive,
    Serve,
    Crash,
    Poweroff,
    Invalid
};

struct GuestStatement {
    GuestOp op = GuestOp::Invalid;
    int source_line = 0;  // line in the image, 1-based
    double amount = 0;    // SECONDS or BYTES
    std::string file;
    std::string text;  // TEXT with its escapes resolved, or FRACTION
    int port = 0;
    std::string error;  // why an Invalid statement is invalid
};

// True when the image text starts with the "#!sim-guest" line.
bool is_guest_image(const std::string& text);

// The statements of an image (is_guest_image must hold). A line that is no
// valid statement becomes an Invalid statement, reported when its turn
// comes.
std::vector<GuestStatement> parse_guest_program(const std::string& text);

// \n, \t and \\ resolved; any other backslash stays as it is.
std::string unescape_text(const std::string& text);

// What ended a run() early.
enum class GuestStop { None, Crash, Poweroff };

class Guest {
  public:
    Guest() = default;
    Guest(std::vector<GuestStatement> program, const GuestPosition& start)
        : program_(std::move(program)), pos_(start) {}

    // Lets `dt` seconds of running time pass, carrying out every statement
    // whose turn comes within it. Stops at a crash or poweroff statement
    // (the position is then past a poweroff, at a crash).
    GuestStop run(double dt, GuestHost& host);

    // Running time until run() has something to do: the end of the current
    // statement; 0 when one is due now; a very large number when the guest
    // idles or waits for the cable.
    double next_event(GuestHost& host) const;

    // The guest is burning CPU now (a compute statement is current).
    bool computing() const;

    // Sets up again the services that serve statements before the position
    // started: a guest resumed from a saved state still serves them.
    void resume_services(GuestHost& host);

    const GuestPosition& position() const { return pos_; }
    void reset_counters() { pos_.tx_bytes = pos_.rx_bytes = 0; }
    size_t size() const { return program_.size(); }

  private:
    void next() {
        ++pos_.line;
        pos_.done = 0;
    }
    void execute(const GuestStatement& s, GuestHost& host);

    std::vector<GuestStatement> program_;
    GuestPosition pos_;
};

// The CPU work of a compute statement. The VM process burns half of the
// guest's share of a core in each slice of kComputeSlice seconds, and one
// child process the other half, so that the machine's CPU time is that of a
// process tree, as a real VM's is, and the tree uses cap % of one core.
constexpr double kComputeSlice = 0.05;

// Burns `seconds` of the calling thread's CPU time; gives up after
// `wall_limit` seconds, so that a burner the scheduler held back does not
// run over its slice.
void burn_cpu(double seconds, double wall_limit);

// The child process that burns its half. It is started when first needed,
// has none of its parent's descriptors but its command pipe, and dies with
// its parent (its pipe closes, and a parent-death signal for a parent that
// is killed). Used from one thread.
class CpuBurner {
  public:
    CpuBurner() = default;
    ~CpuBurner() { stop(); }
    CpuBurner(const CpuBurner&) = delete;
    CpuBurner& operator=(const CpuBurner&) = delete;

    // The share of one core the child burns; 0 lets it sleep.
    void set_share(double share);
    // Kills and collects the child.
    void stop();
    // The child's pid, -1 when there is none.
    int pid() const { return pid_; }

  private:
    bool start();

    int pid_ = -1;
    simsup::unique_fd pipe_;
    double share_ = 0;
};

}  // namespace sim

#endif  // DRENNIK_SIM_GUEST_H
