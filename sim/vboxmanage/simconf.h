// sim.conf in the user home: the host the stand-in pretends to be, and the
// faults it is to produce. One setting a line; "#" starts a comment.
//   version TEXT                    (default "7.0.14r161095"; what each release
//                                   does differently is version_traits.h's)
//   hostinfo ok|empty|no-processor-count|no-kernel-module|old-library
//   extpack yes|no                  (default yes)
//   guest-additions PATH|none       (default /usr/share/virtualbox/VBoxGuestAdditions.iso)
//   bridged NAME                    (repeatable, in order; none by default)
//   engine sim|qemu [auto|kvm|tcg]  (default sim: the VM process simulates the
//                                   guest; qemu runs a real one, sim/qemu/,
//                                   under KVM when /dev/kvm opens (auto), or
//                                   as said; tcg is software emulation)
//   qemu-cap auto|cgroup|duty       (default auto: how the QEMU engine caps
//                                   QEMU's CPU, a control group where the host
//                                   lets us, else stopping and continuing it;
//                                   duty never takes a control group)
//   fault PATTERN COUNT|always KIND [ARG]
//   vm EVENT [ARG...]
//     start-fail MARKER, no-pid, slow-restore SECONDS, abort-after SECONDS
//     [MARKER], ignore poweroff|savestate, svc-crash-on SUBCOMMAND,
//     save-rate MB_PER_SECOND (how fast a savestate writes the machine's
//     memory; default kDefaultSaveRate, so that a save is quick),
//     save-seconds SECONDS (every save takes that long, whatever the
//     memory; wins over save-rate),
//     unlock-delay SECONDS (how long the service still holds the session
//     lock after a VM process gave it up; default kDefaultUnlockDelay)
//     death-notice SECONDS (how long after a VM process died the service
//     still reports the machine as that process last left it, and keeps it
//     locked, before it notices and makes it aborted or aborted-saved;
//     default kDefaultDeathNotice, 0 = at once)
// PATTERN is a glob over the command's arguments joined by blanks (without
// the program name and global options such as -q); quote it with double
// quotes when it holds blanks: fault "controlvm * pause" 2 locked
#ifndef DRENNIK_SIM_SIMCONF_H
#define DRENNIK_SIM_SIMCONF_H

#include <string>
#include <vector>

namespace sim {

struct Fault {
    int line = 0;  // line number in sim.conf
    // The key of its counter in the registry: the line number and a digest
    // of the line, so that a rewritten sim.conf starts its faults afresh.
    std::string key;
    std::string pattern;   // glob
    long long count = -1;  // -1 = always
    std::string kind;      // locked, unreachable, rpc, code, silent, hang, flaky
    std::string arg;       // HEX for code, SECONDS for hang, PERCENT for flaky
};

struct VmEvent {
    std::string event;  // start-fail, no-pid, slow-restore, abort-after, ignore, svc-crash-on,
                        // save-rate, save-seconds, unlock-delay, death-notice
    std::vector<std::string> args;
};

struct SimConf {
    std::string version = "7.0.14r161095";
    std::string hostinfo = "ok";
    bool extpack = true;
    std::string guest_additions = "/usr/share/virtualbox/VBoxGuestAdditions.iso";  // "" = none
    std::vector<std::string> bridged;
    std::string engine = "sim";
    std::string engine_accel = "auto";  // for engine qemu
    std::string qemu_cap = "auto";      // auto, cgroup or duty
    std::vector<Fault> faults;
    std::vector<VmEvent> vm_events;

    // Reads sim.conf from the user home; an absent file gives the defaults.
    // Lines it cannot understand are reported on stderr and ignored.
    void load();

    // The first event of that name, or null.
    const VmEvent* vm_event(const std::string& event) const;
    // True when `ignore WHAT` is set (WHAT: poweroff or savestate).
    bool vm_ignores(const std::string& what) const;
    // Megabytes of memory a savestate writes per second (`vm save-rate`).
    double save_rate() const;
    // Seconds every save takes (`vm save-seconds`), or -1 when the memory
    // and the rate decide.
    double save_seconds() const;
    // Seconds the session stays locked after its VM process ended it
    // (`vm unlock-delay`).
    double unlock_delay() const;
    // Seconds until a dead VM process is noticed (`vm death-notice`).
    double death_notice() const;
    // The version has the state "aborted-saved" (7.0 and newer): a VM
    // process that dies while a saved state exists leaves it kept.
    bool has_aborted_saved() const;
};

// A machine of 1 GiB is saved in a second unless sim.conf says otherwise.
constexpr double kDefaultSaveRate = 1024;

// Long enough that a command sent right after a power-off meets the lock,
// as on a real host, and short enough that a caller's first retry finds the
// machine free.
constexpr double kDefaultUnlockDelay = 0.2;
// A dead VM process is noticed soon, but not at once, as by the service.
constexpr double kDefaultDeathNotice = 0.2;

// The faults whose pattern matches `command_line`; the first whose counter
// is not used up applies. Counts are kept in the registry (the caller holds
// the RegistryLock and saves it). Null when none applies.
struct Registry;
const Fault* take_fault(const SimConf& conf, Registry& reg, const std::string& command_line);

// fnmatch-style glob: "*" any run, "?" one character, no special "/".
bool glob_match(const std::string& pattern, const std::string& text);

}  // namespace sim

#endif  // DRENNIK_SIM_SIMCONF_H
