// Starting the VirtualBox tool as a child of the driver.
#ifndef DRENNIK_SAMPLES_DRENNIK_TOOL_SPAWN_H
#define DRENNIK_SAMPLES_DRENNIK_TOOL_SPAWN_H

#include <sys/types.h>

#include <string>
#include <vector>

// Starts `program`, searched on PATH like execvp does, with `args` (args[0]
// is its own name), standard input from /dev/null and both output streams on
// `out`. The child leads a process group of its own, starts with a clean
// signal state, and is killed when the calling thread ends: a command of a
// driver that died (killed by the client, say) must not run on and act on the
// VM of the driver's next run. Returns the pid, or -1 with errno set when
// the program cannot be started.
pid_t spawn_tool(const char* program, const std::vector<std::string>& args, int out);

// Why the tool could not be started, for a volunteer to act on, from the
// errno that spawn_tool left: for ENOENT that it is not on the search path,
// for EACCES that it is not executable, else the system's text.
std::string tool_start_failure_reason(int err);

#endif  // DRENNIK_SAMPLES_DRENNIK_TOOL_SPAWN_H
