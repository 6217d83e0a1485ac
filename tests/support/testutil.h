// Helpers shared by the unit and end-to-end tests.
#ifndef DRENNIK_TESTS_SUPPORT_TESTUTIL_H
#define DRENNIK_TESTS_SUPPORT_TESTUTIL_H

#include <functional>
#include <string>
#include <vector>

namespace testutil {

// A fresh directory under $TMPDIR (or /tmp), removed with all its contents
// when the object goes away (kept when DRENNIK_KEEP_TEST_DIRS is set).
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + name
    std::string file(const std::string& name) const;

  private:
    std::string path_;
};

// Changes the working directory for the life of the object.
class ScopedChdir {
  public:
    explicit ScopedChdir(const std::string& dir);
    ~ScopedChdir();
    ScopedChdir(const ScopedChdir&) = delete;
    ScopedChdir& operator=(const ScopedChdir&) = delete;

  private:
    std::string old_;
};

// The path of a file of the source tree, e.g.
// source_path("lib/testdata/init_data_full.xml").
std::string source_path(const std::string& relative);

// Writes (replacing) or reads a whole file; read_file gives "" when the file
// cannot be read.
void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);

// Runs fn with standard error (descriptor 2 and the stderr stream) sent to
// a temporary file, and returns what was written there.
std::string capture_stderr(const std::function<void()>& fn);

// The lines of a captured log with the harness's "date time (pid): "
// prefix taken off each, so tests compare the messages alone.
std::vector<std::string> log_messages(const std::string& log);

// Child modes: a test re-runs its own binary as a child process that runs
// one registered function instead of the tests, the way a test of the OS
// layer gets a child with known behaviour (one that exits with a code,
// holds a lock, checks its descriptors). The function's return value is the
// child's exit status.
using ChildMain = std::function<int(const std::vector<std::string>& args)>;

// Registers a child mode at static-initialisation time:
//   static testutil::ChildMode holder("hold_lock", [](auto& args) { ... });
struct ChildMode {
    ChildMode(const std::string& name, ChildMain fn);
};

// The argument vector that runs child mode `name` with `args` in this
// binary: { "/proc/self/exe" target, "--drennik-test-child=name", args... }.
std::vector<std::string> child_argv(const std::string& name,
                                    const std::vector<std::string>& args = {});

// Starts child mode `name` without a shell and returns its pid; -1 when the
// start fails. The caller reaps it with wait_child.
int spawn_child(const std::string& name, const std::vector<std::string>& args = {});

// Waits for a child and returns its exit status, 128 + the signal number
// when a signal ended it, or -1 when waiting failed.
int wait_child(int pid);

// Runs child mode `name` to its end; returns as wait_child.
int run_child(const std::string& name, const std::vector<std::string>& args = {});

// Polls `cond` every 10 ms until it holds or `seconds` pass; returns its
// last value. Tests wait for conditions this way with generous deadlines.
bool wait_until(const std::function<bool()>& cond, double seconds = 30.0);

// Called by the shared test main: runs a child mode when argv asks for one
// (and then exits the process), else returns.
void dispatch_child_mode(int argc, char** argv);

}  // namespace testutil

#endif  // DRENNIK_TESTS_SUPPORT_TESTUTIL_H
