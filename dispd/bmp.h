// BMP images of the display: the start-up picture, the wallpaper, the title
// bar and the status icons under "/usr/etc/icon".
#pragma once

#include <cstdint>
#include <vector>

struct image_info {
    int width;
    int height;
    int file_size;
    int palette_count;
    int data_size;              // file size - 4 x palette colours - 54
    std::vector<uint8_t> data;  // from the pixel-data offset to the end of the file
};

// The little-endian value of the `n` bytes at `offset`, or -1 when fewer
// can be read.
long getImageInfo(int fd, long offset, int n);

// Reads the header and (unless header_only) the pixel data of `path`.
// Refuses files whose header disagrees with the file (sizes beyond its
// end, a data offset inside the header), and images other than 24 bits per
// pixel without compression or palette. 0 or -1.
int getBMPdata(struct image_info *info, const char *path, bool header_only);
