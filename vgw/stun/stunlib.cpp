/*
 * Asks a STUN server over UDP which public address it sees for a socket, sends short-lived probes
 * towards peers, and fetches a shared secret over TCP. The handler carries the state between
 * calls: with the server address set, send_bindingreq stores the request's id and marks it
 * outstanding, then recv_bindingresp or stun_take_response accepts one matching answer and fills
 * in the address that stun_getNatAddress copies out. A secret taken in by recv_shsresp goes into
 * the Binding Requests sent after it.
 */
#include "stunlib.h"

#include "stun.h"

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Both receive functions reject a read of this size or more, so the longest message accepted is
// 2047 bytes.
constexpr size_t message_max = 2048;

// Prints the text of errno, so it must run before another call can change errno; checks that fail
// without a system call set errno themselves first. `line` is a fixed number chosen by the caller.
void report(const char *function, int line)
{
    fprintf(stderr, "%s:%s():%d : %s\n", "stunlib", function, line, strerror(errno));
}

const sockaddr *as_sa(const sockaddr_in *a) { return reinterpret_cast<const sockaddr *>(a); }

// Maps the errno of a failed sendto to the number that report prints: EHOSTUNREACH gives 296, an
// unlisted error 308.
int sendmessage_line(int error)
{
    switch (error) {
    case ECONNREFUSED: return 283;
    case EHOSTDOWN: return 290;
    case EHOSTUNREACH: return 296;
    case EAFNOSUPPORT: return 302;
    default: return 308;
    }
}

} // namespace

void stun_handler_init(stun_handler *h)
{
    memset(h, 0, sizeof *h);
    // 0 is a valid descriptor, so zeroing does not mark a socket as absent. With -1 the send
    // functions make their own socket and the receive functions fail with EBADF.
    h->udp_fd = -1;
    h->tcp_fd = -1;
}

void set_stun_servaddr(stun_handler *h, const sockaddr_in *addr, socklen_t *len)
{
    memcpy(&h->server, addr, sizeof h->server);
    if (len)
        *len = sizeof h->server;
}

void set_udp_socket(stun_handler *h, int fd) { h->udp_fd = fd; }
void set_tcp_socket(stun_handler *h, int fd) { h->tcp_fd = fd; }
void set_nat_num(stun_handler *h, int num) { h->nat_num = num; }

// Before the first accepted answer this copies an all-zero address of family 0. A new request does
// not clear an earlier answer.
void stun_getNatAddress(const stun_handler *h, sockaddr_in *addr, socklen_t *len)
{
    memcpy(addr, &h->mapped, sizeof h->mapped);
    if (len)
        *len = sizeof h->mapped;
}

void printaddr(const sockaddr_in *addr)
{
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &addr->sin_addr, text, sizeof text);
    printf("%s \n", text);
}

// Serves the UDP and the TCP socket. A stream may take only part of the buffer, so the loop goes
// on from `done`. With MSG_DONTWAIT a full socket buffer is a failure, not a wait, and
// MSG_NOSIGNAL keeps a closed connection from raising SIGPIPE.
int sendmessage(int fd, const void *buf, size_t len, const sockaddr_in *addr)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = sendto(fd, static_cast<const char *>(buf) + done, len - done, MSG_NOSIGNAL | MSG_DONTWAIT,
                           as_sa(addr), sizeof *addr);
        if (n < 0) {
            report("sendmessage", sendmessage_line(errno));
            return -1;
        }
        done += size_t(n);
    }
    return int(len);
}

int send_bindingreq(stun_handler *h)
{
    // The kernel picks the port of a socket made here. It stays in the handler, so later requests
    // ask about the same socket.
    if (h->udp_fd < 0) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            report("send_bindingreq", 168);
            return -1;
        }
        sockaddr_in any{};
        any.sin_family = AF_INET;
        if (bind(fd, as_sa(&any), sizeof any) < 0) {
            report("send_bindingreq", 173);
            close(fd);
            return -1;
        }
        h->udp_fd = fd;
    }
    stun_msg msg;
    stun_text user{}, password{};
    memcpy(user.value, h->ss_username, size_t(h->ss_username_len));
    user.size = uint16_t(h->ss_username_len);
    memcpy(password.value, h->ss_password, size_t(h->ss_password_len));
    password.size = uint16_t(h->ss_password_len);
    stunBuildReqSimple(&msg, &user, false, false);
    char buf[message_max];
    size_t len = stunEncodeMessage(&msg, buf, sizeof buf, &password, true);
    if (len == 0)
        return -1;
    // A later request overwrites this id, after which an answer to the earlier one is ignored.
    memcpy(h->request_id, msg.msg_hdr.id, sizeof h->request_id);
    h->request_outstanding = true;
    printf("About to send msg of len %d to ", int(len));
    printaddr(&h->server);
    fflush(stdout);
    return sendmessage(h->udp_fd, buf, len, &h->server);
}

// A datagram that fails a check returns 0 and leaves the handler unchanged, so other traffic read
// from the same socket can be passed in.
int stun_take_response(stun_handler *h, const unsigned char *buf, size_t len, const sockaddr_in &from, bool verbose)
{
    if (from.sin_addr.s_addr != h->server.sin_addr.s_addr || from.sin_port != h->server.sin_port)
        return 0;
    stun_msg msg;
    if (!stunParseMessage(reinterpret_cast<const char *>(buf), len, &msg, verbose))
        return 0;
    if (msg.msg_hdr.msg_type != STUN_BINDING_RESPONSE || !msg.has_mapped_address || !h->request_outstanding ||
        memcmp(msg.msg_hdr.id, h->request_id, sizeof h->request_id) != 0)
        return 0;
    // The first matching answer is final: a duplicate finds no outstanding request and cannot
    // change the mapped address.
    h->request_outstanding = false;
    h->mapped = {};
    h->mapped.sin_family = AF_INET;
    h->mapped.sin_port = htons(msg.mapped_address.port);
    h->mapped.sin_addr.s_addr = htonl(msg.mapped_address.addr);
    return int(len);
}

int recv_bindingresp(stun_handler *h)
{
    if (h->udp_fd < 0) {
        errno = EBADF;
        report("recv_bindingresp", 332);
        return -1;
    }
    unsigned char buf[message_max];
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    // MSG_TRUNC returns the datagram's full length even when it exceeds the buffer, which lets the
    // size check below notice one that was cut.
    ssize_t n = recvfrom(h->udp_fd, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr *>(&from),
                         &flen);
    if (n < 0)
        return 0;
    if (size_t(n) >= message_max) {
        errno = EMSGSIZE;
        report("recv_bindingresp", 343);
        return -1;
    }
    return stun_take_response(h, buf, size_t(n), from, true);
}

// An outgoing packet opens a mapping in the NATs it crosses even if it expires before the peer. A
// ttl of 4 sends with 5.
void stun_trysend(int fd, int ttl, const sockaddr_in *addr, socklen_t len, int count)
{
    int value = ttl + 1;
    if (setsockopt(fd, IPPROTO_IP, IP_TTL, &value, sizeof value) < 0) {
        report("stun_trysend", 60);
        return;
    }
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &addr->sin_addr, text, sizeof text);
    for (int i = 0; i < count; i++) {
        fprintf(stderr, " send try(ttl=%d) to %s:%d \n", value, text, ntohs(addr->sin_port));
        if (sendto(fd, "ha", 2, MSG_NOSIGNAL | MSG_DONTWAIT, as_sa(addr), len) < 0) {
            report("stun_trysend", 69);
            break;
        }
    }
    // Reached after a failed probe too, so the socket's later packets do not keep the short
    // time-to-live.
    value = 255;
    if (setsockopt(fd, IPPROTO_IP, IP_TTL, &value, sizeof value) < 0)
        report("stun_trysend", 75);
}

namespace {

int connect_line(int error)
{
    switch (error) {
    case EISCONN: return 217;
    case ECONNREFUSED: return 221;
    case ENETUNREACH: return 225;
    default: return 229;
    }
}

stun_text text_of(const char *value, int len)
{
    stun_text t{};
    memcpy(t.value, value, size_t(len));
    t.size = uint16_t(len);
    return t;
}

} // namespace

void build_shsMsg(stun_msg *msg, const stun_text *username)
{
    memset(msg, 0, sizeof *msg);
    msg->msg_hdr.msg_type = STUN_SHARED_SECRET_REQUEST;
    // Four random words fill the 16 bytes, lowest byte first: 0x04030201 gives 1, 2, 3, 4.
    for (int i = 0; i < 16; i += 4) {
        uint32_t r = stunRand();
        for (int b = 0; b < 4; b++)
            msg->msg_hdr.id[i + b] = uint8_t(r >> (8 * b));
    }
    if (username && username->size > 0) {
        msg->has_username = true;
        msg->username = *username;
    }
}

int send_shsreq(stun_handler *h)
{
    if (h->tcp_fd < 0) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            report("send_shsreq", 208);
            return -1;
        }
        h->tcp_fd = fd;
    }
    // The socket must not be connected yet: connect on a connected one fails with EISCONN and the
    // request is not sent.
    if (connect(h->tcp_fd, as_sa(&h->server), sizeof h->server) < 0) {
        report("send_shsreq", connect_line(errno));
        return -1;
    }
    stun_msg msg;
    const stun_text user = text_of(h->username, h->username_len);
    const stun_text password = text_of(h->password, h->password_len);
    build_shsMsg(&msg, &user);
    char buf[message_max];
    size_t len = stunEncodeMessage(&msg, buf, sizeof buf, &password, true);
    if (len == 0)
        return -1;
    printf("About to send msg of len %d to ", int(len));
    printaddr(&h->server);
    fflush(stdout);
    return sendmessage(h->tcp_fd, buf, len, &h->server);
}

int recv_shsresp(stun_handler *h)
{
    if (h->tcp_fd < 0) {
        errno = EBADF;
        report("recv_shsresp", 371);
        return -1;
    }
    char buf[message_max];
    ssize_t n = recv(h->tcp_fd, buf, sizeof buf, 0);
    if (n < 0)
        return -1;
    if (size_t(n) >= message_max) {
        errno = EMSGSIZE;
        report("recv_shsresp", 382);
        return -1;
    }
    stun_msg msg;
    if (!stunParseMessage(buf, size_t(n), &msg, true) || msg.msg_hdr.msg_type != STUN_SHARED_SECRET_RESPONSE)
        return 0;
    // No terminator is added, so the length fields tell where each value ends; send_bindingreq
    // reads them the same way.
    memcpy(h->ss_username, msg.username.value, msg.username.size);
    h->ss_username_len = msg.username.size;
    memcpy(h->ss_password, msg.password.value, msg.password.size);
    h->ss_password_len = msg.password.size;
    return int(n);
}
