/*
 * Reads and writes named slots of a registry held on a device, addressed by byte position from a
 * base. Both directions load the header, have header_sound verify it and let find_slot turn a name
 * into a data offset by adding up the sizes of the slots before it. writeregistry alone changes
 * the device: it merges the data into whole blocks and re-signs the header, which it writes last.
 * The short functions at the end fix the device path and base. No header is cached between calls.
 */
#include "registry.h"

#include "md5.h"
#include "root.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint8_t magic[4] = {'R', 'E', 'G', 0};
constexpr size_t digest_offset = 4;
constexpr size_t table_offset = 20;
// An entry is a 16-byte name, a 4-byte size and a 4-byte length, both little-endian; eight of them
// from offset 20 end at 212.
constexpr size_t entry_size = 24;
constexpr size_t name_size = 16;

struct default_slot {
    const char *name;
    int32_t size;
};

// The order fixes where the data lies: hwinfo starts at 256, syscfg at 256 + 512 = 768, data0 at
// 768 + 30720 = 31488. The last slot ends at 129792, which REGISTRY_SPAN has to match.
constexpr default_slot default_reg[REGISTRY_SLOTS] = {
    {"hwinfo", 512}, {"syscfg", 30720}, {"data0", 4096},  {"data1", 4096},
    {"data2", 8192}, {"data3", 16384},  {"data4", 32768}, {"data5", 32768},
};

// Each byte is widened to unsigned before the shift, since a set top bit shifted by 24 would not
// fit an int. Bytes 00 02 00 00 give 512.
int32_t get_le32(const uint8_t *p)
{
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

void put_le32(uint8_t *p, int32_t v)
{
    uint32_t u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(u >> (8 * i));
}

uint8_t *entry(uint8_t *header, int i)
{
    return header + table_offset + i * entry_size;
}

const uint8_t *entry(const uint8_t *header, int i)
{
    return header + table_offset + i * entry_size;
}

int32_t slot_size(const uint8_t *header, int i)
{
    return get_le32(entry(header, i) + name_size);
}

int32_t slot_length(const uint8_t *header, int i)
{
    return get_le32(entry(header, i) + name_size + 4);
}

void build_default_header(uint8_t *header)
{
    std::memset(header, 0, REGISTRY_HEADER_SIZE);
    std::memcpy(header, magic, sizeof magic);
    for (int i = 0; i < REGISTRY_SLOTS; ++i) {
        // Copies at most 15 characters, so the cleared 16th byte still ends the name.
        std::strncpy(reinterpret_cast<char *>(entry(header, i)), default_reg[i].name, name_size - 1);
        put_le32(entry(header, i) + name_size, default_reg[i].size);
    }
    registry_sign(header);
}

// Size of the device behind `fd`, or 0 when it cannot be told.
uint64_t device_size(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return 0;
    if (S_ISREG(st.st_mode))
        return static_cast<uint64_t>(st.st_size);
    // Character devices also give 0, which write_block takes as no known limit.
    uint64_t bytes = 0;
    if (S_ISBLK(st.st_mode) && ioctl(fd, BLKGETSIZE64, &bytes) == 0)
        return bytes;
    return 0;
}

// A sealed header whose slot table a reader can trust: named slots, no
// negative size, stored lengths within their sizes, and every slot's end
// an offset that a 32-bit number holds.
bool header_sound(const uint8_t *header)
{
    if (!registry_check(header))
        return false;
    // The sum is 64 bits wide, so eight 32-bit sizes cannot overflow it before the comparison with
    // INT32_MAX.
    int64_t end = REGISTRY_DATA_OFFSET;
    for (int i = 0; i < REGISTRY_SLOTS; ++i) {
        int32_t size = slot_size(header, i);
        int32_t length = slot_length(header, i);
        end += size;
        if (std::memchr(entry(header, i), 0, name_size) == nullptr || size < 0 || length < 0 || length > size ||
            end > INT32_MAX)
            return false;
    }
    return true;
}

// Looks at 256 bytes, so the caller must have read that many, more than the 212 of the header
// itself. One differing byte makes the block count as not erased.
bool header_erased(const uint8_t *block)
{
    auto all = [block](uint8_t v) {
        return std::all_of(block, block + REGISTRY_DATA_OFFSET, [v](uint8_t b) { return b == v; });
    };
    return all(0xFF) || all(0x00);
}

// The slot named `name`: its index and data offset from the base, or -1.
int find_slot(const uint8_t *header, const char *name, long *offset)
{
    // Sizes, not stored lengths, are added up, so a slot keeps its place however little it holds.
    // With equal names the first slot wins.
    long off = REGISTRY_DATA_OFFSET;
    for (int i = 0; i < REGISTRY_SLOTS; ++i) {
        if (std::strncmp(reinterpret_cast<const char *>(entry(header, i)), name, name_size) == 0) {
            *offset = off;
            return i;
        }
        off += slot_size(header, i);
    }
    fprintf(stderr, "no data named %s in registry\n", name);
    return -1;
}

// The device beyond its end cannot be written, as flash cannot.
bool write_block(int fd, uint64_t room, off_t pos, const uint8_t *block)
{
    // With room for 8192 bytes a block at 4096 is accepted and one at 8192 refused. Without this
    // check a regular file used as the device would grow.
    if (room && static_cast<uint64_t>(pos) + REGISTRY_BLOCK > room) {
        errno = ENOSPC;
        return false;
    }
    return pwrite(fd, block, REGISTRY_BLOCK, pos) == static_cast<ssize_t>(REGISTRY_BLOCK);
}

bool read_block(int fd, off_t pos, uint8_t *block, size_t size = REGISTRY_BLOCK)
{
    // A short read counts as failure, so callers get a full buffer or an error. Asking for 0 bytes
    // succeeds.
    return pread(fd, block, size, pos) == static_cast<ssize_t>(size);
}

struct device_fd {
    int fd;
    ~device_fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

} // namespace

bool registry_check(const uint8_t *header)
{
    if (std::memcmp(header, magic, sizeof magic) != 0)
        return false;
    uint8_t digest[16];
    MD5(header + table_offset, REGISTRY_SLOTS * entry_size, digest);
    return std::memcmp(digest, header + digest_offset, sizeof digest) == 0;
}

// Has to follow each change to a name, size or length, because registry_check compares the digest
// over the whole table.
void registry_sign(uint8_t *header)
{
    MD5(header + table_offset, REGISTRY_SLOTS * entry_size, header + digest_offset);
}

int writeregistry(const char *device, const char *slot, const void *data, int length, long base)
{
    std::string path = phone_path(device);
    device_fd dev{open(path.c_str(), O_RDWR | O_CLOEXEC)};
    if (dev.fd < 0) {
        fprintf(stderr, "%s:%d: cannot open device %s: %s\n", __FILE__, __LINE__, path.c_str(), strerror(errno));
        return -1;
    }
    uint64_t room = device_size(dev.fd);
    std::vector<uint8_t> head(REGISTRY_BLOCK);
    if (!read_block(dev.fd, base, head.data())) {
        fprintf(stderr, "cannot read registry header: %s\n", strerror(errno));
        return -1;
    }
    if (!header_sound(head.data())) {
        if (!header_erased(head.data())) {
            fprintf(stderr, "%s:%d: registry header on %s damaged: not overwritten\n", __FILE__, __LINE__,
                    path.c_str());
            return -1;
        }
        // The default header is built in memory only: when the slot name or length is then
        // refused, the device stays erased.
        build_default_header(head.data());
    }
    long offset;
    int i = find_slot(head.data(), slot, &offset);
    if (i < 0)
        return -1;
    if (length < 0 || length > slot_size(head.data(), i)) {
        fprintf(stderr, "%s:%d: registry %s overflow!\n", __FILE__, __LINE__, slot);
        return -1;
    }
    put_le32(entry(head.data(), i) + name_size + 4, length);
    registry_sign(head.data());

    // Data blocks first, the header block (with any data it holds) last,
    // so the new length becomes valid only once its data is in place.
    const uint8_t *src = static_cast<const uint8_t *>(data);
    long end = offset + length;
    std::vector<uint8_t> block(REGISTRY_BLOCK);
    // Example: 30720 bytes for syscfg at offset 768 end at 31488, so k runs from 0 to 7. Block 0
    // takes 3328 bytes into the header block, blocks 1 to 6 are filled whole, and block 7 takes
    // the last 2816, keeping what follows them.
    for (long k = offset / static_cast<long>(REGISTRY_BLOCK); k * static_cast<long>(REGISTRY_BLOCK) < end; ++k) {
        long start = k * static_cast<long>(REGISTRY_BLOCK);
        long from = std::max(start, offset);
        long to = std::min(start + static_cast<long>(REGISTRY_BLOCK), end);
        uint8_t *target = k == 0 ? head.data() : block.data();
        // The block is read first because neighbouring slots may share it; their bytes go back
        // unchanged.
        if (k > 0 && !read_block(dev.fd, base + start, block.data())) {
            fprintf(stderr, "%s:%d: read error: %s\n", __FILE__, __LINE__, strerror(errno));
            return -1;
        }
        if (to > from)  // an empty slot may come with no data at all
            std::memcpy(target + (from - start), src + (from - offset), static_cast<size_t>(to - from));
        if (k > 0 && !write_block(dev.fd, room, base + start, block.data())) {
            fprintf(stderr, "%s:%d: write regitry %s error: %s\n", __FILE__, __LINE__, slot, strerror(errno));
            return -1;
        }
    }
    // The data must reach the device before the header is written; otherwise the kernel might
    // store the two in either order. EINVAL is accepted because it means the device does not
    // support syncing.
    if (fdatasync(dev.fd) != 0 && errno != EINVAL) {
        fprintf(stderr, "%s:%d: write regitry %s error: %s\n", __FILE__, __LINE__, slot, strerror(errno));
        return -1;
    }
    if (!write_block(dev.fd, room, base, head.data())) {
        fprintf(stderr, "%s:%d: write registry header error: %s\n", __FILE__, __LINE__, strerror(errno));
        return -1;
    }
    if (fdatasync(dev.fd) != 0 && errno != EINVAL) {
        fprintf(stderr, "%s:%d: write registry header error: %s\n", __FILE__, __LINE__, strerror(errno));
        return -1;
    }
    return length;
}

int readregistry(const char *device, const char *slot, void *buffer, int maximum, long base)
{
    std::string path = phone_path(device);
    device_fd dev{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (dev.fd < 0) {
        fprintf(stderr, "%s:%d: cannot open device %s: %s\n", __FILE__, __LINE__, path.c_str(), strerror(errno));
        return -1;
    }
    uint8_t header[REGISTRY_HEADER_SIZE];
    if (!read_block(dev.fd, base, header, sizeof header)) {
        fprintf(stderr, "cannot read registry header: %s\n", strerror(errno));
        return -1;
    }
    if (!header_sound(header))
        return -1;
    long offset;
    int i = find_slot(header, slot, &offset);
    if (i < 0)
        return -1;
    // A negative maximum counts as 0. With 300 bytes stored and a maximum of 100, the caller gets
    // the first 100 and a return value of 100.
    int count = std::min(std::max(maximum, 0), slot_length(header, i));
    if (!read_block(dev.fd, base + offset, static_cast<uint8_t *>(buffer), static_cast<size_t>(count))) {
        fprintf(stderr, "%s:%d: read regitry %s error: %s\n", __FILE__, __LINE__, slot, strerror(errno));
        return -1;
    }
    return count;
}

registry_state registry_probe(const char *device, long base)
{
    device_fd dev{open(phone_path(device).c_str(), O_RDONLY | O_CLOEXEC)};
    uint8_t header[REGISTRY_DATA_OFFSET];
    if (dev.fd < 0 || !read_block(dev.fd, base, header, sizeof header))
        return REGISTRY_UNREADABLE;
    if (header_sound(header))
        return REGISTRY_VALID;
    return header_erased(header) ? REGISTRY_ERASED : REGISTRY_DAMAGED;
}

int write_registry(const char *slot, const void *data, int length)
{
    // The configuration holds passwords in the clear: owner only, also on
    // a device that was made with a wider mode.
    std::string path = phone_path("/dev/syscfg");
    struct stat st = {};
    // Mode 0644 becomes 0600, before the data is written.
    if (stat(path.c_str(), &st) == 0 && (st.st_mode & 077))
        chmod(path.c_str(), st.st_mode & 07700);
    return writeregistry("/dev/syscfg", slot, data, length, 0);
}

int read_registry(const char *slot, void *buffer, int maximum)
{
    return readregistry("/dev/syscfg", slot, buffer, maximum, 0);
}

int write_hwinfo(const char *slot, const void *data, int length)
{
    return writeregistry("/dev/hwinfo", slot, data, length, REGISTRY_HWINFO_BASE);
}

int read_hwinfo(const char *slot, void *buffer, int maximum)
{
    return readregistry("/dev/hwinfo", slot, buffer, maximum, REGISTRY_HWINFO_BASE);
}

int write_hwinfo(const void *data, int length)
{
    return write_hwinfo("hwinfo", data, length);
}

int read_hwinfo(void *buffer, int maximum)
{
    return read_hwinfo("hwinfo", buffer, maximum);
}
