/*
 * Writes one prefixed, printf-style line to standard error unless gi_log_quiet is set.
 */
#include "vlog.h"

#include <cstdio>

int gi_log_quiet = 0;

void vlog(const char *fmt, ...)
{
    if (gi_log_quiet)
        return;
    va_list ap;
    va_start(ap, fmt);
    fputs("voipd: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
}
