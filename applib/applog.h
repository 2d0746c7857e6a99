// The levelled debug log.
//
// A message is written when its level is at least the threshold (0 at
// start). Every line goes with one write call to the log descriptor:
// standard error, or the file given to set_log_file. Writers keep errno.
// Level conventions of the callers: 1 a system call failed ("SYS ERROR:
// %m"), 2 an operation failed ("FAILED"), 3 a trace point ("CHECK POINT"),
// 4 information.
#pragma once

#define APP_LOG_FORMAT(fmt_index) __attribute__((format(printf, fmt_index, fmt_index + 1)))

// "  function(): file: line: message\n"; "%m" is the text of errno. The
// message is cut to 254 characters and the line to 298.
void __debug_log(int level, const char *function, const char *file, int line, const char *format, ...)
    APP_LOG_FORMAT(5);
void dlog(int level, const char *function, const char *file, int line, const char *format, ...)
    APP_LOG_FORMAT(5);

// __debug_log with the caller's function, file and line.
#define app_log(level, ...) __debug_log(level, __func__, __FILE__, __LINE__, __VA_ARGS__)

// Fixed-form lines, each cut to 254 characters.
void logsyserr(int level, const char *function, const char *file, int line);  // "  SYSERROR: ...: <errno text>"
void logfail(int level, const char *function, const char *file, int line);    // "  FAILED: ..."
void checkpoint(int level, const char *function, const char *file, int line); // "  CHECKPOINT: ..."
// The formatted text alone (no prefix, no newline added).
void dprint(int level, const char *format, ...) APP_LOG_FORMAT(2);

// Sets the threshold when `level` is above 0; returns the threshold in force.
int set_debug_level(int level);
// Logs to `path` (inside the phone's root; created or truncated, mode
// 0600) from now on. 0, or -1 when it cannot be opened (nothing changes).
int set_log_file(const char *path);
// fsync of the log descriptor.
void flush_log_msg();

// A small logged call stack of code addresses (256 entries).
int log_function_enter(void *address);  // the new depth
void log_function_exit(void *address);  // pops when `address` is on top
// Prints "Logged Call Stack" and every entry, newest first, to standard
// error, emptying the stack.
void __debug_dump_logged_call_stack();
