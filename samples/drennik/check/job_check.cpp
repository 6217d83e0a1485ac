/*
 * Judges a job directory and renders the outcome as text or JSON. check_job reads the job file,
 * plans the VM's creation, then applies the rules to the effective job and disk image that have
 * been through the planning, so these three calls keep their order. Findings collect in one list
 * in the result, and will_run is worked out from that list on each call instead of being stored.
 */
#include "job_check.h"

#include "check_internal.h"
#include "json_text.h"

const char* check_severity_name(CHECK_SEVERITY s) {
    switch (s) {
        case CHECK_ERROR:
            return "error";
        case CHECK_WARNING:
            return "warning";
        case CHECK_NOTE:
            break;
    }
    return "note";
}

bool CHECK_RESULT::will_run() const {
    // An empty list means the job runs; warnings and notes alone do not stop it.
    for (const CHECK_FINDING& f : findings) {
        if (f.severity == CHECK_ERROR) return false;
    }
    return true;
}

void check_job(const std::string& jobdir, const CHECK_OPTIONS& options, CHECK_RESULT& result) {
    result.jobdir = jobdir;
    // Settled before the job is read, so a result that ends early still names its version.
    result.vbox_version =
        options.vbox_version.empty() ? newest_known_vbox_version() : options.vbox_version;
    CHECK_JOB cj;
    read_job(jobdir, cj, result.findings);
    // A job file that cannot be read ends the job before anything else;
    // one that does not parse ends it too, but what was read is still
    // worth judging, so that one run of the checker shows every fault.
    if (!cj.readable) return;
    VBOX_JOB effective;
    std::string disk_image;
    plan_creation(cj, options, result.vbox_version, result, effective, disk_image);
    check_rules(jobdir, cj, effective, disk_image, options, result.vbox_version, result.findings);
}

std::string format_finding(const CHECK_FINDING& f) {
    std::string where = f.file;
    if (f.line > 0) where += ":" + std::to_string(f.line);
    return std::string(check_severity_name(f.severity)) + ": " + where + ": " + f.message;
}

std::string check_result_json(const CHECK_RESULT& r) {
    std::string out = "{\"jobdir\": " + json_quote(r.jobdir) +
                      ", \"vbox_version\": " + json_quote(r.vbox_version) +
                      ", \"will_run\": " + (r.will_run() ? "true" : "false") + ", \"findings\": [";
    for (size_t i = 0; i < r.findings.size(); ++i) {
        const CHECK_FINDING& f = r.findings[i];
        // The separator goes before each entry but the first, so an empty list stays "[]".
        out += i ? ", " : "";
        out += "{\"severity\": " + json_quote(check_severity_name(f.severity)) +
               ", \"file\": " + json_quote(f.file) +
               ", \"line\": " + (f.line > 0 ? std::to_string(f.line) : "null") +
               ", \"element\": " + json_quote(f.element) +
               ", \"message\": " + json_quote(f.message) + "}";
    }
    out += "], \"plan\": [";
    for (size_t i = 0; i < r.plan.size(); ++i)
        out += (i ? ", " : "") + json_quote(r.plan[i]);
    return out + "]}";
}
