// Small I/O routines of the download tool: reads and writes that go on
// after EINTR and until a whole buffer is done, and a bounded string copy.
#pragma once

#include <cstddef>
#include <sys/types.h>

// One read or write, repeated while it fails with EINTR.
ssize_t safe_read(int fd, void *buf, size_t len);
ssize_t safe_write(int fd, const void *buf, size_t len);

// Reads until `len` bytes are there or the end of the file: the count, or
// -1 when a read fails.
ssize_t full_read(int fd, void *buf, size_t len);
// Writes all `len` bytes: `len`, or -1 when a write fails.
ssize_t full_write(int fd, const void *buf, size_t len);

// Copies at most size - 1 characters and always ends `dst` with a NUL.
char *safe_strncpy(char *dst, const char *src, size_t size);
