// Registration, removal and stale-VM clean-up against the VirtualBox
// stand-in. The replay file is the witness of the commands asked; the
// stand-in's registry and the slot's files show what they did.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "backend_test_util.h"
#include "fake_clock.h"
#include "orvik_api.h"
#include "runtime_testing.h"
#include "testutil.h"
#include "vbox_vboxmanage.h"

namespace {

using Lines = std::vector<std::string>;

const char kVm[] = "orvik_test_vm";

bool exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
        s.replace(at, from.size(), to);
    }
    return s;
}

// One task on a host of its own: the slot with the job's media, the init
// data of a current client on a host with VT-x, and the controller, whose
// pauses cost nothing.
struct Task {
    FakeClock clock;
    backendtest::TaskWorld world;
    vboxmanage::VBOX_VM vm;

    Task() {
        vm.clock = &clock;
        world.guest_image("disk.vdi", "boot 1\n");
        for (const char* f : {"context.iso", "cache.vdi"}) {
            testutil::write_file(world.slot() + "/" + f, "image\n");
        }
        aid.slot = 3;
        aid.major_version = 7;
        aid.minor_version = 4;
        aid.release = 0;
        snprintf(aid.host_info.p_features, sizeof(aid.host_info.p_features), "%s",
                 "fpu vme sse2 vmx lm");
        vm.vm_task_name = kVm;
        vm.os_name = "Linux26";
        vm.memory_size_mb = 256;
        vm.vm_cpus = "1";
        vm.disk_image_file = "disk.vdi";
        vm.iso_image_file = "context.iso";
        vm.cache_disk_file = "cache.vdi";
        vm.floppy_image_file = "floppy.img";
    }

    // The host as the sim.conf text describes it, learnt by initialize().
    void host(const std::string& conf) {
        world.sim_conf(conf);
        ASSERT_EQ(vm.initialize(), 0);
    }
    void create() {
        int rc = -1;
        std::string log = testutil::capture_stderr([&] { rc = vm.create_vm(); });
        ASSERT_EQ(rc, 0) << log;
    }

    // The commands run since `from`, without the runner's prefix and
    // without the snapshot clean-up's (tested with the snapshots), the
    // slot path written {S}.
    Lines commands_from(size_t from) const {
        const std::string prefix = "VBoxManage -q ";
        Lines all = world.replay();
        Lines out;
        for (size_t i = from; i < all.size(); ++i) {
            std::string line = all[i].substr(std::min(prefix.size(), all[i].size()));
            if (line.compare(0, 9, "snapshot ") == 0) continue;
            out.push_back(replace_all(line, world.slot(), "{S}"));
        }
        return out;
    }
    bool registered(const std::string& name) const {
        int status = -1;
        world.vbm({"showvminfo", name, "--machinereadable"}, &status);
        return status == 0;
    }
    std::string hdds() const { return world.vbm({"list", "hdds"}); }
    // The "KEY=" value of showvminfo --machinereadable, quotes taken off.
    std::string info(const std::string& name, const std::string& key) const {
        std::istringstream in(world.vbm({"showvminfo", name, "--machinereadable"}));
        for (std::string line; std::getline(in, line);) {
            if (line.compare(0, key.size() + 1, key + "=") != 0) continue;
            std::string v = line.substr(key.size() + 1);
            if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
            return v;
        }
        return "";
    }
};

TEST(VboxRegister, RegistersTheSettingsFileLeftInTheSlot) {
    Task t;
    t.host("guest-additions none\n");
    t.create();
    // An earlier run's VM, forgotten by VirtualBox but still in the slot.
    int status = -1;
    ASSERT_EQ((t.world.vbm({"unregistervm", kVm}, &status), status), 0);
    ASSERT_FALSE(t.registered(kVm));
    t.vm.vm_name = "something else";

    const size_t from = t.world.replay().size();
    int rc = -1;
    std::string log = testutil::capture_stderr([&] { rc = t.vm.register_vm(); });
    EXPECT_EQ(rc, 0) << log;
    EXPECT_EQ(t.vm.vm_name, kVm);
    EXPECT_EQ(t.commands_from(from), Lines{"registervm \"{S}/orvik_test_vm/orvik_test_vm.vbox\""});
    EXPECT_TRUE(t.registered(kVm));
    Lines messages = testutil::log_messages(log);
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Register VM. (orvik_test_vm, slot#3)"),
              messages.end())
        << log;

    // Without a settings file the runner's failure is the answer, reported.
    rc = 0;
    t.vm.vm_task_name = "orvik_missing";
    log = testutil::capture_stderr([&] { rc = t.vm.register_vm(); });
    EXPECT_NE(rc, 0);
    EXPECT_NE(log.find("Error in register for VM"), std::string::npos) << log;
}

// The removal sequence for each kind of job; only the closemedium commands
// depend on delete_media, and the files go only when it is set.
TEST(VboxRegister, DeregisterSequenceByJobAndMediaChoice) {
    // The NIC leaves the group before the group goes: VirtualBox keeps a
    // group that a device still uses.
    const std::string nic = "modifyvm \"orvik_test_vm\" --nicbandwidthgroup1 none ";
    const std::string bw = "bandwidthctl \"orvik_test_vm\" remove \"orvik_test_vm_net\" ";
    const std::string hdc =
        "storagectl \"orvik_test_vm\" --name \"Hard Disk Controller\" --remove ";
    const std::string fdc = "storagectl \"orvik_test_vm\" --name \"Floppy Controller\" --remove ";
    // The VM is seen to hold nothing before "--delete" is given.
    const std::string check = "showvminfo \"orvik_test_vm\" --machinereadable ";
    const std::string unreg = "unregistervm \"orvik_test_vm\" --delete ";
    struct Case {
        const char* name;
        const char* conf;
        bool iso, cache, floppy;
        Lines commands;      // "{D}" stands for the closemedium's "--delete "
        Lines kept_on_disk;  // files closed (and deleted only with delete_media)
        Lines logs;
    } cases[] = {
        {"PlainDisk",
         "guest-additions none\n",
         false,
         false,
         false,
         {nic, bw, hdc, check, unreg, "closemedium disk \"{S}/disk.vdi\" {D}"},
         {"disk.vdi"},
         {"Deregistering VM. (orvik_test_vm, slot#3)",
          "Removing network bandwidth throttle group from VM.",
          "Removing storage controller(s) from VM.", "Removing VM from VirtualBox.",
          "Removing virtual disk drive from VirtualBox."}},
        // No bandwidth groups on an old release.
        {"OldReleaseWithFloppy",
         "guest-additions none\nversion 4.2.0r80737\n",
         false,
         false,
         true,
         {hdc, fdc, check, unreg, "closemedium disk \"{S}/disk.vdi\" {D}",
          "closemedium floppy \"{S}/floppy.img\" {D}"},
         {"disk.vdi", "floppy.img"},
         {"Removing storage controller(s) from VM.", "Removing VM from VirtualBox.",
          "Removing virtual disk drive from VirtualBox.",
          "Removing virtual floppy disk from VirtualBox."}},
        {"IsoWithCacheDisk",
         "guest-additions none\n",
         true,
         true,
         false,
         {nic, bw, hdc, check, unreg, "closemedium dvd \"{S}/context.iso\" {D}",
          "closemedium disk \"{S}/cache.vdi\" {D}"},
         {"context.iso", "cache.vdi"},
         {"Removing virtual ISO 9660 disk from VirtualBox.",
          "Removing virtual cache disk from VirtualBox."}},
        {"IsoWithoutCacheDisk",
         "guest-additions none\n",
         true,
         false,
         false,
         {nic, bw, hdc, check, unreg, "closemedium dvd \"{S}/context.iso\" {D}"},
         {"context.iso"},
         {"Removing virtual ISO 9660 disk from VirtualBox."}},
    };
    // Without a client the job's media stay even when the caller asks for
    // their deletion; the floppy image, drennik's own, goes as ever.
    enum MODE { DELETING, KEEPING, STANDALONE };
    for (const Case& c : cases) {
        for (MODE mode : {DELETING, KEEPING, STANDALONE}) {
            const bool delete_media = mode != KEEPING;
            SCOPED_TRACE(std::string(c.name) + (mode == DELETING  ? " deleting"
                                                : mode == KEEPING ? " keeping"
                                                                  : " standalone"));
            // Each its own host: the media of one must not meet the next.
            Task t;
            t.vm.enable_isocontextualization = c.iso;
            t.vm.enable_cache_disk = c.cache;
            t.vm.enable_floppyio = c.floppy;
            t.vm.keep_media_files = mode == STANDALONE;
            t.host(c.conf);
            t.create();
            for (const std::string& f : c.kept_on_disk) {
                ASSERT_TRUE(exists(t.world.slot() + "/" + f)) << f;
            }
            auto deleted = [&](const std::string& what) {
                const bool floppy = what.find("floppy") != std::string::npos;
                return delete_media && (mode != STANDALONE || floppy);
            };

            const size_t from = t.world.replay().size();
            int rc = -1;
            std::string log =
                testutil::capture_stderr([&] { rc = t.vm.deregister_vm(delete_media); });
            EXPECT_EQ(rc, 0);
            Lines want;
            for (const std::string& l : c.commands) {
                want.push_back(replace_all(l, "{D}", deleted(l) ? "--delete " : ""));
            }
            EXPECT_EQ(t.commands_from(from), want);

            EXPECT_FALSE(t.registered(kVm));
            EXPECT_FALSE(exists(t.world.slot() + "/" + kVm + "/" + kVm + ".vbox"));
            EXPECT_EQ(t.hdds().find(t.world.slot()), std::string::npos) << t.hdds();
            Lines notes;
            for (const std::string& f : c.kept_on_disk) {
                EXPECT_EQ(exists(t.world.slot() + "/" + f), !deleted(f)) << f;
                if (mode == STANDALONE && !deleted(f)) {
                    notes.push_back(
                        "NOTE: No client (standalone run): the disk image is kept; closing medium "
                        "'" +
                        t.world.slot() + "/" + f + "' without deleting it.");
                }
            }
            // Best effort: nothing failed, and nothing would have been
            // reported if it had.
            EXPECT_EQ(log.find("Error in"), std::string::npos) << log;
            Lines messages = testutil::log_messages(log);
            Lines logged_notes;
            for (const std::string& m : messages) {
                if (m.compare(0, 16, "NOTE: No client ") == 0) logged_notes.push_back(m);
            }
            EXPECT_EQ(logged_notes, notes);
            auto at = messages.begin();
            for (const std::string& m : c.logs) {
                auto it = std::find(at, messages.end(), m);
                EXPECT_NE(it, messages.end()) << "missing or out of order: " << m << "\n" << log;
                if (it != messages.end()) at = it + 1;
            }
        }
    }
}

TEST(VboxRegister, DeregisterFailuresAreIgnoredAndNotReported) {
    Task t;
    t.host("guest-additions none\n");
    t.vm.vm_name = "orvik_never_made";
    int rc = -1;
    std::string log = testutil::capture_stderr([&] { rc = t.vm.deregister_vm(true); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(log.find("Error in"), std::string::npos) << log;
    // Every step was still tried.
    Lines cmds = t.commands_from(0);
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), "closemedium disk \"{S}/disk.vdi\" --delete "),
              cmds.end());
}

// A VM of an earlier run, under another name, still holds the task's disk:
// it is removed by its identifier, the image stays, and the task's VM can
// then be made on it.
TEST(VboxRegister, StaleHolderRemovedByIdentifierThenCreateProceeds) {
    Task t;
    t.host("guest-additions none\n");
    const char kOld[] = "orvik_earlier_run";
    for (const Lines& args : {
             Lines{"createvm", "--name", kOld, "--basefolder", t.world.slot(), "--register"},
             Lines{"storagectl", kOld, "--name", "Hard Disk Controller", "--add", "ide"},
             Lines{"storageattach", kOld, "--storagectl", "Hard Disk Controller", "--port", "0",
                   "--device", "0", "--type", "hdd", "--medium", t.world.slot() + "/disk.vdi"},
         }) {
        int status = -1;
        std::string out = t.world.vbm(args, &status);
        ASSERT_EQ(status, 0) << out;
    }
    const std::string uuid = t.info(kOld, "UUID");
    ASSERT_FALSE(uuid.empty());
    ASSERT_TRUE(t.vm.is_disk_image_registered());

    const size_t from = t.world.replay().size();
    int rc = -1;
    std::string log = testutil::capture_stderr([&] { rc = t.vm.deregister_stale_vm(); });
    EXPECT_EQ(rc, 0) << log;
    EXPECT_EQ(t.vm.vm_name, uuid);
    const std::string q = "\"" + uuid + "\" ";
    EXPECT_EQ(
        t.commands_from(from),
        (Lines{"showhdinfo \"{S}/disk.vdi\" ", "modifyvm " + q + "--nicbandwidthgroup1 none ",
               "bandwidthctl " + q + "remove \"" + uuid + "_net\" ",
               "storagectl " + q + "--name \"Hard Disk Controller\" --remove ",
               "showvminfo " + q + "--machinereadable ", "unregistervm " + q + "--delete ",
               "closemedium disk \"{S}/disk.vdi\" "}));
    EXPECT_FALSE(t.registered(kOld));
    EXPECT_TRUE(exists(t.world.slot() + "/disk.vdi"));
    EXPECT_EQ(t.hdds().find(t.world.slot()), std::string::npos) << t.hdds();

    t.create();
    EXPECT_EQ(t.vm.vm_name, kVm);
    EXPECT_EQ(t.info(kVm, "\"Hard Disk Controller-0-0\""), t.world.slot() + "/disk.vdi");
}

// The steps that detach the job's disk fail (a snapshot that cannot be
// deleted still holds the disk, a storage controller that cannot be
// removed keeps it attached): the VM must still go, but the disk image the
// job brought must not go with it, and the VM's settings file must, so
// that the next run creates the VM afresh instead of registering it again.
TEST(VboxRegister, FailedDetachStepsKeepTheJobsImage) {
    struct Case {
        const char* name;
        bool snapshot;  // a snapshot taken before, holding the disk
        const char* faults;
    } cases[] = {
        {"SnapshotNotDeleted", true, "fault \"snapshot * delete *\" always code 0x80004005\n"},
        {"ControllerNotRemoved", false, "fault \"storagectl * --remove*\" always code 0x80004005\n"},
        {"Both", true,
         "fault \"snapshot * delete *\" always code 0x80004005\n"
         "fault \"storagectl * --remove*\" always code 0x80004005\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Task t;
        t.host("guest-additions none\n");
        t.create();
        if (c.snapshot) {
            int status = -1;
            std::string out = t.world.vbm({"snapshot", kVm, "take", "orvik_60"}, &status);
            ASSERT_EQ(status, 0) << out;
        }
        t.world.sim_conf(std::string("guest-additions none\n") + c.faults);
        t.vm.vm_name = kVm;
        int rc = -1;
        std::string log = testutil::capture_stderr([&] { rc = t.vm.deregister_vm(false); });
        EXPECT_EQ(rc, 0);
        Lines cmds = t.commands_from(0);
        std::string info = log;
        for (const std::string& l : cmds)
            info += l + "\n";
        EXPECT_TRUE(exists(t.world.slot() + "/disk.vdi")) << info;
        EXPECT_FALSE(t.registered(kVm)) << info;
        EXPECT_FALSE(exists(t.world.slot() + "/" + kVm + "/" + kVm + ".vbox")) << info;
    }
}

// A contextualisation job without a cache disk, in a slot that also holds
// the default disk image (known to VirtualBox): the stale check must ask
// about a medium the job attaches, never about the empty cache-disk name,
// and the VM is then created.
TEST(VboxRegister, StaleCheckOfAContextualisationJobWithoutCacheDisk) {
    Task t;
    t.vm.enable_isocontextualization = true;
    t.vm.enable_cache_disk = false;
    t.vm.cache_disk_file = "";  // as the start-up leaves it
    t.host("guest-additions none\n");
    int status = -1;
    t.world.vbm({"showhdinfo", t.world.slot() + "/disk.vdi"}, &status);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(t.vm.is_disk_image_registered());

    const size_t from = t.world.replay().size();
    int rc = -1;
    std::string log = testutil::capture_stderr([&] { rc = t.vm.deregister_stale_vm(); });
    EXPECT_EQ(rc, 0) << log;
    for (const std::string& l : t.commands_from(from))
        EXPECT_EQ(l.find("\"{S}/\""), std::string::npos) << l;
    t.create();
    EXPECT_EQ(t.info(kVm, "\"Hard Disk Controller-0-0\""), t.world.slot() + "/context.iso");
}

// No VM holds the image: what is closed depends on the job, nothing is
// deleted, and a failing query ends it with its status.
TEST(VboxRegister, StaleImageWithoutHolder) {
    FakeClock clock;  // the runner's pauses cost nothing
    struct Case {
        const char* name;
        bool iso, cache, floppy;
        const char* query_file;  // made known to VirtualBox first; "" = absent
        int rc;                  // 1 = any failure
        Lines commands;
    } cases[] = {
        {"DiskAndFloppyClosed",
         false,
         false,
         true,
         "disk.vdi",
         0,
         {"showhdinfo \"{S}/disk.vdi\" ", "closemedium disk \"{S}/disk.vdi\" ",
          "closemedium floppy \"{S}/floppy.img\" "}},
        {"DiskOnlyClosed",
         false,
         false,
         false,
         "disk.vdi",
         0,
         {"showhdinfo \"{S}/disk.vdi\" ", "closemedium disk \"{S}/disk.vdi\" "}},
        // The cache disk is the hard disk such a job attaches: the one asked
        // about; and nothing is closed.
        {"ContextualisationWithCacheDiskLeavesAll",
         true,
         true,
         true,
         "cache.vdi",
         0,
         {"showhdinfo \"{S}/cache.vdi\" "}},
        // Without a cache disk the job attaches no hard disk: there is
        // nothing to ask about, whatever disk images the slot holds.
        {"ContextualisationWithoutCacheDiskAsksNothing", true, false, true, "disk.vdi", 0, {}},
        {"FailingQuery", false, false, true, "", 1,
         Lines(6, "showhdinfo \"{S}/disk.vdi\" ")},  // retried, then given up
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        backendtest::TaskWorld world;
        world.sim_conf("guest-additions none\n");
        vboxmanage::VBOX_VM vm;
        vm.clock = &clock;
        vm.vm_task_name = kVm;
        vm.disk_image_file = "disk.vdi";
        vm.cache_disk_file = "cache.vdi";
        vm.floppy_image_file = "floppy.img";
        vm.enable_isocontextualization = c.iso;
        vm.enable_cache_disk = c.cache;
        vm.enable_floppyio = c.floppy;
        if (*c.query_file) {
            world.guest_image(c.query_file, "boot 1\n");
            testutil::write_file(world.slot() + "/floppy.img", "");
            int status = -1;
            world.vbm({"showhdinfo", world.slot() + "/" + c.query_file}, &status);
            ASSERT_EQ(status, 0);
        }
        const std::string prefix = "VBoxManage -q ";
        const size_t from = world.replay().size();
        int rc = 0;
        std::string log = testutil::capture_stderr([&] { rc = vm.deregister_stale_vm(); });
        if (c.rc == 1) {
            EXPECT_NE(rc, 0);
            EXPECT_NE(log.find("Error in get HDD info for VM"), std::string::npos) << log;
        } else {
            EXPECT_EQ(rc, c.rc) << log;
        }
        Lines got;
        Lines all = world.replay();
        for (size_t i = from; i < all.size(); ++i) {
            got.push_back(replace_all(all[i].substr(prefix.size()), world.slot(), "{S}"));
        }
        EXPECT_EQ(got, c.commands);
        EXPECT_EQ(vm.vm_name, "");
        if (*c.query_file) {
            EXPECT_TRUE(exists(world.slot() + "/" + c.query_file));
        }
    }
}

}  // namespace
