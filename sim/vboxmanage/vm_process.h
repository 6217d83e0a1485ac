// The VM process (VBoxHeadless): runs one machine while it is powered on.
//
// It holds the machine's session (Machine::session_pid is its pid, set by
// startvm before this process reads the settings), writes Logs/VBox.log,
// rewrites "<name>.runtime" at every state change, runs the guest program of
// the machine's first hard disk and answers the control requests of
// control.h. When it ends normally it writes the final persistent state
// (poweroff, or saved with the guest's position; session_pid 0; the
// execution cap and cable state it ran with) into the .vbox under the
// RegistryLock. When it dies (crash, `vm abort-after`, SIGKILL) it writes
// nothing: readers see "aborted" and the next writer reaps the session.
//
// It never spins: it sleeps in ppoll() on its sockets with a timeout to the
// next guest event. Only a compute statement burns CPU, in this process and
// in one child process, in slices sized to the execution cap.
// SIGTERM, SIGINT and SIGHUP power the machine off. Besides its main thread
// it runs two idle threads with every signal blocked, as a real VM process
// runs many: what is done to the process per thread (its priority) has to
// reach them all.
#ifndef DRENNIK_SIM_VM_PROCESS_H
#define DRENNIK_SIM_VM_PROCESS_H

#include <string>

namespace sim {

// Runs the machine `name_or_uuid` of the registry of this user home until it
// is powered off or saved. `executable` is this program's path, for the log.
// Returns the process's exit code: 0 after a normal end, 1 when the machine
// could not be started (a `vm start-fail` fault, a machine that is locked by
// another process or not found), kExitConsoleError when a device of the
// machine could not be set up (a bridged NIC without its host interface).
int run_vm_process(const std::string& name_or_uuid, const std::string& executable);

// The exit code of a VM process whose power-up failed with an error of the
// console: its message is the last console error line of the VM log, where
// startvm takes it from for its own report.
constexpr int kExitConsoleError = 2;

}  // namespace sim

#endif  // DRENNIK_SIM_VM_PROCESS_H
