/*
 * Tells whether a machine's saved state or snapshots still hold tags in its qcow2 overlay, and
 * deletes a tag that nothing holds by running qemu-img in a child process. The drop first asks the
 * in-use check, then needs the overlay to exist, and waits for the child to end. Failures are not
 * reported to the caller.
 */
#include "qemu_overlay.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "simsup/files.h"
#include "simsup/unique_fd.h"

namespace sim {

std::string qemu_overlay_path(const Machine& m) {
    return m.folder() + "/Snapshots/overlay.qcow2";
}

bool qemu_overlay_needed(const Machine& m) {
    if (has_saved_state(m.state) && !m.saved_tag.empty()) return true;
    for (const auto& s : m.snapshots)
        if (!s.tag.empty()) return true;
    return false;
}

bool qemu_tag_in_use(const Machine& m, const std::string& tag, const std::string& except) {
    if (tag.empty()) return false;
    // A machine that runs has resumed its saved state, whatever its
    // settings still say.
    if (!m.locked() && has_saved_state(m.state) && m.saved_tag == tag) return true;
    for (const auto& s : m.snapshots)
        if (s.uuid != except && s.tag == tag) return true;
    return false;
}

void qemu_drop_tag_offline(const Machine& m, const std::string& tag, const std::string& except) {
    if (tag.empty() || qemu_tag_in_use(m, tag, except)) return;
    std::string overlay = qemu_overlay_path(m);
    if (!simsup::orvik_file_exists(overlay.c_str())) return;
    std::string log = m.log_folder() + "/qemu.log";
    simsup::unique_fd out(::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    std::vector<std::string> args = {"qemu-img", "snapshot", "-d", tag, overlay};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must be complete before this loop and stay
    // unchanged until the exec.
    for (auto& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return;
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        // Output goes to /dev/null when the log cannot be opened, for instance because it does not
        // exist yet.
        int to = out.valid() ? out.get() : null;
        if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(to, 1) < 0 || ::dup2(to, 2) < 0) ::_exit(127);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace sim
