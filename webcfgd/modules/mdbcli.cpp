/*
 * Client for the record database, reached through a local stream socket. A request is a short
 * text: the database's name, a one-letter command and its arguments, with names and values checked
 * before they go in. Single requests open a connection of their own and read one answer from it.
 * Walking a list keeps one connection open across calls, while the bulk load copies a whole list
 * into a cache that is read later without the server. Walk and cache belong to the whole process,
 * so there is one of each at a time.
 */
#include "mdbcli.h"

#include "clock.h"
#include "root.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#define MDB_SYSTEM_ERROR() fprintf(stderr, "%s:%s:%d: SYSTEM ERROR: %m\n", "mdbcli", __func__, __LINE__)
#define MDB_FAILED() fprintf(stderr, "%s:%s:%d: FUNCTION FAILED\n", "mdbcli", __func__, __LINE__)

namespace {

// The limit for each wait for more data, not for a whole reply, so a server that keeps sending in
// small pieces is not cut off.
constexpr int reply_wait_ms = 5000;

// One cached record, still with the length bytes before each field, so that it can be read like a
// fresh reply.
struct record_slot {
    char data[MDB_RECORD_LEN];
    int32_t length;
};

// Being static, the slots start zeroed: one that was never filled has length 0.
record_slot grecords[MDB_CACHE_SLOTS];
int gsock = -1;
std::string walk_db, walk_index;  // what the open walk lists

int open_connection()
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = phone_path("/tmp/mdb.str");
    // The path and its terminator must fit into sun_path; equal size is already too long, as the
    // copy below takes one byte more.
    if (path.size() >= sizeof addr.sun_path) {
        close(fd);
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::string &data)
{
    size_t off = 0;
    while (off < data.size()) {
        // MSG_NOSIGNAL makes a connection closed by the server an ordinary error instead of a
        // SIGPIPE that would end the process. A partial send is continued from `off`.
        ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// One receive within the reply limit: bytes, 0 at the end, -1 on an error
// or when the server stays silent.
ssize_t receive(int fd, char *buf, size_t len)
{
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // Each round starts a new full wait, also after an interruption by a signal.
        int r = poll(&p, 1, app_clock_real_ms(reply_wait_ms));
        if (r < 0 && errno == EINTR)
            continue;
        if (r == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (r < 0)
            return -1;
        ssize_t n = recv(fd, buf, len, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        return n;
    }
}

// Fills the buffer completely or fails; a server that closes early counts as a failure, since the
// stream cannot be continued from there.
bool receive_exact(int fd, char *buf, size_t len)
{
    size_t got = 0;
    while (got < len) {
        ssize_t n = receive(fd, buf + got, len - got);
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// Sends the request on a new connection; the connection, or -1.
int request(const std::string &text)
{
    int fd = open_connection();
    if (fd < 0) {
        MDB_SYSTEM_ERROR();
        return -1;
    }
    if (!send_all(fd, text)) {
        MDB_SYSTEM_ERROR();
        close(fd);
        return -1;
    }
    return fd;
}

// For requests that change data: the server confirms with the single character '0'. Any other
// character, a closed connection or silence gives -1.
int acknowledged(const std::string &text)
{
    int fd = request(text);
    if (fd < 0)
        return -1;
    char c = 0;
    ssize_t n = receive(fd, &c, 1);
    close(fd);
    if (n != 1 || c != '0') {
        MDB_FAILED();
        return -1;
    }
    return 0;
}

// Everything the server sends until it closes, at most MDB_RECORD_LEN bytes.
int whole_reply(const std::string &text, char *buffer, int *length)
{
    int fd = request(text);
    if (fd < 0)
        return -1;
    int got = 0;
    for (;;) {
        // A longer reply is cut at the buffer's size, and the rest is lost with the connection.
        if (got == MDB_RECORD_LEN)
            break;
        ssize_t n = receive(fd, buffer + got, static_cast<size_t>(MDB_RECORD_LEN - got));
        if (n == 0)
            break;
        if (n < 0) {
            MDB_SYSTEM_ERROR();
            close(fd);
            return -1;
        }
        got += static_cast<int>(n);
    }
    close(fd);
    *length = got;
    return 0;
}

int number_reply(const std::string &text)
{
    // One byte more than whole_reply can fill, for the terminator that atoi needs.
    char buf[MDB_RECORD_LEN + 1];
    int len = 0;
    if (whole_reply(text, buf, &len) < 0)
        return -1;
    buf[len] = 0;
    // An empty reply or one that is not a number gives 0; -1 stands for a failed request, unless
    // the server itself sent it.
    return atoi(buf);
}

// `fields` fields of a list record into `buffer`; false when the
// connection failed or the record does not fit.
bool receive_fields(int fd, int fields, char *buffer, int *length)
{
    // The length bytes are copied along with each field, so the buffer ends up in the layout that
    // the pages' code splits. `*length` is set only when all fields have arrived. After a failure
    // the place in the stream is unknown, and the callers give up the connection.
    int used = 0;
    for (int f = 0; f < fields; f++) {
        unsigned char len_bytes[2];
        // Room for the two length bytes is checked before they are read, and room for the content
        // as soon as its length is known, so nothing is written past MDB_RECORD_LEN.
        if (used + 2 > MDB_RECORD_LEN || !receive_exact(fd, reinterpret_cast<char *>(len_bytes), 2))
            return false;
        int len = len_bytes[0] | (len_bytes[1] << 8);
        if (used + 2 + len > MDB_RECORD_LEN)
            return false;
        memcpy(buffer + used, len_bytes, 2);
        if (len > 0 && !receive_exact(fd, buffer + used + 2, static_cast<size_t>(len)))
            return false;
        used += 2 + len;
    }
    *length = used;
    return true;
}

bool valid_names(std::initializer_list<const char *> names)
{
    for (const char *n : names)
        if (!mdb_valid_name(n)) {
            fprintf(stderr, "mdbcli: name refused\n");
            return false;
        }
    return true;
}

bool valid_record(const char *record, int length)
{
    if (length < 0 || length > MDB_RECORD_LEN || !mdb_valid_value(record, static_cast<size_t>(length))) {
        fprintf(stderr, "mdbcli: record refused\n");
        return false;
    }
    return true;
}

} // namespace

// A name must be non-empty and free of blanks and control characters, because a space separates
// the words of a request and would shift those behind it. Bytes from 0x80 up are allowed; read as
// signed characters they would compare below the space.
bool mdb_valid_name(const char *name)
{
    if (!name || !*name)
        return false;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++)
        if (*p <= ' ' || *p == 0x7f)
            return false;
    return true;
}

// Spaces are allowed, as a value comes last in its request; a line break is not, so that a value
// cannot end the line it stands in.
bool mdb_valid_value(const char *value, size_t length)
{
    return !memchr(value, '\r', length) && !memchr(value, '\n', length);
}

int mdb_add(const char *db, const char *record, int length)
{
    if (!valid_names({db}) || !valid_record(record, length))
        return -1;
    return acknowledged(std::string(db) + " a " + std::string(record, static_cast<size_t>(length)) + "\n");
}

int mdb_delete(const char *db, int n)
{
    if (!valid_names({db}))
        return -1;
    return acknowledged(std::string(db) + " d " + std::to_string(n) + "\n");
}

int mdb_update(const char *db, int n, const char *record, int length)
{
    if (!valid_names({db}) || !valid_record(record, length))
        return -1;
    return acknowledged(std::string(db) + " u " + std::to_string(n) + " " +
                        std::string(record, static_cast<size_t>(length)));
}

// Returns the server's number for the match, or -1 when an argument is refused or the request
// fails.
int mdb_search(const char *db, const char *field, const char *value)
{
    if (!valid_names({db, field}) || !mdb_valid_value(value, strlen(value))) {
        fprintf(stderr, "mdbcli: search refused\n");
        return -1;
    }
    return number_reply(std::string(db) + " s " + field + " " + value + "\n");
}

int mdb_getRecordNo(const char *db)
{
    if (!valid_names({db}))
        return -1;
    return number_reply(std::string(db) + " n \n");
}

int mdb_getRecordNoByIndex(const char *db, const char *index, int n)
{
    if (!valid_names({db, index}))
        return -1;
    return number_reply(std::string(db) + " c " + index + " " + std::to_string(n) + "\n");
}

// The buffer must have room for MDB_RECORD_LEN bytes. `*length` is zeroed first, so a refused name
// leaves an empty record behind.
int mdb_getRecord(const char *db, int n, char *buffer, int *length)
{
    *length = 0;
    if (!valid_names({db}))
        return -1;
    return whole_reply(std::string(db) + " r " + std::to_string(n) + "\n", buffer, length);
}

int mdb_getRecordByIndex(const char *db, const char *index, int n, char *buffer, int *length)
{
    *length = 0;
    if (!valid_names({db, index}))
        return -1;
    return whole_reply(std::string(db) + " g " + index + " " + std::to_string(n) + "\n", buffer, length);
}

// Forgets the names together with the socket, so the next step has to connect again. It may be
// called when no walk is open.
void mdb_close_walk()
{
    if (gsock >= 0)
        close(gsock);
    gsock = -1;
    walk_db.clear();
    walk_index.clear();
}

// Fetches record `i` of a list, counted from 1, over the connection shared by the walk's steps.
// `total` is not sent; it only tells when the walk is over. `fields` must match the list's
// records, since the stream has no other mark for where a record ends.
int mdb_getAllRecordByIndex(const char *db, int total, const char *index, int i, int fields, char *buffer,
                            int *length)
{
    *length = 0;
    if (!valid_names({db, index}))
        return -1;
    // A walk that starts again or lists something else needs a fresh connection.
    if (gsock >= 0 && (i == 1 || walk_db != db || walk_index != index))
        mdb_close_walk();
    if (gsock < 0) {
        gsock = open_connection();
        if (gsock < 0) {
            MDB_SYSTEM_ERROR();
            return -1;
        }
        walk_db = db;
        walk_index = index;
    }
    if (!send_all(gsock, std::string(db) + " G " + index + " " + std::to_string(i) + "\n")) {
        MDB_SYSTEM_ERROR();
        mdb_close_walk();
        return -1;
    }
    // One more byte follows each record. It must be taken off the stream, or the next step would
    // read it as part of a length.
    char end;
    bool ok = receive_fields(gsock, fields, buffer, length) && receive_exact(gsock, &end, 1);
    if (!ok) {
        // After a failure the stream may stand in the middle of a record, so the connection is
        // dropped and the next step opens a new one.
        MDB_FAILED();
        *length = 0;
        mdb_close_walk();
        return -1;
    }
    // A walk given up before its last record stays connected until another one starts, a step
    // fails or mdb_close_walk is called.
    if (i == total)
        mdb_close_walk();
    return 0;
}

// Asks for a whole list in one request and stores its first `count` records in slots 1 to `count`.
// Slots beyond that keep what they held, so a shorter list does not clear an older, longer one.
// After a failure the records already received stay in place.
int mdb_getAllRecordByIndex2(const char *db, int count, const char *index, int fields)
{
    if (!valid_names({db, index}) || count < 0 || count > MDB_CACHE_SLOTS)
        return -1;
    int fd = request(std::string(db) + " A " + index + "\n");
    if (fd < 0)
        return -1;
    int result = 0;
    for (int k = 1; k <= count; k++) {
        record_slot &slot = grecords[k - 1];
        int len = 0;
        if (!receive_fields(fd, fields, slot.data, &len)) {
            MDB_FAILED();
            result = -1;
            break;
        }
        // The length is set only once the record has arrived in full.
        slot.length = len;
    }
    char end;
    // Waits for the byte that closes the list; whether it comes does not change the result.
    if (result == 0)
        receive_exact(fd, &end, 1);
    close(fd);
    return result;
}

// Slots count from 1. A slot that was never filled succeeds with length 0, so callers tell it from
// a record by the length alone.
int mdb_getRecordFromMemory(int n, char *buffer, int *length)
{
    *length = 0;
    if (n < 1 || n > MDB_CACHE_SLOTS)
        return -1;
    const record_slot &slot = grecords[n - 1];
    memcpy(buffer, slot.data, static_cast<size_t>(slot.length));
    *length = slot.length;
    return 0;
}
