/*
 * Checks the init data reader and writer by passing XML text through real temporary files. Most
 * tests parse a literal with parse_text and compare fields; the round-trip tests then call
 * write_text, parse the result into a second record and write that again. Two equal writings alone
 * would not show a value that the writer drops, so fields of the second record are compared as
 * well. The other tests cover refused values, error codes with their log messages, and the
 * ownership of project_preferences. Nothing is shared between tests, as each one builds its own
 * records.
 */
#include "init_data.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "testutil.h"

namespace {

// Parses `text` as an init data file.
int parse_text(const std::string& text, APP_INIT_DATA& a, std::string* err = nullptr) {
    testutil::TempDir dir;
    std::string path = dir.file("init_data.xml");
    testutil::write_file(path, text);
    int retval = 0;
    // The parse runs inside the capture so that its stderr messages land in the log. Its return
    // code leaves the lambda through the captured retval, and `a` keeps whatever was read even
    // when the parse fails.
    std::string log = testutil::capture_stderr([&] {
        FILE* f = fopen(path.c_str(), "r");
        retval = parse_init_data_file(f, a);
        fclose(f);
    });
    // The old content of *err is replaced, so a string used for several parses holds only the last
    // log.
    if (err) *err = log;
    return retval;
}

// Writes the record to a temporary file and returns the file's text. The write is checked with
// EXPECT_EQ because gtest's ASSERT macros return without a value and so do not compile in a
// function that returns a string. The file must be closed before it is read back, or buffered
// output could be absent.
std::string write_text(APP_INIT_DATA& a) {
    testutil::TempDir dir;
    std::string path = dir.file("out.xml");
    FILE* f = fopen(path.c_str(), "w");
    EXPECT_EQ(write_init_data_file(f, a), 0);
    fclose(f);
    return testutil::read_file(path);
}

// Both fields set beforehand differ from the expected results, so the test fails if the reader
// does not reset a used record at the start tag. The end value 1.0 comes from parse_init_data_file
// itself; clear() alone would leave 0.
TEST(InitDataTest, EmptyRecordGivesDefaults) {
    APP_INIT_DATA a;
    a.slot = 3;
    a.fraction_done_end = 0.5;
    ASSERT_EQ(parse_text("<app_init_data>\n</app_init_data>\n", a), 0);
    EXPECT_EQ(a.slot, 0);
    EXPECT_EQ(a.fraction_done_start, 0);
    EXPECT_EQ(a.fraction_done_end, 1.0);
    EXPECT_EQ(a.checkpoint_period, 0);
    EXPECT_EQ(a.gpu_device_num, -1);
    EXPECT_EQ(a.gpu_opencl_dev_index, -1);
    EXPECT_EQ(a.project_preferences, nullptr);
    EXPECT_STREQ(a.result_name, "");
    EXPECT_FALSE(a.vbox_window);
}

TEST(InitDataTest, ErrorsAndMessages) {
    // Each message starts at the colon because a varying time stamp stands before it in the log.
    // The last case has an empty message, which find() matches at position 0, so that case checks
    // only the return code passed on from copying the unfinished preferences.
    struct Case {
        std::string text;
        int retval;
        std::string message;  // expected in the log
    } cases[] = {
        {"<init_data></init_data>", -112, ": no start tag in app init data\n"},
        {"<app_init_data>\n<slot>2</slot>\n", -112, ": parse_init_data_file: no end tag\n"},
        {"<app_init_data>stray<slot>2</slot></app_init_data>", 0,
         ": unexpected text in init_data.xml: stray\n"},
        {"<app_init_data><project_preferences>\n<a/>\n", -112, ""},
    };
    for (const Case& c : cases) {
        APP_INIT_DATA a;
        std::string err;
        EXPECT_EQ(parse_text(c.text, a, &err), c.retval) << c.text;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.text << "\n" << err;
        // The fields read before the failure stay.
        if (c.text.find("<slot>2") != std::string::npos) {
            EXPECT_EQ(a.slot, 2) << c.text;
        }
    }
}

// Each refused value fails for its own reason: 100 characters do not fit gpu_type[64], 300 do not
// fit result_name[256], "abc" is no integer and 1e999 is beyond the range of a double. The parse
// as a whole must still return 0.
TEST(InitDataTest, RefusedValuesLeaveFieldsAndReadingGoesOn) {
    APP_INIT_DATA a;
    const std::string text =
        "<app_init_data>\n"
        "<gpu_type>" +
        std::string(100, 'g') +
        "</gpu_type>\n"
        "<result_name>" +
        std::string(300, 'r') +
        "</result_name>\n"
        "<slot>abc</slot>\n"
        "<ncpus>1e999</ncpus>\n"
        // An empty boolean is refused with its end tag already read: the
        // elements after it must still be read.
        "<vbox_window></vbox_window>\n"
        "<unknown_record><deep><vbox_window>1</vbox_window></deep></unknown_record>\n"
        "<hostid>77</hostid>\n"
        "<vbox_window/>\n"
        "<wu_name>after</wu_name>\n"
        "</app_init_data>\n";
    ASSERT_EQ(parse_text(text, a), 0);
    // The record was cleared at the start tag, so a refused string must still be empty. A cut copy
    // of the long value would show up here.
    EXPECT_STREQ(a.gpu_type, "");
    EXPECT_STREQ(a.result_name, "");
    EXPECT_EQ(a.slot, 0);
    EXPECT_EQ(a.ncpus, 0);
    EXPECT_EQ(a.hostid, 77);
    // The self-closed form counts as true: read_field also accepts a boolean's tag when a slash
    // follows the name.
    EXPECT_TRUE(a.vbox_window);
    EXPECT_STREQ(a.wu_name, "after");
}

TEST(InitDataTest, NamesAreUnescapedTwiceAndWrittenEscaped) {
    APP_INIT_DATA a;
    ASSERT_EQ(parse_text("<app_init_data><user_name>A &amp; B</user_name>"
                         "<team_name>T &amp;lt;1&amp;gt;</team_name>"
                         "<wu_name>w &amp;amp; x</wu_name></app_init_data>",
                         a),
              0);
    // This name was escaped only once in the input. The first decoding gives "A & B", and the
    // second finds no entity left to change.
    EXPECT_STREQ(a.user_name, "A & B");
    // Here both decodings do work: "&amp;lt;" becomes "&lt;" and then "<".
    EXPECT_STREQ(a.team_name, "T <1>");
    EXPECT_STREQ(a.wu_name, "w &amp; x");  // other strings are decoded once
    // Written as the client writes them, escaped twice, so that they read
    // back as they were.
    std::string out = write_text(a);
    // The output differs from the input text, which had a single "&amp;". The writer escapes "A &
    // B" to "A &amp; B" and then to "A &amp;amp; B", whatever form the name was read from.
    EXPECT_NE(out.find("<user_name>A &amp;amp; B</user_name>\n"), std::string::npos) << out;
    EXPECT_NE(out.find("<team_name>T &amp;lt;1&amp;gt;</team_name>\n"), std::string::npos) << out;
}

// Texts the writer produces that the reader once took back changed.
TEST(InitDataTest, WrittenRecordReadsBackTheSame) {
    using namespace std::string_literals;
    // The path has 19 + 226 + 4 = 249 characters and fits a 256-byte field. Its six apostrophes
    // take at least five characters each as entities, which makes 273 or more, so a limit applied
    // to the escaped text would refuse it.
    const std::string quoted_dir = "/var/lib/o'r'v'i'k/" + std::string(226, 'p') + "/'x'";
    const std::string long_model = "Core " + std::string(240, 'x') + " \"''\"";
    struct Case {
        const char* what;
        // Must be a std::string: two cases contain NUL bytes, and their literals carry the s
        // suffix because construction from a plain char pointer would stop at the first one.
        std::string text;
        // Called on the record from the original text and again on the one read back, so it may
        // test only what should survive the round trip.
        std::function<void(const APP_INIT_DATA&)> check;
    } cases[] = {
        {"escaped form longer than the field",
         "<app_init_data><project_dir>" + quoted_dir + "</project_dir><result_name>&lt;" +
             std::string(250, 'r') + "&gt;</result_name></app_init_data>",
         [&](const APP_INIT_DATA& a) {
             EXPECT_EQ(a.project_dir, quoted_dir);
             // Decoded, the name has 252 characters and fits; with "&lt;" and "&gt;" it has 258
             // and would not.
             EXPECT_EQ(a.result_name, "<" + std::string(250, 'r') + ">");
         }},
        {"escaped host text longer than the field",
         "<app_init_data><host_info><p_model>" + long_model +
             "</p_model></host_info></app_init_data>",
         [&](const APP_INIT_DATA& a) { EXPECT_EQ(a.host_info.p_model, long_model); }},
        {"name holding an entity as text",
         "<app_init_data><user_name>&amp;amp;lt;</user_name>"
         "<team_name>" +
             std::string(200, 'n') + "&amp;apos;</team_name></app_init_data>",
         [](const APP_INIT_DATA& a) {
             // The input decodes to "&amp;lt;" and then to "&lt;", which must stay as text. A
             // writer that escaped only once would turn it into "<" on the next read.
             EXPECT_STREQ(a.user_name, "&lt;");
             EXPECT_EQ(a.team_name, std::string(200, 'n') + "'");
         }},
        {"white space at the ends of a text",
         "<app_init_data><wu_name>&#32;w&#9;</wu_name>"
         "<user_name>Ada &amp;#32;</user_name></app_init_data>",
         [](const APP_INIT_DATA& a) {
             EXPECT_STREQ(a.wu_name, " w\t");
             // One space is literal in the input and the other comes from "&#32;" in the second
             // decoding, hence two.
             EXPECT_STREQ(a.user_name, "Ada  ");
         }},
        {"NUL byte on the last line of the project preferences",
         "<app_init_data>\n<project_preferences>\n<a>1</a>\n<b>2\0junk\n"
         "</project_preferences>\n</app_init_data>\n"s,
         [](const APP_INIT_DATA& a) {
             // The stored line ends at the NUL and has lost its line feed. The writer puts one
             // back before the end tag, since the reader would otherwise drop "<b>2" on the next
             // read.
             EXPECT_NE(strstr(a.project_preferences, "<a>1</a>\n<b>2"), nullptr);
         }},
        {"line of the project preferences longer than a read",
         "<app_init_data>\n<project_preferences>\n" + std::string(300, 'q') +
             "</project_preferences>\n</app_init_data>\n",
         [](const APP_INIT_DATA& a) {
             // Only the first 255 of the 300 characters are looked for, because the remaining 45
             // share a line with the end tag.
             EXPECT_NE(strstr(a.project_preferences, std::string(255, 'q').c_str()), nullptr);
         }},
        {"broken second element of a coprocessor kind",
         "<app_init_data><host_info><coprocs><coproc_cuda><count>3</count>"
         "</coproc_cuda><coproc_cuda>\0\0\0</app_init_data>"s,
         [](const APP_INIT_DATA& a) {
             EXPECT_EQ(a.host_info.coprocs.ncoprocs, 2);
             // The count of the first, complete element must outlast the broken one after it. The
             // input gives no peak_flops, so the value expected below is one the reader supplies.
             EXPECT_EQ(a.host_info.coprocs.nvidia.count, 3);
             EXPECT_EQ(a.host_info.coprocs.nvidia.peak_flops, 5e10);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        APP_INIT_DATA a;
        ASSERT_EQ(parse_text(c.text, a), 0);
        c.check(a);
        const std::string first = write_text(a);
        APP_INIT_DATA b;
        ASSERT_EQ(parse_text(first, b), 0) << first;
        c.check(b);
        // Compares whole texts, which also covers the written fields that the case's own check
        // does not name.
        EXPECT_EQ(write_text(b), first);
    }
}

TEST(InitDataTest, ProjectPreferencesAreKeptRawAndCopiedDeep) {
    APP_INIT_DATA a;
    ASSERT_EQ(parse_text("<app_init_data>\n<project_preferences>\n  <color>red</color>\n"
                         "  <size>3</size>\n</project_preferences>\n<slot>1</slot>\n"
                         "</app_init_data>\n",
                         a),
              0);
    ASSERT_NE(a.project_preferences, nullptr);
    // The rest of the start tag's line (here only its line feed) is copied
    // as a line of its own.
    EXPECT_STREQ(a.project_preferences,
                 "<project_preferences>\n\n  <color>red</color>\n  <size>3</size>\n"
                 "</project_preferences>\n");
    EXPECT_EQ(a.slot, 1);

    APP_INIT_DATA b(a);
    APP_INIT_DATA c;
    c = a;
    // Without the self-check in operator= the text would be freed before copy() could duplicate
    // it.
    c = c;  // assignment to itself keeps the text
    for (APP_INIT_DATA* copy : {&b, &c}) {
        ASSERT_NE(copy->project_preferences, nullptr);
        // The pointers must differ, since each record's destructor frees its own text.
        EXPECT_NE(copy->project_preferences, a.project_preferences);
        EXPECT_STREQ(copy->project_preferences, a.project_preferences);
        EXPECT_EQ(copy->slot, 1);
    }
    // Reading again replaces the text rather than keeping the old one.
    ASSERT_EQ(parse_text("<app_init_data></app_init_data>", c), 0);
    // The new input has no preferences element, so null shows that the old text was let go at the
    // start tag.
    EXPECT_EQ(c.project_preferences, nullptr);
}

// Preferences written on one long line: wherever the reader's pieces cut
// their end tag, the fields around them are read, among them the two the
// runtime needs to reach the client.
TEST(InitDataTest, FieldsAroundOneLongLineOfPreferencesAreRead) {
    const std::string start_tag = "<project_preferences>";
    const std::string end_tag = "</project_preferences>";
    for (int cut : {255, 510}) {
        // `at` is the end tag's offset after the start tag. The tag has 22 characters, so for cut
        // 255 the loop runs from 233, where the tag ends exactly at the cut, to 254, where only
        // its "<" lies before it. The steps between split the tag at different places.
        for (int at = cut - static_cast<int>(end_tag.size()); at <= cut + 1; at += 3) {
            SCOPED_TRACE("end tag at " + std::to_string(at));
            std::string prefs;
            while (static_cast<int>(prefs.size()) < at) prefs += "<max_jobs>2</max_jobs>";
            // The loop above has made the text at least `at` long, so this only shortens it and
            // the fill character is not used. For 233, eleven 22-character elements give 242, and
            // the last one is cut in the middle.
            prefs.resize(static_cast<size_t>(at), ' ');
            APP_INIT_DATA a;
            std::string err;
            ASSERT_EQ(parse_text("<app_init_data>\n<slot>4</slot>\n" + start_tag + prefs +
                                     end_tag + "\n<shm_key>-1</shm_key>\n</app_init_data>\n",
                                 a, &err),
                      0)
                << err;
            EXPECT_EQ(a.slot, 4);
            // A cleared record has 0 here, so -1 proves that reading resumed correctly after the
            // preferences.
            EXPECT_EQ(a.shm_key, -1);
            ASSERT_NE(a.project_preferences, nullptr);
            EXPECT_EQ(std::string(a.project_preferences).substr(0, start_tag.size() + 1),
                      start_tag + "\n");
        }
    }
}

// A file as a client writes it, with every field and every nested record.
TEST(InitDataTest, ReadsAClientFileAndWritesItBack) {
    APP_INIT_DATA a;
    std::string err;
    ASSERT_EQ(
        parse_text(testutil::read_file(testutil::source_path("lib/testdata/init_data_full.xml")), a,
                   &err),
        0)
        << err;
    EXPECT_EQ(a.major_version, 7);
    EXPECT_EQ(a.minor_version, 24);
    EXPECT_EQ(a.release, 3);
    EXPECT_EQ(a.app_version, 710);
    EXPECT_EQ(a.userid, 1234);
    EXPECT_EQ(a.teamid, 56);
    EXPECT_EQ(a.hostid, 987654);
    EXPECT_STREQ(a.app_name, "drennik_test");
    EXPECT_STREQ(a.symstore, "https://symbols.example.org/");
    EXPECT_STREQ(a.acct_mgr_url, "https://manager.example.net/");
    ASSERT_NE(a.project_preferences, nullptr);
    // The empty second line is the line feed that followed the start tag in the file. "&amp;"
    // stays escaped because the element is kept as raw text.
    EXPECT_STREQ(a.project_preferences,
                 "<project_preferences>\n\n  <max_jobs>2</max_jobs>\n"
                 "  <color_scheme>Tahiti Sunset</color_scheme>\n  <note>rock &amp; roll</note>\n"
                 "</project_preferences>\n");
    EXPECT_STREQ(a.team_name, "Volunteers & Friends");
    EXPECT_STREQ(a.user_name, "Ada <L>");
    EXPECT_STREQ(a.project_dir, "/var/lib/orvik/projects/project.example.org");
    EXPECT_STREQ(a.orvik_dir, "/var/lib/orvik");
    EXPECT_STREQ(a.authenticator, "0123456789abcdef0123456789abcdef");
    EXPECT_STREQ(a.wu_name, "vm_test_wu_17");
    EXPECT_STREQ(a.result_name, "vm_test_wu_17_0");
    EXPECT_EQ(a.shm_key, -1);
    EXPECT_EQ(a.slot, 5);
    EXPECT_EQ(a.client_pid, 4242);
    // Exact comparison works because these fractions have exact binary forms. They also need fewer
    // than the six decimals that the writer's %f prints, so they survive the round trip too.
    EXPECT_EQ(a.wu_cpu_time, 1234.5);
    EXPECT_EQ(a.starting_elapsed_time, 2345.25);
    EXPECT_FALSE(a.using_sandbox);
    EXPECT_EQ(a.user_total_credit, 100000.125);
    EXPECT_EQ(a.host_expavg_credit, 64.25);
    EXPECT_EQ(a.resource_share_fraction, 0.5);
    EXPECT_EQ(a.checkpoint_period, 600);
    EXPECT_EQ(a.fraction_done_end, 1.0);
    EXPECT_STREQ(a.gpu_type, "");
    EXPECT_EQ(a.gpu_device_num, -1);
    EXPECT_EQ(a.ncpus, 2);
    EXPECT_EQ(a.rsc_fpops_est, 3.6e13);
    EXPECT_EQ(a.rsc_memory_bound, 2147483648.0);
    EXPECT_EQ(a.rsc_disk_bound, 10737418240.0);
    EXPECT_EQ(a.computation_deadline, 1767225600.0);
    EXPECT_FALSE(a.vbox_window);
    // The nested records (their own tests check them field by field).
    EXPECT_EQ(a.host_info.p_ncpus, 16);
    EXPECT_STREQ(a.host_info.virtualbox_version, "7.0.12");
    EXPECT_EQ(a.host_info.coprocs.nvidia.count, 1);
    EXPECT_STREQ(a.host_info.coprocs.ati.name, "Radeon RX 580 Series (Polaris)");
    EXPECT_EQ(a.proxy_info.http_server_port, 3128);
    EXPECT_STREQ(a.proxy_info.http_user_passwd, "p<ss>wd");
    // Read without a venue: the "home" venue's 30 % is not taken.
    EXPECT_EQ(a.global_prefs.cpu_usage_limit, 70);
    EXPECT_EQ(a.global_prefs.max_ncpus_pct, 75);

    // Written and read again, the record is the same, and so is its text.
    std::string first = write_text(a);
    APP_INIT_DATA b;
    ASSERT_EQ(parse_text(first, b, &err), 0) << err << first;
    // The comparison is with the first writing and not with the client's file, whose layout the
    // writer need not reproduce.
    EXPECT_EQ(write_text(b), first);
    // Holds because the writer leaves out the line feed stored after the start tag. If it were
    // written, the reader would add its own again and the text would gain an empty line on every
    // round.
    EXPECT_STREQ(b.project_preferences, a.project_preferences);
    EXPECT_STREQ(b.user_name, a.user_name);
    EXPECT_STREQ(b.team_name, a.team_name);
    EXPECT_EQ(b.slot, a.slot);
    EXPECT_EQ(b.shm_key, a.shm_key);
    EXPECT_EQ(b.computation_deadline, a.computation_deadline);
    EXPECT_EQ(b.host_info.coprocs.ncoprocs, a.host_info.coprocs.ncoprocs);
    EXPECT_STREQ(b.proxy_info.http_user_passwd, a.proxy_info.http_user_passwd);
    EXPECT_EQ(b.global_prefs.cpu_usage_limit, a.global_prefs.cpu_usage_limit);
    EXPECT_EQ(b.global_prefs.mod_time, a.global_prefs.mod_time);
}

}  // namespace
