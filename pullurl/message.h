// The message stream of the download tool: standard error, or none in quiet
// mode, when messages are not written at all.
#pragma once

#include <cstdio>

__attribute__((format(printf, 2, 3))) void say(FILE *stream, const char *format, ...);

// The usage text of the command line, also shown for a TFTP URL without a
// path.
extern const char pullurl_usage[];
