// The triage tool's reading of a task log, collected from a host and so
// anything at all: runs, events, the end and its cause, and every report
// made of them (text, JSON, SVG, the table of causes).
#include <cstdio>
#include <string>
#include <vector>

#include "report.h"
#include "task_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<triage::TASK> tasks;
    tasks.push_back(triage::read_task_log("fuzz", text));
    // The same text as a slot's end file.
    tasks.push_back(triage::read_task_log("slot", text));
    tasks.back().has_temporary_exit_file = true;
    tasks.back().temporary_exit_file = text;
    tasks.back().slot_vm_log = text;
    for (triage::TASK& t : tasks) triage::diagnose_task(t);
    FILE* sink = fopen("/dev/null", "we");
    if (sink) {
        triage::write_task_text(sink, tasks.front());
        triage::write_summary_text(sink, tasks);
        fclose(sink);
    }
    triage::tasks_json(tasks);
    triage::tasks_svg(tasks);
    return 0;
}
