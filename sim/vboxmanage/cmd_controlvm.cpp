// controlvm: changes a running machine through its VM process, which holds
// the session; returns when the change is done.
#include <cstdio>
#include <cstdlib>

#include "commands.h"
#include "control_socket.h"
#include "home.h"
#include "machine.h"
#include "output.h"

namespace sim {
namespace {

const char kUsage[] =
    "Usage:\n"
    "\n"
    "VBoxManage controlvm <uuid|vmname> pause|resume|reset|poweroff|savestate|\n"
    "                     setlinkstate<1-N> on|off |\n"
    "                     cpuexecutioncap <1-100>\n";
const char kFile[] = "VBoxManageControlVM.cpp";

struct Action {
    const char* name;
    const char* context;  // the call the real tool names in its error block
    int line;
    bool progress;  // a progress bar on success
};

const Action kActions[] = {
    {"pause", "Pause()", 257, false},
    {"resume", "Resume()", 262, false},
    {"poweroff", "PowerDown(progress.asOutParam())", 297, true},
    {"savestate", "SaveState(progress.asOutParam())", 347, true},
    {"cpuexecutioncap", "COMSETTER(CPUExecutionCap)(n)", 1158, false},
    {"setlinkstate1", "COMSETTER(CableConnected)(TRUE)", 452, false},
};

}  // namespace

int cmd_controlvm(Context& c) {
    const Args& a = c.args;
    if (a.size() < 2) return syntax_error(kUsage, "Not enough parameters");
    Machine m;
    {
        RegistryLock lock;
        if (!load_machine(a[0], m)) return machine_not_found(a[0], kFile, 229);
        if (!m.locked()) return not_currently_running(m.name);
    }
    const Action* act = nullptr;
    for (const auto& x : kActions)
        if (a[1] == x.name) act = &x;
    if (!act) return syntax_error(kUsage, "Invalid parameter '" + a[1] + "'");

    std::string request = a[1];
    if (a[1] == "cpuexecutioncap" || a[1] == "setlinkstate1") {
        if (a.size() < 3) return syntax_error(kUsage, "Missing argument to '" + a[1] + "'");
        if (a[1] == "cpuexecutioncap") {
            // The value is read as an unsigned number; anything else is 0,
            // which the machine refuses as out of range.
            char* end = nullptr;
            unsigned long n = std::strtoul(a[2].c_str(), &end, 10);
            if (*end != '\0' || a[2].empty() || a[2][0] == '-') n = 0;
            if (n < 1 || n > 100) {
                return invalid_arg("Invalid CPU execution cap value: " + std::to_string(n) +
                                       " (must be in range [1, 100])",
                                   act->context, act->line, kFile);
            }
            request += " " + std::to_string(n);
        } else {
            if (a[2] != "on" && a[2] != "off") {
                error_line("Invalid link state '" + a[2] + "'");
                return EXIT_SYNTAX_ERROR;
            }
            request += " " + a[2];
        }
    } else if (a.size() > 2) {
        return syntax_error(kUsage, "Too many parameters");
    }

    ControlReply reply;
    if (!ask_vm(m, request, reply)) return not_currently_running(m.name);
    if (!reply.ok) {
        ResultCode rc{reply.symbol.c_str(), reply.code};
        if (act->progress) progress(false, 0, &rc);
        return error_block(reply.message, rc, "ConsoleWrap", "IConsole", act->context, act->line,
                           kFile);
    }
    if (act->progress) progress();
    return EXIT_OK;
}

}  // namespace sim
