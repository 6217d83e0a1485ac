/*
 * Maps an error code to a short English text, with fixed strings for the named codes and a
 * formatted number for others.
 */
#include "simsup/errors.h"

#include <cstdio>

namespace simsup {

const char* orvikerror(int code) {
    switch (code) {
        case ERR_READ: return "read() failed";
        case ERR_FWRITE: return "fwrite() failed";
        case ERR_FOPEN: return "fopen() failed";
        case ERR_RENAME: return "rename() failed";
        case ERR_UNLINK: return "unlink() failed";
        case ERR_XML_PARSE: return "unexpected XML tag or syntax";
        case ERR_BAD_FORMAT: return "bad file format";
        case ERR_SHMGET: return "shmget() failed";
        case ERR_SHMAT: return "shmat() failed";
        case ERR_FORK: return "fork() failed";
        case ERR_EXEC: return "exec() failed";
        case ERR_FILE_MISSING: return "file missing";
        case ERR_MKDIR: return "mkdir() failed";
        default: break;
    }
    // One buffer per thread: a second unlisted code on the same thread overwrites the text
    // returned for the first, so copy it to keep it.
    static thread_local char buf[32];
    std::snprintf(buf, sizeof(buf), "error %d", code);
    return buf;
}

}  // namespace simsup
