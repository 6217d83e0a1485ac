// Prints the version compiled into every program (kProjectVersion), so that
// the packaging test compares the package's version with the programs' own
// and not with a second copy of the CMake variable.
#include <cstdio>

#include "program_info.h"

int main() {
    return printf("%s\n", kProjectVersion) > 0 ? 0 : 1;
}
