/*
 * Serves the control connections of a gateway, with one session per connection. media_gw_accept
 * creates the session and registers its socket; each readiness event then assembles
 * length-prefixed messages in the session's request buffer. A complete message goes to the handler
 * for its opcode, which fills an answer that is sent before the next message is read. Partial
 * messages stay in the session between events. A failed request only produces an error reply,
 * while a closed connection or an unsendable reply releases the session and its media.
 */
#include "media_session.h"

#include "media_channel.h"
#include "media_gw.h"
#include "vgwproto.h"

#include "loop.h"
#include "sock.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int reply_max = 1024;
constexpr int send_wait_ms = 1000;  // a reply the peer does not take in this time ends the session

// What a request handler answers: a reply body after the opcode, or an
// error text.
struct answer {
    // When set, it takes precedence over `body` and `length`, so a handler may fail after it has
    // already written part of a body.
    const char *error = nullptr;
    int length = 0;  // bytes of `body`
    uint8_t body[reply_max];
};

// Keeps the pointer and not a copy, so `text` must outlive the reply; the callers pass literals.
answer *fail(answer &a, const char *text)
{
    a.error = text;
    return &a;
}

bool send_all(int fd, const uint8_t *data, size_t len)
{
    size_t done = 0;
    while (done < len) {
        // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that could
        // end the process.
        ssize_t n = send(fd, data + done, len - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // The socket is full: wait here for room. The limit applies to each wait, so a peer that
        // keeps reading slowly is not cut off.
        if (n < 0 && errno == EAGAIN && wait_socket(fd, POLLOUT, send_wait_ms) > 0)
            continue;
        return false;
    }
    return true;
}

// One whole message: [length][opcode][body], or [length][0][0][text].
bool send_reply(media_session *s, int opcode, const answer &a)
{
    // The length counts what follows it. "no format" has 9 characters, so its length field is 11
    // and 13 bytes go out; a success with an empty body has length 1 and takes 3 bytes.
    uint8_t msg[2 + 2 + reply_max];
    uint16_t len;
    if (a.error) {
        size_t text = strlen(a.error);
        len = uint16_t(text + 2);
        msg[2] = 0;
        msg[3] = 0;
        memcpy(msg + 4, a.error, text);
    } else {
        len = uint16_t(a.length + 1);
        // A success carries the request's opcode plus one; a zero in this place marks an error.
        msg[2] = uint8_t(opcode + 1);
        memcpy(msg + 3, a.body, size_t(a.length));
    }
    // The length travels in the host's byte order, as it is read in read_messages.
    memcpy(msg, &len, sizeof len);
    return send_all(s->fd, msg, size_t(len) + 2);
}


void handle_getinfo(media_session *s, const uint8_t *, int, answer &a)
{
    int n = encode_media_gateway_info(&s->gw->info, a.body, reply_max - 1);
    if (n < 0)
        fail(a, "internal error");
    else
        a.length = n;
}

// Copies instead of casting because fields in a message body need not be aligned.
uint32_t read_u32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

// The channel's record after the reply's first `offset` bytes.
void encode_record(const media_channel *ch, answer &a, int offset)
{
    int n = encode_channel_info(&ch->info, a.body + offset, size_t(reply_max - 1 - offset));
    if (n < 0)
        fail(a, "internal error");
    else
        a.length = offset + n;
}

void handle_open(media_session *s, const uint8_t *body, int len, answer &a)
{
    channel_info ci{};
    int used = decode_channel_info(body, size_t(len), &ci);
    if (used < 0) {
        // `ci` starts zeroed, so it can be freed even when decoding stopped part way.
        channel_info_free(&ci);
        return void(fail(a, "invalid request"));
    }
    media_channel *ch = media_channel_open(s, &ci);
    channel_info_free(&ci);
    if (!ch)
        return void(fail(a, "operation failed"));
    printf("open chanel: %d %s\n", int(ch->id), ch->info.fmt && ch->info.fmt->name ? ch->info.fmt->name : "<<no fmt>>");
    fflush(stdout);
    // The reply is encoded from the channel and not from the request, so the client sees the
    // values the channel actually holds.
    encode_record(ch, a, 0);
}

// The body is a 4-byte channel id followed by a record. Errors are told apart only after `ci` is
// freed, so a single free covers every path once decoding has begun.
void handle_set_info(media_session *s, const uint8_t *body, int len, answer &a)
{
    if (len < 4)
        return void(fail(a, "invalid request"));
    channel_info ci{};
    int used = decode_channel_info(body + 4, size_t(len - 4), &ci);
    media_channel *ch = used < 0 ? nullptr : media_session_find_channel(s, read_u32(body));
    int r = ch ? media_channel_set_info(ch, &ci) : 0;
    channel_info_free(&ci);
    if (used < 0)
        return void(fail(a, "invalid request"));
    if (!ch)
        return void(fail(a, "invalid channel id"));
    if (r < 0)
        return void(fail(a, "operation failed"));
    // The reply repeats the id in front of the record, hence the offset of 4 below.
    uint32_t id = ch->info.id;
    memcpy(a.body, &id, sizeof id);
    encode_record(ch, a, 4);
}

// The byte after the channel id selects the action: 0 stops the channel and drops its device
// connection, 2 connects through the device's ctrl and then starts, and other values just start.
void handle_enable(media_session *s, const uint8_t *body, int len, answer &a)
{
    if (len < 5)
        return void(fail(a, "invalid request"));
    media_channel *ch = media_session_find_channel(s, read_u32(body));
    if (!ch)
        return void(fail(a, "invalid channel id"));
    int value = body[4];
    if (value == 0) {
        media_channel_stop(ch);
        // Only a connection made earlier by value 2 is undone, and clearing the flag keeps a
        // second stop from disconnecting again.
        if (ch->dev_connected) {
            if (ch->dev->ops->ctrl)
                ch->dev->ops->ctrl(ch->dev, ch->handle, 0);
            ch->dev_connected = false;
        }
    } else if (value == 2) {
        if (!ch->dev)
            return void(fail(a, "no format"));
        // Connecting comes before starting, so a device that refuses leaves the channel's running
        // state unchanged.
        if (!ch->dev->ops->ctrl || ch->dev->ops->ctrl(ch->dev, ch->handle, 1) < 0)
            return void(fail(a, "operation failed"));
        ch->dev_connected = true;
        media_channel_start(ch);
    } else {
        media_channel_start(ch);
    }
}

void handle_close(media_session *s, const uint8_t *body, int len, answer &a)
{
    if (len < 4)
        return void(fail(a, "invalid request"));
    media_channel *ch = media_session_find_channel(s, read_u32(body));
    if (!ch)
        return void(fail(a, "invalid channel id"));
    // `ch` must not be used after this; the success reply has an empty body.
    media_channel_release(ch);
}

// No input device exists, so events cannot be selected.
void handle_select_event(media_session *, const uint8_t *, int, answer &a)
{
    fail(a, "request event not support");
}

// Type 6 needs the channel named by the value; other types the input device.
void handle_send_event(media_session *s, const uint8_t *body, int len, answer &a)
{
    if (len < 7)
        return void(fail(a, "invalid request"));
    // Layout: type at byte 0, channel id at 1 to 4, data length at 5 and 6, data from 7. A length
    // of 3 needs a body of at least 10 bytes and holds a payload type and two keys.
    uint16_t n;
    memcpy(&n, body + 5, sizeof n);
    if (7 + int(n) > len)
        return void(fail(a, "invalid request"));
    // Other types go to the input device, which this gateway does not have.
    if (body[0] != VGW_EVENT_RFC2833 || media_session_send_dtmf(s, read_u32(body + 1), body + 7, n) < 0)
        fail(a, "process request failed");
}

void handle_set_attr(media_session *s, const uint8_t *body, int len, answer &a)
{
    // Two strings, each behind a length byte. The order of the tests matters: the second proves
    // that the value's length byte exists before the third reads it. "crypt" with an empty value
    // takes 5, five letters and 0, which is exactly 7 bytes.
    if (len < 1 || 1 + body[0] + 1 > len || 1 + body[0] + 1 + body[1 + body[0]] > len)
        return void(fail(a, "invalid request"));
    std::string name(reinterpret_cast<const char *>(body + 1), body[0]);
    const uint8_t *v = body + 1 + body[0];
    std::string value(reinterpret_cast<const char *>(v + 1), v[0]);
    if (media_session_set_attr(s, name, value) < 0)
        fail(a, "process request failed");
}

using handler = void (*)(media_session *, const uint8_t *body, int len, answer &);

// Null for an opcode without a handler, which dispatch answers with an error while the connection
// stays open.
handler handler_for(int opcode)
{
    switch (opcode) {
    case VGW_OP_GETINFO:
        return handle_getinfo;
    case VGW_OP_OPEN_CHANNEL:
        return handle_open;
    case VGW_OP_SET_CHANNEL_INFO:
        return handle_set_info;
    case VGW_OP_SET_CHANNEL_ENABLE:
        return handle_enable;
    case VGW_OP_CLOSE_CHANNEL:
        return handle_close;
    case VGW_OP_SELECT_EVENT:
        return handle_select_event;
    case VGW_OP_SEND_EVENT:
        return handle_send_event;
    case VGW_OP_SET_SESSION_ATTR:
        return handle_set_attr;
    }
    return nullptr;
}

// Carries out the complete message; false when the reply could not go out.
bool dispatch(media_session *s)
{
    answer a;
    int opcode = s->request[0];
    // The body of an oversized message was discarded while reading, so it has to be refused before
    // a handler could look at `request`.
    if (s->oversized)
        fail(a, "invalid request");
    else if (handler h = handler_for(opcode))
        h(s, s->request + 1, s->expected - 1, a);
    else
        fail(a, "unknown request");
    return send_reply(s, opcode, a);
}

// Compares the user the kernel recorded for the peer with this process's effective user; a failed
// query counts as a mismatch.
bool peer_is_ours(int fd)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == geteuid();
}

// Reads what the connection has; false when the session is to end.
bool read_messages(media_session *s)
{
    // Runs until the socket has nothing more to give, so several messages that arrive together are
    // answered in one call, in order.
    for (;;) {
        ssize_t n;
        if (s->length_have < 2) {
            // Even the two length bytes may arrive separately; length_have remembers how many are
            // here.
            n = recv(s->fd, s->length_bytes + s->length_have, size_t(2 - s->length_have), MSG_DONTWAIT);
            if (n > 0 && (s->length_have += int(n)) == 2) {
                uint16_t len;
                memcpy(&len, s->length_bytes, sizeof len);
                s->expected = len;
                s->received = 0;
                s->oversized = len > MEDIA_SESSION_REQUEST_MAX;
                // Without this the body branch would ask recv for 0 bytes, and its result of 0
                // would look like a closed connection.
                if (len == 0)
                    s->length_have = 0;  // an empty message is passed over
            }
        } else {
            uint8_t scratch[MEDIA_SESSION_REQUEST_MAX];
            size_t want = size_t(s->expected - s->received);
            // An oversized body is still read to its end, into a buffer that is thrown away, so
            // that the next message starts at the right byte.
            uint8_t *into = s->oversized ? scratch : s->request + s->received;
            n = recv(s->fd, into, std::min(want, sizeof scratch), MSG_DONTWAIT);
            if (n > 0 && (s->received += int(n)) == s->expected) {
                // Back to the length stage before the message is carried out, so the next pass
                // reads a new header.
                s->length_have = 0;
                if (!dispatch(s))
                    return false;
            }
        }
        // The peer closed the connection; an unfinished message is dropped.
        if (n == 0)
            return false;
        // Nothing to read now, or an interrupted call: keep the session and its partial message
        // for the next event.
        if (n < 0)
            return errno == EAGAIN || errno == EINTR;
    }
}

} // namespace

// The session has no connection yet and is not in the gateway's list; media_gw_accept does both.
media_session *create_media_session(media_gw *gw, long value)
{
    auto *s = new media_session;
    s->gw = gw;
    s->value = value;
    return s;
}

void media_gw_accept(void *context, int, int fd)
{
    auto *gw = static_cast<media_gw *>(context);
    int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0)
        return;
    // Peer credentials identify a local user, so the check is made for unix listeners only.
    if (gw->unix_listener && !peer_is_ours(conn)) {
        close(conn);
        return;
    }
    media_session *s = create_media_session(gw, 0);
    s->fd = conn;
    // Being in this list is what lets media_gw_release end the session together with its gateway.
    gw->sessions.push_back(s);
    register_sock(conn, SOCK_EVENT_READ, s, media_session_handle_request);
}

void media_session_handle_request(void *context, int events, int)
{
    auto *s = static_cast<media_session *>(context);
    // Error events also go on to reading, where recv reports the failure and the session ends.
    if (!(events & (SOCK_EVENT_READ | SOCK_EVENT_ERROR)))
        return;
    // The session is deleted here, so nothing may touch `s` afterwards.
    if (!read_messages(s))
        media_session_release(s);
}

void media_session_release(media_session *s)
{
    if (s->fd >= 0) {
        // Unregistered before closing, because the system may give the same descriptor number to a
        // new socket at once.
        unregister_sock(s->fd, s, media_session_handle_request);
        close(s->fd);
    }
    // Comes before the delete because the channels refer back to the session.
    media_session_release_media(s);
    auto &list = s->gw->sessions;
    list.erase(std::remove(list.begin(), list.end(), s), list.end());
    delete s;
}

// "crypt" is the one attribute known; its value selects mode 2 or, when empty, mode 0. Other names
// and values give -1 and change nothing.
int media_session_set_attr(media_session *s, const std::string &name, const std::string &value)
{
    if (name != "crypt")
        return -1;
    if (value == "L-JBomsj")
        return media_session_set_crypt_mode(s, 2);
    if (value.empty())
        return media_session_set_crypt_mode(s, 0);
    return -1;
}
