// A task's world for tests of the back end: a temporary slot directory as
// the working directory, a fresh VirtualBox stand-in user home
// (VBOX_USER_HOME) with the stand-ins first on PATH, and the runtime's init
// data pointing at a temporary project directory.
#ifndef DRENNIK_HARNESS_BACKEND_TEST_UTIL_H
#define DRENNIK_HARNESS_BACKEND_TEST_UTIL_H

#include <memory>
#include <string>
#include <vector>

#include "testutil.h"

namespace backendtest {

class TaskWorld {
  public:
    // Enters the slot (chdir) and sets VBOX_USER_HOME and PATH; the
    // destructor ends every VM of the home (simctl kill-all), restores the
    // working directory, PATH and VBOX_USER_HOME, and removes the folders.
    TaskWorld();
    ~TaskWorld();
    TaskWorld(const TaskWorld&) = delete;
    TaskWorld& operator=(const TaskWorld&) = delete;

    const std::string& slot() const { return slot_.path(); }
    const std::string& home() const { return home_.path(); }
    const std::string& project() const { return project_.path(); }

    // Writes sim.conf into the stand-in's home.
    void sim_conf(const std::string& text) const;
    // Writes a stand-in disk image (a "#!sim-guest" program) into the slot.
    void guest_image(const std::string& name, const std::string& program) const;
    // The lines of the slot's vbox_replay.txt (the commands the runner ran).
    std::vector<std::string> replay() const;
    // Runs the stand-in directly (not through the runner); returns its
    // standard output and error merged, and the exit status in `status`.
    std::string vbm(const std::vector<std::string>& args, int* status = nullptr) const;

  private:
    testutil::TempDir slot_;
    testutil::TempDir home_;
    testutil::TempDir project_;
    std::unique_ptr<testutil::ScopedChdir> cd_;
    std::string old_path_, old_home_;
    bool had_home_ = false;
};

}  // namespace backendtest

#endif  // DRENNIK_HARNESS_BACKEND_TEST_UTIL_H
