// Reading what a task leaves for the client: the finish and temporary-exit
// files, the trickle-up file and status messages.
#ifndef DRENNIK_SIM_CLIENT_TASK_FILES_H
#define DRENNIK_SIM_CLIENT_TASK_FILES_H

#include <string>

#include "report.h"

// The finish file's lines: 1 the status, 2 the message (when given), 3
// "notice" for a notice. A first line that is not a number leaves status
// as the caller set it and returns -126; otherwise 0.
int parse_finish_text(const std::string& text, FINISH_INFO& f);
// The temporary-exit file's lines: 1 the delay, 2 the reason (when given),
// 3 "notice". Returns 0, or -126 with delay left as set for a bad line 1.
int parse_temporary_exit_text(const std::string& text, TEMPORARY_EXIT_INFO& t);

// A trickle-up file: the first line "<variety>X</variety>", the rest the
// body unchanged. A first line without the element gives an empty variety
// and the whole text as the body.
TRICKLE_INFO parse_trickle_text(const std::string& text);

// Takes the values of a status message into v (those it does not carry
// stay) and keeps the text.
void parse_status_message(const std::string& msg, STATUS_VALUES& v);

#endif  // DRENNIK_SIM_CLIENT_TASK_FILES_H
