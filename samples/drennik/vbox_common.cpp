// What the controller does that does not depend on how VirtualBox is
// reached: defaults, the start-up flow, version comparisons, the floppy
// channel and the direct VM launcher.
#include "vbox_common.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "error_numbers.h"
#include "filesys.h"
#include "orvik_api.h"
#include "util.h"
#include "vboxlogging.h"

namespace {

// (a1, a2, a3) > (b1, b2, b3), major first.
bool version_newer(int a1, int a2, int a3, int b1, int b2, int b3) {
    if (a1 != b1) return a1 > b1;
    if (a2 != b2) return a2 > b2;
    return a3 > b3;
}

}  // namespace

VBOX_BASE::VBOX_BASE()
    : floppy(nullptr),
      current_cpu_time(0.0),
      suspended(false),
      network_suspended(false),
      online(false),
      saving(false),
      restoring(false),
      crashed(false),
      vm_pid_valid(false),
      register_only(false),
      keep_media_files(false),
      rd_host_port(0),
      headless(true),
      vm_pid(0) {
    VBOX_JOB::clear();
}

VBOX_BASE::~VBOX_BASE() {
    delete floppy;
    floppy = nullptr;
}

int VBOX_BASE::run(bool do_restore_snapshot) {
    int retval = is_registered();
    if (retval == ERR_TIMEOUT) return VBOX_RECOVERABLE_ERROR;
    if (retval == ERR_NOT_FOUND) {
        if (is_vm_machine_configuration_available()) {
            retval = register_vm();
        } else {
            // A disk image still attached to a VM of an earlier run would
            // make the new VM's attach fail; that VM has to go first.
            if (is_disk_image_registered()) {
                retval = deregister_stale_vm();
                if (retval) return retval;
            }
            retval = create_vm();
            // A VM made but not finished (a 64-bit guest without
            // acceleration, a configuration step that failed) would be found
            // by the next run and started as it is: without its disk or its
            // shared folder. It goes now, its media kept.
            if (retval && is_registered() == 0) {
                vboxlog_msg("Removing the VM whose creation failed.");
                deregister_vm(false);
            }
        }
        if (retval) return retval;
    }

    if (register_only) return VBOX_REGISTERED_ONLY;

    vm_name = vm_task_name;
    poll(false);

    // A VM left running by an earlier process must be stopped before the
    // snapshot can be restored or the VM started under our supervision.
    if (online) {
        if (poweroff()) return ERR_NOT_EXITED;
    }

    if (do_restore_snapshot) {
        retval = restore_snapshot();
        if (retval) return retval;
    }

    if (orvik_status.no_heartbeat || orvik_status.quit_request) {
        return VBOX_RECOVERABLE_ERROR;
    }

    return start();
}

void VBOX_BASE::cleanup() {
    poweroff();
    deregister_vm(true);
    // Give VirtualBox time to release the media before anyone reuses them.
    clock->sleep(5.0);
}

bool VBOX_BASE::get_scratch_directory(std::string& dir) {
    APP_INIT_DATA init;
    orvik_get_init_data_p(&init);
    if (init.project_dir[0]) {
        dir = init.project_dir + std::string("/scratch");
    } else {
        // Without a project (a standalone run) the name would be "/scratch"
        // at the root of the host; keep it inside the slot instead.
        // An unreadable working directory leaves the name empty, which the
        // callers refuse, rather than a relative "scratch" that VirtualBox
        // would place in a directory of its own choosing.
        char* cwd = getcwd(nullptr, 0);
        if (cwd && cwd[0] == '/') {
            dir = std::string(cwd) + "/scratch";
        } else {
            dir.clear();
        }
        free(cwd);
    }
    return !dir.empty();
}

int VBOX_BASE::get_slot_directory(std::string& dir) {
    if (!known_slot_directory.empty()) {
        dir = known_slot_directory;
        return 1;
    }
    dir.clear();
    // Sized by the C library, so that a slot path of any length is read
    // whole: a cut one would name a directory elsewhere, and an empty one
    // would put "/" + name at the root of the host.
    char* cwd = getcwd(nullptr, 0);
    if (!cwd) return 0;
    // A working directory outside the process's root reads as
    // "(unreachable)/...": not a path any command could use.
    const bool absolute = cwd[0] == '/';
    if (absolute) dir = cwd;
    free(cwd);
    if (!absolute) {
        errno = ENOENT;
        return 0;
    }
    known_slot_directory = dir;
    return 1;
}

bool VBOX_BASE::is_virtualbox_version_newer(int maj, int min, int rel) {
    int vmaj = 0, vmin = 0, vrel = 0;
    if (sscanf(vbox_version.c_str(), "%d.%d.%d", &vmaj, &vmin, &vrel) != 3) return false;
    return version_newer(vmaj, vmin, vrel, maj, min, rel);
}

int VBOX_BASE::read_floppy(std::string& data) {
    if (!enable_floppyio || !floppy) return 1;
    floppy->receive(&data);
    return 0;
}

int VBOX_BASE::write_floppy(std::string& data) {
    if (!enable_floppyio || !floppy) return 1;
    floppy->send(data);
    return 0;
}

int VBOX_BASE::launch_vboxsvc() {
    return ERR_EXEC;
}

int VBOX_BASE::launch_vboxvm() {
    std::vector<std::string> args;
    if (headless) {
        args = {"VboxHeadless.exe", "--startvm", vm_name, "--vrde config"};
    } else {
        args = {"VirtualBox.exe", "--startvm", vm_name, "--no-startvm-errormsgbox"};
    }
    std::string cmdline = args[0] + " " + args[1] + " " + args[2] + " " + args[3];

    // Built before the fork: the child may only make async-signal-safe
    // calls until it executes the program.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int retval = 0;
    pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[0], argv.data());
        _exit(errno);
    }
    if (pid < 0) {
        int err = errno;
        vboxlog_msg("Status Report: Launching virtualbox/vboxheadless failed!.");
        vboxlog_msg("        Error: %s (%d)", strerror(err), err);
        retval = ERR_FORK;
    } else {
        vm_pid = pid;
    }

    std::string output;
    vbm_trace(cmdline, output, retval);
    return retval;
}

bool is_orvik_client_version_newer(APP_INIT_DATA& aid, int maj, int min, int rel) {
    return version_newer(aid.major_version, aid.minor_version, aid.release, maj, min, rel);
}
