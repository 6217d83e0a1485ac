// The client runtime's interface for a task program.
#ifndef DRENNIK_RUNTIME_ORVIK_API_H
#define DRENNIK_RUNTIME_ORVIK_API_H

#include "init_data.h"

// Copy the runtime's init data record (read from "init_data.xml" at start)
// into the caller's record. Every part of the program that needs the init
// data works on such a copy. Both return 0. Main thread only: the record is
// re-read there when the preferences change.
int orvik_get_init_data(APP_INIT_DATA& a);
int orvik_get_init_data_p(APP_INIT_DATA* a);

#endif  // DRENNIK_RUNTIME_ORVIK_API_H
