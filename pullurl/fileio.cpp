/*
 * Wraps read and write in two layers: the safe_ calls retry on EINTR, and the full_ calls loop
 * over them, moving through the buffer so that a partial transfer goes on at the first byte not
 * yet done.
 */
#include "fileio.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

ssize_t safe_read(int fd, void *buf, size_t len)
{
    ssize_t n;
    do
        n = read(fd, buf, len);
    while (n < 0 && errno == EINTR);
    return n;
}

ssize_t safe_write(int fd, const void *buf, size_t len)
{
    ssize_t n;
    do
        n = write(fd, buf, len);
    while (n < 0 && errno == EINTR);
    return n;
}

ssize_t full_read(int fd, void *buf, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = safe_read(fd, static_cast<char *>(buf) + done, len - done);
        if (n < 0)
            return -1;
        // An early end is no failure: a 512-byte request on a file of 300 bytes returns 300.
        if (n == 0)
            break;
        done += n;
    }
    return done;
}

ssize_t full_write(int fd, const void *buf, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = safe_write(fd, static_cast<const char *>(buf) + done, len - done);
        if (n < 0)
            return -1;
        done += n;
    }
    return len;
}

char *safe_strncpy(char *dst, const char *src, size_t size)
{
    if (size == 0)
        return dst;
    // Looks at no more than size - 1 bytes of `src`: with size 4, "abcdef" becomes "abc" plus the
    // NUL.
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
    return dst;
}
