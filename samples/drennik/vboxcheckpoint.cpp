#include "vboxcheckpoint.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "error_numbers.h"
#include "filesys.h"
#include "miofile.h"
#include "unique_file.h"
#include "vboxlogging.h"
#include "xml_parser.h"

namespace {

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    // Sized by a first pass: a time of 1e300 s prints 300 digits, and a cut
    // text would be a broken file.
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string s;
    if (n > 0) {
        s.resize(static_cast<size_t>(n) + 1);
        vsnprintf(&s[0], s.size(), fmt, ap2);
        s.resize(static_cast<size_t>(n));
    }
    va_end(ap2);
    return s;
}

// Replaces `path` whole or not at all (orvik_write_file_atomically), and
// logs a failure with its cause.
int write_atomically(const char* path, const std::string& text) {
    int rc = orvik_write_file_atomically(path, text);
    if (rc == 0) return 0;
    const int saved_errno = errno;
    const std::string tmp = std::string(path) + ".tmp";
    if (rc == ERR_RENAME) {
        vboxlog_msg("VBOX_CHECKPOINT::write(): can't rename %s to %s: %s", tmp.c_str(), path,
                    strerror(saved_errno));
    } else {
        vboxlog_msg("VBOX_CHECKPOINT::write(): can't %s %s: %s",
                    rc == ERR_FOPEN ? "create" : "write", tmp.c_str(), strerror(saved_errno));
    }
    return rc;
}

}  // namespace

void VBOX_CHECKPOINT::clear() {
    elapsed_time = 0;
    cpu_time = 0;
    webapi_port = 0;
    remote_desktop_port = 0;
}

int VBOX_CHECKPOINT::parse() {
    unique_file f(orvik_fopen(VBOX_CHECKPOINT_FILENAME, "r"));
    if (!f) return ERR_FOPEN;

    MIOFILE mf;
    mf.init_file(f.get());
    XML_PARSER xp(&mf);
    if (!xp.parse_start("vbox_checkpoint")) return ERR_XML_PARSE;

    while (!xp.get_tag()) {
        if (xp.is_tag) {
            if (!strcmp(xp.parsed_tag, "/vbox_checkpoint")) return 0;
            if (xp.parse_double("elapsed_time", elapsed_time)) continue;
            if (xp.parse_double("cpu_time", cpu_time)) continue;
            if (xp.parse_int("webapi_port", webapi_port)) continue;
            if (xp.parse_int("remote_desktop_port", remote_desktop_port)) continue;
        }
        vboxlog_msg("VBOX_CHECKPOINT::parse(): unexpected text %s", xp.parsed_tag);
    }
    return ERR_XML_PARSE;
}

int VBOX_CHECKPOINT::write() {
    int rc = write_atomically(VBOX_CHECKPOINT_FILENAME,
                              format("<vbox_checkpoint>\n"
                                     "    <elapsed_time>%f</elapsed_time>\n"
                                     "    <cpu_time>%f</cpu_time>\n"
                                     "    <webapi_port>%d</webapi_port>\n"
                                     "    <remote_desktop_port>%d</remote_desktop_port>\n"
                                     "</vbox_checkpoint>\n",
                                     elapsed_time, cpu_time, webapi_port, remote_desktop_port));

    // The port files are written once and never again, so one cut by a
    // crash would stay cut for good: they go the same atomic way. A failure
    // of the checkpoint file does not keep them from being tried.
    if (!orvik_file_exists(VBOX_WEBAPI_FILENAME)) {
        int r = write_atomically(
            VBOX_WEBAPI_FILENAME,
            format("<webapi>\n  <host_port>%d</host_port>\n</webapi>\n", webapi_port));
        if (!rc) rc = r;
    }
    if (!orvik_file_exists(VBOX_REMOTE_DESKTOP_FILENAME)) {
        int r = write_atomically(
            VBOX_REMOTE_DESKTOP_FILENAME,
            format("<remote_desktop>\n  <host_port>%d</host_port>\n</remote_desktop>\n",
                   remote_desktop_port));
        if (!rc) rc = r;
    }
    return rc;
}

int VBOX_CHECKPOINT::update(double elapsed, double cpu) {
    elapsed_time = elapsed;
    cpu_time = cpu;
    return write();
}
