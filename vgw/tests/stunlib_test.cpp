// The STUN library's Shared Secret exchange over TCP, against a server end
// of the test's own on loopback: the request it sends, and what a response
// leaves in the handler.
#include "stunlib.h"

#include "stun.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

// Closes its descriptor at the end of the scope; -1 means there is none. Code that closes it by
// hand must set it back to -1, or the guard would close that number a second time.
struct fd_guard {
    int fd = -1;
    ~fd_guard()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Client and server share one thread. send_shsreq can connect and send before anyone accepts,
// because the listen queue completes the connection in the kernel; request() then accepts and
// reads, answer() writes back, and recv_shsresp takes that in.
class SharedSecret : public ::testing::Test {
protected:
    fd_guard listener;
    sockaddr_in server{};
    stun_handler h{};

    void SetUp() override
    {
        listener.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        server.sin_family = AF_INET;
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof server;
        ASSERT_EQ(bind(listener.fd, reinterpret_cast<sockaddr *>(&server), sizeof server), 0);
        ASSERT_EQ(listen(listener.fd, 4), 0);
        // Port 0 in the bind lets the kernel choose a port. getsockname writes it back into
        // server, which must happen before the handler is given the address.
        ASSERT_EQ(getsockname(listener.fd, reinterpret_cast<sockaddr *>(&server), &len), 0);
        stun_handler_init(&h);
        socklen_t sl = 0;
        set_stun_servaddr(&h, &server, &sl);
    }
    void TearDown() override
    {
        // send_shsreq leaves its connection open in the handler for recv_shsresp, so it is closed
        // here.
        if (h.tcp_fd >= 0)
            close(h.tcp_fd);
    }
    // The request as the server end reads it, and that end's connection.
    stun_msg request(fd_guard &conn)
    {
        stun_msg msg{};
        conn.fd = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
        EXPECT_GE(conn.fd, 0);
        // Waits for data, so one recv is enough for the small request. If nothing usable comes,
        // the checks fail and an empty message is returned.
        pollfd p{conn.fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 3000), 1);
        char buf[2048];
        ssize_t n = recv(conn.fd, buf, sizeof buf, 0);
        EXPECT_TRUE(n > 0 && stunParseMessage(buf, size_t(n), &msg, false));
        return msg;
    }
    // Encodes a message of the given type with both attributes, so the tests can vary the type
    // alone. The lengths leave out the terminating zero.
    void answer(int fd, uint16_t type, const char *user, const char *password)
    {
        stun_msg msg{};
        msg.msg_hdr.msg_type = type;
        msg.has_username = true;
        msg.username.size = uint16_t(strlen(user));
        memcpy(msg.username.value, user, strlen(user));
        msg.has_password = true;
        msg.password.size = uint16_t(strlen(password));
        memcpy(msg.password.value, password, strlen(password));
        char buf[2048];
        size_t len = stunEncodeMessage(&msg, buf, sizeof buf, nullptr, false);
        ASSERT_GT(len, 0u);
        // MSG_NOSIGNAL turns a closed connection into a failed check instead of a SIGPIPE that
        // would end the test program.
        ASSERT_EQ(send(fd, buf, len, MSG_NOSIGNAL), ssize_t(len));
    }
};

TEST_F(SharedSecret, RequestCarriesTheUserNameAndAFreshIdAndTheResponseSetsTheSecret)
{
    strcpy(h.username, "alice");
    h.username_len = 5;
    ASSERT_GT(send_shsreq(&h), 0);
    fd_guard conn;
    stun_msg req = request(conn);
    EXPECT_EQ(req.msg_hdr.msg_type, 0x0002);
    ASSERT_TRUE(req.has_username);
    // strnlen drops zero bytes at the end of the value, so padding of the five letters would not
    // fail the comparison.
    EXPECT_EQ(std::string(req.username.value, strnlen(req.username.value, req.username.size)), "alice");
    EXPECT_FALSE(req.has_change_request);

    // Anything but a Shared Secret Response leaves the secret unset.
    answer(conn.fd, STUN_BINDING_RESPONSE, "wrong", "wrong");
    pollfd p{h.tcp_fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 3000), 1);
    // A message of another type gives 0, not the -1 of a failure, and the connection stays usable
    // for the real answer below.
    EXPECT_EQ(recv_shsresp(&h), 0);
    EXPECT_EQ(h.ss_username_len, 0);

    // 0x0102 is a Shared Secret Response. It must return more than the 20 bytes of a bare header
    // and leave both values with their lengths.
    answer(conn.fd, 0x0102, "ss-user1", "ss-pass2");
    ASSERT_EQ(poll(&p, 1, 3000), 1);
    EXPECT_GT(recv_shsresp(&h), 20);
    EXPECT_EQ(std::string(h.ss_username, size_t(h.ss_username_len)), "ss-user1");
    EXPECT_EQ(std::string(h.ss_password, size_t(h.ss_password_len)), "ss-pass2");

    // A second handler's request has another id.
    stun_handler other;
    stun_handler_init(&other);
    set_stun_servaddr(&other, &server, nullptr);
    ASSERT_GT(send_shsreq(&other), 0);
    fd_guard conn2;
    stun_msg req2 = request(conn2);
    EXPECT_NE(memcmp(req.msg_hdr.id, req2.msg_hdr.id, 16), 0);
    // This handler was given no user name, so its request has none.
    EXPECT_FALSE(req2.has_username);
    // Not the fixture's handler, so TearDown does not close this one.
    close(other.tcp_fd);
}

TEST_F(SharedSecret, FailuresAreReportedAndReturnMinusOne)
{
    stun_handler none;
    stun_handler_init(&none);
    EXPECT_EQ(recv_shsresp(&none), -1);  // no TCP descriptor

    // A refused connect.
    sockaddr_in closed = server;
    // With the listener gone the port refuses connections, while closed still holds its address.
    close(listener.fd);
    listener.fd = -1;
    set_stun_servaddr(&none, &closed, nullptr);
    EXPECT_EQ(send_shsreq(&none), -1);
    close(none.tcp_fd);
}

TEST_F(SharedSecret, AResponseOf2048BytesOrMoreIsRefused)
{
    ASSERT_GT(send_shsreq(&h), 0);
    fd_guard conn;
    request(conn);
    // 4096 bytes are twice the limit, so the read cannot come out short of it.
    std::string big(4096, 'x');
    ASSERT_EQ(send(conn.fd, big.data(), big.size(), MSG_NOSIGNAL), ssize_t(big.size()));
    pollfd p{h.tcp_fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 3000), 1);
    // All of it is there before the read, so the read fills the buffer.
    for (int i = 0; i < 100; i++) {
        // TCP may deliver the data in pieces. This waits up to 100 times 10 ms until at least 2048
        // bytes are queued, since an earlier read could get fewer and miss the case under test.
        int queued = 0;
        ioctl(h.tcp_fd, FIONREAD, &queued);
        if (queued >= 2048)
            break;
        poll(nullptr, 0, 10);
    }
    EXPECT_EQ(recv_shsresp(&h), -1);
}

} // namespace
