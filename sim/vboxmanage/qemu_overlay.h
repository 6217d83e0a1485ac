// The QEMU engine's overlay of a machine: the qcow2 image over the attached
// disk that QEMU writes, which also holds the guest's memory for the saved
// state and for each snapshot taken while the guest ran, as snapshots of
// the image named by a tag. The settings file names the tags
// (Machine::saved_tag, Snapshot::tag); these helpers keep the image and
// the names in step for the commands that run without a VM process.
#ifndef DRENNIK_SIM_QEMU_OVERLAY_H
#define DRENNIK_SIM_QEMU_OVERLAY_H

#include <string>

#include "machine.h"

namespace sim {

// "<folder>/Snapshots/overlay.qcow2": where differencing images live, so
// that deleting the machine takes it along.
std::string qemu_overlay_path(const Machine& m);

// Some state of the machine still needs the overlay: its saved state, or
// a snapshot's memory.
bool qemu_overlay_needed(const Machine& m);

// `tag` is held by the saved state of a machine that does not run, or by a
// snapshot other than `except` (its uuid; "" = none).
bool qemu_tag_in_use(const Machine& m, const std::string& tag, const std::string& except = "");

// Drops the tag from the overlay while no QEMU has it open, unless it is
// empty or still in use (as above); the overlay's own messages go to the
// machine's qemu.log. A tag that cannot be dropped costs only room in the
// image, so this never fails the command.
void qemu_drop_tag_offline(const Machine& m, const std::string& tag,
                           const std::string& except = "");

}  // namespace sim

#endif  // DRENNIK_SIM_QEMU_OVERLAY_H
