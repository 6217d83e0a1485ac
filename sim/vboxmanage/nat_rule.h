// A NAT port-forward rule as modifyvm and controlvm take it:
// "[name],tcp|udp,[hostip],hostport,[guestip],guestport".
#ifndef DRENNIK_SIM_NAT_RULE_H
#define DRENNIK_SIM_NAT_RULE_H

#include <string>
#include <vector>

#include "machine.h"

namespace sim {

// The rule of `value`; false with the service's message otherwise. A rule
// without a name is named after its protocol and ports, as the service
// names it.
bool parse_nat_rule(const std::string& value, NatRule& rule, std::string& error);

// The service's message when `rule` cannot join `rules` (its name or its
// host side is taken); "" when it can.
std::string nat_rule_conflict(const std::vector<NatRule>& rules, const NatRule& rule);

// The call the real tool names in an error block of a rule it adds or
// removes.
extern const char kNatAddCall[];
extern const char kNatRemoveCall[];

}  // namespace sim

#endif  // DRENNIK_SIM_NAT_RULE_H
