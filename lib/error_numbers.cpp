/*
 * Turns a numeric result code into text a person can read. The whole file is one lookup: a switch
 * returns a fixed string for a code it knows, and any other int falls out of the switch and is
 * formatted as a number into a static buffer. The result is therefore never null, and the caller
 * must neither free it nor write to it. How long a text stays unchanged depends on the path taken:
 * the fixed strings last for the life of the program, while the formatted one is overwritten by a
 * later unknown code.
 */
#include "error_numbers.h"

#include <cstdio>

// The labels are the named constants, so a code given twice, or a constant
// whose value drifts onto another's, fails to compile.
const char* orvikerror(int code) {
    // The switch has no default, so an unlisted code drops to the formatting below. Because code
    // is a plain int and not an enum, the compiler cannot point out a constant that has no case
    // here. A newly added constant compiles without one and shows up only as "Error N", so add its
    // text together with the constant.
    switch (code) {
        // Success has a text as well, so a return code can be passed on for logging without being
        // tested first.
        case ORVIK_SUCCESS:
            return "Success";
        case ERR_SELECT:
            return "select() failed";
        case ERR_MALLOC:
            return "malloc() failed";
        case ERR_READ:
            return "read() failed";
        case ERR_WRITE:
            return "write() failed";
        case ERR_FREAD:
            return "fread() failed";
        case ERR_FWRITE:
            return "fwrite() failed";
        case ERR_IO:
            return "system I/O error";
        case ERR_CONNECT:
            return "connect() failed";
        // The text names fopen(), but redirect in diagnostics.cpp returns this code for a failed
        // open(), fcntl() or dup2() alike. For example, the prefix "missing/err" makes it open
        // "missing/err.txt"; with no such directory the open fails, diagnostics_init returns -108,
        // and this is the text for it.
        case ERR_FOPEN:
            return "fopen() failed";
        case ERR_RENAME:
            return "rename() failed";
        case ERR_UNLINK:
            return "unlink() failed";
        case ERR_OPENDIR:
            return "opendir() failed";
        case ERR_XML_PARSE:
            return "unexpected XML tag or syntax";
        case ERR_RESOLVE_HOST:
            return "can't resolve hostname";
        case ERR_DOWNLOAD_TIMEOUT:
            return "file download timed out";
        case ERR_UPLOAD_TIMEOUT:
            return "file upload timed out";
        case ERR_NULL:
            return "unexpected null pointer";
        case ERR_NEG:
            return "unexpected negative value";
        case ERR_BUFFER_OVERFLOW:
            return "buffer overflow";
        case ERR_MD5_FAILED:
            return "md5 checksum failed for file";
        case ERR_RSA_FAILED:
            return "RSA key check failed for file";
        case ERR_OPEN:
            return "open() failed";
        // A dup2() that fails while a standard stream is being redirected does not arrive here,
        // because redirect reports it as ERR_FOPEN.
        case ERR_DUP2:
            return "dup() failed";
        case ERR_NO_SIGNATURE:
            return "no signature";
        case ERR_THREAD:
            return "thread failure";
        // orvik_set_signal_handler returns this code when sigaction cannot read or replace a
        // signal's action, so there it means the handler was not installed, not that a signal
        // arrived. orvik_install_signal_handlers returns 0 whatever those calls gave, so
        // diagnostics_init does not pass this code on.
        case ERR_SIGNAL_CATCH:
            return "caught signal";
        case ERR_BAD_FORMAT:
            return "bad file format";
        case ERR_UPLOAD_TRANSIENT:
            return "transient upload error";
        case ERR_UPLOAD_PERMANENT:
            return "permanent upload error";
        case ERR_PREFS_NO_WORK:
            return "user preferences say can't start work";
        case ERR_ALREADY_ATTACHED:
            return "already attached to project";
        case ERR_FILE_TOO_BIG:
            return "file size too big";
        case ERR_GETRUSAGE:
            return "getrusage() failed";
        case ERR_BENCHMARK_FAILED:
            return "benchmark failed";
        case ERR_BAD_HEX_FORMAT:
            return "hex format key data bad";
        case ERR_GETADDRINFO:
            return "getaddrinfo() failed";
        case ERR_DB_NOT_FOUND:
            return "no database rows found in lookup/enumerate";
        // This one is about a database lookup; ERR_NOT_UNIQUE further down has its own text for
        // redundant entries in state files.
        case ERR_DB_NOT_UNIQUE:
            return "database lookup not unique";
        case ERR_DB_CANT_CONNECT:
            return "can't connect to database";
        case ERR_FGETS:
            return "gets()/fgets() failedj";
        case ERR_SCANF:
            return "scanf()/fscanf() failed";
        case ERR_READDIR:
            return "readdir() failed";
        case ERR_SHMGET:
            return "shmget() failed";
        case ERR_SHMCTL:
            return "shmctl() failed";
        case ERR_SHMAT:
            return "shmat() failed";
        case ERR_FORK:
            return "fork() failed";
        case ERR_EXEC:
            return "exec() failed";
        case ERR_NOT_EXITED:
            return "process didn't exit";
        case ERR_NOT_IMPLEMENTED:
            return "system call not implemented";
        case ERR_GETHOSTNAME:
            return "gethostname() failed";
        case ERR_NETOPEN:
            return "netopen() failed";
        case ERR_SOCKET:
            return "socket() failed";
        case ERR_FCNTL:
            return "fcntl() failed";
        case ERR_AUTHENTICATOR:
            return "authentication error";
        case ERR_SCHED_SHMEM:
            return "scheduler shared memory contents bad";
        case ERR_ASYNCSELECT:
            return "async select() failed";
        case ERR_BAD_RESULT_STATE:
            return "bad result state";
        case ERR_DB_CANT_INIT:
            return "can't init database";
        case ERR_NOT_UNIQUE:
            return "state files have redundant entries";
        case ERR_NOT_FOUND:
            return "not found";
        case ERR_NO_EXIT_STATUS:
            return "no exit status in scheduler request";
        case ERR_FILE_MISSING:
            return "file missing";
        // One code stands for both the POSIX and the Windows call, so the text names the two and
        // does not tell which was used.
        case ERR_KILL:
            return "kill() or TerminateProcess() failed";
        case ERR_SEMGET:
            return "semget() failed";
        case ERR_SEMCTL:
            return "semctl() failed";
        case ERR_SEMOP:
            return "semop() failed";
        case ERR_FTOK:
            return "ftok() failed";
        case ERR_SOCKS_UNKNOWN_FAILURE:
            return "SOCKS: unknown error";
        case ERR_SOCKS_REQUEST_FAILED:
            return "SOCKS: request failed";
        case ERR_SOCKS_BAD_USER_PASS:
            return "SOCKS: bad user password";
        case ERR_SOCKS_UNKNOWN_SERVER_VERSION:
            return "SOCKS: unknown server version";
        case ERR_SOCKS_UNSUPPORTED:
            return "SOCKS: unsupported";
        case ERR_SOCKS_CANT_REACH_HOST:
            return "SOCKS: can't reach host";
        case ERR_SOCKS_CONN_REFUSED:
            return "SOCKS: connection refused";
        case ERR_TIMER_INIT:
            return "timer init";
        // diagnostics_init returns this code, -178, for two different reasons: it was already
        // initialized, or append and overwrite were both asked for one stream. Flags 0xA0, for
        // instance, are 0x20 | 0x80, both modes for standard error. The text is the same in either
        // case, so it cannot tell them apart.
        case ERR_INVALID_PARAM:
            return "invalid parameter";
        case ERR_SIGNAL_OP:
            return "signal op";
        case ERR_BIND:
            return "bind() failed";
        case ERR_LISTEN:
            return "listen() failed";
        case ERR_TIMEOUT:
            return "timeout";
        case ERR_PROJECT_DOWN:
            return "project down";
        case ERR_HTTP_TRANSIENT:
            return "transient HTTP error";
        case ERR_RESULT_START:
            return "result start failed";
        case ERR_RESULT_DOWNLOAD:
            return "result download failed";
        case ERR_RESULT_UPLOAD:
            return "result upload failed";
        case ERR_INVALID_URL:
            return "invalid URL";
        case ERR_MAJOR_VERSION:
            return "bad major version";
        case ERR_NO_OPTION:
            return "no option";
        // diagnostics_init ignores the result of orvik_mkdir. If its directory is missing and
        // cannot be made, a requested redirection fails later with ERR_FOPEN instead of this code.
        case ERR_MKDIR:
            return "mkdir() failed";
        case ERR_INVALID_EVENT:
            return "invalid event";
        case ERR_ALREADY_RUNNING:
            return "already running";
        case ERR_NO_APP_VERSION:
            return "no app version";
        case ERR_WU_USER_RULE:
            return "user already did result for this workunit";
        // Not produced by diagnostics_set_aborted_via_gui, which only sets a flag and returns 0.
        case ERR_ABORTED_VIA_GUI:
            return "result aborted via GUI";
        case ERR_INSUFFICIENT_RESOURCE:
            return "insufficient resources";
        case ERR_RETRY:
            return "retry";
        case ERR_WRONG_SIZE:
            return "wrong size";
        case ERR_USER_PERMISSION:
            return "user permission";
        case ERR_SHMEM_NAME:
            return "can't get shared mem segment name";
        case ERR_NO_NETWORK_CONNECTION:
            return "no available network connection";
        case ERR_IN_PROGRESS:
            return "operation in progress";
        case ERR_BAD_EMAIL_ADDR:
            return "bad email address";
        case ERR_BAD_PASSWD:
            return "bad password";
        case ERR_ACCT_CREATION_DISABLED:
            return "account creation disabled";
        case ERR_ATTACH_FAIL_INIT:
            return "Couldn't start master page download";
        case ERR_ATTACH_FAIL_DOWNLOAD:
            return "Couldn't download master page";
        case ERR_ATTACH_FAIL_PARSE:
            return "Couldn't parse master page";
        case ERR_ATTACH_FAIL_BAD_KEY:
            return "Invalid account key";
        case ERR_ATTACH_FAIL_FILE_WRITE:
            return "Couldn't write account file";
        case ERR_FFLUSH:
            return "fflush() failed";
        case ERR_FSYNC:
            return "fsync() failed";
        case ERR_TRUNCATE:
            return "truncate() failed";
        case ERR_GETGRNAM:
            return "getgrnam() failed";
        case ERR_CHOWN:
            return "chown() failed";
        case ERR_HTTP_PERMANENT:
            return "permanent HTTP error";
        case ERR_BAD_FILENAME:
            return "file name is empty or has '..'";
        case ERR_TOO_MANY_EXITS:
            return "application exited too many times";
        case ERR_RMDIR:
            return "rmdir() failed";
        case ERR_SYMLINK:
            return "symlink() failed";
        case ERR_DB_CONN_LOST:
            return "DB connection lost during enumeration";
        case ERR_CRYPTO:
            return "encryption error";
        case ERR_ABORTED_ON_EXIT:
            return "job was aborted on client exit";
        case ERR_PROC_PARSE:
            return "a /proc entry was not parsed correctly";
        case ERR_PIPE:
            return "pipe() failed";
        case ERR_NEED_HTTPS:
            return "HTTPS needed";
        // HTTP statuses share this switch with the library's own codes, so one function serves
        // both. That works only while the two sets of values do not overlap. A status without a
        // case is shown by its bare number.
        case HTTP_STATUS_NOT_FOUND:
            return "HTTP file not found";
        case HTTP_STATUS_PROXY_AUTH_REQ:
            return "HTTP proxy authentication failure";
        case HTTP_STATUS_RANGE_REQUEST_ERROR:
            return "HTTP range request error";
        case HTTP_STATUS_EXPECTATION_FAILED:
            return "HTTP expectation failed";
        case HTTP_STATUS_INTERNAL_SERVER_ERROR:
            return "HTTP internal server error";
        case HTTP_STATUS_NOT_IMPLEMENTED:
            return "HTTP not implemented";
        case HTTP_STATUS_BAD_GATEWAY:
            return "HTTP bad gateway";
        case HTTP_STATUS_SERVICE_UNAVAILABLE:
            return "HTTP service unavailable";
        case HTTP_STATUS_GATEWAY_TIMEOUT:
            return "HTTP gateway timeout";
    }
    // Shared by every caller: the text lives until the next unknown code.
    static char buf[32];
    // The buffer fits the longest result: "Error " takes 6 characters, the lowest 32-bit int,
    // -2147483648, takes 11, and the terminator 1, which makes 18 of the 32 bytes.
    snprintf(buf, sizeof(buf), "Error %d", code);
    // Each unknown code yields this same pointer. Two such results used in one printf would both
    // show whichever was formatted last, so copy the text before asking for another.
    return buf;
}
