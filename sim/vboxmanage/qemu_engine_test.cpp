// The VM stand-in with `engine qemu`: its states and log around a real
// guest. Skipped where QEMU or the guest kit is missing.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "floppy_channel.h"
#include "machine.h"
#include "sim_test_util.h"
#include "tcp_probe.h"
#include "qemu_test_util.h"
#include "testutil.h"

namespace {

using qemutest::accel;
using qemutest::has;

// Sum of the `c="N"` counters of debugvm statistics output.
double counter_sum(const std::string& out) {
    double sum = 0;
    for (size_t p = out.find("c=\""); p != std::string::npos; p = out.find("c=\"", p + 1))
        sum += std::atof(out.c_str() + p + 3);
    return sum;
}

// The child of `parent` whose command name starts with `comm`; 0 if none.
int child_named(int parent, const std::string& comm) {
    DIR* d = opendir("/proc");
    if (!d) return 0;
    int found = 0;
    while (dirent* e = readdir(d)) {
        int pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::string stat = testutil::read_file("/proc/" + std::to_string(pid) + "/stat");
        size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::string name = stat.substr(open + 1, close - open - 1);
        int ppid = std::atoi(stat.c_str() + close + 4);
        if (ppid == parent && name.compare(0, comm.size(), comm) == 0) found = pid;
    }
    closedir(d);
    return found;
}

// What `qemu-img` prints for these arguments (stdout and stderr).
std::string qemu_img(const std::vector<std::string>& args, const std::string& scratch) {
    std::string out = scratch + "/qemu-img.out";
    std::vector<std::string> all = {"qemu-img"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(127);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    return testutil::read_file(out);
}

// A guest that counts: it writes 1, 2, 3, ... into "count", one a second.
std::string counting_program(int upto) {
    std::string p;
    for (int i = 1; i <= upto; ++i)
        p += "write count " + std::to_string(i) + "\nsleep 1\n";
    return p + "sleep 600\n";
}

class QemuEngineTest : public qemutest::QemuMachineTest {
  protected:
    // The number of the image line `text` (1 = "#!sim-guest"), "" if none.
    std::string image_line(const std::string& text) const {
        std::string image = testutil::read_file(disk_);
        int number = 1;
        for (size_t pos = 0; pos < image.size(); ++number) {
            size_t end = image.find('\n', pos);
            if (end == std::string::npos) end = image.size();
            if (image.compare(pos, end - pos, text) == 0) return std::to_string(number);
            pos = end + 1;
        }
        return "";
    }
    // A floppy controller and a blank channel image in its drive.
    std::string add_floppy(const std::string& name) {
        std::string img = home_.base() + "/" + name + "-floppy.img";
        testutil::write_file(img, std::string(sim::floppy::IMAGE_SIZE, '\0'));
        ok({"storagectl", name, "--name", "Floppy Controller", "--add", "floppy"});
        ok({"storageattach", name, "--storagectl", "Floppy Controller", "--port", "0",
            "--device", "0", "--type", "fdd", "--medium", img});
        return img;
    }
    int count() const { return std::atoi(file("count").c_str()); }
    // Waits until the count reaches `n`; every value seen on the way is
    // kept in `seen`.
    bool wait_count(int n, std::vector<int>& seen) const {
        return testutil::wait_until(
            [&] {
                int c = count();
                if (c > 0 && (seen.empty() || seen.back() != c)) seen.push_back(c);
                return c >= n;
            },
            180);
    }
    // The snapshots in the machine's overlay, as qemu-img lists them (also
    // while QEMU has it open).
    std::string overlay_tags(const std::string& name) const {
        return qemu_img({"snapshot", "-l", "-U", home_.base() + "/" + name +
                                                   "/Snapshots/overlay.qcow2"},
                        home_.base());
    }
    std::string start(const std::string& name) {
        simtest::Run r;
        testutil::wait_until(
            [&] {
                r = home_.vbm({"startvm", name, "--type", "headless"});
                return r.status == 0;
            },
            30);
        EXPECT_EQ(r.status, 0) << r.err << r.out;
        return r.out;
    }
};

TEST_F(QemuEngineTest, RealGuestRunsPausesAndPowersItselfOff) {
    create("q", "boot 0.2\nlog up and running\nwrite a.txt one\\n\nsleep 4\n"
                "append a.txt two\\n\nbad statement\nsleep 1\npoweroff\n");
    std::string image = testutil::read_file(disk_);
    ok({"startvm", "q", "--type", "headless"});
    EXPECT_EQ(state("q"), "running");
    ASSERT_TRUE(wait_file("a.txt", "one\n")) << log("q");
    ok({"controlvm", "q", "pause"});
    EXPECT_EQ(state("q"), "paused");
    // The guest stands still: its next write waits for the resume.
    ::sleep(6);
    EXPECT_EQ(file("a.txt"), "one\n");
    ok({"controlvm", "q", "resume"});
    EXPECT_EQ(state("q"), "running");
    EXPECT_TRUE(wait_file("a.txt", "one\ntwo\n"));
    EXPECT_TRUE(wait_state("q", "poweroff")) << log("q");
    std::string l = log("q");
    EXPECT_TRUE(has(l, "QEMU: the guest runs under " + accel())) << l;
    EXPECT_TRUE(has(l, "VMMDev: Guest Log: up and running")) << l;
    // The line in the image as attached, which holds the identifier line
    // that registering it added: the simulated guest counts the same.
    EXPECT_TRUE(has(l, "GuestProgram: line " + image_line("bad statement") +
                           ": unknown statement 'bad'; statement skipped"))
        << l;
    // Each statement ran once.
    EXPECT_EQ(file("a.txt"), "one\ntwo\n");
    EXPECT_TRUE(has(l, "VMMDev: Guest requested power off")) << l;
    EXPECT_EQ(testutil::read_file(disk_), image) << "the attached disk was written";
}

TEST_F(QemuEngineTest, PoweroffEndsQemuAndAKilledQemuLeavesAborted) {
    create("q", "write up.txt x\nsleep 600\n");
    ok({"startvm", "q", "--type", "headless"});
    ASSERT_TRUE(wait_file("up.txt", "x")) << log("q");
    int vm = vm_pid("q");
    int qemu = child_named(vm, "qemu-system");
    ASSERT_GT(qemu, 0);
    ok({"controlvm", "q", "poweroff"});
    EXPECT_TRUE(wait_state("q", "poweroff"));
    EXPECT_TRUE(testutil::wait_until([&] { return ::kill(qemu, 0) != 0; }, 60));

    ::unlink((shared_ + "/up.txt").c_str());
    ASSERT_TRUE(testutil::wait_until(
        [&] { return home_.vbm({"startvm", "q", "--type", "headless"}).status == 0; }, 30));
    ASSERT_TRUE(wait_file("up.txt", "x")) << log("q");
    qemu = child_named(vm_pid("q"), "qemu-system");
    ASSERT_GT(qemu, 0);
    ASSERT_EQ(::kill(qemu, SIGKILL), 0);
    EXPECT_TRUE(wait_state("q", "aborted")) << log("q");
}

// The guest's service through the NAT forward, on the loopback address
// only; a forward whose host port is taken fails alone; the remote desktop
// on the first free port of its list; the cable pulled and put back; a
// rule added and removed while the machine runs.
TEST_F(QemuEngineTest, NatForwardsRemoteDesktopAndTheCable) {
    testutil::TakenPort busy, busy_vrde;
    ASSERT_GT(busy.port(), 0);
    ASSERT_GT(busy_vrde.port(), 0);
    int web = testutil::free_tcp_port();
    int vrde = testutil::free_tcp_port();
    ASSERT_GE(vrde, 5900) << "the system's free ports lie below QEMU's VNC range";
    const std::string text = "hello from the real guest";
    create("n", "serve 80 " + text + "\\n\nsleep 600\n");
    ok({"modifyvm", "n", "--natpf1", "web,tcp,," + std::to_string(web) + ",,80", "--natpf1",
        "busy,tcp,127.0.0.1," + std::to_string(busy.port()) + ",,81", "--vrde", "on", "--vrdeport",
        std::to_string(busy_vrde.port()) + "," + std::to_string(vrde), "--vrdeaddress",
        "127.0.0.1"});
    ok({"startvm", "n", "--type", "headless"});
    auto answers = [&] { return testutil::tcp_read(web, 5) == text + "\n"; };
    ASSERT_TRUE(testutil::wait_until(answers, 240)) << log("n");
    EXPECT_EQ(testutil::tcp_listen_addresses(web), std::vector<std::string>{"127.0.0.1"});
    std::string l = log("n");
    EXPECT_TRUE(
        has(l, "NAT: set redirect TCP host 127.0.0.1:" + std::to_string(web) + " => guest port 80"))
        << l;
    EXPECT_TRUE(has(l, "NAT: failed to redirect TCP 127.0.0.1:" + std::to_string(busy.port()) +
                           " -> guest port 81 (Address already in use)"))
        << l;
    EXPECT_TRUE(has(l, "VRDP: TCP server listening on port " + std::to_string(vrde) + ".")) << l;
    EXPECT_EQ(testutil::tcp_read(vrde, 10).substr(0, 4), "RFB ");

    // The guest counted what it sent and received.
    EXPECT_TRUE(testutil::wait_until(
        [&] {
            return counter_sum(home_
                                   .vbm({"debugvm", "n", "statistics", "--pattern",
                                         "/Devices/*/TransmitBytes"})
                                   .out) > 0;
        },
        60));

    ok({"controlvm", "n", "setlinkstate1", "off"});
    EXPECT_EQ(testutil::tcp_read(web, 5), "");
    ok({"controlvm", "n", "setlinkstate1", "on"});
    EXPECT_TRUE(testutil::wait_until(answers, 120)) << log("n");
    l = log("n");
    EXPECT_TRUE(has(l, "e1000#0: link down")) << l;
    EXPECT_TRUE(has(l, "e1000#0: link up")) << l;

    // Rules added and removed while the guest runs.
    int live = testutil::free_tcp_port();
    ok({"controlvm", "n", "natpf1", "live,tcp,127.0.0.1," + std::to_string(live) + ",,80"});
    EXPECT_TRUE(
        testutil::wait_until([&] { return testutil::tcp_read(live, 5) == text + "\n"; }, 60))
        << log("n");
    ok({"controlvm", "n", "natpf1", "delete", "live"});
    EXPECT_EQ(testutil::tcp_read(live, 5), "");
    ok({"controlvm", "n", "poweroff"});
    EXPECT_TRUE(wait_state("n", "poweroff"));
}

// A machine started with its cable out: the guest serves, nobody gets an
// answer until the cable is in. A remote-desktop port that is taken fails
// as the stand-in's own server fails it, and the machine runs on.
TEST_F(QemuEngineTest, CableOutAtStartAndATakenRemoteDesktopPort) {
    testutil::TakenPort busy_vrde;
    ASSERT_GT(busy_vrde.port(), 0);
    int web = testutil::free_tcp_port();
    create("c", "serve 8080 still here\nwrite up.txt x\nsleep 600\n");
    ok({"modifyvm", "c", "--natpf1", "web,tcp,127.0.0.1," + std::to_string(web) + ",,8080",
        "--cableconnected1", "off", "--vrde", "on", "--vrdeport", std::to_string(busy_vrde.port()),
        "--vrdeaddress", "127.0.0.1"});
    ok({"startvm", "c", "--type", "headless"});
    ASSERT_TRUE(wait_file("up.txt", "x")) << log("c");
    EXPECT_EQ(testutil::tcp_read(web, 5), "");
    EXPECT_EQ(state("c"), "running");
    EXPECT_TRUE(has(log("c"), "VRDP: TCP server failed to listen on port(s) " +
                                  std::to_string(busy_vrde.port()) + " (Address already in use)"))
        << log("c");
    ok({"controlvm", "c", "setlinkstate1", "on"});
    EXPECT_TRUE(
        testutil::wait_until([&] { return testutil::tcp_read(web, 5) == "still here"; }, 120))
        << log("c");
    ok({"controlvm", "c", "poweroff"});
    EXPECT_TRUE(wait_state("c", "poweroff"));
}

}  // namespace

namespace {

std::string seen_text(const std::vector<int>& seen) {
    std::string t;
    for (int v : seen)
        t += std::to_string(v) + " ";
    return t;
}

// A saved machine holds the guest's memory in its overlay: the next start
// resumes it, and the count goes on from where it stood. The saved state is
// used up by that; discarding another one makes the next start boot afresh.
TEST_F(QemuEngineTest, SavedStateResumesTheGuestAndDiscardingItBootsAfresh) {
    create("q", counting_program(200));
    std::string image = testutil::read_file(disk_);
    start("q");
    std::vector<int> seen;
    ASSERT_TRUE(wait_count(3, seen)) << log("q");
    simtest::Run r = home_.vbm({"controlvm", "q", "savestate"});
    ASSERT_EQ(r.status, 0) << r.err << log("q");
    EXPECT_EQ(state("q"), "saved");
    int before = count();
    EXPECT_NE(overlay_tags("q").find("saved-"), std::string::npos) << overlay_tags("q");
    // Standing still while saved.
    ::sleep(3);
    EXPECT_EQ(count(), before);

    start("q");
    seen.clear();
    ASSERT_TRUE(wait_count(before + 2, seen)) << log("q");
    EXPECT_GE(seen.front(), before) << seen_text(seen) << log("q");
    EXPECT_LE(seen.front(), before + 1) << seen_text(seen);
    EXPECT_TRUE(has(log("q"), "QEMU: the guest resumes from the overlay's snapshot 'saved-"))
        << log("q");
    EXPECT_TRUE(testutil::wait_until(
        [&] { return overlay_tags("q").find("saved-") == std::string::npos; }, 60))
        << overlay_tags("q");

    ok({"controlvm", "q", "savestate"});
    EXPECT_EQ(state("q"), "saved");
    ok({"discardstate", "q"});
    EXPECT_EQ(state("q"), "poweroff");
    EXPECT_EQ(overlay_tags("q").find("saved-"), std::string::npos) << overlay_tags("q");
    ::unlink((shared_ + "/count").c_str());
    start("q");
    seen.clear();
    ASSERT_TRUE(wait_count(2, seen)) << log("q");
    EXPECT_EQ(seen.front(), 1) << seen_text(seen);
    EXPECT_EQ(testutil::read_file(disk_), image) << "the attached disk was written";
}

// A snapshot of the running guest keeps its memory under a tag of its
// uuid while the guest runs on. After the VM process is killed, restoring
// the snapshot leaves the machine saved at it, and the start goes on from
// the snapshot's count. Deleting a snapshot drops its tag, online through
// QEMU and offline from the image.
TEST_F(QemuEngineTest, SnapshotWithMemoryIsRestoredAfterAKillAndDeletedWithItsTag) {
    create("q", counting_program(200));
    start("q");
    std::vector<int> seen;
    ASSERT_TRUE(wait_count(3, seen)) << log("q");
    int low = count();
    simtest::Run take = home_.vbm({"snapshot", "q", "take", "first", "--live"});
    ASSERT_EQ(take.status, 0) << take.err << log("q");
    int high = count();
    const std::string marker = "Snapshot taken. UUID: ";
    size_t at = take.out.find(marker);
    ASSERT_NE(at, std::string::npos) << take.out;
    std::string uuid = take.out.substr(at + marker.size(), 36);
    EXPECT_NE(overlay_tags("q").find("snap-" + uuid), std::string::npos) << overlay_tags("q");
    EXPECT_EQ(state("q"), "running");
    ASSERT_TRUE(wait_count(high + 3, seen)) << "the guest did not run on\n" << log("q");

    int vm = vm_pid("q");
    ASSERT_GT(vm, 0);
    ASSERT_EQ(::kill(vm, SIGKILL), 0);
    ASSERT_TRUE(wait_state("q", "aborted")) << state("q");
    int at_kill = count();
    simtest::Run restore;
    ASSERT_TRUE(testutil::wait_until(
        [&] {
            restore = home_.vbm({"snapshot", "q", "restorecurrent"});
            return restore.status == 0;
        },
        30))
        << restore.err;
    EXPECT_EQ(state("q"), "saved");
    start("q");
    // The count comes back to the snapshot's and goes on from there.
    ASSERT_TRUE(testutil::wait_until(
        [&] {
            int c = count();
            return c > low && c <= high + 1;
        },
        180))
        << "count " << count() << ", snapshot between " << low << " and " << high << ", killed at "
        << at_kill << "\n"
        << log("q");
    seen.clear();
    ASSERT_TRUE(wait_count(high + 3, seen)) << log("q");
    EXPECT_GT(seen.front(), low) << seen_text(seen);
    // The snapshot's memory stays for the snapshot.
    EXPECT_NE(overlay_tags("q").find("snap-" + uuid), std::string::npos) << overlay_tags("q");

    ok({"snapshot", "q", "delete", uuid});
    EXPECT_EQ(overlay_tags("q").find("snap-" + uuid), std::string::npos) << overlay_tags("q");
    EXPECT_EQ(home_.vbm({"snapshot", "q", "list"}).out,
              "This machine does not have any snapshots\n");

    simtest::Run second = home_.vbm({"snapshot", "q", "take", "second"});
    ASSERT_EQ(second.status, 0) << second.err;
    std::string uuid2 = second.out.substr(second.out.find(marker) + marker.size(), 36);
    EXPECT_NE(overlay_tags("q").find("snap-" + uuid2), std::string::npos);
    EXPECT_NE(home_.vbm({"snapshot", "q", "list"}).out.find("Name: second (UUID: " + uuid2 + ") *"),
              std::string::npos);
    ok({"controlvm", "q", "poweroff"});
    ASSERT_TRUE(wait_state("q", "poweroff"));
    ok({"snapshot", "q", "delete", "second"});
    EXPECT_EQ(overlay_tags("q").find("snap-"), std::string::npos) << overlay_tags("q");
}

// A guest that changes its share all the time has it mounted most of the
// time, which QEMU will not save: the save waits for a moment between two
// changes, and the resumed guest appends on from where it stood, each
// number once.
TEST_F(QemuEngineTest, SaveWaitsForTheGuestToGiveItsShareUp) {
    const int kLast = 300;
    std::string program;
    for (int i = 1; i <= kLast; ++i)
        program += "append busy.txt " + std::to_string(i) + "\\n\n";
    create("q", program + "sleep 600\n");
    start("q");
    auto lines = [&] {
        std::string text = file("busy.txt");
        return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    };
    ASSERT_TRUE(testutil::wait_until([&] { return lines() >= 5; }, 180)) << log("q");
    simtest::Run r = home_.vbm({"controlvm", "q", "savestate"});
    ASSERT_EQ(r.status, 0) << r.err << log("q");
    EXPECT_EQ(state("q"), "saved");
    size_t at_save = lines();
    start("q");
    ASSERT_TRUE(testutil::wait_until([&] { return lines() >= at_save + 5; }, 180)) << log("q");
    std::string got = file("busy.txt");
    std::string want;
    for (size_t i = 1; want.size() < got.size(); ++i)
        want += std::to_string(i) + "\n";
    EXPECT_EQ(got, want.substr(0, got.size())) << log("q");
    EXPECT_TRUE(has(log("q"), "QEMU: the guest resumes from the overlay's snapshot 'saved-"));
}

// The overlay and QEMU's log are the machine's own files: deleting the
// machine removes them with its folder.
TEST_F(QemuEngineTest, DeletingTheMachineRemovesItsOverlay) {
    create("q", "write up.txt x\nsleep 600\n");
    start("q");
    ASSERT_TRUE(wait_file("up.txt", "x")) << log("q");
    ok({"controlvm", "q", "savestate"});
    std::string folder = home_.base() + "/q";
    struct stat st;
    ASSERT_EQ(::stat((folder + "/Snapshots/overlay.qcow2").c_str(), &st), 0);
    ASSERT_TRUE(testutil::wait_until(
        [&] { return home_.vbm({"unregistervm", "q", "--delete"}).status == 0; }, 30));
    EXPECT_NE(::stat(folder.c_str(), &st), 0) << "the machine folder is left";
}

TEST_F(QemuEngineTest, GuestTakesTheHostsFloppyMessagesFromItsDrive) {
    create("f", "floppy first.txt\nsleep 10\nfloppy second.txt\nfloppy third.txt\n"
                "write end.txt x\nsleep 600\n");
    std::string img = add_floppy("f");
    std::string error;
    // The largest message, and zeros in its area past it.
    std::string first(sim::floppy::MAX_MESSAGE, 'a');
    first.replace(0, 20, "line one\nline two\t\n");
    ASSERT_TRUE(sim::floppy::put_message(img, sim::floppy::Side::Host, first, error)) << error;
    ok({"startvm", "f", "--type", "headless"});
    ASSERT_TRUE(wait_file("first.txt", first)) << log("f");
    // Taken: the guest cleared the control byte on the image itself.
    std::string text;
    EXPECT_FALSE(sim::floppy::take_message(img, sim::floppy::Side::Guest, text, error));
    EXPECT_TRUE(has(error, "no message is pending")) << error;
    // A message written while the guest runs reaches it, not what its
    // drive read before.
    ASSERT_TRUE(sim::floppy::put_message(img, sim::floppy::Side::Host, "later", error)) << error;
    ASSERT_TRUE(wait_file("end.txt", "x")) << log("f");
    EXPECT_EQ(file("second.txt"), "later");
    std::string l = log("f");
    EXPECT_TRUE(has(l, "GuestProgram: line " + image_line("floppy third.txt") +
                           ": floppy third.txt: no message is pending"))
        << l;
    EXPECT_EQ(testutil::read_file(img).size(), sim::floppy::IMAGE_SIZE);
    ok({"controlvm", "f", "poweroff"});
}

TEST_F(QemuEngineTest, FloppyStatementsWithoutAFloppyFail) {
    create("n", "boot 0.1\nfloppy a.txt\nwrite end.txt x\nsleep 600\n");
    ok({"startvm", "n", "--type", "headless"});
    ASSERT_TRUE(wait_file("end.txt", "x")) << log("n");
    std::string l = log("n");
    EXPECT_TRUE(has(l, "GuestProgram: line " + image_line("floppy a.txt") +
                           ": floppy a.txt: the machine has no floppy disk"))
        << l;
    // The driver that found no drive is no error of the guest.
    EXPECT_FALSE(has(l, "line 0:")) << l;
    EXPECT_NE(::access((shared_ + "/a.txt").c_str(), F_OK), 0);
    ok({"controlvm", "n", "poweroff"});
}

TEST_F(QemuEngineTest, CrashPanicsTheGuestKernelAndTheMachineIsAborted) {
    // A log line that only says so is no panic.
    create("c", "log Kernel panic - not syncing: only words\nsleep 2\nwrite up.txt x\n"
                "crash\nwrite after.txt x\n");
    ok({"startvm", "c", "--type", "headless"});
    ASSERT_TRUE(wait_file("up.txt", "x")) << log("c");
    EXPECT_TRUE(wait_state("c", "aborted")) << log("c");
    std::string l = log("c");
    EXPECT_TRUE(has(l, "Kernel panic - not syncing")) << l;
    EXPECT_TRUE(has(l, "QEMU: the guest's kernel panicked")) << l;
    EXPECT_FALSE(has(l, "VMMDev: Guest requested power off")) << l;
    EXPECT_NE(::access((shared_ + "/after.txt").c_str(), F_OK), 0);
}

}  // namespace

namespace {

// The floppy image is written in place, as the host's side of the channel
// reads and writes it: it is not in a saved state, yet the machine that
// has one saves, resumes and takes snapshots as any other.
TEST_F(QemuEngineTest, MachineWithAFloppySavesAndResumesItsGuest) {
    create("f", counting_program(200));
    add_floppy("f");
    start("f");
    std::vector<int> seen;
    ASSERT_TRUE(wait_count(3, seen)) << log("f");
    simtest::Run r = home_.vbm({"controlvm", "f", "savestate"});
    ASSERT_EQ(r.status, 0) << r.err << log("f");
    EXPECT_EQ(state("f"), "saved");
    int before = count();
    EXPECT_NE(overlay_tags("f").find("saved-"), std::string::npos) << overlay_tags("f");

    start("f");
    seen.clear();
    ASSERT_TRUE(wait_count(before + 2, seen)) << log("f");
    EXPECT_GE(seen.front(), before) << seen_text(seen) << log("f");
    EXPECT_LE(seen.front(), before + 1) << seen_text(seen);
    EXPECT_TRUE(has(log("f"), "QEMU: the guest resumes from the overlay's snapshot 'saved-"))
        << log("f");
    EXPECT_TRUE(testutil::wait_until(
        [&] { return overlay_tags("f").find("saved-") == std::string::npos; }, 60))
        << overlay_tags("f");
    ok({"controlvm", "f", "poweroff"});
    EXPECT_TRUE(wait_state("f", "poweroff"));
}

TEST_F(QemuEngineTest, MachineWithAFloppyTakesAndDeletesALiveSnapshot) {
    create("f", counting_program(200));
    add_floppy("f");
    start("f");
    std::vector<int> seen;
    ASSERT_TRUE(wait_count(3, seen)) << log("f");
    simtest::Run take = home_.vbm({"snapshot", "f", "take", "first", "--live"});
    ASSERT_EQ(take.status, 0) << take.err << log("f");
    int high = count();
    const std::string marker = "Snapshot taken. UUID: ";
    size_t at = take.out.find(marker);
    ASSERT_NE(at, std::string::npos) << take.out;
    std::string uuid = take.out.substr(at + marker.size(), 36);
    EXPECT_NE(overlay_tags("f").find("snap-" + uuid), std::string::npos) << overlay_tags("f");
    EXPECT_EQ(state("f"), "running");
    ASSERT_TRUE(wait_count(high + 3, seen)) << "the guest did not run on\n" << log("f");

    ok({"snapshot", "f", "delete", uuid});
    EXPECT_EQ(overlay_tags("f").find("snap-" + uuid), std::string::npos) << overlay_tags("f");
    EXPECT_EQ(state("f"), "running");
    ok({"controlvm", "f", "poweroff"});
    EXPECT_TRUE(wait_state("f", "poweroff"));
}

}  // namespace
