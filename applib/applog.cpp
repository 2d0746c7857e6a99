/*
 * Formats printf-style log messages into fixed stack buffers and passes the result straight to the
 * log descriptor. The levelled writers share one course: compare the level with the threshold,
 * save errno, format, write through write_formatted and put errno back. The descriptor and the
 * threshold are file-wide, so set_log_file and set_debug_level affect all later messages. Apart
 * from this, log_function_enter and log_function_exit keep an array of code addresses that is
 * printed on request, whatever the threshold.
 */
#include "applog.h"

#include "root.h"
#include "sigtrace.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr size_t message_size = 255;
constexpr size_t line_size = 299;
constexpr int call_stack_size = 256;

int threshold;
int log_fd = STDERR_FILENO;

void *call_stack[call_stack_size];
int call_depth;

// Writes what snprintf produced into `buffer` (cut to the buffer), when
// it is not empty.
void write_formatted(const char *buffer, size_t size, int produced)
{
    // Negative means a formatting error and 0 an empty text.
    if (produced <= 0)
        return;
    // snprintf returns the length the whole text would have had, not what fitted: 300 for a
    // 255-byte buffer gives 254 here, which leaves out the terminating zero.
    size_t length = size_t(produced) < size ? size_t(produced) : size - 1;
    ssize_t ignored = write(log_fd, buffer, length);
    (void)ignored;
}

void write_line(const char *function, const char *file, int line, const char *format, va_list args)
{
    char message[message_size];
    // A %m in the format reads errno at this point, so nothing on the way here may change it.
    vsnprintf(message, sizeof message, format, args);
    char text[line_size];
    int produced = snprintf(text, sizeof text, "  %s(): %s: %d: %s\n", function, file, line, message);
    write_formatted(text, sizeof text, produced);
}

bool below_threshold(int level)
{
    return level < threshold;
}

void log_line(int level, const char *function, const char *file, int line, const char *format, va_list args)
{
    if (below_threshold(level))
        return;
    int saved = errno;
    write_line(function, file, line, format, args);
    // write may set errno; a caller that logs between a failed call and its own look at errno must
    // still find the first value.
    errno = saved;
}

// One of the fixed-form lines naming a place in the code.
void write_fixed(int level, const char *form, const char *function, const char *file, int line)
{
    if (below_threshold(level))
        return;
    int saved = errno;
    char text[message_size];
    // `form` has to take two strings and an int, in this order.
    int produced = snprintf(text, sizeof text, form, function, file, line);
    write_formatted(text, sizeof text, produced);
    errno = saved;
}

} // namespace

void __debug_log(int level, const char *function, const char *file, int line, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    log_line(level, function, file, line, format, args);
    va_end(args);
}

void dlog(int level, const char *function, const char *file, int line, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    log_line(level, function, file, line, format, args);
    va_end(args);
}

void logsyserr(int level, const char *function, const char *file, int line)
{
    if (below_threshold(level))
        return;
    int saved = errno;
    char text[message_size];
    // Uses the saved value, since the calls made here may change errno themselves.
    int produced = snprintf(text, sizeof text, "  SYSERROR: %s(): %s: %d: %s\n", function, file, line,
                            strerror(saved));
    write_formatted(text, sizeof text, produced);
    errno = saved;
}

void logfail(int level, const char *function, const char *file, int line)
{
    write_fixed(level, "  FAILED: %s(): %s: %d\n", function, file, line);
}

void checkpoint(int level, const char *function, const char *file, int line)
{
    write_fixed(level, "  CHECKPOINT: %s(): %s: %d\n", function, file, line);
}

void dprint(int level, const char *format, ...)
{
    if (below_threshold(level))
        return;
    int saved = errno;
    char text[message_size];
    va_list args;
    va_start(args, format);
    int produced = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    write_formatted(text, sizeof text, produced);
    errno = saved;
}

int set_debug_level(int level)
{
    // Zero or a negative level only asks for the threshold, so it cannot be set back to 0 here.
    if (level > 0)
        threshold = level;
    return threshold;
}

int set_log_file(const char *path)
{
    int fd = open(phone_path(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return -1;
    log_fd = fd;
    return 0;
}

void flush_log_msg()
{
    fsync(log_fd);
}

int log_function_enter(void *address)
{
    // With 256 entries held, the new address is dropped and the depth stays 256.
    if (call_depth < call_stack_size)
        call_stack[call_depth++] = address;
    return call_depth;
}

void log_function_exit(void *address)
{
    if (call_depth > 0 && call_stack[call_depth - 1] == address)
        call_depth--;
}

void __debug_dump_logged_call_stack()
{
    dprintf(STDERR_FILENO, "Logged Call Stack\n");
    for (int n = 0; call_depth > 0; n++) {
        // call_depth is one past the newest entry, so it is lowered before the read: depth 3 reads
        // entries 2, 1, 0 and numbers them 0, 1, 2.
        void *address = call_stack[--call_depth];
        const char *name = addr_to_name(address);
        dprintf(STDERR_FILENO, "\t%d: %s[%p]\n", n, name ? name : "???", address);
    }
}
