/*
 * Zeroes three flash partitions and carries two counters across the wipe. reset() copies the
 * counters into strings, wipes the first partition, writes both as one text to the registry slot
 * and then wipes the other two, each through wipe_partition(). A wipe that fails ends the reset at
 * once, while a failed save only turns the result into -1.
 */
#include "factory_reset.h"

#include "registry.h"
#include "root.h"
#include "syscfg.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace factory {

namespace {

constexpr size_t block = 4096;

// The size of the partition; -1 when the device does not tell it (then the
// writes go on until the device refuses one).
long long partition_size(int fd)
{
    struct stat st;
    if (fstat(fd, &st) < 0)
        return -1;
    // Writing past the end of a regular file would grow it instead of being refused, so its length
    // has to bound the loop.
    if (S_ISREG(st.st_mode))
        return st.st_size;
    unsigned long long bytes = 0;
    if (S_ISBLK(st.st_mode) && ioctl(fd, BLKGETSIZE64, &bytes) == 0)
        return static_cast<long long>(bytes);
    return -1;
}

std::string counter(const char *name)
{
    const char *value = getsyscfg(name);
    return value ? value : "";
}

} // namespace

int wipe_partition(const char *path)
{
    int fd = open(phone_path(path).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        std::printf("cannot open %s: %m\n", path);
        return -1;
    }
    static const char zeros[block] = {};
    long long size = partition_size(fd);
    long long done = 0;
    int result = 0;
    for (;;) {
        // With 12388 bytes this gives 4096 three times, then 100, then 0, which ends the loop.
        size_t n = size < 0 ? block : static_cast<size_t>(std::min<long long>(block, size - done));
        if (n == 0)
            break;
        ssize_t w = write(fd, zeros, n);
        if (w <= 0) {
            // Without a known size the device's refusal marks its end.
            if (size >= 0) {
                std::printf("cannot write %s: %m\n", path);
                result = -1;
            }
            break;
        }
        done += w;
    }
    // EINVAL comes from a file that cannot be synced and does not count as a failure.
    if (fsync(fd) < 0 && errno != EINVAL)
        result = -1;
    close(fd);
    return result;
}

int reset()
{
    std::string uptime = counter("UPTIME_COUNTER");
    std::string cycles = counter("BOOT_CYCLE_COUNTER");
    if (wipe_partition("/dev/fla5") < 0)
        return -1;
    char text[1024];
    int length = std::snprintf(text, sizeof text, "UPTIME_COUNTER=\"%s\"\nBOOT_CYCLE_COUNTER=\"%s\"\n",
                               uptime.c_str(), cycles.c_str());
    // snprintf returns the length it wanted, so a text of 1500 would otherwise make the save read
    // beyond the 1024 bytes of the buffer.
    length = std::min<int>(length, sizeof text - 1);
    int result = 0;
    if (write_registry("syscfg", text, length) < 0) {
        std::printf("%s:%d:Save counter error.\n", __FILE_NAME__, __LINE__);
        result = -1;
    }
    if (wipe_partition("/dev/fla6") < 0 || wipe_partition("/dev/fla7") < 0)
        return -1;
    return result;
}

} // namespace factory
