/*
 * Groups tasks by the cause of their last run and holds the wording that the reports share.
 * count_causes builds the sorted groups, and write_summary_text prints them as a table, a list of
 * advice and a list of tasks. describe_end and format_time turn an end and a time into text and
 * keep no state.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "report.h"

namespace triage {

std::vector<CAUSE_COUNT> count_causes(const std::vector<TASK>& tasks) {
    // Keyed by address: two tasks are counted together only when their runs point at the same
    // EXIT_CAUSE object. The map's own order means nothing, hence the sort below.
    std::map<const EXIT_CAUSE*, CAUSE_COUNT> by_cause;
    for (const TASK& task : tasks) {
        const RUN* run = task.last_run();
        if (!run || !run->cause) continue;
        CAUSE_COUNT& c = by_cause[run->cause];
        c.cause = run->cause;
        // Points into the caller's vector, which must outlive the result and must not change
        // meanwhile.
        c.tasks.push_back(&task);
    }
    std::vector<CAUSE_COUNT> counts;
    for (auto& kv : by_cause) counts.push_back(kv.second);
    std::sort(counts.begin(), counts.end(), [](const CAUSE_COUNT& a, const CAUSE_COUNT& b) {
        if (a.cause->severity != b.cause->severity) return a.cause->severity < b.cause->severity;
        if (a.tasks.size() != b.tasks.size()) return a.tasks.size() > b.tasks.size();
        // Made into a string because comparing two character pointers would compare addresses.
        return std::string(a.cause->key) < b.cause->key;
    });
    return counts;
}

std::string describe_end(const RUN_END& end) {
    char buf[128];
    switch (end.kind) {
        case END_FINAL:
            // VirtualBox's result codes are known by their hexadecimal form.
            if (end.status < -65535) {
                snprintf(buf, sizeof(buf), "final status %d (0x%X)", end.status,
                         static_cast<unsigned>(end.status));
            } else {
                snprintf(buf, sizeof(buf), "final status %d", end.status);
            }
            return buf;
        case END_TEMPORARY:
            snprintf(buf, sizeof(buf), "temporary exit (%d s)", end.delay);
            // The reason is added outside buf, so its length has no bound here.
            return std::string(buf) + (end.reason.empty() ? ", no reason" : ": " + end.reason) +
                   (end.notice ? " (notice)" : "");
        case END_CRASH:
            return "crash (status 193)" + (end.signal.empty() ? "" : ": " + end.signal);
        case END_RETURNED:
            return "status 197, no finish file";
        case END_NONE:
            break;
    }
    return "no end in the log";
}

std::string format_time(double t) {
    if (t < 0 || !std::isfinite(t)) return std::string();
    const long day = static_cast<long>(t / 86400);
    const int sod = static_cast<int>(t - static_cast<double>(day) * 86400);
    // Civil date from days since 1970-01-01.
    long z = day + 719468;
    // z counts from 0000-03-01, so a leap day comes last in its year, and an era is 400 years. Day
    // 20809 gives z = 740277, era 5, doe 9792, yoe 26, doy 296 and mp 9, which is 2026-12-22.
    // January and February belong to the next civil year, hence the 1 added to y when m <= 2.
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const long doe = z - era * 146097;
    const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long mp = (5 * doy + 2) / 153;
    const long d = doy - (153 * mp + 2) / 5 + 1;
    const long m = mp < 10 ? mp + 3 : mp - 9;
    const long y = yoe + era * 400 + (m <= 2);
    char buf[128];
    if (day == 0) {
        // Only runtime lines: no date was seen.
        snprintf(buf, sizeof(buf), "%02d:%02d:%02d", sod / 3600, sod / 60 % 60, sod % 60);
    } else {
        snprintf(buf, sizeof(buf), "%04ld-%02ld-%02ld %02d:%02d:%02d", y, m, d, sod / 3600,
                 sod / 60 % 60, sod % 60);
    }
    return buf;
}

void write_summary_text(FILE* out, const std::vector<TASK>& tasks) {
    const std::vector<CAUSE_COUNT> counts = count_causes(tasks);
    // Tasks without a cause are left out of the total, so the shares add up to 100 % over those
    // counted.
    size_t total = 0;
    for (const CAUSE_COUNT& c : counts) total += c.tasks.size();
    static const char* const severity_names[] = {"failure", "unknown", "postponed", "success"};
    fprintf(out, "%zu tasks\n\n%6s %6s  %-9s  %-28s %s\n", total, "tasks", "share", "outcome",
            "cause", "meaning");
    for (const CAUSE_COUNT& c : counts) {
        fprintf(out, "%6zu %5.1f%%  %-9s  %-28s %s\n", c.tasks.size(),
                total ? 100.0 * static_cast<double>(c.tasks.size()) / static_cast<double>(total)
                      : 0.0,
                severity_names[c.cause->severity], c.cause->key, c.cause->meaning);
    }
    fprintf(out, "\nWhat to do:\n");
    for (const CAUSE_COUNT& c : counts) {
        if (c.cause->severity == SEVERITY_SUCCESS) continue;
        fprintf(out, "  %-28s %s\n", c.cause->key, c.cause->advice);
    }
    fprintf(out, "\nTasks by cause:\n");
    for (const CAUSE_COUNT& c : counts) {
        for (const TASK* t : c.tasks) fprintf(out, "  %-28s %s\n", c.cause->key, t->name.c_str());
    }
}

}  // namespace triage
