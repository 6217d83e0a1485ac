// The harness's log line: every message of the driver, the job and
// checkpoint records and the VM controller goes to standard error (the
// task's log, stderr.txt in the slot) through vboxlog_msg.
#ifndef DRENNIK_HARNESS_VBOXLOGGING_H
#define DRENNIK_HARNESS_VBOXLOGGING_H

// Writes "YYYY-MM-DD HH:MM:SS (pid): " + the formatted message + "\n" to
// standard error, in three writes and without a lock (only the main thread
// logs this way). Returns the number of characters of the message alone; a
// null format writes nothing and returns 0. Line breaks inside the message
// are kept, so only its first line carries the prefix.
int vboxlog_msg(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif  // DRENNIK_HARNESS_VBOXLOGGING_H
