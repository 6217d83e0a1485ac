// The QEMU engine's network: NIC 1 as QEMU's user network (its own NAT,
// whose guest address is 10.0.2.15 and gateway 10.0.2.2, as the guest's init
// sets them), its port forwards and cable through the monitor, and the
// remote desktop as QEMU's VNC server.
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "qemu_engine.h"
#include "qmp_json.h"

namespace sim {
namespace {

// The card and its back end are found by these ids in the monitor.
const char kNetdev[] = "net0";
const char kNic[] = "nic0";

// The text of "return" in a reply line of human-monitor-command; escapes
// other than the plain ones come out as '?', which is all an error line
// needs.
std::string return_text(const std::string& line) {
    const std::string key = "\"return\"";
    size_t k = line.find(key);
    if (k == std::string::npos) return "";
    size_t q = line.find_first_not_of(" :", k + key.size());
    if (q == std::string::npos || line[q] != '"') return "";
    std::string out;
    for (size_t i = q + 1; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] != '\\' || i + 1 >= line.size()) {
            out += line[i];
            continue;
        }
        char e = line[++i];
        if (e == 'n') {
            out += '\n';
        } else if (e == 'r') {
            // the monitor ends its lines with "\r\n"
        } else if (e == 't') {
            out += '\t';
        } else if (e == '"' || e == '\\' || e == '/') {
            out += e;
        } else {
            out += '?';
            if (e == 'u') i += 4;
        }
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// "tcp:127.0.0.1:8080" as the monitor names a forward's host side.
std::string host_side(const QemuForward& f) {
    return (f.proto == "udp" ? "udp:" : "tcp:") + f.host_ip + ":" + std::to_string(f.host_port);
}

bool safe_token(const std::string& v) {
    for (char c : v)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == ':')) return false;
    return true;
}

}  // namespace

void QemuEngine::add_net_args(const QemuSetup& s, std::vector<std::string>& args) {
    if (s.nic != "none") {
        args.push_back("-netdev");
        // Forwards come through the monitor once QEMU runs, so that one
        // that cannot be set up fails alone rather than QEMU's start.
        if (s.nic == "nat") {
            args.push_back(std::string("user,id=") + kNetdev + ",net=10.0.2.0/24");
        } else {
            // A hub with nothing else on it: the card's cable leads nowhere.
            args.push_back(std::string("hubport,hubid=0,id=") + kNetdev);
        }
        args.push_back("-device");
        args.push_back(std::string("virtio-net-pci,netdev=") + kNetdev + ",id=" + kNic);
    }
    if (s.vnc_port >= 5900 && s.vnc_port <= 65535) {
        // QEMU numbers its VNC displays from port 5900.
        args.push_back("-vnc");
        args.push_back(s.vnc_address + ":" + std::to_string(s.vnc_port - 5900));
    }
}

bool QemuEngine::hmp(const std::string& line, std::string& output, std::string& error) {
    std::string answer;
    if (!qmp_call("human-monitor-command",
                  "{\"execute\":\"human-monitor-command\",\"arguments\":{\"command-line\":" +
                      qmp_json_string(line) + "}}",
                  answer, error, 10)) {
        return false;
    }
    output = return_text(answer);
    return true;
}

bool QemuEngine::add_forward(const QemuForward& f, std::string& error) {
    // The monitor's own syntax splits at ':' and '-': only plain addresses.
    if (f.host_ip.empty() || !safe_token(f.host_ip) || !safe_token(f.guest_ip) ||
        f.host_ip.find(':') != std::string::npos || f.guest_ip.find(':') != std::string::npos) {
        error = "bad address in the forward";
        return false;
    }
    std::string output;
    if (!hmp(std::string("hostfwd_add ") + kNetdev + " " + host_side(f) + "-" + f.guest_ip + ":" +
                 std::to_string(f.guest_port),
             output, error)) {
        return false;
    }
    if (!output.empty()) {
        error = output;
        return false;
    }
    return true;
}

bool QemuEngine::remove_forward(const QemuForward& f, std::string& error) {
    if (f.host_ip.empty() || !safe_token(f.host_ip) || f.host_ip.find(':') != std::string::npos) {
        error = "bad address in the forward";
        return false;
    }
    std::string output;
    if (!hmp(std::string("hostfwd_remove ") + kNetdev + " " + host_side(f), output, error))
        return false;
    // The monitor says "host forwarding rule for ... removed" on success.
    if (output.find("removed") == std::string::npos) {
        error = output.empty() ? "the forward was not removed" : output;
        return false;
    }
    return true;
}

bool QemuEngine::set_link(bool up, std::string& error) {
    std::string answer;
    return qmp_call("set_link",
                    std::string("{\"execute\":\"set_link\",\"arguments\":{\"name\":\"") + kNic +
                        "\",\"up\":" + (up ? "true" : "false") + "}}",
                    answer, error, 10);
}

}  // namespace sim
