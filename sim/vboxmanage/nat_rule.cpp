/*
 * Turns the text of a port-forward rule into a NatRule and checks a parsed rule against those
 * already present. Problems come back as message text, through `error` or the return value, and
 * printing is left to the caller.
 */
#include "nat_rule.h"

#include "cmd_util.h"

namespace sim {

const char kNatAddCall[] =
    "AddRedirect(Bstr(strName).raw(), proto, Bstr(strHostIp).raw(), u16HostPort, "
    "Bstr(strGuestIp).raw(), u16GuestPort)";
const char kNatRemoveCall[] = "RemoveRedirect(Bstr(ValueUnion.psz).raw())";

bool parse_nat_rule(const std::string& value, NatRule& rule, std::string& error) {
    std::vector<std::string> f;
    size_t start = 0;
    for (;;) {
        size_t comma = value.find(',', start);
        // After the last comma `comma` is npos, and the huge count that results makes substr()
        // take the rest. Empty fields are kept, so ",tcp,,2222,,22" gives the required six.
        f.push_back(value.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (f.size() != 6) {
        error = "Invalid NAT rule '" + value + "'";
        return false;
    }
    // From here on a failure leaves `rule` partly filled, so callers must not use it after false.
    rule = NatRule();
    rule.name = f[0];
    rule.proto = lower(f[1]);
    rule.host_ip = f[2];
    rule.guest_ip = f[4];
    unsigned long long hp = 0, gp = 0;
    if (rule.proto != "tcp" && rule.proto != "udp") {
        error = "Invalid proto '" + f[1] + "' specified for NIC 1";
        return false;
    }
    if (!parse_uint(f[3], hp) || hp == 0 || hp > 65535 || !parse_uint(f[5], gp) || gp == 0 ||
        gp > 65535) {
        error = "Invalid NAT rule '" + value + "'";
        return false;
    }
    rule.host_port = static_cast<int>(hp);
    rule.guest_port = static_cast<int>(gp);
    if (rule.name.empty()) {
        // For example "tcp_2222_22" for host port 2222 and guest port 22.
        rule.name = rule.proto + "_" + std::to_string(hp) + "_" + std::to_string(gp);
    }
    return true;
}

std::string nat_rule_conflict(const std::vector<NatRule>& rules, const NatRule& rule) {
    for (const NatRule& x : rules) {
        if (x.name == rule.name) return "A NAT rule of this name already exists";
        if (x.proto == rule.proto && x.host_ip == rule.host_ip && x.host_port == rule.host_port)
            return "A NAT rule for this host port and this host IP already exists";
    }
    return "";
}

}  // namespace sim
