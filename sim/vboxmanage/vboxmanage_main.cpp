// The stand-in VBoxManage: global options, the host's warnings, the faults
// that sim.conf asks for, and the dispatch to one function per sub-command.
#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "commands.h"
#include "home.h"
#include "output.h"
#include "registry.h"
#include "simconf.h"
#include "simsup/clock.h"
#include "version_traits.h"

using namespace simsup;

namespace sim {
namespace {

const char kUsage[] =
    "Usage:\n"
    "\n"
    "VBoxManage [-V|--version] [-q|--nologo] [-h|-?|--help] <subcommand> <arguments>\n"
    "\n"
    "Subcommands: list, showvminfo, showmediuminfo (showhdinfo), createvm, registervm,\n"
    "unregistervm, modifyvm, storagectl, storageattach, bandwidthctl, sharedfolder,\n"
    "closemedium, startvm, controlvm, snapshot, debugvm\n";

struct Command {
    const char* name;
    int (*run)(Context&);
    const char* source;  // the real tool's source file, for the Context line of errors
};

const Command kCommands[] = {
    {"list", cmd_list, "VBoxManageList.cpp"},
    {"showvminfo", cmd_showvminfo, "VBoxManageInfo.cpp"},
    {"showhdinfo", cmd_showhdinfo, "VBoxManageDisk.cpp"},
    {"showmediuminfo", cmd_showhdinfo, "VBoxManageDisk.cpp"},
    {"createvm", cmd_createvm, "VBoxManageMisc.cpp"},
    {"registervm", cmd_registervm, "VBoxManageMisc.cpp"},
    {"unregistervm", cmd_unregistervm, "VBoxManageMisc.cpp"},
    {"modifyvm", cmd_modifyvm, "VBoxManageModifyVM.cpp"},
    {"storagectl", cmd_storagectl, "VBoxManageStorageController.cpp"},
    {"storageattach", cmd_storageattach, "VBoxManageStorageController.cpp"},
    {"bandwidthctl", cmd_bandwidthctl, "VBoxManageBandwidthControl.cpp"},
    {"sharedfolder", cmd_sharedfolder, "VBoxManageMisc.cpp"},
    {"closemedium", cmd_closemedium, "VBoxManageDisk.cpp"},
    {"startvm", cmd_startvm, "VBoxManageMisc.cpp"},
    {"discardstate", cmd_discardstate, "VBoxManageMisc.cpp"},
    {"controlvm", cmd_controlvm, "VBoxManageControlVM.cpp"},
    {"snapshot", cmd_snapshot, "VBoxManageSnapshot.cpp"},
    {"debugvm", cmd_debugvm, "VBoxManageDebugVM.cpp"},
    {"simctl", cmd_simctl, "VBoxManage.cpp"},
};

const Command* find_command(const std::string& name) {
    for (const Command& c : kCommands) {
        if (name == c.name) return &c;
    }
    return nullptr;
}

// The Linux wrapper script of the real product prints this on stdout before
// every command when its kernel driver is missing; the exit code stays 0.
void kernel_module_warning() {
    struct utsname u {};
    const char* release = uname(&u) == 0 ? u.release : "unknown";
    std::printf(
        "WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
        "         available for the current kernel (%s) or it failed to\n"
        "         load. Please recompile the kernel module and install it by\n"
        "\n"
        "           sudo /sbin/vboxconfig\n"
        "\n"
        "         You will not be able to start VMs until this problem is fixed.\n",
        release);
    std::fflush(stdout);
}

// A shared library older than the one the tool was built against complains
// on stderr when it is loaded, that is on every run.
void old_library_warning() {
    std::fputs("Warning: program compiled against libxml 212 using older 209\n", stderr);
}

std::string join(const Args& args) {
    std::string s;
    for (const std::string& a : args) {
        if (!s.empty()) s += ' ';
        s += a;
    }
    return s;
}

// The machine a command line is about, for the session-lock block: the
// argument after the sub-command ("sharedfolder add <vm>" has it one later,
// createvm names it with --name); none for the media and host commands.
std::string machine_argument(const Args& args) {
    const std::string& cmd = args[0];
    if (cmd == "createvm") {
        for (size_t i = 1; i + 1 < args.size(); ++i) {
            if (args[i] == "--name") return args[i + 1];
        }
        return "";
    }
    if (cmd == "list" || cmd == "showhdinfo" || cmd == "showmediuminfo" || cmd == "closemedium" ||
        cmd == "registervm" || cmd == "simctl") {
        return "";
    }
    size_t i = cmd == "sharedfolder" ? 2 : 1;
    if (i < args.size() && !args[i].empty() && args[i][0] != '-') return args[i];
    return "";
}

int locked_block(const Args& args, const Command& cmd) {
    std::string vm = machine_argument(args);
    if (args[0] == "startvm") {
        return error_block(
            "The machine '" + vm + "' is already locked by a session (or being locked or unlocked)",
            VBOX_E_INVALID_OBJECT_STATE, "MachineWrap", "IMachine",
            "LaunchVMProcess(a->session, sessionType.raw(), "
            "ComSafeArrayAsInParam(aBstrEnv), progress.asOutParam())",
            727, cmd.source);
    }
    return session_locked(vm, cmd.source, 1030);
}

// The service went away while the command talked to it.
int rpc_block(const Command& cmd) {
    std::fflush(stdout);
    std::fprintf(stderr,
                 "VBoxManage: error: Code RPC_S_SERVER_UNAVAILABLE (0x800706ba) - The RPC server "
                 "is unavailable. (extended info not available)\n"
                 "VBoxManage: error: Context: \"%s\" at line 1 of file %s\n",
                 cmd.name, cmd.source);
    return EXIT_RUNTIME_ERROR;
}

// The symbols of the result codes a fault may name.
const char* code_symbol(unsigned code) {
    static const ResultCode kKnown[] = {
        VBOX_E_OBJECT_NOT_FOUND,
        VBOX_E_INVALID_VM_STATE,
        {"VBOX_E_VM_ERROR", 0x80bb0003},
        VBOX_E_FILE_ERROR,
        VBOX_E_IPRT_ERROR,
        {"VBOX_E_PDM_ERROR", 0x80bb0006},
        VBOX_E_INVALID_OBJECT_STATE,
        {"VBOX_E_HOST_ERROR", 0x80bb0008},
        {"VBOX_E_NOT_SUPPORTED", 0x80bb0009},
        {"VBOX_E_XML_ERROR", 0x80bb000a},
        {"VBOX_E_INVALID_SESSION_STATE", 0x80bb000b},
        {"VBOX_E_OBJECT_IN_USE", 0x80bb000c},
        NS_ERROR_FAILURE,
        E_INVALIDARG,
        E_ACCESSDENIED,
        {"E_NOTIMPL", 0x80004001},
        {"E_NOINTERFACE", 0x80004002},
        {"E_POINTER", 0x80004003},
        {"E_ABORT", 0x80004004},
        {"E_OUTOFMEMORY", 0x8007000e},
        {"E_UNEXPECTED", 0x8000ffff},
    };
    for (const ResultCode& rc : kKnown) {
        if (rc.code == code) return rc.symbol;
    }
    return nullptr;
}

int code_block(unsigned code, const Args& args, const Command& cmd) {
    if (code == VBOX_E_INVALID_OBJECT_STATE.code) return locked_block(args, cmd);
    if (code == CO_E_SERVER_EXEC_FAILURE.code) return server_unreachable();
    if (code == RPC_S_SERVER_UNAVAILABLE.code) return rpc_block(cmd);
    char hex[16];
    std::snprintf(hex, sizeof(hex), "0x%08x", code);
    // The tool prints an unnamed code in place of its symbol.
    const char* symbol = code_symbol(code);
    ResultCode rc{symbol ? symbol : hex, code};
    return error_block("The operation failed", rc, "MachineWrap", "IMachine", cmd.name, 1,
                       cmd.source);
}

enum class FaultAction { kRun, kExit };

// Applies a fault of sim.conf. With kExit the command ends with `status`;
// with kRun it goes on (after a hang's sleep, or when a flaky fault spared it).
FaultAction apply_fault(const Fault& f, const Args& args, const Command& cmd, int& status) {
    status = EXIT_RUNTIME_ERROR;
    if (f.kind == "locked") {
        status = locked_block(args, cmd);
    } else if (f.kind == "unreachable") {
        status = server_unreachable();
    } else if (f.kind == "rpc") {
        status = rpc_block(cmd);
    } else if (f.kind == "code") {
        status =
            code_block(static_cast<unsigned>(std::strtoul(f.arg.c_str(), nullptr, 16)), args, cmd);
    } else if (f.kind == "silent") {
        // exit 1 and nothing printed
    } else if (f.kind == "hang") {
        orvik_sleep(std::atof(f.arg.c_str()));
        return FaultAction::kRun;
    } else if (f.kind == "flaky") {
        std::random_device rd;
        std::uniform_real_distribution<double> pct(0, 100);
        if (pct(rd) >= std::atof(f.arg.c_str())) return FaultAction::kRun;
        status = pct(rd) < 50 ? locked_block(args, cmd) : server_unreachable();
    } else {
        return FaultAction::kRun;
    }
    return FaultAction::kExit;
}

// The version query is no sub-command, but faults may name it too, so that a
// caller's failing version check can be produced.
const Command kVersion{"--version", nullptr, "VBoxManage.cpp"};

// A fault of sim.conf that matches the command line, with its counter
// taken; false when none applies.
bool find_fault(const SimConf& conf, const std::string& text, Fault& fault) {
    if (conf.faults.empty()) return false;
    // Counters of the faults span processes: taken under the lock, which is
    // released before the command sleeps or runs.
    RegistryLock lock;
    Registry reg;
    if (!reg.load()) return false;
    const Fault* f = take_fault(conf, reg, text);
    if (!f) return false;
    fault = *f;
    reg.save();
    return true;
}

// With SIM_ARGV_LOG set, appends the arguments exactly as this process got
// them: "argv N\n", then for each argument its length in decimal, a blank,
// its bytes and a line feed. VBoxSVC.log joins them with blanks, which
// cannot tell one argument holding a blank from two; tests that must know
// how a value arrived read this record instead. One write per command, so
// the records of commands running side by side do not interleave.
void record_argv(int argc, char** argv) {
    const char* path = std::getenv("SIM_ARGV_LOG");
    if (!path || !*path) return;
    std::string rec = "argv " + std::to_string(argc > 0 ? argc - 1 : 0) + "\n";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        rec += std::to_string(a.size()) + " " + a + "\n";
    }
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const char* p = rec.data();
    size_t left = rec.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
    ::close(fd);
}

int run(int argc, char** argv) {
    record_argv(argc, argv);
    Context c;
    c.conf.load();
    if (c.conf.hostinfo == "no-kernel-module") kernel_module_warning();
    if (c.conf.hostinfo == "old-library") old_library_warning();

    // A usage text comes after the logo unless -q is among the global
    // options (the program always gives it).
    bool nologo = false;
    for (int k = 1; k < argc && argv[k][0] == '-'; ++k) {
        std::string a = argv[k];
        if (a == "-q" || a == "--nologo") nologo = true;
    }
    if (!nologo) set_logo(logo_text(c.conf.version));

    int i = 1;
    bool version = false;
    for (; i < argc && !version; ++i) {
        std::string a = argv[i];
        if (a == "-q" || a == "--nologo") continue;
        // As the real tool: the logo (unless -q) and the usage on standard
        // output, and success.
        if (a == "--help" || a == "-h" || a == "-?") {
            std::fputs((nologo ? std::string() : logo_text(c.conf.version)).c_str(), stdout);
            std::fputs(kUsage, stdout);
            return EXIT_OK;
        }
        if (a == "--version" || a == "-v" || a == "-V") {
            version = true;
            continue;
        }
        if (a.size() > 1 && a[0] == '-') return syntax_error(kUsage, "Unknown option: " + a);
        break;
    }
    if (!version && i >= argc) return syntax_error(kUsage, "No subcommand specified");

    // Faults see every spelling of the version query as "--version".
    Args line = version ? Args{"--version"} : Args(argv + i, argv + argc);
    const Command* cmd = version ? &kVersion : find_command(line[0]);
    std::string text = join(line);
    svc_log("VBoxManage: " + text);
    if (!cmd) return syntax_error(kUsage, "Invalid command '" + line[0] + "'");

    Fault fault;
    int status = EXIT_OK;
    if (find_fault(c.conf, text, fault) &&
        apply_fault(fault, line, *cmd, status) == FaultAction::kExit) {
        return status;
    }
    if (version) {
        std::printf("%s\n", c.conf.version.c_str());
        return EXIT_OK;
    }
    c.args.assign(line.begin() + 1, line.end());
    return cmd->run(c);
}

}  // namespace
}  // namespace sim

int main(int argc, char** argv) {
    int status = sim::run(argc, argv);
    std::fflush(stdout);
    return status;
}
