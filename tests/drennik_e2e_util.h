// The world of one end-to-end scenario of drennik: a job folder with the
// job description and a stand-in disk image, a fixed slot, a fresh
// VirtualBox stand-in user home (with its sim.conf) and the stand-ins first
// on PATH, all handed to the substitute client through its environment, so
// that drennik finds them exactly as it finds the real tools.
#ifndef DRENNIK_TESTS_DRENNIK_E2E_UTIL_H
#define DRENNIK_TESTS_DRENNIK_E2E_UTIL_H

#include <string>
#include <vector>

#include "e2e_util.h"
#include "testutil.h"

namespace drennik_e2e {

using e2e::ClientResult;
using e2e::Strings;

// A job description: a small 32-bit guest (the stand-in host offers no
// hardware acceleration) with the shared directory and the completion
// trigger "done", followed by `extra` elements.
std::string job_xml(const std::string& extra = "");

// A stand-in disk image holding the guest program `program` (one statement
// a line).
std::string guest_image(const std::string& program);

class World {
  public:
    World();
    // Ends every VM process of the home: they run detached and would
    // outlive the test.
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    e2e::Job& job() { return job_; }
    const std::string& home() const { return home_; }
    std::string slot_file(const std::string& name) const { return job_.slot_file(name); }

    // The job description and the guest program (vm_image.vdi) of the job.
    void job_description(const std::string& xml) { job_.add_file("vbox_job.xml", xml); }
    void guest(const std::string& program) { job_.add_file("vm_image.vdi", guest_image(program)); }
    void sim_conf(const std::string& text) const;
    // Starts a fresh user home (a new, empty VirtualBox registry); the old
    // one's VMs are ended.
    void new_home();

    // The client's setup: drennik as the task, VBOX_USER_HOME and PATH
    // (the stand-ins first, or without them).
    e2e::ClientSetup setup(bool stand_ins = true) const;
    // Client options every run gets in front of `opts`: --restarts 0 and
    // --max-delay 1 unless `opts` names them.
    Strings client_opts(const Strings& opts) const;
    ClientResult run(const Strings& opts, const Strings& task_args = {}, bool stand_ins = true);

    // The stand-in run directly against this home; output merged.
    std::string vbm(const Strings& args, int* status = nullptr) const;

    // The slot's vbox_replay.txt lines (the commands drennik ran).
    Strings replay() const;

    // Waits (90 s at most) until drennik has entered its supervision loop:
    // the first pass applies the preferences.
    bool wait_in_loop() const;
    // The pid of the task's first run, from the client's event lines; 0
    // before it has started.
    int first_task_pid() const;

  private:
    e2e::Job job_;
    testutil::TempDir homes_;
    std::string home_;
    int home_count_ = 0;
};

// The harness's log messages (stderr.txt with the line prefix taken off).
Strings messages(const ClientResult& r);
bool has_message(const ClientResult& r, const std::string& m);
bool has_message_containing(const ClientResult& r, const std::string& text);
// Index of the first line at or after `from` that contains `text`; -1 when
// none does.
int index_containing(const Strings& lines, const std::string& text, int from = 0);
// Expects the messages, in this order (each one exact).
void expect_messages_in_order(const ClientResult& r, const Strings& lines);
// Expects lines containing the texts, in this order.
void expect_replay_in_order(const Strings& replay, const Strings& texts, const std::string& info);

// Every VBoxManage command of a run as the argument vector the stand-in got
// (its SIM_ARGV_LOG record), the program first. A record that does not read
// back whole is a failure of the calling test.
std::vector<Strings> read_argv_log(const std::string& path);

// The value of an element <tag>..</tag> of an XML text, "" when absent.
std::string xml_value(const std::string& text, const std::string& tag);

// A clock for measuring how long something took in a test; seconds.
double monotonic_seconds();

// Everything a failure message needs: the run and the replay.
std::string describe(const ClientResult& r, const Strings& replay);

}  // namespace drennik_e2e

#endif  // DRENNIK_TESTS_DRENNIK_E2E_UTIL_H
