// supd's log lines, through the library's levelled debug log.
#pragma once

#include <cstdio>

#define supd_log_syserr() fprintf(stderr, "%s: SYS ERROR: %m\n", __func__)
#define supd_log_failed() fprintf(stderr, "%s:%d: FAILED\n", __func__, __LINE__)
#define supd_log_info(...) (fprintf(stderr, "%s: ", __func__), fprintf(stderr, __VA_ARGS__), fputc('\n', stderr))
