// The job checker over job directories of the test's own: each kind of
// fault gives its finding (severity, where, element), the plan is the back
// end's own creation for the version asked, and the program's exit status
// and JSON say the same. Nothing is ever written into the job directory.
#include "job_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "json.h"
#include "testutil.h"

namespace {

// A job directory: the job file's body inside <vbox_job>, and other files.
struct JobDir {
    testutil::TempDir dir;
    // By default the directory gets a small vm_image.vdi; a case that wants the disk image missing
    // passes an empty map. With raw set, body is the whole job file, which lets a case break the
    // root element itself.
    explicit JobDir(const std::string& body,
                    const std::map<std::string, std::string>& files = {{"vm_image.vdi", "disk"}},
                    bool raw = false) {
        testutil::write_file(path("vbox_job.xml"),
                             raw ? body : "<vbox_job>\n" + body + "</vbox_job>\n");
        for (const auto& f : files)
            testutil::write_file(path(f.first), f.second);
    }
    std::string path(const std::string& name) const { return dir.path() + "/" + name; }
};

// Starts from a fresh result each time, because check_job adds to the findings it is given and
// does not clear them.
CHECK_RESULT check(const JobDir& d, const CHECK_OPTIONS& options = CHECK_OPTIONS()) {
    CHECK_RESULT r;
    check_job(d.dir.path(), options, r);
    return r;
}

// The parts of a finding that a case pins down. The message is left out, so its wording can change
// without touching the table.
struct Want {
    CHECK_SEVERITY severity;
    std::string file;
    int line;
    std::string element;
};

std::string show(const CHECK_RESULT& r) {
    std::string s;
    for (const CHECK_FINDING& f : r.findings)
        s += format_finding(f) + "\n";
    return s;
}

// Looks for one finding that matches in all four fields; its position in the list and any other
// findings do not matter.
bool found(const CHECK_RESULT& r, const Want& w) {
    for (const CHECK_FINDING& f : r.findings) {
        if (f.severity == w.severity && f.file == w.file && f.line == w.line &&
            f.element == w.element) {
            return true;
        }
    }
    return false;
}

const char kGood[] =
    "<os_name>Linux26</os_name>\n"                                // 2
    "<memory_size_mb>256</memory_size_mb>\n"                      // 3
    "<enable_shared_directory/>\n"                                // 4
    "<completion_trigger_file>done</completion_trigger_file>\n";  // 5

TEST(DrennikCheck, EachFaultGivesItsFinding) {
    const CHECK_SEVERITY E = CHECK_ERROR, W = CHECK_WARNING;
    const std::string good = kGood;
    const struct {
        const char* name;
        std::string body;
        // Names and contents of the files beside vbox_job.xml. Contents matter for the soft-link
        // case, where vm_image.vdi exists but names a target that does not.
        std::map<std::string, std::string> files;
        std::vector<Want> want;
        bool raw = false;
    } cases[] = {
        {"not a number",
         good + "<memory_size_mb>\nlots</memory_size_mb>\n",
         {{"vm_image.vdi", "d"}},
         {{E, "vbox_job.xml", 6, "memory_size_mb"}}},
        {"bool written as a word",
         good + "<enable_network>true</enable_network>\n",
         {{"vm_image.vdi", "d"}},
         {{E, "vbox_job.xml", 6, "enable_network"}}},
        {"misspelt element",
         good + "<enable_netwrk/>\n",
         {{"vm_image.vdi", "d"}},
         {{W, "vbox_job.xml", 6, "enable_netwrk"}}},
        {"no memory",
         "<os_name>Linux26</os_name>\n",
         {{"vm_image.vdi", "d"}},
         {{E, "vbox_job.xml", 0, "memory_size_mb"}}},
        {"memory beyond the range",
         good + "<memory_size_mb>4194304</memory_size_mb>\n",
         {{"vm_image.vdi", "d"}},
         {{E, "vbox_job.xml", 6, "memory_size_mb"}}},
        {"malformed OS type",
         good + "<os_name>Linux 2.6</os_name>\n",
         {{"vm_image.vdi", "d"}},
         {{E, "vbox_job.xml", 6, "os_name"}}},
        {"unknown bus and a chipset of another bus",
         good + "<vm_disk_controller_type>nvme</vm_disk_controller_type>\n"
                "<vm_disk_controller_model>IntelAhci</vm_disk_controller_model>\n",
         {{"vm_image.vdi", "d"}},
         {{E, "vbox_job.xml", 6, "vm_disk_controller_type"}}},
        {"chipset of another bus",
         good + "<vm_disk_controller_type>sata</vm_disk_controller_type>\n",
         {{"vm_image.vdi", "d"}},
         {{E, "vbox_job.xml", 0, "vm_disk_controller_model"}}},
        {"names that leave shared",
         good + "<completion_trigger_file>../done</completion_trigger_file>\n"
                "<copy_to_shared>/etc/passwd</copy_to_shared>\n",
         {{"vm_image.vdi", "d"}},
         {{E, "vbox_job.xml", 6, "completion_trigger_file"},
          {E, "vbox_job.xml", 7, "copy_to_shared"}}},
        {"upload name too long for its request",
         good + "<intermediate_upload_file>" + std::string(250, 'u') +
             "</intermediate_upload_file>\n",
         {{"vm_image.vdi", "d"}},
         {{E, "vbox_job.xml", 6, "intermediate_upload_file"}}},
        {"upload name with a directory",
         good + "<intermediate_upload_file>a/b</intermediate_upload_file>\n",
         {{"vm_image.vdi", "d"}},
         {{E, "vbox_job.xml", 6, "intermediate_upload_file"}}},
        {"no disk image", good, {}, {{E, "vm_image.vdi", 0, ""}}},
        {"disk image as a soft-link file",
         good,
         {{"vm_image.vdi", "<soft_link>/nonexistent/vm_image.vdi</soft_link>\n"}},
         {{E, "vm_image.vdi", 0, ""}}},
        {"ISO and cache disk missing",
         good + "<enable_isocontextualization/>\n<enable_cache_disk/>\n",
         {},
         {{E, "vm_isocontext.iso", 0, "enable_isocontextualization"},
          {E, "vm_cache.vdi", 0, "enable_cache_disk"}}},
        {"cache disk without ISO",
         good + "<enable_cache_disk/>\n",
         {{"vm_image.vdi", "d"}},
         {{W, "vbox_job.xml", 6, "enable_cache_disk"}}},
        {"file to copy missing",
         good + "<copy_to_shared>input.dat</copy_to_shared>\n",
         {{"vm_image.vdi", "d"}},
         {{E, "vbox_job.xml", 6, "copy_to_shared"}}},
        {"scratch and triggers without shared",
         "<os_name>Linux26</os_name>\n<memory_size_mb>256</memory_size_mb>\n"
         "<enable_scratch_directory/>\n<trickle_trigger_file>t</trickle_trigger_file>\n",
         {{"vm_image.vdi", "d"}},
         {{W, "vbox_job.xml", 4, "enable_scratch_directory"},
          {E, "vbox_job.xml", 5, "trickle_trigger_file"}}},
        {"bridged without network",
         good + "<network_bridged_mode/>\n",
         {{"vm_image.vdi", "d"}},
         {{W, "vbox_job.xml", 6, "network_bridged_mode"}}},
        {"forwards past the last port",
         good + "<enable_network/>\n<port_forward><host_port>65535</host_port>"
                "<guest_port>80</guest_port><nports>3</nports></port_forward>\n",
         {{"vm_image.vdi", "d"}},
         {{W, "vbox_job.xml", 7, "port_forward"}}},
        {"forward without host port",
         good + "<enable_network/>\n<port_forward>\n<guest_port>80</guest_port>\n</port_forward>\n",
         {{"vm_image.vdi", "d"}},
         {{E, "vbox_job.xml", 9, "port_forward"}}},
        {"ends before its first checkpoint",
         good + "<job_duration>60</job_duration>\n",
         {{"vm_image.vdi", "d"}},
         {{W, "vbox_job.xml", 6, "job_duration"}}},
        {"not a job file",
         "<?xml version=\"1.0\"?>\n<vbox_jobs/>\n",
         {{"vm_image.vdi", "d"}},
         {{E, "vbox_job.xml", 2, ""}},
         true},
        {"no end tag",
         "<vbox_job>\n" + good,
         {{"vm_image.vdi", "d"}},
         {{E, "vbox_job.xml", 5, ""}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JobDir d(c.body, c.files, c.raw);
        CHECK_RESULT r = check(d);
        bool error = false;
        for (const Want& w : c.want) {
            EXPECT_TRUE(found(r, w)) << check_severity_name(w.severity) << " " << w.file << ":"
                                     << w.line << " <" << w.element << "> not among\n"
                                     << show(r);
            // One wanted error is enough to make the job one that will not run.
            error = error || w.severity == CHECK_ERROR;
        }
        // Catches stray errors in the cases that want only warnings: there error stays false, so
        // will_run must be true and a single unexpected error fails the case. Extra warnings or
        // notes pass.
        EXPECT_EQ(r.will_run(), !error) << show(r);
    }
}

TEST(DrennikCheck, AGoodJobHasNothingToSay) {
    JobDir d(kGood);
    CHECK_RESULT r = check(d);
    // Notes are allowed on a good job; a warning already fails the test, although will_run would
    // accept it.
    for (const CHECK_FINDING& f : r.findings) {
        EXPECT_EQ(f.severity, CHECK_NOTE) << format_finding(f);
    }
    EXPECT_TRUE(r.will_run());
    EXPECT_FALSE(r.plan.empty());
}

// The plan is the back end's creation: for 6.1 the remote-desktop server
// is the extension pack's, which creation asks about and names; from 7.2.6
// it ships with VirtualBox.
TEST(DrennikCheck, PlanFollowsTheVersion) {
    // Adds networking, remote desktop and one forwarded guest port to the basic job, so that the
    // plan contains the commands for each of them.
    JobDir d(std::string(kGood) +
             "<enable_network/>\n<enable_remotedesktop/>\n"
             "<pf_guest_port>80</pf_guest_port>\n");
    // Ends in a space because options follow it directly. The commands are compared as whole
    // strings, so the spaces at their ends count too.
    const std::string vm = "\"orvik_{result}\" ";
    const std::string mod = "VBoxManage -q modifyvm " + vm;
    // Builds the expected list for one version; pack says whether remote desktop comes from the
    // extension pack. The values follow from the job above: 256 is its memory_size_mb, and port 80
    // in the natpf1 rule its pf_guest_port.
    auto plan = [&](bool pack) {
        std::vector<std::string> p = {
            "VBoxManage -q createvm --name \"orvik_{result}\" --basefolder \"{slot}\" --ostype "
            "\"Linux26\" --register",
            mod + "--description \"{result}\"",
            mod + "--memory 256",
            mod + "--cpus 1",
            mod + "--acpi on --ioapic on ",
            mod + "--boot1 disk --boot2 dvd --boot3 none --boot4 none ",
            mod + "--nic1 nat --natdnsproxy1 on --cableconnected1 off ",
            mod + "--cableconnected1 on ",
            mod + "--usb off ",
            mod + "--uart1 off --uart2 off ",
            mod + "--lpt1 off --lpt2 off ",
            mod + "--audio none ",
            mod + "--clipboard-mode disabled ",
            mod + "--drag-and-drop disabled ",
            "VBoxManage -q storagectl " + vm +
                "--name \"Hard Disk Controller\" --add \"ide\" --controller \"PIIX4\" ",
            "VBoxManage -q storageattach " + vm +
                "--storagectl \"Hard Disk Controller\" --port 0 --device 0 --type hdd --setuuid "
                "\"\" --medium \"{slot}/vm_image.vdi\"",
            "VBoxManage -q storageattach " + vm +
                "--storagectl \"Hard Disk Controller\" --port 1 --device 0 --type dvddrive "
                "--medium \"{guest_additions_iso}\"",
            "VBoxManage -q bandwidthctl " + vm +
                "add \"orvik_{result}_net\" --type network --limit 1024G ",
            mod + "--nicbandwidthgroup1 \"orvik_{result}_net\"",
            mod + "--natpf1 \",tcp,127.0.0.1,{free_port},,80\"",
        };
        // The question about extension packs comes right before the command that depends on the
        // answer. The later version has neither this line nor --vrdeextpack.
        if (pack) p.push_back("VBoxManage -q list extpacks");
        p.push_back(mod + "--vrde on " + (pack ? "--vrdeextpack default " : "") +
                    "--vrdeauthlibrary default --vrdeauthtype null --vrdeaddress 127.0.0.1 "
                    "--vrdeport {free_port}");
        p.push_back("VBoxManage -q sharedfolder add " + vm +
                    "--name \"shared\" --hostpath \"{slot}/shared\"");
        return p;
    };
    // One version on each side of the change in where the remote-desktop server comes from.
    for (const char* version : {"6.1.50", "7.2.6"}) {
        SCOPED_TRACE(version);
        CHECK_OPTIONS o;
        o.vbox_version = version;
        CHECK_RESULT r = check(d, o);
        EXPECT_EQ(r.vbox_version, version);
        // Compares the whole list, so a command that is missing, added or out of order fails.
        EXPECT_EQ(r.plan, plan(std::string(version) == "6.1.50"));
    }
    // With no version in the options, check_job falls back to the newest one the back end knows.
    CHECK_RESULT newest = check(d);
    EXPECT_EQ(newest.vbox_version, newest_known_vbox_version());
}

// Everything in the job directory, with size and modification time.
std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> out;
    // A directory that cannot be opened gives an empty map. Subdirectories are not entered; they
    // count through their own size and time.
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        // The entry "." is kept on purpose: creating or removing a file changes the directory's
        // own modification time, so a file that was written and deleted again can still show.
        if (std::string(e->d_name) == "..") continue;  // the parent is not the job's
        struct stat st;
        std::string p = dir + "/" + e->d_name;
        // lstat describes a symbolic link itself, not its target.
        if (lstat(p.c_str(), &st) != 0) continue;
        out[e->d_name] = std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) +
                         "." + std::to_string(st.st_mtim.tv_nsec);
    }
    closedir(d);
    return out;
}

TEST(DrennikCheck, NeverWritesIntoTheJobDirectory) {
    // Floppy, shared and scratch directories, copies: every feature that
    // makes creation or the start-up write a file.
    JobDir d(std::string(kGood) +
                 "<enable_floppyio/>\n<enable_scratch_directory/>\n"
                 "<copy_to_shared>in.dat</copy_to_shared>\n",
             {{"vm_image.vdi", "d"}, {"in.dat", "x"}});
    // Taken after JobDir has written its files and before the check, so a difference can come only
    // from what happens in between.
    const auto before = snapshot(d.dir.path());
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof(here)), nullptr);
    // The check changes the working directory while planning, so a file written under a relative
    // name before or after that would land here.
    const auto here_before = snapshot(here);
    CHECK_RESULT r = check(d);
    // The job has to pass, otherwise an unchanged directory could just mean that the check gave up
    // early.
    EXPECT_TRUE(r.will_run()) << show(r);
    EXPECT_EQ(snapshot(d.dir.path()), before);
    char after[4096];
    ASSERT_NE(getcwd(after, sizeof(after)), nullptr);
    EXPECT_STREQ(after, here);  // back where it was
    EXPECT_EQ(snapshot(here), here_before);
}

// The program, with its standard output.
int run_check(const std::vector<std::string>& args, std::string& out) {
    // Runs the checker in a child process and collects what it prints in out. Returns its exit
    // status, or -1 when the pipe cannot be made or the child did not exit normally, for instance
    // when a signal ended it.
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        int null = open("/dev/null", O_WRONLY);
        // Error output is dropped, so text that the tests find in out was printed on standard
        // output.
        dup2(null, 2);
        close(fds[0]);
        // execv wants an array of non-const pointers that starts with the program's name and ends
        // with a null pointer. The strings stay owned by args, which outlives the call.
        std::vector<char*> argv{const_cast<char*>(DRENNIK_CHECK_BIN)};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(DRENNIK_CHECK_BIN, argv.data());
        // Reached only when execv fails. _exit leaves without running the exit handlers or
        // flushing the buffers copied from the test process.
        _exit(127);
    }
    // The parent must give up its write end, or read would never see the end of the output and the
    // loop below would hang.
    close(fds[1]);
    out.clear();
    char buf[4096];
    ssize_t n;
    // Drains the pipe before waitpid. Waiting first could block for good, with the child stuck on
    // a full pipe.
    while ((n = read(fds[0], buf, sizeof(buf))) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// 0 is a job that will run, or a request for help or the version; 1 is a job with an error; 2 is a
// command line that cannot be used, including a path that is absent or not a directory.
TEST(DrennikCheck, ExitStatuses) {
    JobDir good(kGood);
    JobDir bad("<memory_size_mb>lots</memory_size_mb>\n");
    std::string out;
    EXPECT_EQ(run_check({good.dir.path()}, out), 0) << out;
    EXPECT_EQ(run_check({bad.dir.path()}, out), 1) << out;
    EXPECT_NE(out.find("error: vbox_job.xml:2: <memory_size_mb>:"), std::string::npos) << out;
    EXPECT_EQ(run_check({"--plan", good.dir.path()}, out), 0);
    EXPECT_NE(out.find("VBoxManage -q createvm"), std::string::npos) << out;
    EXPECT_EQ(run_check({}, out), 2);
    EXPECT_EQ(run_check({"--frobnicate", good.dir.path()}, out), 2);
    EXPECT_EQ(run_check({good.path("vbox_job.xml")}, out), 2);  // not a directory
    EXPECT_EQ(run_check({good.dir.path() + "/absent"}, out), 2);
    EXPECT_EQ(run_check({"--vbox-version", "seven", good.dir.path()}, out), 2);
    EXPECT_EQ(run_check({"--help"}, out), 0);
    // The lengths given to compare, 6 here and 14 below, are those of the expected prefixes, so
    // what follows them is free to vary.
    EXPECT_EQ(out.compare(0, 6, "Usage:"), 0) << out;
    EXPECT_EQ(run_check({"--version"}, out), 0);
    EXPECT_EQ(out.compare(0, 14, "drennik-check "), 0) << out;
}

TEST(DrennikCheck, JsonSaysTheSame) {
    JobDir bad("<os_name>Linux26</os_name>\n<memory_size_mb>lots</memory_size_mb>\n");
    std::string out;
    // Exit status 1 and will_run false must agree, as both tell of the same error.
    EXPECT_EQ(run_check({"--json", "--vbox-version", "7.0.14", bad.dir.path()}, out), 1);
    testutil::JsonValue v = testutil::parse_json(out);
    ASSERT_TRUE(v.is_object()) << v.error() << "\n" << out;
    EXPECT_TRUE(v["will_run"].is_bool());
    EXPECT_FALSE(v["will_run"].boolean());
    EXPECT_EQ(v["vbox_version"].str(), "7.0.14");
    EXPECT_EQ(v["jobdir"].str(), bad.dir.path());
    ASSERT_TRUE(v["findings"].is_array());
    bool memory = false;
    for (size_t i = 0; i < v["findings"].size(); ++i) {
        const testutil::JsonValue& f = v["findings"][i];
        // Every key must be there even when it has nothing to say: line is then null and element
        // an empty string.
        for (const char* key : {"severity", "file", "line", "element", "message"}) {
            EXPECT_TRUE(f.has(key)) << key << " in " << f.dump();
        }
        if (f["element"].str() == "memory_size_mb" && f["line"].num() == 3) {
            // Takes the severity from the matching finding; with no match, memory stays false and
            // the test fails after the loop.
            memory = f["severity"].str() == "error";
        }
    }
    EXPECT_TRUE(memory) << out;
    ASSERT_TRUE(v["plan"].is_array());
    // A bad value does not suppress the plan, since check_job stops early only for a job file that
    // cannot be read. Being an ASSERT, it also guards the access to element 0 below.
    ASSERT_GT(v["plan"].size(), 0u);
    EXPECT_EQ(v["plan"][0].str().compare(0, 23, "VBoxManage -q createvm "), 0);
}

}  // namespace
