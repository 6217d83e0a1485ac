#include "diagnostics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "testutil.h"

// The diagnostics are process-wide and once-only, and they take over
// standard error and the fatal signals, so every case runs in a child
// process of its own inside a fresh directory. A child's exit status names
// the first check that failed.

namespace diagtest {

constexpr int kOk = 0;

bool exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// The crashes are done by named functions of their own, so the report's
// stack can be checked for them.
__attribute__((noinline)) void write_to_protected_page() {
    // A page without access rights gives a real fault on a valid pointer,
    // which the sanitizers leave to the signal handler.
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) _exit(90);
    *static_cast<volatile int*>(page) = 1;
    _exit(91);
}

__attribute__((noinline)) void call_abort() {
    abort();
}

__attribute__((noinline)) void call_handler_directly(int sig) {
    orvik_catch_signal(sig);
    _exit(92);
}

// --- standard error and standard output redirection ---

// args: directory, flags. Writes "new" to standard error and "out" to
// standard output without a newline or a flush.
testutil::ChildMode redirect_mode("DiagRedirect", [](const std::vector<std::string>& args) {
    testutil::ScopedChdir cd(args.at(0));
    int flags = std::stoi(args.at(1), nullptr, 0);
    // Buffered before, so the unbuffered check below shows what the
    // initialisation did.
    static char buf[BUFSIZ];
    setvbuf(stderr, buf, _IOFBF, sizeof(buf));
    if (orvik_init_diagnostics(flags) != 0) return 1;
    if (!diagnostics_is_initialized()) return 2;
    std::string before = testutil::read_file("stderr.txt");
    fputs("new", stderr);
    // Unbuffered: the text is in the file before any flush.
    if (flags & (DIAG_STDERR_APPEND | DIAG_STDERR_OVERWRITE)) {
        if (testutil::read_file("stderr.txt") != before + "new") return 3;
    }
    std::string out_before = testutil::read_file("stdout.txt");
    fputs("out", stdout);
    // Standard output keeps its buffer.
    if (flags & (DIAG_STDOUT_APPEND | DIAG_STDOUT_OVERWRITE)) {
        if (testutil::read_file("stdout.txt") != out_before) return 4;
    }
    fflush(stdout);
    return kOk;
});

struct RedirectCase {
    int flags;
    std::optional<std::string> err_txt, err_old, out_txt, out_old;
};

TEST(DiagnosticsRedirect, FlagsChooseFilesModesAndArchives) {
    const std::string kErr = "previous err\n", kOut = "previous out\n";
    const RedirectCase cases[] = {
        // The program's own flags: stderr appended, stdout untouched.
        {0x227, kErr + "new", std::nullopt, kOut, std::nullopt},
        {DIAG_SAVE_STDERR | DIAG_STDERR_OVERWRITE, "new", kErr, kOut, std::nullopt},
        {DIAG_SAVE_STDERR | DIAG_STDERR_APPEND, kErr + "new", kErr, kOut, std::nullopt},
        {DIAG_SAVE_STDOUT | DIAG_STDOUT_APPEND, kErr, std::nullopt, kOut + "out", kOut},
        {DIAG_STDOUT_OVERWRITE, kErr, std::nullopt, "out", std::nullopt},
    };
    for (const RedirectCase& c : cases) {
        SCOPED_TRACE("flags " + std::to_string(c.flags));
        testutil::TempDir dir;
        testutil::write_file(dir.file("stderr.txt"), kErr);
        testutil::write_file(dir.file("stdout.txt"), kOut);
        ASSERT_EQ(testutil::run_child("DiagRedirect", {dir.path(), std::to_string(c.flags)}), kOk);
        auto content = [&](const std::string& name) -> std::optional<std::string> {
            if (!exists(dir.file(name))) return std::nullopt;
            return testutil::read_file(dir.file(name));
        };
        EXPECT_EQ(content("stderr.txt"), c.err_txt);
        EXPECT_EQ(content("stderr.old"), c.err_old);
        EXPECT_EQ(content("stdout.txt"), c.out_txt);
        EXPECT_EQ(content("stdout.old"), c.out_old);
    }
}

// args: directory. A second initialisation fails and leaves the first
// one's redirection in place; after orvik_finish_diag a new one works.
testutil::ChildMode twice_mode("DiagTwice", [](const std::vector<std::string>& args) {
    testutil::ScopedChdir cd(args.at(0));
    if (orvik_init_diagnostics(0x227) != 0) return 1;
    if (diagnostics_init(DIAG_SAVE_STDERR | DIAG_STDERR_OVERWRITE, "o", "second") != -178) return 2;
    if (exists("second.txt") || exists("stderr.old")) return 3;
    fputs("still first", stderr);
    if (orvik_finish_diag() != 0 || diagnostics_is_initialized()) return 4;
    if (diagnostics_init(DIAG_STDERR_APPEND, "o", "third") != 0) return 5;
    fputs("now third", stderr);
    return kOk;
});

TEST(DiagnosticsInit, SecondCallFailsAndChangesNothing) {
    testutil::TempDir dir;
    testutil::write_file(dir.file("stderr.txt"), "earlier\n");
    ASSERT_EQ(testutil::run_child("DiagTwice", {dir.path()}), kOk);
    EXPECT_EQ(testutil::read_file(dir.file("stderr.txt")), "earlier\nstill first");
    EXPECT_EQ(testutil::read_file(dir.file("third.txt")), "now third");
}

// args: directory, flags. Conflicting modes for one stream fail before
// any file is touched or any handler installed, yet count as the one
// initialisation.
testutil::ChildMode conflict_mode("DiagConflict", [](const std::vector<std::string>& args) {
    testutil::ScopedChdir cd(args.at(0));
    int flags = std::stoi(args.at(1), nullptr, 0);
    if (diagnostics_init(flags | DIAG_SAVE_STDERR | DIAG_SAVE_STDOUT, "out", "err") != -178) {
        return 1;
    }
    if (!diagnostics_is_initialized()) return 2;
    if (diagnostics_init(DIAG_STDERR_APPEND, "out", "err") != -178) return 3;
    struct sigaction sa;
    sigaction(SIGSEGV, nullptr, &sa);
    if (sa.sa_handler == orvik_catch_signal) return 4;
    return kOk;
});

TEST(DiagnosticsInit, AppendWithOverwriteFailsBeforeTouchingFiles) {
    for (int flags : {0xA0, 0x140}) {
        SCOPED_TRACE("flags " + std::to_string(flags));
        testutil::TempDir dir;
        testutil::write_file(dir.file("err.txt"), "kept\n");
        testutil::write_file(dir.file("out.txt"), "kept\n");
        ASSERT_EQ(testutil::run_child("DiagConflict", {dir.path(), std::to_string(flags)}), kOk);
        EXPECT_EQ(testutil::read_file(dir.file("err.txt")), "kept\n");
        EXPECT_EQ(testutil::read_file(dir.file("out.txt")), "kept\n");
        EXPECT_FALSE(exists(dir.file("err.old")));
        EXPECT_FALSE(exists(dir.file("out.old")));
    }
}

// args: directory. A log that cannot be opened fails with -108, installs
// no handlers and leaves standard error writing where it wrote before.
testutil::ChildMode open_fails_mode("DiagOpenFails", [](const std::vector<std::string>& args) {
    testutil::ScopedChdir cd(args.at(0));
    int outer = open("outer.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (outer < 0 || dup2(outer, STDERR_FILENO) < 0) return 1;
    close(outer);
    if (diagnostics_init(DIAG_STDERR_APPEND, "out", "missing/err") != -108) return 2;
    if (!diagnostics_is_initialized()) return 3;
    struct sigaction sa;
    sigaction(SIGSEGV, nullptr, &sa);
    if (sa.sa_handler == orvik_catch_signal) return 4;
    fputs("still here", stderr);
    // Descriptor 2 is still taken, so a new file cannot land on it.
    int fd = open("other.txt", O_WRONLY | O_CREAT, 0644);
    if (fd == STDERR_FILENO) return 5;
    close(fd);
    return kOk;
});

TEST(DiagnosticsInit, UnopenableLogFailsAndKeepsStandardError) {
    testutil::TempDir dir;
    ASSERT_EQ(testutil::run_child("DiagOpenFails", {dir.path()}), kOk);
    EXPECT_EQ(testutil::read_file(dir.file("outer.txt")), "still here");
}

// --- signal handlers ---

// An ignored signal stays ignored; a handled one gets the new handler
// with its mask and flags kept.
testutil::ChildMode install_mode("DiagInstall", [](const std::vector<std::string>&) {
    signal(SIGPIPE, SIG_IGN);
    struct sigaction before = {};
    before.sa_handler = SIG_DFL;
    sigemptyset(&before.sa_mask);
    sigaddset(&before.sa_mask, SIGUSR1);
    before.sa_flags = SA_RESTART;
    sigaction(SIGILL, &before, nullptr);
    if (orvik_install_signal_handlers() != 0) return 1;
    struct sigaction sa;
    sigaction(SIGPIPE, nullptr, &sa);
    if (sa.sa_handler != SIG_IGN) return 2;
    sigaction(SIGILL, nullptr, &sa);
    if (sa.sa_handler != orvik_catch_signal) return 3;
    if (!sigismember(&sa.sa_mask, SIGUSR1) || !(sa.sa_flags & SA_RESTART)) return 4;
    for (int sig : {SIGABRT, SIGBUS, SIGSEGV, SIGSYS}) {
        sigaction(sig, nullptr, &sa);
        if (sa.sa_handler != orvik_catch_signal) return 10 + sig;
    }
    return kOk;
});

TEST(DiagnosticSignals, IgnoredSignalStaysIgnoredOthersKeepMaskAndFlags) {
    EXPECT_EQ(testutil::run_child("DiagInstall"), kOk);
}

// args: directory. SIGPIPE and SIGHUP are reported and the process goes
// on; the failing write sees EPIPE.
testutil::ChildMode pipe_mode("DiagPipe", [](const std::vector<std::string>& args) {
    testutil::ScopedChdir cd(args.at(0));
    if (orvik_init_diagnostics(0x227) != 0) return 1;
    int fds[2];
    if (pipe(fds) != 0) return 2;
    close(fds[0]);
    if (write(fds[1], "x", 1) != -1 || errno != EPIPE) return 3;
    close(fds[1]);
    errno = 0;
    orvik_catch_signal(SIGHUP);
    if (errno != 0) return 4;
    fputs("went on\n", stderr);
    return kOk;
});

TEST(DiagnosticSignals, PipeAndHangupAreReportedAndProcessGoesOn) {
    testutil::TempDir dir;
    ASSERT_EQ(testutil::run_child("DiagPipe", {dir.path()}), kOk);
    EXPECT_EQ(testutil::read_file(dir.file("stderr.txt")),
              "SIGPIPE: write on a pipe with no reader\n"
              "SIGHUP: terminal line hangup\n"
              "went on\n");
}

// args: directory, kind of crash.
testutil::ChildMode crash_mode("DiagCrash", [](const std::vector<std::string>& args) {
    testutil::ScopedChdir cd(args.at(0));
    if (orvik_init_diagnostics(0x227) != 0) return 1;
    fputs("before the crash\n", stderr);
    const std::string& kind = args.at(1);
    if (kind == "segv") write_to_protected_page();
    if (kind == "abort") call_abort();
    if (kind == "unknown") call_handler_directly(SIGUSR1);
    return 2;
});

struct CrashCase {
    const char* kind;
    const char* line;
    const char* function;  // a frame the stack must show
};

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
constexpr bool kThreadSanitizer = __has_feature(thread_sanitizer);
#else
constexpr bool kThreadSanitizer = false;
#endif

// Sets an environment variable for the children started during its life.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        const char* old = getenv(name);
        if (old) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(DiagnosticSignals, FatalSignalWritesReportAndExits193) {
    // The report demangles the stack's names with the C++ runtime, which
    // allocates; the thread sanitizer would write its warning about that
    // into the very log under test.
    std::optional<ScopedEnv> tsan_quiet;
    if (kThreadSanitizer) {
        const char* opts = getenv("TSAN_OPTIONS");
        tsan_quiet.emplace("TSAN_OPTIONS",
                           std::string(opts ? opts : "") + " report_signal_unsafe=0");
    }
    const CrashCase cases[] = {
        {"segv", "SIGSEGV: segmentation violation\n", "diagtest::write_to_protected_page() + "},
        {"abort", "SIGABRT: abort called\n", "diagtest::call_abort() + "},
        {"unknown", "unknown signal 10\n", "diagtest::call_handler_directly(int) + "},
    };
    struct utsname uts;
    ASSERT_EQ(uname(&uts), 0);
    const bool has_os_release =
        testutil::read_file("/etc/os-release").find("PRETTY_NAME=") != std::string::npos;
    for (const CrashCase& c : cases) {
        SCOPED_TRACE(c.kind);
        testutil::TempDir dir;
        testutil::write_file(dir.file("stderr.txt"), "earlier run\n");
        ASSERT_EQ(testutil::run_child("DiagCrash", {dir.path(), c.kind}), DIAG_SIGNAL_EXIT_CODE);
        const std::string log = testutil::read_file(dir.file("stderr.txt"));
        std::string head = std::string("earlier run\nbefore the crash\n") + c.line +
                           "\nCrashed executable name: lib_test\n"
                           "built using ORVIK library version 7.7.0\n"
                           "Machine type " +
                           uts.machine + " (64-bit executable)\n";
        ASSERT_EQ(log.substr(0, head.size()), head) << log;
        std::string rest = log.substr(head.size());
        // The system line where the host names itself, then the asctime
        // date and a blank line, then the stack.
        std::regex date_then_stack(
            "^(System version: [^\\n]+\\n)?"
            "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\\n\\n"
            "0 +[^ ]+ +0x[0-9a-f]{16} ");
        EXPECT_TRUE(std::regex_search(rest, date_then_stack)) << rest;
        EXPECT_EQ(rest.rfind("System version: ", 0) == 0, has_os_release) << rest;
        EXPECT_NE(rest.find(c.function), std::string::npos) << rest;
        EXPECT_NE(rest.find("\n\nLoaded images:\n"), std::string::npos) << rest;
        EXPECT_NE(rest.find("/lib_test\n"), std::string::npos) << rest;
        const std::string tail = "\nExiting...\n";
        ASSERT_GE(rest.size(), tail.size());
        EXPECT_EQ(rest.substr(rest.size() - tail.size()), tail);
    }
}

}  // namespace diagtest
