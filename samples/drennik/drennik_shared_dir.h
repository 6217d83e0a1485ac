// Looking up the guest's files below "shared": one held descriptor of the
// slot's "shared" directory, and the walk of a name's components from it.
//
// The loop looks at a few files every pass. Opening "shared" afresh for each
// look would cost three system calls where one does, so the directory is
// opened once and each look is relative to it. Every name here comes from the
// job and everything below "shared" from the guest: a walk never follows a
// link and never leaves "shared".
//
// Main thread only: the held descriptor and the refusal record are the
// process's, unguarded.
#ifndef DRENNIK_HARNESS_DRENNIK_SHARED_DIR_H
#define DRENNIK_HARNESS_DRENNIK_SHARED_DIR_H

#include <sys/stat.h>

#include <string>

#include "unique_fd.h"

// How many looks go by between two comparisons of the held directory with
// the slot's "shared" (its device and inode against a stat of "shared"). The
// guest can change what is inside "shared" but not "shared" itself; only the
// start-up or a person at the host replaces it, so a low rate is enough, and
// an idle pass of two looks costs no comparison at all.
constexpr unsigned SHARED_RECHECK_LOOKS = 10;

// True the first time `key` is seen in this process. The guest may leave a
// refused file in place for the whole run, or write it again and again:
// one line per name (and reason) is enough.
bool shared_first_refusal(const std::string& key);
// Logs "ERROR: refusing 'shared/NAME' as the WHAT: WHY." once per name and
// reason.
void shared_refuse(const std::string& name, const char* what, const std::string& why);

enum SHARED_FOUND {
    SHARED_ABSENT,   // no such file (nor "shared", nor a directory of its path)
    SHARED_REGULAR,  // a regular file
    SHARED_REFUSED,  // a refused name, a link, or not a regular file (logged once)
    // A regular file that could not be opened (open_shared only).
    SHARED_UNREADABLE
};

// Where a name leads: the directory that holds its last component, and that
// component. For a name of one component `dir` is the held "shared",
// borrowed and valid until the next look; for a deeper name it is `owned`.
// dir is -1 and leaf empty unless the walk reached the last component.
struct SHARED_PLACE {
    unique_fd owned;
    int dir = -1;
    std::string leaf;
    bool reached() const { return dir >= 0 && !leaf.empty(); }
};

// Looks "shared/" + name up without opening it: `st` (when not null) is its
// lstat on SHARED_REGULAR. A link as a directory of the path, a link and a
// non-regular file are refused; SHARED_ABSENT for an empty name (the job
// names no such file).
SHARED_FOUND shared_lookup(const std::string& name, const char* what, SHARED_PLACE& place,
                           struct stat* st);

// Opens "shared/" + name for reading (never through a link, never waiting
// on a FIFO: the descriptor is non-blocking) and fstats it into `st`; `fd`
// is set on SHARED_REGULAR only. One open and one fstat: the file is not
// looked up first.
SHARED_FOUND shared_open(const std::string& name, const char* what, unique_fd& fd, struct stat& st);

// Opens the leaf of a place found by shared_lookup, as shared_open does.
SHARED_FOUND shared_open_at(const SHARED_PLACE& place, const std::string& name, const char* what,
                            unique_fd& fd, struct stat& st);

// Counts the looks made (shared_lookup and shared_open): a result kept
// from one look is still current while the count has not moved.
unsigned long shared_look_count();

#endif  // DRENNIK_HARNESS_DRENNIK_SHARED_DIR_H
