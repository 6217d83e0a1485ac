// Diagnostics: standard error redirected into the slot, and fatal signals
// turned into a crash report before the process ends.
#ifndef DRENNIK_LIB_DIAGNOSTICS_H
#define DRENNIK_LIB_DIAGNOSTICS_H

// Flag bits of diagnostics_init.
constexpr int DIAG_SAVE_STDERR = 0x8;
constexpr int DIAG_SAVE_STDOUT = 0x10;
constexpr int DIAG_STDERR_APPEND = 0x20;
constexpr int DIAG_STDOUT_APPEND = 0x40;
constexpr int DIAG_STDERR_OVERWRITE = 0x80;
constexpr int DIAG_STDOUT_OVERWRITE = 0x100;
constexpr int DIAG_APP = 0x1000;
constexpr int DIAG_USER_DIR = 0x2000;

// The exit status after a fatal signal.
constexpr int DIAG_SIGNAL_EXIT_CODE = 193;

// diagnostics_init(flags | DIAG_APP, "stdout", "stderr").
int orvik_init_diagnostics(int flags);
// 0; -178 when already initialized or when append and overwrite are both
// asked for one stream; -108 when a stream cannot be reopened.
int diagnostics_init(int flags, const char* stdout_prefix, const char* stderr_prefix);
bool diagnostics_is_initialized();
// Clears the initialized state; the streams stay redirected. Returns 0.
int orvik_finish_diag();

int orvik_install_signal_handlers();
// Installs handler for sig unless the signal is ignored, keeping the
// current action's mask and flags.
int orvik_set_signal_handler(int sig, void (*handler)(int));
void orvik_catch_signal(int sig);

int diagnostics_set_aborted_via_gui();
// Informational messages of the runtime; this program writes none.
void orvik_info(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The crash report, on standard error.
void PrintBacktrace();

#endif  // DRENNIK_LIB_DIAGNOSTICS_H
