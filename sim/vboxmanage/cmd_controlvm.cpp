// controlvm: changes a running machine through its VM process, which holds
// the session; returns when the change is done.
#include <cstdio>
#include <cstdlib>

#include "commands.h"
#include "control_socket.h"
#include "home.h"
#include "machine.h"
#include "nat_rule.h"
#include "output.h"

namespace sim {
namespace {

const char kUsage[] =
    "Usage:\n"
    "\n"
    "VBoxManage controlvm <uuid|vmname> pause|resume|reset|poweroff|savestate|\n"
    "                     setlinkstate<1-N> on|off |\n"
    "                     natpf<1-N> [<rulename>],tcp|udp,[<hostip>],\n"
    "                                <hostport>,[<guestip>],<guestport> |\n"
    "                     natpf<1-N> delete <rulename> |\n"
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

int nat_error(const std::string& message, const std::string& call) {
    return error_block(message, E_INVALIDARG, "NATEngineWrap", "INATEngine", call, 1004, kFile);
}

// "natpf1 RULE" and "natpf1 delete NAME": the running machine's NAT engine
// changes the rule at once; whether the name or host side is free only the
// VM process knows.
int nat_change(const Machine& m, const Args& a) {
    if (a.size() < 3) return syntax_error(kUsage, "Missing argument to '" + a[1] + "'");
    bool remove = a[2] == "delete";
    if (remove && a.size() < 4) return syntax_error(kUsage, "Missing argument to '" + a[1] + "'");
    if (a.size() > (remove ? 4u : 3u)) return syntax_error(kUsage, "Too many parameters");
    const char* call = remove ? kNatRemoveCall : kNatAddCall;
    // The request to the VM process is one line.
    const std::string& value = remove ? a[3] : a[2];
    if (value.find_first_of("\r\n") != std::string::npos)
        return nat_error("Invalid NAT rule '" + value + "'", call);
    if (!remove) {
        NatRule rule;
        std::string error;
        if (!parse_nat_rule(a[2], rule, error)) return nat_error(error, call);
    }
    ControlReply reply;
    if (!ask_vm(m, std::string("natpf1 ") + (remove ? "delete " : "") + value, reply))
        return not_currently_running(m.name);
    if (!reply.ok) return nat_error(reply.message, call);
    return EXIT_OK;
}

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
    if (a[1] == "natpf1") return nat_change(m, a);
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
