// Process helpers for the stand-ins.
#ifndef DRENNIK_SIM_SUPPORT_PROC_H
#define DRENNIK_SIM_SUPPORT_PROC_H

namespace simsup {

// False only when no process has this id; another user's counts.
bool process_exists(int pid);

}  // namespace simsup

#endif  // DRENNIK_SIM_SUPPORT_PROC_H
