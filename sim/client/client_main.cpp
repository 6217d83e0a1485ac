// orvik-client: the substitute client. See usage_text() in options.cpp.
#include <limits.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "display.h"
#include "options.h"
#include "report.h"
#include "session.h"
#include "simsup/errors.h"
#include "slot_setup.h"

using namespace simsup;

#ifndef DRENNIK_PROJECT_VERSION
#error "DRENNIK_PROJECT_VERSION comes from the build (sim/client/CMakeLists.txt)"
#endif

namespace {

// drennik of the same build (build/bin beside build/sim/bin), else the
// name alone, which the start looks up on PATH.
std::string default_program() {
    char buf[PATH_MAX];
    // readlink does not end the text with a zero byte, so one byte of the buffer is held back for
    // it.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n > 0) {
        buf[n] = '\0';
        std::string dir = buf;
        // Drops the file name: /w/build/sim/bin/orvik-client gives /w/build/sim/bin, from which
        // ../../bin/drennik leads to /w/build/bin/drennik.
        dir = dir.substr(0, dir.rfind('/'));
        std::string candidate = dir + "/../../bin/drennik";
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "drennik";
}

// The quiet option wins over the terminal test; live display is chosen only when stdout is a
// terminal.
DISPLAY_MODE display_mode(const CLIENT_OPTIONS& o) {
    if (o.quiet) return DISPLAY_MODE::quiet;
    return isatty(STDOUT_FILENO) ? DISPLAY_MODE::live : DISPLAY_MODE::lines;
}

// The columns of the terminal on stdout, 0 when it does not say.
int terminal_width() {
    struct winsize ws;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return 0;
    return ws.ws_col;
}

// Hands the status back so that main can return the call itself. Status 2 marks a mistake in how
// the client was called and adds the hint about --help.
int fail(const std::string& msg, int status) {
    fprintf(stderr, "orvik-client: %s\n", msg.c_str());
    if (status == 2) fprintf(stderr, "try: orvik-client --help\n");
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    CLIENT_OPTIONS o;
    std::string err;
    if (parse_options(argc, argv, o, err) != 0) return fail(err, 2);
    if (o.help) {
        fputs(usage_text(), stdout);
        return 0;
    }
    if (o.version) {
        printf("orvik-client %s\n", DRENNIK_PROJECT_VERSION);
        return 0;
    }
    if (o.program.empty()) o.program = default_program();
    // The task starts in the slot: a relative path means the caller's
    // directory, not the slot's.
    if (o.program.find('/') != std::string::npos && o.program[0] != '/') {
        // Called from /w, "bin/x" becomes "/w/bin/x". A bare name has no slash, skips this block
        // and is left to the PATH lookup.
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof(cwd))) o.program = std::string(cwd) + "/" + o.program;
    }

    SLOT_INFO s;
    int rc = prepare_slot(o, s, err);
    // A missing file counts as a mistake of the caller, like a bad option; other failures to
    // prepare the slot give 1.
    if (rc == ERR_FILE_MISSING) return fail(err, 2);
    if (rc) return fail(err, 1);

    // Created before the init data, because the block's key is written into it for the task to
    // find.
    SHARED_BLOCK block;
    if ((rc = block.create(o.shm, s.slot_dir)) != 0) {
        return fail(std::string("cannot create the shared block: ") + orvikerror(rc), 1);
    }

    CLIENT_INIT_DATA aid;
    fill_init_data(o, s, block.key(), aid);
    std::string xml;
    if ((rc = init_data_text(aid, xml)) != 0) {
        return fail(std::string("cannot build init_data.xml: ") + orvikerror(rc), 1);
    }
    // Applied once the text is built and before it is written, so the task reads the changed
    // values.
    if (apply_sets(o, xml, aid, err) != 0) return fail(err, 2);
    if ((rc = write_init_data(s.slot_dir, xml)) != 0) {
        return fail("cannot write " + s.slot_dir + "/init_data.xml: " + orvikerror(rc), 1);
    }

    install_stop_handlers();
    DISPLAY display(stdout, display_mode(o), terminal_width());
    SESSION session(o, s, block, xml, aid.result_name, display);
    SESSION_RESULT result;
    int status = session.run(result);
    // The report is written whatever the session's status was, and failing to write it turns even
    // a successful run into status 1.
    if (!o.report.empty() && (rc = write_report(o.report, result)) != 0) {
        fprintf(stderr, "orvik-client: cannot write the report %s: %s\n", o.report.c_str(),
                orvikerror(rc));
        status = 1;
    }
    return status;
}
