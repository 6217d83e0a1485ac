// The pieces of the checker, each in a file of its own.
#ifndef DRENNIK_CHECK_CHECK_INTERNAL_H
#define DRENNIK_CHECK_CHECK_INTERNAL_H

#include <map>
#include <string>
#include <vector>

#include "job_check.h"
#include "vboxjob.h"

// The job as drennik reads it, with where each element was.
struct CHECK_JOB {
    VBOX_JOB job;
    bool readable = false;  // the file was opened
    bool parsed = false;    // and parsed to its end tag
    // The line of each element's last occurrence (of each repeatable one:
    // every occurrence, in order).
    std::map<std::string, std::vector<int>> lines;
    // The line of each known element whose value was refused (last one).
    std::map<std::string, int> refused;
    // The last occurrence, taken or refused; 0 if none.
    int line_of(const std::string& element) const;
};

// Reads jobdir/vbox_job.xml (through its soft-link file, as drennik does)
// and adds what the parser said as findings.
void read_job(const std::string& jobdir, CHECK_JOB& cj, std::vector<CHECK_FINDING>& out);

// What drennik's creation would run, recorded: fills result.plan and, when
// the creation would stop, adds the finding. `effective` gets the job as
// creation left it (controller type and model possibly replaced, the
// CPUs and memory drennik sets).
void plan_creation(const CHECK_JOB& cj, const CHECK_OPTIONS& options, const std::string& version,
                   CHECK_RESULT& result, VBOX_JOB& effective, std::string& disk_image);

// The rules: values VirtualBox refuses, names drennik refuses, files the
// job directory lacks, combinations that cannot work.
void check_rules(const std::string& jobdir, const CHECK_JOB& cj, const VBOX_JOB& effective,
                 const std::string& disk_image, const CHECK_OPTIONS& options,
                 const std::string& version, std::vector<CHECK_FINDING>& out);

// A finding about an element of the job file, at the element's line.
CHECK_FINDING job_finding(const CHECK_JOB& cj, CHECK_SEVERITY s, const std::string& element,
                          const std::string& what);

#endif  // DRENNIK_CHECK_CHECK_INTERNAL_H
