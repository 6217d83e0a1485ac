// The driver's file exchange with the guest: the triggers, progress and
// upload files the guest writes into "shared", the floppy text and the
// addresses and limits handed to the client and the controller.
//
// Every name of an exchange file comes from the job, and everything below
// "shared" is written by the guest. Neither may lead the harness to read,
// upload or delete a file of the host: names must stay inside "shared", and
// nothing there is used through a symbolic link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "drennik.h"
#include "drennik_shared_dir.h"
#include "error_numbers.h"
#include "filesys.h"
#include "unique_fd.h"
#include "util.h"
#include "vboxlogging.h"

namespace {

const char kFractionDone[] = "fraction done file";
const char kCompletionTrigger[] = "completion trigger file";
const char kTemporaryExitTrigger[] = "temporary exit trigger file";
const char kTrickleTrigger[] = "trickle trigger file";
const char kIntermediateUpload[] = "intermediate upload file";
const char kCopyToShared[] = "file to copy to the shared directory";

std::string too_large(long limit) {
    return "it holds more than " + std::to_string(limit) + " bytes; deleting it";
}

// Removes "shared/" + name: the entry itself, never what a link points to,
// and never through a linked directory. 0 when it is gone or was never
// there, -110 when it could not be removed or the name is refused.
int delete_shared_file(const std::string& name, const char* what) {
    SHARED_PLACE place;
    SHARED_FOUND found = shared_lookup(name, what, place, nullptr);
    if (found == SHARED_ABSENT) return 0;
    // A link or other non-regular leaf may go (unlinkat removes the entry
    // alone); a refused name or a linked directory gives no directory.
    if (!place.reached()) return ERR_UNLINK;
    if (unlinkat(place.dir, place.leaf.c_str(), 0) == 0 || errno == ENOENT) return 0;
    return ERR_UNLINK;
}

// All of `in` to `out`: 0, ERR_FREAD or ERR_FWRITE.
int copy_bytes(int in, int out) {
    char buf[65536];
    while (true) {
        ssize_t n = read(in, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ERR_FREAD;
        if (n == 0) return 0;
        if (!write_all(out, buf, static_cast<size_t>(n))) return ERR_FWRITE;
    }
}

// Up to `limit` bytes of fd from where it stands, into text. False when
// the file holds more (it may have grown since its size was looked at) or
// the read failed; text then holds what was read.
bool read_bounded(int fd, size_t limit, std::string& text) {
    text.clear();
    char buf[8192];
    while (text.size() <= limit) {
        size_t want = std::min(sizeof(buf), limit + 1 - text.size());
        ssize_t n = read(fd, buf, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        text.append(buf, static_cast<size_t>(n));
    }
    text.resize(limit);
    return false;
}

// The next piece of text from `at` as fgets with a buffer of `size` would
// give it: up to and including a line feed, at most size - 1 bytes, and
// read as a C string (up to a zero byte). False at the end of the text.
bool next_piece(const std::string& text, size_t& at, size_t size, std::string& piece) {
    if (at >= text.size()) return false;
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    end = std::min(end, at + size - 1);
    piece.assign(text.c_str() + at, strnlen(text.c_str() + at, end - at));
    at = end;
    return true;
}

// Cuts text to at most `limit` bytes, never inside a UTF-8 sequence.
void cut_text(std::string& text, size_t limit) {
    if (text.size() <= limit) return;
    size_t n = limit;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        --n;
    text.resize(n);
}

// True when the file found at `place`, whose lstat is `st`, holds at most
// `limit` bytes. A larger one is refused and deleted, so that it is not
// looked at again: no honest guest writes one, and reading it could hold up
// the loop.
bool within_limit(const SHARED_PLACE& place, const std::string& name, const char* what,
                  long limit, const struct stat& st) {
    if (st.st_size <= limit) return true;
    shared_refuse(name, what, too_large(limit));
    unlinkat(place.dir, place.leaf.c_str(), 0);
    return false;
}

// True when "shared/" + name is there as a regular file of at most `limit`
// bytes (its lstat in `st`); a larger one is deleted (within_limit).
bool shared_file_within(const std::string& name, const char* what, long limit, struct stat& st) {
    SHARED_PLACE place;
    return shared_lookup(name, what, place, &st) == SHARED_REGULAR &&
           within_limit(place, name, what, limit, st);
}

// The trigger a pass has just found by its existence check, for the settle
// check that follows it: one look serves both, as long as no other look
// came between.
struct LAST_SEEN {
    const char* what = nullptr;
    std::string name;
    struct stat st {};
    unsigned long look = 0;  // shared_look_count() when it was seen
};

LAST_SEEN& last_seen() {
    static LAST_SEEN seen;
    return seen;
}

// The existence check of a trigger, remembered for its settle check. A
// trigger found absent is forgotten by the settle watch too: what the guest
// writes there later is a new file.
bool trigger_exists(const std::string& name, const char* what) {
    LAST_SEEN& seen = last_seen();
    seen.what = nullptr;
    if (!shared_file_within(name, what, DRIVER_MAX_TRIGGER_BYTES, seen.st)) {
        shared_file_forget(name, what);
        return false;
    }
    seen.what = what;
    seen.name = name;
    seen.look = shared_look_count();
    return true;
}

// The look trigger_exists made just now at name, once.
bool take_last_seen(const std::string& name, const char* what, struct stat& st) {
    LAST_SEEN& seen = last_seen();
    if (!seen.what || seen.look != shared_look_count() || strcmp(seen.what, what) != 0 ||
        seen.name != name) {
        return false;
    }
    seen.what = nullptr;
    st = seen.st;
    return true;
}

// The line end of a message's last line is no part of it: logged, it would
// break the log line in two.
void drop_line_ends(std::string& text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
}

// Lines 1 and 2 and the message of a completion or temporary-exit trigger,
// from its first DRIVER_MAX_TRIGGER_BYTES; the message cut to
// DRIVER_MAX_MESSAGE_BYTES. False when the file cannot be opened; then
// nothing is set.
bool read_trigger_lines(const std::string& name, const char* what, int& first, bool& is_notice,
                        std::string& message) {
    unique_fd fd;
    struct stat st;
    if (shared_open(name, what, fd, st) != SHARED_REGULAR) return false;
    std::string text;
    read_bounded(fd.get(), DRIVER_MAX_TRIGGER_BYTES, text);
    fd.reset();
    const size_t kLine = 1024;  // each line as a buffer of this size gets it
    size_t at = 0;
    std::string piece;
    if (!next_piece(text, at, kLine, piece)) return true;
    first = atoi(piece.c_str());
    if (!next_piece(text, at, kLine, piece)) return true;
    is_notice = atoi(piece.c_str()) != 0;
    while (next_piece(text, at, kLine, piece))
        message += piece;
    drop_line_ends(message);
    if (message.size() > DRIVER_MAX_MESSAGE_BYTES) {
        cut_text(message, DRIVER_MAX_MESSAGE_BYTES);
        vboxlog_msg(
            "NOTE: the message of the %s is longer than %zu bytes; only its first %zu "
            "bytes are used.",
            what, DRIVER_MAX_MESSAGE_BYTES, DRIVER_MAX_MESSAGE_BYTES);
    }
    drop_line_ends(message);  // also one the cut left last
    return true;
}

// "%.17g": the credits go to the guest without loss.
std::string exact_double(double value) {
    char buf[64];
    snprintf(buf, sizeof(buf), "%.17g", value);
    return buf;
}

}  // namespace

bool shared_file_exists(const std::string& name, const char* what) {
    SHARED_PLACE place;
    return shared_lookup(name, what, place, nullptr) == SHARED_REGULAR;
}

bool shared_file_status(const std::string& name, const char* what, long long& size,
                        long long& mtime_ns) {
    SHARED_PLACE place;
    struct stat st;
    if (shared_lookup(name, what, place, &st) != SHARED_REGULAR) return false;
    size = static_cast<long long>(st.st_size);
    mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return true;
}

bool shared_file_unsettled(const std::string& name, const char* what, Clock& clock) {
    struct stat st;
    SHARED_PLACE place;
    bool found =
        take_last_seen(name, what, st) || shared_lookup(name, what, place, &st) == SHARED_REGULAR;
    return shared_file_unsettled_as(name, what, found ? &st : nullptr, clock);
}

void read_fraction_done(double& frac, VBOX_VM& vm) {
    // Opened afresh every time, not held: the guest usually replaces the
    // file by a rename, and a held descriptor would go on reading the old one.
    unique_fd fd;
    struct stat st;
    if (shared_open(vm.fraction_done_filename, kFractionDone, fd, st) != SHARED_REGULAR) return;
    // Only the end of the file counts, read where its size says the end is:
    // no more than the tail is read, also of a file that grows meanwhile.
    const size_t kTail = 32;
    char buf[kTail];
    const off_t from =
        st.st_size > static_cast<off_t>(kTail) ? st.st_size - static_cast<off_t>(kTail) : 0;
    // As much as the size said is there: no read just to find the end.
    const size_t want = static_cast<size_t>(std::min<off_t>(st.st_size - from, kTail));
    size_t got = 0;
    read_all_at(fd.get(), buf, want, from, got);  // a failed read leaves what came before it
    fd.reset();
    const std::string tail(buf, got);
    double value = 0;
    size_t at = 0;
    std::string line;
    while (next_piece(tail, at, 256, line)) {
        double v;
        if (sscanf(line.c_str(), "%lf", &v) == 1) value = v;
    }
    // "nan" reads as a number but is none; the infinities clamp below.
    if (std::isnan(value)) value = 0;
    if (value < 0) value = 0;
    if (value > 1) value = 1;
    frac = value;
}

bool completion_file_exists(VBOX_VM& vm) {
    return trigger_exists(vm.completion_trigger_file, kCompletionTrigger);
}

void read_completion_file_info(unsigned long& exit_code, bool& is_notice, std::string& message,
                               VBOX_VM& vm) {
    exit_code = 0;
    message.clear();
    int status = 0;
    read_trigger_lines(vm.completion_trigger_file, kCompletionTrigger, status, is_notice, message);
    // A completed job ends with success or failure, nothing in between.
    exit_code = status != 0 ? 1 : 0;
}

bool completion_file_unsettled(VBOX_VM& vm, Clock& clock) {
    return shared_file_unsettled(vm.completion_trigger_file, kCompletionTrigger, clock);
}

bool temporary_exit_file_unsettled(VBOX_VM& vm, Clock& clock) {
    return shared_file_unsettled(vm.temporary_exit_trigger_file, kTemporaryExitTrigger, clock);
}

bool temporary_exit_file_exists(VBOX_VM& vm) {
    return trigger_exists(vm.temporary_exit_trigger_file, kTemporaryExitTrigger);
}

void read_temporary_exit_file_info(int& delay, bool& is_notice, std::string& message, VBOX_VM& vm) {
    delay = 0;
    message.clear();
    read_trigger_lines(vm.temporary_exit_trigger_file, kTemporaryExitTrigger, delay, is_notice,
                       message);
}

int copy_to_shared_file(const std::string& name) {
    if (!exchange_name_ok(name, kCopyToShared)) return ERR_FOPEN;
    SHARED_PLACE place;
    SHARED_FOUND found = shared_lookup(name, kCopyToShared, place, nullptr);
    if (found == SHARED_REGULAR) return 1;
    // A link or other entry the guest left there counts as present: it is
    // neither followed nor replaced.
    if (found == SHARED_REFUSED) return place.reached() ? 1 : ERR_FOPEN;
    // Absent: the directories up to the leaf must exist (and are no links).
    if (!place.reached()) return ERR_FOPEN;

    unique_fd in(open(name.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) return ERR_FOPEN;
    struct stat st;
    if (fstat(in.get(), &st) != 0) return ERR_FOPEN;
    // O_EXCL with O_NOFOLLOW: an entry that appeared since the look-up is
    // left alone, whatever it is.
    unique_fd out(openat(place.dir, place.leaf.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777));
    if (!out.valid()) return errno == EEXIST ? 1 : ERR_FOPEN;
    int retval = copy_bytes(in.get(), out.get());
    if (close(out.release()) != 0 && retval == 0) retval = ERR_FWRITE;
    // A cut copy would pass for the job's file next time: remove it.
    if (retval) unlinkat(place.dir, place.leaf.c_str(), 0);
    return retval;
}

int delete_temporary_exit_trigger_file(VBOX_VM& vm) {
    return delete_shared_file(vm.temporary_exit_trigger_file, kTemporaryExitTrigger);
}

void set_throttles(APP_INIT_DATA& aid, VBOX_VM& vm) {
    double p = aid.global_prefs.cpu_usage_limit;
    if (p == 0) p = 100;
    vm.set_cpu_usage(p >= 1 ? static_cast<int>(p) : 1);

    // The smaller of the limits that are set.
    double down = aid.global_prefs.max_bytes_sec_down;
    double up = aid.global_prefs.max_bytes_sec_up;
    double rate;
    if (down == 0) {
        rate = up;
    } else if (up == 0 || up > down) {
        rate = down;
    } else {
        rate = up;
    }
    if (rate != 0) vm.set_network_usage(static_cast<int>(rate / 1024));
}

void set_floppy_image(APP_INIT_DATA& aid, VBOX_VM& vm) {
    if (!vm.enable_floppyio) return;
    std::string text;
    if (vm.enable_cern_dataformat) {
        text += std::string("ORVIK_USERNAME=") + aid.user_name + "\n";
        text += std::string("ORVIK_AUTHENTICATOR=") + aid.authenticator + "\n";
        text += "ORVIK_USERID=" + std::to_string(aid.userid) + "\n";
        text += "ORVIK_HOSTID=" + std::to_string(aid.hostid) + "\n";
        text += "ORVIK_USER_TOTAL_CREDIT=" + exact_double(aid.user_total_credit) + "\n";
        text += "ORVIK_HOST_TOTAL_CREDIT=" + exact_double(aid.host_total_credit) + "\n";
    } else if (read_file_string("init_data.xml", text) != 0) {
        vboxlog_msg("WARNING: Cannot write init_data.xml to floppy abstration device");
        text.clear();
    }
    vm.write_floppy(text);
}

void report_web_graphics_url(DRIVER_RUNTIME& runtime, VBOX_VM& vm) {
    // A project's own graphics program takes precedence over the VM's web
    // application.
    if (vm.pf_host_port == 0 || orvik_file_exists("graphics_app")) return;
    std::string url = "http://localhost:" + std::to_string(vm.pf_host_port);
    vboxlog_msg("Detected: Web Application Enabled (%s)", url.c_str());
    runtime.web_graphics_url(url.c_str());
}

void report_remote_desktop_info(DRIVER_RUNTIME& runtime, VBOX_VM& vm) {
    if (vm.rd_host_port == 0) return;
    std::string addr = "localhost:" + std::to_string(vm.rd_host_port);
    vboxlog_msg("Detected: Remote Desktop Enabled (%s)", addr.c_str());
    runtime.remote_desktop_addr(addr.c_str());
}

namespace {

// The trickle triggers kept because the client had not yet taken the
// previous trickle: reported and logged once, however long they wait.
std::set<std::string>& waiting_trickles() {
    static std::set<std::string> waiting;
    return waiting;
}

}  // namespace

namespace {

// read_trickle_trigger, with the settle check on the same look when a clock
// is given: TRICKLE_UNSETTLED while the trigger may still be being written.
constexpr int TRICKLE_UNSETTLED = 2;

int read_trickle(const std::string& name, Clock* clock, std::string& text) {
    text.clear();
    SHARED_PLACE place;
    struct stat st;
    const bool found = shared_lookup(name, kTrickleTrigger, place, &st) == SHARED_REGULAR;
    // Sent half written, the rest would be lost with the trigger.
    if (clock && shared_file_unsettled_as(name, kTrickleTrigger, found ? &st : nullptr, *clock)) {
        return TRICKLE_UNSETTLED;
    }
    if (!found || !within_limit(place, name, kTrickleTrigger, DRIVER_MAX_TRICKLE_BYTES, st)) {
        waiting_trickles().erase(name);
        return 0;
    }
    if (!waiting_trickles().count(name)) vboxlog_msg("Reporting a trickle. (%s)", name.c_str());
    unique_fd fd;
    struct stat opened;
    if (shared_open_at(place, name, kTrickleTrigger, fd, opened) != SHARED_REGULAR) {
        vboxlog_msg("ERROR: can't read trickle trigger file %s", name.c_str());
        return -1;
    }
    if (!read_bounded(fd.get(), DRIVER_MAX_TRICKLE_BYTES, text)) {
        // Grown past the limit since its size was looked at, or a failed
        // read.
        if (text.size() < static_cast<size_t>(DRIVER_MAX_TRICKLE_BYTES)) {
            vboxlog_msg("ERROR: can't read trickle trigger file %s", name.c_str());
        } else {
            shared_refuse(name, kTrickleTrigger, too_large(DRIVER_MAX_TRICKLE_BYTES));
        }
        text.clear();
        return -1;
    }
    return 1;
}

}  // namespace

int read_trickle_trigger(const std::string& name, std::string& text) {
    return read_trickle(name, nullptr, text);
}

bool keep_trickle_trigger(const std::string& name) {
    return waiting_trickles().insert(name).second;
}

void drop_trickle_trigger(const std::string& name) {
    waiting_trickles().erase(name);
    delete_shared_file(name, kTrickleTrigger);
}

void check_trickle_triggers(DRIVER_RUNTIME& runtime, VBOX_VM& vm, Clock* clock) {
    for (const std::string& name : vm.trickle_trigger_files) {
        std::string text;
        int found = read_trickle(name, clock, text);
        if (found == 0 || found == TRICKLE_UNSETTLED) continue;
        if (found > 0) {
            int r = runtime.send_trickle_up(name.c_str(), text.c_str());
            if (r == ERR_IN_PROGRESS && !runtime.is_standalone()) {
                // The client has not yet taken the previous trickle; the
                // trigger stays, so that this one is not lost.
                if (keep_trickle_trigger(name)) {
                    vboxlog_msg("orvik_send_trickle_up() failed: %s (%d); will retry",
                                orvikerror(r), r);
                }
                continue;
            }
            // Without a client nobody takes the previous trickle: a kept
            // trigger would wait for ever.
            if (r) vboxlog_msg("orvik_send_trickle_up() failed: %s (%d)", orvikerror(r), r);
        }
        // Acted on once, also when the send failed for good.
        drop_trickle_trigger(name);
    }
}

void check_intermediate_uploads(DRIVER_RUNTIME& runtime, VBOX_VM& vm, Clock& clock) {
    for (VBOX_INTERMEDIATE_UPLOAD& iu : vm.intermediate_upload_files) {
        if (iu.ignore) continue;
        // A refused name or a link is never handed to the client, which
        // would read through it.
        SHARED_PLACE place;
        struct stat st;
        const bool found =
            shared_lookup(iu.filename, kIntermediateUpload, place, &st) == SHARED_REGULAR;
        if (!found) {
            if (!iu.reported) shared_file_forget(iu.filename, kIntermediateUpload);
            continue;
        }
        if (!iu.reported) {
            // The client uploads what is there when it gets to it: a file
            // still being written would be sent cut.
            if (shared_file_unsettled_as(iu.filename, kIntermediateUpload, &st, clock)) continue;
            vboxlog_msg("Reporting an intermediate file. (%s)", iu.filename.c_str());
            int r = runtime.upload_file(iu.filename);
            if (r == 0) {
                iu.reported = true;
            } else {
                vboxlog_msg("orvik_upload_file() failed: %s", orvikerror(r));
                iu.ignore = true;
            }
        } else if (runtime.upload_status(iu.filename) == 0) {
            vboxlog_msg("Intermediate file uploaded. (%s)", iu.filename.c_str());
            iu.ignore = true;
        }
    }
}

void check_trickle_period(DRIVER_RUNTIME& runtime, double& elapsed_time, double& trickle_period) {
    // The elapsed time of the last periodic trickle-up; 0 in every process,
    // so a restarted job past the period sends one at once.
    static double last_trickle_report_time = 0;
    if (elapsed_time - last_trickle_report_time < trickle_period) return;
    last_trickle_report_time = elapsed_time;
    vboxlog_msg("Status Report: Trickle-Up Event.");
    char body[512];
    snprintf(body, sizeof(body), "<cpu_time>%f</cpu_time>", last_trickle_report_time);
    int r = runtime.send_trickle_up("cpu_time", body);
    if (r) vboxlog_msg("Sending Trickle-Up Event failed (%d).", r);
}
