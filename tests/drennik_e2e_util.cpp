#include "drennik_e2e_util.h"

#include <sys/stat.h>
#include <time.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace drennik_e2e {

// `extra` goes in verbatim just before the closing tag, so it must already be well-formed XML.
std::string job_xml(const std::string& extra) {
    return "<vbox_job>\n"
           "  <os_name>Linux26</os_name>\n"
           "  <memory_size_mb>64</memory_size_mb>\n"
           "  <enable_shared_directory/>\n"
           "  <completion_trigger_file>done</completion_trigger_file>\n" +
           extra + "</vbox_job>\n";
}

std::string guest_image(const std::string& program) {
    return "#!sim-guest\n" + program;
}

World::World() {
    new_home();
}

World::~World() {
    // Members are destroyed after this body, so home_ and homes_ still exist while the command
    // runs.
    vbm({"simctl", "kill-all"});
}

void World::new_home() {
    // This must come before home_ changes, since vbm() addresses the home named there. home_ is
    // empty only on the constructor's call, when there is nothing to end.
    if (!home_.empty()) vbm({"simctl", "kill-all"});
    home_ = homes_.file("home" + std::to_string(++home_count_));
    mkdir(home_.c_str(), 0755);
}

void World::sim_conf(const std::string& text) const {
    testutil::write_file(home_ + "/sim.conf", text);
}

e2e::ClientSetup World::setup(bool stand_ins) const {
    e2e::ClientSetup s;
    s.program = DRENNIK_PROGRAM;
    const char* path = getenv("PATH");
    // An unset or empty PATH gets a usable default; building a string from a null pointer would be
    // undefined.
    std::string base = path && *path ? path : "/usr/bin:/bin";
    s.env = {"VBOX_USER_HOME=" + home_,
             "PATH=" + (stand_ins ? std::string(DRENNIK_SIM_BIN_DIR) + ":" + base : base)};
    return s;
}

Strings World::client_opts(const Strings& opts) const {
    auto named = [&](const std::string& o) {
        for (const std::string& a : opts)
            if (a == o) return true;
        return false;
    };
    Strings all;
    // Defaults go in one by one: {"--restarts", "1"} becomes --max-delay 1 --restarts 1.
    if (!named("--restarts")) all.insert(all.end(), {"--restarts", "0"});
    if (!named("--max-delay")) all.insert(all.end(), {"--max-delay", "1"});
    all.insert(all.end(), opts.begin(), opts.end());
    return all;
}

ClientResult World::run(const Strings& opts, const Strings& task_args, bool stand_ins) {
    e2e::ClientRun run(job_, setup(stand_ins), client_opts(opts), task_args);
    return run.finish();
}

std::string World::vbm(const Strings& args, int* status) const {
    Strings argv = {std::string(DRENNIK_SIM_BIN_DIR) + "/VBoxManage", "-q"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    int st = e2e::run_program(argv, {"VBOX_USER_HOME=" + home_}, 60, &out);
    if (status) *status = st;
    return out;
}

Strings World::replay() const {
    Strings lines;
    std::istringstream in(testutil::read_file(job_.slot_file("vbox_replay.txt")));
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

Strings messages(const ClientResult& r) {
    return testutil::log_messages(r.task_stderr);
}

bool has_message(const ClientResult& r, const std::string& m) {
    for (const std::string& l : messages(r))
        if (l == m) return true;
    return false;
}

bool has_message_containing(const ClientResult& r, const std::string& text) {
    // Searches the raw stderr, line prefixes included, whereas has_message() compares whole
    // messages with the prefix removed.
    return r.task_stderr.find(text) != std::string::npos;
}

int index_containing(const Strings& lines, const std::string& text, int from) {
    for (size_t i = from < 0 ? 0 : static_cast<size_t>(from); i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
}

// Other messages may lie between the expected ones. A failed ASSERT leaves only this function, so
// the calling test carries on.
void expect_messages_in_order(const ClientResult& r, const Strings& lines) {
    Strings msgs = messages(r);
    size_t from = 0;
    for (const std::string& l : lines) {
        size_t i = from;
        while (i < msgs.size() && msgs[i] != l)
            ++i;
        ASSERT_LT(i, msgs.size()) << "missing (in order) message: " << l << "\n" << r.describe();
        // Moving past the match means a line listed twice must be logged twice.
        from = i + 1;
    }
}

void expect_replay_in_order(const Strings& replay, const Strings& texts, const std::string& info) {
    int from = 0;
    for (const std::string& t : texts) {
        int at = index_containing(replay, t, from);
        ASSERT_GE(at, 0) << "missing (in order) command: " << t << "\n" << info;
        from = at + 1;
    }
}

// A record is "argv N" and then N lines of length, space and bytes, for example "argv 1" followed
// by "2 -q". The length prefix lets an argument contain spaces or newlines. On malformed input the
// commands completed so far are still returned.
std::vector<Strings> read_argv_log(const std::string& path) {
    std::vector<Strings> commands;
    std::ifstream in(path, std::ios::binary);
    std::string head;
    while (in >> head) {
        size_t n = 0;
        if (head != "argv" || !(in >> n) || in.get() != '\n') {
            ADD_FAILURE() << "malformed argument record in " << path;
            break;
        }
        Strings args;
        for (size_t i = 0; i < n; ++i) {
            size_t len = 0;
            if (!(in >> len) || in.get() != ' ') {
                ADD_FAILURE() << "malformed argument length in " << path;
                return commands;
            }
            std::string a(len, '\0');
            if (len > 0) in.read(&a[0], static_cast<std::streamsize>(len));
            // A short read leaves the stream failed, so this catches a truncated argument as well
            // as a missing newline.
            if (!in || in.get() != '\n') {
                ADD_FAILURE() << "malformed argument in " << path;
                return commands;
            }
            args.push_back(a);
        }
        commands.push_back(args);
    }
    return commands;
}

std::string xml_value(const std::string& text, const std::string& tag) {
    size_t b = text.find("<" + tag + ">");
    if (b == std::string::npos) return "";
    // Skips the tag name and its two angle brackets: for <a>5</a>, b goes from 0 to 3 and e is 4,
    // giving "5". A start tag with attributes is not matched.
    b += tag.size() + 2;
    size_t e = text.find("</" + tag + ">", b);
    return e == std::string::npos ? "" : text.substr(b, e - b);
}

std::string describe(const ClientResult& r, const Strings& replay) {
    std::string s = r.describe() + "\n--- vbox_replay.txt:\n";
    for (const std::string& l : replay)
        s += l + "\n";
    return s;
}

bool World::wait_in_loop() const {
    return testutil::wait_until(
        [&] {
            return testutil::read_file(slot_file("stderr.txt"))
                       .find("Setting checkpoint interval") != std::string::npos;
        },
        90);
}

double monotonic_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int World::first_task_pid() const {
    std::string out = testutil::read_file(job_.dir() + "/client_stdout.txt");
    size_t at = out.find("start run 1 pid ");
    // 16 is the length of the marker with its trailing space, so atoi starts at the pid's first
    // digit and stops after its last.
    return at == std::string::npos ? 0 : atoi(out.c_str() + at + 16);
}

}  // namespace drennik_e2e
