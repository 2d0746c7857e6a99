// voipd's relay socket against the relay stand-in: the handshakes of each
// method, scrambled payloads, keepalive counting, and what the socket
// refuses.
#include "links/relay.h"

#include "harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A UDP peer beyond the relay.
struct UdpPeer {
    // Port 0 lets the kernel choose; getsockname then puts the chosen port in addr, the
    // destination the tests hand to relay_sendto.
    UdpPeer()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = loopback(0);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t l = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &l);
    }
    ~UdpPeer() { close(fd); }
    // Fills from with the sender, which is the relay's outward address and the place an answer has
    // to go. After 3 s without a datagram it returns "(nothing)" and leaves from untouched.
    std::string receive(sockaddr_in *from)
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 3000) <= 0)
            return "(nothing)";
        char buf[2048];
        socklen_t l = sizeof *from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(from), &l);
        // A failed recvfrom gives -1, which as a size would be huge; it becomes an empty string.
        return std::string(buf, size_t(n > 0 ? n : 0));
    }
    int fd;
    sockaddr_in addr{};
};

class RelaySocket : public testing::Test {
protected:
    void SetUp() override
    {
        if (!harness::enter_network_namespace())
            GTEST_SKIP() << "no network namespace";
    }
    // Runs after a failed ASSERT too. Tests that close the socket themselves set sock to null, or
    // it would be closed twice here.
    void TearDown() override
    {
        if (sock)
            relay_close(sock);
    }

    void start_relay(const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> argv = {"relaysim", "--listen", "127.0.0.1:1080", "--record", record(),
                                         "--user",   "phone",    "--password", "s3cret"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        relay = root.start(argv);
        // Waits for the listening line, since a connection made before it could be refused. A
        // failed ASSERT leaves only this helper, not the calling test.
        ASSERT_TRUE(recorded("listening 127.0.0.1:1080"));
    }
    std::string record() const { return root.at("/tmp/relay.record"); }
    std::string records() const { return root.read_file("/tmp/relay.record"); }
    int count(const std::string &line) const
    {
        // The newline put in front lets the first line match like the others. With a newline on
        // both sides "method 2" does not match "method 219". Stepping on by one character lets the
        // newline that ends a match begin the next, so two equal lines in a row count as 2.
        std::string all = "\n" + records();
        int n = 0;
        for (size_t at = 0; (at = all.find("\n" + line + "\n", at)) != std::string::npos; at++)
            n++;
        return n;
    }
    // Satisfied by at least that many lines within 5 s, so it cannot show that something happened
    // no more often.
    bool recorded(const std::string &line, int times = 1) const
    {
        return harness::eventually([&] { return count(line) >= times; }, 5000ms);
    }

    // A datagram relay socket bound through the stand-in; the bind's result.
    int open_relay(bool scramble, const char *password = "s3cret")
    {
        // Overwrites sock, so an earlier socket must have been closed by now.
        sock = relay_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        EXPECT_NE(sock, nullptr);
        int timeout = 5;
        sockaddr_in server = loopback(1080);
        // The option is passed as a pointer to int, so the bool is widened first.
        int flag = scramble;
        // The options go in before relay_bind, which connects and logs in with them.
        relay_setopt(sock, RELAY_OPT_TIMEOUT, &timeout);
        relay_setopt(sock, RELAY_OPT_SERVER, &server);
        relay_setopt(sock, RELAY_OPT_USER, "phone");
        relay_setopt(sock, RELAY_OPT_PASSWORD, password);
        relay_setopt(sock, RELAY_OPT_SCRAMBLE, &flag);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        return relay_bind(sock, reinterpret_cast<sockaddr *>(&any), sizeof any);
    }

    // One datagram from the relay socket, keepalives and acknowledgements
    // consumed on the way; its length or the error (negative).
    int receive(std::string *payload, sockaddr_in *peer)
    {
        // Bounded, so that a relay which keeps sending keepalives cannot hold the test here for
        // good.
        for (int i = 0; i < 20; i++) {
            pollfd p{relay_socket_no(sock), POLLIN, 0};
            // Silence for 3 s is reported as -EAGAIN, the value tests expect when nothing should
            // arrive.
            if (poll(&p, 1, 3000) <= 0)
                return -EAGAIN;
            char buf[2048];
            socklen_t l = sizeof *peer;
            ssize_t n = relay_recvfrom(sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(peer), &l);
            if (n >= 0) {
                payload->assign(buf, size_t(n));
                return int(n);
            }
            // EAGAIN here means a record was taken in that carried no payload, so the loop reads
            // on. Other errors go back negated, such as -EDOM.
            if (relay_get_last_error(sock) != EAGAIN)
                return -relay_get_last_error(sock);
        }
        return -EAGAIN;
    }
    // Takes whatever keepalive records wait on the UDP socket.
    void drain()
    {
        // Does not wait: it stops when nothing is queued. A payload also ends the loop, and is
        // lost, so call it where none is expected.
        char buf[64];
        pollfd p{relay_socket_no(sock), POLLIN, 0};
        while (poll(&p, 1, 0) > 0 && relay_recvfrom(sock, buf, sizeof buf, 0, nullptr, nullptr) < 0 &&
               relay_get_last_error(sock) == EAGAIN) {
        }
    }

    // Declared before relay and so destroyed after it: the process goes first, then the root that
    // holds its record.
    harness::Root root;
    harness::Process relay;
    relay_sock *sock = nullptr;
};

TEST_F(RelaySocket, HandshakesOfEachMethod)
{
    struct {
        const char *what;
        bool scramble;
        const char *method;
        const char *password;
        int error;  // of the bind, 0: bound
        const char *greeting, *chosen, *auth;
        bool keyed;
    } cases[] = {
        {"ZOQ offered and taken", true, "auto", "s3cret", 0, "greeting 0502db02", "method 219", "auth ok user=phone",
         true},
        {"ZOQ offered, user/password chosen", true, "2", "s3cret", 0, "greeting 0502db02", "method 2",
         "auth ok user=phone", false},
        {"user/password", false, "auto", "s3cret", 0, "greeting 050102", "method 2", "auth ok user=phone", false},
        {"no authentication chosen though not offered", false, "0", "wrong", 0, "greeting 050102", "method 0", "",
         false},
        {"ZOQ with a wrong password", true, "auto", "wrong", EACCES, "greeting 0502db02", "method 219",
         "auth refused user=phone", true},
        {"user/password with a wrong password", false, "auto", "wrong", EACCES, "greeting 050102", "method 2",
         "auth refused user=phone", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Lines left from the case before would satisfy recorded() at once, the listening line
        // among them.
        unlink(record().c_str());
        start_relay({"--method", c.method});
        int rc = open_relay(c.scramble, c.password);
        EXPECT_EQ(rc, c.error ? -1 : 0);
        EXPECT_EQ(relay_get_last_error(sock), c.error);
        EXPECT_TRUE(recorded(c.greeting));
        EXPECT_TRUE(recorded(c.chosen));
        // An empty auth means no line is looked for; its absence is not checked.
        if (*c.auth) {
            EXPECT_TRUE(recorded(c.auth));
        }
        EXPECT_EQ(records().find("s3cret"), std::string::npos);
        if (c.keyed) {
            EXPECT_NE(records().find("nonce "), std::string::npos);
            EXPECT_EQ(records().find(" key 00"), std::string::npos) << "the key byte is never 0";
        }
        if (rc == 0) {
            sockaddr_in bound{};
            socklen_t l = sizeof bound;
            ASSERT_EQ(relay_getsockname(sock, reinterpret_cast<sockaddr *>(&bound), &l), 0);
            EXPECT_EQ(bound.sin_addr.s_addr, htonl(INADDR_LOOPBACK)) << "the relay's address";
            EXPECT_GE(ntohs(bound.sin_port), 5000);

            // payloads cross the relay plain on both sides: a scrambling
            // client and the stand-in agree on the key byte
            UdpPeer peer;
            std::string sip = "REGISTER sip:x SIP/2.0\r\n\r\n";
            // The result counts the payload alone, without the header the socket puts in front.
            EXPECT_EQ(relay_sendto(sock, sip.data(), sip.size(), 0, reinterpret_cast<sockaddr *>(&peer.addr),
                                   sizeof peer.addr),
                      ssize_t(sip.size()));
            sockaddr_in relay_side{};
            // Also fills relay_side, without which the peer could not answer through the relay.
            EXPECT_EQ(peer.receive(&relay_side), sip);
            std::string answer = "SIP/2.0 200 OK\r\n\r\n";
            sendto(peer.fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr *>(&relay_side),
                   sizeof relay_side);
            std::string got;
            sockaddr_in from{};
            EXPECT_EQ(receive(&got, &from), int(answer.size()));
            EXPECT_EQ(got, answer);
            // The datagram itself came from the relay, so the peer's port can only stem from the
            // header inside it.
            EXPECT_EQ(from.sin_port, peer.addr.sin_port) << "the peer of the UDP header";
            // Has to follow receive(), whose relay_recvfrom calls take the relay's keepalives off
            // the socket.
            EXPECT_TRUE(recorded("udp ack")) << "the relay's own keepalive was acknowledged";
        }
        relay_close(sock);
        // If the next start_relay fails, TearDown finds null and not a closed socket.
        sock = nullptr;
        // Frees port 1080 for the relay of the next case.
        relay.stop();
    }
}

TEST_F(RelaySocket, SeventhUnansweredKeepaliveFailsAndAnAckResetsTheCount)
{
    start_relay({"--silent"});
    ASSERT_EQ(open_relay(true), 0);
    // Five go unanswered and the sixth, sent below, is answered, so the run stops one short of the
    // limit.
    for (int i = 1; i <= 5; i++)
        EXPECT_EQ(relay_keepalive(sock), 0) << "keepalive " << i;
    relay.signal(SIGUSR1);  // the relay answers again
    // A signal takes effect at some later moment; the record line shows that the relay has changed
    // over.
    ASSERT_TRUE(recorded("silent 0"));
    EXPECT_EQ(relay_keepalive(sock), 0);
    ASSERT_TRUE(recorded("udp keepalive", 6));
    std::string none;
    sockaddr_in from{};
    // This call is what takes the acknowledgement in and so resets the count. It then ends after 3
    // s of silence.
    EXPECT_EQ(receive(&none, &from), -EAGAIN) << "acknowledgements carry no payload";
    relay.signal(SIGUSR1);
    ASSERT_TRUE(recorded("silent 1"));
    // An acknowledgement still queued could reset the count in the middle of the next series.
    drain();
    // Six keepalives went out before. Had the count not been reset, the first one here would be
    // the seventh and fail.
    for (int i = 1; i <= 6; i++)
        EXPECT_EQ(relay_keepalive(sock), 0) << "keepalive " << i << " after the acknowledgement";
    EXPECT_EQ(relay_keepalive(sock), -1) << "the seventh in a row";
    // 5 + 1 + 7 = 13, so the keepalive that reports failure has been sent as well.
    EXPECT_TRUE(recorded("tcp keepalive", 13)) << "each keepalive goes on both paths";
}

TEST_F(RelaySocket, RefusesWrongStatesShortDatagramsAndStrangers)
{
    start_relay();
    sock = relay_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_NE(sock, nullptr);
    sockaddr_in addr{};
    socklen_t l = sizeof addr;
    // Before the bind there is no relay address to report. Sending is refused too, with a
    // different error.
    EXPECT_EQ(relay_getsockname(sock, reinterpret_cast<sockaddr *>(&addr), &l), -1);
    EXPECT_EQ(relay_get_last_error(sock), EINVAL);
    UdpPeer peer;
    EXPECT_EQ(relay_sendto(sock, "x", 1, 0, reinterpret_cast<sockaddr *>(&peer.addr), sizeof peer.addr), -1);
    EXPECT_EQ(relay_get_last_error(sock), ENOTTY);
    EXPECT_EQ(relay_socket(AF_INET6, SOCK_DGRAM, 0), nullptr);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    EXPECT_EQ(relay_setopt(sock, RELAY_OPT_SERVER, &v6), -1);
    EXPECT_EQ(relay_get_last_error(sock), EINVAL);
    EXPECT_EQ(relay_setopt(sock, 2, "x"), -1);
    // open_relay makes a socket of its own, so this one is closed first.
    relay_close(sock);
    sock = nullptr;

    ASSERT_EQ(open_relay(false), 0);
    drain();
    // Makes the relay send a datagram of 9 bytes. The SOCKS5 header for IPv4 takes 10: two
    // reserved, fragment, address type, four of address and two of port.
    relay.signal(SIGUSR2);
    std::string got;
    sockaddr_in from{};
    EXPECT_EQ(receive(&got, &from), -EDOM) << "9 bytes cannot hold the UDP header";

    // a stranger aims at the relay socket's own port with a forged header
    sockaddr_in local{};
    // getsockname both reads and writes the length, so it is set again.
    l = sizeof local;
    getsockname(relay_socket_no(sock), reinterpret_cast<sockaddr *>(&local), &l);
    // The port is what matters here; the address becomes loopback whatever the socket is bound to.
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string forged(10, '\0');
    // Byte 3 is the address type, 1 for IPv4, which makes the header well formed. A refusal must
    // then rest on who sent it and not on its shape.
    forged[3] = 1;
    forged += "INVITE sip:1001@x SIP/2.0\r\n\r\n";
    sendto(peer.fd, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr *>(&local), sizeof local);
    EXPECT_EQ(receive(&got, &from), -EAGAIN) << "only the relay reaches the socket";
}

} // namespace
