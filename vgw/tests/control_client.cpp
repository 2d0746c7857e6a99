/*
 * Plays the client side of the control protocol: it connects over a unix or loopback TCP socket,
 * frames payloads with a 16-bit length in host byte order and strips that length from replies.
 * Replies carry no link to a request here, so ask simply returns the next one to arrive. The free
 * functions build requests and take replies apart without touching a socket.
 */
#include "control_client.h"

#include "vgwproto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vgwtest {

control_client::control_client(const std::string &unix_path, int port)
{
    if (port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed connection sets fd_ back to -1, which a test sees through connected().
        if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            close();
        return;
    }
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", unix_path.c_str());
    if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        close();
}

control_client::~control_client()
{
    close();
}

void control_client::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void control_client::send_raw(const bytes &data)
{
    // ASSERT_EQ leaves only this function, so the calling test runs on after a failed send.
    ASSERT_EQ(send(fd_, data.data(), data.size(), MSG_NOSIGNAL), ssize_t(data.size()));
}

void control_client::send_message(const bytes &payload)
{
    // The length counts the payload without its own two bytes: a 5-byte payload goes out as 7
    // bytes.
    uint16_t len = uint16_t(payload.size());
    bytes msg(2);
    memcpy(msg.data(), &len, 2);
    msg.insert(msg.end(), payload.begin(), payload.end());
    send_raw(msg);
}

namespace {

// The timeout starts anew for each wait, so data that trickles in may take longer in total. End of
// stream fails like a timeout.
bool read_exactly(int fd, uint8_t *buf, size_t n, int timeout_ms)
{
    size_t have = 0;
    while (have < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1)
            return false;
        ssize_t got = recv(fd, buf + have, n - have, 0);
        if (got <= 0)
            return false;
        have += size_t(got);
    }
    return true;
}

} // namespace

bytes control_client::receive(std::chrono::milliseconds timeout)
{
    uint8_t head[2];
    if (!read_exactly(fd_, head, 2, int(timeout.count())))
        return {};
    uint16_t len;
    memcpy(&len, head, 2);
    bytes payload(len);
    if (!read_exactly(fd_, payload.data(), len, int(timeout.count())))
        return {};
    return payload;
}

// Reads nothing. A connection closed by the other side makes poll return 1 and so does not count
// as silent.
bool control_client::silent(std::chrono::milliseconds quiet)
{
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, int(quiet.count())) == 0;
}

bytes control_client::ask(const bytes &message)
{
    send_message(message);
    return receive();
}

// Two zero bytes mark an error and the rest is its text: 0, 0, 'n', 'o' gives "no".
std::string error_text(const bytes &reply)
{
    if (reply.size() < 2 || reply[0] != 0 || reply[1] != 0)
        return "";
    return std::string(reply.begin() + 2, reply.end());
}

bytes request(uint8_t opcode, const bytes &body)
{
    bytes r{opcode};
    r.insert(r.end(), body.begin(), body.end());
    return r;
}

bytes u32(uint32_t v)
{
    bytes b(4);
    memcpy(b.data(), &v, 4);
    return b;
}

bytes open_request(uint32_t id, int mode, const media_fmt *fmt, const sockaddr_in &remote)
{
    sockaddr_in rtp = remote, rtcp = remote;
    // Adding needs host byte order: RTP port 5004 gives RTCP port 5005.
    rtcp.sin_port = htons(uint16_t(ntohs(remote.sin_port) + 1));
    channel_info ci{};
    ci.id = id;
    ci.rtp_session = id;
    ci.mode = uint32_t(mode);
    ci.remote_rtp = &rtp;
    ci.remote_rtcp = &rtcp;
    ci.fmt = const_cast<media_fmt *>(fmt);
    uint8_t buf[1024];
    int n = encode_channel_info(&ci, buf, sizeof buf);
    EXPECT_GT(n, 0);
    // EXPECT_GT does not stop the function, so a negative result is clamped to an empty body.
    return request(VGW_OP_OPEN_CHANNEL, bytes(buf, buf + std::max(n, 0)));
}

sockaddr_in local_rtp_of(const bytes &reply)
{
    sockaddr_in local{};
    channel_info ci{};
    // An open reply has the request's opcode plus one, then the encoded channel. The address is
    // copied out before ci is freed.
    if (reply.size() > 1 && reply[0] == VGW_OP_OPEN_CHANNEL + 1 &&
        decode_channel_info(reply.data() + 1, reply.size() - 1, &ci) > 0 && ci.local_rtp)
        local = *ci.local_rtp;
    channel_info_free(&ci);
    return local;
}

} // namespace vgwtest
