// The plan: drennik's own creation of the VM, run against a stand-in
// executor that records each command line and answers as VirtualBox would
// for the questions creation asks (a host interface to bridge, the
// remote-desktop extension pack); every other command succeeds silently.
// Creation writes files into its working directory (the command trace, the
// floppy image), so it runs in a temporary directory of its own.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "check_internal.h"
#include "drennik.h"
#include "error_numbers.h"
#include "orvik_api.h"
#include "unique_fd.h"
#include "unique_file.h"
#include "util.h"
#include "vbox_vboxmanage.h"
#include "vbox_versions.h"

namespace {

const char kResultHash[] = "{result}";
const char kGuestAdditions[] = "{guest_additions_iso}";
const char kHostInterface[] = "{host_interface}";
const char kFreePort[] = "{free_port}";
const char kSlot[] = "{slot}";

// The host the plan is made for: one with hardware virtualisation and a
// current client, so that the plan shows the job's own needs.
const char kInitData[] =
    "<app_init_data>\n"
    "<major_version>8</major_version>\n<minor_version>0</minor_version>\n"
    "<release>0</release>\n<slot>0</slot>\n<result_name>{result}</result_name>\n"
    "<project_dir>{project_dir}</project_dir>\n"
    "<host_info>\n<p_features>fpu vmx sse2</p_features>\n</host_info>\n"
    "</app_init_data>\n";

// A directory of the checker's own, emptied and removed on every way out.
class TempDir {
  public:
    TempDir() {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/drennik-check.XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data())) path_ = buf.data();
    }
    ~TempDir() {
        if (path_.empty()) return;
        // Flat: creation makes files only, never directories.
        if (DIR* d = opendir(path_.c_str())) {
            while (dirent* e = readdir(d)) {
                if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
                unlink((path_ + "/" + e->d_name).c_str());
            }
            closedir(d);
        }
        rmdir(path_.c_str());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// Works in `dir` until destroyed, then goes back.
class InDirectory {
  public:
    explicit InDirectory(const std::string& dir)
        : back_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        entered_ = back_.valid() && chdir(dir.c_str()) == 0;
    }
    ~InDirectory() {
        if (entered_ && fchdir(back_.get()) != 0) {
            // Nothing left to do: the process's own directory is gone.
        }
    }
    InDirectory(const InDirectory&) = delete;
    InDirectory& operator=(const InDirectory&) = delete;
    bool entered() const { return entered_; }

  private:
    unique_fd back_;
    bool entered_ = false;
};

// Standard error goes to a file until destroyed: creation logs each step,
// which is drennik's log, not the checker's output.
class QuietStderr {
  public:
    explicit QuietStderr(const std::string& file) : saved_(dup(2)) {
        fflush(stderr);
        unique_fd to(open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        quiet_ = saved_.valid() && to.valid() && dup2(to.get(), 2) >= 0;
    }
    ~QuietStderr() {
        fflush(stderr);
        if (quiet_) dup2(saved_.get(), 2);
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

  private:
    unique_fd saved_;
    bool quiet_ = false;
};

// What VirtualBox of this version answers to creation's questions.
int answer(const VBM_COMMAND& c, std::string& output, const vboxmanage::VBOX_VERSION_FACTS& facts,
           std::vector<std::string>& plan) {
    plan.push_back(c.line());
    const std::string& t = c.text();
    if (t == "list bridgedifs") {
        output =
            std::string("Name:            ") + kHostInterface + "\nMediumType:      Ethernet\n";
    } else if (t == "list extpacks") {
        output = std::string("Extension Packs: 1\nPack no. 0:   ") + facts.remote_desktop_pack +
                 "\nVRDE Module:  VBoxVRDP\nUsable:       true \n";
    }
    return 0;
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
    if (from.empty()) return;
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
        s.replace(at, from.size(), to);
    }
}

}  // namespace

void plan_creation(const CHECK_JOB& cj, const CHECK_OPTIONS& options, const std::string& version,
                   CHECK_RESULT& result, VBOX_JOB& effective, std::string& disk_image) {
    effective = cj.job;
    TempDir temp;
    CHECK_FINDING trouble;
    trouble.severity = CHECK_WARNING;
    trouble.file = "plan";
    if (temp.path().empty()) {
        trouble.message = std::string("no plan: no temporary directory (") + strerror(errno) + ")";
        result.findings.push_back(trouble);
        return;
    }
    InDirectory in(temp.path());
    if (!in.entered()) {
        trouble.message = "no plan: cannot work in " + temp.path();
        result.findings.push_back(trouble);
        return;
    }
    {
        unique_file f(fopen("init_data.xml", "we"));
        if (!f || fputs(kInitData, f.get()) < 0 || fflush(f.get()) != 0) {
            trouble.message = "no plan: cannot write in " + temp.path();
            result.findings.push_back(trouble);
            return;
        }
    }

    int r;
    std::string slot;
    {
        QuietStderr quiet("creation.log");
        orvik_parse_init_data_file();
        APP_INIT_DATA aid;
        orvik_get_init_data(aid);

        vboxmanage::VBOX_VM vm;
        static_cast<VBOX_JOB&>(vm) = cj.job;
        vm.vbox_version = version;
        vm.guest_additions_iso = kGuestAdditions;
        vm.scratch_directory = "{project_dir}/scratch";
        driver_name_vm_and_files(vm, aid, options.cmdline, false);
        vm.vm_task_name = std::string("orvik_") + kResultHash;
        // As at start-up without a checkpoint: the job's own host port is
        // dropped and creation picks a free one.
        vm.pf_host_port = 0;
        vm.rd_host_port = 0;
        disk_image = vm.disk_image_file;

        const vboxmanage::VBOX_VERSION_FACTS& facts = vboxmanage::vbox_version_facts(version);
        vm.vbm_executor = [&](const VBM_COMMAND& c, std::string& output) {
            return answer(c, output, facts, result.plan);
        };
        vm.get_slot_directory(slot);
        r = vm.create_vm();

        // The ports creation chose are this host's, not the volunteer's.
        const std::string pf = std::to_string(vm.pf_host_port);
        const std::string rd = std::to_string(vm.rd_host_port);
        for (std::string& line : result.plan) {
            replace_all(line, slot, kSlot);
            if (cj.job.pf_guest_port && vm.pf_host_port) {
                replace_all(line, "127.0.0.1," + pf + ",,",
                            std::string("127.0.0.1,") + kFreePort + ",,");
            }
            if (vm.rd_host_port)
                replace_all(line, "--vrdeport " + rd, std::string("--vrdeport ") + kFreePort);
        }
        effective = static_cast<VBOX_JOB&>(vm);
    }
    if (r != 0) {
        CHECK_FINDING f;
        f.severity = CHECK_ERROR;
        f.file = "plan";
        f.message = "creating the VM stops with " + std::to_string(r) + " (" + orvikerror(r) +
                    ") after the last command shown";
        result.findings.push_back(f);
    }
}

std::string newest_known_vbox_version() {
    size_t rows;
    const vboxmanage::VBOX_VERSION_FACTS* t = vboxmanage::vbox_version_table(rows);
    const vboxmanage::VBOX_VERSION_FACTS& last = t[rows - 1];
    return std::to_string(last.major) + "." + std::to_string(last.minor) + "." +
           std::to_string(last.release);
}
