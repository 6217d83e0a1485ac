/*
 * Turns the lines of sim.conf into settings, faults and VM events, and answers questions about
 * them. load() resets the object and hands each line to parse_line(), which checks the whole line
 * before it stores anything, so a rejected line changes no setting. The accessors lean on those
 * checks when they read an event's first argument. take_fault() joins the parsed faults with the
 * counters in the registry, using glob_match() to pick the ones that fit a command.
 */
#include "simconf.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "home.h"
#include "registry.h"
#include "simsup/digest.h"
#include "version_traits.h"

using namespace simsup;

namespace sim {
namespace {

// Splits a line into words at blanks; a word in double quotes may hold
// blanks. "#" outside quotes ends the line. False for an unclosed quote.
bool split_words(const std::string& line, std::vector<std::string>& words) {
    // A quote counts only at the start of a word; inside an unquoted word it is an ordinary
    // character. So fault "controlvm * pause" 2 locked gives four words, the second without its
    // quotes.
    words.clear();
    size_t i = 0;
    while (i < line.size()) {
        char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
            continue;
        }
        if (c == '#') break;
        std::string w;
        if (c == '"') {
            size_t close = line.find('"', i + 1);
            if (close == std::string::npos) return false;
            w = line.substr(i + 1, close - i - 1);
            i = close + 1;
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' &&
                   line[i] != '#') {
                w += line[i++];
            }
        }
        words.push_back(w);
    }
    return true;
}

// The rest of the line after the first word, for settings whose value may
// hold blanks (an interface name, a path): trimmed, without a comment, and
// without enclosing quotes.
std::string rest_of_line(const std::string& line) {
    size_t i = line.find_first_not_of(" \t");
    // Steps over the first word. The caller has already found at least one word in the line, so
    // there is a start to search from.
    i = line.find_first_of(" \t", i);
    if (i == std::string::npos) return "";
    std::string rest = line.substr(i);
    size_t b = rest.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    rest = rest.substr(b);
    // A quoted value is taken up to its closing quote, so it may hold a "#"; what follows that
    // quote is dropped.
    if (rest[0] == '"') {
        size_t close = rest.find('"', 1);
        return close == std::string::npos ? "" : rest.substr(1, close - 1);
    }
    size_t hash = rest.find('#');
    if (hash != std::string::npos) rest = rest.substr(0, hash);
    // Trims the blanks left before a comment and the "\r" of a CRLF file: "7.0 # x" becomes "7.0".
    // A value that was only a comment comes back empty, which the callers reject.
    size_t e = rest.find_last_not_of(" \t\r");
    return e == std::string::npos ? "" : rest.substr(0, e + 1);
}

bool parse_number(const std::string& s, double& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtod(s.c_str(), &end);
    // The number must fill the whole word, so "2.5" passes while "2.5s" and "soon" fail; errno
    // catches values out of range.
    return errno == 0 && *end == '\0' && out >= 0;
}

bool parse_hex(const std::string& s) {
    std::string h = s;
    // The prefix is optional and goes only when something follows it: "0x80bb0005" and "80bb0005"
    // both pass, while a bare "0x" keeps its "x" and fails. At most 8 digits, that is 32 bits, are
    // allowed.
    if (h.size() > 2 && h[0] == '0' && (h[1] == 'x' || h[1] == 'X')) h = h.substr(2);
    if (h.empty() || h.size() > 8) return false;
    return h.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

bool parse_fault(const std::vector<std::string>& w, int line, Fault& f) {
    if (w.size() < 4 || w.size() > 5) return false;
    f.line = line;
    f.pattern = w[1];
    if (w[2] == "always") {
        f.count = -1;
    } else {
        char* end = nullptr;
        errno = 0;
        long long n = std::strtoll(w[2].c_str(), &end, 10);
        // A negative count is refused because -1 stands for "always" inside Fault. Zero is
        // accepted and gives a fault that never applies.
        if (w[2].empty() || errno != 0 || *end != '\0' || n < 0) return false;
        f.count = n;
    }
    f.kind = w[3];
    // A missing argument becomes "", which the kinds without an argument require and the number
    // and hex checks refuse.
    f.arg = w.size() == 5 ? w[4] : "";
    double d = 0;
    if (f.kind == "locked" || f.kind == "unreachable" || f.kind == "rpc" || f.kind == "silent") {
        return f.arg.empty();
    }
    if (f.kind == "code") return parse_hex(f.arg);
    if (f.kind == "hang") return parse_number(f.arg, d);
    if (f.kind == "flaky") return parse_number(f.arg, d) && d <= 100;
    return false;
}

bool parse_vm_event(const std::vector<std::string>& w, VmEvent& e) {
    if (w.size() < 2) return false;
    e.event = w[1];
    // The size check above keeps begin() + 2 within the vector; with just "vm EVENT" the arguments
    // are empty.
    e.args.assign(w.begin() + 2, w.end());
    size_t n = e.args.size();
    double d = 0;
    if (e.event == "start-fail") return n == 1;
    if (e.event == "no-pid") return n == 0;
    if (e.event == "slow-restore") return n == 1 && parse_number(e.args[0], d);
    if (e.event == "abort-after") return (n == 1 || n == 2) && parse_number(e.args[0], d);
    if (e.event == "ignore") return n == 1 && (e.args[0] == "poweroff" || e.args[0] == "savestate");
    if (e.event == "svc-crash-on") return n == 1;
    // A rate of 0 would be a save that never ends.
    if (e.event == "save-rate") return n == 1 && parse_number(e.args[0], d) && d > 0;
    if (e.event == "save-seconds" || e.event == "unlock-delay") {
        return n == 1 && parse_number(e.args[0], d) && d >= 0;
    }
    if (e.event == "death-notice") return n == 1 && parse_number(e.args[0], d) && d >= 0;
    return false;
}

// One line of sim.conf; false when it is not understood.
bool parse_line(SimConf& c, const std::string& line, int number) {
    std::vector<std::string> w;
    if (!split_words(line, w)) return false;
    if (w.empty()) return true;
    // The single settings are overwritten by a later line of the same key, while bridged, fault
    // and vm lines add up in file order.
    const std::string& key = w[0];
    if (key == "version") {
        std::string v = rest_of_line(line);
        if (v.empty()) return false;
        c.version = v;
        return true;
    }
    if (key == "hostinfo") {
        if (w.size() != 2) return false;
        static const char* const kinds[] = {"ok", "empty", "no-processor-count", "no-kernel-module",
                                            "old-library"};
        for (const char* k : kinds) {
            if (w[1] == k) {
                c.hostinfo = w[1];
                return true;
            }
        }
        return false;
    }
    if (key == "extpack") {
        if (w.size() != 2 || (w[1] != "yes" && w[1] != "no")) return false;
        c.extpack = w[1] == "yes";
        return true;
    }
    if (key == "guest-additions") {
        std::string v = rest_of_line(line);
        if (v.empty()) return false;
        c.guest_additions = v == "none" ? "" : v;
        return true;
    }
    if (key == "bridged") {
        std::string v = rest_of_line(line);
        if (v.empty()) return false;
        c.bridged.push_back(v);
        return true;
    }
    if (key == "engine") {
        // The two-word form leaves engine_accel as it is; a third word is accepted only after
        // "qemu".
        if (w.size() == 2 && (w[1] == "sim" || w[1] == "qemu")) {
            c.engine = w[1];
            return true;
        }
        if (w.size() != 3 || w[1] != "qemu") return false;
        if (w[2] != "auto" && w[2] != "kvm" && w[2] != "tcg") return false;
        c.engine = w[1];
        c.engine_accel = w[2];
        return true;
    }
    if (key == "qemu-cap") {
        if (w.size() != 2 || (w[1] != "auto" && w[1] != "cgroup" && w[1] != "duty")) return false;
        c.qemu_cap = w[1];
        return true;
    }
    if (key == "fault") {
        Fault f;
        if (!parse_fault(w, number, f)) return false;
        // Both parts matter: the line number keeps two identical fault lines apart, and the digest
        // gives a changed line on the same number a new counter. The digest covers the raw line,
        // so even an edited comment starts a new count.
        f.key = std::to_string(number) + "-" + text_digest(line).substr(0, 12);
        c.faults.push_back(f);
        return true;
    }
    if (key == "vm") {
        VmEvent e;
        if (!parse_vm_event(w, e)) return false;
        c.vm_events.push_back(e);
        return true;
    }
    return false;
}

}  // namespace

void SimConf::load() {
    *this = SimConf();
    std::ifstream in(home_file("sim.conf"));
    if (!in) return;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Blank and comment lines are counted too, so the number matches what an editor shows and
        // what goes into the fault keys.
        ++number;
        if (!parse_line(*this, line, number)) {
            std::fprintf(stderr, "sim.conf:%d: ignored: %s\n", number, line.c_str());
        }
    }
}

const VmEvent* SimConf::vm_event(const std::string& event) const {
    for (const auto& e : vm_events) {
        if (e.event == event) return &e;
    }
    return nullptr;
}

// Looks through all events and not just the first, since one file may ignore both poweroff and
// savestate on separate lines.
bool SimConf::vm_ignores(const std::string& what) const {
    for (const auto& e : vm_events) {
        if (e.event == "ignore" && !e.args.empty() && e.args[0] == what) return true;
    }
    return false;
}

double SimConf::save_rate() const {
    const VmEvent* e = vm_event("save-rate");
    return e ? std::atof(e->args[0].c_str()) : kDefaultSaveRate;
}

double SimConf::save_seconds() const {
    const VmEvent* e = vm_event("save-seconds");
    // The parser refuses negative values, so -1 can only mean that no save-seconds line was given.
    return e ? std::atof(e->args[0].c_str()) : -1;
}

double SimConf::unlock_delay() const {
    const VmEvent* e = vm_event("unlock-delay");
    return e ? std::atof(e->args[0].c_str()) : kDefaultUnlockDelay;
}

double SimConf::death_notice() const {
    const VmEvent* e = vm_event("death-notice");
    return e ? std::atof(e->args[0].c_str()) : kDefaultDeathNotice;
}

bool SimConf::has_aborted_saved() const {
    return aborted_saved(version);
}

// Faults are tried in file order, and a used-up one gives way to the next match. The kind is not
// looked at, so a counted "flaky" fault spends a count on each match it is returned for. The
// result points into conf.faults and is invalid once conf is loaded again.
const Fault* take_fault(const SimConf& conf, Registry& reg, const std::string& command_line) {
    for (const auto& f : conf.faults) {
        if (!glob_match(f.pattern, command_line)) continue;
        if (f.count == -1) return &f;
        auto it = reg.fault_remaining.find(f.key);
        // No counter yet means the fault has not applied before, so the count from the file is the
        // start. With 2, the first hit stores 1, the second stores 0, and a third moves on.
        long long left = it == reg.fault_remaining.end() ? f.count : it->second;
        if (left <= 0) continue;
        reg.fault_remaining[f.key] = left - 1;
        return &f;
    }
    return nullptr;
}

bool glob_match(const std::string& pattern, const std::string& text) {
    // Greedy with one back-track point: the last "*" seen takes one more
    // character whenever the rest fails to match.
    size_t p = 0, t = 0;
    size_t star = std::string::npos, star_t = 0;
    while (t < text.size()) {
        // The star is tested before the literal comparison; otherwise a "*" in the text would
        // match it as a single character.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            star_t = t;
        } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (star != std::string::npos) {
            // For "*ab" on "aab" the first try matches "a" and fails on "b"; the star then takes
            // one character and the retry from the second "a" succeeds.
            p = star + 1;
            t = ++star_t;
        } else {
            return false;
        }
    }
    // The text is used up, so only stars, which can match nothing, may remain in the pattern.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

}  // namespace sim
