// --help and --version, the same way in every program of the project: both
// print to standard output and end the program with status 0 before it has
// touched anything (no log file, no lock, no child), so that a user can ask
// a program what it is from any directory.
#ifndef DRENNIK_LIB_PROGRAM_INFO_H
#define DRENNIK_LIB_PROGRAM_INFO_H

#include <cstdio>

// The project's one version ("7.7.26169"), set in the top CMakeLists.txt.
extern const char kProjectVersion[];

// What the command line asks of the program itself.
enum PROGRAM_INFO_REQUEST {
    PROGRAM_INFO_NONE = 0,  // neither: the program runs
    PROGRAM_INFO_HELP,      // "--help" (or "-h") is one of the arguments
    PROGRAM_INFO_VERSION    // "--version" is, and "--help" is not
};

// Looks at every argument after the program's name; an argument counts only
// when it is the whole word. "--help" wins over "--version" wherever each
// stands.
PROGRAM_INFO_REQUEST program_info_request(int argc, const char* const* argv);

// "NAME VERSION\n", the line every --version prints.
void print_program_version(FILE* out, const char* name);

// When the command line asks for help or the version, prints `usage` (help)
// or the version line to standard output and returns true: the caller then
// ends with status 0. False otherwise, having printed nothing.
bool answer_program_info(int argc, const char* const* argv, const char* name, const char* usage);

#endif  // DRENNIK_LIB_PROGRAM_INFO_H
