/*
 * Loads uncompressed 24-bit BMP files into an image_info. getBMPdata opens the file below the
 * phone root, takes each header field through getImageInfo, and checks them all before it writes
 * to the caller's structure. Reads use pread with explicit offsets, so the order of the fields
 * does not matter.
 */
#include "bmp.h"

#include "applog.h"
#include "root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int header_size = 54;

// Closes the file on every return after the open, early failures included.
struct fd_closer {
    int fd;
    ~fd_closer() { close(fd); }
};

} // namespace

long getImageInfo(int fd, long offset, int n)
{
    unsigned char bytes[4];
    if (n < 1 || n > 4 || pread(fd, bytes, size_t(n), offset) != n) {
        app_log(1, "SYS ERROR: %m");
        return -1;
    }
    unsigned long value = 0;
    // Starts at the last byte, the most significant: 36 00 00 00 in hex gives 54.
    for (int i = n - 1; i >= 0; i--)
        value = value << 8 | bytes[i];
    return long(value);
}

int getBMPdata(struct image_info *info, const char *path, bool header_only)
{
    int fd = open(phone_path(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        app_log(4, "open %s failed! %m", path);
        return -1;
    }
    fd_closer closer{fd};
    long offset = getImageInfo(fd, 10, 4);
    long width = getImageInfo(fd, 18, 4);
    long height = getImageInfo(fd, 22, 4);
    long file_size = getImageInfo(fd, 2, 4);
    long palette = getImageInfo(fd, 46, 4);
    long bits = getImageInfo(fd, 28, 2);
    long compression = getImageInfo(fd, 30, 4);
    if (offset < 0 || width < 0 || height < 0 || file_size < 0 || palette < 0 || bits < 0 || compression < 0) {
        app_log(4, "get image info failed!");
        return -1;
    }
    long length = file_size - offset;
    if (length <= 0) {
        app_log(4, "bitmap size out of range");
        return -1;
    }
    struct stat st;
    // The stated size must fit the real file, which also bounds the buffer allocated below.
    if (fstat(fd, &st) < 0 || offset < header_size || file_size > st.st_size) {
        app_log(4, "bitmap size out of range");
        return -1;
    }
    // Signed header fields: a top-down file (negative height) is no usable image.
    if (bits != 24 || compression != 0 || palette != 0 || width > 0x7fffffff || height > 0x7fffffff) {
        app_log(4, "%s: not a 24-bit image without palette", path);
        return -1;
    }
    info->width = int(width);
    info->height = int(height);
    info->file_size = int(file_size);
    info->palette_count = int(palette);
    info->data_size = int(file_size - 4 * palette - header_size);
    // With header_only the buffer keeps its full length, filled with zeros. A file of 70 bytes
    // with its data at 54 gets 16 bytes.
    info->data.assign(size_t(length), 0);
    if (header_only)
        return 0;
    ssize_t n = pread(fd, info->data.data(), size_t(length), offset);
    if (n != length) {
        app_log(1, "SYS ERROR: %m");
        info->data.clear();
        return -1;
    }
    return 0;
}
