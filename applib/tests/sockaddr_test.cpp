/*
 * Checks the socket address helpers that parse, print, validate, compare and copy records. Each
 * test builds its records on the stack, so no socket is opened and the tests share no state. IPv4
 * is the family in full use; Unix-domain records show how the helpers treat another one, which
 * printing, ports and copying refuse while socklen and sockcmp still handle it.
 */
#include "sockaddr.h"

#include "inet_record.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/un.h>

namespace {

struct sockaddr_un unix_addr(const char *path)
{
    struct sockaddr_un un;
    // Zeroing first leaves a terminator behind a path cut to fit, and makes the unused bytes of
    // two records for the same path equal, which CompareWholeRecords relies on.
    std::memset(&un, 0, sizeof un);
    un.sun_family = AF_UNIX;
    std::strncpy(un.sun_path, path, sizeof un.sun_path - 1);
    return un;
}

TEST(SockAton, ParsesDottedAddressesWithOptionalPort)
{
    const struct {
        const char *text;
        int result;
        const char *host;
        int port;
    } cases[] = {
        {"10.0.0.1:5060", 0, "10.0.0.1", 5060},
        {"10.0.0.1", 0, "10.0.0.1", 0},
        {" 10.0.0.1", 0, "10.0.0.1", 0},
        {"1.2.3.4x", 0, "1.2.3.4", 0},
        {"255.255.255.255:65535", 0, "255.255.255.255", 65535},
        {"0.0.0.0:0", 0, "0.0.0.0", 0},
        {"10.0.0", -1, nullptr, 0},
        {"256.1.1.1", -1, nullptr, 0},
        {"1.2.3.-1", -1, nullptr, 0},
        {"1.2.3.4:70000", -1, nullptr, 0},
        {"1.2.3.4:65536", -1, nullptr, 0},
        {"1.2.3.4:", -1, nullptr, 0},
        {"1.2.3.4:-5", -1, nullptr, 0},
        {"1.2.3.4:99999999999999999999999", -1, nullptr, 0},
        {"1..2.3", -1, nullptr, 0},
        {"1,2.3.4", -1, nullptr, 0},
        {"host.example", -1, nullptr, 0},
        {"", -1, nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        struct sockaddr_in out;
        // The 0xaa fill makes bytes that the parser leaves unwritten, sin_zero included, show up
        // in the memcmp.
        std::memset(&out, 0xaa, sizeof out);
        socklen_t len = sizeof out;
        ASSERT_EQ(sock_aton(c.text, sa(&out), &len), c.result);
        EXPECT_EQ(len, sizeof out);
        if (c.result == 0) {
            struct sockaddr_in expected = inet(c.host, c.port);
            EXPECT_EQ(std::memcmp(&out, &expected, sizeof out), 0) << "padding must be zero";
        }
    }
}

TEST(SockAton, RefusesARecordShorterThanIpv4)
{
    struct sockaddr_in out;
    // One byte short of the 16 in a sockaddr_in, so even a well-formed address is refused.
    socklen_t len = 15;
    EXPECT_EQ(sock_aton("1.2.3.4", sa(&out), &len), -1);
}

TEST(SockNtopHost, PrintsAddressAndPortWhenSet)
{
    struct sockaddr_in a = inet("192.168.1.2", 0);
    EXPECT_STREQ(sock_ntop_host(sa(&a), sizeof a), "192.168.1.2");
    a = inet("192.168.1.2", 5060);
    EXPECT_STREQ(sock_ntop_host(sa(&a), sizeof a), "192.168.1.2:5060");
    struct sockaddr_un u = unix_addr("/tmp/x");
    EXPECT_EQ(sock_ntop_host(sa(&u), sizeof u), nullptr);
}

TEST(SockAddr, ValidityMulticastAndLengths)
{
    struct sockaddr_in a = inet("10.0.0.1", 0);
    struct sockaddr_un u = unix_addr("/tmp/x");
    EXPECT_EQ(is_valid_addr(sa(&a), 16), 1);
    // Length 0 passes where 15 fails, so 0 does not count as a short record; sockncpy takes a
    // source length of 0 the same way.
    EXPECT_EQ(is_valid_addr(sa(&a), 0), 1);
    EXPECT_EQ(is_valid_addr(sa(&a), 15), 0);
    EXPECT_EQ(is_valid_addr(sa(&u), sizeof u), 0);

    // The rows sit at the edges of the multicast range, whose first byte runs from 224 to 239.
    const struct {
        const char *host;
        int multicast;
    } groups[] = {{"224.0.0.1", 1}, {"239.255.255.255", 1}, {"223.255.255.255", 0}, {"240.0.0.1", 0}};
    for (const auto &g : groups) {
        struct sockaddr_in m = inet(g.host, 5004);
        EXPECT_EQ(is_multicast_addr(sa(&m), sizeof m), g.multicast) << g.host;
    }
    // A record that cannot be judged gives -1, not 0, so a caller that tests only for nonzero
    // would take it for multicast.
    EXPECT_EQ(is_multicast_addr(sa(&a), 15), -1);
    EXPECT_EQ(is_multicast_addr(sa(&u), sizeof u), -1);

    EXPECT_EQ(socklen(sa(&a)), 16u);
    EXPECT_EQ(socklen(sa(&u)), sizeof(struct sockaddr_un));
}

TEST(SockAddr, PortsOnlyForIpv4)
{
    struct sockaddr_in a = inet("10.0.0.1", 0);
    EXPECT_EQ(setsockport(sa(&a), 5060), 5060);
    EXPECT_EQ(getsockport(sa(&a)), 5060);
    EXPECT_EQ(ntohs(a.sin_port), 5060);
    struct sockaddr_un u = unix_addr("/tmp/x");
    struct sockaddr_un before = u;
    EXPECT_EQ(setsockport(sa(&u), 5060), -1);
    EXPECT_EQ(getsockport(sa(&u)), -1);
    EXPECT_EQ(std::memcmp(&u, &before, sizeof u), 0);
}

TEST(SockAddr, CompareWholeRecords)
{
    struct sockaddr_in a = inet("10.0.0.1", 5060);
    struct sockaddr_in b = inet("10.0.0.1", 5060);
    EXPECT_EQ(sockcmp(sa(&a), sa(&b)), 0);
    // This is the last of the 16 bytes, so a comparison of family, port and address alone would
    // miss it.
    b.sin_zero[7] = 1;
    EXPECT_NE(sockcmp(sa(&a), sa(&b)), 0);
    struct sockaddr_in low = inet("10.0.0.1", 5060), high = inet("10.0.0.2", 5060);
    EXPECT_LT(sockcmp(sa(&low), sa(&high)), 0);
    EXPECT_GT(sockcmp(sa(&high), sa(&low)), 0);

    struct sockaddr_un u1 = unix_addr("/tmp/a"), u2 = unix_addr("/tmp/a");
    EXPECT_EQ(sockcmp(sa(&u1), sa(&u2)), 0);
    u2.sun_path[100] = 'x';  // beyond the first 16 bytes
    EXPECT_NE(sockcmp(sa(&u1), sa(&u2)), 0);
    // Records of different families also give -1, which by its sign alone looks like "less".
    EXPECT_EQ(sockcmp(sa(&a), sa(&u1)), -1);
}

TEST(SockAddr, CopiesOnlyValidIpv4Records)
{
    struct sockaddr_in src = inet("10.1.2.3", 99);
    struct sockaddr_in dst;
    std::memset(&dst, 0, sizeof dst);
    EXPECT_EQ(sockcpy(sa(&dst), sa(&src)), 16);
    EXPECT_EQ(std::memcmp(&dst, &src, 16), 0);

    const struct {
        socklen_t dst_len, src_len;
        int result;
    } lengths[] = {{16, 16, 16}, {16, 0, 16}, {128, 16, 16}, {15, 16, -1}, {16, 15, -1}};
    for (const auto &l : lengths) {
        // Clearing sets the family to 0, so AF_INET can only be there afterwards if the copy took
        // place.
        std::memset(&dst, 0, sizeof dst);
        EXPECT_EQ(sockncpy(sa(&dst), l.dst_len, sa(&src), l.src_len), l.result)
            << l.dst_len << "/" << l.src_len;
        EXPECT_EQ(dst.sin_family == AF_INET, l.result == 16) << "copied only on success";
    }

    struct sockaddr_un u = unix_addr("/tmp/x");
    std::memset(&dst, 0, sizeof dst);
    EXPECT_EQ(sockcpy(sa(&dst), sa(&u)), -1);
    EXPECT_EQ(sockncpy(sa(&dst), 16, sa(&u), sizeof u), -1);
    EXPECT_EQ(dst.sin_family, 0);
}

} // namespace
