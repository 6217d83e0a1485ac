// The back end's start-up and host queries: where VirtualBox keeps its
// settings, which version runs, whether the host can run VMs, and what is
// registered or installed. Each query is one VBoxManage command whose
// output its reader (vbox_vboxmanage_answers.h) searches for fixed markers.
#include "vbox_vboxmanage.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "error_numbers.h"
#include "filesys.h"
#include "init_data.h"
#include "orvik_api.h"
#include "vbox_vboxmanage_answers.h"
#include "vbox_versions.h"
#include "vboxlogging.h"

namespace vboxmanage {

namespace {

// Ordinary commands must not hang the task forever.
constexpr unsigned int QUERY_TIMEOUT = 45;

bool is_directory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Where VirtualBox keeps its user home when VBOX_USER_HOME is not set (its
// settings, registry and VBoxSVC.log), for the given non-empty $HOME.
std::string default_user_home(const std::string& home) {
#ifdef __APPLE__
    return home + "/Library/VirtualBox";
#else
    // Versions since 4.3 keep it under ~/.config, but still use the
    // ~/.VirtualBox an older version made, so that one wins when present.
    std::string legacy = home + "/.VirtualBox";
    if (is_directory(legacy)) return legacy;
    return home + "/.config/VirtualBox";
#endif
}

}  // namespace

bool slot_directory(VBOX_BASE& vm, std::string& slot) {
    if (vm.get_slot_directory(slot)) return true;
    int err = errno;
    vboxlog_msg("ERROR: Cannot read the slot directory: %s", strerror(err));
    slot.clear();
    return false;
}

VBOX_VM::VBOX_VM() {}

VBOX_VM::~VBOX_VM() {}

int VBOX_VM::initialize() {
    APP_INIT_DATA init;
    orvik_get_init_data_p(&init);

    get_install_directory(vbox_install_directory);
    get_scratch_directory(scratch_directory);

    const char* user_home = getenv("VBOX_USER_HOME");
    const char* home = getenv("HOME");
    // An empty variable names no directory: it counts as unset.
    if (user_home && !*user_home) user_home = nullptr;
    if (home && !*home) home = nullptr;
    if (user_home) {
        vbox_home_directory = user_home;
    } else if (home) {
        vbox_home_directory = default_user_home(home);
    }

    // A sandboxed task (or one without a home) must not touch the user's
    // own VirtualBox settings: it gets a home beside the project, or, with
    // no project to put it beside, in the slot ("/../virtualbox" would be a
    // folder at the root of the host).
    if (init.using_sandbox || !home) {
        if (init.project_dir[0]) {
            vbox_home_directory = std::string(init.project_dir) + "/../virtualbox";
        } else {
            std::string slot;
            if (!slot_directory(*this, slot)) return VBOX_RECOVERABLE_ERROR;
            vbox_home_directory = slot + "/virtualbox";
        }
        if (!orvik_file_exists(vbox_home_directory.c_str())) {
            orvik_mkdir(vbox_home_directory.c_str());
        }
        if (setenv("VBOX_USER_HOME", vbox_home_directory.c_str(), 1) != 0) {
            vboxlog_msg("Failed to modify the VBOX_USER_HOME path.");
        }
    }

    int retval = get_version_information(vbox_version, vbox_version_display);
    if (retval) return retval;

    // Without an ISO the VM simply gets no guest additions.
    get_guest_additions(guest_additions_iso);
    return 0;
}

int VBOX_VM::get_install_directory(std::string& dir) {
    dir.clear();
    return 0;
}

int VBOX_VM::get_version_information(std::string& version, std::string& version_display) {
    const VBM_COMMAND command("--version ");
    std::string output;
    int retval = vbm_popen(command, output, "version check", true, true, QUERY_TIMEOUT, true);
    if (retval) return retval;

    const VERSION_ANSWER answer = version_from_output(output);
    version = answer.version;
    version_display = answer.display;
    return 0;
}

bool VBOX_VM::is_system_ready(std::string& message) {
    const VBM_COMMAND command("list hostinfo ");
    std::string output;
    int retval = vbm_popen(command, output, "host info", true, true, QUERY_TIMEOUT, true);
    bool ready = retval == 0;

    // The checks are independent on purpose: the last one that fires gives
    // the most specific reason.
    const HOST_ANSWER host = host_answer(output);
    if (host.empty) {
        vboxlog_msg("WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).");
        message = "Communication with VM Hypervisor failed. (Possibly Out of Memory).";
        ready = false;
    }
    if (host.no_processor_count) {
        vboxlog_msg("WARNING: Communication with VM Hypervisor failed.");
        message = "Communication with VM Hypervisor failed.";
        ready = false;
    }
    if (host.modules_not_loaded) {
        vboxlog_msg("WARNING: The VirtualBox kernel modules are not loaded.");
        vboxlog_msg("WARNING: Please update/recompile VirtualBox kernel drivers.");
        message = "Please update/recompile VirtualBox kernel drivers.";
        ready = false;
    }
    if (host.incompatible_libraries) {
        vboxlog_msg("WARNING: VirtualBox incompatible dependencies detected.");
        message = "Please update/reinstall VirtualBox";
        ready = false;
    }
    return ready;
}

int VBOX_VM::is_registered() {
    // vm_name is only set by run(), after this question has been answered.
    VBM_COMMAND command("showvminfo ");
    command.quote(vm_task_name) << " --machinereadable ";
    std::string output;
    int retval =
        vbm_popen(command, output, "registration detection", false, false, QUERY_TIMEOUT, true);
    if (retval == ERR_TIMEOUT) return ERR_TIMEOUT;
    if (says_object_not_found(output)) return ERR_NOT_FOUND;

    if (retval || !names_vm(output, vm_task_name)) {
        vboxlog_msg("Error in registration for VM: %d\nArguments:\n%s\nOutput:\n%s", retval,
                    command.line().c_str(), output.c_str());
    }
    // A successful query without the name line still means the VM exists.
    return retval;
}

bool VBOX_VM::is_disk_image_registered() {
    std::string slot;
    if (!slot_directory(*this, slot)) return false;

    auto registered = [&](const std::string& file) {
        if (file.empty()) return false;
        VBM_COMMAND command("showhdinfo ");
        command.quote(slot + "/" + file) << " ";
        std::string output;
        int retval =
            vbm_popen(command, output, "hdd registration", false, false, QUERY_TIMEOUT, true);
        return retval == 0 && disk_answer_says_registered(output);
    };

    if (registered(disk_image_file)) return true;
    // With a contextualisation ISO the cache disk is the task's own medium.
    if (enable_isocontextualization && enable_cache_disk) return registered(cache_disk_file);
    return false;
}

bool VBOX_VM::is_extpack_installed() {
    const VBM_COMMAND command("list extpacks");
    std::string output;
    int retval = vbm_popen(command, output, "extpack detection", false, false, QUERY_TIMEOUT, true);
    // Either name counts: the listing says what is installed, whatever the
    // version query made of the installation.
    return retval == 0 && remote_desktop_pack_listed(output, vbox_remote_desktop_pack_names());
}

int VBOX_VM::get_guest_additions(std::string& dir) {
    const VBM_COMMAND command("list systemproperties");
    std::string output;
    int retval = vbm_popen(command, output, "guest additions", true, true, QUERY_TIMEOUT, true);

    std::string iso;
    if (!value_after(output, "Default Guest Additions ISO:", iso)) return ERR_NOT_FOUND;
    dir = iso;
    if (dir.empty()) return ERR_NOT_FOUND;
    if (!orvik_file_exists(dir.c_str())) {
        dir.clear();
        return ERR_NOT_FOUND;
    }
    return retval;
}

int VBOX_VM::get_default_network_interface(std::string& iface) {
    const VBM_COMMAND command("list bridgedifs");
    std::string output;
    int retval = vbm_popen(command, output, "default interface", true, true, QUERY_TIMEOUT, true);

    if (!value_after(output, "Name:", iface)) return ERR_NOT_FOUND;
    return iface.empty() ? ERR_NOT_FOUND : retval;
}

}  // namespace vboxmanage
