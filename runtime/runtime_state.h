// The runtime's process-wide state, shared by its source files.
#ifndef DRENNIK_RUNTIME_RUNTIME_STATE_H
#define DRENNIK_RUNTIME_RUNTIME_STATE_H

#include "init_data.h"

// The init data read at start-up; handed out by copy only.
extern APP_INIT_DATA aid;

#endif  // DRENNIK_RUNTIME_RUNTIME_STATE_H
