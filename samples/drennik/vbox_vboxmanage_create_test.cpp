// VM creation against the VirtualBox stand-in. The replay file is the
// witness of what was asked: each job's commands are compared line by line
// with the expected text, and the machine the stand-in ended with is read
// back with showvminfo.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "backend_test_util.h"
#include "error_numbers.h"
#include "fake_clock.h"
#include "runtime_testing.h"
#include "testutil.h"
#include "vbox_vboxmanage.h"

namespace {

using Lines = std::vector<std::string>;
using Info = std::map<std::string, std::string>;

// prepare_job gives this name to the job and create_vm copies it into vm_name, so it has to agree
// with the literal spelled out in the expected texts below. A new name here means a new name in
// those strings too, and in the glob patterns of the fault table.
const char kVm[] = "orvik_test_vm";
// The closing blank belongs to the text: create_vm's modifyvm lambda writes the command, the
// quoted name and a blank before any option is added. Replay lines are compared character by
// character, so blanks at the end of an expected command matter as much as the options do.
const std::string kMod = "modifyvm \"orvik_test_vm\" ";
// Prefix shared by the media that go on the disk controller, built the way the attach lambda in
// create_vm builds it. The port, device, type and medium options follow directly after the last
// blank.
const std::string kAttachHd =
    "storageattach \"orvik_test_vm\" --storagectl \"Hard Disk Controller\" ";
// Marks a key that showvminfo must not print at all. That differs from the value "none", which a
// port without a medium or a NIC without a group does print.
const char kAbsent[] = "<absent>";

// Placeholders in expected texts: {S} the slot, {P} the project directory,
// {PF} the web-API host port and {RD} the remote-desktop port chosen.
struct Places {
    // pf and rd stay empty until create_vm has returned, because the ports are chosen inside it.
    // Text expanded before that, such as sim.conf, can therefore use {S} and {P} but would lose
    // {PF} and {RD} to empty strings.
    std::string slot, project, pf, rd;
};

// Takes its text by value and hands back the filled copy, so the shared tables keep their
// placeholders for the next case. The order of substitution is slot, project, forward port,
// remote-desktop port; a placeholder inside an already inserted path would be replaced as well.
std::string expand(std::string s, const Places& p) {
    const std::pair<const char*, const std::string*> subs[] = {
        {"{S}", &p.slot}, {"{P}", &p.project}, {"{PF}", &p.pf}, {"{RD}", &p.rd}};
    for (const auto& sub : subs) {
        for (size_t at; (at = s.find(sub.first)) != std::string::npos;) {
            s.replace(at, std::strlen(sub.first), *sub.second);
        }
    }
    return s;
}

// Joins command groups in the order given, which is the order create_vm has to run them in. An
// empty group adds nothing.
Lines cat(std::initializer_list<Lines> parts) {
    Lines all;
    for (const Lines& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Commands up to the device-disabling rows, for the guest type given and
// the network rows given; `before_61` for the clipboard and drag-and-drop
// spellings of versions before 6.1 (the stand-in's default is 7.0).
Lines head(const std::string& os, const Lines& network, bool before_61 = false) {
    // The first six rows have fixed places: createvm 0, description 1, memory 2, CPU count 3,
    // chipset 4, boot order 5. The network rows come next and the six disabling rows end the list.
    // OldClientOneCpu replaces row 3 by its index, so a row inserted before it must be matched
    // there. The memory row says 512 because the job's 512.75 is cut to an integer.
    return cat({{"createvm --name \"orvik_test_vm\" --basefolder \"{S}\" --ostype \"" + os +
                     "\" --register",
                 kMod + "--description \"test_result\"", kMod + "--memory 512", kMod + "--cpus 2",
                 kMod + "--acpi on --ioapic on ",
                 kMod + "--boot1 disk --boot2 dvd --boot3 none --boot4 none "},
                network,
                {kMod + "--usb off ", kMod + "--uart1 off --uart2 off ",
                 kMod + "--lpt1 off --lpt2 off ", kMod + "--audio none ",
                 kMod + (before_61 ? "--clipboard" : "--clipboard-mode") + " disabled ",
                 kMod + (before_61 ? "--draganddrop" : "--drag-and-drop") + " disabled "}});
}

// The cable is switched off twice on purpose: create_vm creates the NIC unplugged whatever the job
// says, and then issues a separate command that states the job's choice. The online list differs
// from this one in that second command alone.
const Lines kNatOffline = {kMod + "--nic1 nat --natdnsproxy1 on --cableconnected1 off ",
                           kMod + "--cableconnected1 off "};
const Lines kNatOnline = {kMod + "--nic1 nat --natdnsproxy1 on --cableconnected1 off ",
                          kMod + "--cableconnected1 on "};

// Two rows that are also used one at a time: [0] makes the controller and [1] attaches the disk.
// With a floppy the second controller is made between them, and the failed-floppy test looks for
// [1] as the last command. An "ide" controller gets neither a host cache option nor a port count,
// so row 0 ends with the blank after the model.
const Lines kIdeDisk = {
    "storagectl \"orvik_test_vm\" --name \"Hard Disk Controller\" --add \"ide\" --controller "
    "\"PIIX4\" ",
    kAttachHd + "--port 0 --device 0 --type hdd --setuuid \"\" --medium \"{S}/disk.vdi\""};
// The group, then the NIC joins it: a group limits only its members.
const Lines kBandwidth = {
    "bandwidthctl \"orvik_test_vm\" add \"orvik_test_vm_net\" --type network --limit 1024G ",
    kMod + "--nicbandwidthgroup1 \"orvik_test_vm_net\""};
// Stops before the port count because that option's name depends on the VirtualBox version: cases
// append "--portcount 3" or, for 4.2.0, "--sataportcount 3". The host cache option is common to
// both.
const std::string kSataCtl =
    "storagectl \"orvik_test_vm\" --name \"Hard Disk Controller\" --add \"sata\" --controller "
    "\"IntelAHCI\" --hostiocache off ";
// The ISO takes port 0, where a job without contextualisation has its disk. It carries no
// --setuuid, since create_vm gives a fresh identifier to hard disk images and not to DVD media.
const std::string kIso =
    kAttachHd + "--port 0 --device 0 --type dvddrive --medium \"{S}/context.iso\"";
const std::string kCache =
    kAttachHd + "--port 1 --device 0 --type hdd --setuuid \"\" --medium \"{S}/cache.vdi\"";

// One row of the job table. The starting job comes from prepare_job, setup changes it, and the
// remaining fields say what create_vm must return, run, leave behind in the machine and log.
// Commands have to match completely, while info and logs name just the entries the case cares
// about.
struct CreateCase {
    const char* name;
    std::string conf;  // sim.conf
    // Called after initialize() and before create_vm(), so it can override what initialisation
    // worked out. It is a plain function pointer: a lambda converts to it only without captures,
    // and changes to the client's data go through the global aid.
    void (*setup)(vboxmanage::VBOX_VM& vm);
    int result;
    Lines commands;  // after initialisation's queries, without "VBoxManage -q "
    Info info;       // showvminfo --machinereadable keys; kAbsent = not shown
    Lines logs;      // log messages that must appear, in this order
};

void no_change(vboxmanage::VBOX_VM&) {}

// The machine that the unchanged job ends with; other cases state their differences from it
// through with(). The keys "hostiocache0" and "nicbandwidthgroup1" are not VirtualBox's own but
// are added by machine_info from the human-readable listing. Port 1 is listed as "none" so that a
// medium attached there by mistake is noticed.
const Info kOfflineIde = {{"memory", "512"},
                          {"cpus", "2"},
                          {"storagecontrollername0", "Hard Disk Controller"},
                          {"storagecontrollertype0", "PIIX4"},
                          {"hostiocache0", "on"},
                          {"Hard Disk Controller-0-0", "{S}/disk.vdi"},
                          {"Hard Disk Controller-1-0", "none"},
                          {"nic1", "nat"},
                          {"cableconnected1", "off"},
                          {"Forwarding(0)", kAbsent},
                          {"hwvirtex", "on"},
                          {"vrde", "off"},
                          {"BandwidthGroupName0", "orvik_test_vm_net"},
                          {"nicbandwidthgroup1", "orvik_test_vm_net"},
                          {"SharedFolderNameMachineMapping1", kAbsent},
                          {"description", "test_result"}};

// Works on a copy of base. A change overwrites the key or adds it, and giving kAbsent as the value
// turns an expected key into one that must be missing, as the 4.2.0 case does for the bandwidth
// group.
Info with(Info base, const Info& changes) {
    for (const auto& kv : changes)
        base[kv.first] = kv.second;
    return base;
}

// Built at program start from the strings and lists above. Objects of one source file are
// initialised from top to bottom, so kMod, kIdeDisk, kOfflineIde and the others must stay above
// this table, or it would read them before they are constructed.
const CreateCase
    kCases[] =
        {
            {"IdeNatOffline",
             "guest-additions none\n",
             no_change,
             0,
             cat({head("Linux26", kNatOffline), kIdeDisk, kBandwidth}),
             kOfflineIde,
             {"Create VM. (orvik_test_vm, slot#3)", "Setting Memory Size for VM. (512MB)",
              "Setting CPU Count for VM. (2)", "Setting Network Configuration for NAT.",
              "Disabling VM Network Access.", "Adding virtual disk drive to VM. (disk.vdi)",
              "Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)"}},

            // Forward with a free host port chosen, plus one from the job file that
            // listens on every interface. The guest additions go on port 1.
            {"IdeGuestAdditionsForwardsChosenPort",
             "guest-additions {S}/additions.iso\n",
             [](vboxmanage::VBOX_VM& vm) {
                 // pf_host_port stays 0, which makes create_vm ask for a free port. It appends its
                 // own rule behind those already in port_forwards, so the job file's 2222 to 22
                 // comes first and {PF} to 80 second. is_remote leaves the host address empty,
                 // giving ",tcp,,2222,,22", while the chosen forward is bound to 127.0.0.1.
                 vm.enable_network = true;
                 vm.pf_guest_port = 80;
                 VBOX_PORT_FORWARD pf;
                 pf.host_port = 2222;
                 pf.guest_port = 22;
                 pf.is_remote = true;
                 vm.port_forwards.push_back(pf);
             },
             0,
             cat({head("Linux26", kNatOnline),
                  kIdeDisk,
                  {kAttachHd +
                   "--port 1 --device 0 --type dvddrive --medium \"{S}/additions.iso\""},
                  kBandwidth,
                  {kMod + "--natpf1 \",tcp,,2222,,22\"",
                   kMod + "--natpf1 \",tcp,127.0.0.1,{PF},,80\""}}),
             with(kOfflineIde, {{"cableconnected1", "on"},
                                {"Hard Disk Controller-1-0", "{S}/additions.iso"},
                                {"Forwarding(0)", "tcp_2222_22,tcp,,2222,,22"},
                                {"Forwarding(1)", "tcp_{PF}_80,tcp,127.0.0.1,{PF},,80"}}),
             {"Enabling VM Network Access.", "Adding VirtualBox Guest Additions to VM.",
              "forwarding host port 2222 to guest port 22",
              "forwarding host port {PF} to guest port 80"}},

            // A path with a blank stays one argument.
            {"GuestAdditionsPathWithBlank",
             "guest-additions {S}/my additions.iso\n",
             no_change,
             0,
             cat({head("Linux26", kNatOffline),
                  kIdeDisk,
                  {kAttachHd +
                   "--port 1 --device 0 --type dvddrive --medium \"{S}/my additions.iso\""},
                  kBandwidth}),
             with(kOfflineIde, {{"Hard Disk Controller-1-0", "{S}/my additions.iso"}}),
             {}},

            // A host port given by the job is used as it is.
            {"ForwardWithGivenHostPort",
             "guest-additions none\n",
             [](vboxmanage::VBOX_VM& vm) {
                 // A host port other than 0 skips the search for a free one, so 8080 appears
                 // literally in the rule, and the table test checks that pf_host_port is unchanged
                 // afterwards.
                 vm.enable_network = true;
                 vm.pf_guest_port = 80;
                 vm.pf_host_port = 8080;
             },
             0,
             cat({head("Linux26", kNatOnline),
                  kIdeDisk,
                  kBandwidth,
                  {kMod + "--natpf1 \",tcp,127.0.0.1,8080,,80\""}}),
             with(kOfflineIde, {{"cableconnected1", "on"},
                                {"Forwarding(0)", "tcp_8080_80,tcp,127.0.0.1,8080,,80"}}),
             {}},

            // Without network no rule is added, even with a guest port.
            {"NoForwardWithoutNetwork",
             "guest-additions none\n",
             [](vboxmanage::VBOX_VM& vm) { vm.pf_guest_port = 80; },
             0,
             cat({head("Linux26", kNatOffline), kIdeDisk, kBandwidth}),
             kOfflineIde,
             {}},

            // ISO with a PIIX4 model becomes SATA; ISO on 0, cache disk on 1,
            // guest additions on 2.
            {"IsoWithCacheDiskSata70",
             "guest-additions {S}/additions.iso\n",
             [](vboxmanage::VBOX_VM& vm) {
                 // The controller type and model are left alone here, so the change from PIIX4 to
                 // SATA is create_vm's doing. It attaches the guest additions before the cache
                 // disk although they sit on the higher port, which is why the expected commands
                 // go 0, 2, 1.
                 vm.enable_isocontextualization = true;
                 vm.enable_cache_disk = true;
             },
             0,
             cat({head("Linux26", kNatOffline),
                  {kSataCtl + "--portcount 3", kIso,
                   kAttachHd + "--port 2 --device 0 --type dvddrive --medium \"{S}/additions.iso\"",
                   kCache},
                  kBandwidth}),
             with(kOfflineIde, {{"storagecontrollertype0", "IntelAhci"},
                                {"hostiocache0", "off"},
                                {"storagecontrollerportcount0", "3"},
                                {"Hard Disk Controller-0-0", "{S}/context.iso"},
                                {"Hard Disk Controller-1-0", "{S}/cache.vdi"},
                                {"Hard Disk Controller-2-0", "{S}/additions.iso"}}),
             {"Updating drive controller type and model for desired configuration.",
              "Adding virtual ISO 9660 disk drive to VM. (context.iso)",
              "Adding VirtualBox Guest Additions to VM.",
              "Adding virtual cache disk drive to VM. (cache.vdi)"}},

            {"IsoWithoutCacheDisk43x",
             "version 4.3.40r117045\nguest-additions none\n",
             [](vboxmanage::VBOX_VM& vm) { vm.enable_isocontextualization = true; },
             0,
             cat({head("Linux26", kNatOffline, true), {kSataCtl + "--portcount 3", kIso},
                  kBandwidth}),
             with(kOfflineIde, {{"storagecontrollertype0", "IntelAhci"},
                                {"hostiocache0", "off"},
                                {"storagecontrollerportcount0", "3"},
                                {"Hard Disk Controller-0-0", "{S}/context.iso"},
                                {"Hard Disk Controller-1-0", "none"}}),
             {}},

            // 4.2.0: the old port count option and no bandwidth group (strictly
            // newer is needed).
            {"IsoOnVersion420",
             "version 4.2.0r80737\nguest-additions none\n",
             [](vboxmanage::VBOX_VM& vm) { vm.enable_isocontextualization = true; },
             0,
             cat({head("Linux26", kNatOffline, true), {kSataCtl + "--sataportcount 3", kIso}}),
             with(kOfflineIde, {{"storagecontrollertype0", "IntelAhci"},
                                {"hostiocache0", "off"},
                                {"storagecontrollerportcount0", "3"},
                                {"Hard Disk Controller-0-0", "{S}/context.iso"},
                                {"Hard Disk Controller-1-0", "none"},
                                {"BandwidthGroupName0", kAbsent},
                                {"nicbandwidthgroup1", "none"}}),
             {}},

            // A SATA controller asked for by the job keeps its model; SCSI gets the
            // host cache switched off but no port count.
            {"ScsiControllerFromJob",
             "guest-additions none\n",
             [](vboxmanage::VBOX_VM& vm) {
                 // Type and model are set together, since create_vm passes both on as given when
                 // the job is not contextualised. "scsi" is in the list that switches the host
                 // cache off but not in the one that adds a port count, so the expected controller
                 // command ends with a blank after "off".
                 vm.vm_disk_controller_type = "scsi";
                 vm.vm_disk_controller_model = "LsiLogic";
             },
             0,
             cat({head("Linux26", kNatOffline),
                  {"storagectl \"orvik_test_vm\" --name \"Hard Disk Controller\" --add \"scsi\" "
                   "--controller \"LsiLogic\" --hostiocache off ",
                   kAttachHd +
                       "--port 0 --device 0 --type hdd --setuuid \"\" --medium \"{S}/disk.vdi\""},
                  kBandwidth}),
             with(kOfflineIde, {{"storagecontrollertype0", "LsiLogic"},
                                {"hostiocache0", "off"},
                                {"Hard Disk Controller-1-0", "none"}}),
             {}},

            {"BridgedNamedInterface",
             "guest-additions none\nbridged eth7\nbridged eth8\n",
             [](vboxmanage::VBOX_VM& vm) {
                 // With two interfaces listed in sim.conf the expected adapter is the first, eth7.
                 // The query has to come before any NIC command, because its answer decides
                 // between bridged mode and NAT.
                 vm.network_bridged_mode = true;
                 vm.enable_network = true;
             },
             0,
             cat({head("Linux26",
                       {"list bridgedifs", kMod + "--nic1 bridged --cableconnected1 off ",
                        kMod + "--bridgeadapter1 \"eth7\"", kMod + "--cableconnected1 on "}),
                  kIdeDisk, kBandwidth}),
             with(kOfflineIde,
                  {{"nic1", "bridged"}, {"bridgeadapter1", "eth7"}, {"cableconnected1", "on"}}),
             {"Setting Network Configuration for Bridged Mode.",
              "Setting Bridged Interface. (eth7)"}},

            // A bridged NIC without an interface could never be started: the
            // VM gets NAT, as a job without bridging does.
            {"BridgedWithoutInterface",
             "guest-additions none\n",
             [](vboxmanage::VBOX_VM& vm) {
                 // sim.conf names no bridged interface here, so the query is run and yields an
                 // empty name. "list bridgedifs" therefore still heads the network rows, followed
                 // by exactly the commands of a NAT job with network access.
                 vm.network_bridged_mode = true;
                 vm.enable_network = true;
             },
             0,
             cat({head("Linux26", cat({{"list bridgedifs"}, kNatOnline})), kIdeDisk, kBandwidth}),
             with(kOfflineIde, {{"nic1", "nat"}, {"cableconnected1", "on"}}),
             {"No host network interface can be bridged; using NAT instead.",
              "Setting Network Configuration for NAT."}},

            // Remote desktop listens on the loopback interface only.
            {"RemoteDesktopWithExtensionPack",
             "guest-additions none\nextpack yes\n",
             [](vboxmanage::VBOX_VM& vm) {
                 // Unlike the web port, the remote-desktop port is asked for without looking at
                 // the old value. Presetting 1 makes that visible: the table test demands a port
                 // above 1 afterwards.
                 vm.enable_remotedesktop = true;
                 vm.rd_host_port = 1;  // always replaced by a fresh port
             },
             0,
             cat({head("Linux26", kNatOffline),
                  kIdeDisk,
                  kBandwidth,
                  {"list extpacks", kMod + "--vrde on --vrdeextpack default --vrdeauthlibrary "
                                           "default --vrdeauthtype null "
                                           "--vrdeaddress 127.0.0.1 --vrdeport {RD}"}}),
             with(kOfflineIde, {{"vrde", "on"},
                                {"vrdeaddress", "127.0.0.1"},
                                {"vrdeport", "{RD}"},
                                {"vrdeauthtype", "null"}}),
             {"Enabling remote desktop for VM."}},

            // 7.1 renamed the pack; it still carries the server.
            {"RemoteDesktopWithRenamedExtensionPack",
             "version 7.1.4r165100\nguest-additions none\nextpack yes\n",
             [](vboxmanage::VBOX_VM& vm) { vm.enable_remotedesktop = true; },
             0,
             cat({head("Linux26", kNatOffline),
                  kIdeDisk,
                  kBandwidth,
                  {"list extpacks", kMod + "--vrde on --vrdeextpack default --vrdeauthlibrary "
                                           "default --vrdeauthtype null "
                                           "--vrdeaddress 127.0.0.1 --vrdeport {RD}"}}),
             with(kOfflineIde, {{"vrde", "on"}, {"vrdeport", "{RD}"}}),
             {"Enabling remote desktop for VM."}},

            // From 7.2.6 the server is in the base package: no pack is needed
            // or named.
            {"RemoteDesktopFromTheBasePackage",
             "version 7.2.6r171000\nguest-additions none\nextpack no\n",
             [](vboxmanage::VBOX_VM& vm) { vm.enable_remotedesktop = true; },
             0,
             cat({head("Linux26", kNatOffline),
                  kIdeDisk,
                  kBandwidth,
                  {kMod + "--vrde on --vrdeauthlibrary default --vrdeauthtype null "
                          "--vrdeaddress 127.0.0.1 --vrdeport {RD}"}}),
             with(kOfflineIde, {{"vrde", "on"}, {"vrdeport", "{RD}"}}),
             {"Enabling remote desktop for VM."}},

            {"RemoteDesktopWithoutExtensionPack",
             "guest-additions none\nextpack no\n",
             [](vboxmanage::VBOX_VM& vm) { vm.enable_remotedesktop = true; },
             0,
             cat({head("Linux26", kNatOffline), kIdeDisk, kBandwidth, {"list extpacks"}}),
             kOfflineIde,
             {"Enabling remote desktop for VM.",
              "Required extension pack not installed, remote desktop not enabled."}},

            {"FloppySharedAndScratch",
             "guest-additions none\n",
             [](vboxmanage::VBOX_VM& vm) {
                 // No scratch path is given here: it is already in the VM once initialize() has
                 // run, and create_vm refuses to start if it is empty. In the expected order both
                 // controllers are made before any medium is attached, and the shared folders come
                 // after the bandwidth group.
                 vm.enable_floppyio = true;
                 vm.enable_shared_directory = true;
                 vm.enable_scratch_directory = true;
             },
             0,
             cat({head("Linux26", kNatOffline),
                  {kIdeDisk[0],
                   "storagectl \"orvik_test_vm\" --name \"Floppy Controller\" --add floppy ",
                   kIdeDisk[1],
                   "storageattach \"orvik_test_vm\" --storagectl \"Floppy Controller\" --port 0 "
                   "--device "
                   "0 --medium \"{S}/floppy.img\""},
                  kBandwidth,
                  {"sharedfolder add \"orvik_test_vm\" --name \"shared\" --hostpath \"{S}/shared\"",
                   "sharedfolder add \"orvik_test_vm\" --name \"scratch\" --hostpath "
                   "\"{P}/scratch\""}}),
             with(kOfflineIde, {{"storagecontrollername1", "Floppy Controller"},
                                {"storagecontrollertype1", "I82078"},
                                {"Floppy Controller-0-0", "{S}/floppy.img"},
                                {"SharedFolderNameMachineMapping1", "shared"},
                                {"SharedFolderPathMachineMapping1", "{S}/shared"},
                                {"SharedFolderNameMachineMapping2", "scratch"},
                                {"SharedFolderPathMachineMapping2", "{P}/scratch"}}),
             {"Adding virtual floppy disk drive to VM.", "Enabling shared directory for VM.",
              "Enabling scratch shared directory for VM."}},

            // Hardware acceleration: each rule that turns it off.
            {"NoVirtualisationExtensions",
             "guest-additions none\n",
             [](vboxmanage::VBOX_VM&) { snprintf(aid.host_info.p_features, 1024, "fpu sse2 lm"); },
             0,
             cat({head("Linux26", kNatOffline), {kMod + "--hwvirtex off "}, kIdeDisk, kBandwidth}),
             with(kOfflineIde, {{"hwvirtex", "off"}}),
             {"Hardware acceleration CPU extensions not detected. Disabling VirtualBox hardware "
              "acceleration support.",
              "Disabling hardware acceleration support for virtualization."}},

            {"SvmAndHypervisor",
             "guest-additions none\n",
             [](vboxmanage::
                    VBOX_VM&) { snprintf(aid.host_info.p_features, 1024, "svm hypervisor"); },
             0,
             cat({head("Linux26", kNatOffline), {kMod + "--hwvirtex off "}, kIdeDisk, kBandwidth}),
             with(kOfflineIde, {{"hwvirtex", "off"}}),
             {"Running under Hypervisor. Disabling VirtualBox hardware acceleration support.",
              "Disabling hardware acceleration support for virtualization."}},

            {"ExtensionsFailedBefore",
             "guest-additions none\n",
             [](vboxmanage::VBOX_VM&) { aid.vm_extensions_disabled = true; },
             0,
             cat({head("Linux26", kNatOffline), {kMod + "--hwvirtex off "}, kIdeDisk, kBandwidth}),
             with(kOfflineIde, {{"hwvirtex", "off"}}),
             {"Hardware acceleration failed with previous execution. Disabling VirtualBox hardware "
              "acceleration support."}},

            // An older client: one CPU is its fallback configuration.
            {"OldClientOneCpu",
             "guest-additions none\n",
             [](vboxmanage::VBOX_VM& vm) {
                 // The boundary value: 7.2.16 itself is not newer than 7.2.16, so create_vm takes
                 // the branch for older clients. There the CPU count decides and the extensions
                 // flag is ignored.
                 aid.major_version = 7;
                 aid.minor_version = 2;
                 aid.release = 16;
                 aid.vm_extensions_disabled = true;  // not looked at by older clients
                 vm.vm_cpus = "1";
             },
             0,
             [] {
                 // head() writes the two CPUs of the usual job, so the list is built first and one
                 // row is then exchanged. The lambda is called on the spot, when the table is
                 // initialised.
                 Lines l = cat({head("Linux26", kNatOffline),
                                {kMod + "--hwvirtex off "},
                                kIdeDisk,
                                kBandwidth});
                 // Index 3 is the CPU row, after createvm, description and memory.
                 l[3] = kMod + "--cpus 1";
                 return l;
             }(),
             with(kOfflineIde, {{"hwvirtex", "off"}, {"cpus", "1"}}),
             {"Legacy fallback configuration detected. Disabling VirtualBox hardware acceleration "
              "support.",
              "NOTE: Upgrading to ORVIK 7.2.16 or better may re-enable hardware acceleration."}},

            {"OldClientTwoCpusKeepsAcceleration",
             "guest-additions none\n",
             [](vboxmanage::VBOX_VM&) {
                 // The same boundary client, now with the job's two CPUs. The flag that would turn
                 // acceleration off for a newer client is set but not consulted, so no --hwvirtex
                 // row may appear.
                 aid.major_version = 7;
                 aid.minor_version = 2;
                 aid.release = 16;
                 aid.vm_extensions_disabled = true;
             },
             0,
             cat({head("Linux26", kNatOffline), kIdeDisk, kBandwidth}),
             kOfflineIde,
             {}},

            {"SixtyFourBitWithAcceleration",
             "guest-additions none\n",
             [](vboxmanage::VBOX_VM& vm) { vm.os_name = "Linux26_64"; },
             0,
             cat({head("Linux26_64", kNatOffline), kIdeDisk, kBandwidth}),
             kOfflineIde,
             {}},

            // A 64-bit guest that cannot have acceleration: refused after the VM
            // was made and configured up to that point.
            {
                "SixtyFourBitUnderHypervisor",
                "guest-additions none\n",
                [](vboxmanage::VBOX_VM& vm) {
                    // The guest type contains "_64" and the host has vmx, so the hypervisor rule
                    // alone forbids acceleration. create_vm returns before it adds any storage
                    // controller and without a --hwvirtex command, so head() is the complete list
                    // and hwvirtex still reads "on". The machine stays registered, because
                    // create_vm undoes nothing itself.
                    vm.os_name = "Linux26_64";
                    snprintf(aid.host_info.p_features, 1024, "vmx hypervisor");
                },
                ERR_INVALID_PARAM,
                head("Linux26_64", kNatOffline),
                {{"memory", "512"}, {"hwvirtex", "on"}, {"storagecontrollername0", kAbsent}},
                {"Running under Hypervisor. Disabling VirtualBox hardware acceleration support.",
                 "ERROR: Invalid configuration.  VM type requires acceleration but the current "
                 "configuration cannot support it."}},
};

// showvminfo --machinereadable as a map; quotes taken off keys and values.
Info machine_info(const backendtest::TaskWorld& world) {
    // Reads the machine twice and merges both answers into one map: first the machine-readable
    // listing, then the two settings found in the human-readable one. Callers that compare
    // commands fetch the replay before calling this.
    std::istringstream in(world.vbm({"showvminfo", kVm, "--machinereadable"}));
    Info info;
    // Takes off one pair of outer quotes and then resolves backslash escapes, so a description
    // printed as "x\" --memory \"4" compares equal to the text the job supplied. Unquoted text
    // such as a number comes back untouched. The length check keeps a lone quote from making
    // size() - 2 wrap around.
    auto unquote = [](std::string s) {
        if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
            s = s.substr(1, s.size() - 2);
            std::string out;
            for (size_t i = 0; i < s.size(); ++i) {
                // Drops the backslash and keeps the character behind it, so an escaped backslash
                // gives one backslash. A backslash at the very end has nothing to escape and is
                // kept.
                if (s[i] == '\\' && i + 1 < s.size()) ++i;
                out += s[i];
            }
            s = out;
        }
        return s;
    };
    std::string line;
    while (std::getline(in, line)) {
        // A quoted key may hold "=" only inside its quotes.
        size_t eq = line[0] == '"' ? line.find("\"=") + 1 : line.find('=');
        // There are two ways to find no separator. A plain line without "=" gives npos; a quoted
        // line without a closing quote and "=" gives npos + 1, which wraps to 0. For the key "Hard
        // Disk Controller-0-0" the closing quote is at 25 and eq is 26, so the key part includes
        // both of its quotes.
        if (eq == std::string::npos || eq == 0) continue;
        info[unquote(line.substr(0, eq))] = unquote(line.substr(eq + 1));
    }
    // The host cache setting and the NIC's bandwidth group are only in the
    // human-readable form; they go in as "hostiocacheN" and
    // "nicbandwidthgroup1".
    std::istringstream human(world.vbm({"showvminfo", kVm}));
    // Both search texts must match the listing's wording exactly. If it changed, no line would
    // match and the two added keys would simply be missing, which the table test reports as
    // "showvminfo lacks".
    const std::string label = "Storage Controller Host I/O Caching (";
    const std::string group = ", Bandwidth group: ";
    while (std::getline(human, line)) {
        if (line.compare(0, 6, "NIC 1:") == 0 && line.find(group) != std::string::npos) {
            // The value runs from behind the label to the next comma, or to the end of the line
            // when no comma follows, since substr accepts a length of npos.
            std::string value = line.substr(line.find(group) + group.size());
            info["nicbandwidthgroup1"] = value.substr(0, value.find(','));
        }
        if (line.compare(0, label.size(), label) != 0) continue;
        // The controller's number stands between the label and "):". A line such as "Storage
        // Controller Host I/O Caching (0):  on" has the label's 37 characters, the digit at 37 and
        // the closing bracket at 38, and it becomes hostiocache0 = "on".
        size_t close = line.find("):", label.size());
        if (close == std::string::npos) continue;
        std::string value = line.substr(close + 2);
        // Removes the padding in front of the value. If there is nothing but blanks, the search
        // gives npos and the whole value is erased.
        value.erase(0, value.find_first_not_of(' '));
        info["hostiocache" + line.substr(label.size(), close - label.size())] = value;
    }
    return info;
}

// Gives an empty string when the directory cannot be read or does not fit the buffer. The tests
// call it once a TaskWorld exists and use the result for {S}, so by then the working directory has
// to be the slot that create_vm writes into its commands.
std::string cwd() {
    char buf[4096];
    return getcwd(buf, sizeof(buf)) ? buf : "";
}

// The media of the job in the slot, and the init data of a current client
// on a host with VT-x.
void prepare_world(const backendtest::TaskWorld& world) {
    // The media are created for the whole table, whether a case attaches them or not. floppy.img
    // is missing from the list because create_vm makes that file itself through FloppyIO.
    world.guest_image("disk.vdi", "boot\n");
    for (const char* f : {"context.iso", "cache.vdi", "additions.iso", "my additions.iso"}) {
        testutil::write_file(world.slot() + "/" + f, "image\n");
    }
    // The slot number shows up in the expected "slot#3" message. Version 7.4.0 is newer than
    // 7.2.16, so by default the extensions flag is consulted and the one-CPU rule is not.
    aid.slot = 3;
    aid.major_version = 7;
    aid.minor_version = 4;
    aid.release = 0;
    // Has vmx and no "hypervisor", so neither feature rule turns acceleration off until a case
    // writes another list.
    snprintf(aid.host_info.p_features, sizeof(aid.host_info.p_features), "%s",
             "fpu vme sse2 vmx lm");
}

// The job every case starts from: IDE, NAT, network off, nothing optional.
void prepare_job(vboxmanage::VBOX_VM& vm) {
    // Called before initialize(), so initialisation already sees these names. The disk controller,
    // the network mode and the optional devices are not touched and keep the values the VM object
    // has by itself; the IDE expectations rest on that.
    vm.vm_task_name = kVm;
    vm.vm_description = "test_result";
    vm.os_name = "Linux26";
    vm.memory_size_mb = 512.75;  // only the integer part is used
    vm.vm_cpus = "2";
    vm.disk_image_file = "disk.vdi";
    vm.iso_image_file = "context.iso";
    vm.cache_disk_file = "cache.vdi";
    vm.floppy_image_file = "floppy.img";
}

// The replay lines from `from` on, without the runner's prefix.
Lines commands_from(const backendtest::TaskWorld& world, size_t from) {
    // The caller passes the replay's size noted after initialize(), which cuts off the queries of
    // initialisation; 0 gives the whole session. A line without the prefix is reported as a
    // failure but still returned, so the comparison that follows can show it.
    const std::string prefix = "VBoxManage -q ";
    Lines all = world.replay();
    Lines out;
    for (size_t i = from; i < all.size(); ++i) {
        EXPECT_EQ(all[i].compare(0, prefix.size(), prefix), 0) << all[i];
        // substr throws when it starts beyond the end of the string. The minimum turns a line
        // shorter than the prefix into an empty command, and the expectation above has already
        // reported it.
        out.push_back(all[i].substr(std::min(prefix.size(), all[i].size())));
    }
    return out;
}

void expect_lines(const Lines& got, const Lines& want) {
    for (size_t i = 0; i < std::max(want.size(), got.size()); ++i) {
        EXPECT_EQ(i < got.size() ? got[i] : "<missing>", i < want.size() ? want[i] : "<none>")
            << "replay line " << i;
    }
}

// Runs each row of kCases in one fixed order: world and media, initialize(), the case's setup,
// create_vm(), and then the checks of commands, machine and log. The expected texts can be
// expanded only after create_vm(), because it picks the ports.
TEST(VboxCreate, JobTable) {
    FakeClock clock;  // the runner's pauses cost nothing
    for (const CreateCase& c : kCases) {
        SCOPED_TRACE(c.name);
        // Every job on a host of its own: fresh slot, user home and project.
        backendtest::TaskWorld world;
        prepare_world(world);
        const std::string slot = cwd();
        vboxmanage::VBOX_VM vm;
        prepare_job(vm);
        vm.clock = &clock;

        Places p{slot, world.project(), "", ""};
        world.sim_conf(expand(c.conf, p));
        ASSERT_EQ(vm.initialize(), 0);
        // Commands up to here belong to initialisation and are not part of what a case expects. It
        // has to be read after initialize() and before create_vm().
        const size_t skip = world.replay().size();
        c.setup(vm);
        // Kept because create_vm overwrites the field with the port it chose. The old value of 0
        // proves that the port was chosen and not given.
        const int pf_before = vm.pf_host_port;

        int rc = 0;
        std::string log = testutil::capture_stderr([&] { rc = vm.create_vm(); });
        EXPECT_EQ(rc, c.result) << log;
        // Holds for refused jobs too, because create_vm sets the name before it runs its first
        // command.
        EXPECT_EQ(vm.vm_name, kVm);

        // A std::string, so that the comparisons below look at the text and not at pointers.
        const std::string name = c.name;
        if (name == "IdeGuestAdditionsForwardsChosenPort") {
            // A free port was chosen, kept in the job and in one more record.
            EXPECT_EQ(pf_before, 0);
            EXPECT_GT(vm.pf_host_port, 0);
            ASSERT_EQ(vm.port_forwards.size(), 2u);
            EXPECT_EQ(vm.port_forwards[1].host_port, vm.pf_host_port);
            EXPECT_EQ(vm.port_forwards[1].guest_port, 80);
            EXPECT_FALSE(vm.port_forwards[1].is_remote);
        }
        if (name == "ForwardWithGivenHostPort") {
            EXPECT_EQ(vm.pf_host_port, 8080);
            EXPECT_EQ(vm.port_forwards.size(), 1u);
        }
        if (name == "NoForwardWithoutNetwork") {
            EXPECT_TRUE(vm.port_forwards.empty());
        }
        if (name == "RemoteDesktopWithExtensionPack") {
            EXPECT_GT(vm.rd_host_port, 1);
        }
        if (name == "RemoteDesktopWithoutExtensionPack") {
            // The extension pack is checked before a port is asked for, so a job that gets no
            // remote desktop leaves the port at 0 and does not report one that nothing listens on.
            EXPECT_EQ(vm.rd_host_port, 0);
        }
        if (name == "FloppySharedAndScratch") {
            ASSERT_NE(vm.floppy, nullptr);
            EXPECT_TRUE(vm.floppy->ready());
        } else {
            EXPECT_EQ(vm.floppy, nullptr);
        }
        // From here on {PF} and {RD} have values. The command, machine and log checks below all
        // expand their texts with them.
        p.pf = std::to_string(vm.pf_host_port);
        p.rd = std::to_string(vm.rd_host_port);

        Lines want;
        for (const std::string& l : c.commands)
            want.push_back(expand(l, p));
        expect_lines(commands_from(world, skip), want);

        Info info = machine_info(world);
        for (const auto& kv : c.info) {
            auto it = info.find(kv.first);
            // A missing key is looked up with find and not with operator[], which would insert it.
            // The three branches tell apart a key that should not be there, one that is lacking
            // and one with the wrong value.
            if (kv.second == kAbsent) {
                EXPECT_EQ(it, info.end()) << kv.first;
            } else if (it == info.end()) {
                ADD_FAILURE() << "showvminfo lacks " << kv.first;
            } else {
                EXPECT_EQ(it->second, expand(kv.second, p)) << kv.first;
            }
        }

        Lines messages = testutil::log_messages(log);
        // The expected messages must form a subsequence of the log: other messages may stand
        // between them, but their order counts. After a match the search continues behind it. If a
        // message is missing the position stays where it was, so the remaining ones are still
        // checked.
        auto from = messages.begin();
        for (const std::string& want_log : c.logs) {
            auto it = std::find(from, messages.end(), expand(want_log, p));
            EXPECT_NE(it, messages.end())
                << "log line missing or out of order: " << want_log << "\n"
                << log;
            if (it != messages.end()) from = it + 1;
        }
    }
}

// What a failing step does to the rest: a required one ends creation with
// its code after the runner's retries, an optional one is passed over.
TEST(VboxCreate, FailingStepsStopOrAreIgnored) {
    FakeClock clock;  // the runner's pauses cost nothing
    // The same number stands in the fault line of sim.conf as text, and the two must agree. As an
    // int it is negative, and create_vm passes it on unchanged.
    const unsigned kCode = 0x80bb0005u;
    const struct {
        // The pattern sees arguments after the quotes are gone, so the VM name stands bare here.
        // The replay texts in the other fields have the quotes and the trailing blanks.
        const char* pattern;  // glob over the stand-in's arguments
        int result;
        const char* last;  // the last command run, as the replay shows it
        // Counts the first attempt as well as the retries. Required commands are run with retrying
        // allowed for any error, optional ones without it.
        int executions;    // of that command
        bool enable_scratch;
        const char* optional;  // the failing optional command
    } cases[] = {
        {"createvm *", static_cast<int>(kCode),
         "createvm --name \"orvik_test_vm\" --basefolder \"{S}\" --ostype \"Linux26\" --register",
         6, false, ""},
        {"modifyvm orvik_test_vm --memory *", static_cast<int>(kCode),
         "modifyvm \"orvik_test_vm\" --memory 512", 6, false, ""},
        {"modifyvm orvik_test_vm --nic1 nat *", static_cast<int>(kCode),
         "modifyvm \"orvik_test_vm\" --nic1 nat --natdnsproxy1 on --cableconnected1 off ", 6, false,
         ""},
        {"storageattach *", static_cast<int>(kCode),
         "storageattach \"orvik_test_vm\" --storagectl \"Hard Disk Controller\" --port 0 "
         "--device 0 --type hdd --setuuid \"\" --medium \"{S}/disk.vdi\"",
         6, false, ""},
        {"bandwidthctl *", static_cast<int>(kCode),
         "bandwidthctl \"orvik_test_vm\" add \"orvik_test_vm_net\" --type network --limit 1024G ",
         6, false, ""},
        {"modifyvm orvik_test_vm --nicbandwidthgroup1 *", static_cast<int>(kCode),
         "modifyvm \"orvik_test_vm\" --nicbandwidthgroup1 \"orvik_test_vm_net\"", 6, false, ""},
        // The scratch folder is the last step; its code is the result.
        {"sharedfolder add orvik_test_vm --name scratch *", static_cast<int>(kCode),
         "sharedfolder add \"orvik_test_vm\" --name \"scratch\" --hostpath \"{P}/scratch\"", 6,
         true, ""},
        // Optional rows: tried once, and creation goes on to the end.
        {"modifyvm orvik_test_vm --description *", 0, kBandwidth.back().c_str(), 1, false,
         "modifyvm \"orvik_test_vm\" --description \"test_result\""},
        {"modifyvm orvik_test_vm --usb off", 0, kBandwidth.back().c_str(), 1, false,
         "modifyvm \"orvik_test_vm\" --usb off "},
        {"modifyvm orvik_test_vm --drag-and-drop disabled", 0, kBandwidth.back().c_str(), 1,
         false, "modifyvm \"orvik_test_vm\" --drag-and-drop disabled "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        backendtest::TaskWorld world;
        prepare_world(world);
        vboxmanage::VBOX_VM vm;
        prepare_job(vm);
        vm.clock = &clock;
        // Set before initialize() here, because a scratch folder is part of the job from the start
        // in this test.
        vm.enable_scratch_directory = c.enable_scratch;
        // The fault is permanent ("always"), so retrying cannot get past it. Without guest
        // additions the disk is the one medium to attach, and "storageattach *" therefore hits a
        // single command.
        world.sim_conf(std::string("guest-additions none\nfault \"") + c.pattern +
                       "\" always code 80bb0005\n");
        ASSERT_EQ(vm.initialize(), 0);
        const size_t skip = world.replay().size();

        int rc = 0;
        std::string log = testutil::capture_stderr([&] { rc = vm.create_vm(); });
        EXPECT_EQ(rc, c.result) << log;

        Places p{cwd(), world.project(), "", ""};
        Lines got = commands_from(world, skip);
        ASSERT_FALSE(got.empty());
        // For a required step this shows that nothing ran after the failure. For an optional one
        // the last command is the NIC joining its bandwidth group, the final step of a job without
        // network, remote desktop or shared folders.
        EXPECT_EQ(got.back(), expand(c.last, p));
        if (c.result != 0) {
            EXPECT_EQ(std::count(got.begin(), got.end(), got.back()), c.executions);
            // The runner's report contains the code as a signed decimal, which is how to_string
            // prints the negative int.
            EXPECT_NE(log.find("for VM: " + std::to_string(c.result)), std::string::npos) << log;
        } else {
            // The failing optional command ran once and was not reported.
            const size_t once =
                static_cast<size_t>(std::count(got.begin(), got.end(), expand(c.optional, p)));
            // Exactly one execution means that the failure was neither retried nor the reason to
            // stop. The missing "Error in" text below shows that report_errors = false kept it out
            // of the log.
            EXPECT_EQ(once, 1u);
            EXPECT_EQ(log.find("Error in"), std::string::npos) << log;
        }
    }
}

TEST(VboxCreate, FloppyImageThatCannotBeMadeFails) {
    backendtest::TaskWorld world;
    prepare_world(world);
    vboxmanage::VBOX_VM vm;
    prepare_job(vm);
    vm.enable_floppyio = true;
    // The slot has no such directory, so the image file cannot be created and FloppyIO is not
    // ready. create_vm notices that before it attaches the drive.
    vm.floppy_image_file = "no-such-dir/floppy.img";
    world.sim_conf("guest-additions none\n");
    ASSERT_EQ(vm.initialize(), 0);
    const size_t skip = world.replay().size();

    int rc = 0;
    std::string log = testutil::capture_stderr([&] { rc = vm.create_vm(); });
    EXPECT_EQ(rc, ERR_FWRITE);
    ASSERT_NE(vm.floppy, nullptr);  // owned by the controller all the same
    EXPECT_FALSE(vm.floppy->ready());

    Lines messages = testutil::log_messages(log);
    auto failed =
        std::find(messages.begin(), messages.end(), "Creating virtual floppy image failed.");
    ASSERT_NE(failed, messages.end()) << log;
    // Makes sure there is a message after the first one before the next check reads it. rfind with
    // position 0 then tests the beginning only, because the error text after the code may vary.
    ASSERT_NE(failed + 1, messages.end());
    EXPECT_EQ((failed + 1)->rfind("Error Code '-3' Error Message '", 0), 0u) << *(failed + 1);

    // The floppy controller exists, the drive was never attached.
    Lines got = commands_from(world, skip);
    ASSERT_FALSE(got.empty());
    // The floppy controller was added before the disk was attached, so the disk's command is the
    // last one although the floppy failed.
    EXPECT_EQ(got.back(), expand(kIdeDisk[1], {cwd(), "", "", ""}));
    Info info = machine_info(world);
    EXPECT_EQ(info["storagecontrollername1"], "Floppy Controller");
    // The count has to be taken before the value is read: operator[] inserts a missing key, and
    // the count would then be 1 in any case. Together the two lines show a drive slot that exists
    // and is empty.
    EXPECT_EQ(info.count("Floppy Controller-0-0"), 1u);
    EXPECT_EQ(info["Floppy Controller-0-0"], "none");
}

// Values from outside (the job's guest type, the init data's result name as
// the description, the names VirtualBox prints) reach VBoxManage as single
// literal arguments and never run anything.
TEST(VboxCreate, HostileValuesRunNothing) {
    FakeClock clock;  // the runner's pauses cost nothing
    // Three ways a shell could be brought to run something: command substitution in both spellings
    // and a command separator. Any of them would leave a file named "pwned", whose absence is
    // checked later.
    const std::string kRun = "$(touch pwned)`touch pwned`;touch pwned";
    const struct {
        const char* name;
        std::string os_name, description, bridged;
        int result;
        std::string first_command;  // "" = nothing is run at all
        std::string description_shown;
    } cases[] = {
        // The guest type is refused by VirtualBox as it stands.
        {"GuestType", "Linux26" + kRun, "test_result", "", static_cast<int>(0x80070057u),
         "createvm --name \"orvik_test_vm\" --basefolder \"{S}\" --ostype " +
             vbm_quote("Linux26" + kRun) + " --register",
         ""},
        {"Description", "Linux26", "d " + kRun, "", 0, "", "d " + kRun},
        {"BridgedName", "Linux26", "test_result", "br " + kRun, 0, "", "test_result"},
        // A double quote stays inside its argument: no option is smuggled
        // in (the memory stays as set, the text arrives whole).
        {"DescriptionWithQuote", "Linux26", "x\" --memory \"4", "", 0, "", "x\" --memory \"4"},
        {"GuestTypeWithQuote", "Linux26\" --register --basefolder \"/tmp", "test_result", "",
         static_cast<int>(0x80070057u),
         "createvm --name \"orvik_test_vm\" --basefolder \"{S}\" --ostype " +
             vbm_quote("Linux26\" --register --basefolder \"/tmp") + " --register",
         ""},
        {"BridgedNameWithQuote", "Linux26", "test_result", "br\"0", 0, "", "test_result"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backendtest::TaskWorld world;
        prepare_world(world);
        vboxmanage::VBOX_VM vm;
        prepare_job(vm);
        vm.clock = &clock;
        vm.os_name = c.os_name;
        vm.vm_description = c.description;
        std::string conf = "guest-additions none\n";
        if (!c.bridged.empty()) {
            // The text goes in as an interface name printed by VirtualBox. Bridged mode makes
            // create_vm read it from the output of one command and quote it into the next.
            conf += "bridged " + c.bridged + "\n";
            vm.network_bridged_mode = true;
        }
        world.sim_conf(conf);
        ASSERT_EQ(vm.initialize(), 0);
        const size_t skip = world.replay().size();

        int rc = 0;
        std::string log = testutil::capture_stderr([&] { rc = vm.create_vm(); });
        EXPECT_EQ(rc, c.result) << log;

        // Looks in the slot, the home, the project and the current directory, since a relative
        // "touch" would create its file wherever the command happened to be started.
        for (const std::string& dir : {world.slot(), world.home(), world.project(), cwd()}) {
            EXPECT_NE(access((dir + "/pwned").c_str(), F_OK), 0) << dir;
        }
        Lines got = commands_from(world, skip);
        Places p{cwd(), world.project(), "", ""};
        // The refused guest types have an exact command to compare. For the accepted values the
        // proof is the machine itself, whose description, memory and adapter name are read back
        // below.
        if (!c.first_command.empty()) {
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got[0], expand(c.first_command, p));
        }
        if (c.name == std::string("GuestTypeWithQuote")) {
            // Refused whole by VirtualBox (and retried): nothing else ran.
            for (const std::string& line : got)
                EXPECT_EQ(line, got[0]);
        }
        Info info = machine_info(world);
        if (c.result == 0) {
            EXPECT_EQ(info["memory"], "512");  // not changed by a smuggled option
            // machine_info has removed the listing's quotes and escapes, so this compares with the
            // text as the job gave it. For x" --memory "4 the quotes must come back as part of the
            // description while the memory remains 512.
            EXPECT_EQ(info["description"], c.description_shown);
        }
        if (!c.bridged.empty() && c.result == 0) {
            EXPECT_EQ(info["bridgeadapter1"], c.bridged);
        }
    }
}

// run() on a host that has never seen the job creates the machine through
// create_vm; with register_only it stops there with -108, and a second run
// finds the machine registered and creates nothing again. (A contextualised
// job without its disk image: nothing of it is known to VirtualBox, so no
// stale registration has to be cleared first.)
TEST(VboxCreate, RunCreatesTheMachineWhenNoneIsKnown) {
    backendtest::TaskWorld world;
    prepare_world(world);
    // prepare_world always makes the disk image, so it is removed again to get a host on which
    // VirtualBox knows nothing of the job. The contextualised job boots from the ISO and attaches
    // no disk.image, so creation still succeeds.
    ASSERT_EQ(unlink((world.slot() + "/disk.vdi").c_str()), 0);
    world.sim_conf("guest-additions none\n");
    vboxmanage::VBOX_VM vm;
    prepare_job(vm);
    vm.enable_isocontextualization = true;
    vm.register_only = true;
    ASSERT_EQ(vm.initialize(), 0);

    int rc = 0;
    std::string log = testutil::capture_stderr([&] { rc = vm.run(false); });
    EXPECT_EQ(rc, -108) << log;
    // Taken from 0 because run() and initialize() issue queries of their own around the creation.
    // The test therefore looks for a createvm line anywhere and does not compare the whole list.
    Lines got = commands_from(world, 0);
    auto created = std::find_if(got.begin(), got.end(), [](const std::string& line) {
        return line.rfind("createvm --name \"orvik_test_vm\"", 0) == 0;
    });
    EXPECT_NE(created, got.end());
    Info info = machine_info(world);
    EXPECT_EQ(info["name"], kVm);
    EXPECT_EQ(info["memory"], "512");
    EXPECT_EQ(info["cpus"], "2");
    // Registered but not running: register_only ended the run before the machine was started.
    EXPECT_EQ(info["VMState"], "poweroff");

    // Separates the two sessions. What the first run and the showvminfo calls left in the replay
    // lies before this point and cannot be mistaken for a command of the second run.
    const size_t before = world.replay().size();
    EXPECT_EQ(info["Hard Disk Controller-0-0"], cwd() + "/context.iso");
    // A new object in the same world carries nothing over from the first one. It can learn that
    // the machine exists only by asking VirtualBox.
    vboxmanage::VBOX_VM again;
    prepare_job(again);
    again.enable_isocontextualization = true;
    again.register_only = true;
    ASSERT_EQ(again.initialize(), 0);
    EXPECT_EQ(again.run(false), -108);
    // Covers the second object's initialisation as well as its run, so a createvm at any point of
    // the second session would be found.
    for (const std::string& line : commands_from(world, before)) {
        EXPECT_EQ(line.find("createvm"), std::string::npos) << line;
    }
}

}  // namespace
