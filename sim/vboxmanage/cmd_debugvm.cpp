// debugvm <vm> statistics: the network counters of a running machine, as
// the XML document the real tool prints.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "commands.h"
#include "control_socket.h"
#include "home.h"
#include "machine.h"
#include "output.h"
#include "simconf.h"

namespace sim {
namespace {

// Asks the VM process of a running machine for its counters and prints the reply as XML. The
// machine is looked up and checked under the registry lock, then the options are parsed, and then
// one request goes over the control socket. The reply maps short keys to text, and a fixed table
// ties those keys to the counter names and descriptions that are printed. With --reset a different
// request is sent and nothing is printed on success.
const char kUsage[] =
    "Usage:\n"
    "\n"
    "VBoxManage debugvm <uuid|vmname> statistics [--reset] [--descriptions]\n"
    "                   [--pattern=<pattern>]\n";
const char kFile[] = "VBoxManageDebugVM.cpp";

struct Counter {
    const char* name;
    const char* desc;
    const char* key;  // in the VM process's answer
};

// Sorted by name, as the real tool lists them.
const Counter kCounters[] = {
    {"/Devices/e1000#0/ReceiveBytes", "Amount of data received.", "rx_bytes"},
    {"/Devices/e1000#0/TransmitBytes", "Amount of data transmitted.", "tx_bytes"},
};

// A pattern may list alternatives separated by "|".
bool matches(const std::string& pattern, const std::string& name) {
    // An empty pattern means no filter. For "a|b" the first round has pos 0 and bar 1 and tests
    // "a", the second has pos 2 and bar 3 and tests "b", and pos 4 then ends the loop.
    if (pattern.empty()) return true;
    size_t pos = 0;
    while (pos <= pattern.size()) {
        size_t bar = pattern.find('|', pos);
        if (bar == std::string::npos) bar = pattern.size();
        if (glob_match(pattern.substr(pos, bar - pos), name)) return true;
        pos = bar + 1;
    }
    return false;
}

}  // namespace

int cmd_debugvm(Context& c) {
    const Args& a = c.args;
    if (a.size() < 2) return syntax_error(kUsage, "Not enough parameters");
    Machine m;
    {
        // The lock covers the lookup alone. It is released at the end of this block, so other
        // commands are not held up while ask_vm talks to the VM process.
        RegistryLock lock;
        if (!load_machine(a[0], m)) return machine_not_found(a[0], kFile, 1240);
        if (!m.locked()) return not_currently_running(m.name);
    }
    if (a[1] != "statistics") return syntax_error(kUsage, "Invalid parameter '" + a[1] + "'");
    bool reset = false, descriptions = false;
    std::string pattern;
    for (size_t i = 2; i < a.size(); ++i) {
        if (a[i] == "--reset" || a[i] == "-r") {
            reset = true;
        } else if (a[i] == "--descriptions" || a[i] == "-d") {
            descriptions = true;
        } else if ((a[i] == "--pattern" || a[i] == "-p") && i + 1 < a.size()) {
            pattern = a[++i];
        } else if (a[i].compare(0, 10, "--pattern=") == 0) {
            pattern = a[i].substr(10);
        } else {
            return syntax_error(kUsage, "Unknown option: " + a[i]);
        }
    }
    ControlReply reply;
    // The machine can stop between the check under the lock and this request, so a failed exchange
    // gives the same message as that check.
    if (!ask_vm(m, reset ? "resetstats" : "stats", reply)) return not_currently_running(m.name);
    if (!reply.ok) {
        return error_block(reply.message, ResultCode{reply.symbol.c_str(), reply.code},
                           "MachineDebuggerWrap", "IMachineDebugger",
                           "GetStats(Bstr(pszPattern).raw(), fWithDescriptions, "
                           "bstrStats.asOutParam())",
                           1109, kFile);
    }
    if (reset) return EXIT_OK;
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Statistics>\n";
    // A machine without a network adapter has no such device.
    if (m.nic1 != "none") {
        for (const auto& k : kCounters) {
            if (!matches(pattern, k.name)) continue;
            auto it = reply.values.find(k.key);
            // A key missing from the reply counts as 0. The floor below drops the fraction, so
            // 1536.7 prints as 1536, where %.0f alone would round it to 1537.
            double v = it == reply.values.end() ? 0 : std::atof(it->second.c_str());
            char line[256];
            std::snprintf(line, sizeof(line),
                          "<Counter c=\"%.0f\" unit=\"bytes\" %sname=\"%s\"/>\n", std::floor(v),
                          descriptions ? (std::string("desc=\"") + k.desc + "\" ").c_str() : "",
                          k.name);
            out += line;
        }
    }
    out += "</Statistics>\n";
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
    return EXIT_OK;
}

}  // namespace sim
