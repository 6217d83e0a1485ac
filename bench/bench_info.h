// --help and --version of the benchmark programs, the same way as every
// program of the project (lib/program_info.h), with the text they share.
#ifndef DRENNIK_BENCH_BENCH_INFO_H
#define DRENNIK_BENCH_BENCH_INFO_H

namespace bench {

// When the command line asks for help or the version, prints it to standard
// output and returns true: the benchmark then ends with status 0, having
// started nothing. `what` says what the benchmark measures and its goal.
bool answer_info(int argc, const char* const* argv, const char* name, const char* what);

}  // namespace bench

#endif  // DRENNIK_BENCH_BENCH_INFO_H
