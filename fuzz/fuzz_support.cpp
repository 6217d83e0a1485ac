/*
 * Gives a fuzz process a throwaway working directory and puts the inputs into it.
 * enter_scratch_directory rewrites relative arguments while the caller's directory is still
 * current, then creates and enters the new one and registers its removal. The scratch string, once
 * set, makes later calls return at once and tells the exit handler what to delete.
 */
#include "fuzz_support.h"

#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

namespace fuzz {

namespace {

std::string scratch;

// Returns 0 even when remove() fails, so that nftw goes on to the remaining entries.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
}

void remove_scratch() {
    if (scratch.empty()) return;
    // Out of the directory first: it cannot be removed while it is in use.
    if (chdir("/") == 0) nftw(scratch.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// The rewritten arguments; the engine keeps pointers into them.
std::deque<std::string> absolute_args;

void make_arguments_absolute(int argc, char** argv) {
    char* cwd = getcwd(nullptr, 0);
    if (!cwd) return;
    const std::string dir = std::string(cwd) + "/";
    free(cwd);
    const char* const path_flags[] = {"-artifact_prefix=", "-exact_artifact_path="};
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.empty()) continue;
        if (arg[0] != '-') {
            if (arg[0] == '/') continue;
            arg = dir + arg;
        } else {
            bool changed = false;
            for (const char* flag : path_flags) {
                const size_t n = strlen(flag);
                // Run from /work, "-artifact_prefix=out/" becomes "-artifact_prefix=/work/out/";
                // an empty value stays as it is.
                if (arg.compare(0, n, flag) == 0 && arg.size() > n && arg[n] != '/') {
                    arg = arg.substr(0, n) + dir + arg.substr(n);
                    changed = true;
                }
            }
            if (!changed) continue;
        }
        // A deque's push_back leaves earlier elements in place, so pointers already stored in argv
        // stay valid.
        absolute_args.push_back(arg);
        argv[i] = &absolute_args.back()[0];
    }
}

}  // namespace

void enter_scratch_directory(int* argc, char*** argv) {
    if (!scratch.empty()) return;
    if (argc && argv) make_arguments_absolute(*argc, *argv);
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/drennik-fuzz-XXXXXX";
    if (!mkdtemp(&pattern[0]) || chdir(pattern.c_str()) != 0) {
        perror("fuzz scratch directory");
        abort();
    }
    scratch = pattern;
    atexit(remove_scratch);
}

void write_file(const std::string& name, const uint8_t* data, size_t size) {
    FILE* f = fopen(name.c_str(), "w");
    // fclose is checked too, since buffered bytes may fail to reach the disk only then.
    if (!f || (size && fwrite(data, 1, size, f) != size) || fclose(f) != 0) {
        perror(name.c_str());
        abort();
    }
}

}  // namespace fuzz
