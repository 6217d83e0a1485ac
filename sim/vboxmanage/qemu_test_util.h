// What the tests of the QEMU engine share: whether QEMU and the guest kit
// are here, what the guest runs under, and a fixture with a stand-in home,
// a shared folder and the calls that make, drive and read a machine.
#ifndef DRENNIK_SIM_QEMU_TEST_UTIL_H
#define DRENNIK_SIM_QEMU_TEST_UTIL_H

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "machine.h"
#include "sim_test_util.h"
#include "testutil.h"

namespace qemutest {

inline bool has(const std::string& text, const std::string& piece) {
    return text.find(piece) != std::string::npos;
}

// Why a real guest cannot run here; "" when it can.
inline std::string kit_missing() {
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
        if (::access((std::string(dir) + "qemu-system-x86_64").c_str(), X_OK) == 0) {
            std::string kit = simtest::sim_bin("../qemu-kit");
            struct stat st;
            if (::stat((kit + "/initramfs.cpio.gz").c_str(), &st) != 0)
                return "the guest kit is not built";
            return "";
        }
    }
    return "qemu-system-x86_64 is not installed";
}

// Software emulation unless DRENNIK_QEMU_ACCEL says otherwise.
inline std::string accel() {
    const char* a = std::getenv("DRENNIK_QEMU_ACCEL");
    return a && *a ? a : "tcg";
}

class QemuMachineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = kit_missing();
        if (!why.empty()) GTEST_SKIP() << why;
        shared_ = home_.base() + "/shared";
        ::mkdir(shared_.c_str(), 0755);
        home_.conf("engine qemu " + accel() + "\n" + extra_conf());
    }
    // sim.conf lines beside the engine's.
    virtual std::string extra_conf() const { return ""; }

    // A machine whose first disk holds `program` and whose "shared" is
    // shared_.
    void create(const std::string& name, const std::string& program) {
        disk_ = home_.base() + "/" + name + ".vdi";
        testutil::write_file(disk_, "#!sim-guest\n" + program);
        ok({"createvm", "--name", name, "--basefolder", home_.base(), "--register"});
        ok({"storagectl", name, "--name", kCtl, "--add", "sata", "--controller", "IntelAHCI"});
        ok({"storageattach", name, "--storagectl", kCtl, "--port", "0", "--device", "0",
            "--type", "hdd", "--medium", disk_});
        ok({"sharedfolder", "add", name, "--name", "shared", "--hostpath", shared_});
    }
    void ok(const std::vector<std::string>& args) {
        simtest::Run r = home_.vbm(args);
        EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err << r.out;
    }
    std::string state(const std::string& name) const {
        std::string out = "\n" + home_.vbm({"showvminfo", name, "--machinereadable"}).out;
        size_t p = out.find("\nVMState=\"");
        if (p == std::string::npos) return "";
        p += 10;
        return out.substr(p, out.find('"', p) - p);
    }
    bool wait_state(const std::string& name, const std::string& s) const {
        return testutil::wait_until([&] { return state(name) == s; }, 120);
    }
    std::string file(const std::string& f) const { return testutil::read_file(shared_ + "/" + f); }
    bool wait_file(const std::string& f, const std::string& content) const {
        return testutil::wait_until([&] { return file(f) == content; }, 120);
    }
    bool wait_file(const std::string& f) const {
        return testutil::wait_until(
            [&] { return ::access((shared_ + "/" + f).c_str(), F_OK) == 0; }, 180);
    }
    std::string log(const std::string& name) const {
        return testutil::read_file(home_.base() + "/" + name + "/Logs/VBox.log");
    }
    sim::Machine settings(const std::string& name) const {
        sim::Machine m;
        if (!m.load(home_.base() + "/" + name + "/" + name + ".vbox")) return sim::Machine();
        return m;
    }
    int vm_pid(const std::string& name) const { return settings(name).session_pid; }
    std::string uuid(const std::string& name) const { return settings(name).uuid; }

    static constexpr const char* kCtl = "Hard Disk Controller";
    simtest::SimHome home_;
    std::string shared_;
    std::string disk_;
};

}  // namespace qemutest

#endif  // DRENNIK_SIM_QEMU_TEST_UTIL_H
