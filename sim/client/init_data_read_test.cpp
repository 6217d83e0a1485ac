/*
 * Checks read_init_data_xml from three sides: against the output of init_data_xml, with names it
 * has no field for, and with texts it must refuse. The first test sends a filled record through
 * the writer and the reader and compares fields on both ends. The others build their texts by
 * hand, mostly with wrap, so that they can hold what the writer would not produce.
 */
#include "init_data_read.h"

#include <string>

#include <gtest/gtest.h>

#include "init_data_xml.h"

namespace {

// Adds the outer element, so wrap("") is already a complete, readable text and a refusal is due to
// the body.
std::string wrap(const std::string& body) {
    return "<app_init_data>\n" + body + "</app_init_data>\n";
}

// 12.5 survives the writer's six decimals exactly. The RAM fraction is multiplied by 100 and by
// 0.01 on its way, hence the comparison that allows for rounding.
TEST(InitDataRead, ReadsBackWhatTheWriterWrote) {
    CLIENT_INIT_DATA a;
    a.slot = 4;
    a.shm_key = -1;
    a.client_pid = 77;
    a.wu_cpu_time = 12.5;
    a.using_sandbox = true;
    a.user_name = "A & B <c>";
    a.result_name = "r'\"1";
    // The &amp; inside must come back as it is, because this element is copied and not unescaped.
    // The newline the writer adds after it is skipped as white space between elements.
    a.project_preferences = "<project_preferences>\n<x>1 &amp; <y/></x>\n</project_preferences>";
    a.host_info.p_ncpus = 8;
    a.global_prefs.ram_max_used_busy_frac = 0.25;
    a.global_prefs.run_if_user_active = false;
    CLIENT_INIT_DATA b;
    std::string err;
    ASSERT_EQ(read_init_data_xml(init_data_xml(a), b, err), 0) << err;
    EXPECT_EQ(b.slot, 4);
    EXPECT_EQ(b.shm_key, -1);
    EXPECT_EQ(b.client_pid, 77);
    EXPECT_EQ(b.wu_cpu_time, 12.5);
    EXPECT_TRUE(b.using_sandbox);
    EXPECT_EQ(b.user_name, "A & B <c>");
    EXPECT_EQ(b.result_name, "r'\"1");
    EXPECT_EQ(b.project_preferences, a.project_preferences);
    EXPECT_EQ(b.host_info.p_ncpus, 8);
    EXPECT_DOUBLE_EQ(b.global_prefs.ram_max_used_busy_frac, 0.25);
    EXPECT_FALSE(b.global_prefs.run_if_user_active);
    // A tag that the writer spelled differently from the reader's tables would show up here.
    EXPECT_TRUE(b.others.empty());
}

TEST(InitDataRead, NamesItDoesNotKnowAreKeptAsText) {
    CLIENT_INIT_DATA a;
    std::string err;
    ASSERT_EQ(read_init_data_xml(wrap("<extra>x &lt; y</extra>\n<host_info><count>4</count>"
                                      "</host_info><global_preferences><z></z>"
                                      "</global_preferences>"),
                                 a, err),
              0)
        << err;
    // Top-level names are kept bare, children of a container with its name and a dot in front. The
    // text is stored unescaped.
    EXPECT_EQ(a.others["extra"], "x < y");
    EXPECT_EQ(a.others["host_info.count"], "4");
    EXPECT_EQ(a.others["global_preferences.z"], "");
}

// Each text is refused, with a reason naming what it could not read.
TEST(InitDataRead, RefusesWhatItCannotRead) {
    // White space alone is allowed between the tags, so in the last case the length is the sole
    // ground for refusal: the spaces fill the limit and the tags exceed it.
    const std::string long_text(kInitDataMaxBytes, ' ');
    // `reason` is a fragment that err must contain, usually the element at fault or the tag that
    // was expected. 99999999999 has 11 digits, so it passes the length cap of whole_int and fails
    // on range. The 64 letters are too many for the host_cpid array.
    const struct {
        std::string xml;
        const char* reason;
    } cases[] = {
        {"", "<app_init_data>"},
        {"<init_data></init_data>", "<app_init_data>"},
        {"<app_init_data>\n<slot>1</slot>\n", "no </app_init_data>"},
        {wrap("<slot>x</slot>"), "slot"},
        {wrap("<slot>1.5</slot>"), "slot"},
        {wrap("<slot> 1</slot>"), "slot"},
        {wrap("<slot>99999999999</slot>"), "slot"},
        {wrap("<wu_cpu_time>inf</wu_cpu_time>"), "wu_cpu_time"},
        {wrap("<wu_cpu_time>1e999</wu_cpu_time>"), "wu_cpu_time"},
        {wrap("<using_sandbox>yes</using_sandbox>"), "using_sandbox"},
        {wrap("<using_sandbox/>"), "start tag"},
        {wrap("<slot n=\"1\">1</slot>"), "start tag"},
        {wrap("<!-- note -->"), "start tag"},
        {wrap("<slot>1</slot><slot>2</slot>"), "twice"},
        {wrap("<host_info></host_info><host_info></host_info>"), "twice"},
        {wrap("<host_info><p_ncpus>1</p_ncpus><p_ncpus>2</p_ncpus></host_info>"), "twice"},
        {wrap("<user_name>A &amp B</user_name>"), "user_name"},
        {wrap("<user_name>A &#38; B</user_name>"), "user_name"},
        {wrap("<user_name>A > B</user_name>"), "user_name"},
        {wrap("<slot>1</wu_name>"), "</slot>"},
        {wrap("<host_info><slot>1</slot>"), "</host_info>"},
        {wrap("<host_info><p>1</p><q><r>1</r></q></host_info>"), "</q>"},
        {wrap("<host_info><host_cpid>" + std::string(64, 'a') + "</host_cpid></host_info>"),
         "host_info.host_cpid"},
        {wrap("<project_preferences><x/>"), "</project_preferences>"},
        {wrap("stray<slot>1</slot>"), "start tag"},
        {wrap("") + "<app_init_data></app_init_data>", "nothing after"},
        {"<app_init_data>" + long_text + "</app_init_data>", "longer than"},
    };
    for (const auto& c : cases) {
        // A fresh record and reason for each case, so that no message left by the case before can
        // satisfy the check.
        CLIENT_INIT_DATA a;
        std::string err;
        EXPECT_EQ(read_init_data_xml(c.xml, a, err), -112) << c.xml;
        EXPECT_NE(err.find(c.reason), std::string::npos) << c.xml << "\n" << err;
    }
}

}  // namespace
