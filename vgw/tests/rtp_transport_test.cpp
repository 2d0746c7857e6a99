// The plain UDP and port-forward transports on real sockets in a network
// namespace of the test's own, against UDP peers on loopback.
#include "dsp_fixture.h"
#include "rtp_peer.h"
#include "rtp_transport.h"

#include "harness.h"
#include "netns.h"
#include "loop.h"
#include "options.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

using vgwtest::bytes;
using vgwtest::loopback;
using vgwtest::udp_peer;

// Collects what successive parser calls give for one option text, stop value included, so an
// expected list shows both the ports and how the list ended: 0 for an unset option, -1 for the end
// of a text. The bound of ten calls keeps a parser that never stops from hanging the test; its
// overlong list then fails the comparison.
std::vector<int> candidates(const char *text)
{
    std::vector<int> ports;
    // The cursor carries the position from one call to the next, so it lives outside the loop, and
    // the same text is passed each time.
    rtp_port_cursor cursor;
    for (int i = 0; i < 10; i++) {
        int p = rtp_port_range_parse(text, &cursor);
        ports.push_back(p);
        if (p <= 0)
            break;
    }
    return ports;
}

TEST(RtpPortList, CandidatesOfTheOptionText)
{
    // A range offers only ports whose odd neighbour is also inside it, while a port listed alone
    // needs no range around it. Numbers follow the C prefixes: 0x1388 is 5000 and 012000 is octal
    // for 5120. Bad text ends the list where it stands, so "9000 x" still gives 9000 first.
    struct Case {
        const char *text;
        std::vector<int> ports;
    } cases[] = {
        {nullptr, {0}},
        {"10000-10005", {10000, 10002, 10004, -1}},
        {"10000-10004", {10000, 10002, -1}},  // 10004 has no 10005 inside the range
        {"5004, 6000", {5004, 6000, -1}},
        {"0x1388;012000:7001", {5000, 5120, 7001, -1}},
        {"7000-7001 8000", {7000, 8000, -1}},
        {"9000-", {-1}},
        {"9000 x", {9000, -1}},
        {"-5", {-1}},
        {"70000", {-1}},
        {"", {-1}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(candidates(c.text), c.ports) << (c.text ? c.text : "(unset)");
}

// Every transport a test makes goes through make(), which records it, so TearDown can release it
// even when an assertion ends the test early.
class RtpTransport : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip here leaves out the test body, but TearDown still runs; the list is then empty.
        if (!harness::enter_network_namespace())
            GTEST_SKIP() << "no network namespace";
    }
    void TearDown() override
    {
        // Release also covers transports that a test has already closed, since close leaves them
        // in the list.
        for (auto *t : made)
            t->ops->release(t);
        // Options are global to the process; without this, one test's --rtp-port or --rc4-key
        // would reach the next.
        app_opt_clear();
    }
    // The ops table serves only to choose the constructor: the address of rtpudp_ops gives the
    // plain transport, any other table the port-forward one.
    rtp_transport *make(const rtp_transport_ops *ops = &rtpudp_ops)
    {
        rtp_transport *t = ops == &rtpudp_ops ? rtpudp_create() : rtppfw_create();
        made.push_back(t);
        return t;
    }
    rtp_transport *opened(uint32_t mode = 3)
    {
        rtp_transport *t = make();
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a
        // function that returns one. The transport comes back even if the open failed.
        EXPECT_EQ(t->ops->open(t, mode), 0);
        return t;
    }
    // In order of creation, so made[0] is the first transport of the test.
    std::vector<rtp_transport *> made;
};

TEST_F(RtpTransport, OpensTakePairsOfTheRangeUntilItIsUsedUp)
{
    // Six ports hold three pairs: 10000/10001, 10002/10003 and 10004/10005.
    vgwtest::set_options({"--rtp-port=10000-10005"});
    for (int p : {10000, 10002, 10004}) {
        // Each transport stays open, which is what pushes the next open on to the following pair.
        rtp_transport *t = opened();
        EXPECT_EQ(vgwtest::bound_port(t->rtp_fd), p);
        EXPECT_EQ(vgwtest::bound_port(t->rtcp_fd), p + 1);
        // The stored addresses keep ports in network byte order, unlike the number that bound_port
        // returns.
        EXPECT_EQ(ntohs(t->local_rtp.sin_port), p);
        EXPECT_EQ(ntohs(t->local_rtcp.sin_port), p + 1);
    }
    rtp_transport *full = make();
    // All three pairs are still held, so the fourth open has nothing to bind and must leave its
    // descriptor at -1.
    EXPECT_EQ(full->ops->open(full, 3), -EBUSY);
    EXPECT_EQ(full->rtp_fd, -1);

    // A list skips a taken pair; a closed transport frees its pair.
    vgwtest::set_options({"--rtp-port=10000 6000"});
    EXPECT_EQ(vgwtest::bound_port(opened()->rtp_fd), 6000);
    // made[0] holds 10000. Once it is closed, the next open finds the first entry of the list free
    // again, while 6000 is still taken.
    made[0]->ops->close(made[0]);
    EXPECT_EQ(made[0]->rtp_fd, -1);
    EXPECT_EQ(vgwtest::bound_port(opened()->rtp_fd), 10000);
}

TEST_F(RtpTransport, RandomPortsAreEvenFromFiveThousand)
{
    vgwtest::set_options({});
    // The transports stay open together, so each open must also find a pair that the earlier ones
    // do not hold.
    for (int i = 0; i < 20; i++) {
        rtp_transport *t = opened();
        int p = vgwtest::bound_port(t->rtp_fd);
        EXPECT_GE(p, 5000);
        EXPECT_EQ(p % 2, 0);
        EXPECT_EQ(vgwtest::bound_port(t->rtcp_fd), p + 1);
    }
}

TEST_F(RtpTransport, LocalAddressFollowsTheRemote)
{
    // This gateway address may show up only in the answers of the port-forward transport below,
    // not in those of the plain one.
    vgwtest::set_options({"--portfwd-gwaddr=192.0.2.7"});
    ASSERT_EQ(portfwd_gateway_init(), 0);
    ASSERT_TRUE(harness::sh("ip link add v0 type veth peer name v1 && ip addr add 10.9.0.1/24 dev v0 && "
                            "ip link set v0 up && ip link set v1 up"));
    sockaddr_in rtp{}, rtcp{};
    sockaddr_in routed = loopback(4000, "10.9.0.2");
    sockaddr_in far = loopback(4000, "192.0.2.99"), lo = loopback(4002), lo_rtcp = loopback(4003);

    rtp_transport *plain = opened();
    EXPECT_EQ(plain->ops->get_local_addr(plain, &rtp, &rtcp), -EAGAIN) << "no remote address yet";
    // Only the remote RTCP address known (as voipd opens): routed by it.
    ASSERT_EQ(plain->ops->set_remote_addr(plain, nullptr, &lo_rtcp), 0);
    ASSERT_EQ(plain->ops->get_local_addr(plain, &rtp, &rtcp), 0);
    EXPECT_STREQ(inet_ntoa(rtp.sin_addr), "127.0.0.1");
    EXPECT_EQ(rtp.sin_port, plain->local_rtp.sin_port);
    EXPECT_EQ(rtcp.sin_port, plain->local_rtcp.sin_port);
    // Both result pointers may be null; the return code alone then tells whether an address can be
    // given.
    EXPECT_EQ(plain->ops->get_local_addr(plain, nullptr, nullptr), 0);
    // The remote RTP address goes first for RTP, the RTCP address for RTCP.
    ASSERT_EQ(plain->ops->set_remote_addr(plain, &routed, nullptr), 0);
    ASSERT_EQ(plain->ops->get_local_addr(plain, &rtp, &rtcp), 0);
    EXPECT_STREQ(inet_ntoa(rtp.sin_addr), "10.9.0.1");
    // The null passed for RTCP left the earlier loopback address in place, so the two answers now
    // differ.
    EXPECT_STREQ(inet_ntoa(rtcp.sin_addr), "127.0.0.1");
    EXPECT_EQ(ntohs(rtp.sin_port), vgwtest::bound_port(plain->rtp_fd));
    // A far address that no interface of the namespace routes to.
    ASSERT_EQ(plain->ops->set_remote_addr(plain, &far, &far), 0);
    EXPECT_EQ(plain->ops->get_local_addr(plain, &rtp, nullptr), -EHOSTUNREACH);

    rtp_transport *forwarded = make(&rtppfw_ops);
    ASSERT_EQ(forwarded->ops->open(forwarded, 3), 0);
    ASSERT_EQ(forwarded->ops->set_remote_addr(forwarded, &far, nullptr), 0);
    ASSERT_EQ(forwarded->ops->get_local_addr(forwarded, &rtp, &rtcp), 0);
    // The same far address that the plain transport could not route to: here the gateway address
    // is reported, with the port the socket is really bound to.
    EXPECT_STREQ(inet_ntoa(rtp.sin_addr), "192.0.2.7");
    EXPECT_EQ(ntohs(rtp.sin_port), vgwtest::bound_port(forwarded->rtp_fd));
    ASSERT_EQ(forwarded->ops->set_remote_addr(forwarded, &lo, nullptr), 0);
    ASSERT_EQ(forwarded->ops->get_local_addr(forwarded, &rtp, &rtcp), 0);
    // A loopback peer gets the loopback address and not the gateway's. No RTCP remote was ever set
    // on this transport, so its RTCP answer rests on the RTP remote as well.
    EXPECT_STREQ(inet_ntoa(rtp.sin_addr), "127.0.0.1");
    EXPECT_STREQ(inet_ntoa(rtcp.sin_addr), "127.0.0.1");

    sockaddr_in v6{};
    // Only the RTCP address has the wrong family. The call must refuse the pair as a whole, so the
    // valid RTP address beside it is not stored and the far one remains.
    v6.sin_family = AF_INET6;
    EXPECT_EQ(plain->ops->set_remote_addr(plain, &lo, &v6), -EINVAL);
    EXPECT_EQ(plain->remote_rtp.sin_addr.s_addr, far.sin_addr.s_addr) << "nothing stored";
}

TEST_F(RtpTransport, RemoteAddressesMoveOnlyAsAllowed)
{
    vgwtest::set_options({});
    rtp_transport *t = opened(3 | 16);
    // second differs from first only in its port, while other_host has another address; the RTCP
    // checks below turn on that difference.
    udp_peer first, second, other_host("127.0.0.2");
    sockaddr_in to = loopback(first.port());
    ASSERT_EQ(t->ops->set_remote_addr(t, &to, &to), 0);
    int rtp_port = vgwtest::bound_port(t->rtp_fd), rtcp_port = vgwtest::bound_port(t->rtcp_fd);
    uint8_t buffer[4096];

    // RTP: the sender is noted, and becomes the remote only when latched.
    ASSERT_TRUE(second.send_to({1, 2, 3}, rtp_port));
    // The receive is repeated until the datagram has arrived; the result 3 is its length.
    ASSERT_TRUE(harness::eventually([&] { return t->ops->recv_rtp(t, buffer, sizeof buffer) == 3; }));
    EXPECT_EQ(t->rtp_sender.sin_port, second.addr.sin_port);
    uint8_t out[] = {9, 9};
    ASSERT_EQ(t->ops->send_rtp(t, out, 2), 2);
    EXPECT_EQ(first.receive(), bytes({9, 9}));
    // From here RTP goes to second, so its host is the one that RTCP senders are measured against.
    rtp_transport_latch_sender(t);
    ASSERT_EQ(t->ops->send_rtp(t, out, 2), 2);
    EXPECT_EQ(second.receive(), bytes({9, 9}));

    // RTCP: only from the host RTP goes to; its port is learnt.
    ASSERT_TRUE(other_host.send_to({7}, rtcp_port));
    ASSERT_TRUE(harness::eventually([&] { return t->ops->recv_rtcp(t, buffer, sizeof buffer) == -EAGAIN; }));
    EXPECT_EQ(t->remote_rtcp.sin_port, first.addr.sin_port);
    ASSERT_TRUE(second.send_to({7}, rtcp_port));
    // Accepting this packet moves the RTCP remote from first's port to second's, with no latch
    // call as RTP needed.
    ASSERT_TRUE(harness::eventually([&] { return t->ops->recv_rtcp(t, buffer, sizeof buffer) == 1; }));
    EXPECT_EQ(t->remote_rtcp.sin_port, second.addr.sin_port);
    EXPECT_EQ(t->ops->recv_rtcp(t, buffer, sizeof buffer), -EAGAIN);
}

TEST_F(RtpTransport, Rc4KeysEveryPacketAfresh)
{
    vgwtest::set_options({"--rc4-key=sesame"});
    // Both are opened under the same options and so share the key.
    rtp_transport *a = opened(), *b = opened();
    udp_peer tap;
    sockaddr_in to_tap = loopback(tap.port()), to_b = loopback(vgwtest::bound_port(b->rtp_fd));
    ASSERT_EQ(a->ops->set_remote_addr(a, &to_tap, nullptr), 0);
    const bytes plain = {0x80, 0, 0, 1, 'v', 'o', 'i', 'c', 'e'};
    bytes first, second;
    // Equal plain packets must look equal on the wire, which holds only if the key stream starts
    // anew for each one. A receiver can then decode any packet even when earlier ones were lost.
    for (bytes *seen : {&first, &second}) {
        // A copy is sent, so plain stays intact for the comparisons even if sending encrypts in
        // place.
        bytes packet = plain;
        ASSERT_EQ(a->ops->send_rtp(a, packet.data(), int(packet.size())), int(plain.size()));
        *seen = tap.receive();
    }
    EXPECT_EQ(first, second);
    EXPECT_NE(first, plain);
    ASSERT_TRUE(tap.send_to(first, ntohs(to_b.sin_port)));
    uint8_t buffer[64];
    // The length is kept outside the lambda because a successful receive takes the datagram off
    // the socket; it could not be read a second time.
    int n = 0;
    ASSERT_TRUE(harness::eventually([&] { return (n = b->ops->recv_rtp(b, buffer, sizeof buffer)) > 0; }));
    EXPECT_EQ(bytes(buffer, buffer + n), plain);
}

struct Calls {
    std::vector<int> bits;
};
// The context is the Calls object given to poll(), handed back as an untyped pointer.
void note_call(void *context, rtp_transport *, int bit) { static_cast<Calls *>(context)->bits.push_back(bit); }

TEST_F(RtpTransport, PollCallsTheEntryOfTheBit)
{
    vgwtest::set_options({});
    rtp_transport *t = opened();
    Calls calls;
    udp_peer peer;
    // Both read events are registered but only RTCP gets a packet, so a mix-up of table entries
    // would show in the first recorded bit.
    ASSERT_EQ(t->ops->poll(t, RTP_POLL_RTP_READ | RTP_POLL_RTCP_READ, &calls, note_call), 0);
    ASSERT_TRUE(peer.send_to({1}, vgwtest::bound_port(t->rtcp_fd)));
    ASSERT_TRUE(harness::eventually([&] {
        // Nothing else runs the event loop here, so each try has to turn it once itself.
        _app_schedule();
        return !calls.bits.empty();
    }));
    EXPECT_EQ(calls.bits[0], RTP_POLL_RTCP_READ);
    // A null callback removes the entry of the named bit only: RTCP's, at index 2, goes and RTP's,
    // at index 0, stays until the close.
    ASSERT_EQ(t->ops->poll(t, RTP_POLL_RTCP_READ, nullptr, nullptr), 0);
    EXPECT_EQ(t->poll_table[2].callback, nullptr);
    EXPECT_NE(t->poll_table[0].callback, nullptr);
    t->ops->close(t);
    EXPECT_EQ(t->poll_table[0].callback, nullptr);
    EXPECT_EQ(t->ops->open(t, 3), 0) << "a closed transport opens again";
}

TEST_F(RtpTransport, KindsAtStartUp)
{
    vgwtest::set_options({"--portfwd-gwaddr=192.0.2.7"});
    // A successful init leaves its choice in the global rtp_transport_factory, which is compared
    // with the constructor of each kind.
    EXPECT_EQ(rtp_transport_init(0, 2), 0);
    EXPECT_EQ(rtp_transport_factory, rtpudp_create);
    EXPECT_EQ(rtp_transport_init(1, 2), 0);
    EXPECT_EQ(rtp_transport_factory, rtppfw_create);
    for (int type : {2, 3, 4, -1})
        EXPECT_EQ(rtp_transport_init(type, 2), -1) << type;
}

}  // namespace
