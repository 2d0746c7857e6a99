// The vgw client: connections, framing and the operations table.
#include "links/vgwcli.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <ctime>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "runtime/vlog.h"
#include "sock.h"

namespace {

void failed(const char *function)
{
    vlog("vgwcli: %s: FUNCTION FAILED", function);
}

// Installed by create_vgwcli as the protocol codec's warning hook, so that encoding and decoding
// failures land in the same log.
void codec_failed(const char *source, const char *function)
{
    vlog("%s: %s: FUNCTION FAILED", source, function);
}

// Real milliseconds: the bound on vgw's answer does not follow the
// timers' clock.
int64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Fields travel in the host's byte order. They are copied with memcpy because the target may be
// unaligned, as at req + 1.
void put_u32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
void put_u16(uint8_t *p, uint16_t v) { memcpy(p, &v, 2); }

// All values are zero or below, so they cannot be mistaken for a byte count. After READ_FAILED
// errno still tells the cause.
enum read_result { READ_END = 0, READ_FAILED = -1, READ_LATE = -2 };

// Up to `n` bytes of the stream, waiting until `deadline`: the bytes read,
// or a read_result.
ssize_t read_some(int fd, void *buf, size_t n, int64_t deadline)
{
    for (;;) {
        // The socket is tried before the clock is looked at, so bytes that have already arrived
        // are taken even when the deadline has passed.
        ssize_t r = recv(fd, buf, n, MSG_DONTWAIT);
        if (r > 0)
            return r;
        if (r == 0)
            return READ_END;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return READ_FAILED;
        int64_t left = deadline - now_ms();
        if (left <= 0)
            return READ_LATE;
        pollfd p{fd, POLLIN, 0};
        // The remaining time is worked out anew on each round, so interruptions by signals do not
        // stretch the wait. When poll times out, recv gets one last try before READ_LATE.
        if (poll(&p, 1, int(left)) < 0 && errno != EINTR)
            return READ_FAILED;
    }
}

bool send_all(int fd, const uint8_t *data, size_t len)
{
    while (len > 0) {
        // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE, and an expired send limit also ends here as
        // false.
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        data += n;
        len -= size_t(n);
    }
    return true;
}

// --- addresses ---

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number of at most `max` at *p, at least one digit.
bool read_number(const char *&p, long max, long *out)
{
    if (!is_digit(*p))
        return false;
    long v = 0;
    while (is_digit(*p)) {
        v = v * 10 + (*p++ - '0');
        // Testing after each digit keeps v from overflowing on long input: with max 255, "2999"
        // stops at 299 without reading the last digit.
        if (v > max)
            return false;
    }
    *out = v;
    return true;
}

bool parse_ipv4(const char *text, sockaddr_in *out)
{
    const char *p = text;
    uint8_t bytes[4];
    for (int i = 0; i < 4; i++) {
        long part;
        if (!read_number(p, 255, &part))
            return false;
        bytes[i] = uint8_t(part);
        if (i < 3 && *p++ != '.')
            return false;
    }
    long port = VGWCLI_DEFAULT_PORT;
    if (*p == ':') {
        p++;
        if (!read_number(p, 65535, &port) || *p != '\0')
            return false;
    } else if (*p != '\0' && *p != '.') {
        return false;
    }
    memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    // The parts were stored in the order they are written, which is already network order, so only
    // the port needs htons.
    memcpy(&out->sin_addr.s_addr, bytes, 4);
    out->sin_port = htons(uint16_t(port));
    return true;
}

bool set_path(const char *path, vgw_address *out)
{
    size_t n = strlen(path);
    // The length must leave room for the terminating NUL, which the copy below includes.
    if (n == 0 || n >= sizeof out->path)
        return false;
    out->is_unix = true;
    memcpy(out->path, path, n + 1);
    return true;
}

int connected_stream(int fd)
{
    if (fd < 0)
        return -1;
    // a vgw that stops reading cannot hold a send for ever
    timeval limit{VGWCLI_REPLY_TIMEOUT_MS / 1000, 0};
    // The limit is in whole seconds. A VGWCLI_REPLY_TIMEOUT_MS below 1000 would divide to 0, which
    // for SO_SNDTIMEO means no limit at all.
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return fd;
}

// --- connections ---

void conn_open(vgwcli_conn *conn, int fd)
{
    // Clearing the whole record also drops the partial-frame counters and the count of owed
    // replies, which have no meaning on a new stream.
    memset(conn, 0, sizeof *conn);
    conn->fd = fd;
}

void conn_close(vgwcli_conn *conn)
{
    if (conn->fd >= 0)
        close(conn->fd);
    // The descriptor becomes -1, so closing the same connection again does nothing.
    conn_open(conn, -1);
}

// Reads the reply to request `op` into `reply`: the reply's length, or -1
// after a failed read or an answer other than `op` plus one (vgw's error
// text is logged).
int expect_reply(vgwcli_conn *conn, uint8_t op, uint8_t *reply, size_t size)
{
    int n = vgwcli_recv_packet(conn, reply, size, VGWCLI_REPLY_TIMEOUT_MS);
    if (n < 0) {
        vlog("vgw request %d: %s", op, errno == ETIMEDOUT ? "no reply in time" : strerror(errno));
        return -1;
    }
    if (n >= 1 && reply[0] == op + 1)
        return n;
    // The error text starts at the third byte and is printed by length, because it need not end in
    // a NUL; a two-byte reply prints an empty text.
    if (n >= 2 && reply[0] == VGW_OP_ERROR)
        vlog("vgw request %d refused: %.*s", op, n - 2, reinterpret_cast<const char *>(reply + 2));
    else
        vlog("vgw request %d: unexpected reply %d", op, n >= 1 ? reply[0] : -1);
    return -1;
}

// Sends the request and reads its reply into `reply`, as expect_reply.
int exchange(vgwcli_conn *conn, const uint8_t *req, size_t len, uint8_t *reply, size_t size)
{
    // Replies carry no request number and are matched by order alone. Any reply still owed to a
    // posted request must therefore be settled before this is called, or it would be read as the
    // answer to this one.
    if (vgwcli_send_packet(conn->fd, req, len) < 0)
        return -1;
    return expect_reply(conn, req[0], reply, size);
}

// --- sessions ---

int32_t next_generation()
{
    static int32_t last = 0;
    // Wrapping here keeps generation * VGWCLI_MAX_SESSIONS + slot within a 32-bit int. Generations
    // start at 1, so a small number such as 0 is not a valid handle.
    last = last >= INT32_MAX / VGWCLI_MAX_SESSIONS - 1 ? 1 : last + 1;
    return last;
}

// Packs the client's generation and the slot into one number, which vgwcli_get_session takes apart
// again. If there were 8 slots, generation 3 and slot 2 would give 26, and 26 / 8 = 3, 26 % 8 = 2.
// A handle kept from a client with another generation is thereby refused.
int session_handle(const vgwcli *cli, int slot)
{
    return cli->generation * VGWCLI_MAX_SESSIONS + slot;
}

vgwcli_session *checked_session(vgwcli *cli, int handle, const char *function)
{
    vgwcli_session *s = vgwcli_get_session(cli, handle);
    if (!s)
        failed(function);
    return s;
}

// Finds a channel by the id vgw gave it. The index holds only until a channel is closed, since
// closing moves the later records down.
int channel_index(const vgwcli_session *s, uint32_t id)
{
    for (int i = 0; i < s->info.count; i++)
        if (s->info.channels[i].id == id)
            return i;
    return -1;
}

// Frees the session with its connection and channel records. The caller must have taken it out of
// the client's session table first, or the table would keep a dangling pointer.
void session_free(vgwcli_session *s)
{
    conn_close(&s->conn);
    for (int i = 0; i < s->info.count; i++)
        channel_info_free(&s->info.channels[i]);
    free(s);
}

// The channel record of a SET_CHANNEL_INFO reply replaces the stored one
// of channel `id`: 0, or -1 when the reply holds no record.
int take_record(vgwcli_session *s, uint32_t id, const uint8_t *reply, int got)
{
    channel_info fresh{};
    // The record follows one byte of op and four more bytes, so it starts at offset 5; a shorter
    // reply would make the length below wrap around.
    if (got < 5 || decode_channel_info(reply + 5, size_t(got) - 5, &fresh) < 0) {
        channel_info_free(&fresh);
        return -1;
    }
    int i = channel_index(s, id);
    // A record for a channel that the session does not hold is dropped, and this counts as
    // success.
    if (i < 0) {
        channel_info_free(&fresh);
        return 0;
    }
    channel_info_free(&s->info.channels[i]);
    // The plain copy hands whatever fresh owns over to the stored record, so fresh must not be
    // freed after it.
    s->info.channels[i] = fresh;
    return 0;
}

// Reads the replies still owed to requests sent without waiting, in the
// order they were sent. After a reply that did not come in time the rest
// are passed over when they come.
void settle(vgwcli_session *s)
{
    int count = s->later_count;
    s->later_count = 0;
    for (int i = 0; i < count; i++) {
        const vgwcli_later &l = s->later[i];
        uint8_t reply[VGWCLI_BUFFER_SIZE];
        int got = expect_reply(&s->conn, l.op, reply, sizeof reply);
        bool late = got < 0 && errno == ETIMEDOUT;
        // Only a SET_CHANNEL_INFO reply has content to store; for the other requests a reply with
        // the right op is enough.
        if (got >= 0 && (l.op != VGW_OP_SET_CHANNEL_INFO || take_record(s, l.id, reply, got) == 0))
            continue;
        // The function that sent the request has long since returned 0, so its stored name in the
        // log is the only trace of the failure.
        failed(l.function);
        if (late) {
            // The reply that timed out was already counted by vgwcli_recv_packet, so only those
            // behind it are added. With 5 requests and the third late (i = 2), 2 are added to that
            // 1, and 3 replies will be passed over.
            s->conn.owed += count - i - 1;
            return;
        }
    }
}

// Sends a request whose reply is read later: 0, or -1 when it cannot be sent.
int post(vgwcli_session *s, const uint8_t *req, size_t len, uint32_t id, const char *function)
{
    // A full list is emptied first, so a post can block here while vgw answers the earlier
    // requests.
    if (s->later_count == VGWCLI_MAX_LATER)
        settle(s);
    if (vgwcli_send_packet(s->conn.fd, req, len) < 0) {
        failed(function);
        return -1;
    }
    // Noted only once the send has worked, since settle would otherwise wait for a reply that
    // nobody owes. The name is kept as a pointer, which is fine for __func__ because it lasts as
    // long as the program.
    s->later[s->later_count++] = vgwcli_later{req[0], id, function};
    return 0;
}

// The session of `handle` with every reply owed to it read, or NULL
// (logged) for a bad session.
vgwcli_session *settled_session(vgwcli *cli, int handle, const char *function)
{
    // For operations that read or change the stored session, or that wait for a reply of their
    // own: both need the earlier replies out of the way.
    vgwcli_session *s = checked_session(cli, handle, function);
    if (s && s->later_count > 0)
        settle(s);
    return s;
}

// --- operations ---

int vgwcli_close_session(vgwcli *cli, int handle);

void vgwcli_release(vgwcli *cli)
{
    if (!cli)
        return;
    // Sessions go first, while the client they belong to still exists. Each close settles its
    // session, so a release can wait for outstanding replies.
    for (int slot = 0; slot < VGWCLI_MAX_SESSIONS; slot++)
        if (cli->sessions[slot])
            vgwcli_close_session(cli, session_handle(cli, slot));
    media_gateway_info_free(&cli->gw_info);
    conn_close(&cli->info_conn);
    free(cli->addr);
    free(cli);
}

int vgwcli_getopt(vgwcli *, int, void *, int) { return -1; }
int vgwcli_setopt(vgwcli *, int, const void *, int) { return -1; }
int vgwcli_query(vgwcli *, int, void *) { return 0; }

media_gateway_info *vgwcli_getinfo(vgwcli *cli)
{
    // The name doubles as the sign that gateway information has been decoded. The result points
    // into the client and ends with it.
    return cli->gw_info.name ? &cli->gw_info : nullptr;
}

// Gives the session a stream of its own to vgw, so that its replies cannot mix with those of other
// sessions. No request is sent yet; channels are opened separately.
int vgwcli_create_session(vgwcli *cli, intptr_t caller)
{
    int slot = 0;
    while (slot < VGWCLI_MAX_SESSIONS && cli->sessions[slot])
        slot++;
    if (slot == VGWCLI_MAX_SESSIONS) {
        failed(__func__);
        return -1;
    }
    int fd = vgwcli_connect(cli->addr);
    if (fd < 0) {
        failed(__func__);
        return -1;
    }
    // Zeroed memory gives the starting state: no channels, no owed replies, and replies_later off.
    auto *s = static_cast<vgwcli_session *>(calloc(1, sizeof(vgwcli_session)));
    if (!s) {
        close(fd);
        return -1;
    }
    s->owner = cli;
    conn_open(&s->conn, fd);
    s->caller = caller;
    s->info.slot = slot;
    // Entered in the table only when complete, so the failures above leave the slot free.
    cli->sessions[slot] = s;
    return session_handle(cli, slot);
}

int vgwcli_close_session(vgwcli *cli, int handle)
{
    vgwcli_session *s = settled_session(cli, handle, __func__);
    if (!s)
        return -1;
    // The slot is emptied before the memory is freed, so that the handle no longer leads to the
    // session. vgw is told nothing beyond the closing of the connection.
    cli->sessions[s->info.slot] = nullptr;
    session_free(s);
    return 0;
}

const vgwcli_session_info *vgwcli_get_session_info(vgwcli *cli, int handle)
{
    vgwcli_session *s = settled_session(cli, handle, __func__);
    // The result points into the session: later operations change what it shows, and closing the
    // session ends it.
    return s ? &s->info : nullptr;
}

int vgwcli_open_channel(vgwcli *cli, int handle, const channel_info *ci)
{
    vgwcli_session *s = settled_session(cli, handle, __func__);
    if (!s)
        return -1;
    if (s->info.count >= VGWCLI_MAX_CHANNELS) {
        failed(__func__);
        return -1;
    }
    uint8_t req[VGWCLI_BUFFER_SIZE] = {VGW_OP_OPEN_CHANNEL};
    int n = encode_channel_info(ci, req + 1, sizeof req - 1);
    uint8_t reply[VGWCLI_BUFFER_SIZE];
    // When encoding failed nothing is sent, and the shared error path below handles it.
    int got = n < 0 ? -1 : exchange(&s->conn, req, size_t(n) + 1, reply, sizeof reply);
    channel_info *slot = &s->info.channels[s->info.count];
    memset(slot, 0, sizeof *slot);
    // The reply is decoded straight into the first unused entry, which becomes part of the list
    // only when count is raised. Here the record starts right after the op byte; expect_reply has
    // made sure that byte is there.
    if (got < 0 || decode_channel_info(reply + 1, size_t(got) - 1, slot) < 0) {
        channel_info_free(slot);
        failed(__func__);
        return -1;
    }
    s->info.count++;
    return int(slot->id);
}

int vgwcli_close_channel(vgwcli *cli, int handle, uint32_t id)
{
    vgwcli_session *s = settled_session(cli, handle, __func__);
    int i = s ? channel_index(s, id) : -1;
    if (i < 0) {
        failed(__func__);
        return -1;
    }
    uint8_t req[VGWCLI_BUFFER_SIZE] = {VGW_OP_CLOSE_CHANNEL};
    put_u32(req + 1, id);
    uint8_t reply[VGWCLI_BUFFER_SIZE];
    // If vgw does not confirm, the channel stays in the list and can be closed again.
    if (exchange(&s->conn, req, 5, reply, sizeof reply) < 0) {
        failed(__func__);
        return -1;
    }
    channel_info *channels = s->info.channels;
    channel_info_free(&channels[i]);
    // Closes the gap: with 4 channels and i = 1, records 2 and 3 move to 1 and 2. The old last
    // entry is then zeroed, because its pointers now belong to the copy before it.
    memmove(&channels[i], &channels[i + 1], sizeof channels[0] * size_t(s->info.count - i - 1));
    s->info.count--;
    memset(&channels[s->info.count], 0, sizeof channels[0]);
    return 0;
}

const channel_info *vgwcli_get_channel_info(vgwcli *cli, int handle, uint32_t id)
{
    // Settling first means that the record returned already reflects the replies to posted
    // changes. The pointer must not be kept across vgwcli_close_channel, which frees or moves
    // records.
    vgwcli_session *s = settled_session(cli, handle, __func__);
    int i = s ? channel_index(s, id) : -1;
    return i < 0 ? nullptr : &s->info.channels[i];
}

int vgwcli_set_channel_info(vgwcli *cli, int handle, uint32_t id, const channel_info *ci)
{
    // Looks the session up without settling it, so that a run of posted changes is not held up by
    // waiting for each reply.
    vgwcli_session *s = checked_session(cli, handle, __func__);
    int i = s ? channel_index(s, id) : -1;
    if (i < 0) {
        failed(__func__);
        return -1;
    }
    uint8_t req[VGWCLI_BUFFER_SIZE] = {VGW_OP_SET_CHANNEL_INFO};
    put_u32(req + 1, id);
    int n = encode_channel_info(ci, req + 5, sizeof req - 5);
    // In this mode 0 means only that the request was sent; a refusal by vgw shows up later, in the
    // log. An encoding failure goes on to the error path below.
    if (n >= 0 && s->replies_later)
        return post(s, req, size_t(n) + 5, id, __func__);
    // Replies may still be owed from before replies_later was switched off, and they come ahead of
    // this request's own.
    if (s->later_count > 0)
        settle(s);
    uint8_t reply[VGWCLI_BUFFER_SIZE];
    int got = n < 0 ? -1 : exchange(&s->conn, req, size_t(n) + 5, reply, sizeof reply);
    if (got < 0 || take_record(s, id, reply, got) < 0) {
        failed(__func__);
        return -1;
    }
    return 0;
}

// Sends a request whose reply carries nothing to keep, either posted or waited for, depending on
// the session's mode. The id 0 given to post is not used, since settle looks at it just for
// SET_CHANNEL_INFO.
int simple_request(vgwcli_session *s, const uint8_t *req, size_t len, const char *function)
{
    if (s->replies_later)
        return post(s, req, len, 0, function);
    if (s->later_count > 0)
        settle(s);
    uint8_t reply[VGWCLI_BUFFER_SIZE];
    if (exchange(&s->conn, req, len, reply, sizeof reply) < 0) {
        failed(function);
        return -1;
    }
    return 0;
}

int vgwcli_set_channel_enable(vgwcli *cli, int handle, uint32_t id, uint8_t enable)
{
    vgwcli_session *s = checked_session(cli, handle, __func__);
    if (!s)
        return -1;
    // Six bytes: op, channel id, flag. The id is not looked up in the session's list, so an
    // unknown one is left for vgw to judge.
    uint8_t req[VGWCLI_BUFFER_SIZE] = {VGW_OP_SET_CHANNEL_ENABLE};
    put_u32(req + 1, id);
    req[5] = enable;
    return simple_request(s, req, 6, __func__);
}

int vgwcli_send_event(vgwcli *cli, uint8_t type, int handle, uint32_t value, uint16_t len, const void *data)
{
    vgwcli_session *s = checked_session(cli, handle, __func__);
    if (!s)
        return -1;
    uint8_t req[VGWCLI_BUFFER_SIZE] = {VGW_OP_SEND_EVENT, type};
    // The event header takes 8 bytes: op, type, a 4-byte value and a 2-byte length. The data must
    // fit in what is left of the buffer.
    if (len > sizeof req - 8 || (len > 0 && !data)) {
        vlog("vgw event of %u bytes refused", len);
        failed(__func__);
        return -1;
    }
    put_u32(req + 2, value);
    put_u16(req + 6, len);
    if (len > 0)
        memcpy(req + 8, data, len);
    return simple_request(s, req, size_t(len) + 8, __func__);
}

int vgwcli_set_session_attr(vgwcli *cli, int handle, const char *name, const char *value)
{
    vgwcli_session *s = checked_session(cli, handle, __func__);
    if (!s)
        return -1;
    size_t nl = name ? strlen(name) : 0, vl = value ? strlen(value) : 0;
    uint8_t req[VGWCLI_BUFFER_SIZE] = {VGW_OP_SET_SESSION_ATTR};
    if (nl + vl > sizeof req - 3) {
        vlog("vgw session attribute of %zu bytes refused", nl + vl);
        failed(__func__);
        return -1;
    }
    // Name and value each follow a length byte and carry no NUL. "codec" with "pcmu" makes 1 + 1 +
    // 5 + 1 + 4 = 12 bytes, which is nl + vl + 3.
    req[1] = uint8_t(nl);
    memcpy(req + 2, name, nl);
    req[2 + nl] = uint8_t(vl);
    memcpy(req + 3 + nl, value, vl);
    return simple_request(s, req, nl + vl + 3, __func__);
}

std::string format_names(const device_info *dev)
{
    std::string out;
    for (int i = 0; i < dev->count; i++) {
        if (i)
            out += ' ';
        out += dev->formats[i]->name;
    }
    return out;
}

void log_gateway(const media_gateway_info *gw)
{
    vlog("vgw: %s, %d devices", gw->name, gw->count);
    for (int i = 0; i < gw->count; i++) {
        const device_info *dev = gw->devices[i];
        vlog("vgw device %d: %s %s: %s", i, dev->type, dev->name ? dev->name : "", format_names(dev).c_str());
    }
}

} // namespace

// The entries are matched by position, so their order must follow the members of vgwcli_ops. The
// functions are local to this file, and callers elsewhere reach them through this table.
const vgwcli_ops vgwcli_ops_table = {
    vgwcli_release,          vgwcli_getopt,         vgwcli_setopt,           vgwcli_query,
    vgwcli_getinfo,          vgwcli_create_session, vgwcli_close_session,    vgwcli_get_session_info,
    vgwcli_open_channel,     vgwcli_close_channel,  vgwcli_get_channel_info, vgwcli_set_channel_info,
    vgwcli_set_channel_enable, vgwcli_send_event,   vgwcli_set_session_attr,
};

int vgw_parse_address(const char *text, vgw_address *out)
{
    if (!text)
        return -1;
    // Clearing leaves is_unix false, which is how the TCP branches mark their result; set_path
    // alone turns it on.
    memset(out, 0, sizeof *out);
    if (strncmp(text, "unix:", 5) == 0)
        return set_path(text + 5, out) ? 0 : -1;
    if (strncmp(text, "tcp:", 4) == 0)
        return parse_ipv4(text + 4, &out->inet) ? 0 : -1;
    // Without a prefix a slash decides: "run/vgw" is a path, while a plain "vgw" is tried as IPv4
    // and fails, so a socket name without a slash needs "unix:".
    if (strchr(text, '/'))
        return set_path(text, out) ? 0 : -1;
    return parse_ipv4(text, &out->inet) ? 0 : -1;
}

int vgwcli_unix_connect(const char *path)
{
    vgw_address a;
    if (!set_path(path, &a))
        return -1;
    return connected_stream(unix_connect(-1, path));
}

int vgwcli_tcp_connect(const char *text)
{
    sockaddr_in sin;
    if (!parse_ipv4(text, &sin))
        return -1;
    return connected_stream(tcp_connect(-1, reinterpret_cast<sockaddr *>(&sin), sizeof sin));
}

int vgwcli_connect(const char *addr)
{
    vgw_address a;
    if (vgw_parse_address(addr, &a) < 0) {
        vlog("vgw address %s not understood", addr ? addr : "(none)");
        return -1;
    }
    if (a.is_unix)
        return connected_stream(unix_connect(-1, a.path));
    return connected_stream(tcp_connect(-1, reinterpret_cast<sockaddr *>(&a.inet), sizeof a.inet));
}

int vgwcli_send_packet(int fd, const void *data, size_t len)
{
    // The frame's length field has 16 bits and counts the body without itself.
    if (len > UINT16_MAX)
        return -1;
    // Length and body go in one send: one system call, and vgw reads a
    // whole request at once.
    uint8_t small[512];
    std::vector<uint8_t> large;
    uint8_t *frame = small;
    // Bodies of up to 510 bytes are framed on the stack; from 511 on the two length bytes no
    // longer fit beside them and the vector is used.
    if (len + 2 > sizeof small) {
        large.resize(len + 2);
        frame = large.data();
    }
    put_u16(frame, uint16_t(len));
    if (len > 0)
        memcpy(frame + 2, data, len);
    if (!send_all(fd, frame, len + 2)) {
        vlog("Error:%s", strerror(errno));
        return -1;
    }
    return int(len);
}

// Reads one frame, first passing over those owed to requests that were given up. How far a frame
// has been read is kept in the connection, so a call that times out halfway leaves the next one
// able to go on at the right byte.
int vgwcli_recv_packet(vgwcli_conn *conn, uint8_t *buf, size_t size, int timeout_ms)
{
    // Set once for the whole call, so passing over old frames uses up the same time.
    int64_t deadline = now_ms() + timeout_ms;
    ssize_t n = 0;
    for (;;) {
        while (conn->head_got < 2) {
            if ((n = read_some(conn->fd, conn->head + conn->head_got, 2 - conn->head_got, deadline)) <= 0)
                break;
            conn->head_got += size_t(n);
        }
        // head_got is tested too, because n is still 0 when an earlier call had already read the
        // whole length field.
        if (n <= 0 && conn->head_got < 2)
            break;
        uint16_t len;
        memcpy(&len, conn->head, 2);
        bool wanted = conn->owed == 0;
        while (conn->body_got < len) {
            uint8_t scratch[512];
            size_t left = len - conn->body_got;
            uint8_t *to = scratch;
            size_t room = sizeof scratch;
            // Bytes beyond the caller's buffer are read and thrown away, or the next frame would
            // start in the middle of this one. With size 100 and a body of 700, 100 bytes are kept
            // and 600 go through scratch.
            if (wanted && conn->body_got < size) {
                to = buf + conn->body_got;
                room = size - conn->body_got;
            }
            if ((n = read_some(conn->fd, to, left < room ? left : room, deadline)) <= 0)
                break;
            conn->body_got += size_t(n);
        }
        if (conn->body_got < len)
            break;
        conn->head_got = conn->body_got = 0;
        if (wanted)
            return int(len < size ? len : size);
        conn->owed--;
    }
    // A late reply may still come; it is passed over when it does.
    if (n == READ_LATE)
        conn->owed++;
    // Callers tell a timeout from a broken stream by errno; after READ_FAILED the value of the
    // failed call is kept.
    errno = n == READ_LATE ? ETIMEDOUT : n == READ_END ? ECONNRESET : errno;
    return -1;
}

int vgwcli_set_replies_later(vgwcli *cli, int handle, bool on)
{
    vgwcli_session *s = checked_session(cli, handle, __func__);
    if (!s)
        return -1;
    // Switching this off does not read the replies still owed; the next operation that needs a
    // reply does.
    s->replies_later = on;
    return 0;
}

vgwcli_session *vgwcli_get_session(vgwcli *cli, int handle)
{
    // The generation test also keeps the remainder below within the table, since a negative handle
    // has been refused before it.
    if (!cli || handle < 0 || handle / VGWCLI_MAX_SESSIONS != cli->generation)
        return nullptr;
    return cli->sessions[handle % VGWCLI_MAX_SESSIONS];
}

int vgwcli_init(vgwcli *cli, const char *addr)
{
    int fd = vgwcli_connect(addr);
    if (fd < 0)
        return -1;
    conn_open(&cli->info_conn, fd);
    const uint8_t req[] = {VGW_OP_GETINFO};
    uint8_t reply[VGWCLI_INFO_BUFFER_SIZE];
    int n = exchange(&cli->info_conn, req, sizeof req, reply, sizeof reply);
    cli->gw_info.count = VGW_MAX_DEVICES;
    if (n < 0 || decode_media_gateway_info(reply + 1, size_t(n) - 1, &cli->gw_info) < 0) {
        media_gateway_info_free(&cli->gw_info);
        conn_close(&cli->info_conn);
        return -1;
    }
    log_gateway(&cli->gw_info);
    // Kept because every new session connects to the same address again; the copy belongs to the
    // client and is freed with it.
    cli->addr = strdup(addr);
    return 0;
}

vgwcli *create_vgwcli(const char *addr)
{
    vgwproto_set_warn(codec_failed);
    auto *cli = static_cast<vgwcli *>(calloc(1, sizeof(vgwcli)));
    if (!cli)
        return nullptr;
    cli->ops = &vgwcli_ops_table;
    // Zeroed memory would say descriptor 0, and a release after a failed connect would then close
    // standard input.
    cli->info_conn.fd = -1;
    cli->generation = next_generation();
    if (vgwcli_init(cli, addr) < 0) {
        failed(__func__);
        vgwcli_release(cli);
        return nullptr;
    }
    return cli;
}
