// What the triage tool prints: one task's runs and end, a table of end
// causes over many tasks, the same as JSON, and an SVG timeline.
#ifndef DRENNIK_TRIAGE_REPORT_H
#define DRENNIK_TRIAGE_REPORT_H

#include <cstdio>
#include <string>
#include <vector>

#include "task_log.h"

namespace triage {

struct CAUSE_COUNT {
    const EXIT_CAUSE* cause;
    std::vector<const TASK*> tasks;
};

// The tasks grouped by their end's cause, worst first: failures, then ends
// not known, then postponed, then successes; within each by count, then by
// the cause's key. A task without runs is not counted.
std::vector<CAUSE_COUNT> count_causes(const std::vector<TASK>& tasks);

// "final status -148", "temporary exit (86400 s): REASON", "crash (193)".
std::string describe_end(const RUN_END& end);

// Times as the log showed them: "2026-12-22 10:40:01", "" when unknown.
std::string format_time(double t);

void write_task_text(FILE* out, const TASK& task);
void write_summary_text(FILE* out, const std::vector<TASK>& tasks);

std::string tasks_json(const std::vector<TASK>& tasks);

// A timeline, one lane per task, each lane on its own time axis from its
// first line (tasks from many hosts share no clock).
std::string tasks_svg(const std::vector<TASK>& tasks);

}  // namespace triage

#endif  // DRENNIK_TRIAGE_REPORT_H
