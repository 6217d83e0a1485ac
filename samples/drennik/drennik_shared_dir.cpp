// The held "shared" and the walk of a name below it.
#include "drennik_shared_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <utility>
#include <vector>

#include "drennik.h"
#include "vboxlogging.h"

namespace {

const char kSharedDir[] = "shared";
const int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// O_NONBLOCK: a FIFO in the file's place must not make the open wait for a
// writer; the fstat after the open refuses it. O_NOCTTY: whatever is
// opened never becomes the process's terminal.
const int kFileFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// The slot's "shared" as opened, and what it was when opened: a directory
// renamed away keeps its inode, one deleted and made again gets another.
// Holding the descriptor keeps the inode in use, so that a new "shared"
// cannot be given the same number.
struct HELD_SHARED {
    unique_fd fd;
    dev_t dev = 0;
    ino_t ino = 0;
    unsigned looks = 0;  // since the last comparison
};

HELD_SHARED& held() {
    static HELD_SHARED h;
    return h;
}

unsigned long& look_count() {
    static unsigned long count = 0;
    return count;
}

void hold_afresh(HELD_SHARED& h) {
    h.looks = 0;
    h.fd.reset(open(kSharedDir, kDirFlags));
    struct stat st;
    if (!h.fd.valid()) return;
    if (fstat(h.fd.get(), &st) != 0) {
        h.fd.reset();
        return;
    }
    h.dev = st.st_dev;
    h.ino = st.st_ino;
}

// The held "shared", opened when none is held and replaced when the slot's
// "shared" is another directory by now; -1 when there is none.
int shared_dir() {
    HELD_SHARED& h = held();
    if (!h.fd.valid()) {
        hold_afresh(h);
        return h.fd.get();
    }
    if (++h.looks >= SHARED_RECHECK_LOOKS) {
        h.looks = 0;
        struct stat st;
        if (lstat(kSharedDir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != h.dev ||
            st.st_ino != h.ino) {
            hold_afresh(h);
        }
    }
    return h.fd.get();
}

// A look failed as a directory that is no longer there can make it fail (a
// stale handle of a network file system, an I/O error): compare at the next
// look instead of in a while.
void suspect_held(int err) {
    if (err == ESTALE || err == EIO) held().looks = SHARED_RECHECK_LOOKS;
}

std::vector<std::string> path_components(const std::string& name) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        // "a//b" and a trailing "/" name nothing extra.
        if (end > start) parts.push_back(name.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

enum WALK { WALK_ABSENT, WALK_REFUSED, WALK_REACHED };

// Walks from "shared" to the directory that holds the last component of
// name, one component at a time and never through a link, so that a link
// swapped in by the guest cannot redirect us.
WALK walk(const std::string& name, const char* what, SHARED_PLACE& place) {
    place.owned.reset();
    place.dir = -1;
    place.leaf.clear();
    ++look_count();
    if (name.empty()) return WALK_ABSENT;  // the job names no such file
    if (!exchange_name_ok(name, what)) return WALK_REFUSED;
    int dir = shared_dir();
    if (dir < 0) return WALK_ABSENT;
    if (name.find('/') == std::string::npos) {
        place.dir = dir;
        place.leaf = name;
        return WALK_REACHED;
    }
    std::vector<std::string> parts = path_components(name);
    if (parts.empty()) return WALK_ABSENT;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        unique_fd next(openat(dir, parts[i].c_str(), kDirFlags));
        if (!next.valid()) {
            int err = errno;
            // Missing, a plain file (the path names nothing) or a link: only
            // the link is worth a line.
            struct stat st;
            if (err != ENOENT && fstatat(dir, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode)) {
                shared_refuse(name, what, "a directory of its path is a symbolic link");
                return WALK_REFUSED;
            }
            suspect_held(err);
            return WALK_ABSENT;
        }
        place.owned = std::move(next);
        dir = place.owned.get();
    }
    place.dir = dir;
    place.leaf = parts.back();
    return WALK_REACHED;
}

// What a leaf that is no regular file is refused as; SHARED_REGULAR for a
// regular file.
SHARED_FOUND judge(const std::string& name, const char* what, const struct stat& st) {
    if (S_ISLNK(st.st_mode)) {
        shared_refuse(name, what, "it is a symbolic link");
        return SHARED_REFUSED;
    }
    if (!S_ISREG(st.st_mode)) {
        shared_refuse(name, what, "it is not a regular file");
        return SHARED_REFUSED;
    }
    return SHARED_REGULAR;
}

}  // namespace

void driver_reset_shared() {
    held().fd.reset();
    held().looks = 0;
}

bool shared_first_refusal(const std::string& key) {
    static std::set<std::string> refused;
    return refused.insert(key).second;
}

void shared_refuse(const std::string& name, const char* what, const std::string& why) {
    if (!shared_first_refusal(name + '\n' + why)) return;
    vboxlog_msg("ERROR: refusing 'shared/%s' as the %s: %s.", name.c_str(), what, why.c_str());
}

bool exchange_name_allowed(const std::string& name) {
    if (name.empty() || name[0] == '/') return false;
    if (name.find('/') == std::string::npos) return name != "..";
    for (const std::string& part : path_components(name)) {
        if (part == "..") return false;
    }
    return true;
}

bool exchange_name_ok(const std::string& name, const char* what) {
    if (name.empty()) return false;
    bool ok = exchange_name_allowed(name);
    if (!ok && shared_first_refusal(name)) {
        vboxlog_msg("ERROR: refusing the name '%s' of the %s: it must stay inside 'shared'.",
                    name.c_str(), what);
    }
    return ok;
}

unsigned long shared_look_count() {
    return look_count();
}

SHARED_FOUND shared_lookup(const std::string& name, const char* what, SHARED_PLACE& place,
                           struct stat* found) {
    WALK w = walk(name, what, place);
    if (w != WALK_REACHED) return w == WALK_REFUSED ? SHARED_REFUSED : SHARED_ABSENT;
    struct stat st;
    if (fstatat(place.dir, place.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        suspect_held(errno);
        return SHARED_ABSENT;
    }
    SHARED_FOUND judged = judge(name, what, st);
    if (judged == SHARED_REGULAR && found) *found = st;
    return judged;
}

SHARED_FOUND shared_open(const std::string& name, const char* what, unique_fd& fd,
                         struct stat& st) {
    SHARED_PLACE place;
    WALK w = walk(name, what, place);
    if (w != WALK_REACHED) return w == WALK_REFUSED ? SHARED_REFUSED : SHARED_ABSENT;
    return shared_open_at(place, name, what, fd, st);
}

SHARED_FOUND shared_open_at(const SHARED_PLACE& place, const std::string& name, const char* what,
                            unique_fd& fd, struct stat& st) {
    fd.reset();
    if (!place.reached()) return SHARED_ABSENT;
    unique_fd opened(openat(place.dir, place.leaf.c_str(), kFileFlags));
    if (!opened.valid()) {
        int err = errno;
        if (err == ENOENT) return SHARED_ABSENT;
        if (err == ELOOP) {
            shared_refuse(name, what, "it is a symbolic link");
            return SHARED_REFUSED;
        }
        // A socket, or a file we may not read: say which.
        if (fstatat(place.dir, place.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            suspect_held(errno);
            return SHARED_ABSENT;
        }
        SHARED_FOUND judged = judge(name, what, st);
        return judged == SHARED_REGULAR ? SHARED_UNREADABLE : judged;
    }
    if (fstat(opened.get(), &st) != 0) return SHARED_UNREADABLE;
    SHARED_FOUND judged = judge(name, what, st);
    if (judged == SHARED_REGULAR) fd = std::move(opened);
    return judged;
}
