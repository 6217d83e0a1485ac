/*
 * Pins down how GLOBAL_PREFS reads and writes its preferences element: starting values, venue
 * choice, value checks, time windows, broken input and the round trip through text. Most tests
 * feed XML text to parse_text(), which runs a parse from just after the start tag and hands back
 * the record, the mask, the result code and the tag that follows. That following tag matters as
 * much as the values, since a parse that stops too early or too late would derail its caller.
 * expect_round_trip() ties the two directions together by writing a record, parsing the text and
 * writing it again.
 */
#include "prefs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "error_numbers.h"
#include "miofile.h"
#include "testutil.h"
#include "util.h"
#include "xml_parser.h"

namespace {

// Result of one parse_text() call, kept together so that a test can check the record, the mask and
// the parser's final position from the same run.
struct Parsed {
    GLOBAL_PREFS prefs;
    GLOBAL_PREFS_MASK mask;
    bool found_venue = false;
    // Starts at 1, which parse() does not return (it gives 0 or -112), so a text whose start tag
    // is not found fails a check of the result code instead of passing as success.
    int rc = 1;
    std::string next;  // the item after the parse, "" at end of input
};

// Parses a whole <global_preferences> element the way the init data reader
// does: from just after the start tag.
Parsed parse_text(const std::string& xml, const char* venue = "") {
    // Returns early with rc still 1 when the start tag is not found. Otherwise one more tag is
    // fetched after the parse, even after a failed one; a nonzero result from get_tag() leaves
    // `next` empty.
    Parsed r;
    MIOFILE mf;
    mf.init_buf_read(xml.c_str());
    XML_PARSER xp(&mf);
    if (!xp.parse_start("global_preferences")) return r;
    r.rc = r.prefs.parse(xp, venue, r.found_venue, r.mask);
    if (!xp.get_tag()) r.next = xp.parsed_tag;
    return r;
}

// The element around `body`, followed by a sibling the caller would read
// next.
std::string wrap(const std::string& body) {
    // The <next/> sibling lies outside the element, so a correct parse leaves "next/" as the
    // following tag. A parse that stopped inside the element, or ran past its end, would give
    // something else.
    return "<global_preferences>\n" + body + "\n</global_preferences>\n<next/>\n";
}

// Sample element with preferences outside venues and a venue named "home". Callers append <next/>
// themselves when they check where the parser ends up.
std::string fixture() {
    return testutil::read_file(testutil::source_path("lib/testdata/global_prefs_venue.xml"));
}

// Writes a record into memory and returns the text up to its terminating null. The buffer has to
// be well above the size of a written record, because a buffer target cuts what does not fit and
// the round trip would then fail on the missing end. EXPECT is used since a fatal ASSERT cannot
// stand in a function that returns a value.
std::string write_text(const GLOBAL_PREFS& p) {
    std::vector<char> buf(65536);
    MIOFILE mf;
    mf.init_buf_write(buf.data(), static_cast<int>(buf.size()));
    EXPECT_EQ(p.write(mf), 0);
    return buf.data();
}

// Checks the preferences that defaults() sets, and leaves out mod_time, the two source strings and
// host_specific. That is why the same helper serves both for a new record and for one that
// defaults() has reset while its identity stays.
void expect_constructed_defaults(const GLOBAL_PREFS& p) {
    EXPECT_EQ(p.battery_charge_min_pct, 90);
    EXPECT_EQ(p.battery_max_temperature, 40);
    EXPECT_TRUE(p.confirm_before_connecting);
    EXPECT_EQ(p.cpu_scheduling_period_minutes, 60);
    EXPECT_EQ(p.cpu_usage_limit, 100);
    EXPECT_EQ(p.daily_xfer_limit_mb, 0);
    EXPECT_EQ(p.daily_xfer_period_days, 0);
    EXPECT_EQ(p.disk_interval, 60);
    EXPECT_EQ(p.disk_max_used_gb, 0);
    EXPECT_EQ(p.disk_max_used_pct, 90);
    EXPECT_EQ(p.disk_min_free_gb, 0.1);
    EXPECT_FALSE(p.dont_verify_images);
    EXPECT_FALSE(p.hangup_if_dialed);
    EXPECT_EQ(p.idle_time_to_run, 3);
    EXPECT_FALSE(p.leave_apps_in_memory);
    EXPECT_EQ(p.max_bytes_sec_down, 0);
    EXPECT_EQ(p.max_bytes_sec_up, 0);
    EXPECT_EQ(p.max_cpus, 0);
    EXPECT_EQ(p.max_ncpus_pct, 0);
    EXPECT_FALSE(p.network_wifi_only);
    EXPECT_EQ(p.ram_max_used_busy_frac, 0.5);
    EXPECT_EQ(p.ram_max_used_idle_frac, 0.9);
    EXPECT_FALSE(p.run_gpu_if_user_active);
    EXPECT_TRUE(p.run_if_user_active);
    EXPECT_FALSE(p.run_on_batteries);
    EXPECT_EQ(p.suspend_cpu_usage, 25);
    EXPECT_EQ(p.suspend_if_no_recent_input, 0);
    EXPECT_EQ(p.vm_max_used_frac, 0.75);
    EXPECT_EQ(p.work_buf_additional_days, 0.5);
    EXPECT_EQ(p.work_buf_min_days, 0.1);
    // Both windows must be cleared fully: equal hours of 0 mean no everyday window, and no day may
    // be left with an entry that overrides it.
    for (const TIME_PREFS* t : {&p.cpu_times, &p.net_times}) {
        EXPECT_EQ(t->start_hour, 0);
        EXPECT_EQ(t->end_hour, 0);
        for (const TIME_SPAN& d : t->week)
            EXPECT_FALSE(d.present);
    }
}

// Checks a new record first, then dirties both kinds of fields, those that defaults() resets and
// those it keeps, so that a reset doing too little or too much shows up.
TEST(GlobalPrefsTest, ConstructionAndDefaults) {
    GLOBAL_PREFS p;
    expect_constructed_defaults(p);
    EXPECT_EQ(p.mod_time, 0);
    EXPECT_STREQ(p.source_project, "");
    EXPECT_STREQ(p.source_scheduler, "");
    EXPECT_FALSE(p.host_specific);

    // defaults() resets the preferences but not the record's identity.
    p.cpu_usage_limit = 5;
    p.network_wifi_only = true;
    // The values are present, start_hour and end_hour, so this is a Tuesday window from 1 to 2.
    p.cpu_times.week[2] = {true, 1, 2};
    p.mod_time = 12;
    snprintf(p.source_project, sizeof(p.source_project), "%s", "proj");
    p.host_specific = true;
    p.defaults();
    expect_constructed_defaults(p);
    EXPECT_EQ(p.mod_time, 12);
    EXPECT_STREQ(p.source_project, "proj");
    EXPECT_TRUE(p.host_specific);

    GLOBAL_PREFS_MASK m;
    // The entry is set first because a new mask is false throughout, and clear() would otherwise
    // have nothing to undo.
    m.max_cpus = true;
    m.clear();
    EXPECT_FALSE(m.max_cpus);
}

// An empty element shows the values parse() starts from. Three booleans differ from construction:
// run_if_user_active and confirm_before_connecting go from true to false, network_wifi_only from
// false to true.
TEST(GlobalPrefsTest, ParseStartsFromParsedBooleanDefaults) {
    Parsed r = parse_text(wrap(""));
    ASSERT_EQ(r.rc, 0);
    EXPECT_FALSE(r.prefs.run_if_user_active);
    EXPECT_FALSE(r.prefs.confirm_before_connecting);
    EXPECT_TRUE(r.prefs.network_wifi_only);
    EXPECT_FALSE(r.found_venue);
    EXPECT_EQ(r.next, "next/");

    // A previous parse leaves nothing behind.
    GLOBAL_PREFS p;
    // Fills a number, a day window and a string with leftovers, then parses an empty element into
    // the same record. parse_text() cannot be used here because it builds a new record for each
    // call.
    p.max_cpus = 9;
    p.cpu_times.week[1] = {true, 1, 2};
    snprintf(p.source_project, sizeof(p.source_project), "%s", "old");
    std::string xml = wrap("");
    MIOFILE mf;
    mf.init_buf_read(xml.c_str());
    XML_PARSER xp(&mf);
    ASSERT_TRUE(xp.parse_start("global_preferences"));
    bool found;
    GLOBAL_PREFS_MASK mask;
    ASSERT_EQ(p.parse(xp, "", found, mask), 0);
    EXPECT_EQ(p.max_cpus, 0);
    EXPECT_FALSE(p.cpu_times.week[1].present);
    EXPECT_STREQ(p.source_project, "");
}

// Calls parse_override() directly on a record that already holds values, which is the case where
// it differs from parse(): fields without an element survive, while found_venue and the mask do
// not.
TEST(GlobalPrefsTest, OverrideKeepsWhatTheElementLeavesOut) {
    GLOBAL_PREFS p;
    p.max_cpus = 3;
    std::string xml = wrap("<cpu_usage_limit>40</cpu_usage_limit>");
    MIOFILE mf;
    mf.init_buf_read(xml.c_str());
    XML_PARSER xp(&mf);
    ASSERT_TRUE(xp.parse_start("global_preferences"));
    // Deliberately stale, like the mask entry set below: the element holds neither a venue nor
    // max_cpus, so both must come back false. Only the record itself carries over from before the
    // call.
    bool found = true;
    GLOBAL_PREFS_MASK mask;
    mask.max_cpus = true;
    ASSERT_EQ(p.parse_override(xp, "", found, mask), 0);
    EXPECT_EQ(p.max_cpus, 3);
    EXPECT_TRUE(p.run_if_user_active);  // no reset to the parsed defaults
    EXPECT_EQ(p.cpu_usage_limit, 40);
    EXPECT_FALSE(found);
    EXPECT_FALSE(mask.max_cpus);
    EXPECT_TRUE(mask.cpu_usage_limit);
}

// Neither name matches a venue of the sample: "work" is not in it, and "" would match only a venue
// without a name. Both runs must therefore give the same record, taken from outside the venues.
TEST(GlobalPrefsTest, ClientBlockOutsideVenues) {
    // A venue that is not asked for is passed over whole, and what follows
    // it is still read.
    for (const char* venue : {"", "work"}) {
        SCOPED_TRACE(venue);
        Parsed r = parse_text(fixture() + "<next/>", venue);
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(r.next, "next/");
        EXPECT_FALSE(r.found_venue);
        const GLOBAL_PREFS& p = r.prefs;
        EXPECT_STREQ(p.source_project, "https://project.example.org/");
        EXPECT_STREQ(p.source_scheduler, "https://project.example.org/cgi?a=1&b=2");
        EXPECT_EQ(p.mod_time, 1700000000.25);
        EXPECT_EQ(p.battery_charge_min_pct, 80);
        EXPECT_EQ(p.battery_max_temperature, 45);
        EXPECT_TRUE(p.run_if_user_active);
        EXPECT_FALSE(p.run_on_batteries);
        EXPECT_TRUE(p.leave_apps_in_memory);
        EXPECT_FALSE(p.confirm_before_connecting);
        EXPECT_TRUE(p.dont_verify_images);
        EXPECT_TRUE(p.network_wifi_only);
        EXPECT_EQ(p.idle_time_to_run, 5);
        EXPECT_EQ(p.suspend_cpu_usage, 50);
        EXPECT_EQ(p.work_buf_min_days, 0.2);
        EXPECT_EQ(p.work_buf_additional_days, 1);
        EXPECT_EQ(p.max_ncpus_pct, 75);
        EXPECT_EQ(p.max_cpus, 4);
        EXPECT_EQ(p.cpu_scheduling_period_minutes, 30);
        EXPECT_EQ(p.disk_interval, 120);
        EXPECT_EQ(p.disk_max_used_gb, 20);
        EXPECT_EQ(p.disk_max_used_pct, 50);
        EXPECT_EQ(p.disk_min_free_gb, 1.5);
        // The element carries percentages and the record fractions, so 80 becomes 0.8. The
        // comparison allows the few units of rounding that a division by 100 may bring.
        EXPECT_DOUBLE_EQ(p.vm_max_used_frac, 0.8);
        EXPECT_DOUBLE_EQ(p.ram_max_used_busy_frac, 0.6);
        EXPECT_DOUBLE_EQ(p.ram_max_used_idle_frac, 0.95);
        EXPECT_EQ(p.max_bytes_sec_up, 102400);
        EXPECT_EQ(p.max_bytes_sec_down, 512000);
        EXPECT_EQ(p.cpu_usage_limit, 70);
        EXPECT_EQ(p.daily_xfer_limit_mb, 1000);
        EXPECT_EQ(p.daily_xfer_period_days, 7);
        // This window spans midnight, from 22:00 to 06:30. The end being below the start is valid
        // and must not be refused or swapped.
        EXPECT_EQ(p.cpu_times.start_hour, 22);
        EXPECT_EQ(p.cpu_times.end_hour, 6.5);
        EXPECT_EQ(p.net_times.start_hour, 1);
        EXPECT_EQ(p.net_times.end_hour, 5);

        // Expected entries of one weekday in the CPU and network windows. Days without a window
        // must also have hours of 0, not just `present` unset.
        struct Day {
            int day;
            bool cpu;
            double cpu_start, cpu_end;
            bool net;
            double net_start, net_end;
        };
        // Covers the combinations a day can have: Sunday has only a CPU window, Wednesday both
        // kinds, Saturday only a network window, and the other four days none. A mix-up of the two
        // window kinds or of the day index would show.
        const Day days[] = {
            {0, true, 0, 23.5, false, 0, 0}, {1, false, 0, 0, false, 0, 0},
            {2, false, 0, 0, false, 0, 0},   {3, true, 9, 17, true, 12, 13},
            {4, false, 0, 0, false, 0, 0},   {5, false, 0, 0, false, 0, 0},
            {6, false, 0, 0, true, 8, 20},
        };
        for (const Day& d : days) {
            SCOPED_TRACE(d.day);
            const TIME_SPAN& cpu = p.cpu_times.week[d.day];
            const TIME_SPAN& net = p.net_times.week[d.day];
            EXPECT_EQ(cpu.present, d.cpu);
            EXPECT_EQ(cpu.start_hour, d.cpu_start);
            EXPECT_EQ(cpu.end_hour, d.cpu_end);
            EXPECT_EQ(net.present, d.net);
            EXPECT_EQ(net.start_hour, d.net_start);
            EXPECT_EQ(net.end_hour, d.net_end);
        }

        const GLOBAL_PREFS_MASK& m = r.mask;
        EXPECT_TRUE(m.battery_charge_min_pct);
        EXPECT_TRUE(m.run_if_user_active);
        EXPECT_TRUE(m.cpu_usage_limit);
        EXPECT_TRUE(m.start_hour);
        EXPECT_TRUE(m.end_hour);
        EXPECT_TRUE(m.net_start_hour);
        EXPECT_TRUE(m.dont_verify_images);
        EXPECT_TRUE(m.ram_max_used_busy_pct);
        EXPECT_FALSE(m.run_on_batteries);  // only inside the venue
        EXPECT_FALSE(m.hangup_if_dialed);
        // The mask entry stays false by rule even though the preference itself is true above, so
        // the mask cannot be used to learn whether this element was given.
        EXPECT_FALSE(m.network_wifi_only);
    }
}

// Parses the same sample as ClientBlockOutsideVenues, now with a venue that exists. The expected
// values differ from that test wherever the outside preferences must have been dropped.
TEST(GlobalPrefsTest, ClientBlockChosenVenue) {
    Parsed r = parse_text(fixture() + "<next/>", "home");
    ASSERT_EQ(r.rc, 0);
    EXPECT_TRUE(r.found_venue);
    // The rest of the element is passed over unread: the caller goes on
    // with what follows it.
    EXPECT_EQ(r.next, "next/");
    const GLOBAL_PREFS& p = r.prefs;
    EXPECT_TRUE(p.run_on_batteries);
    EXPECT_EQ(p.cpu_usage_limit, 30);
    EXPECT_EQ(p.max_bytes_sec_up, 2048);
    EXPECT_EQ(p.ram_max_used_busy_frac, 1.0);
    // What the element gave before the venue is discarded...
    EXPECT_EQ(p.max_cpus, 0);
    EXPECT_EQ(p.max_bytes_sec_down, 0);
    EXPECT_FALSE(p.run_if_user_active);
    // Sunday's CPU window and Wednesday's network window belong to the preferences outside the
    // venue. Single-day entries have to be cleared along with the everyday hours, or they would go
    // on overriding them.
    EXPECT_FALSE(p.cpu_times.week[0].present);
    EXPECT_FALSE(p.net_times.week[3].present);
    // ...except the record's identity, which defaults() keeps.
    EXPECT_STREQ(p.source_project, "https://project.example.org/");
    EXPECT_EQ(p.mod_time, 1700000000.25);
    // ...and what follows the venue is not read.
    EXPECT_FALSE(p.dont_verify_images);
    // The venue's own day window is kept, so <day_prefs> is read inside a chosen venue as well as
    // outside one.
    EXPECT_TRUE(p.cpu_times.week[2].present);
    EXPECT_EQ(p.cpu_times.week[2].start_hour, 18);
    EXPECT_EQ(p.cpu_times.week[2].end_hour, 23);

    EXPECT_TRUE(r.mask.run_on_batteries);
    EXPECT_TRUE(r.mask.cpu_usage_limit);
    // The mask is reset together with the record when the venue is met: max_cpus was found before
    // it, yet no longer counts as given.
    EXPECT_FALSE(r.mask.max_cpus);
    // Closing the chosen venue ends the parse before the check of equal
    // hours, so the venue's empty window stays marked.
    EXPECT_TRUE(r.mask.start_hour);
    EXPECT_TRUE(r.mask.end_hour);
}

TEST(GlobalPrefsTest, UnnamedVenue) {
    // Places a value before, inside and after two venues. The unknown nested element in the
    // "school" venue checks that skipping copes with deeper content, both when that venue is
    // passed over and when it is the chosen one.
    const std::string body =
        "<max_cpus>2</max_cpus>\n"
        "<venue name=\"school\"><max_cpus>5</max_cpus><skipped><a>1</a></skipped></venue>\n"
        "<venue><cpu_usage_limit>20</cpu_usage_limit></venue>\n"
        "<max_bytes_sec_up>9</max_bytes_sec_up>\n";
    // Asked for the empty venue: the unnamed one is chosen.
    Parsed chosen = parse_text(wrap(body), "");
    ASSERT_EQ(chosen.rc, 0);
    EXPECT_TRUE(chosen.found_venue);
    // Neither 2 from before the venues nor 5 from the other venue may remain, which leaves the
    // default 0. Likewise max_bytes_sec_up stays 0 because its 9 comes after the chosen venue.
    EXPECT_EQ(chosen.prefs.max_cpus, 0);
    EXPECT_EQ(chosen.prefs.cpu_usage_limit, 20);
    EXPECT_EQ(chosen.prefs.max_bytes_sec_up, 0);
    EXPECT_EQ(chosen.next, "next/");

    Parsed named = parse_text(wrap(body), "school");
    ASSERT_EQ(named.rc, 0);
    EXPECT_TRUE(named.found_venue);
    EXPECT_EQ(named.prefs.max_cpus, 5);
    // The limit of 20 is in the later, unnamed venue. Once "school" has ended nothing more is
    // taken from the element, so the default 100 stands.
    EXPECT_EQ(named.prefs.cpu_usage_limit, 100);
    EXPECT_EQ(named.next, "next/");
}

// One element, its effect on one field and on its mask entry. Each runs
// with a sentinel element after it, which must still be read.
struct ValueCase {
    // One complete element as XML text, placed in an otherwise empty preferences element.
    const char* element;
    // Returns double so that numbers, integers and booleans share one table; a boolean reads as 0
    // or 1.
    std::function<double(const GLOBAL_PREFS&)> field;
    double expected;
    // Pointer to the mask member to look at, which lets a single loop check a different entry for
    // each case.
    bool GLOBAL_PREFS_MASK::*mask;
    bool masked;
};

TEST(GlobalPrefsTest, ValueRules) {
    // Accessors used by more than one case get a name here; fields checked once have their lambda
    // in the table.
    auto usage = [](const GLOBAL_PREFS& p) { return p.cpu_usage_limit; };
    auto busy = [](const GLOBAL_PREFS& p) { return p.ram_max_used_busy_frac; };
    auto idle = [](const GLOBAL_PREFS& p) { return p.ram_max_used_idle_frac; };
    auto ncpus_pct = [](const GLOBAL_PREFS& p) { return p.max_ncpus_pct; };
    auto cpus = [](const GLOBAL_PREFS& p) { return double(p.max_cpus); };
    auto xfer = [](const GLOBAL_PREFS& p) { return p.daily_xfer_limit_mb; };
    auto period_days = [](const GLOBAL_PREFS& p) { return double(p.daily_xfer_period_days); };
    auto batteries = [](const GLOBAL_PREFS& p) { return double(p.run_on_batteries); };
    using M = GLOBAL_PREFS_MASK;
    // Out-of-range values fall into two groups. Some are adjusted and count as found:
    // max_ncpus_pct of 150 becomes 100, and a busy percentage of 0 becomes the fraction 1.0.
    // Others are refused, leaving field and mask alone: cpu_usage_limit of 150 keeps 100. Where
    // the expected value equals the default, only the mask tells the two apart: max_cpus gives 0
    // for both -2 (adjusted, marked) and 99999999999 (unreadable, unmarked). host_specific has no
    // mask entry, so its case borrows one that a parse leaves false.
    const ValueCase cases[] = {
        {"<cpu_usage_limit>50</cpu_usage_limit>", usage, 50, &M::cpu_usage_limit, true},
        {"<cpu_usage_limit>100</cpu_usage_limit>", usage, 100, &M::cpu_usage_limit, true},
        {"<cpu_usage_limit>0</cpu_usage_limit>", usage, 100, &M::cpu_usage_limit, false},
        {"<cpu_usage_limit>150</cpu_usage_limit>", usage, 100, &M::cpu_usage_limit, false},
        {"<ram_max_used_busy_pct>0</ram_max_used_busy_pct>", busy, 1.0, &M::ram_max_used_busy_pct,
         true},
        {"<ram_max_used_busy_pct>60</ram_max_used_busy_pct>", busy, 0.6, &M::ram_max_used_busy_pct,
         true},
        {"<ram_max_used_idle_pct>0</ram_max_used_idle_pct>", idle, 1.0, &M::ram_max_used_idle_pct,
         true},
        {"<vm_max_used_pct>50</vm_max_used_pct>",
         [](const GLOBAL_PREFS& p) { return p.vm_max_used_frac; }, 0.5, &M::vm_max_used_pct, true},
        {"<max_ncpus_pct>-5</max_ncpus_pct>", ncpus_pct, 0, &M::max_ncpus_pct, true},
        {"<max_ncpus_pct>150</max_ncpus_pct>", ncpus_pct, 100, &M::max_ncpus_pct, true},
        {"<max_cpus>-2</max_cpus>", cpus, 0, &M::max_cpus, true},
        {"<work_buf_min_days>-1</work_buf_min_days>",
         [](const GLOBAL_PREFS& p) { return p.work_buf_min_days; }, 0, &M::work_buf_min_days, true},
        {"<work_buf_additional_days>-1</work_buf_additional_days>",
         [](const GLOBAL_PREFS& p) { return p.work_buf_additional_days; }, 0,
         &M::work_buf_additional_days, true},
        {"<disk_interval>-1</disk_interval>", [](const GLOBAL_PREFS& p) { return p.disk_interval; },
         0, &M::disk_interval, true},
        {"<cpu_scheduling_period_minutes>0.00001</cpu_scheduling_period_minutes>",
         [](const GLOBAL_PREFS& p) { return p.cpu_scheduling_period_minutes; }, 60,
         &M::cpu_scheduling_period_minutes, true},
        {"<max_bytes_sec_up>-1</max_bytes_sec_up>",
         [](const GLOBAL_PREFS& p) { return p.max_bytes_sec_up; }, 0, &M::max_bytes_sec_up, true},
        {"<daily_xfer_limit_mb>-1</daily_xfer_limit_mb>", xfer, 0, &M::daily_xfer_limit_mb, false},
        {"<daily_xfer_limit_mb>0</daily_xfer_limit_mb>", xfer, 0, &M::daily_xfer_limit_mb, true},
        {"<daily_xfer_period_days>-1</daily_xfer_period_days>", period_days, 0,
         &M::daily_xfer_period_days, false},
        {"<daily_xfer_period_days>0x10</daily_xfer_period_days>", period_days, 16,
         &M::daily_xfer_period_days, true},
        // Values that cannot be read leave the field alone.
        {"<cpu_usage_limit>1e999</cpu_usage_limit>", usage, 100, &M::cpu_usage_limit, false},
        {"<cpu_usage_limit>inf</cpu_usage_limit>", usage, 100, &M::cpu_usage_limit, false},
        {"<battery_max_temperature>nan</battery_max_temperature>",
         [](const GLOBAL_PREFS& p) { return p.battery_max_temperature; }, 40,
         &M::battery_max_temperature, false},
        {"<max_cpus>99999999999</max_cpus>", cpus, 0, &M::max_cpus, false},
        {"<max_cpus>4 cores</max_cpus>", cpus, 0, &M::max_cpus, false},
        {"<max_cpus/>", cpus, 0, &M::max_cpus, false},
        {"<cpu_usage_limit>50<b>1</b></cpu_usage_limit>", usage, 100, &M::cpu_usage_limit, false},
        {"<cpu_usage_limit></cpu_usage_limit>", usage, 100, &M::cpu_usage_limit, false},
        // The reader's boolean rules.
        {"<run_on_batteries/>", batteries, 1, &M::run_on_batteries, true},
        {"<run_on_batteries />", batteries, 1, &M::run_on_batteries, true},
        {"<run_on_batteries>2</run_on_batteries>", batteries, 1, &M::run_on_batteries, true},
        {"<run_on_batteries>0</run_on_batteries>", batteries, 0, &M::run_on_batteries, true},
        {"<run_on_batteries>true</run_on_batteries>", batteries, 0, &M::run_on_batteries, false},
        {"<run_on_batteries></run_on_batteries>", batteries, 0, &M::run_on_batteries, false},
        {"<network_wifi_only>0</network_wifi_only>",
         [](const GLOBAL_PREFS& p) { return double(p.network_wifi_only); }, 0,
         &M::network_wifi_only, false},
        {"<host_specific/>", [](const GLOBAL_PREFS& p) { return double(p.host_specific); }, 1,
         &M::network_wifi_only, false},
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.element);
        // The sentinel is a different element than every case's.
        Parsed r =
            parse_text(wrap(std::string(c.element) + "\n<suspend_cpu_usage>7</suspend_cpu_usage>"));
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(r.next, "next/");
        EXPECT_DOUBLE_EQ(c.field(r.prefs), c.expected);
        EXPECT_EQ(r.mask.*c.mask, c.masked);
        // The default is 25, so 7 proves that the element after the case was really read. A
        // refused value must not swallow what follows it.
        EXPECT_EQ(r.prefs.suspend_cpu_usage, 7);
    }
}

// Each case comes after a valid source_project, so a refused value shows as "earlier" surviving,
// whereas an empty element replaces it with an empty string.
TEST(GlobalPrefsTest, Strings) {
    // The longest value that fits: the field has 256 bytes and one goes to the terminating null.
    const std::string long_value(255, 'x');
    // The limit applies to the decoded text. 250 letters plus two "&amp;" are 260 characters in
    // the file but 252 decoded, so they are taken; 254 letters plus two "&lt;" decode to 256, one
    // too many, and are refused.
    struct Case {
        std::string element;
        std::string expected;
    } cases[] = {
        {"<source_project>a &amp; b</source_project>", "a & b"},
        {"<source_project/>", ""},
        {"<source_project>" + long_value + "</source_project>", long_value},
        // Escaped text longer than the field that decodes to fit is taken.
        {"<source_project>" + std::string(250, 'y') + "&amp;&amp;</source_project>",
         std::string(250, 'y') + "&&"},
        // Too long for the field, before or after decoding: refused.
        {"<source_project>" + long_value + "y</source_project>", "earlier"},
        {"<source_project>" + std::string(300, 'z') + "</source_project>", "earlier"},
        {"<source_project>" + std::string(254, 'z') + "&lt;&lt;</source_project>", "earlier"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element.substr(0, 40));
        Parsed r = parse_text(wrap("<source_project>earlier</source_project>" + c.element +
                                   "<source_scheduler>s</source_scheduler>"));
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(r.prefs.source_project, c.expected);
        // The string after the tested one must arrive intact, which also shows that an overlong
        // value was passed over up to its own end tag.
        EXPECT_STREQ(r.prefs.source_scheduler, "s");
        EXPECT_EQ(r.next, "next/");
    }
}

// A window whose hours are equal is treated as not given, and its mask entries are taken back. The
// comparison uses the record's hours, so a lone end_hour of 2 is held against the default start of
// 0 and counts, while a lone end_hour of 0 does not.
TEST(GlobalPrefsTest, EqualHoursAreNoWindow) {
    struct Case {
        const char* body;
        bool cpu, net;
    } cases[] = {
        {"<start_hour>8</start_hour><end_hour>8</end_hour>", false, false},
        {"<start_hour>8</start_hour><end_hour>9</end_hour>", true, false},
        {"<net_start_hour>3</net_start_hour><net_end_hour>3</net_end_hour>", false, false},
        {"<net_start_hour>3</net_start_hour><net_end_hour>4</net_end_hour>", false, true},
        // A single hour against the default 0 of the other.
        {"<end_hour>0</end_hour>", false, false},
        {"<end_hour>2</end_hour>", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        Parsed r = parse_text(wrap(c.body));
        ASSERT_EQ(r.rc, 0);
        // Joining the two entries makes the negative cases strict, since both must be false, while
        // a positive case passes with a single hour marked, as when only end_hour was given.
        EXPECT_EQ(r.mask.start_hour || r.mask.end_hour, c.cpu);
        EXPECT_EQ(r.mask.net_start_hour || r.mask.net_end_hour, c.net);
    }
}

// Runs day entries through a full parse. A window needs a valid day and two different hours; an
// hour that is missing or unreadable counts as 0. So net_start_hour 1 alone gives a window from 1
// to 0, whereas "x" and "nan" leave 0 and 0, which is no window.
TEST(GlobalPrefsTest, DayPrefs) {
    struct Case {
        const char* day;
        bool cpu_present;  // on Tuesday
        bool net_present;
    } cases[] = {
        {"<day_of_week>2</day_of_week><start_hour>1</start_hour><end_hour>2</end_hour>", true,
         false},
        {"<day_of_week>2</day_of_week><net_start_hour>1</net_start_hour>", false, true},
        {"<day_of_week>2</day_of_week><start_hour>5</start_hour><end_hour>5</end_hour>", false,
         false},
        {"<start_hour>1</start_hour><end_hour>2</end_hour>", false, false},  // no day
        {"<day_of_week>7</day_of_week><start_hour>1</start_hour><end_hour>2</end_hour>", false,
         false},
        {"<day_of_week>-1</day_of_week><start_hour>1</start_hour><end_hour>2</end_hour>", false,
         false},
        {"<day_of_week>two</day_of_week><start_hour>1</start_hour><end_hour>2</end_hour>", false,
         false},
        // An hour that cannot be read is no hour.
        {"<day_of_week>2</day_of_week><start_hour>x</start_hour><end_hour>nan</end_hour>", false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.day);
        Parsed r = parse_text(
            wrap(std::string("<day_prefs>") + c.day + "</day_prefs><max_cpus>3</max_cpus>"));
        // An entry with a bad day is dropped without failing the element around it: parse() still
        // returns 0 and reads the max_cpus that follows.
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(r.prefs.max_cpus, 3);
        EXPECT_EQ(r.next, "next/");
        for (int d = 0; d < 7; d++) {
            // Looks at all seven days, not only Tuesday, so that a bad day number such as 7 or -1
            // landing in another entry would be noticed.
            EXPECT_EQ(r.prefs.cpu_times.week[d].present, c.cpu_present && d == 2) << d;
            EXPECT_EQ(r.prefs.net_times.week[d].present, c.net_present && d == 2) << d;
        }
        if (c.net_present) {
            EXPECT_EQ(r.prefs.net_times.week[2].start_hour, 1);
            EXPECT_EQ(r.prefs.net_times.week[2].end_hour, 0);
        }
    }
}

// Calls parse_day() directly, because its error for a bad day does not reach the caller of
// parse(). The inputs begin just after the <day_prefs> start tag, where parse_day() expects the
// parser to stand.
TEST(GlobalPrefsTest, ParseDayResultAndUnknownTags) {
    // A bad or missing day and an input that breaks off give the same code but differ in position:
    // after a bad day the parser is past </day_prefs>, so "after/" can still be read.
    struct Case {
        const char* input;
        int rc;
        const char* next;  // the item after the parse
    } cases[] = {
        {"<day_of_week>3</day_of_week></day_prefs><after/>", 0, "after/"},
        {"<day_of_week>7</day_of_week></day_prefs><after/>", ERR_XML_PARSE, "after/"},
        {"<start_hour>1</start_hour></day_prefs><after/>", ERR_XML_PARSE, "after/"},
        {"<day_of_week>3</day_of_week><extra><x>1</x></extra></day_prefs><after/>", 0, "after/"},
        {"<day_of_week>3</day_of_week>", ERR_XML_PARSE, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        MIOFILE mf;
        mf.init_buf_read(c.input);
        XML_PARSER xp(&mf);
        GLOBAL_PREFS p;
        int rc = 1;
        // The call runs inside the capture because the notice about unknown elements goes to
        // stderr and is not part of the result.
        std::string err = testutil::capture_stderr([&] { rc = p.parse_day(xp); });
        EXPECT_EQ(rc, c.rc);
        std::string next = xp.get_tag() ? "" : xp.parsed_tag;
        EXPECT_EQ(next, c.next);
        // The expectation is derived from the input, so the check works both ways: the notice must
        // appear for <extra> and must be absent for inputs without it.
        bool unknown = std::string(c.input).find("<extra>") != std::string::npos;
        EXPECT_EQ(err.find("Unrecognized XML tag '<extra>' in GLOBAL_PREFS::parse_day; skipping") !=
                      std::string::npos,
                  unknown)
            << err;
    }
}

// A time in the future is replaced by the time of the parse. Since that moment is not known
// exactly, the clock is read before and after, and the result must lie between the two, with five
// seconds of margin at the upper end.
TEST(GlobalPrefsTest, ModTime) {
    double before = dtime();
    char body[128];
    // Adding 86400 seconds puts the value one day ahead, far beyond the margin allowed below.
    snprintf(body, sizeof(body), "<mod_time>%f</mod_time>", before + 86400);
    Parsed future = parse_text(wrap(body));
    double after = dtime();
    ASSERT_EQ(future.rc, 0);
    EXPECT_GE(future.prefs.mod_time, before);
    EXPECT_LE(future.prefs.mod_time, after + 5);

    Parsed past = parse_text(wrap("<mod_time>1600000000.5</mod_time>"));
    // A past time is taken unchanged. The fraction .5 is exact in binary, so exact comparison is
    // fine.
    EXPECT_EQ(past.prefs.mod_time, 1600000000.5);
}

// Separates input that ends too early, which is an error, from odd but complete input, which is
// passed over. A value counts only once its end tag has been seen.
TEST(GlobalPrefsTest, BadInput) {
    // An inner <global_preferences> start tag is neither skipped as unknown nor counted as a
    // level: its max_cpus is taken, and the first end tag closes the parse. In the case with the
    // unnamed venue, 3 comes from the venue and the later 4 is not read, yet the missing end tag
    // still makes it an error.
    struct Case {
        std::string input;  // after the start tag
        int rc;
        std::string next;
        int max_cpus;  // what was read before the input ended stays
    } cases[] = {
        {"", ERR_XML_PARSE, "", 0},
        {"<max_cpus>3</max_cpus>", ERR_XML_PARSE, "", 3},
        {"<max_cpus>3</max_cpus><cpu_usage_limit>4", ERR_XML_PARSE, "", 3},
        {"<venue name=\"x\"><max_cpus>3</max_cpus>", ERR_XML_PARSE, "", 0},
        // The chosen venue is complete, but the element's end is missing.
        {"<venue><max_cpus>3</max_cpus></venue><max_cpus>4</max_cpus>", ERR_XML_PARSE, "", 3},
        {"<day_prefs><day_of_week>1</day_of_week>", ERR_XML_PARSE, "", 0},
        {"<unknown><deeper><x>1</x></deeper>", ERR_XML_PARSE, "", 0},
        // A text item longer than the reader's item buffer.
        {std::string(5000, 't') + "</global_preferences>", ERR_XML_PARSE, "", 0},
        // A value longer than its buffer is passed over to its end tag.
        {"<max_cpus>" + std::string(3000, '1') + "</max_cpus></global_preferences><next/>", 0,
         "next/", 0},
        // Unknown content nested in any way is passed over whole.
        {"<unknown><unknown>1</unknown><max_cpus>2</max_cpus><x/></unknown>"
         "</global_preferences><next/>",
         0, "next/", 0},
        {"<global_preferences><max_cpus>2</max_cpus></global_preferences><next/>", 0, "next/", 2},
        {"stray text <max_cpus>2</max_cpus></global_preferences><next/>", 0, "next/", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.substr(0, 60));
        // Only the start tag is added here. wrap() would supply the end tag that several cases
        // leave out on purpose.
        Parsed r = parse_text("<global_preferences>" + c.input);
        EXPECT_EQ(r.rc, c.rc);
        // After a failure the rest of the input need not be usable.
        if (c.rc == 0) {
            EXPECT_EQ(r.next, c.next);
        }
        EXPECT_EQ(r.prefs.max_cpus, c.max_cpus);
        // The one case that gives a limit breaks off after "4", before the end tag, so the default
        // has to survive there too instead of a partial value.
        EXPECT_EQ(r.prefs.cpu_usage_limit, 100);
    }
}

// write() then parse() gives the same record, and writing that gives the
// same text.
void expect_round_trip(const GLOBAL_PREFS& p) {
    std::string first = write_text(p);
    // rfind() with position 0 can match only at the very start, which makes this a prefix test.
    ASSERT_EQ(first.rfind("<global_preferences>\n", 0), 0u) << first;
    // 22 is the length of the end tag, 21 characters, plus the newline.
    ASSERT_EQ(first.substr(first.size() - 22), "</global_preferences>\n");
    Parsed r = parse_text(first + "<next/>");
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.next, "next/");
    // Comparing the texts covers whatever write() puts out, including fields not compared one by
    // one below. The field checks are still needed: a value that write() already rounded would
    // give equal texts from unequal records.
    EXPECT_EQ(write_text(r.prefs), first);
    const GLOBAL_PREFS& q = r.prefs;
    EXPECT_EQ(q.mod_time, p.mod_time);
    EXPECT_EQ(q.cpu_usage_limit, p.cpu_usage_limit);
    EXPECT_EQ(q.max_bytes_sec_up, p.max_bytes_sec_up);
    EXPECT_EQ(q.max_bytes_sec_down, p.max_bytes_sec_down);
    // Compared exactly, although the text holds percentages: the written number, divided by 100 on
    // reading, must give back the very same double.
    EXPECT_EQ(q.ram_max_used_busy_frac, p.ram_max_used_busy_frac);
    EXPECT_EQ(q.ram_max_used_idle_frac, p.ram_max_used_idle_frac);
    EXPECT_EQ(q.vm_max_used_frac, p.vm_max_used_frac);
    EXPECT_EQ(q.confirm_before_connecting, p.confirm_before_connecting);
    EXPECT_EQ(q.run_if_user_active, p.run_if_user_active);
    EXPECT_EQ(q.network_wifi_only, p.network_wifi_only);
    EXPECT_EQ(q.host_specific, p.host_specific);
    EXPECT_STREQ(q.source_project, p.source_project);
    EXPECT_STREQ(q.source_scheduler, p.source_scheduler);
    for (int d = 0; d < 7; d++) {
        SCOPED_TRACE(d);
        // Pointers to members run the same three checks on both window kinds. The parentheses in
        // (q.*times).week are required because the dot binds tighter than .* does.
        for (auto times : {&GLOBAL_PREFS::cpu_times, &GLOBAL_PREFS::net_times}) {
            EXPECT_EQ((q.*times).week[d].present, (p.*times).week[d].present);
            EXPECT_EQ((q.*times).week[d].start_hour, (p.*times).week[d].start_hour);
            EXPECT_EQ((q.*times).week[d].end_hour, (p.*times).week[d].end_hour);
        }
    }
    EXPECT_EQ(q.cpu_times.start_hour, p.cpu_times.start_hour);
    EXPECT_EQ(q.net_times.end_hour, p.net_times.end_hour);
}

TEST(GlobalPrefsTest, WriteReadsBackIdentical) {
    for (const char* venue : {"", "home"}) {
        SCOPED_TRACE(venue);
        Parsed r = parse_text(fixture(), venue);
        ASSERT_EQ(r.rc, 0);
        // A fatal failure inside the helper ends only the helper, so the remaining records are
        // still tried.
        expect_round_trip(r.prefs);
    }
    {
        SCOPED_TRACE("constructed");
        // Useful because a new record has booleans opposite to those parse() starts from:
        // run_if_user_active is true and network_wifi_only false. Both must be written explicitly,
        // a false one included, or reading back would flip them.
        expect_round_trip(GLOBAL_PREFS());
    }
    {
        SCOPED_TRACE("awkward values");
        GLOBAL_PREFS p;
        // Doubles of this size are about 0.00000024 apart, so six decimals are not enough: the
        // stored value would be printed as .123457, which reads back as the next double up.
        p.mod_time = 1700000000.123456789;
        p.cpu_usage_limit = 100.0 / 3;
        // The sum is 0.30000000000000004 as a double, not 0.3, and needs 17 significant digits to
        // survive as text.
        p.max_bytes_sec_up = 0.1 + 0.2;
        // In doubles 0.07 * 100 is 7.000000000000001 and 0.29 * 100 is 28.999999999999996, so
        // these two fractions test whether the percentage written leads back to the same fraction.
        p.ram_max_used_busy_frac = 0.07;
        // Fractions as a parse makes them: a percentage divided by 100.
        p.ram_max_used_idle_frac = (100.0 / 3) / 100;
        p.vm_max_used_frac = 0.29;
        // Combines a window across midnight with quarter hours on a single day, so neither the
        // order of the hours nor their fractions may be lost.
        p.cpu_times.week[5] = {true, 23.75, 0.25};
        // Holds the characters that have a meaning in XML; unescaped, they would be read as tags
        // or attributes.
        snprintf(p.source_project, sizeof(p.source_project), "%s", "<a href=\"x\">&'</a>");
        // Fills the field to its limit with a character that grows when escaped, so the text in
        // the file is far longer than 255 characters and must still decode to fit. The temporary
        // string lives until the snprintf() call is complete.
        snprintf(p.source_scheduler, sizeof(p.source_scheduler), "%s",
                 std::string(255, '&').c_str());
        p.host_specific = true;
        expect_round_trip(p);
    }
}

// The stream is opened for reading only, so writes to it fail without needing a full disk. write()
// has to notice this and return ERR_WRITE instead of 0.
TEST(GlobalPrefsTest, WriteReportsAFailedStream) {
    FILE* f = fopen("/dev/null", "r");
    ASSERT_NE(f, nullptr);
    MIOFILE mf;
    mf.init_file(f);
    EXPECT_EQ(GLOBAL_PREFS().write(mf), ERR_WRITE);
    fclose(f);
}

}  // namespace
