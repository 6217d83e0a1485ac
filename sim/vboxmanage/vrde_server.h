// The remote-desktop server of a VM process. Until the release that put it
// into the base package it comes with the extension pack: without the pack
// the VM still runs, its log says the server could not be loaded and
// nothing listens. A running server listens on the first free port of the
// machine's port list and accepts nobody; a viewer's connection simply
// waits in the queue, which is all a test needs to see it is there.
#ifndef DRENNIK_SIM_VRDE_SERVER_H
#define DRENNIK_SIM_VRDE_SERVER_H

#include <string>

#include "machine.h"
#include "simconf.h"
#include "simsup/unique_fd.h"
#include "vmlog.h"

namespace sim {

// Nothing when the machine's server is off; otherwise the lines of its
// start in the log, and the listening socket when it runs.
simsup::unique_fd start_vrde_server(const Machine& m, const SimConf& conf, VmLog& log);

// Under the QEMU engine QEMU's VNC server is the remote desktop: the same
// lines in the log, and the port it is to listen on (0: none), the first of
// the machine's list that is free, on `address` (the machine's, 127.0.0.1
// when it has none). QEMU's VNC server takes no port below this one.
constexpr int kQemuVncFirstPort = 5900;
int vrde_port_for_qemu(const Machine& m, const SimConf& conf, VmLog& log, std::string& address);

}  // namespace sim

#endif  // DRENNIK_SIM_VRDE_SERVER_H
