// Wall-clock time and sleeping, for the stand-ins.
#ifndef DRENNIK_SIM_SUPPORT_CLOCK_H
#define DRENNIK_SIM_SUPPORT_CLOCK_H

namespace simsup {

// Seconds since the Unix epoch, with sub-second part.
double dtime();
// Sleeps the whole time, going on after signals; nothing for <= 0.
void orvik_sleep(double seconds);

}  // namespace simsup

#endif  // DRENNIK_SIM_SUPPORT_CLOCK_H
