// One line of `ps -axcopid,ppid,rss,vsz,pagein,time,command`, for hosts
// whose ps offers those columns.
//
// The numbers are read with strto* rather than a scanf format: scanf's
// behaviour on a number that does not fit is undefined, and the size
// columns do exceed an int on 64-bit hosts (a virtual size of 2 TiB is
// 2^31 KiB), so they are read as wide integers; ids must fit an int.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "procinfo.h"

namespace {

// The next field as a signed decimal, leading white space skipped, the way
// %d reads it.
bool read_ll(const char*& s, long long& v) {
    errno = 0;
    char* end;
    v = strtoll(s, &end, 10);
    if (end == s || errno) return false;
    s = end;
    return true;
}

bool read_int(const char*& s, int& v) {
    long long x;
    if (!read_ll(s, x) || x < INT_MIN || x > INT_MAX) return false;
    v = static_cast<int>(x);
    return true;
}

// A count or size: no sign accepted, since strtoull would silently turn
// "-1" into the largest value.
bool read_ull(const char*& s, unsigned long long& v) {
    while (*s == ' ' || *s == '\t')
        s++;
    if (*s < '0' || *s > '9') return false;
    errno = 0;
    char* end;
    v = strtoull(s, &end, 10);
    if (errno) return false;
    s = end;
    return true;
}

}  // namespace

bool parse_ps_line(const char* line, PROCINFO& p) {
    p.clear();
    const char* s = line;
    int id, parentid;
    unsigned long long rss, vsz, pagein;
    long long minutes;
    if (!read_int(s, id) || !read_int(s, parentid)) return false;
    if (!read_ull(s, rss) || !read_ull(s, vsz) || !read_ull(s, pagein)) return false;
    if (pagein > ULONG_MAX) return false;
    if (!read_ll(s, minutes) || *s != ':') return false;
    s++;
    errno = 0;
    char* end;
    double seconds = strtod(s, &end);
    if (end == s || errno || !std::isfinite(seconds)) return false;
    s = end;

    // The command is the rest of the line after the blanks that follow the
    // time; names may hold blanks themselves.
    while (*s == ' ' || *s == '\t')
        s++;
    size_t len = strcspn(s, "\n");
    if (len == 0) return false;
    len = len < sizeof p.command - 1 ? len : sizeof p.command - 1;
    memcpy(p.command, s, len);
    p.command[len] = '\0';

    p.id = id;
    p.parentid = parentid;
    p.working_set_size = static_cast<double>(rss) * 1024;
    p.swap_size = static_cast<double>(vsz) * 1024;
    p.page_fault_count = static_cast<unsigned long>(pagein);
    p.user_time = static_cast<double>(minutes) * 60 + seconds;
    return true;
}
