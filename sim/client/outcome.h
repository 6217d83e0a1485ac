// The client's verdict on a session: succeeded or failed, the status it
// goes by and what that status means. The one table of meanings: the live
// display's last line, the report and scripts/run-sample all show this text.
#ifndef DRENNIK_SIM_CLIENT_OUTCOME_H
#define DRENNIK_SIM_CLIENT_OUTCOME_H

#include <string>

#include "report.h"

struct OUTCOME_SUMMARY {
    bool succeeded = false;
    // The finish file's status when there is one (it holds the whole value;
    // the exit code only its low 8 bits), else the last run's exit status.
    int status = 0;
    std::string meaning;  // one line, no trailing full stop
};

// Succeeded: the task finished with status 0 in both its finish file and
// its exit code, and the client was not stopped. Everything else failed,
// a temporary exit that no restart followed too.
OUTCOME_SUMMARY summarize_outcome(const SESSION_RESULT& r);

// "succeeded (status 0: the job succeeded)", as the client's last line says.
std::string outcome_line(const OUTCOME_SUMMARY& o);

#endif  // DRENNIK_SIM_CLIENT_OUTCOME_H
