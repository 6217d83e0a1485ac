// Finding and reading task logs on a disk that holds whatever the hosts
// sent: every read is bounded, nothing but regular files is opened, no
// link is followed inside a folder, and a FIFO or a device never blocks.
#ifndef DRENNIK_TRIAGE_LOG_SOURCE_H
#define DRENNIK_TRIAGE_LOG_SOURCE_H

#include <string>
#include <vector>

#include "task_log.h"

namespace triage {

struct SOURCE_LIMITS {
    size_t max_file_bytes = 8u << 20;   // of a log, its last bytes are read
    size_t max_small_file_bytes = 64u << 10;  // end files and the VM log tail
    int max_depth = 8;                  // folders below the one given
    size_t max_files = 10000;           // logs read from one folder given
};

// Reads a regular file's last `max_bytes` (all of it when smaller) into
// `text`; `cut` tells whether bytes before them were left. Opens without
// following a final link when `no_follow`. 0, or a negative error: -108
// (cannot be opened), -102 (a read failed), -161 (not a regular file).
int read_file_bounded(const std::string& path, size_t max_bytes, bool no_follow,
                      std::string& text, bool& cut);

// Every task found under `path`: a slot directory (its stderr.txt with the
// end files and VM log copy beside it), a log file, or a folder searched
// for slots, stderr.txt files and other *.txt files that hold drennik's
// start line. `notes` gets a line for each thing skipped and why.
std::vector<TASK> find_tasks(const std::string& path, const SOURCE_LIMITS& limits,
                             std::vector<std::string>& notes);

}  // namespace triage

#endif  // DRENNIK_TRIAGE_LOG_SOURCE_H
