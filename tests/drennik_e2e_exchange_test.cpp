// End-to-end tests of what the guest leaves at the end of a run: the
// trickles and the progress it writes together with its completion, and
// its log lines, each of which reaches the task's log once across a quit
// and the restore of the next run.
#include <unistd.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "drennik_e2e_util.h"

namespace {

using drennik_e2e::ClientResult;
using drennik_e2e::describe;
using drennik_e2e::has_message;
using drennik_e2e::job_xml;
using drennik_e2e::messages;
using drennik_e2e::Strings;
using drennik_e2e::World;

int index_of(const Strings& v, const std::string& prefix) {
    for (size_t i = 0; i < v.size(); ++i)
        if (v[i].compare(0, prefix.size(), prefix) == 0) return static_cast<int>(i);
    return -1;
}

// The guest writes two trickles, its last progress and its completion in
// one instant: the loop looks at trickles only every tenth second and the
// client takes one trickle at a time, yet both trickles and the progress
// reach the client before the task ends.
TEST(DrennikE2E, TricklesAndProgressWrittenWithTheCompletionReachTheClient) {
    World w;
    w.job_description(job_xml(
        "  <trickle_trigger_file>tr1</trickle_trigger_file>\n"
        "  <trickle_trigger_file>tr2</trickle_trigger_file>\n"
        "  <fraction_done_filename>prog</fraction_done_filename>\n"));
    w.guest(
        "boot 1\nprogress prog 0.25\nsleep 4\n"
        "write tr1 <a>1</a>\nwrite tr2 <b>2</b>\nprogress prog 0.8\nwrite done 0\\n0\\n\n"
        "sleep 600\n");
    ClientResult r = w.run({});
    std::string info = describe(r, w.replay());

    EXPECT_EQ(r.report["outcome"].str(), "finished") << info;
    EXPECT_EQ(r.report["finish"]["status"].num(), 0) << info;
    const testutil::JsonValue& t = r.report["trickles"];
    ASSERT_EQ(t.size(), 2u) << info;
    EXPECT_EQ(t[0]["variety"].str(), "tr1") << info;
    EXPECT_EQ(t[0]["body"].str(), "<a>1</a>") << info;
    EXPECT_EQ(t[1]["variety"].str(), "tr2") << info;
    EXPECT_EQ(t[1]["body"].str(), "<b>2</b>") << info;
    EXPECT_DOUBLE_EQ(r.report["last_status"]["fraction_done"].num(), 0.8) << info;

    // Taken while the task still ran, not only by the client's last look
    // after it ended.
    Strings events = r.events();
    int exit_at = index_of(events, "exit run 1");
    ASSERT_GE(exit_at, 0) << info;
    EXPECT_GE(index_of(events, "trickle tr1"), 0) << info;
    EXPECT_LT(index_of(events, "trickle tr1"), exit_at) << info;
    EXPECT_LT(index_of(events, "trickle tr2"), exit_at) << info;

    Strings m = messages(r);
    EXPECT_GE(index_of(m, "NOTE: Waiting up to 10 seconds for "), 0) << info;
    EXPECT_LT(index_of(m, "ERROR: Trickle"), 0) << info;
    EXPECT_NE(access(w.slot_file("shared/tr1").c_str(), F_OK), 0) << info;
    EXPECT_NE(access(w.slot_file("shared/tr2").c_str(), F_OK), 0) << info;
    e2e::expect_clean(r);
}

}  // namespace
