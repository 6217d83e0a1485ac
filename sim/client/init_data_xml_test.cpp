/*
 * Checks the written text in two ways: line by line against expected elements, and by letting
 * parse_init_data_file, the reader on the task's side, load it into an APP_INIT_DATA. The first
 * test pins down tags, number formats, escaping, nesting and omissions. The second shows that the
 * values reach a task unchanged.
 */
#include "init_data_xml.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "init_data.h"

namespace {

// Fills a char array and always terminates it; a value that is too long is cut. `size` must be
// that of the whole array.
void set(char* field, size_t size, const char* value) {
    std::snprintf(field, size, "%s", value);
}

// The newlines on both sides make sure the element stands on a line of its own. The very first
// line has none before it, so the opening tag is checked separately. `line` may span several
// lines, as the project preferences do.
bool has(const std::string& xml, const std::string& line) {
    return xml.find("\n" + line + "\n") != std::string::npos;
}

TEST(InitDataXml, ElementsCarryTheFieldsInTheirTags) {
    CLIENT_INIT_DATA a;
    a.major_version = 7;
    a.minor_version = 24;
    a.release = 1;
    a.slot = 3;
    a.shm_key = -1;
    a.client_pid = 4321;
    a.ncpus = 2;
    a.wu_cpu_time = 12.5;
    // 2^31, one more than an int holds, must appear in full and without an exponent.
    a.rsc_memory_bound = 2147483648.0;
    a.using_sandbox = true;
    a.user_name = "A & B";
    a.project_dir = "/data/p<1>";
    a.result_name = "job's \"r\"";
    a.host_info.p_ncpus = 8;
    set(a.host_info.p_model, sizeof(a.host_info.p_model), "CPU <fast> & cool");
    a.global_prefs.cpu_usage_limit = 40;
    // Held as a fraction but expected below as 60.000000 under the _pct tag.
    a.global_prefs.ram_max_used_busy_frac = 0.6;
    a.project_preferences = "<project_preferences>\n<x>1</x>\n</project_preferences>";
    const std::string xml = init_data_xml(a);

    const char* lines[] = {
        "<major_version>7</major_version>",
        "<minor_version>24</minor_version>",
        "<release>1</release>",
        "<slot>3</slot>",
        "<shm_key>-1</shm_key>",
        "<client_pid>4321</client_pid>",
        "<ncpus>2.000000</ncpus>",
        "<wu_cpu_time>12.500000</wu_cpu_time>",
        "<rsc_memory_bound>2147483648.000000</rsc_memory_bound>",
        "<using_sandbox>1</using_sandbox>",
        "<vbox_window>0</vbox_window>",
        "<user_name>A &amp; B</user_name>",
        "<project_dir>/data/p&lt;1&gt;</project_dir>",
        "<result_name>job&apos;s &quot;r&quot;</result_name>",
        "<project_preferences>\n<x>1</x>\n</project_preferences>",
        "<p_ncpus>8</p_ncpus>",
        "<p_model>CPU &lt;fast&gt; &amp; cool</p_model>",
        "<cpu_usage_limit>40.000000</cpu_usage_limit>",
        "<ram_max_used_busy_pct>60.000000</ram_max_used_busy_pct>",
    };
    for (const char* l : lines) EXPECT_TRUE(has(xml, l)) << l << "\n" << xml;
    // rfind with position 0 can match only at the start, so this tests that the text begins with
    // the tag.
    EXPECT_EQ(xml.rfind("<app_init_data>\n", 0), 0u) << xml;
    // 17 is the 16 characters of the end tag plus its newline, so nothing may follow it.
    EXPECT_EQ(xml.substr(xml.size() - 17), "</app_init_data>\n");
    // These four compare positions to show that a field lies between the tags of its container and
    // not at the top level.
    EXPECT_LT(xml.find("<host_info>\n"), xml.find("<p_ncpus>"));
    EXPECT_LT(xml.find("<p_ncpus>"), xml.find("</host_info>\n"));
    EXPECT_LT(xml.find("<global_preferences>\n"), xml.find("<cpu_usage_limit>"));
    EXPECT_LT(xml.find("<cpu_usage_limit>"), xml.find("</global_preferences>\n"));
    // Names the client does not have are left out, not sent empty.
    for (const char* tag : {"<app_name>", "<team_name>", "<authenticator>", "<gpu_type>",
                            "<symstore>", "<os_name>"})
        EXPECT_EQ(xml.find(tag), std::string::npos) << tag;
}

// What the client writes, a task reads back unchanged.
TEST(InitDataXml, ATaskReadsBackWhatWasWritten) {
    CLIENT_INIT_DATA a;
    a.slot = 9;
    a.checkpoint_period = 300;
    a.fraction_done_end = 1;
    a.wu_name = "w&u";
    a.team_name = "<team>";
    // Beyond the range of a 32-bit integer but a whole number, so six decimals carry it exactly
    // and the test can compare for equality.
    a.host_info.m_nbytes = 8.5e9;
    set(a.host_info.os_name, sizeof(a.host_info.os_name), "Linux");
    a.global_prefs.max_bytes_sec_down = 2048;
    a.global_prefs.vm_max_used_frac = 0.5;
    std::string xml = init_data_xml(a);
    // The stream reads directly from the storage of xml, so xml must not change or go away before
    // fclose. The size leaves out the string's terminator.
    FILE* f = fmemopen(&xml[0], xml.size(), "r");
    ASSERT_NE(f, nullptr);
    APP_INIT_DATA b;
    ASSERT_EQ(parse_init_data_file(f, b), 0);
    fclose(f);
    EXPECT_EQ(b.slot, 9);
    EXPECT_EQ(b.checkpoint_period, 300);
    // The conversion to std::string makes the check compare characters, not addresses, where the
    // field is an array.
    EXPECT_EQ(std::string(b.wu_name), "w&u");
    EXPECT_EQ(std::string(b.team_name), "<team>");
    EXPECT_EQ(b.host_info.m_nbytes, 8.5e9);
    EXPECT_EQ(std::string(b.host_info.os_name), "Linux");
    EXPECT_EQ(b.global_prefs.max_bytes_sec_down, 2048);
    EXPECT_EQ(b.global_prefs.vm_max_used_frac, 0.5);
    // Neither this field nor disk_interval is set above, so the defaults of the client's record
    // must reach the task too.
    EXPECT_EQ(b.global_prefs.cpu_usage_limit, a.global_prefs.cpu_usage_limit);
    EXPECT_EQ(b.global_prefs.disk_interval, a.global_prefs.disk_interval);
}

}  // namespace
