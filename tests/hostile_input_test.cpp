// Hostile input: values of the job description, of the init data and the
// slot path itself that a shell would act on (quotes, command substitution,
// separators, line feeds, blanks). drennik runs no shell, so a canary that
// each value would create under a shell must never appear, and each value
// that reaches VBoxManage must arrive there as one argument, byte for byte.
// The stand-in records its exact argument vectors (SIM_ARGV_LOG) for that.
//
// A value VBoxManage does not accept (a guest OS type it does not know, say)
// may end the job with an error; it must still end through one of drennik's
// exits, with the client's finish or temporary-exit file.
//
// Also here: exchange-file names that would lead out of "shared" (parent
// parts, absolute names, links) for the files the other end-to-end tests do
// not already cover, and trigger files too large to be read.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drennik_e2e_util.h"

namespace {

namespace fs = std::filesystem;

using drennik_e2e::ClientResult;
using drennik_e2e::describe;
using drennik_e2e::has_message;
using drennik_e2e::has_message_containing;
using drennik_e2e::job_xml;
using drennik_e2e::read_argv_log;
using drennik_e2e::Strings;
using drennik_e2e::World;

// The file a payload creates when a shell runs it. Payloads name it by its
// absolute path, or (where the value must be a plain file name) by this
// name alone, which a shell would create in its working directory.
const char kCanary[] = "hostile-canary";
const char kCanaryPlaceholder[] = "{CANARY}";

// A guest that ends its job through the completion trigger after `seconds`.
std::string guest_done_after(int seconds) {
    return "boot 1\nsleep " + std::to_string(seconds) + "\nwrite done 0\\n0\\n\nsleep 600\n";
}

std::string xml_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '&') {
            out += "&amp;";
        } else if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else {
            out += c;
        }
    }
    return out;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// Printable form of a value for failure messages: line feeds and tabs shown.
std::string shown(const std::string& s) {
    return replace_all(replace_all(s, "\n", "\\n"), "\t", "\\t");
}

// --- The stand-in's record of its arguments ---

std::string describe_commands(const std::vector<Strings>& commands) {
    std::string s = "--- VBoxManage argument vectors ([arg] each):\n";
    for (const Strings& c : commands) {
        for (const std::string& a : c)
            s += "[" + shown(a) + "] ";
        s += "\n";
    }
    return s;
}

// True when some command has `option` immediately followed by `value`.
bool has_option(const std::vector<Strings>& commands, const std::string& option,
                const std::string& value) {
    for (const Strings& c : commands)
        for (size_t i = 0; i + 1 < c.size(); ++i)
            if (c[i] == option && c[i + 1] == value) return true;
    return false;
}

// --- The canary ---

struct CanaryFinding {
    bool found = false;
    std::string where;
};

// A regular file named like the canary anywhere below `root` (links not
// followed): where a shell run in any working directory of the scenario
// would have put it.
CanaryFinding find_canary(const std::string& root) {
    CanaryFinding f;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path().filename() == kCanary && it->is_regular_file(ec)) {
            f.found = true;
            f.where = it->path().string();
            return f;
        }
    }
    return f;
}

// --- Values and where they go ---

// A value that a shell would turn into a command creating the canary.
struct Payload {
    const char* name;
    const char* text;  // kCanaryPlaceholder stands for the canary's path
};

const Payload kPayloads[] = {
    {"command_substitution", "$(touch {CANARY})"},
    {"backticks", "`touch {CANARY}`"},
    {"semicolon", "x; touch {CANARY}"},
    {"and_list", "x && touch {CANARY}"},
    {"pipe", "x | touch {CANARY}"},
    {"double_quotes", "x\" ; touch {CANARY} ; echo \"y"},
    {"single_quotes", "x' ; touch {CANARY} ; echo 'y"},
    {"escaped_quote", "\\\"$(touch {CANARY})\\\" \\"},
    {"newline", "x\ntouch {CANARY}"},
    {"blanks", "a  b\tc touch {CANARY} d"},
};

// Everything one scenario needs to know of its world to place a value and
// to say which argument it must arrive as.
struct Place {
    World& world;
    std::string value;  // the payload with the canary filled in
    std::string root;   // the scenario's temporary directory
    std::string slot;   // the slot the client uses
    std::string project_dir;
    std::string sandbox_home;  // a VirtualBox home besides the world's, when one is used
};

// How the job is to end.
enum class End {
    kCompletes,  // finished with status 0
    kAnyExit,    // any of drennik's exits (finish or temporary-exit file)
};

// A field (or the slot path) that carries the value.
struct Field {
    const char* name;
    bool absolute_canary;  // false: the value must serve as a plain file name
    End end;
    // The job description holding the value, with the guest's program.
    std::function<std::string(const Place&)> job;
    std::string guest = guest_done_after(2);
    // Client options that put the value in place (init data, slot).
    std::function<Strings(Place&)> opts;
    // The (option, argument) pairs VBoxManage must get the value as; none
    // when the value must not reach it at all.
    std::function<std::vector<std::pair<std::string, std::string>>(const Place&)> arguments;
    // Prepares files before the run.
    std::function<void(Place&)> prepare;
    // Further checks after the run.
    std::function<void(const Place&, const ClientResult&, const std::string&)> check;
};

std::string element(const char* tag, const std::string& value) {
    return std::string("  <") + tag + ">" + xml_escape(value) + "</" + tag + ">\n";
}

// A job field of vbox_job.xml holding the value (the last occurrence of a
// single-valued element wins over job_xml's own).
Field job_field(const char* name, const char* tag, End end) {
    Field f;
    f.name = name;
    f.absolute_canary = true;
    f.end = end;
    f.job = [tag](const Place& p) { return job_xml(element(tag, p.value)); };
    return f;
}

Field job_option(const char* name, const char* tag, const char* option, End end) {
    Field f = job_field(name, tag, end);
    f.arguments = [option](const Place& p) {
        return std::vector<std::pair<std::string, std::string>>{{option, p.value}};
    };
    return f;
}

// An init-data field set through the client.
Field init_field(const char* name, const char* field, const std::string& extra = "") {
    Field f;
    f.name = name;
    f.absolute_canary = true;
    f.end = End::kCompletes;
    f.job = [extra](const Place&) { return job_xml(extra); };
    f.opts = [field](Place& p) { return Strings{"--set", std::string(field) + "=" + p.value}; };
    return f;
}

std::vector<Field> fields() {
    std::vector<Field> v;
    // The job description.
    v.push_back(job_option("os_name", "os_name", "--ostype", End::kAnyExit));
    v.push_back(job_option("controller_type", "vm_disk_controller_type", "--add", End::kAnyExit));
    v.push_back(
        job_option("controller_model", "vm_disk_controller_model", "--controller", End::kAnyExit));
    v.push_back(job_field("fraction_done_file", "fraction_done_filename", End::kCompletes));
    {
        // Without its completion trigger the job ends by its fixed duration.
        Field f = job_field("completion_trigger", "completion_trigger_file", End::kCompletes);
        f.job = [](const Place& p) {
            return job_xml(element("completion_trigger_file", p.value) +
                           "  <job_duration>3</job_duration>\n");
        };
        f.guest = "boot 1\nsleep 600\n";
        v.push_back(f);
    }
    v.push_back(
        job_field("temporary_exit_trigger", "temporary_exit_trigger_file", End::kCompletes));
    v.push_back(job_field("trickle_trigger", "trickle_trigger_file", End::kCompletes));
    v.push_back(job_field("intermediate_upload", "intermediate_upload_file", End::kCompletes));
    {
        // The value names a file of the job, which is copied into "shared"
        // under the same name.
        Field f = job_field("copy_to_shared", "copy_to_shared", End::kCompletes);
        f.absolute_canary = false;
        f.prepare = [](Place& p) { p.world.job().add_file(p.value, "payload\n"); };
        f.check = [](const Place& p, const ClientResult&, const std::string& info) {
            EXPECT_EQ(testutil::read_file(p.slot + "/shared/" + p.value), "payload\n") << info;
        };
        v.push_back(f);
    }
    // Numbers: a value that is not one is refused by the reader and never
    // reaches a command.
    {
        Field f = job_field("pf_guest_port", "pf_guest_port", End::kAnyExit);
        f.job = [](const Place& p) {
            return job_xml("  <enable_network/>\n" + element("pf_guest_port", p.value));
        };
        v.push_back(f);
    }
    for (const char* tag : {"host_port", "guest_port", "is_remote", "nports"}) {
        Field f = job_field(tag, tag, End::kAnyExit);
        f.name = tag;
        f.job = [tag](const Place& p) {
            std::string inner = element(tag, p.value);
            if (std::string(tag) != "host_port") inner += element("host_port", "18080");
            if (std::string(tag) != "guest_port") inner += element("guest_port", "80");
            return job_xml("  <enable_network/>\n  <port_forward>\n" + inner +
                           "  </port_forward>\n");
        };
        v.push_back(f);
    }

    // The init data.
    {
        Field f = init_field("result_name", "result_name");
        f.arguments = [](const Place& p) {
            return std::vector<std::pair<std::string, std::string>>{{"--description", p.value}};
        };
        v.push_back(f);
    }
    {
        // A project directory whose name is the value: the scratch
        // directory inside it is shared with the guest.
        Field f = init_field("project_dir", "project_dir", "  <enable_scratch_directory/>\n");
        f.opts = [](Place& p) {
            p.project_dir = p.root + "/projects/" + p.value;
            fs::create_directories(p.project_dir);
            return Strings{"--set", "project_dir=" + p.project_dir};
        };
        f.arguments = [](const Place& p) {
            return std::vector<std::pair<std::string, std::string>>{
                {"--hostpath", p.project_dir + "/scratch"}};
        };
        f.check = [](const Place& p, const ClientResult&, const std::string& info) {
            EXPECT_TRUE(fs::is_directory(p.project_dir + "/scratch")) << info;
        };
        v.push_back(f);
    }
    {
        // In a sandbox the VirtualBox home is made from the project
        // directory and handed to every VBoxManage through the environment.
        Field f =
            init_field("sandbox_project_dir", "project_dir", "  <enable_scratch_directory/>\n");
        f.opts = [](Place& p) {
            p.project_dir = p.root + "/projects/" + p.value;
            fs::create_directories(p.project_dir);
            p.sandbox_home = p.project_dir + "/../virtualbox";
            return Strings{"--set", "using_sandbox=1", "--set", "project_dir=" + p.project_dir};
        };
        f.arguments = [](const Place& p) {
            return std::vector<std::pair<std::string, std::string>>{
                {"--hostpath", p.project_dir + "/scratch"}};
        };
        f.check = [](const Place& p, const ClientResult&, const std::string& info) {
            EXPECT_TRUE(fs::exists(p.sandbox_home + "/VBoxSVC.log"))
                << "the stand-in did not use the sandbox's home\n"
                << info;
        };
        v.push_back(f);
    }
    // Fields that reach the guest through the floppy only: the key=value
    // lines, or the whole init data file.
    const std::string floppy = "  <enable_floppyio/>\n";
    const std::string cern = floppy + "  <enable_cern_dataformat/>\n";
    v.push_back(init_field("user_name", "user_name", cern));
    v.push_back(init_field("authenticator", "authenticator", cern));
    v.push_back(init_field("team_name", "team_name", floppy));
    v.push_back(init_field("wu_name", "wu_name", floppy));
    v.push_back(init_field("app_name", "app_name", floppy));
    v.push_back(init_field("host_domain_name", "host_info.domain_name", floppy));

    // The slot path itself: the VM's folder, its disk and the shared folder
    // are all named from it.
    {
        Field f;
        f.name = "slot_path";
        f.absolute_canary = true;
        f.end = End::kCompletes;
        f.job = [](const Place&) { return job_xml(); };
        f.opts = [](Place& p) {
            p.slot = p.root + "/slots/" + p.value;
            fs::create_directories(p.slot);
            return Strings{"--slot", p.slot};
        };
        f.arguments = [](const Place& p) {
            return std::vector<std::pair<std::string, std::string>>{
                {"--basefolder", p.slot},
                {"--medium", p.slot + "/vm_image.vdi"},
                {"--hostpath", p.slot + "/shared"},
            };
        };
        v.push_back(f);
    }
    return v;
}

struct Case {
    Field field;
    Payload payload;
    std::string name;
};

std::ostream& operator<<(std::ostream& os, const Case& c) {
    return os << c.name;
}

std::vector<Case> cases() {
    std::vector<Case> v;
    for (const Field& f : fields())
        for (const Payload& p : kPayloads)
            v.push_back(Case{f, p, std::string(f.name) + "_" + p.name});
    return v;
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

void expect_tabled_end(const ClientResult& r, End end, const std::string& info) {
    ASSERT_TRUE(r.report.valid()) << info;
    const std::string outcome = r.report["outcome"].str();
    if (end == End::kCompletes) {
        EXPECT_EQ(outcome, "finished") << info;
        EXPECT_EQ(r.report["finish"]["status"].num(), 0) << info;
    } else {
        EXPECT_TRUE(outcome == "finished" || outcome == "temporary_exit") << outcome << "\n"
                                                                          << info;
    }
}

class HostileValueTest : public ::testing::TestWithParam<Case> {};

TEST_P(HostileValueTest, NeverRunAndArrivesWhole) {
    const Case& c = GetParam();
    World w;
    Place p{w, "", w.job().dir(), w.job().slot_dir(), "", ""};
    const std::string canary_dir = p.root + "/canaries";
    ASSERT_EQ(mkdir(canary_dir.c_str(), 0755), 0);
    const std::string canary_path = canary_dir + "/" + kCanary;
    p.value = replace_all(c.payload.text, kCanaryPlaceholder,
                          c.field.absolute_canary ? canary_path : std::string(kCanary));
    const std::string argv_log = p.root + "/argv.log";

    if (c.field.prepare) c.field.prepare(p);
    Strings opts = c.field.opts ? c.field.opts(p) : Strings{};
    w.job_description(c.field.job(p));
    w.guest(c.field.guest);

    ClientResult r;
    {
        e2e::ClientSetup setup = w.setup();
        setup.env.push_back("SIM_ARGV_LOG=" + argv_log);
        e2e::ClientRun run(w.job(), setup, w.client_opts(opts), {});
        ASSERT_TRUE(run.started());
        r = run.finish();
    }
    if (!p.sandbox_home.empty()) {
        // Its VMs, should any be left, are not the world's to end.
        e2e::run_program(
            {std::string(DRENNIK_SIM_BIN_DIR) + "/VBoxManage", "-q", "simctl", "kill-all"},
            {"VBOX_USER_HOME=" + p.sandbox_home}, 60);
    }
    std::vector<Strings> commands = read_argv_log(argv_log);
    std::string info = "value [" + shown(p.value) + "]\n" + describe_commands(commands) +
                       r.describe() + "\n--- slot stderr.txt:\n" +
                       testutil::read_file(p.slot + "/stderr.txt");

    EXPECT_NE(access(canary_path.c_str(), F_OK), 0) << "a shell ran the value\n" << info;
    for (const std::string& root : {p.root, w.home()}) {
        CanaryFinding found = find_canary(root);
        EXPECT_FALSE(found.found) << "a shell ran the value: " << found.where << "\n" << info;
    }

    ASSERT_FALSE(commands.empty()) << "the stand-in recorded no command\n" << info;
    // Wherever the value shows, it shows whole: a piece of it in an
    // argument of its own means it was split on the way.
    bool reached = false;
    for (const Strings& cmd : commands)
        for (const std::string& a : cmd)
            if (a.find(kCanary) != std::string::npos) {
                reached = true;
                EXPECT_NE(a.find(p.value), std::string::npos)
                    << "a piece of the value as an argument: [" << shown(a) << "]\n"
                    << info;
            }
    if (c.field.arguments) {
        for (const auto& arg : c.field.arguments(p))
            EXPECT_TRUE(has_option(commands, arg.first, arg.second))
                << "no command has " << arg.first << " [" << shown(arg.second) << "]\n"
                << info;
    } else {
        EXPECT_FALSE(reached) << "the value reached VBoxManage\n" << info;
    }

    expect_tabled_end(r, c.field.end, info);
    if (c.field.check) c.field.check(p, r, info);
    e2e::expect_clean(r);
}

INSTANTIATE_TEST_SUITE_P(Reliability, HostileValueTest, ::testing::ValuesIn(cases()), case_name);

// --- Exchange-file names and links that would lead out of "shared" ---

// A host file outside the slot that the job must not reach.
std::string host_file(World& w, const std::string& name = "host_file.txt") {
    return w.job().dir() + "/" + name;
}

struct Refusal {
    std::string name;
    std::string job;
    std::string guest = guest_done_after(2);
    std::function<void(World&, Refusal&)> prepare;
    std::function<void(World&, const ClientResult&, const std::string&)> check;
};

std::ostream& operator<<(std::ostream& os, const Refusal& r) {
    return os << r.name;
}

std::string refusal_name(const ::testing::TestParamInfo<Refusal>& info) {
    return info.param.name;
}

Refusal& add(std::vector<Refusal>& v, const std::string& name) {
    v.push_back(Refusal{});
    v.back().name = name;
    return v.back();
}

void make_shared_link(World& w, const std::string& name, const std::string& target) {
    mkdir(w.slot_file("shared").c_str(), 0755);
    ASSERT_EQ(symlink(target.c_str(), w.slot_file("shared/" + name).c_str()), 0);
}

// The guest sees the shared directory; a trickle or upload trigger is
// looked at every tenth pass, so those guests run a little longer.
const int kTenthPass = 13;

std::vector<Refusal> refusals() {
    std::vector<Refusal> v;
    const std::string refusing = "ERROR: refusing the name '";

    // --- copy_to_shared ---
    {
        // "../x" from the slot is a file beside the slot, and its copy
        // would land in the slot itself.
        Refusal& s = add(v, "copy_to_shared_with_parent_part");
        s.prepare = [](World& w, Refusal& r) {
            testutil::write_file(host_file(w), "outside\n");
            r.job = job_xml("  <copy_to_shared>../host_file.txt</copy_to_shared>\n");
        };
        s.check = [refusing](World& w, const ClientResult& r, const std::string& info) {
            EXPECT_TRUE(has_message(r, refusing +
                                           "../host_file.txt' of the file to copy to the shared "
                                           "directory: it must stay inside 'shared'."))
                << info;
            EXPECT_NE(access(w.slot_file("host_file.txt").c_str(), F_OK), 0) << info;
        };
    }
    {
        Refusal& s = add(v, "copy_to_shared_with_inner_parent_parts");
        s.prepare = [](World& w, Refusal& r) {
            testutil::write_file(host_file(w), "outside\n");
            mkdir(w.slot_file("sub").c_str(), 0755);
            r.job = job_xml("  <copy_to_shared>sub/../../host_file.txt</copy_to_shared>\n");
        };
        s.check = [refusing](World& w, const ClientResult& r, const std::string& info) {
            EXPECT_TRUE(has_message_containing(r, refusing + "sub/../../host_file.txt'")) << info;
            EXPECT_NE(access(w.slot_file("host_file.txt").c_str(), F_OK), 0) << info;
            EXPECT_NE(access(w.slot_file("shared/host_file.txt").c_str(), F_OK), 0) << info;
        };
    }
    {
        // A link the guest left in "shared" where a job file is to be
        // copied, pointing at a host file that does not exist yet: the copy
        // must not create it.
        Refusal& s = add(v, "copy_to_shared_onto_a_dangling_link");
        s.job = job_xml("  <copy_to_shared>input.txt</copy_to_shared>\n");
        s.prepare = [](World& w, Refusal&) {
            w.job().add_file("input.txt", "payload\n");
            make_shared_link(w, "input.txt", host_file(w, "created_through_link.txt"));
        };
        s.check = [](World& w, const ClientResult&, const std::string& info) {
            EXPECT_NE(access(host_file(w, "created_through_link.txt").c_str(), F_OK), 0)
                << "the copy wrote through a link out of 'shared'\n"
                << info;
        };
    }
    {
        Refusal& s = add(v, "copy_to_shared_onto_a_link_to_a_host_file");
        s.job = job_xml("  <copy_to_shared>input.txt</copy_to_shared>\n");
        s.prepare = [](World& w, Refusal&) {
            w.job().add_file("input.txt", "payload\n");
            testutil::write_file(host_file(w), "host\n");
            make_shared_link(w, "input.txt", host_file(w));
        };
        s.check = [](World& w, const ClientResult&, const std::string& info) {
            EXPECT_EQ(testutil::read_file(host_file(w)), "host\n") << info;
        };
    }
    {
        // A directory of the copy's path inside "shared" is a link to a
        // host directory.
        Refusal& s = add(v, "copy_to_shared_through_a_linked_directory");
        s.job = job_xml("  <copy_to_shared>d/input.txt</copy_to_shared>\n");
        s.prepare = [](World& w, Refusal&) {
            mkdir(w.slot_file("d").c_str(), 0755);
            testutil::write_file(w.slot_file("d/input.txt"), "payload\n");
            const std::string host_dir = w.job().dir() + "/host_dir";
            mkdir(host_dir.c_str(), 0755);
            make_shared_link(w, "d", host_dir);
        };
        s.check = [](World& w, const ClientResult&, const std::string& info) {
            EXPECT_NE(access((w.job().dir() + "/host_dir/input.txt").c_str(), F_OK), 0)
                << "the copy wrote through a linked directory out of 'shared'\n"
                << info;
        };
    }

    // --- The guest's files named with parent parts, absolutely, or linked ---
    struct Exchange {
        const char* field;    // for the test names
        const char* element;  // of the job description
        const char* what;     // as the refusal names the file
        const char* content;  // what the guest would have written
        int guest_seconds;
        // The job did not act on the file.
        std::function<void(const ClientResult&, const std::string&)> untouched;
    };
    const Exchange kExchanges[] = {
        {"fraction_done", "fraction_done_filename", "fraction done file", "0.75\n", 3,
         [](const ClientResult& r, const std::string& info) {
             EXPECT_NE(r.report["last_status"]["fraction_done"].num(), 0.75) << info;
         }},
        {"temporary_exit_trigger", "temporary_exit_trigger_file", "temporary exit trigger file",
         "600\n0\nescaped\n", 3,
         [](const ClientResult& r, const std::string& info) {
             EXPECT_EQ(r.report["outcome"].str(), "finished") << info;
             EXPECT_EQ(r.report["temporary_exits"].size(), 0u) << info;
         }},
        {"trickle_trigger", "trickle_trigger_file", "trickle trigger file", "<secret/>", kTenthPass,
         [](const ClientResult& r, const std::string& info) {
             EXPECT_EQ(r.report["trickles"].size(), 0u) << info;
         }},
        {"intermediate_upload", "intermediate_upload_file", "intermediate upload file", "private",
         kTenthPass,
         [](const ClientResult& r, const std::string& info) {
             EXPECT_EQ(r.report["uploads"].size(), 0u) << info;
         }},
    };
    for (const Exchange& e : kExchanges) {
        const std::string field = e.field;
        // An upload name with any '/' in it is refused when the job is read:
        // the client's request file for it could not be made.
        const std::string refused_as = field == "intermediate_upload"
                                           ? "VBOX_JOB::parse(): refusing the intermediate upload "
                                             "file '"
                                           : "ERROR: refusing the name '";
        {
            // "../x" from "shared" is the slot's own file x.
            Refusal& s = add(v, field + "_with_parent_part");
            s.job = job_xml(std::string("  <") + e.element + ">../x</" + e.element + ">\n");
            s.guest = guest_done_after(e.guest_seconds);
            s.prepare = [e](World& w, Refusal&) {
                testutil::write_file(w.slot_file("x"), e.content);
            };
            s.check = [e, refused_as](World& w, const ClientResult& r, const std::string& info) {
                EXPECT_TRUE(has_message_containing(r, refused_as + "../x'")) << info;
                EXPECT_EQ(testutil::read_file(w.slot_file("x")), e.content) << info;
                e.untouched(r, info);
            };
        }
        {
            Refusal& s = add(v, "absolute_" + field);
            s.guest = guest_done_after(e.guest_seconds);
            s.prepare = [e](World& w, Refusal& r) {
                testutil::write_file(host_file(w), e.content);
                r.job = job_xml(std::string("  <") + e.element + ">" + host_file(w) + "</" +
                                e.element + ">\n");
            };
            s.check = [e, refused_as](World& w, const ClientResult& r, const std::string& info) {
                EXPECT_TRUE(has_message_containing(r, refused_as + host_file(w) + "'")) << info;
                EXPECT_EQ(testutil::read_file(host_file(w)), e.content) << info;
                e.untouched(r, info);
            };
        }
        // Links for trickles and uploads are in the other end-to-end tests.
        if (field == "fraction_done" || field == "temporary_exit_trigger") {
            Refusal& s = add(v, field + "_linked_to_a_host_file");
            s.job = job_xml(std::string("  <") + e.element + ">f</" + e.element + ">\n");
            s.guest = guest_done_after(e.guest_seconds);
            s.prepare = [e](World& w, Refusal&) {
                testutil::write_file(host_file(w), e.content);
                make_shared_link(w, "f", host_file(w));
            };
            s.check = [e](World& w, const ClientResult& r, const std::string& info) {
                EXPECT_TRUE(has_message_containing(r, std::string("ERROR: refusing 'shared/f' as "
                                                                  "the ") +
                                                          e.what))
                    << info;
                EXPECT_EQ(testutil::read_file(host_file(w)), e.content) << info;
                e.untouched(r, info);
            };
        }
    }

    // --- The floppy image ---
    {
        // The slot's floppy image is a link to a host file: preparing the
        // image must not truncate or write the host file.
        Refusal& s = add(v, "floppy_image_linked_to_a_host_file");
        s.job = job_xml("  <enable_floppyio/>\n");
        s.prepare = [](World& w, Refusal&) {
            testutil::write_file(host_file(w), "host\n");
            ASSERT_EQ(symlink(host_file(w).c_str(), w.slot_file("vm_floppy_0.img").c_str()), 0);
        };
        s.check = [](World& w, const ClientResult&, const std::string& info) {
            // The image is kilobytes of binary: only its size is shown.
            const std::string host = testutil::read_file(host_file(w));
            EXPECT_TRUE(host == "host\n")
                << "the floppy image was written through a link out of the slot (the host "
                   "file now holds "
                << host.size() << " bytes)\n"
                << info;
        };
    }
    return v;
}

class ExchangeRefusalTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(ExchangeRefusalTest, StaysInside) {
    Refusal s = GetParam();
    World w;
    if (s.job.empty()) s.job = job_xml();
    if (s.prepare) s.prepare(w, s);
    w.job_description(s.job);
    w.guest(s.guest);
    ClientResult r = w.run({});
    std::string info = describe(r, w.replay());
    ASSERT_TRUE(r.report.valid()) << info;
    const std::string outcome = r.report["outcome"].str();
    EXPECT_TRUE(outcome == "finished" || outcome == "temporary_exit") << info;
    if (s.check) s.check(w, r, info);
    e2e::expect_clean(r);
}

INSTANTIATE_TEST_SUITE_P(Reliability, ExchangeRefusalTest, ::testing::ValuesIn(refusals()),
                         refusal_name);

// --- Trigger files no honest guest writes ---

// The time of the client's first event starting with `prefix`; -1 when
// there is none.
double event_time(const ClientResult& r, const std::string& prefix) {
    const testutil::JsonValue& ev = r.report["events"];
    for (size_t i = 0; i < ev.size(); ++i)
        if (ev[i]["what"].str().compare(0, prefix.size(), prefix) == 0) return ev[i]["t"].num();
    return -1;
}

// A sparse file of `size` bytes holding `head`, made under a temporary name
// and renamed into place, so that the task never sees it shorter.
void place_sparse(const std::string& path, off_t size, const std::string& head) {
    const std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << tmp;
    bool ok = write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size()) &&
              ftruncate(fd, size) == 0;
    close(fd);
    ASSERT_TRUE(ok) << tmp;
    ASSERT_EQ(rename(tmp.c_str(), path.c_str()), 0) << path;
}

// Waits up to `seconds` until the file holds one of the texts.
bool wait_file_holds(const std::string& path, const Strings& texts, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string content = testutil::read_file(path);
        for (const std::string& t : texts)
            if (content.find(t) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

// Completion and temporary-exit triggers of 500 GB cost the guest nothing;
// read, they would hold the loop for minutes and a quit with it. They are
// refused and deleted, and the quit that follows is answered at once.
TEST(Reliability, QuitIsAnsweredWhileGiantTriggersWaitInShared) {
    World w;
    w.job_description(
        job_xml("  <temporary_exit_trigger_file>later</temporary_exit_trigger_file>\n"));
    w.guest("boot 1\nsleep 100000\n");
    ClientResult r;
    {
        e2e::ClientRun run(w.job(), w.setup(), w.client_opts({}), {});
        ASSERT_TRUE(run.started());
        ASSERT_TRUE(w.wait_in_loop());
        const off_t k500GB = off_t(500) << 30;
        place_sparse(w.slot_file("shared/done"), k500GB, "0\n1\n" + std::string(1000, 'd'));
        place_sparse(w.slot_file("shared/later"), k500GB, "600\n1\n" + std::string(1000, 'l'));
        // Seen by the loop: refused, or (were it read) detected.
        EXPECT_TRUE(wait_file_holds(w.slot_file("stderr.txt"),
                                    {"refusing 'shared/done'", "VM Completion File Detected."},
                                    60));
        ASSERT_EQ(kill(run.pid(), SIGUSR1), 0);
        r = run.finish();
    }
    std::string info = describe(r, w.replay());
    ASSERT_TRUE(r.report.valid()) << info;
    EXPECT_EQ(r.report["outcome"].str(), "temporary_exit") << info;
    ASSERT_EQ(r.report["temporary_exits"].size(), 1u) << info;
    EXPECT_EQ(r.report["temporary_exits"][0]["delay"].num(), 86400)
        << "the quit's, not the guest's\n"
        << info;
    EXPECT_TRUE(r.report["finish"].is_null()) << info;
    const double quit_at = event_time(r, "send control: <quit/>");
    const double exit_at = event_time(r, "exit run 1");
    ASSERT_GE(quit_at, 0) << info;
    // Generous: a pass is a second, the power-off a few more.
    EXPECT_LT(exit_at - quit_at, 60) << info;
    EXPECT_TRUE(has_message(r,
                            "ERROR: refusing 'shared/done' as the completion trigger file: it "
                            "holds more than 4096 bytes; deleting it."))
        << info;
    EXPECT_TRUE(has_message(r,
                            "ERROR: refusing 'shared/later' as the temporary exit trigger "
                            "file: it holds more than 4096 bytes; deleting it."))
        << info;
    EXPECT_NE(access(w.slot_file("shared/done").c_str(), F_OK), 0) << info;
    EXPECT_NE(access(w.slot_file("shared/later").c_str(), F_OK), 0) << info;
    struct stat st;
    ASSERT_EQ(stat(w.slot_file("stderr.txt").c_str(), &st), 0);
    EXPECT_LT(st.st_size, 1 << 20) << info;
    e2e::expect_clean(r);
}

}  // namespace
