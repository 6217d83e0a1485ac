/*
 * Scans the command line for a help or version request, answers it on standard output and tells
 * the caller whether it did.
 */
#include "program_info.h"

#include <cstring>

#ifndef DRENNIK_PROJECT_VERSION
#error "DRENNIK_PROJECT_VERSION comes from the build (top CMakeLists.txt)"
#endif

const char kProjectVersion[] = DRENNIK_PROJECT_VERSION;

PROGRAM_INFO_REQUEST program_info_request(int argc, const char* const* argv) {
    PROGRAM_INFO_REQUEST request = PROGRAM_INFO_NONE;
    for (int i = 1; i < argc; ++i) {
        // A null entry ends the scan even below argc, as strcmp must not be given null.
        if (argv[i] == nullptr) break;
        if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) return PROGRAM_INFO_HELP;
        // Only remembered, not returned, so a later "--help" can still win.
        if (!strcmp(argv[i], "--version")) request = PROGRAM_INFO_VERSION;
    }
    return request;
}

void print_program_version(FILE* out, const char* name) {
    fprintf(out, "%s %s\n", name, kProjectVersion);
}

bool answer_program_info(int argc, const char* const* argv, const char* name, const char* usage) {
    switch (program_info_request(argc, argv)) {
        case PROGRAM_INFO_HELP:
            fputs(usage, stdout);
            break;
        case PROGRAM_INFO_VERSION:
            print_program_version(stdout, name);
            break;
        default:
            return false;
    }
    // Pushes the text out before the caller ends the program.
    fflush(stdout);
    return true;
}
