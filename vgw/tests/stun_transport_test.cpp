// The STUN transport: the Binding Requests of its socket pairs against a
// mute server and a forger, the probes towards a peer on a far host with
// their time-to-live, media held back meanwhile, and the mapped address
// that coturn and stun-server report behind a masquerading router. Then
// vgw itself behind that router, seen by tshark on both sides of it, with
// GStreamer as the peer outside.
#include "dsp_fixture.h"
#include "far_host.h"
#include "gst_peer.h"
#include "rtp_peer.h"
#include "rtp_stun.h"
#include "rtp_transport.h"

#include "control_client.h"
#include "fields.h"
#include "vgwproto.h"

#include "stun.h"

#include "clock.h"
#include "harness.h"
#include "loop.h"
#include "netns.h"
#include "options.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vgwtest::bytes;
using vgwtest::udp_peer;

// A received packet with its sender. ttl stays -1 unless an IP_TTL control message fills it in, so
// a missing time-to-live cannot pass for the 4 or 255 the tests look for; the mute-server test
// fills data and from through udp_peer and leaves ttl alone.
struct datagram {
    bytes data;
    sockaddr_in from{};
    int ttl = -1;
};

// A UDP socket that also reports each datagram's time-to-live.
struct ttl_peer : udp_peer {
    // IP_RECVTTL makes the kernel attach the time-to-live to what recvmsg returns. Without it
    // next() would still deliver the data, with ttl at -1.
    explicit ttl_peer(const char *host) : udp_peer(host)
    {
        int on = 1;
        setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
    }
    // Waits up to wait_ms for one datagram and fills d from it. A timeout, a poll error and a
    // failed recvmsg all return false, so a caller can drain the socket by looping until then. ttl
    // is written only when a control message carries it; otherwise d keeps its former value.
    bool next(datagram &d, int wait_ms) const
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0)
            return false;
        unsigned char buf[2048], control[256];
        iovec iov{buf, sizeof buf};
        msghdr m{};
        m.msg_name = &d.from;
        m.msg_namelen = sizeof d.from;
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        ssize_t n = recvmsg(fd, &m, 0);
        if (n < 0)
            return false;
        d.data.assign(buf, buf + n);
        // The time-to-live arrives as an int among the control messages. memcpy takes it out
        // because CMSG_DATA need not be aligned for an int.
        for (cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL)
                memcpy(&d.ttl, CMSG_DATA(c), sizeof d.ttl);
        return true;
    }
};

// coturn as a plain STUN server on 10.98.2.1:3478.
std::vector<std::string> coturn(const harness::Root &root)
{
    // The pid file goes under the test's own root, and the log to stdout. No configuration file is
    // read (-n), so these arguments alone decide where the server listens.
    return {"/usr/bin/turnserver", "-n",       "--stun-only",       "--listening-ip=10.98.2.1",
            "--listening-port=3478", "--no-cli", "--no-tls",          "--no-dtls",
            "--log-file=stdout",     "--pidfile=" + root.at("/tmp/turn.pid")};
}

// Tests of the transport called directly, inside this process. Each sets the options first, then
// calls rtp_transport_init, then opens a transport on the socket pair made there, and runs the
// loop by hand with _app_schedule where timers or answers matter.
class StunTransport : public ::testing::Test {
protected:
    // Transports that TearDown releases, so a test that an ASSERT ends early leaves none behind. A
    // test that calls the factory itself must add its transport here.
    std::vector<rtp_transport *> made;

    void SetUp() override
    {
        if (!harness::enter_network_namespace())
            GTEST_SKIP() << "no network namespace";
    }
    // Runs after a skipped SetUp too, when the list is still empty. The clock and the options
    // outlive the fixture, so both are put back here for the next test.
    void TearDown() override
    {
        for (rtp_transport *t : made)
            t->ops->release(t);
        app_clock_freeze(false);
        app_opt_clear();
    }
    // The transport is listed before it is opened, so it is released even if open fails. EXPECT is
    // used because ASSERT cannot return from a function with a result.
    rtp_transport *opened()
    {
        rtp_transport *t = rtp_transport_factory();
        made.push_back(t);
        EXPECT_EQ(t->ops->open(t, 3), 0);
        return t;
    }
    // Builds the 32 bytes of a Binding Response: a 20-byte header and one MAPPED-ADDRESS
    // attribute. The header's length field 0x000c is 12, the 4 bytes of attribute header plus 8 of
    // value. The request must have at least 20 bytes, since its id is copied from them.
    static bytes binding_response(const bytes &request, const sockaddr_in &mapped)
    {
        bytes r = {0x01, 0x01, 0x00, 0x0c};
        r.resize(20);
        // Bytes 4 to 19 are the transaction id, by which an answer is matched to its request.
        // Passing an older request here gives a well-formed answer with the wrong id.
        std::copy(request.begin() + 4, request.begin() + 20, r.begin() + 4);
        // Port and address are already in network order in the sockaddr, so their bytes are copied
        // as they lie in memory, without ntohs.
        const uint8_t *port = reinterpret_cast<const uint8_t *>(&mapped.sin_port);
        const uint8_t *addr = reinterpret_cast<const uint8_t *>(&mapped.sin_addr.s_addr);
        bytes attr = {0x00, 0x01, 0x00, 0x08, 0x00, 0x01, port[0], port[1], addr[0], addr[1], addr[2], addr[3]};
        r.insert(r.end(), attr.begin(), attr.end());
        return r;
    }
};

// Goes through the life of a mapped address: unknown after an unanswered start-up, still unknown
// after two kinds of wrong answer, and known once the server itself answers the refresh.
TEST_F(StunTransport, AMuteServerGetsTenRequestsPerSocketAndOnlyItsOwnAnswerCounts)
{
    udp_peer server("127.0.0.1");
    udp_peer forger("127.0.0.1");
    vgwtest::set_options({"--stun-server=127.0.0.1:" + std::to_string(server.port())});
    ASSERT_EQ(rtp_transport_init(3, 1), 0) << "start-up goes on without answers";

    std::vector<datagram> requests;
    datagram d;
    // The loop has not been run yet, so these are the requests of rtp_transport_init, waiting in
    // the server's socket. 200 ms without another one ends the count.
    while (true) {
        d.data = server.receive(200, &d.from);
        if (d.data.empty())
            break;
        requests.push_back(d);
    }
    ASSERT_EQ(requests.size(), 20u) << "10 for the RTP and 10 for the RTCP socket";
    for (const datagram &r : requests) {
        // 28 bytes are the 20-byte header and 8 bytes of attributes; the type 0x0001 checked below
        // is a Binding Request.
        EXPECT_EQ(r.data.size(), 28u);
        EXPECT_EQ(r.data[0], 0x00);
        EXPECT_EQ(r.data[1], 0x01);
    }
    rtp_transport *t = opened();
    sockaddr_in local{};
    EXPECT_EQ(t->ops->get_local_addr(t, &local, nullptr), -EAGAIN) << "no mapped address yet";
    // Closed but not released: the same object is opened again below, once before and once after
    // the true answer.
    t->ops->close(t);

    // The next refresh (30 s of a frozen clock) asks again; a forged answer
    // and one with another id change nothing, the server's own does.
    app_clock_freeze(true);
    // Steps the frozen clock to the refresh in one go; _app_schedule then runs the timer that has
    // become due. No real 30 s pass.
    app_clock_advance(30000);
    _app_schedule();
    std::vector<datagram> refresh;
    // One request is expected from each of the two sockets. The sender's port is kept with it,
    // because the answers must go back to that port.
    while (refresh.size() < 2) {
        d.data = server.receive(2000, &d.from);
        ASSERT_FALSE(d.data.empty());
        refresh.push_back(d);
    }
    // Both use port 40000 but different addresses, so an accepted forgery would show in the
    // address. The port of mapped is replaced before it is sent.
    sockaddr_in mapped = vgwtest::loopback(40000, "192.0.2.7");
    sockaddr_in forged = vgwtest::loopback(40000, "198.51.100.9");
    // Each wrong answer fails on one point alone: stale comes from the real server with the id of
    // a start-up request, fake has the current id but comes from the forger's port. If either
    // check were dropped, the address would become known.
    for (const datagram &r : refresh) {
        bytes stale = binding_response(requests.front().data, forged);
        bytes fake = binding_response(r.data, forged);
        ASSERT_TRUE(server.send_to(stale, ntohs(r.from.sin_port)));
        ASSERT_TRUE(forger.send_to(fake, ntohs(r.from.sin_port)));
    }
    // 20 rounds of 5 ms give the answers 100 ms of real time to arrive and be read, while the
    // frozen clock stands still and brings no further refresh.
    for (int i = 0; i < 20; i++)
        _app_schedule(), usleep(5000);
    ASSERT_EQ(t->ops->open(t, 3), 0);
    EXPECT_EQ(t->ops->get_local_addr(t, &local, nullptr), -EAGAIN);
    t->ops->close(t);
    for (const datagram &r : refresh) {
        // The port tells the two sockets apart whichever request came first: an even local port
        // maps to 60000 and an odd one to 60001. From port 5004, for instance, the answer says
        // 60000, from 5005 it says 60001.
        mapped.sin_port = htons(uint16_t(60000 + ntohs(r.from.sin_port) % 2));
        ASSERT_TRUE(server.send_to(binding_response(r.data, mapped), ntohs(r.from.sin_port)));
    }
    for (int i = 0; i < 20; i++)
        _app_schedule(), usleep(5000);
    ASSERT_EQ(t->ops->open(t, 3), 0);
    sockaddr_in rtcp{};
    // Success now needs both answers in place, and the two ports checked below show that neither
    // was stored for the wrong socket.
    ASSERT_EQ(t->ops->get_local_addr(t, &local, &rtcp), 0);
    EXPECT_EQ(local.sin_addr.s_addr, inet_addr("192.0.2.7"));
    EXPECT_EQ(ntohs(local.sin_port), 60000);
    EXPECT_EQ(ntohs(rtcp.sin_port), 60001);
}

// Steps the frozen clock through 3 s in 50 ms steps, trying to send one RTP packet in each and
// sorting what reaches the peer into probes and media. No STUN answer ever comes, so media does
// not depend on a mapped address.
TEST_F(StunTransport, ProbesWithTtl4ThenMediaWithTtl255AndAPeerSpeakingFirstEndsTheWait)
{
    vgwtest::far_host far;
    ASSERT_TRUE(far.make());
    udp_peer server("127.0.0.1");  // mute
    vgwtest::set_options({"--stun-server=127.0.0.1:" + std::to_string(server.port())});
    ASSERT_EQ(rtp_transport_init(3, 1), 0);
    ttl_peer peer("10.99.0.1");
    app_clock_freeze(true);

    struct Case {
        const char *name;
        bool peer_speaks;
    } cases[] = {{"the peer waits", false}, {"the peer speaks first", true}};
    // Made without opened(), because each case opens and closes the transport itself.
    rtp_transport *t = rtp_transport_factory();
    made.push_back(t);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(t->ops->open(t, 3), 0);
        ASSERT_EQ(t->ops->set_remote_addr(t, &peer.addr, nullptr), 0);
        // A 12-byte RTP header (version 2, payload type 0, sequence number 1, timestamp 160) and
        // one byte of payload. Its 13 bytes cannot be mistaken for a 2-byte probe.
        bytes rtp = {0x80, 0x00, 0x00, 0x01, 0, 0, 0, 160, 1, 2, 3, 4, 0xd5};
        int probes = 0, held = 0, first_sent_at = -1;
        std::vector<int> ttls;
        bytes before = rtp;
        // Sent before the clock has moved at all. A return of 0 means the packet was held back
        // rather than sent. A copy is passed, so the packet kept in rtp stays the same for later
        // steps.
        EXPECT_EQ(t->ops->send_rtp(t, before.data(), int(before.size())), 0) << "held before the first probe";
        held++;
        // 60 steps cover 3000 ms, more than the 41 probes need at 50 ms each, so the count also
        // shows that probing stops by itself.
        for (int step = 0; step < 60; step++) {
            app_clock_advance(50);
            _app_schedule();
            datagram d;
            // Reads until 5 ms pass in silence. A packet sent at the end of one step is read in
            // the next, and the last one of the first case turns up in the second, where it just
            // adds another 255 to the list.
            while (peer.next(d, 5)) {
                if (d.data == bytes{'h', 'a'}) {
                    probes++;
                    EXPECT_EQ(d.ttl, 4);
                } else {
                    ttls.push_back(d.ttl);
                }
            }
            // The peer's packet has to be read and its sender latched before the send further
            // down, so media is expected to go out in this very step.
            if (c.peer_speaks && step == 5) {
                ASSERT_TRUE(peer.send_to(rtp, vgwtest::bound_port(t->rtp_fd)));
                uint8_t buf[64];
                // Waits for delivery first, so that recv_rtp finds the packet there.
                pollfd p{t->rtp_fd, POLLIN, 0};
                ASSERT_EQ(poll(&p, 1, 1000), 1);
                ASSERT_GT(t->ops->recv_rtp(t, buf, sizeof buf), 0);
                rtp_transport_latch_sender(t);  // the RTP session accepted it
            }
            bytes packet = rtp;
            int n = t->ops->send_rtp(t, packet.data(), int(packet.size()));
            if (n == 0)
                held++;
            else if (first_sent_at < 0)
                first_sent_at = step;
        }
        if (c.peer_speaks) {
            // At one probe a step, steps 0 to 5 give 6. A count near 41 would mean that the peer's
            // packet did not end the probing.
            EXPECT_LT(probes, 10);
            EXPECT_EQ(first_sent_at, 5);
        } else {
            EXPECT_EQ(probes, 41);
            // The 30 are the packet before the loop and those of 29 steps. With steps 0 to 28
            // held, the first packet leaves in step 29, after 30 advances of 50 ms, while probes
            // still go on until the 41st.
            EXPECT_EQ(held, 30) << "about 1.5 s of media held back";
        }
        // Without this an empty list would pass the loop below unchecked.
        ASSERT_FALSE(ttls.empty());
        for (int ttl : ttls)
            EXPECT_EQ(ttl, 255);
        t->ops->close(t);  // the next case reopens the same pair, its probes from 0
    }
}

// Sets two remote addresses in turn on one open transport: first a hold, then a peer on loopback.
// Both name the port of the same socket, so whatever is sent in either phase can be seen there.
TEST_F(StunTransport, AHoldOrAPeerOnThePhoneSendsNoProbes)
{
    udp_peer server("127.0.0.1");
    vgwtest::set_options({"--stun-server=127.0.0.1:" + std::to_string(server.port())});
    ASSERT_EQ(rtp_transport_init(3, 1), 0);
    app_clock_freeze(true);
    udp_peer near("127.0.0.1");
    rtp_transport *t = opened();
    sockaddr_in hold = vgwtest::loopback(near.port(), "0.0.0.0");
    for (const sockaddr_in &remote : {hold, near.addr}) {
        ASSERT_EQ(t->ops->set_remote_addr(t, &remote, &remote), 0);
        // 250 ms, time enough for five probes towards a far peer.
        for (int i = 0; i < 5; i++)
            app_clock_advance(50), _app_schedule();
        bytes packet = {0x80, 0, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4};
        int n = t->ops->send_rtp(t, packet.data(), int(packet.size()));
        if (remote.sin_addr.s_addr == htonl(INADDR_ANY)) {
            EXPECT_EQ(n, 0) << "a hold sends nothing";
            sockaddr_in local{};
            EXPECT_EQ(t->ops->get_local_addr(t, &local, nullptr), -EAGAIN) << "the mapped address is kept (unknown here)";
        } else {
            EXPECT_EQ(n, int(packet.size()));
            sockaddr_in local{};
            ASSERT_EQ(t->ops->get_local_addr(t, &local, nullptr), 0);
            // For a peer on the phone the transport gives its own loopback address and the bound
            // port of the socket. That needs no answer from the STUN server, which stays mute
            // here.
            EXPECT_EQ(local.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
            EXPECT_EQ(ntohs(local.sin_port), vgwtest::bound_port(t->rtp_fd));
        }
    }
    // Datagrams queue in order, so this first one being the RTP packet shows that neither the hold
    // nor the near peer was sent a probe before it.
    EXPECT_EQ(near.receive(300), (bytes{0x80, 0, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4})) << "no probe before the packet";
}

// The phone behind a masquerading router: the mapped address is the router's.
TEST_F(StunTransport, MappedAddressIsTheRoutersBehindAMasqueradingRouter)
{
    harness::Root root;
    vgwtest::nat_router nat;
    ASSERT_TRUE(nat.make());
    struct Case {
        const char *name;
        std::vector<std::string> argv;
    } cases[] = {
        {"coturn", coturn(root)},
        {"stun-server", {"/usr/sbin/stund", "-h", "10.98.2.1", "-a", "10.98.2.2"}},
    };
    // Both servers use port 3478 on the same address, so the first must be stopped before the
    // second can bind.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        harness::Process server = nat.start_outside(root, c.argv, "stun");
        // The transport must not start before the server listens, or its first requests would go
        // unanswered.
        ASSERT_TRUE(harness::eventually([&] { return nat.bound_outside("udp", 3478); }, 10000ms));
        // No port is given here, and the servers listen on 3478, so this also covers the default
        // port.
        vgwtest::set_options({"--stun-server=10.98.2.1"});
        ASSERT_EQ(rtp_transport_init(3, 1), 0);
        rtp_transport *t = opened();
        sockaddr_in rtp{}, rtcp{};
        // The address is there without a run of the loop, so the answers were taken in during
        // rtp_transport_init.
        ASSERT_EQ(t->ops->get_local_addr(t, &rtp, &rtcp), 0);
        EXPECT_EQ(rtp.sin_addr.s_addr, inet_addr("10.98.2.254")) << "the router's address, not 10.98.1.1";
        EXPECT_EQ(rtcp.sin_addr.s_addr, inet_addr("10.98.2.254"));
        // The router is free to choose the outside port, so the test asks only that there is one.
        EXPECT_NE(rtp.sin_port, 0);
        server.stop();
    }
}

// One datagram as tshark saw it.
struct seen {
    double time;
    std::string src, dst;
    // length is the UDP payload without its 8-byte header: 2 for a probe, 28 for a Binding
    // Request.
    int sport, dport, ttl, length;
};

// tshark on one interface of this namespace or of the outside host; ready
// once a datagram to the discard port of the outside host shows.
class Capture : public vgwtest::field_capture {
public:
    Capture(const harness::Root &root, const vgwtest::nat_router &nat, bool outside, const std::string &name)
        : field_capture(root, name)
    {
        // The order of the -e fields is the order of the indices in to(): time, source,
        // destination, two ports, time-to-live, length. -l flushes after each packet, so a waiting
        // test sees new lines at once.
        std::vector<std::string> argv = {"/usr/bin/tshark", "-n", "-l", "-i", outside ? "so0" : "ph0", "-f", "udp",
                                         "-T", "fields", "-E", "separator=,", "-e", "frame.time_epoch", "-e", "ip.src",
                                         "-e", "ip.dst", "-e", "udp.srcport", "-e", "udp.dstport", "-e", "ip.ttl",
                                         "-e", "udp.length"};
        process_ = outside ? nat.start_outside(root, argv, name) : root.start(argv, {}, name);
        udp_peer probe("10.98.1.1");
        // tshark misses what passes before it has begun to capture, and the tests count packets
        // exactly. So a datagram is sent every 50 ms until one shows up, for at most 20 s. It
        // crosses the router and serves captures on either side; port 9 keeps it out of the other
        // counts.
        ready_ = harness::eventually([&] {
            probe.send_to({'?'}, 9, "10.98.2.2");
            usleep(50000);
            return !to(9).empty();
        }, 20s);
    }
    // Reads the whole output again on each call, so the list grows while tshark runs. Lines
    // without exactly seven fields are skipped, which keeps f[0] to f[6] valid.
    std::vector<seen> to(int port) const
    {
        std::vector<seen> list;
        for (const std::vector<std::string> &f : lines(',')) {
            if (f.size() == 7 && atoi(f[4].c_str()) == port)
                list.push_back({std::stod(f[0]), f[1], f[2], atoi(f[3].c_str()), port, atoi(f[5].c_str()),
                                atoi(f[6].c_str()) - 8});
        }
        return list;
    }
};

// vgw with the STUN transport behind the masquerading router, devsim's two
// DSPs, and captures on the phone's side and on the outside host.
class VgwStun : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the gateway goes first, then the STUN server and
    // devsim, and the root that they all run in goes last.
    harness::Root root;
    vgwtest::nat_router nat;
    harness::Devsim devsim{root, {"/dev/vpdsp0:/dev/vpdsp", "/dev/vpdsp1"}};
    harness::Process stun_server;
    harness::Process gw;

    void SetUp() override
    {
        if (!harness::enter_network_namespace())
            GTEST_SKIP() << "no network namespace";
        ASSERT_TRUE(nat.make());
        ASSERT_TRUE(devsim.ready());
    }
    // Returns once the port is bound, so a request sent after that finds the server.
    void start_coturn()
    {
        stun_server = nat.start_outside(root, coturn(root), "coturn");
        ASSERT_TRUE(harness::eventually([&] { return nat.bound_outside("udp", 3478); }, 10s));
    }
    void start_vgw(const std::string &channels, const std::vector<std::string> &env = {})
    {
        // The control socket comes only once the pool of socket pairs is
        // built: a client never finds the transport unready.
        gw = root.start({"vgw", "--transport", "stun", "--stun-server", "10.98.2.1", "--channels", channels}, env);
        ASSERT_TRUE(root.wait_for("/tmp/vgw0", 20s)) << log();
        std::string seen = log();
        size_t pairs = 0;
        // One log line stands for one socket pair, and there must be as many pairs as channels.
        // The search resumes one character past the last hit, or it would find the same line
        // forever.
        for (size_t at = seen.find("create rtpsock:"); at != std::string::npos; at = seen.find("create rtpsock:", at + 1))
            pairs++;
        EXPECT_EQ(pairs, size_t(std::stoi(channels))) << seen;
    }
    std::string log() const { return root.read_file("/tmp/log/vgw.test.log"); }
    static media_fmt *ulaw()
    {
        // Static, because the caller gets a pointer to it.
        static media_fmt f{};
        f.name = const_cast<char *>("ulaw");
        return &f;
    }
};

constexpr int peer_port = 40000;

// GStreamer on the outside host as the peer: it hears the captured voice
// from the mapped address, and its answer comes in through the hole that
// the probes and the media keep open in the router.
TEST_F(VgwStun, ProbesWithTtl4ThenMediaWithTtl255FromTheMappedAddressAndThePeerIsHeard)
{
    bytes voice = vgwtest::make_voice(root, "/tmp/voice.ulaw");
    // 8000 bytes are one second of u-law at 8000 samples a second.
    ASSERT_EQ(voice.size(), 8000u);
    ASSERT_EQ(devsim.command("dsp vpdsp0 source samples /tmp/voice.ulaw").substr(0, 2), "ok");
    start_coturn();
    // Both captures run before vgw starts, so its first Binding Requests are in them as well.
    Capture phone(root, nat, false, "tshark-phone"), outside(root, nat, true, "tshark-outside");
    ASSERT_TRUE(phone.ready() && outside.ready());
    std::string received = root.at("/tmp/received.ulaw");
    harness::Process hear =
        nat.start_outside(root, vgwtest::gst_hearing(vgwtest::pcmu, "10.98.2.2", peer_port, received), "gst-recv");
    // The peer must be listening before the channel opens, or the first packets would find no
    // socket.
    ASSERT_TRUE(harness::eventually([&] { return nat.bound_outside("udp", peer_port); }, 20s));
    start_vgw("2");
    vgwtest::control_client c(root.at("/tmp/vgw0"));
    ASSERT_TRUE(c.connected());
    EXPECT_TRUE(harness::eventually([&] { return phone.to(3478).size() >= 4; }, 10s))
        << "a Binding Request from each of the four sockets";
    for (const seen &s : phone.to(3478))
        EXPECT_EQ(s.length, 28);
    bytes reply = c.ask(vgwtest::open_request(1, 3, ulaw(), vgwtest::loopback(peer_port, "10.98.2.2")));
    ASSERT_EQ(vgwtest::error_text(reply), "") << log();
    sockaddr_in mapped = vgwtest::local_rtp_of(reply);
    EXPECT_EQ(mapped.sin_addr.s_addr, inet_addr("10.98.2.254")) << "the router's address that coturn reported";
    // The request holds the channel as a 32-bit number and one byte for on. Success is answered by
    // a single byte, the request's code plus one.
    bytes enable = vgwtest::u32(1);
    enable.push_back(1);
    ASSERT_EQ(c.ask(vgwtest::request(VGW_OP_SET_CHANNEL_ENABLE, enable)), bytes{VGW_OP_SET_CHANNEL_ENABLE + 1});

    // Splits a capture by payload length: 2 bytes is a probe, anything else is media.
    auto media = [](const std::vector<seen> &all, bool probes) {
        std::vector<seen> some;
        for (const seen &s : all)
            if ((s.length == 2) == probes)
                some.push_back(s);
        return some;
    };
    // The probes last about 2 s; media from 1.5 s on, 50 packets a second.
    ASSERT_TRUE(harness::eventually([&] { return media(outside.to(peer_port), false).size() >= 100; }, 20s))
        << outside.to(peer_port).size() << log();
    // The RTP port and the RTCP port next to it are probed alike.
    for (int port : {peer_port, peer_port + 1}) {
        SCOPED_TRACE(port);
        std::vector<seen> probes = media(phone.to(port), true);
        ASSERT_EQ(probes.size(), 41u);
        for (const seen &p : probes)
            EXPECT_EQ(p.ttl, 4);
        // 41 probes have 40 gaps, 2.0 s at 50 ms. The checks allow 1.98 s to just under 6 s, so a
        // slow machine passes while a burst of probes does not.
        double span = probes.back().time - probes.front().time;
        // Seen on a busy machine: the capture's span short by up to 11 ms.
        EXPECT_GE(span, 40 * 0.050 - 0.02) << "50 ms apart";
        EXPECT_LT(span, 40 * 0.150);
        std::vector<seen> beyond = media(outside.to(port), true);
        ASSERT_EQ(beyond.size(), 41u) << "the router forwards them";
        // The router takes one off the time-to-live, so 4 on the phone's side is 3 outside, and
        // media goes from 255 to 254.
        EXPECT_EQ(beyond.front().ttl, 3);
        EXPECT_EQ(beyond.front().src, "10.98.2.254");
    }
    std::vector<seen> probes = media(phone.to(peer_port), true), rtp = media(phone.to(peer_port), false);
    // 30 probes have 29 gaps, 1.45 s, less 20 ms for the capture: media may start 1.43 s after the
    // first probe at the earliest.
    EXPECT_GE(rtp.front().time - probes.front().time, 29 * 0.050 - 0.02) << "media held back during 30 probes";
    for (const seen &p : rtp)
        EXPECT_EQ(p.ttl, 255);
    for (const seen &p : media(outside.to(peer_port), false)) {
        EXPECT_EQ(p.src, "10.98.2.254");
        // The router uses one outside port for the socket whether it talks to the STUN server or
        // to the peer. This is what makes the address from the Binding Response usable as the
        // peer's destination.
        EXPECT_EQ(p.sport, ntohs(mapped.sin_port)) << "the peer sees the mapped address";
        EXPECT_EQ(p.ttl, 254);
    }

    // devsim's voice in a loop: what GStreamer heard is one run of it.
    hear.signal(SIGINT);
    // The receiver has to end before the file is read, and also to free peer_port, from which the
    // sender below speaks.
    EXPECT_NE(hear.wait(10s), -1);
    std::string heard = root.read_file("/tmp/received.ulaw");
    ASSERT_GE(heard.size(), 160u * 50);
    std::string loop;
    // Hearing may start anywhere in the voice. Two extra rounds leave room for any start: with
    // 20000 bytes heard the loop grows to 40000, and a start at 7999 ends at 27999. A lost or
    // swapped packet would break the run and the search would fail.
    while (loop.size() < heard.size() + 2 * voice.size())
        loop.append(voice.begin(), voice.end());
    EXPECT_NE(loop.find(heard), std::string::npos) << "the captured bytes, " << heard.size() << " of them";

    // Taken before the peer speaks, so that anything played earlier is not compared.
    size_t mark = vgwtest::played_count(root, "vpdsp0");
    // The peer sends from the address and port that vgw and the router already know, to the mapped
    // address. From another port the router would have no matching entry.
    harness::Process speak = nat.start_outside(root,
                                               vgwtest::gst_speaking(vgwtest::pcmu, root.at("/tmp/voice.ulaw"),
                                                                     "10.98.2.254", ntohs(mapped.sin_port),
                                                                     "10.98.2.2", peer_port),
                                               "gst-send");
    EXPECT_NE(speak.wait(20s), -1);
    EXPECT_EQ(vgwtest::played_beyond(root, "vpdsp0", mark, voice.size()), voice) << "from the first packet" << log();
    EXPECT_TRUE(gw.running());
}

// A STUN server that never answers: ten requests per socket, the start-up
// goes on, a channel cannot open until a refresh (30 s of the scaled clock)
// is answered once the server is there.
TEST_F(VgwStun, AMuteServerLeavesTheMappedAddressUnknownUntilARefreshIsAnswered)
{
    Capture phone(root, nat, false, "tshark-phone");
    ASSERT_TRUE(phone.ready());
    // With the clock ten times as fast, the 30 s to a refresh take about 3 s, well inside the 20 s
    // waited below.
    start_vgw("1", {"PHONE_CLOCK_SCALE=10"});
    std::vector<seen> requests;
    // The lambda keeps its last snapshot in requests, which the checks below then use without
    // reading the capture again.
    ASSERT_TRUE(harness::eventually([&] { return (requests = phone.to(3478)).size() >= 20; }, 20s)) << log();
    for (size_t i = 0; i < 20; i++) {
        EXPECT_EQ(requests[i].length, 28);
        // Requests 0 to 9 are compared with the first and 10 to 19 with the eleventh, so the
        // sockets take turns in blocks of ten.
        EXPECT_EQ(requests[i].sport, requests[i < 10 ? 0 : 10].sport) << i << ": ten from each socket in turn";
    }
    // Seen on the phone's side, before the router rewrites ports: the RTCP socket is bound one
    // above the RTP socket.
    EXPECT_EQ(requests[10].sport, requests[0].sport + 1);

    vgwtest::control_client c(root.at("/tmp/vgw0"));
    ASSERT_TRUE(c.connected());
    bytes open = vgwtest::open_request(1, 1, ulaw(), vgwtest::loopback(peer_port, "10.98.2.2"));
    EXPECT_EQ(vgwtest::error_text(c.ask(open)), "operation failed") << "no mapped address yet";

    start_coturn();
    bytes reply;
    // The same request is repeated until a refresh has brought the mapped address. A refused open
    // must therefore leave the channel free to be tried again.
    EXPECT_TRUE(harness::eventually([&] {
        reply = c.ask(open);
        return vgwtest::error_text(reply).empty();
    }, 20s)) << vgwtest::error_text(reply) << log();
    EXPECT_EQ(vgwtest::local_rtp_of(reply).sin_addr.s_addr, inet_addr("10.98.2.254"));
}

} // namespace
