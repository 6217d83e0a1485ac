// The readers of VBoxManage's answers, on answers as the tool gives them and
// on the odd ones a broken installation, a cut pipe or a hostile name makes:
// empty, cut short, keys twice, quotes never closed, numbers too big.
#include "vbox_vboxmanage_answers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "vbox_common.h"

namespace vboxmanage {
namespace {

using Ids = std::vector<std::string>;

TEST(VboxAnswers, StatusIsTheFirstCodeOrTheServiceGone) {
    const struct {
        const char* text;
        int status;
    } cases[] = {
        {"", 0},
        {"0%...10%...100%\n", 0},
        {"VBoxManage: error: Could not find a registered machine named 'x'\n"
         "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component "
         "VirtualBoxWrap, interface IVirtualBox, callee nsISupports\n",
         static_cast<int>(0x80BB0001u)},
        {"(0x80bb0007) then (0x80004005)", static_cast<int>(0x80BB0007u)},
        // Cut before its parenthesis: the code runs to the end of the text.
        {"code E_FAIL (0x8000400", 0x8000400},
        // More digits than 64 bits hold: strtoull's saturation, kept to 32.
        {"(0x123456789abcdef0123)", static_cast<int>(0xFFFFFFFFu)},
        {"(0xzz)", 0},
        // The service's disappearance outranks any code before it.
        {"(0x80004005)\nerror: RPC_S_SERVER_UNAVAILABLE\n", RPC_S_SERVER_UNAVAILABLE_CODE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(status_from_output(c.text), c.status) << c.text;
}

TEST(VboxAnswers, MachineNotRunningIsTheToolsOwnLine) {
    const struct {
        const char* text;
        bool not_running;
    } cases[] = {
        {"VBoxManage: error: Machine 'orvik_t1' is not currently running.\n", true},
        // Without its full stop, its line feed, or with a carriage return.
        {"VBoxManage: error: Machine 'orvik_t1' is not currently running\n", true},
        {"VBoxManage: error: Machine 'orvik_t1' is not currently running.", true},
        {"VBoxManage.exe: error: Machine 'orvik_t1' is not currently running.\r\n", true},
        // After a kernel warning, and before a code block someone added.
        {"WARNING: The vboxdrv kernel module is not loaded.\n"
         "VBoxManage: error: Machine 'a b' is not currently running.\n"
         "VBoxManage: error: Details: code VBOX_E_INVALID_VM_STATE (0x80bb0002)\n",
         true},
        {"VBoxManage: error: Machine '' is not currently running.\n", true},
        {"", false},
        {"0%...10%...100%\n", false},
        {"VBoxManage: error: The machine 'orvik_t1' is already locked for a session\n", false},
        // The words inside other text, not as the tool's error line.
        {"description=\"x: error: Machine 'y' is not currently running\"\n", false},
        {"description=x: error: Machine 'y' is not currently running\n", false},
        {"  VBoxManage: error: Machine 'y' is not currently running\n", false},
        {"VBoxManage: error: Machine 'orvik_t1' is not currently running yet\n", false},
        {"VBoxManage: error: Machine 'orvik_t1' is not currently runnin", false},
        {"VBoxManage: error: Machine ' is not currently running\n", false},
        {": error: Machine 'x' is not currently running\n", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(machine_not_running(c.text), c.not_running) << c.text;
}

TEST(VboxAnswers, VersionIsTheFirstThreeNumbers) {
    const struct {
        const char* text;
        const char* version;
    } cases[] = {
        {"7.0.10r158379\n", "7.0.10"},
        {"6.1.38_Debianr153438\n", "6.1.38"},
        // Line breaks are taken out before reading, even inside the number.
        {"7.\r\n1.4r165100\n", "7.1.4"},
        {"2147483647.0.0\n", "2147483647.0.0"},
        {"", "Unknown"},
        {"7.0\n", "Unknown"},
        {"WARNING: The vboxdrv kernel module is not loaded.\n7.0.10r158379\n", "Unknown"},
    };
    for (const auto& c : cases) {
        const VERSION_ANSWER a = version_from_output(c.text);
        EXPECT_EQ(a.version, c.version) << c.text;
        EXPECT_EQ(a.display,
                  std::string("VirtualBox VboxManage Interface (Version: ") + c.version + ")")
            << c.text;
    }
}

TEST(VboxAnswers, StateIsTheFirstVmStateValue) {
    const struct {
        const char* text;
        bool found;
        const char* state;
    } cases[] = {
        {"name=\"orvik_x\"\nVMState=\"running\"\nVMStateChangeTime=\"2026-12-25T10:00:00\"\n", true,
         "running"},
        {"VMState=\"paused\"\nVMState=\"running\"\n", true, "paused"},
        // The unclosed value runs to the end, line feed and all.
        {"VMState=\"savi", true, "savi"},
        {"VMState=\"saved\nname=\"x\"", true, "saved\nname="},
        {"VMState=\"\"\n", true, ""},
        {"VMState=running\n", false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        std::string state = "before";
        EXPECT_EQ(vm_state_from_output(c.text, state), c.found) << c.text;
        EXPECT_EQ(state, c.found ? c.state : "before") << c.text;
    }
}

TEST(VboxAnswers, StatesMapOntoTheControllerFlags) {
    const struct {
        const char* state;
        bool online, suspended, saving, restoring, crashed, offline;
    } cases[] = {
        {"running", true, false, false, false, false, false},
        {"deletingsnapshotlivepaused", true, false, false, false, false, false},
        {"paused", true, true, false, false, false, false},
        {"saving", true, false, true, false, false, false},
        {"restoring", true, false, false, true, false, false},
        {"gurumeditation", false, false, false, false, true, false},
        {"aborted", false, false, false, false, true, false},
        // The VM process died while a saved state existed (7.0 and newer).
        {"aborted-saved", false, false, false, false, true, false},
        {"poweroff", false, false, false, false, false, true},
        {"saved", false, false, false, false, false, true},
        // Only whole words count.
        {"Running", false, false, false, false, false, true},
        {"", false, false, false, false, false, true},
    };
    for (const auto& c : cases) {
        const VM_STATE_FLAGS f = flags_for_state(c.state);
        EXPECT_EQ(f.online, c.online) << c.state;
        EXPECT_EQ(f.suspended, c.suspended) << c.state;
        EXPECT_EQ(f.saving, c.saving) << c.state;
        EXPECT_EQ(f.restoring, c.restoring) << c.state;
        EXPECT_EQ(f.crashed, c.crashed) << c.state;
        EXPECT_EQ(is_offline_state(c.state), c.offline) << c.state;
    }
}

TEST(VboxAnswers, StaleSnapshotsLastFirstCurrentKept) {
    const std::string three =
        "   Name: orvik_100 (UUID: aaaa)\n"
        "      Name: orvik_200 (UUID: bbbb)\n"
        "         Name: orvik_300 (UUID: cccc) *\n";
    const struct {
        std::string text;
        bool delete_active;
        Ids ids;
    } cases[] = {
        {three, false, {"bbbb", "aaaa"}},
        {three, true, {"cccc", "bbbb", "aaaa"}},
        {"This machine does not have any snapshots\n", true, {}},
        // Read from the end: what stands above the no-snapshots line is
        // never reached.
        {"   Name: a (UUID: aaaa)\nThis machine does not have any snapshots\n"
         "   Name: b (UUID: bbbb)\n",
         true,
         {"bbbb"}},
        // A last line without its line feed was cut off and is not read.
        {"   Name: a (UUID: aaaa)\n   Name: b (UUID: bb", true, {"aaaa"}},
        // An identifier without its parenthesis runs to the end of its line.
        {"   Name: a (UUID: aaaa\n", true, {"aaaa"}},
        // The same snapshot twice is deleted twice, as listed.
        {"   Name: a (UUID: aaaa)\n   Name: a (UUID: aaaa)\n", true, {"aaaa", "aaaa"}},
        {"", true, {}},
        {"\n\n\n", true, {}},
        // A name holding "*" marks its line current.
        {"   Name: x* (UUID: aaaa)\n", false, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stale_snapshot_ids(c.text, c.delete_active), c.ids) << c.text;
    }
}

TEST(VboxAnswers, DiskHolderAndRegistration) {
    const struct {
        const char* text;
        bool held;
        const char* id;
        bool registered;
    } cases[] = {
        {"UUID:           31da8bd1\nParent UUID:    base\nState:          created\n"
         "In use by VMs:  old (UUID: 55b166b7-4daf) [snap (UUID: 99)]\n",
         true, "55b166b7-4daf", true},
        {"UUID:           31da8bd1\nState:          created\nLocation:       /s/vm_image.vdi\n",
         false, "", true},
        {"VBoxManage: error: Could not find file for the medium '/s/x.vdi' "
         "(VERR_FILE_NOT_FOUND)\nVBoxManage: error: Details: code VBOX_E_FILE_ERROR "
         "(0x80bb0004)\n",
         false, "", false},
        {"VBoxManage: error: UUID {1} of the medium '/s/x.vdi' does not match the value {2} "
         "stored in the media registry\n",
         false, "", false},
        {"code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)\n", false, "", false},
        // Cut inside the identifier: the rest of the text is the id.
        {"In use by VMs:  old (UUID: 55b1", true, "55b1", true},
        {"", false, "", true},
    };
    for (const auto& c : cases) {
        std::string id = "";
        EXPECT_EQ(disk_holder_id(c.text, id), c.held) << c.text;
        EXPECT_EQ(id, c.id) << c.text;
        EXPECT_EQ(disk_answer_says_registered(c.text), c.registered) << c.text;
    }
}

TEST(VboxAnswers, StatisticsCountersAddUp) {
    const struct {
        const char* text;
        double sum;
    } cases[] = {
        {"<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n"
         "<Counter c=\"1647188\" unit=\"bytes\" name=\"/Devices/e1000#0/TransmitBytes\"/>\n"
         "<Counter c=\"12\" unit=\"bytes\" name=\"/Devices/e1000#1/TransmitBytes\"/>\n"
         "</Statistics>\n",
         1647200},
        // Past every integer type, still a number.
        {"<Counter c=\"18446744073709551616\"/><Counter c=\"4096\"/>", 18446744073709555712.0},
        {"<Counter c=\"-5\"/><Counter c=\"0x10\"/>", 11},
        {"<Counter c=\"\"/>c=\"", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sum_statistics_counters(c.text), c.sum) << c.text;
    // A number beyond a double's range makes the sum infinite, not undefined.
    EXPECT_TRUE(std::isinf(sum_statistics_counters("<Counter c=\"1e400\"/>")));
}

TEST(VboxAnswers, HostReasonsNotToRun) {
    const struct {
        const char* text;
        bool empty, no_count, no_modules, incompatible;
    } cases[] = {
        {"Host Information:\n\nProcessor online count: 4\nProcessor count: 4\n", false, false,
         false, false},
        {"", true, true, false, false},
        {"WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
         "Host Information:\nProcessor count: 4\n",
         false, false, true, false},
        {"WARNING: The VirtualBox kernel modules are not loaded.\n", false, true, true, false},
        {"Warning: program compiled against libxml 2.9 using older 2.7\nProcessor count: 2\n",
         false, false, false, true},
        // Half of the library warning is no warning.
        {"Warning: program compiled against libxml 2.9\nProcessor count: 2\n", false, false, false,
         false},
        // Cut before the count's colon.
        {"Host Information:\nProcessor count", false, true, false, false},
    };
    for (const auto& c : cases) {
        const HOST_ANSWER a = host_answer(c.text);
        EXPECT_EQ(a.empty, c.empty) << c.text;
        EXPECT_EQ(a.no_processor_count, c.no_count) << c.text;
        EXPECT_EQ(a.modules_not_loaded, c.no_modules) << c.text;
        EXPECT_EQ(a.incompatible_libraries, c.incompatible) << c.text;
    }
}

TEST(VboxAnswers, RegistrationNamesTheVm) {
    const struct {
        const char* text;
        const char* name;
        bool not_found;
        bool named;
    } cases[] = {
        {"name=\"orvik_t1\"\nUUID=\"6d5d\"\nVMState=\"poweroff\"\n", "orvik_t1", false, true},
        {"VBoxManage: error: Could not find a registered machine named 'orvik_t1'\n"
         "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)\n",
         "orvik_t1", true, false},
        // A longer name that starts with ours is not ours.
        {"name=\"orvik_t10\"\n", "orvik_t1", false, false},
        {"name=\"orvik_t1", "orvik_t1", false, false},
        // A name with a quote in it is matched as it is.
        {"name=\"a\"b\"\n", "a\"b", false, true},
        {"", "orvik_t1", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(says_object_not_found(c.text), c.not_found) << c.text;
        EXPECT_EQ(names_vm(c.text, c.name), c.named) << c.text;
    }
}

// Listings in the shapes the tool prints: 6.0 (labels padded to 14), 7.1
// (renamed pack, padded to 16, a crypto module), 7.2.6 (the server moved
// out of the pack, its module line empty).
TEST(VboxAnswers, ExtensionPackWithItsRemoteDesktopModule) {
    const std::string k60 =
        "Extension Packs: 1\n"
        "Pack no. 0:   Oracle VM VirtualBox Extension Pack\n"
        "Version:      6.0.4\n"
        "Revision:     128413\n"
        "Edition:      \n"
        "Description:  USB 2.0 and USB 3.0 Host Controller, Host Webcam, VirtualBox RDP, PXE "
        "ROM, Disk Encryption, NVMe.\n"
        "VRDE Module:  VBoxVRDP\n"
        "Usable:       true \n"
        "Why unusable: \n";
    const std::string k71 =
        "Extension Packs: 1\n"
        "Pack no. 0:     Oracle VirtualBox Extension Pack\n"
        "Version:        7.1.4\n"
        "Revision:       165100\n"
        "Edition:        \n"
        "Description:    Host Webcam, VirtualBox RDP, PXE ROM, Disk Encryption, NVMe, full VM "
        "encryption.\n"
        "VRDE Module:    VBoxVRDP\n"
        "Crypto Module:  VBoxPuelCrypto\n"
        "Usable:         true \n"
        "Why unusable:   \n";
    const std::string k726 =
        "Extension Packs: 1\n"
        "Pack no. 0:     Oracle VirtualBox Extension Pack\n"
        "Version:        7.2.6\n"
        "Revision:       170000\n"
        "Edition:        \n"
        "Description:    Host Webcam, PXE ROM, Disk Encryption, NVMe, full VM encryption.\n"
        "VRDE Module:    \n"
        "Crypto Module:  \n"
        "Usable:         true \n"
        "Why unusable:   \n";
    const std::string kVnc =
        "Extension Packs: 1\n"
        "Pack no. 0:   VNC\n"
        "Version:      6.0.4\n"
        "Description:  VNC plugin module\n"
        "VRDE Module:  VBoxVNC\n"
        "Usable:       true \n"
        "Why unusable: \n";
    const std::string vnc_then_60 =
        "Extension Packs: 2\n"
        "Pack no. 0:   VNC\n"
        "VRDE Module:  VBoxVNC\n"
        "Usable:       true \n"
        "Pack no. 1:   Oracle VM VirtualBox Extension Pack\n"
        "VRDE Module:  VBoxVRDP\n"
        "Usable:       true \n";
    std::string unusable = k60;
    unusable.replace(unusable.find("Usable:       true "), 19, "Usable:       false");
    std::string crlf;
    for (char ch : k71) {
        if (ch == '\n') crlf += '\r';
        crlf += ch;
    }
    // Another pack's text naming the module does not lend it to the pack.
    const std::string module_elsewhere =
        "Extension Packs: 2\n"
        "Pack no. 0:   Oracle VM VirtualBox Extension Pack\n"
        "VRDE Module:  \n"
        "Pack no. 1:   VNC\n"
        "VRDE Module:  VBoxVRDP\n";
    const std::vector<std::string> names = {"Oracle VM VirtualBox Extension Pack",
                                            "Oracle VirtualBox Extension Pack"};
    const struct {
        const char* what;
        std::string text;
        bool listed;
    } cases[] = {
        {"6.0", k60, true},
        {"7.1", k71, true},
        {"7.1 with CRLF", crlf, true},
        {"7.2.6", k726, false},
        {"VNC only", kVnc, false},
        {"VNC then the pack", vnc_then_60, true},
        {"unusable", unusable, false},
        {"module of another pack", module_elsewhere, false},
        {"none", "Extension Packs: 0\n", false},
        {"empty", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(remote_desktop_pack_listed(c.text, names), c.listed) << c.what;
    // Only the names given count.
    EXPECT_FALSE(remote_desktop_pack_listed(k71, {"Oracle VM VirtualBox Extension Pack"}));
}

TEST(VboxAnswers, ValueAfterAMarkerToTheLineEnd) {
    const char iso[] = "Default Guest Additions ISO:";
    const struct {
        const char* text;
        const char* marker;
        bool found;
        const char* value;
    } cases[] = {
        {"Default machine folder:          /home/u/VirtualBox VMs\n"
         "Default Guest Additions ISO:     /usr/share/virtualbox/VBoxGuestAdditions.iso\n"
         "Autostart database path:         \n",
         iso, true, "/usr/share/virtualbox/VBoxGuestAdditions.iso"},
        {"Default Guest Additions ISO:     \n", iso, true, ""},
        {"Default Guest Additions ISO:  /opt/vb/GA.iso", iso, true, "/opt/vb/GA.iso"},
        // The first of two keys counts.
        {"Default Guest Additions ISO: /a.iso\nDefault Guest Additions ISO: /b.iso\n", iso, true,
         "/a.iso"},
        {"Default Guest Additions", iso, false, "before"},
        {"Name:            eth0\nGUID:            30687465-0000\n"
         "Name:            wlan0\n",
         "Name:", true, "eth0"},
        // Blanks inside are kept, only the ends are stripped.
        {"Name:   en5: USB 10/100/1000 LAN \r\n", "Name:", true, "en5: USB 10/100/1000 LAN"},
        {"", "Name:", false, "before"},
    };
    for (const auto& c : cases) {
        std::string value = "before";
        EXPECT_EQ(value_after(c.text, c.marker, value), c.found) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
}

TEST(VboxAnswers, MediaAttachedSnapshotsAndSettingsFile) {
    const struct {
        const char* text;
        bool attached, snapshots;
        const char* settings;
    } cases[] = {
        {"name=\"orvik_t1\"\nCfgFile=\"/s/orvik_t1/orvik_t1.vbox\"\n"
         "\"Hard Disk Controller-0-0\"=\"/s/vm_image.vdi\"\n"
         "\"Hard Disk Controller-ImageUUID-0-0\"=\"31da8bd1\"\n"
         "\"Hard Disk Controller-1-0\"=\"none\"\n",
         true, false, "/s/orvik_t1/orvik_t1.vbox"},
        {"CfgFile=\"/s/v.vbox\"\n\"Hard Disk Controller-0-0\"=\"none\"\n"
         "\"Floppy Controller-0-0\"=\"emptydrive\"\nSnapshotName=\"orvik_100\"\n"
         "SnapshotUUID=\"aaaa\"\n",
         false, true, "/s/v.vbox"},
        // Nested snapshots are keyed SnapshotName-1, SnapshotName-1-1; the
        // second reads as a device slot too, which changes nothing: a
        // snapshot alone already keeps the media.
        {"SnapshotName-1=\"x\"\n", false, true, ""},
        {"SnapshotName-1-1=\"x\"\n", true, true, ""},
        // Keys read unquoted too, line ends from the other system accepted.
        {"SATA-0-0=\"/s/disk.vdi\"\r\nCfgFile=/s/v.vbox\r\n", true, false, "/s/v.vbox"},
        // The last of two settings files wins.
        {"CfgFile=\"/a.vbox\"\nCfgFile=\"/b.vbox\"\n", false, false, "/b.vbox"},
        // An unclosed value keeps its opening quote; an unclosed key is no key.
        {"CfgFile=\"/s/v.vbox\n\"Hard Disk Controller-0-0=\"/s/x.vdi\"\n", false, false,
         "\"/s/v.vbox"},
        // Not device slots: a word where a number goes, no controller, no
        // device.
        {"\"IDE-a-0\"=\"/x\"\n-0-0=\"/x\"\n\"IDE-0-\"=\"/x\"\n", false, false, ""},
        {"", false, false, ""},
    };
    for (const auto& c : cases) {
        const MEDIA_ANSWER m = media_from_output(c.text);
        EXPECT_EQ(m.attached, c.attached) << c.text;
        EXPECT_EQ(m.snapshots, c.snapshots) << c.text;
        EXPECT_EQ(m.settings_file, c.settings) << c.text;
    }
}

}  // namespace
}  // namespace vboxmanage
