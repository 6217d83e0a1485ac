// GLOBAL_PREFS: the user's computing preferences as the client hands them to
// a task inside the init data file, in a <global_preferences> element. Of
// these the program itself uses only cpu_usage_limit, max_bytes_sec_up and
// max_bytes_sec_down (the VM's CPU cap and bandwidth limits); the rest is read
// so that the record is complete and the client's format is accepted whole.
//
// A preferences element may hold "venues": named sets of preferences for one
// location, each in a <venue name="..."> element. A parse reads the
// preferences outside all venues, or those of the one venue asked for.
#ifndef DRENNIK_LIB_PREFS_H
#define DRENNIK_LIB_PREFS_H

#include "miofile.h"
#include "xml_parser.h"

// A daily time window, in hours from 0 to 24. end_hour may be below
// start_hour for a window that spans midnight.
struct TIME_SPAN {
    bool present = false;  // the window is set (used for the days of TIME_PREFS::week)
    double start_hour = 0;
    double end_hour = 0;

    void clear() { *this = TIME_SPAN(); }
};

// The window for every day (the inherited span), plus windows of single days
// that override it: week[0] is Sunday, week[6] Saturday. A day's entry counts
// only when its `present` is set.
struct TIME_PREFS : TIME_SPAN {
    TIME_SPAN week[7];

    // All hours 0, no day set.
    void clear() { *this = TIME_PREFS(); }
};

// Which preferences a parse found, one entry per element, named after it.
struct GLOBAL_PREFS_MASK {
    bool battery_charge_min_pct = false;
    bool battery_max_temperature = false;
    bool confirm_before_connecting = false;
    bool cpu_scheduling_period_minutes = false;
    bool cpu_usage_limit = false;
    bool daily_xfer_limit_mb = false;
    bool daily_xfer_period_days = false;
    bool disk_interval = false;
    bool disk_max_used_gb = false;
    bool disk_max_used_pct = false;
    bool disk_min_free_gb = false;
    bool dont_verify_images = false;
    bool end_hour = false;
    bool hangup_if_dialed = false;
    bool idle_time_to_run = false;
    bool leave_apps_in_memory = false;
    bool max_bytes_sec_down = false;
    bool max_bytes_sec_up = false;
    bool max_cpus = false;
    bool max_ncpus_pct = false;
    bool net_end_hour = false;
    bool net_start_hour = false;
    bool network_wifi_only = false;  // kept for the layout; a parse never sets it
    bool ram_max_used_busy_pct = false;
    bool ram_max_used_idle_pct = false;
    bool run_if_user_active = false;
    bool run_gpu_if_user_active = false;
    bool run_on_batteries = false;
    bool start_hour = false;
    bool suspend_cpu_usage = false;
    bool suspend_if_no_recent_input = false;
    bool vm_max_used_pct = false;
    bool work_buf_additional_days = false;
    bool work_buf_min_days = false;

    // Constructed with every entry false; clear() makes them so again.
    void clear() { *this = GLOBAL_PREFS_MASK(); }
};

// Plain data: copied as a whole (copy constructor and assignment) when the
// init data is handed out.
struct GLOBAL_PREFS {
    double mod_time;  // when the user last changed them; never later than the parse
    double battery_charge_min_pct;
    double battery_max_temperature;
    bool confirm_before_connecting;
    double cpu_scheduling_period_minutes;
    TIME_PREFS cpu_times;    // when computing is allowed
    double cpu_usage_limit;  // percent, above 0 and at most 100
    double daily_xfer_limit_mb;
    int daily_xfer_period_days;
    double disk_interval;
    double disk_max_used_gb;
    double disk_max_used_pct;
    double disk_min_free_gb;
    bool dont_verify_images;
    bool hangup_if_dialed;
    double idle_time_to_run;
    bool leave_apps_in_memory;
    double max_bytes_sec_down;  // 0 = no limit
    double max_bytes_sec_up;    // 0 = no limit
    int max_cpus;
    double max_ncpus_pct;
    TIME_PREFS net_times;  // when network use is allowed
    bool network_wifi_only;
    double ram_max_used_busy_frac;  // fractions 0..1; the elements give percentages
    double ram_max_used_idle_frac;
    bool run_gpu_if_user_active;
    bool run_if_user_active;
    bool run_on_batteries;
    double suspend_cpu_usage;
    double suspend_if_no_recent_input;
    double vm_max_used_frac;
    double work_buf_additional_days;
    double work_buf_min_days;
    char source_project[256];
    char source_scheduler[256];
    bool host_specific;

    // defaults(), both strings empty, mod_time 0, host_specific false.
    GLOBAL_PREFS();

    // Every field to its value after construction, except mod_time,
    // source_project, source_scheduler and host_specific, which are left as
    // they are: confirm_before_connecting and run_if_user_active true,
    // network_wifi_only false, both time windows cleared.
    void defaults();

    // Reads one <global_preferences> element into the record. The parser
    // stands just after the element's start tag; `venue` (not null; the
    // program passes "") names the venue whose preferences are taken, in
    // place of those outside all venues, when the element holds it.
    //
    // First resets the record: defaults(), strings empty, mod_time 0,
    // host_specific false, and every boolean preference false except
    // network_wifi_only, which is true (the client writes only the booleans
    // that are set). Then parse_override().
    //
    // Returns 0 with the parser just after the element's end tag, or -112
    // (ERR_XML_PARSE) when the input ends before it; the record then keeps
    // what was read, every value whole (a value that cannot be taken is
    // never stored in part). found_venue tells whether the venue was met;
    // mask tells which preferences were found (those of the chosen venue
    // only, when it was met).
    int parse(XML_PARSER& xp, const char* venue, bool& found_venue, GLOBAL_PREFS_MASK& mask);

    // As parse(), without the reset: values the element does not give stay
    // as they are. found_venue and mask are set afresh.
    //
    // Rules: values that cannot be read (not a number, out of range, not
    // finite, a string of more than 255 characters) and values refused by a
    // validation leave the field and its mask entry as they are; unknown
    // elements are passed over whole, nested content included; venues not
    // asked for are passed over whole. Once the chosen venue has been read,
    // the rest of the element is passed over unread (and the checks of equal
    // start and end hours are not made), so that the parser still ends up
    // after the element's end tag.
    int parse_override(XML_PARSER& xp, const char* venue, bool& found_venue,
                       GLOBAL_PREFS_MASK& mask);

    // Reads one <day_prefs> element, the parser standing just after its
    // start tag: day_of_week (0 Sunday .. 6 Saturday) with a CPU window
    // (start_hour, end_hour) and a network window (net_start_hour,
    // net_end_hour). A window given with different start and end hours
    // becomes that day's entry of cpu_times.week or net_times.week.
    // Returns 0 with the parser after the element's end tag; -112 when the
    // day is missing or outside 0..6 (parser after the end tag, record
    // unchanged), or when the input ends before the end tag. Unknown
    // elements inside are reported on stderr and passed over.
    int parse_day(XML_PARSER& xp);

    // Writes the whole record as a <global_preferences> element ending in a
    // newline: every field parse() reads, the fractions as the percentages
    // the elements carry, the everyday time windows and one <day_prefs> per
    // day with a window of its own. parse() reads it back into an identical
    // record (for any record that parse() produced; strings keep no leading
    // or trailing whitespace through the reader). Returns 0, or -103
    // (ERR_WRITE) when the target reports a failed write. A buffer target
    // cuts text that does not fit, as MIOFILE does.
    int write(MIOFILE& mf_out) const;
};

#endif  // DRENNIK_LIB_PREFS_H
