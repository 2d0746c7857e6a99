/*
 * Writes messages to the given stream, flushing each one, and drops them when it is null.
 */
#include "message.h"

#include <cstdarg>

void say(FILE *stream, const char *format, ...)
{
    if (!stream)
        return;
    va_list args;
    va_start(args, format);
    vfprintf(stream, format, args);
    va_end(args);
    fflush(stream);
}

const char pullurl_usage[] = "usage: pullurl [options] <url>\n";
