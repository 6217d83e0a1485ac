// The sub-commands of the stand-in VBoxManage. Each takes the arguments after
// its own name and returns the process's exit code; its output goes to
// stdout and stderr as the real tool's does.
#ifndef DRENNIK_SIM_COMMANDS_H
#define DRENNIK_SIM_COMMANDS_H

#include <string>
#include <vector>

#include "simconf.h"

namespace sim {

using Args = std::vector<std::string>;

// What every command gets: its arguments and the host's settings.
struct Context {
    Args args;
    SimConf conf;
};

int cmd_list(Context& c);  // list hostinfo|extpacks|systemproperties|bridgedifs|vms|runningvms
int cmd_showvminfo(Context& c);  // showvminfo <vm> [--machinereadable]
int cmd_showhdinfo(Context& c);  // showhdinfo|showmediuminfo [disk] <path|uuid>
int cmd_createvm(Context& c);
int cmd_modifyvm(Context& c);
int cmd_storagectl(Context& c);
int cmd_storageattach(Context& c);
int cmd_bandwidthctl(Context& c);
int cmd_sharedfolder(Context& c);
int cmd_registervm(Context& c);
int cmd_unregistervm(Context& c);
int cmd_closemedium(Context& c);
int cmd_startvm(Context& c);
int cmd_discardstate(Context& c);  // discardstate <vm>
int cmd_controlvm(Context& c);
int cmd_snapshot(Context& c);
int cmd_debugvm(Context& c);
int cmd_simctl(Context& c);  // simctl kill-all (stand-in only)

}  // namespace sim

#endif  // DRENNIK_SIM_COMMANDS_H
