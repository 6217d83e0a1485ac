// The error codes the stand-ins return and print, with the values of the
// error table that the programs they stand in for share with their peers.
#ifndef DRENNIK_SIM_SUPPORT_ERRORS_H
#define DRENNIK_SIM_SUPPORT_ERRORS_H

namespace simsup {

constexpr int ERR_READ = -102;
constexpr int ERR_FWRITE = -105;
constexpr int ERR_FOPEN = -108;
constexpr int ERR_RENAME = -109;
constexpr int ERR_UNLINK = -110;
constexpr int ERR_XML_PARSE = -112;
constexpr int ERR_BAD_FORMAT = -126;
constexpr int ERR_SHMGET = -144;
constexpr int ERR_SHMAT = -146;
constexpr int ERR_FORK = -147;
constexpr int ERR_EXEC = -148;
constexpr int ERR_FILE_MISSING = -163;
constexpr int ERR_MKDIR = -192;

// A short text for the code; "error N" for one not listed above.
const char* orvikerror(int code);

}  // namespace simsup

#endif  // DRENNIK_SIM_SUPPORT_ERRORS_H
