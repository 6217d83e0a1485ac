// The job file, read by drennik's own parser; what it passes over becomes
// findings at the line it was on.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "check_internal.h"
#include "parse.h"
#include "unique_file.h"

namespace {

const char kJobFile[] = "vbox_job.xml";

// The file a slot's logical name stands for: a soft-link file names it on
// its first line, relative names counting from the job directory.
std::string resolve(const std::string& jobdir, const char* logical) {
    // The early returns give this plain path. An ordinary job file is thus read as itself, and a
    // missing one is left for read_job to report when its own fopen fails.
    std::string path = jobdir + "/" + logical;
    unique_file f(fopen(path.c_str(), "re"));
    if (!f) return path;
    char line[1024];
    if (!fgets(line, sizeof(line), f.get())) return path;
    char target[1024];
    if (!parse_str(line, "<soft_link>", target, sizeof(target)) || !target[0]) return path;
    return target[0] == '/' ? std::string(target) : jobdir + "/" + target;
}

// A kind that is not listed becomes a warning, so a new kind that stops the job must be added to
// the cases. read_job returns before this call for TAKEN and IGNORED_CONTENT.
CHECK_SEVERITY severity_of(VBOX_JOB_NOTE::KIND kind) {
    switch (kind) {
        case VBOX_JOB_NOTE::BAD_VALUE:
        case VBOX_JOB_NOTE::HOST_PORT_MISSING:
        case VBOX_JOB_NOTE::GUEST_PORT_MISSING:
        case VBOX_JOB_NOTE::UPLOAD_NAME_REFUSED:
        case VBOX_JOB_NOTE::NOT_A_JOB_FILE:
        case VBOX_JOB_NOTE::NO_END_TAG:
        case VBOX_JOB_NOTE::ITEM_TOO_LONG:
            return CHECK_ERROR;
        default:
            return CHECK_WARNING;
    }
}

}  // namespace

int CHECK_JOB::line_of(const std::string& element) const {
    auto it = lines.find(element);
    int taken = it == lines.end() || it->second.empty() ? 0 : it->second.back();
    auto bad = refused.find(element);
    return bad == refused.end() ? taken : std::max(taken, bad->second);
}

CHECK_FINDING job_finding(const CHECK_JOB& cj, CHECK_SEVERITY s, const std::string& element,
                          const std::string& what) {
    CHECK_FINDING f;
    f.severity = s;
    f.file = kJobFile;
    f.line = cj.line_of(element);
    f.element = element;
    f.message = "<" + element + ">: " + what;
    return f;
}

void read_job(const std::string& jobdir, CHECK_JOB& cj, std::vector<CHECK_FINDING>& out) {
    const std::string path = resolve(jobdir, kJobFile);
    unique_file f(fopen(path.c_str(), "re"));
    if (!f) {
        CHECK_FINDING x;
        x.severity = CHECK_ERROR;
        x.file = kJobFile;
        x.message = "cannot be opened (" + path + ": " + strerror(errno) +
                    "); drennik ends the job with -108";
        out.push_back(x);
        return;
    }
    cj.readable = true;
    // The parser calls this function for each note while it fills cj.job, so the values and their
    // lines are gathered in one pass.
    int r = cj.job.parse_file(f.get(), [&](const VBOX_JOB_NOTE& n) {
        if (n.kind == VBOX_JOB_NOTE::TAKEN) {
            // File order matters here: check_files and check_names match the i-th name of a
            // repeatable element with the i-th line.
            cj.lines[n.element].push_back(n.line);
            return;
        }
        if (n.kind == VBOX_JOB_NOTE::IGNORED_CONTENT) return;
        // A bad value inside a port forward still becomes a finding below, but it stays out of
        // `refused` so that it cannot change what line_of answers for an element of that name.
        if (n.kind == VBOX_JOB_NOTE::BAD_VALUE && !n.in_port_forward)
            cj.refused[n.element] = n.line;
        CHECK_FINDING x;
        x.severity = severity_of(n.kind);
        x.file = kJobFile;
        x.line = n.line;
        x.element = n.element;
        x.message = vbox_job_note_text(n);
        // An error without an element concerns the file as a whole, and so it is the kind that
        // gets the job's end code added.
        if (x.severity == CHECK_ERROR && x.element.empty()) {
            x.message += "; drennik ends the job with -112";
        }
        out.push_back(x);
    });
    // This rests on the parser's return value alone; findings added above do not clear it.
    cj.parsed = r == 0;
}
