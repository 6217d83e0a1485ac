// Helpers for tests that drive the stand-in's executables.
#ifndef DRENNIK_SIM_TEST_UTIL_H
#define DRENNIK_SIM_TEST_UTIL_H

#include <string>
#include <vector>

#include "testutil.h"

namespace simtest {

// The result of one run of a stand-in executable.
struct Run {
    int status = -1;  // exit status, 128+signal when killed
    std::string out;  // standard output
    std::string err;  // standard error
};

// A fresh user home (VBOX_USER_HOME) and a base folder for machines, with
// every VM process of that home ended when the object goes away (also when
// the test failed).
class SimHome {
  public:
    SimHome();
    ~SimHome();
    SimHome(const SimHome&) = delete;
    SimHome& operator=(const SimHome&) = delete;

    const std::string& home() const { return home_.path(); }
    const std::string& base() const { return base_.path(); }

    // Writes sim.conf in the home.
    void conf(const std::string& text) const;

    // Runs build/sim/bin/VBoxManage with these arguments (no shell), this
    // home as VBOX_USER_HOME and build/sim/bin first on PATH.
    Run vbm(const std::vector<std::string>& args) const;

  private:
    testutil::TempDir home_;
    testutil::TempDir base_;
};

// build/sim/bin + "/" + name
std::string sim_bin(const std::string& name);

}  // namespace simtest

#endif  // DRENNIK_SIM_TEST_UTIL_H
