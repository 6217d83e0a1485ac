// The command line of drennik.
#ifndef DRENNIK_HARNESS_COMMAND_LINE_H
#define DRENNIK_HARNESS_COMMAND_LINE_H

// What the command line asks for; 0 (or false) where an option is absent.
struct DRENNIK_OPTIONS {
    double trickle_period = 0;   // --trickle SECONDS
    double nthreads = 0;         // --nthreads N
    double memory_size_mb = 0;   // --memory_size_mb MB
    int vmimage = 0;             // --vmimage N
    bool register_only = false;  // --register_only
};

// Reads argv[1..argc-1] in one pass. In each step the current argument is
// compared with --trickle, --nthreads, --memory_size_mb, --vmimage and
// --register_only in that order; an option with a value moves to the next
// argument and reads it, and the comparisons later in the same step are made
// against that value argument. Unknown arguments are ignored. An option that
// needs a value but stands last is ignored.
DRENNIK_OPTIONS parse_command_line(int argc, const char* const* argv);

// What `drennik --help` prints: what drennik is, its options, where it runs
// and where its log goes.
const char* drennik_usage_text();

#endif  // DRENNIK_HARNESS_COMMAND_LINE_H
