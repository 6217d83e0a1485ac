/*
 * Builds one log line on standard error in three writes, so that the count from vfprintf, the
 * message alone, is what the caller gets back.
 */
#include "vboxlogging.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

int vboxlog_msg(const char* format, ...) {
    if (!format) return 0;

    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char stamp[256];
    strftime(stamp, sizeof(stamp) - 1, "%Y-%m-%d %H:%M:%S", &local);

    fprintf(stderr, "%s (%d): ", stamp, static_cast<int>(getpid()));
    va_list ap;
    va_start(ap, format);
    int n = vfprintf(stderr, format, ap);
    va_end(ap);
    fprintf(stderr, "\n");
    return n;
}
