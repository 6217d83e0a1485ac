#include "prefs.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "clock.h"
#include "error_numbers.h"
#include "parse.h"
#include "util.h"

namespace {

const char kWhere[] = "GLOBAL_PREFS::parse_override";
const char kDayWhere[] = "GLOBAL_PREFS::parse_day";

// How a value read from an element becomes the field's value. A rule that
// refuses a value leaves the field and its mask entry alone.
enum class Rule {
    as_read,
    not_negative,     // below 0 becomes 0
    percent,          // clamped to 0..100
    period,           // below 0.0001 becomes 60
    fraction,         // a percentage, stored divided by 100
    fraction_0_full,  // as fraction, with 0 counting as 100
    usage_limit,      // taken only above 0 and at most 100
    if_not_negative,  // taken only when 0 or more
    not_future,       // a time later than now becomes now
};

template <typename T>
struct Pref {
    const char* tag;
    T GLOBAL_PREFS::*member;
    bool GLOBAL_PREFS_MASK::*mask;  // null: the parse records nothing
    Rule rule;
};

// The reader and the writer walk the same tables, so every preference read
// is also written.
const Pref<char[256]> kStringPrefs[] = {
    {"source_project", &GLOBAL_PREFS::source_project, nullptr, Rule::as_read},
    {"source_scheduler", &GLOBAL_PREFS::source_scheduler, nullptr, Rule::as_read},
};

const Pref<double> kDoublePrefs[] = {
    {"mod_time", &GLOBAL_PREFS::mod_time, nullptr, Rule::not_future},
    {"battery_charge_min_pct", &GLOBAL_PREFS::battery_charge_min_pct,
     &GLOBAL_PREFS_MASK::battery_charge_min_pct, Rule::as_read},
    {"battery_max_temperature", &GLOBAL_PREFS::battery_max_temperature,
     &GLOBAL_PREFS_MASK::battery_max_temperature, Rule::as_read},
    {"idle_time_to_run", &GLOBAL_PREFS::idle_time_to_run, &GLOBAL_PREFS_MASK::idle_time_to_run,
     Rule::as_read},
    {"suspend_if_no_recent_input", &GLOBAL_PREFS::suspend_if_no_recent_input,
     &GLOBAL_PREFS_MASK::suspend_if_no_recent_input, Rule::as_read},
    {"suspend_cpu_usage", &GLOBAL_PREFS::suspend_cpu_usage, &GLOBAL_PREFS_MASK::suspend_cpu_usage,
     Rule::as_read},
    {"work_buf_min_days", &GLOBAL_PREFS::work_buf_min_days, &GLOBAL_PREFS_MASK::work_buf_min_days,
     Rule::not_negative},
    {"work_buf_additional_days", &GLOBAL_PREFS::work_buf_additional_days,
     &GLOBAL_PREFS_MASK::work_buf_additional_days, Rule::not_negative},
    {"max_ncpus_pct", &GLOBAL_PREFS::max_ncpus_pct, &GLOBAL_PREFS_MASK::max_ncpus_pct,
     Rule::percent},
    {"disk_interval", &GLOBAL_PREFS::disk_interval, &GLOBAL_PREFS_MASK::disk_interval,
     Rule::not_negative},
    {"cpu_scheduling_period_minutes", &GLOBAL_PREFS::cpu_scheduling_period_minutes,
     &GLOBAL_PREFS_MASK::cpu_scheduling_period_minutes, Rule::period},
    {"disk_max_used_gb", &GLOBAL_PREFS::disk_max_used_gb, &GLOBAL_PREFS_MASK::disk_max_used_gb,
     Rule::as_read},
    {"disk_max_used_pct", &GLOBAL_PREFS::disk_max_used_pct, &GLOBAL_PREFS_MASK::disk_max_used_pct,
     Rule::as_read},
    {"disk_min_free_gb", &GLOBAL_PREFS::disk_min_free_gb, &GLOBAL_PREFS_MASK::disk_min_free_gb,
     Rule::as_read},
    {"vm_max_used_pct", &GLOBAL_PREFS::vm_max_used_frac, &GLOBAL_PREFS_MASK::vm_max_used_pct,
     Rule::fraction},
    {"ram_max_used_busy_pct", &GLOBAL_PREFS::ram_max_used_busy_frac,
     &GLOBAL_PREFS_MASK::ram_max_used_busy_pct, Rule::fraction_0_full},
    {"ram_max_used_idle_pct", &GLOBAL_PREFS::ram_max_used_idle_frac,
     &GLOBAL_PREFS_MASK::ram_max_used_idle_pct, Rule::fraction_0_full},
    {"max_bytes_sec_up", &GLOBAL_PREFS::max_bytes_sec_up, &GLOBAL_PREFS_MASK::max_bytes_sec_up,
     Rule::not_negative},
    {"max_bytes_sec_down", &GLOBAL_PREFS::max_bytes_sec_down,
     &GLOBAL_PREFS_MASK::max_bytes_sec_down, Rule::not_negative},
    {"cpu_usage_limit", &GLOBAL_PREFS::cpu_usage_limit, &GLOBAL_PREFS_MASK::cpu_usage_limit,
     Rule::usage_limit},
    {"daily_xfer_limit_mb", &GLOBAL_PREFS::daily_xfer_limit_mb,
     &GLOBAL_PREFS_MASK::daily_xfer_limit_mb, Rule::if_not_negative},
};

const Pref<int> kIntPrefs[] = {
    {"max_cpus", &GLOBAL_PREFS::max_cpus, &GLOBAL_PREFS_MASK::max_cpus, Rule::not_negative},
    {"daily_xfer_period_days", &GLOBAL_PREFS::daily_xfer_period_days,
     &GLOBAL_PREFS_MASK::daily_xfer_period_days, Rule::if_not_negative},
};

const Pref<bool> kBoolPrefs[] = {
    {"run_on_batteries", &GLOBAL_PREFS::run_on_batteries, &GLOBAL_PREFS_MASK::run_on_batteries,
     Rule::as_read},
    {"run_if_user_active", &GLOBAL_PREFS::run_if_user_active,
     &GLOBAL_PREFS_MASK::run_if_user_active, Rule::as_read},
    {"run_gpu_if_user_active", &GLOBAL_PREFS::run_gpu_if_user_active,
     &GLOBAL_PREFS_MASK::run_gpu_if_user_active, Rule::as_read},
    {"leave_apps_in_memory", &GLOBAL_PREFS::leave_apps_in_memory,
     &GLOBAL_PREFS_MASK::leave_apps_in_memory, Rule::as_read},
    {"confirm_before_connecting", &GLOBAL_PREFS::confirm_before_connecting,
     &GLOBAL_PREFS_MASK::confirm_before_connecting, Rule::as_read},
    {"hangup_if_dialed", &GLOBAL_PREFS::hangup_if_dialed, &GLOBAL_PREFS_MASK::hangup_if_dialed,
     Rule::as_read},
    {"dont_verify_images", &GLOBAL_PREFS::dont_verify_images,
     &GLOBAL_PREFS_MASK::dont_verify_images, Rule::as_read},
    {"network_wifi_only", &GLOBAL_PREFS::network_wifi_only, nullptr, Rule::as_read},
    {"host_specific", &GLOBAL_PREFS::host_specific, nullptr, Rule::as_read},
};

// The everyday windows, stored as read.
struct HourPref {
    const char* tag;
    TIME_PREFS GLOBAL_PREFS::*times;
    double TIME_SPAN::*hour;
    bool GLOBAL_PREFS_MASK::*mask;
};

const HourPref kHourPrefs[] = {
    {"start_hour", &GLOBAL_PREFS::cpu_times, &TIME_SPAN::start_hour,
     &GLOBAL_PREFS_MASK::start_hour},
    {"end_hour", &GLOBAL_PREFS::cpu_times, &TIME_SPAN::end_hour, &GLOBAL_PREFS_MASK::end_hour},
    {"net_start_hour", &GLOBAL_PREFS::net_times, &TIME_SPAN::start_hour,
     &GLOBAL_PREFS_MASK::net_start_hour},
    {"net_end_hour", &GLOBAL_PREFS::net_times, &TIME_SPAN::end_hour,
     &GLOBAL_PREFS_MASK::net_end_hour},
};

// Applies a rule to a value just read; false when the rule refuses it.
bool apply(Rule rule, double& v) {
    switch (rule) {
        case Rule::as_read:
            return true;
        case Rule::not_negative:
            if (v < 0) v = 0;
            return true;
        case Rule::percent:
            if (v < 0) v = 0;
            if (v > 100) v = 100;
            return true;
        case Rule::period:
            if (v < 0.0001) v = 60;
            return true;
        case Rule::fraction_0_full:
            if (v == 0) v = 100;
            v /= 100;
            return true;
        case Rule::fraction:
            v /= 100;
            return true;
        case Rule::usage_limit:
            return v > 0 && v <= 100;
        case Rule::if_not_negative:
            return v >= 0;
        case Rule::not_future: {
            double now = Clock::system().now();
            if (v > now) v = now;
            return true;
        }
    }
    return false;
}

bool apply(Rule rule, int& v) {
    switch (rule) {
        case Rule::not_negative:
            if (v < 0) v = 0;
            return true;
        case Rule::if_not_negative:
            return v >= 0;
        default:
            return true;
    }
}

// Outcome of offering the current tag to the preference readers.
enum class Read { no_match, stored, refused };

bool is_self_closing(const char* tag, const char* name) {
    size_t n = strlen(name);
    return strncmp(tag, name, n) == 0 && tag[n] == '/' && tag[n + 1] == '\0';
}

// A value that is not finite would reach the VM's limits as an unusable
// number; it counts as unreadable.
bool read_double(XML_PARSER& xp, const char* name, double& v) {
    double x;
    if (!xp.parse_double(name, x) || !orvik_is_finite(x)) return false;
    v = x;
    return true;
}

Read read_pref(XML_PARSER& xp, GLOBAL_PREFS& p, GLOBAL_PREFS_MASK& mask) {
    const char* tag = xp.parsed_tag;
    for (const auto& s : kStringPrefs) {
        if (strcmp(tag, s.tag) != 0 && !is_self_closing(tag, s.tag)) continue;
        // Read whole into a string first, so that a value too long for the
        // field is refused instead of being stored in part.
        std::string v;
        if (!xp.parse_string(s.tag, v) || v.size() >= sizeof(p.*s.member)) return Read::refused;
        memcpy(p.*s.member, v.c_str(), v.size() + 1);
        return Read::stored;
    }
    for (const auto& d : kDoublePrefs) {
        if (strcmp(tag, d.tag) != 0) continue;
        double v;
        if (!read_double(xp, d.tag, v) || !apply(d.rule, v)) return Read::refused;
        p.*d.member = v;
        if (d.mask) mask.*d.mask = true;
        return Read::stored;
    }
    for (const auto& h : kHourPrefs) {
        if (strcmp(tag, h.tag) != 0) continue;
        double v;
        if (!read_double(xp, h.tag, v)) return Read::refused;
        (p.*h.times).*h.hour = v;
        mask.*h.mask = true;
        return Read::stored;
    }
    for (const auto& i : kIntPrefs) {
        if (strcmp(tag, i.tag) != 0) continue;
        int v;
        if (!xp.parse_int(i.tag, v) || !apply(i.rule, v)) return Read::refused;
        p.*i.member = v;
        mask.*i.mask = true;
        return Read::stored;
    }
    for (const auto& b : kBoolPrefs) {
        if (strcmp(tag, b.tag) != 0 && !is_self_closing(tag, b.tag)) continue;
        if (!xp.parse_bool(b.tag, p.*b.member)) return Read::refused;
        if (b.mask) mask.*b.mask = true;
        return Read::stored;
    }
    return Read::no_match;
}

// After a reader took or refused the current element: an unknown element is
// skipped whole; a refused one may have left the stream inside the element,
// whose rest must not be met as items of our own.
void finish_element(XML_PARSER& xp, Read r, bool verbose, const char* where) {
    if (r == Read::no_match) {
        xp.skip_unexpected(xp.parsed_tag, verbose, where);
    } else if (r == Read::refused && !xp.element_closed()) {
        xp.skip_unexpected(xp.parsed_tag, false, where);
    }
}

// The booleans a parse starts from: the client writes only those that are
// set, so one it leaves out is false.
void parsed_bool_defaults(GLOBAL_PREFS& p) {
    p.run_on_batteries = false;
    p.run_if_user_active = false;
    p.leave_apps_in_memory = false;
    p.confirm_before_connecting = false;
    p.hangup_if_dialed = false;
    p.dont_verify_images = false;
    p.network_wifi_only = true;
}

// The chosen venue is complete and nothing after it may change the record;
// but the caller resumes after our end tag, and must not meet the rest of
// the element (other venues, preferences outside them) as its own items.
int pass_over_rest(XML_PARSER& xp) {
    while (!xp.get_tag()) {
        if (xp.is_tag && !strcmp(xp.parsed_tag, "/global_preferences")) return 0;
    }
    return ERR_XML_PARSE;
}

// A double as the shortest of "%.15g" and "%.17g" that reads back as the
// same value, so that a written record reads back identical.
struct DoubleText {
    char s[40];
};

DoubleText format_double(double x) {
    DoubleText t;
    snprintf(t.s, sizeof(t.s), "%.15g", x);
    if (strtod(t.s, nullptr) != x) snprintf(t.s, sizeof(t.s), "%.17g", x);
    return t;
}

// The percentage to write for a stored fraction: one that the reader's
// division by 100 turns back into exactly that fraction. frac * 100 is that
// value for every fraction tried; its neighbours are a guard against a
// rounding that would move it by an ulp.
double percent_for_fraction(double frac) {
    double pct = frac * 100;
    if (!orvik_is_finite(pct) || pct / 100 == frac) return pct;
    double up = pct;
    double down = pct;
    for (int i = 0; i < 4; i++) {
        up = std::nextafter(up, HUGE_VAL);
        if (up / 100 == frac) return up;
        down = std::nextafter(down, -HUGE_VAL);
        if (down / 100 == frac) return down;
    }
    return pct;
}

// Counts the failed writes, so that write() can report one at the end
// rather than after every line.
class Out {
  public:
    explicit Out(MIOFILE& out) : out_(out) {}
    void element(const char* tag, const char* value, const char* indent) {
        if (out_.printf("%s<%s>%s</%s>\n", indent, tag, value, tag) < 0) failed_ = true;
    }
    void element(const char* tag, double value, const char* indent) {
        element(tag, format_double(value).s, indent);
    }
    void element(const char* tag, int value, const char* indent) {
        char text[16];
        snprintf(text, sizeof(text), "%d", value);
        element(tag, text, indent);
    }
    void line(const char* text) {
        if (out_.printf("%s", text) < 0) failed_ = true;
    }
    bool failed() const { return failed_; }

  private:
    MIOFILE& out_;
    bool failed_ = false;
};

const char kIndent[] = "   ";
const char kDayIndent[] = "      ";

}  // namespace

GLOBAL_PREFS::GLOBAL_PREFS() {
    defaults();
    mod_time = 0;
    source_project[0] = '\0';
    source_scheduler[0] = '\0';
    host_specific = false;
}

void GLOBAL_PREFS::defaults() {
    battery_charge_min_pct = 90;
    battery_max_temperature = 40;
    confirm_before_connecting = true;
    cpu_scheduling_period_minutes = 60;
    cpu_times.clear();
    cpu_usage_limit = 100;
    daily_xfer_limit_mb = 0;
    daily_xfer_period_days = 0;
    disk_interval = 60;
    disk_max_used_gb = 0;
    disk_max_used_pct = 90;
    disk_min_free_gb = 0.1;
    dont_verify_images = false;
    hangup_if_dialed = false;
    idle_time_to_run = 3;
    leave_apps_in_memory = false;
    max_bytes_sec_down = 0;
    max_bytes_sec_up = 0;
    max_cpus = 0;
    max_ncpus_pct = 0;
    net_times.clear();
    network_wifi_only = false;
    ram_max_used_busy_frac = 0.5;
    ram_max_used_idle_frac = 0.9;
    run_gpu_if_user_active = false;
    run_if_user_active = true;
    run_on_batteries = false;
    suspend_cpu_usage = 25;
    suspend_if_no_recent_input = 0;
    vm_max_used_frac = 0.75;
    work_buf_additional_days = 0.5;
    work_buf_min_days = 0.1;
}

int GLOBAL_PREFS::parse(XML_PARSER& xp, const char* venue, bool& found_venue,
                        GLOBAL_PREFS_MASK& mask) {
    defaults();
    source_project[0] = '\0';
    source_scheduler[0] = '\0';
    mod_time = 0;
    host_specific = false;
    parsed_bool_defaults(*this);
    return parse_override(xp, venue, found_venue, mask);
}

int GLOBAL_PREFS::parse_override(XML_PARSER& xp, const char* venue, bool& found_venue,
                                 GLOBAL_PREFS_MASK& mask) {
    found_venue = false;
    mask.clear();
    bool in_venue = false;
    bool in_chosen_venue = false;
    char attrs[256];
    while (!xp.get_tag(attrs, sizeof(attrs))) {
        if (!xp.is_tag) continue;
        const char* tag = xp.parsed_tag;
        if (!strcmp(tag, "global_preferences")) continue;
        if (!strcmp(tag, "/global_preferences")) {
            // An empty window is no window: it must not count as set.
            if (cpu_times.start_hour == cpu_times.end_hour) {
                mask.start_hour = false;
                mask.end_hour = false;
            }
            if (net_times.start_hour == net_times.end_hour) {
                mask.net_start_hour = false;
                mask.net_end_hour = false;
            }
            return 0;
        }
        if (in_venue) {
            if (!strcmp(tag, "/venue")) {
                if (in_chosen_venue) return pass_over_rest(xp);
                in_venue = false;
                continue;
            }
            if (!in_chosen_venue) continue;
        } else if (strstr(tag, "venue")) {
            char name[256];
            parse_attr(attrs, "name", name, sizeof(name));
            in_venue = true;
            in_chosen_venue = !strcmp(name, venue);
            if (in_chosen_venue) {
                // The venue's own preferences replace everything read before.
                defaults();
                parsed_bool_defaults(*this);
                mask.clear();
                found_venue = true;
            }
            continue;
        }
        if (!strcmp(tag, "day_prefs")) {
            // A bad day loses only that day; the rest is still read.
            parse_day(xp);
            continue;
        }
        finish_element(xp, read_pref(xp, *this, mask), false, kWhere);
    }
    return ERR_XML_PARSE;
}

int GLOBAL_PREFS::parse_day(XML_PARSER& xp) {
    int day = -1;
    // `present` here marks that an hour of the window was read.
    TIME_SPAN cpu;
    TIME_SPAN net;
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        const char* tag = xp.parsed_tag;
        if (!strcmp(tag, "/day_prefs")) {
            if (day < 0 || day > 6) return ERR_XML_PARSE;
            if (cpu.present && cpu.start_hour != cpu.end_hour) cpu_times.week[day] = cpu;
            if (net.present && net.start_hour != net.end_hour) net_times.week[day] = net;
            return 0;
        }
        struct {
            const char* tag;
            TIME_SPAN& span;
            double& hour;
        } hours[] = {
            {"start_hour", cpu, cpu.start_hour},
            {"end_hour", cpu, cpu.end_hour},
            {"net_start_hour", net, net.start_hour},
            {"net_end_hour", net, net.end_hour},
        };
        Read r = Read::no_match;
        if (!strcmp(tag, "day_of_week")) {
            r = xp.parse_int("day_of_week", day) ? Read::stored : Read::refused;
        }
        for (auto& h : hours) {
            if (r != Read::no_match || strcmp(tag, h.tag) != 0) continue;
            r = read_double(xp, h.tag, h.hour) ? Read::stored : Read::refused;
            if (r == Read::stored) h.span.present = true;
        }
        finish_element(xp, r, true, kDayWhere);
    }
    return ERR_XML_PARSE;
}

int GLOBAL_PREFS::write(MIOFILE& mf_out) const {
    Out out(mf_out);
    out.line("<global_preferences>\n");
    for (const auto& s : kStringPrefs) {
        // Room for every character escaped as the longest entity.
        char text[sizeof(source_project) * 6];
        xml_escape(this->*s.member, text, sizeof(text));
        out.element(s.tag, text, kIndent);
    }
    for (const auto& d : kDoublePrefs) {
        double v = this->*d.member;
        if (d.rule == Rule::fraction || d.rule == Rule::fraction_0_full) {
            v = percent_for_fraction(v);
        }
        out.element(d.tag, v, kIndent);
    }
    for (const auto& h : kHourPrefs)
        out.element(h.tag, (this->*h.times).*h.hour, kIndent);
    for (const auto& i : kIntPrefs)
        out.element(i.tag, this->*i.member, kIndent);
    for (const auto& b : kBoolPrefs)
        out.element(b.tag, this->*b.member ? 1 : 0, kIndent);
    for (int day = 0; day < 7; day++) {
        const TIME_SPAN& cpu = cpu_times.week[day];
        const TIME_SPAN& net = net_times.week[day];
        if (!cpu.present && !net.present) continue;
        out.line("   <day_prefs>\n");
        out.element("day_of_week", day, kDayIndent);
        if (cpu.present) {
            out.element("start_hour", cpu.start_hour, kDayIndent);
            out.element("end_hour", cpu.end_hour, kDayIndent);
        }
        if (net.present) {
            out.element("net_start_hour", net.start_hour, kDayIndent);
            out.element("net_end_hour", net.end_hour, kDayIndent);
        }
        out.line("   </day_prefs>\n");
    }
    out.line("</global_preferences>\n");
    return out.failed() ? ERR_WRITE : 0;
}
