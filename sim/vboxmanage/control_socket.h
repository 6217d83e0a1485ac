// The channel between VBoxManage and a machine's VM process (VBoxHeadless):
// a stream socket in the abstract namespace, "\0vboxsim-<machine uuid>", one
// request a connection. The request is one line; the VM process carries it
// out, writes one answer line and closes. The answer is "ok" with optional
// "key=value" words, or "error <SYMBOL> <hex code> <message>".
//
// Requests (the VM process holds the session, so VBoxManage changes nothing
// of a running machine's settings without asking it):
//   pause | resume                   -> ok after the state is "paused" / "running"
//   poweroff                         -> ok when the process is about to end, state "poweroff"
//   savestate                        -> ok when the state is "saved" (position in the .vbox)
//   cpuexecutioncap N                -> ok; the guest's compute slows to N %
//   setlinkstate1 on|off             -> ok
//   bandwidth NAME BYTES_PER_SEC     -> ok; a bandwidth group's limit changed
//   snapshot                         -> ok line=L done=D cpu_time=C tx_bytes=T rx_bytes=R
//                                       (the guest's position, taken while the state
//                                       passes through "livesnapshotting")
//   deletesnapshot                   -> ok once the state has passed through
//                                       "deletingsnapshotlive" (or
//                                       "deletingsnapshotlivepaused"); the caller
//                                       changes the settings file itself
//   stats                            -> ok tx_bytes=T rx_bytes=R
//   resetstats                       -> ok; the network counters start again from 0
// "poweroff" and "savestate" may be acknowledged without effect when
// sim.conf says `vm ignore poweroff|savestate`.
#ifndef DRENNIK_SIM_CONTROL_H
#define DRENNIK_SIM_CONTROL_H

#include <map>
#include <string>

#include "simsup/unique_fd.h"

namespace sim {

struct ControlReply {
    bool ok = false;
    std::map<std::string, std::string> values;  // the key=value words of "ok"
    std::string symbol;                         // of "error"
    unsigned code = 0;
    std::string message;
};

// The socket name for a machine (without the leading NUL).
std::string control_name(const std::string& machine_uuid);

// Sends one request and waits up to `timeout` seconds for the answer.
// False when the VM process cannot be reached or does not answer (it has
// died, or is hung); `reply` is then untouched.
bool control_request(const std::string& machine_uuid, const std::string& request,
                     ControlReply& reply, double timeout = 600);

// Parses one answer line; false when it is neither "ok ..." nor
// "error SYMBOL HEX MESSAGE".
bool parse_control_reply(const std::string& line, ControlReply& reply);

// The answer lines the VM process writes. Values must not hold blanks or
// line feeds (numbers and names do not).
std::string control_ok(const std::map<std::string, std::string>& values = {});
std::string control_error(const std::string& symbol, unsigned code, const std::string& message);

// The VM process's side: it listens on the machine's name and answers one
// request a connection. Used from one thread.
class ControlServer {
  public:
    ControlServer() = default;
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Binds and listens (non-blocking, close-on-exec). False when the name
    // is taken by another process or the socket cannot be made; errno tells.
    bool listen(const std::string& machine_uuid);
    // The listening descriptor to poll for POLLIN; -1 when closed.
    int fd() const { return listener_.get(); }
    // Stops listening, so that the name is free for the machine's next VM
    // process even while this one is still ending.
    void close() { listener_.reset(); }

    // Takes one pending connection and reads its request line, waiting at
    // most `timeout` seconds for the line. Connections from another user
    // are closed unanswered. Returns an invalid descriptor when there was
    // no usable request.
    simsup::unique_fd accept_request(std::string& request, double timeout = 5);
    // Writes the answer line (a line feed is added) and closes the
    // connection. A client that has gone away is not an error.
    static void answer(simsup::unique_fd& conn, const std::string& line);

  private:
    simsup::unique_fd listener_;
};

// For VBoxManage's commands.
struct Machine;

// With the RegistryLock held by the caller: finds the machine (name or
// UUID) in the registry, loads its settings, and reaps a session whose VM
// process has died (saving that change). False when the machine is not
// registered or its settings cannot be read.
bool load_machine(const std::string& name_or_uuid, Machine& m);

// Asks the VM process holding `m`'s session; call it without the lock. A
// process that lives but does not listen yet (it is still starting) is asked
// again for up to 30 seconds. False when the session has ended or its
// process died (the session is then reaped), or no answer came in time: the
// caller treats the machine as not running.
bool ask_vm(const Machine& m, const std::string& request, ControlReply& reply,
            double timeout = 600);

}  // namespace sim

#endif  // DRENNIK_SIM_CONTROL_H
