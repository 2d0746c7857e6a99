// Log lines of the store. Values are never logged, only names.
#pragma once

#include <cstdio>

#define syscfg_log(...) syscfg_log_line(__func__, __FILE__, __LINE__, __VA_ARGS__)

void syscfg_log_line(const char *function, const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
