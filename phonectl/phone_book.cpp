// The phone book file: 256-byte records, a header and up to 200 entries in
// two chains (used and free). phonectl makes the file and dials an entry by
// its place in the used chain; other programs write the entries.
#include "phonectl.h"

#include "applog.h"
#include "root.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int record_size = 256;
constexpr int max_entries = 200;
constexpr char magic[8] = "PHNBOOK";
const char *const book_path = "/var/lib/voipd/phonebook.db";

constexpr int hdr_count = 8, hdr_first_used = 10, hdr_first_free = 12;
constexpr int ent_used = 0, ent_own = 4, ent_next = 6, ent_number = 40;

unsigned u16(const unsigned char *p)
{
    return p[0] | unsigned(p[1]) << 8;
}

void put16(unsigned char *p, unsigned v)
{
    p[0] = uint8_t(v), p[1] = uint8_t(v >> 8);
}

uint32_t u32(const unsigned char *p)
{
    return p[0] | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool write_record(int fd, int n, const unsigned char record[record_size])
{
    if (pwrite(fd, record, record_size, off_t(n) * record_size) != record_size) {
        app_log(1, "SYS ERROR: %m");
        return false;
    }
    fsync(fd);
    return true;
}

int rebuild(int fd, int size)
{
    unsigned char rec[record_size] = {};
    memcpy(rec, magic, sizeof magic);
    put16(rec + hdr_count, 0);
    put16(rec + hdr_first_used, 0);
    put16(rec + hdr_first_free, 1);
    if (!write_record(fd, 0, rec))
        return -1;
    for (int i = 1; i <= size; i++) {
        memset(rec, 0, sizeof rec);
        put16(rec + ent_own, unsigned(i));
        put16(rec + ent_next, i < size ? unsigned(i + 1) : 0);
        if (!write_record(fd, i, rec))
            return -1;
    }
    return 0;
}

// The entry count the file was made with: its records after the header.
int entries_of(const char *path)
{
    struct stat st;
    if (stat(phone_path(path).c_str(), &st) < 0)
        return 0;
    long n = long(st.st_size / record_size) - 1;
    return n < 0 ? 0 : n > max_entries ? max_entries : int(n);
}

} // namespace

int init_phonebook(const char *path, int size)
{
    if (size > max_entries || size < 1) {
        errno = EINVAL;
        app_log(1, "SYS ERROR: %m");
        return -1;
    }
    int fd = open(phone_path(path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        app_log(1, "SYS ERROR: %m");
        return -1;
    }
    unsigned char head[record_size] = {};
    bool valid = pread(fd, head, record_size, 0) == record_size && memcmp(head, magic, sizeof magic) == 0 &&
                 u16(head + hdr_first_used) <= max_entries;
    int result = valid ? 0 : rebuild(fd, size);
    close(fd);
    return result;
}

int get_item(const char *path, unsigned char record[record_size], int n)
{
    if (n > max_entries || n < 0) {
        errno = EINVAL;
        app_log(1, "SYS ERROR: %m");
        return -1;
    }
    int fd = open(phone_path(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // A record cut short by the end of the file is no record.
    ssize_t got = pread(fd, record, record_size, off_t(n) * record_size);
    close(fd);
    return got == record_size ? 0 : -1;
}

int find_by_index(const char *path, unsigned char record[record_size], int position)
{
    if (position > max_entries || position < 1)
        return -1;
    unsigned char head[record_size];
    if (get_item(path, head, 0) < 0)
        return -1;
    int size = entries_of(path);
    unsigned n = u16(head + hdr_first_used);
    // The file may come from elsewhere: every link must name an entry not
    // met before, every entry on the chain must be used, and the walk ends
    // after `size` steps.
    bool seen[max_entries + 1] = {};
    for (int place = 1, steps = 0; steps < size; steps++, place++) {
        if (n < 1 || n > unsigned(size) || seen[n] || get_item(path, record, int(n)) < 0 ||
            u32(record + ent_used) != 1)
            return -1;
        seen[n] = true;
        if (place == position)
            return 0;
        n = u16(record + ent_next);
    }
    return -1;
}

int get_number_by_index(int position, char out[64])
{
    unsigned char record[record_size];
    int own = -1;
    if (find_by_index(book_path, record, position) == 0)
        own = int(u16(record + ent_own));
    if (own < 1 || own > entries_of(book_path) || get_item(book_path, record, own) < 0) {
        app_log(1, "SYS ERROR: %m");
        return -1;
    }
    memcpy(out, record + ent_number, 32);
    app_log(4, "phone number:%.32s index=%d", out, position);
    return 0;
}
