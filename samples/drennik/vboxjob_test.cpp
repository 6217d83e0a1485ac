/*
 * Exercises the job file reader on small XML texts and on one rich sample file. VBOX_JOB::parse
 * opens vbox_job.xml by name in the current directory, so its tests first change into a temporary
 * slot, capture standard error and compare the result code, the log messages and the fields.
 * parse_file takes an open file and hands notes to a callback instead of logging, so its tests
 * compare lists of notes. Most checks are tables of cases, each run on a fresh record. A plain
 * check of the spelling suggestions ends the tests.
 */
#include "vboxjob.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "miofile.h"
#include "testutil.h"
#include "vboxlogging.h"
#include "xml_parser.h"

namespace {

// The job parser's message for a tag or text it does not take. The item is in the reader's form,
// so an end tag comes with its slash, as in "/foo".
std::string unexpected(const std::string& item) {
    return "VBOX_JOB::parse(): unexpected text " + item;
}

// Parses `xml` as the slot's vbox_job.xml into `job`; returns the result
// and the log messages.
int parse_job_text(const std::string& xml, VBOX_JOB& job, std::vector<std::string>& msgs) {
    // Declared before cd, so that it is destroyed after it: the directory outlives the object that
    // moved into it.
    testutil::TempDir slot;
    testutil::ScopedChdir cd(slot.path());
    testutil::write_file("vbox_job.xml", xml);
    // Starts at a value no case expects, so a result that was never assigned cannot pass for a
    // real one.
    int rc = 1;
    msgs = testutil::log_messages(testutil::capture_stderr([&] { rc = job.parse(); }));
    return rc;
}

// What a record holds when nothing was stored in it. The tests use it after an empty job file, a
// wrong root element, a failed open and clear(), so a changed default has to be changed here too.
void expect_defaults(const VBOX_JOB& j) {
    EXPECT_EQ(j.os_name, "");
    EXPECT_EQ(j.vm_disk_controller_type, "ide");
    EXPECT_EQ(j.vm_disk_controller_model, "PIIX4");
    EXPECT_EQ(j.memory_size_mb, 0);
    // A failure in this loop reports only the value, not which flag was set; the order of the list
    // is the only lead.
    for (bool b : {j.enable_cern_dataformat, j.enable_isocontextualization, j.enable_cache_disk,
                   j.enable_network, j.network_bridged_mode, j.enable_shared_directory,
                   j.enable_scratch_directory, j.enable_floppyio, j.enable_remotedesktop,
                   j.enable_gbac, j.enable_graphics_support, j.enable_vm_savestate_usage,
                   j.disable_automatic_checkpoints}) {
        EXPECT_FALSE(b);
    }
    EXPECT_EQ(j.job_duration, 0);
    EXPECT_EQ(j.fraction_done_filename, "");
    EXPECT_EQ(j.pf_guest_port, 0);
    EXPECT_EQ(j.pf_host_port, 0);
    EXPECT_TRUE(j.port_forwards.empty());
    // The one number here whose default is not 0, so a clear that merely zeroed the numbers would
    // fail on it.
    EXPECT_EQ(j.minimum_checkpoint_interval, 600);
    EXPECT_TRUE(j.copy_to_shared.empty());
    EXPECT_TRUE(j.trickle_trigger_files.empty());
    EXPECT_TRUE(j.intermediate_upload_files.empty());
    EXPECT_EQ(j.completion_trigger_file, "");
    EXPECT_EQ(j.temporary_exit_trigger_file, "");
}

// nports is expected to be 0 on each stored forward: a run of ports is spread out into one record
// per port, and the count itself is not kept in them.
void expect_forward(const VBOX_PORT_FORWARD& pf, int host, int guest, bool remote) {
    EXPECT_EQ(pf.host_port, host);
    EXPECT_EQ(pf.guest_port, guest);
    EXPECT_EQ(pf.is_remote, remote);
    EXPECT_EQ(pf.nports, 0);
}

TEST(VboxJobTest, RichFileThroughSoftLinkSetsEveryField) {
    testutil::TempDir slot;
    testutil::ScopedChdir cd(slot.path());
    // vbox_job.xml holds nothing but a link here, so the test also covers finding the real file
    // through it.
    testutil::write_file("vbox_job.xml",
                         "<soft_link>" +
                             testutil::source_path("samples/drennik/testdata/vbox_job.xml") +
                             "</soft_link>\n");
    VBOX_JOB j;
    int rc = 1;
    std::string out = testutil::capture_stderr([&] { rc = j.parse(); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "");  // every element was accepted

    EXPECT_EQ(j.os_name, "Linux26_64");
    EXPECT_EQ(j.vm_disk_controller_type, "sata");
    EXPECT_EQ(j.vm_disk_controller_model, "IntelAHCI");
    EXPECT_EQ(j.memory_size_mb, 2048.5);
    EXPECT_TRUE(j.enable_cern_dataformat);
    EXPECT_TRUE(j.enable_isocontextualization);  // self-closed
    EXPECT_TRUE(j.enable_cache_disk);
    EXPECT_TRUE(j.enable_network);
    EXPECT_TRUE(j.network_bridged_mode);
    EXPECT_TRUE(j.enable_shared_directory);
    EXPECT_TRUE(j.enable_scratch_directory);
    EXPECT_TRUE(j.enable_floppyio);  // holds 7
    EXPECT_TRUE(j.enable_remotedesktop);
    EXPECT_TRUE(j.enable_gbac);
    EXPECT_TRUE(j.enable_graphics_support);
    EXPECT_TRUE(j.enable_vm_savestate_usage);
    EXPECT_TRUE(j.disable_automatic_checkpoints);
    EXPECT_EQ(j.job_duration, 86400);
    // A name with "&", "<" and ">" in it has to arrive as plain characters, not as XML escapes.
    EXPECT_EQ(j.fraction_done_filename, "progress & <state>.txt");
    // This single pair lives in its own two fields and adds nothing to port_forwards: none of the
    // four entries below has host port 8080.
    EXPECT_EQ(j.pf_guest_port, 80);
    EXPECT_EQ(j.pf_host_port, 8080);
    // An ASSERT, because the lines below index the vector and would read past its end if it were
    // shorter.
    ASSERT_EQ(j.port_forwards.size(), 4u);
    // In a run of ports the host and guest numbers rise together: 700 to 80, 701 to 81, 702 to 82.
    expect_forward(j.port_forwards[0], 700, 80, true);
    expect_forward(j.port_forwards[1], 701, 81, true);
    expect_forward(j.port_forwards[2], 702, 82, true);
    expect_forward(j.port_forwards[3], 2222, 22, false);
    EXPECT_EQ(j.minimum_checkpoint_interval, 1200);
    EXPECT_EQ(j.copy_to_shared, (std::vector<std::string>{"input.dat", "params.txt"}));
    EXPECT_EQ(j.trickle_trigger_files, (std::vector<std::string>{"trickle_a", "trickle_b"}));
    ASSERT_EQ(j.intermediate_upload_files.size(), 2u);
    EXPECT_EQ(j.intermediate_upload_files[0].filename, "partial_1.tgz");
    EXPECT_EQ(j.intermediate_upload_files[1].filename, "partial_2.tgz");
    for (const auto& iu : j.intermediate_upload_files) {
        // A freshly read upload starts out neither reported nor ignored.
        EXPECT_FALSE(iu.reported);
        EXPECT_FALSE(iu.ignore);
    }
    EXPECT_EQ(j.completion_trigger_file, "done");
    EXPECT_EQ(j.temporary_exit_trigger_file, "pause");
}

// One job file as text with what it must give: the result code, the complete log in order, and a
// check of the record that is run for failed parses too.
struct JobCase {
    const char* name;
    std::string xml;
    int rc;
    std::vector<std::string> log;
    std::function<void(const VBOX_JOB&)> check;
};

TEST(VboxJobTest, EdgeCases) {
    // The reader of a forward logs under its own name, so the expected text also tells which of
    // the two parsers met the item.
    const std::string pf_unexpected = "VBOX_PORT_FORWARD::parse(): unexpected text ";
    const JobCase cases[] = {
        {"empty complete file", "<vbox_job></vbox_job>", 0, {}, expect_defaults},
        {"network self-closed",
         "<vbox_job><enable_network/></vbox_job>",
         0,
         {},
         [](const VBOX_JOB& j) { EXPECT_TRUE(j.enable_network); }},
        {"network 1",
         "<vbox_job><enable_network>1</enable_network></vbox_job>",
         0,
         {},
         [](const VBOX_JOB& j) { EXPECT_TRUE(j.enable_network); }},
        {"network 7",
         "<vbox_job><enable_network>7</enable_network></vbox_job>",
         0,
         {},
         [](const VBOX_JOB& j) { EXPECT_TRUE(j.enable_network); }},
        {"network 0",
         "<vbox_job><enable_network>0</enable_network></vbox_job>",
         0,
         {},
         [](const VBOX_JOB& j) { EXPECT_FALSE(j.enable_network); }},
        {"network true",
         "<vbox_job><enable_network>true</enable_network><enable_gbac/></vbox_job>",
         0,
         {unexpected("enable_network"), unexpected("/enable_network")},
         [](const VBOX_JOB& j) {
             // "true" is not a number, so the value is refused and the flag keeps its default. The
             // log names the start tag and the end tag but not the text between them, whereas an
             // unknown element such as <foo> has its text logged as well.
             EXPECT_FALSE(j.enable_network);
             EXPECT_TRUE(j.enable_gbac);  // parsing went on
         }},
        {"bad number keeps the earlier value",
         "<vbox_job><memory_size_mb>512</memory_size_mb>"
         "<memory_size_mb>12abc</memory_size_mb></vbox_job>",
         0,
         {unexpected("memory_size_mb"), unexpected("/memory_size_mb")},
         [](const VBOX_JOB& j) { EXPECT_EQ(j.memory_size_mb, 512); }},
        {"second completion file wins",
         "<vbox_job><completion_trigger_file>a</completion_trigger_file>"
         "<completion_trigger_file>b</completion_trigger_file></vbox_job>",
         0,
         {},
         [](const VBOX_JOB& j) { EXPECT_EQ(j.completion_trigger_file, "b"); }},
        {"copy_to_shared in file order",
         "<vbox_job><copy_to_shared>z</copy_to_shared>"
         "<copy_to_shared>a</copy_to_shared></vbox_job>",
         0,
         {},
         [](const VBOX_JOB& j) {
             // "z" comes before "a" to show that the list is neither sorted nor reversed.
             EXPECT_EQ(j.copy_to_shared, (std::vector<std::string>{"z", "a"}));
         }},
        {"nports 3",
         "<vbox_job><port_forward><host_port>700</host_port><guest_port>80</guest_port>"
         "<nports>3</nports></port_forward></vbox_job>",
         0,
         {},
         [](const VBOX_JOB& j) {
             // Host 700, guest 80 and nports 3 give three records, at offsets 0, 1 and 2 from both
             // ports.
             ASSERT_EQ(j.port_forwards.size(), 3u);
             expect_forward(j.port_forwards[0], 700, 80, false);
             expect_forward(j.port_forwards[1], 701, 81, false);
             expect_forward(j.port_forwards[2], 702, 82, false);
         }},
        {"nports below 0 adds nothing",
         "<vbox_job><port_forward><host_port>700</host_port><guest_port>80</guest_port>"
         "<nports>-1</nports></port_forward></vbox_job>",
         0,
         {},
         [](const VBOX_JOB& j) { EXPECT_TRUE(j.port_forwards.empty()); }},
        {"nports stops at the last port",
         "<vbox_job><port_forward><host_port>65534</host_port><guest_port>80</guest_port>"
         "<nports>2147483647</nports></port_forward></vbox_job>",
         0,
         {},
         [](const VBOX_JOB& j) {
             // From 65534 only two ports are left, 65534 and 65535, so the huge count is cut to 2.
             // The count is the largest 32-bit int, so adding it to the port in an int would
             // overflow. parse() logs nothing about the cut; only parse_file's listener hears of
             // it.
             ASSERT_EQ(j.port_forwards.size(), 2u);
             expect_forward(j.port_forwards[1], 65535, 81, false);
         }},
        {"forward without host port",
         "<vbox_job><port_forward><guest_port>80</guest_port></port_forward></vbox_job>",
         0,
         {"VBOX_PORT_FORWARD::parse(): unspecified host port"},
         [](const VBOX_JOB& j) {
             // The missing port is logged, yet the record is still added with host port 0, so code
             // that walks port_forwards can meet a 0.
             ASSERT_EQ(j.port_forwards.size(), 1u);
             expect_forward(j.port_forwards[0], 0, 80, false);
         }},
        {"forward without guest port, with stray items",
         "<vbox_job><port_forward>x<host_port>9</host_port><is_remote>1</is_remote>"
         "<extra/></port_forward></vbox_job>",
         0,
         {pf_unexpected + "x", pf_unexpected + "extra/",
          "VBOX_PORT_FORWARD::parse(): unspecified guest port"},
         [](const VBOX_JOB& j) {
             // Stray text and an unknown child are logged without ending the forward: host_port
             // and is_remote are still stored, and only the guest port stays 0.
             ASSERT_EQ(j.port_forwards.size(), 1u);
             expect_forward(j.port_forwards[0], 9, 0, true);
         }},
        {"unknown element is not skipped",
         "<vbox_job><foo>bar</foo><os_name>x</os_name></vbox_job>",
         0,
         {unexpected("foo"), unexpected("bar"), unexpected("/foo")},
         [](const VBOX_JOB& j) { EXPECT_EQ(j.os_name, "x"); }},
        {"no closing root tag",
         "<vbox_job><os_name>x</os_name><job_duration>5</job_duration>",
         -112,
         {},
         [](const VBOX_JOB& j) {
             EXPECT_EQ(j.os_name, "x");  // what was read stays
             EXPECT_EQ(j.job_duration, 5);
         }},
        {"input ends inside a forward",
         "<vbox_job><port_forward><host_port>1</host_port>",
         -112,
         {},
         [](const VBOX_JOB& j) { EXPECT_EQ(j.port_forwards.size(), 1u); }},
        {"other root", "<vbox_checkpoint></vbox_checkpoint>", -112, {}, expect_defaults},
        // The client's upload request is a file "orvik_ufr_" + name in the
        // slot, which no name with a directory in it can be.
        {"intermediate upload in a directory is refused",
         "<vbox_job><intermediate_upload_file>res/part.txt</intermediate_upload_file>"
         "<intermediate_upload_file>part.txt</intermediate_upload_file>"
         "<intermediate_upload_file>res/</intermediate_upload_file></vbox_job>",
         0,
         {"VBOX_JOB::parse(): refusing the intermediate upload file 'res/part.txt': its name "
          "must not contain '/'",
          "VBOX_JOB::parse(): refusing the intermediate upload file 'res/': its name must not "
          "contain '/'"},
         [](const VBOX_JOB& j) {
             // Of the three names only the middle one is stored; a refused name leaves no entry
             // behind. "res/" is refused as well, although nothing follows its slash.
             ASSERT_EQ(j.intermediate_upload_files.size(), 1u);
             EXPECT_EQ(j.intermediate_upload_files[0].filename, "part.txt");
         }},
    };
    for (const auto& c : cases) {
        // The cases share the same source lines, so the name is what tells a failure's case apart.
        SCOPED_TRACE(c.name);
        // A new record for each case, since parsed values stay in it and lists would otherwise
        // show entries from the case before.
        VBOX_JOB j;
        std::vector<std::string> msgs;
        EXPECT_EQ(parse_job_text(c.xml, j, msgs), c.rc);
        // The whole list is compared, so an extra or misplaced message fails just as a missing one
        // does.
        EXPECT_EQ(msgs, c.log);
        c.check(j);
    }
}

// Opening can fail in two ways, with no vbox_job.xml at all or with a link to a file that does not
// exist. Both give the same code, but the message names the path that was really tried, which for
// a link is its target.
TEST(VboxJobTest, MissingFileOrLinkTargetGivesFopenError) {
    testutil::TempDir slot;
    testutil::ScopedChdir cd(slot.path());
    VBOX_JOB j;
    // Starts at 0, the success value, so the check for -108 shows that parse really set it.
    int rc = 0;
    std::string out = testutil::capture_stderr([&] { rc = j.parse(); });
    EXPECT_EQ(rc, -108);
    EXPECT_EQ(testutil::log_messages(out),
              std::vector<std::string>{"VBOX_JOB::parse(): can't open job file vbox_job.xml"});

    std::string target = slot.file("gone.xml");
    testutil::write_file("vbox_job.xml", "<soft_link>" + target + "</soft_link>\n");
    out = testutil::capture_stderr([&] { rc = j.parse(); });
    EXPECT_EQ(rc, -108);
    EXPECT_EQ(testutil::log_messages(out),
              std::vector<std::string>{"VBOX_JOB::parse(): can't open job file " + target});
    // The record went through both failed parses and must still be untouched.
    expect_defaults(j);
}

TEST(VboxJobTest, ClearRestoresEveryDefault) {
    testutil::TempDir slot;
    testutil::ScopedChdir cd(slot.path());
    testutil::write_file("vbox_job.xml",
                         "<soft_link>" +
                             testutil::source_path("samples/drennik/testdata/vbox_job.xml") +
                             "</soft_link>\n");
    VBOX_JOB j;
    ASSERT_EQ(j.parse(), 0);
    // The rich file gave each field that expect_defaults looks at a value other than its default,
    // so a field forgotten by clear() shows up below. A new field needs a value in that file to be
    // covered.
    j.clear();
    expect_defaults(j);  // the two string lists included

    // An upload entry has a clear() of its own; its three fields are all moved off their defaults
    // first.
    VBOX_INTERMEDIATE_UPLOAD iu;
    iu.filename = "f";
    iu.reported = iu.ignore = true;
    iu.clear();
    EXPECT_EQ(iu.filename, "");
    EXPECT_FALSE(iu.reported);
    EXPECT_FALSE(iu.ignore);
}

// The job parser ignores this result, so it is checked on the reader alone.
TEST(VboxJobTest, PortForwardResult) {
    // The texts begin after the <port_forward> start tag, because the reader of a forward is
    // called once that tag has been taken. Either port missing, or the input ending early, gives
    // -112.
    struct {
        const char* body;
        int rc;
    } cases[] = {
        {"<host_port>1</host_port><guest_port>2</guest_port></port_forward>", 0},
        {"<guest_port>2</guest_port></port_forward>", -112},
        {"<host_port>1</host_port></port_forward>", -112},
        {"<host_port>1</host_port><guest_port>2</guest_port>", -112},  // no end tag
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Must outlive the parser below, which holds a pointer to it.
        MIOFILE mf;
        mf.init_buf_read(c.body);
        XML_PARSER xp(&mf);
        VBOX_PORT_FORWARD pf;
        pf.nports = 5;  // parse starts from a cleared record
        int rc = 1;
        // Captured only to keep the messages about missing ports out of the test output; EdgeCases
        // checks their text.
        testutil::capture_stderr([&] { rc = pf.parse(xp); });
        EXPECT_EQ(rc, c.rc);
        // Holds for the failing texts as well, since the record is cleared before anything is
        // read.
        EXPECT_EQ(pf.nports, 0);
    }
}

}  // namespace

namespace {

// The parts of a note that the tests compare. Item, value and refusal reason are left out, so a
// change in those is not noticed here.
struct NoteSeen {
    VBOX_JOB_NOTE::KIND kind;
    int line;
    std::string element;
    // Needed to compare whole vectors of notes with EXPECT_EQ.
    bool operator==(const NoteSeen& o) const {
        return kind == o.kind && line == o.line && element == o.element;
    }
};

// Lets a failed comparison print the notes readably. The kind comes out as its number, counted
// from TAKEN as 0.
std::ostream& operator<<(std::ostream& os, const NoteSeen& n) {
    return os << "{" << n.kind << ", " << n.line << ", " << n.element << "}";
}

// The notes parse_file gives for `xml`, but the TAKEN ones unless asked.
std::vector<NoteSeen> notes_of(const std::string& xml, int& rc, bool with_taken = false) {
    testutil::TempDir dir;
    // parse_file gets an open file, so a full path is enough and the working directory need not
    // change as it does for parse().
    const std::string path = dir.path() + "/vbox_job.xml";
    testutil::write_file(path, xml);
    FILE* f = fopen(path.c_str(), "r");
    std::vector<NoteSeen> out;
    // On a failed open rc keeps the caller's value and the list is empty, which none of the
    // comparisons accepts.
    if (!f) return out;
    VBOX_JOB j;
    std::string log = testutil::capture_stderr([&] {
        // The listener runs during the parse, once for each note, so the list comes out in file
        // order.
        rc = j.parse_file(f, [&](const VBOX_JOB_NOTE& n) {
            if (n.kind != VBOX_JOB_NOTE::TAKEN || with_taken) {
                out.push_back({n.kind, n.line, n.element});
            }
        });
    });
    // parse_file leaves closing the file to its caller.
    fclose(f);
    EXPECT_EQ(log, "");  // parse_file itself is silent
    return out;
}

}  // namespace

// Every note names its line and element; what follows a reported element
// (its text, its end tag) adds nothing new.
TEST(VboxJobTest, ParseFileNotesCarryLineAndElement) {
    using K = VBOX_JOB_NOTE;
    const struct {
        const char* name;
        std::string xml;
        int rc;
        std::vector<NoteSeen> notes;
    } cases[] = {
        {"bad values and unknown elements, CRLF",
         "<vbox_job>\r\n<memory_size_mb>\r\nlots\r\n</memory_size_mb>\r\n"
         "<enable_netwrk>1</enable_netwrk>\r\n<job_duration/>\r\n</vbox_job>\r\n",
         0,
         {{K::BAD_VALUE, 2, "memory_size_mb"},
          {K::IGNORED_CONTENT, 4, "memory_size_mb"},
          {K::UNKNOWN_ELEMENT, 5, "enable_netwrk"},
          {K::IGNORED_CONTENT, 5, ""},
          {K::IGNORED_CONTENT, 5, "enable_netwrk"},
          {K::BAD_VALUE, 6, "job_duration"}}},
        {"stray text and end tag",
         "<vbox_job>\nhello\n</os_name>\n</vbox_job>\n",
         0,
         {{K::STRAY_TEXT, 2, ""}, {K::STRAY_END_TAG, 3, "os_name"}}},
        {"forwards: missing port, bad child, run past the last port",
         "<vbox_job>\n<port_forward><host_port>x</host_port>\n<guest_port>80</guest_port>\n"
         "</port_forward>\n<port_forward><host_port>65535</host_port><guest_port>1</guest_port>"
         "\n<nports>2</nports></port_forward>\n</vbox_job>\n",
         0,
         {{K::BAD_VALUE, 2, "host_port"},
          {K::IGNORED_CONTENT, 2, "host_port"},
          {K::HOST_PORT_MISSING, 4, "port_forward"},
          {K::PORTS_DROPPED, 5, "port_forward"}}},
        {"no end tag", "<vbox_job>\n<os_name>x</os_name>\n", -112, {{K::NO_END_TAG, 2, ""}}},
        {"other root", "\n\n<vbox_checkpoint/>\n", -112, {{K::NOT_A_JOB_FILE, 3, ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int rc = 1;
        // Has to run before the check of rc, which this call fills in.
        EXPECT_EQ(notes_of(c.xml, rc), c.notes);
        EXPECT_EQ(rc, c.rc);
    }
    int rc = 1;
    EXPECT_EQ(
        notes_of("<vbox_job>\n\n<os_name>\nx\n</os_name><enable_network/></vbox_job>", rc, true),
        (std::vector<NoteSeen>{{K::TAKEN, 3, "os_name"}, {K::TAKEN, 5, "enable_network"}}));
}

TEST(VboxJobTest, NearestElementIsOfferedOnlyWhenNear) {
    // Two swapped letters are near enough for a suggestion.
    EXPECT_EQ(nearest_job_element("memroy_size_mb"), "memory_size_mb");
    // Differs from the known name in case alone, which does not count as a difference.
    EXPECT_EQ(nearest_job_element("Enable_Network"), "enable_network");
    // Six letters short of enable_shared_directory, which is too far to be offered.
    EXPECT_EQ(nearest_job_element("enable_shared_dir"), "");
    EXPECT_EQ(nearest_job_element("foo"), "");
    // One underscore is missing. The names of a forward's children are considered only when asked
    // for, so the same word without the flag, below, finds nothing.
    EXPECT_EQ(nearest_job_element("hostport", true), "host_port");
    EXPECT_EQ(nearest_job_element("hostport"), "");
}
