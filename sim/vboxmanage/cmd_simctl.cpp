// simctl: commands of the stand-in alone, for tests.
//   simctl kill-all   SIGKILL every VM process of this user home and end
//                     their sessions (the machines become "aborted", or
//                     "aborted-saved" while resuming a saved state).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <utility>
#include <vector>

#include "commands.h"
#include "home.h"
#include "machine.h"
#include "output.h"
#include "registry.h"
#include "simsup/clock.h"

using namespace simsup;

namespace sim {
namespace {

const char kUsage[] =
    "Usage:\n"
    "\n"
    "VBoxManage simctl kill-all\n";

// The killer saw the death itself: no waiting for the service's notice.
void end_session(Machine& m) {
    if (reap_dead_session(m, true)) m.save();
}

}  // namespace

int cmd_simctl(Context& c) {
    if (c.args.size() != 1 || c.args[0] != "kill-all") {
        return syntax_error(kUsage, c.args.empty() ? "Not enough parameters"
                                                   : "Invalid parameter '" + c.args[0] + "'");
    }
    std::vector<std::pair<std::string, int>> killed;  // settings file, pid
    {
        RegistryLock lock;
        Registry reg;
        reg.load();
        for (const auto& e : reg.machines) {
            Machine m;
            if (!m.load(e.settings_file) || m.session_pid == 0) continue;
            if (!session_alive(m)) {
                end_session(m);
                continue;
            }
            ::kill(m.session_pid, SIGKILL);
            killed.emplace_back(m.settings_file, m.session_pid);
        }
    }
    // Not under the lock: a VM process may be waiting for it.
    double until = dtime() + 20;
    for (const auto& k : killed) {
        while (process_running(k.second) && dtime() < until)
            orvik_sleep(0.01);
    }
    RegistryLock lock;
    for (const auto& k : killed) {
        Machine m;
        if (m.load(k.first) && m.session_pid == k.second && !process_running(k.second))
            end_session(m);
    }
    return EXIT_OK;
}

}  // namespace sim
