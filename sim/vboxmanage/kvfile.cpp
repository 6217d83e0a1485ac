/*
 * Keeps settings as key=value lines in a text file and in memory. The entries stand in a list in
 * the order they were first set, with an index from key to list position; lookups go through the
 * index, and save writes the list in order. The typed getters and setters convert to and from the
 * stored text, and a getter falls back to the caller's default when the text does not fit. Changes
 * reach the disk only through save, which replaces the whole file.
 */
#include "kvfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "simsup/files.h"
#include "simsup/unique_fd.h"

using namespace simsup;

namespace sim {
namespace {

// The backslash has to be escaped as well, or a value holding a backslash and an n would come back
// as a line feed. An '=' needs no escape, since load splits at the first one.
std::string escape(const std::string& v) {
    std::string out;
    out.reserve(v.size());
    for (char c : v) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// False for an escape we never write: such a line did not come from us
// whole, so it is dropped rather than guessed at.
bool unescape(const char* p, const char* end, std::string& out) {
    out.clear();
    out.reserve(static_cast<size_t>(end - p));
    for (; p < end; ++p) {
        if (*p != '\\') {
            out += *p;
            continue;
        }
        if (++p == end) return false;
        if (*p == '\\') {
            out += '\\';
        } else if (*p == 'n') {
            out += '\n';
        } else {
            return false;
        }
    }
    return true;
}

// write may take only part of the data, so the loop goes on from where it stopped.
bool write_all(int fd, const std::string& data) {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

bool read_all(int fd, std::string& out) {
    struct stat st;
    // The size only saves reallocations; the loop below reads until the end, whatever the size
    // said.
    if (fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        out.append(buf, static_cast<size_t>(n));
    }
}

// The name stays in the target's directory, because rename cannot move a file to another file
// system. The main thread's id equals the process id, so it gets "x.tmp.41" where another thread
// gets "x.tmp.41.43".
std::string temp_name(const std::string& path) {
    std::string name = path + ".tmp." + std::to_string(getpid());
    // Threads of one process (the VM process has several) get their own.
    long tid = syscall(SYS_gettid);
    if (tid != getpid()) name += "." + std::to_string(tid);
    return name;
}

}  // namespace

// The old entries go first, so they are gone even when loading fails. With missing_ok, a file that
// does not exist counts as an empty one.
bool KvFile::load(const std::string& path, bool missing_ok) {
    clear();
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return missing_ok && errno == ENOENT;
    std::string data;
    if (!read_all(fd.get(), data)) return false;

    std::string value;
    size_t pos = 0;
    while (pos < data.size()) {
        size_t nl = data.find('\n', pos);
        // A last line without its line feed was cut short: drop it.
        if (nl == std::string::npos) break;
        const char* begin = data.data() + pos;
        const char* end = data.data() + nl;
        pos = nl + 1;
        const char* eq = begin;
        while (eq < end && *eq != '=')
            ++eq;
        // Lines without '=' or with an empty key are skipped. "a=b=c" gives key "a" and value
        // "b=c"; for a key that comes twice the later value wins.
        if (eq == end || eq == begin) continue;
        if (!unescape(eq + 1, end, value)) continue;
        set(std::string(begin, eq), value);
    }
    return true;
}

// Keys are written as they are, so they must not contain '=' or a line feed.
bool KvFile::save(const std::string& path) const {
    std::string data;
    for (const auto& e : entries_) {
        data += e.first;
        data += '=';
        data += escape(e.second);
        data += '\n';
    }
    std::string tmp = temp_name(path);
    unique_fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) return false;
    // The data must be on disk before the rename, or a power failure could leave the new name on
    // an incomplete file.
    bool ok = write_all(fd.get(), data) && ::fsync(fd.get()) == 0;
    // release gives up the descriptor so that it is not closed twice. The close stands first so
    // that it also happens after a failed write, and its own error counts too.
    ok = (::close(fd.release()) == 0) && ok;
    // The rename swaps the file in one step: a reader sees the old or the new content, and after a
    // failure the old file is still there.
    if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
    ::unlink(tmp.c_str());
    return false;
}

// The pointer leads into the stored entries, so copy the value before changing the object.
const std::string* KvFile::find(const std::string& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
}

std::string KvFile::get(const std::string& key, const std::string& def) const {
    const std::string* v = find(key);
    return v ? *v : def;
}

long long KvFile::get_int(const std::string& key, long long def) const {
    const std::string* v = find(key);
    if (!v || v->empty()) return def;
    char* end = nullptr;
    // strtoll reports an overflow only through errno and does not clear it on success. Text left
    // over, as in "12x", also gives the default.
    errno = 0;
    long long n = std::strtoll(v->c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return def;
    return n;
}

double KvFile::get_double(const std::string& key, double def) const {
    const std::string* v = find(key);
    if (!v || v->empty()) return def;
    char* end = nullptr;
    double d = std::strtod(v->c_str(), &end);
    if (*end != '\0') return def;
    return d;
}

bool KvFile::get_bool(const std::string& key, bool def) const {
    const std::string* v = find(key);
    // Only the two texts that set_bool writes are understood; "true" gives the default.
    if (!v) return def;
    if (*v == "1") return true;
    if (*v == "0") return false;
    return def;
}

bool KvFile::has(const std::string& key) const {
    return index_.count(key) != 0;
}

void KvFile::set(const std::string& key, const std::string& value) {
    auto it = index_.find(key);
    if (it != index_.end()) {
        // Overwriting in place keeps the key's position, so the order of lines in the file does
        // not change.
        entries_[it->second].second = value;
        return;
    }
    // The size before the append is the position of the new entry, so this line has to come first.
    index_.emplace(key, entries_.size());
    entries_.emplace_back(key, value);
}

void KvFile::set_int(const std::string& key, long long v) {
    set(key, std::to_string(v));
}

void KvFile::set_double(const std::string& key, double v) {
    char buf[40];
    // 17 significant digits bring back exactly the same double: 0.1 is written as
    // 0.10000000000000001.
    std::snprintf(buf, sizeof(buf), "%.17g", v);
    set(key, buf);
}

void KvFile::set_bool(const std::string& key, bool v) {
    set(key, v ? "1" : "0");
}

}  // namespace sim
