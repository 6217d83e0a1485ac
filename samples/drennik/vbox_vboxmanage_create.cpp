// VM creation: one fixed sequence of VBoxManage commands that turns the job
// description into a registered VM in the slot directory. Which commands
// appear follows from the job, the init data and what initialisation learned
// about VirtualBox. Nothing done before a failing step is undone here: run()
// removes a VM whose creation failed after the VM was made.
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "error_numbers.h"
#include "free_port.h"
#include "orvik_api.h"
#include "vbox_vboxmanage.h"
#include "vbox_versions.h"
#include "vboxlogging.h"

namespace vboxmanage {

namespace {

// Runs the command with the usual 45-second limit and a trace.
int run_command(VBOX_BASE& vm, const VBM_COMMAND& c, std::string& output, const char* item,
                bool report_errors, bool retry_any) {
    return vm.vbm_popen(c, output, item, report_errors, retry_any, 45, true);
}

bool contains(const char* haystack, const char* needle) {
    return std::strstr(haystack, needle) != nullptr;
}

bool contains(const std::string& haystack, const char* needle) {
    return haystack.find(needle) != std::string::npos;
}

bool is_one_of(const std::string& s, std::initializer_list<const char*> names) {
    for (const char* n : names) {
        if (s == n) return true;
    }
    return false;
}

}  // namespace

int VBOX_VM::create_vm() {
    APP_INIT_DATA aid;
    orvik_get_init_data_p(&aid);
    std::string slot;
    if (!slot_directory(*this, slot)) return VBOX_RECOVERABLE_ERROR;
    // The guest's scratch folder is shared by its path; an empty one would
    // share whatever VirtualBox makes of "".
    if (enable_scratch_directory && scratch_directory.empty()) {
        vboxlog_msg("ERROR: The scratch directory is unknown.");
        return VBOX_RECOVERABLE_ERROR;
    }

    std::string output;
    int retval;

    const VBOX_VERSION_FACTS& facts = vbox_version_facts(vbox_version);

    vboxlog_msg("Create VM. (%s, slot#%d)", vm_task_name.c_str(), aid.slot);
    vm_name = vm_task_name;
    // "modifyvm", the VM name and a blank: the start of most commands.
    auto modifyvm = [&]() {
        VBM_COMMAND c;
        c << "modifyvm ";
        c.quote(vm_name) << " ";
        return c;
    };
    auto on_vm = [&](const char* sub) {
        VBM_COMMAND c;
        c << sub;
        c.quote(vm_name) << " ";
        return c;
    };

    // The ISO's guest expects a SATA disk; the IDE default cannot carry the
    // three media it needs.
    if (enable_isocontextualization && vm_disk_controller_model == "PIIX4") {
        vboxlog_msg("Updating drive controller type and model for desired configuration.");
        vm_disk_controller_type = "sata";
        vm_disk_controller_model = "IntelAHCI";
    }

    {
        VBM_COMMAND c;
        c << "createvm ";
        c << "--name ";
        c.quote(vm_name) << " ";
        c << "--basefolder ";
        c.quote(slot) << " ";
        c << "--ostype ";
        c.quote(os_name) << " ";
        c << "--register";
        retval = run_command(*this, c, output, "create", true, true);
        if (retval) return retval;
    }

    // The description is cosmetic; a failure must not cost the task.
    {
        VBM_COMMAND c = modifyvm();
        c << "--description ";
        c.quote(vm_description);
        run_command(*this, c, output, "modifydescription", false, false);
    }

    vboxlog_msg("Setting Memory Size for VM. (%dMB)", static_cast<int>(memory_size_mb));
    {
        VBM_COMMAND c = modifyvm();
        c << "--memory " << std::to_string(static_cast<int>(memory_size_mb));
        retval = run_command(*this, c, output, "modifymem", true, true);
        if (retval) return retval;
    }

    vboxlog_msg("Setting CPU Count for VM. (%s)", vm_cpus.c_str());
    {
        VBM_COMMAND c = modifyvm();
        c << "--cpus " << vm_cpus;
        retval = run_command(*this, c, output, "modifycpu", true, true);
        if (retval) return retval;
    }

    vboxlog_msg("Setting Chipset Options for VM.");
    {
        VBM_COMMAND c = modifyvm();
        c << "--acpi on --ioapic on ";
        retval = run_command(*this, c, output, "modifychipset", true, true);
        if (retval) return retval;
    }

    vboxlog_msg("Setting Boot Options for VM.");
    {
        VBM_COMMAND c = modifyvm();
        c << "--boot1 disk --boot2 dvd --boot3 none --boot4 none ";
        retval = run_command(*this, c, output, "modifyboot", true, true);
        if (retval) return retval;
    }

    // The interface is asked for before the NIC is made bridged: a bridged
    // NIC without one is accepted by modifyvm but can never be started, so
    // a host with nothing to bridge gets NAT instead. The query's own
    // failure has already been logged by the runner.
    std::string iface;
    bool bridged = false;
    if (network_bridged_mode) {
        get_default_network_interface(iface);
        bridged = !iface.empty();
        if (!bridged) vboxlog_msg("No host network interface can be bridged; using NAT instead.");
    }

    // The cable starts unplugged in both modes; it is connected below only
    // when the job may use the network.
    if (bridged) {
        vboxlog_msg("Setting Network Configuration for Bridged Mode.");
        VBM_COMMAND c = modifyvm();
        c << "--nic1 bridged --cableconnected1 off ";
        retval = run_command(*this, c, output, "set bridged mode", true, true);
        if (retval) return retval;

        vboxlog_msg("Setting Bridged Interface. (%s)", iface.c_str());
        VBM_COMMAND b = modifyvm();
        b << "--bridgeadapter1 ";
        b.quote(iface);
        retval = run_command(*this, b, output, "set bridged interface", true, true);
        if (retval) return retval;
    } else {
        vboxlog_msg("Setting Network Configuration for NAT.");
        VBM_COMMAND c = modifyvm();
        c << "--nic1 nat --natdnsproxy1 on --cableconnected1 off ";
        retval = run_command(*this, c, output, "set nat mode", true, true);
        if (retval) return retval;
    }

    {
        VBM_COMMAND c = modifyvm();
        if (enable_network) {
            vboxlog_msg("Enabling VM Network Access.");
            c << "--cableconnected1 on ";
            retval = run_command(*this, c, output, "enable network", true, true);
        } else {
            vboxlog_msg("Disabling VM Network Access.");
            c << "--cableconnected1 off ";
            retval = run_command(*this, c, output, "disable network", true, true);
        }
        if (retval) return retval;
    }

    // Devices the guest has no use for; some builds lack some of these
    // options, so their failures are not errors.
    const std::string clipboard = std::string(facts.clipboard) + " disabled ";
    const std::string drag_and_drop = std::string(facts.drag_and_drop) + " disabled ";
    const struct {
        const char* log;
        const char* options;
        const char* item;
    } kDisabled[] = {
        {"Disabling USB Support for VM.", "--usb off ", "modifyusb"},
        {"Disabling COM Port Support for VM.", "--uart1 off --uart2 off ", "modifycom"},
        {"Disabling LPT Port Support for VM.", "--lpt1 off --lpt2 off ", "modifylpt"},
        {"Disabling Audio Support for VM.", "--audio none ", "modifyaudio"},
        {"Disabling Clipboard Support for VM.", clipboard.c_str(), "modifyclipboard"},
        {"Disabling Drag and Drop Support for VM.", drag_and_drop.c_str(), "modifydragdrop"},
    };
    for (const auto& d : kDisabled) {
        vboxlog_msg("%s", d.log);
        VBM_COMMAND c = modifyvm();
        c << d.options;
        run_command(*this, c, output, d.item, false, false);
    }

    // Hardware acceleration. Every rule below can only turn it off; the last
    // word belongs to the guest type, since a 64-bit guest cannot boot
    // without it.
    bool disable_acceleration = false;
    const char* features = aid.host_info.p_features;
    if (!contains(features, "vmx") && !contains(features, "svm")) {
        vboxlog_msg(
            "Hardware acceleration CPU extensions not detected. Disabling VirtualBox hardware "
            "acceleration support.");
        disable_acceleration = true;
    }
    if (contains(features, "hypervisor")) {
        vboxlog_msg(
            "Running under Hypervisor. Disabling VirtualBox hardware acceleration support.");
        disable_acceleration = true;
    }
    if (is_orvik_client_version_newer(aid, 7, 2, 16)) {
        // Newer clients remember that acceleration failed in an earlier run.
        if (aid.vm_extensions_disabled) {
            vboxlog_msg(
                "Hardware acceleration failed with previous execution. Disabling VirtualBox "
                "hardware acceleration support.");
            disable_acceleration = true;
        }
    } else if (vm_cpus == "1") {
        // Older clients cannot tell us, so a one-CPU job is taken as the
        // sign of their fallback configuration.
        vboxlog_msg(
            "Legacy fallback configuration detected. Disabling VirtualBox hardware "
            "acceleration support.");
        disable_acceleration = true;
        vboxlog_msg(
            "NOTE: Upgrading to ORVIK 7.2.16 or better may re-enable hardware acceleration.");
    }
    const bool is_64bit = contains(os_name, "_64");
    if (!is_64bit && disable_acceleration) {
        vboxlog_msg("Disabling hardware acceleration support for virtualization.");
        VBM_COMMAND c = modifyvm();
        c << "--hwvirtex off ";
        retval = run_command(*this, c, output, "VT-x/AMD-V support", true, true);
        if (retval) return retval;
    }
    if (is_64bit && disable_acceleration) {
        vboxlog_msg(
            "ERROR: Invalid configuration.  VM type requires acceleration but the current "
            "configuration cannot support it.");
        return ERR_INVALID_PARAM;
    }

    vboxlog_msg("Adding storage controller(s) to VM.");
    {
        VBM_COMMAND c = on_vm("storagectl ");
        c << "--name ";
        c.quote("Hard Disk Controller") << " ";
        c << "--add ";
        c.quote(vm_disk_controller_type) << " ";
        c << "--controller ";
        c.quote(vm_disk_controller_model) << " ";
        if (is_one_of(vm_disk_controller_type, {"sata", "SATA", "scsi", "SCSI", "sas", "SAS"})) {
            c << "--hostiocache off ";
        }
        if (is_one_of(vm_disk_controller_type, {"sata", "SATA"})) {
            c << facts.sata_port_count << " 3";
        }
        retval = run_command(*this, c, output, "add storage controller (fixed disk)", true, true);
        if (retval) return retval;
    }

    if (enable_floppyio) {
        VBM_COMMAND c = on_vm("storagectl ");
        c << "--name ";
        c.quote("Floppy Controller") << " ";
        c << "--add floppy ";
        retval = run_command(*this, c, output, "add storage controller (floppy)", true, true);
        if (retval) return retval;
    }

    // One medium on the disk controller; `file` is the whole medium path.
    auto attach = [&](const char* options, const std::string& file, const char* item) {
        VBM_COMMAND c = on_vm("storageattach ");
        c << "--storagectl ";
        c.quote("Hard Disk Controller") << " ";
        c << options << "--medium ";
        c.quote(file);
        return run_command(*this, c, output, item, true, true);
    };
    // An empty --setuuid gives a hard disk image a fresh identifier, so a
    // copy of the same image used by an earlier task does not clash.
    if (enable_isocontextualization) {
        vboxlog_msg("Adding virtual ISO 9660 disk drive to VM. (%s)", iso_image_file.c_str());
        retval = attach("--port 0 --device 0 --type dvddrive ", slot + "/" + iso_image_file,
                        "storage attach (ISO 9660 image)");
        if (retval) return retval;

        if (!guest_additions_iso.empty()) {
            vboxlog_msg("Adding VirtualBox Guest Additions to VM.");
            retval = attach("--port 2 --device 0 --type dvddrive ", guest_additions_iso,
                            "storage attach (guest additions image)");
            if (retval) return retval;
        }

        if (enable_cache_disk) {
            vboxlog_msg("Adding virtual cache disk drive to VM. (%s)", cache_disk_file.c_str());
            retval = attach("--port 1 --device 0 --type hdd --setuuid \"\" ",
                            slot + "/" + cache_disk_file, "storage attach (cached disk)");
            if (retval) return retval;
        }
    } else {
        vboxlog_msg("Adding virtual disk drive to VM. (%s)", disk_image_file.c_str());
        retval = attach("--port 0 --device 0 --type hdd --setuuid \"\" ",
                        slot + "/" + disk_image_file, "storage attach (fixed disk)");
        if (retval) return retval;

        if (!guest_additions_iso.empty()) {
            vboxlog_msg("Adding VirtualBox Guest Additions to VM.");
            // Quoted like every other path, so that an installation path
            // holding a blank stays one argument.
            retval = attach("--port 1 --device 0 --type dvddrive ", guest_additions_iso,
                            "storage attach (guest additions image)");
            if (retval) return retval;
        }
    }

    if (enable_floppyio) {
        // The channel lives as long as the controller; a second creation
        // replaces the first channel instead of leaking it.
        delete floppy;
        floppy = new FloppyIONS::FloppyIO(floppy_image_file.c_str(), 0);
        if (!floppy->ready()) {
            vboxlog_msg("Creating virtual floppy image failed.");
            vboxlog_msg("Error Code '%d' Error Message '%s'", floppy->error_code,
                        floppy->error_text.c_str());
            return ERR_FWRITE;
        }

        vboxlog_msg("Adding virtual floppy disk drive to VM.");
        VBM_COMMAND c = on_vm("storageattach ");
        c << "--storagectl ";
        c.quote("Floppy Controller") << " ";
        c << "--port 0 --device 0 --medium ";
        c.quote(slot + "/" + floppy_image_file);
        retval = run_command(*this, c, output, "storage attach (floppy disk)", true, true);
        if (retval) return retval;
    }

    // The throttle operations refer to this group by its name. A group
    // limits only the adapters assigned to it, so the NIC joins it at once:
    // an unassigned NIC would ignore every limit the user sets.
    if (facts.bandwidth_groups) {
        vboxlog_msg("Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)");
        VBM_COMMAND c = on_vm("bandwidthctl ");
        c << "add ";
        c.quote(vm_name + "_net") << " ";
        c << "--type network --limit 1024G ";
        retval = run_command(*this, c, output, "network throttle group (add)", true, true);
        if (retval) return retval;

        VBM_COMMAND nic = modifyvm();
        nic << facts.nic_bandwidth_group << " ";
        nic.quote(vm_name + "_net");
        retval = run_command(*this, nic, output, "network throttle group (assign)", true, true);
        if (retval) return retval;
    }

    if (enable_network) {
        if (pf_guest_port) {
            VBOX_PORT_FORWARD pf;
            pf.guest_port = pf_guest_port;
            pf.host_port = pf_host_port;
            pf.is_remote = false;
            pf.nports = 0;
            if (!pf.host_port) {
                retval = orvik_get_port(false, pf.host_port);
                if (retval) return retval;
                // Reported to the client and kept in the checkpoint.
                pf_host_port = pf.host_port;
            }
            port_forwards.push_back(pf);
        }

        for (const VBOX_PORT_FORWARD& pf : port_forwards) {
            vboxlog_msg("forwarding host port %d to guest port %d", pf.host_port, pf.guest_port);
            char rule[64];
            snprintf(rule, sizeof(rule), ",tcp,%s,%d,,%d", pf.is_remote ? "" : "127.0.0.1",
                     pf.host_port, pf.guest_port);
            VBM_COMMAND c = modifyvm();
            c << "--natpf1 ";
            c.quote(rule);
            retval = run_command(*this, c, output, "add updated port forwarding rule", true, true);
            if (retval) return retval;
        }
    }

    if (enable_remotedesktop) {
        vboxlog_msg("Enabling remote desktop for VM.");
        // From the version on that ships the server itself no pack is
        // needed, nor asked about.
        if (!facts.vrde_in_base_package && !is_extpack_installed()) {
            vboxlog_msg("Required extension pack not installed, remote desktop not enabled.");
        } else {
            retval = orvik_get_port(false, rd_host_port);
            if (retval) return retval;

            // The server asks for no authentication, so it listens on the
            // loopback interface only; the client is told "localhost:PORT"
            // anyway. A server of the base package is not an extension
            // pack's, so no pack is named for it: the setting stays at the
            // installation's own default.
            VBM_COMMAND c = modifyvm();
            c << "--vrde on ";
            if (!facts.vrde_in_base_package) c << "--vrdeextpack default ";
            c << "--vrdeauthlibrary default ";
            c << "--vrdeauthtype null --vrdeaddress 127.0.0.1 ";
            c << "--vrdeport " << std::to_string(rd_host_port);
            retval = run_command(*this, c, output, "remote desktop", true, true);
            if (retval) return retval;
        }
    }

    if (enable_shared_directory) {
        vboxlog_msg("Enabling shared directory for VM.");
        VBM_COMMAND c = on_vm("sharedfolder add ");
        c << "--name ";
        c.quote("shared") << " ";
        c << "--hostpath ";
        c.quote(slot + "/shared");
        retval = run_command(*this, c, output, "enable shared dir", true, true);
        if (retval) return retval;
    }

    if (enable_scratch_directory) {
        vboxlog_msg("Enabling scratch shared directory for VM.");
        VBM_COMMAND c = on_vm("sharedfolder add ");
        c << "--name ";
        c.quote("scratch") << " ";
        c << "--hostpath ";
        c.quote(scratch_directory);
        return run_command(*this, c, output, "enable scratch shared dir", true, true);
    }

    return 0;
}

}  // namespace vboxmanage
