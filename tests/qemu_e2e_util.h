// What the tests of a real guest share: whether QEMU and the guest kit are
// here, what the VM process logged, and what the guest runs under.
#ifndef DRENNIK_TESTS_QEMU_E2E_UTIL_H
#define DRENNIK_TESTS_QEMU_E2E_UTIL_H

#include <string>

namespace qemu_e2e {

// Why the real guest cannot run here; "" when it can.
std::string missing();

// Software emulation unless DRENNIK_QEMU_ACCEL says otherwise: it runs
// wherever QEMU does, while a /dev/kvm that opens does not always run a
// guest.
std::string accel();

// The sim.conf line that puts the machine under QEMU.
inline std::string engine_line() { return "engine qemu " + accel() + "\n"; }

}  // namespace qemu_e2e

#endif  // DRENNIK_TESTS_QEMU_E2E_UTIL_H
