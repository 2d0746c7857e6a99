// RTP sessions over the plain UDP transport against a UDP peer on loopback:
// sequence validation, malformed packets, sources, RTCP and fast crypt.
#include "dsp_fixture.h"
#include "rtp_peer.h"
#include "rtp_session.h"

#include "fast_crypt.h"

#include "clock.h"
#include "harness.h"
#include "options.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using vgwtest::bytes;
using vgwtest::loopback;
using vgwtest::udp_peer;

// The bytes are widened before the shift: as a plain int, a first byte of 0x80 or more would not
// fit after << 24.
uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// A version 2 header of 12 bytes and a payload counting up from 0, 172 bytes by default. The
// payload's first byte is 0, which lets a test see where it begins after trimming.
bytes packet(uint16_t seq, uint32_t ts, uint32_t ssrc = 0x1234, int pt = 0, size_t payload = 160)
{
    bytes p = {0x80, uint8_t(pt), uint8_t(seq >> 8), uint8_t(seq), uint8_t(ts >> 24), uint8_t(ts >> 16),
               uint8_t(ts >> 8), uint8_t(ts), uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8),
               uint8_t(ssrc)};
    for (size_t i = 0; i < payload; i++)
        p.push_back(uint8_t(i));
    return p;
}

// Each test starts with one open session, aimed at two peers that stand for the far end's RTP and
// RTCP sockets.
class RtpSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!harness::enter_network_namespace())
            GTEST_SKIP() << "no network namespace";
        vgwtest::set_options({});
        peer = std::make_unique<udp_peer>();
        peer_rtcp = std::make_unique<udp_peer>();
        ASSERT_EQ(rtp_transport_init(0, 2), 0);
        s = rtp_session_create(1);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(rtp_session_open(s, 3), 0);
        sockaddr_in rtp = loopback(peer->port()), rtcp = loopback(peer_rtcp->port());
        ASSERT_EQ(rtp_session_set_remote_addr(s, &rtp, &rtcp), 0);
        // The session's ports are known only after the open. A test that replaces s has to read
        // rtp_port again, or deliver() sends to the old socket.
        rtp_port = vgwtest::bound_port(rtp_session_get_rtp_socket(s));
        rtcp_port = vgwtest::bound_port(rtp_session_get_rtcp_socket(s));
    }
    void TearDown() override
    {
        rtp_session_destroy(s);
        // The clock belongs to the process, so a test that froze it would stop it for the tests
        // that follow.
        app_clock_freeze(false);
        app_opt_clear();
    }
    // Sends `p` from `from` and receives it: rtp_recv's result.
    int deliver(const bytes &p, const udp_peer *from = nullptr)
    {
        EXPECT_TRUE((from ? from : peer.get())->send_to(p, rtp_port));
        // -EAGAIN means that nothing has arrived yet. Any other result ends the wait, 0 and the
        // negative ones for dropped packets included. If nothing comes at all, -EAGAIN is
        // returned.
        int n = -EAGAIN;
        EXPECT_TRUE(harness::eventually([&] { return (n = rtp_recv(s, buffer, sizeof buffer)) != -EAGAIN; }));
        return n;
    }
    bytes report()
    {
        rtp_statistics stats{};
        return report(stats);
    }
    // A full round: the session sends its report and the RTCP peer hands back the datagram. Tests
    // pass stats in to see the figures that go with the report block.
    bytes report(rtp_statistics &stats)
    {
        EXPECT_GT(rtcp_send(s, &stats), 0);
        return peer_rtcp->receive();
    }
    rtp_session *s = nullptr;
    // Made once the test is inside its network namespace.
    std::unique_ptr<udp_peer> peer, peer_rtcp;
    int rtp_port = 0, rtcp_port = 0;
    // Holds the packet last received by deliver(), for tests that look at its bytes.
    uint8_t buffer[RTP_RECV_BUFFER];
};

TEST_F(RtpSession, SequenceValidation)
{
    struct Case {
        const char *what;
        std::vector<uint16_t> seqs;
        std::vector<bool> delivered;
        uint32_t received;  // counted once the probation ended
    } cases[] = {
        {"a new source plays from its first packet, counts from its second", {100, 101, 102}, {1, 1, 1}, 2},
        {"a jump of 5000 is dropped until the next continues it", {10, 11, 12, 5012, 5013, 5014}, {1, 1, 1, 0, 1, 1}, 2},
        {"wrapping and reordering are taken", {65534, 65535, 0, 2, 1}, {1, 1, 1, 1, 1}, 4},
        {"out of order during probation starts it again", {7, 9, 10, 11}, {1, 1, 1, 1}, 2},
        {"reordered at the start: all played", {2, 0, 3, 1, 4}, {1, 1, 1, 1, 1}, 0},
    };
    uint32_t ssrc = 0x100;
    for (const auto &c : cases) {
        // Each case is a source of its own: two packets of it take over.
        for (size_t i = 0; i < c.seqs.size(); i++) {
            int n = deliver(packet(c.seqs[i], 160 * i, ssrc));
            // From the second case on, the session still holds the source of the case before and
            // drops the first packet of the new one with 0. Sending it once more makes the second
            // packet in a row, and the source changes. The first case has no earlier source and
            // needs no repeat.
            if (i == 0 && n == 0 && s->source.ssrc != ssrc)
                n = deliver(packet(c.seqs[i], 160 * i, ssrc));
            EXPECT_EQ(n > 0, c.delivered[i]) << c.what << ", packet " << i;
            if (c.delivered[i]) {
                // The 12-byte header and 160 bytes of payload.
                EXPECT_EQ(n, 172) << c.what;
            }
        }
        // The packet that begins a probation is not counted. In 10, 11, 12, 5012, 5013, 5014 the
        // jump starts the count again, leaving 5013 and 5014: 2, not 4. In 7, 9, 10, 11 the gap
        // makes 9 the new start, so 10 and 11 count. 2, 0, 3, 1, 4 has no two in a row and stays
        // at 0.
        EXPECT_EQ(s->source.received, c.received) << c.what;
        ssrc++;
    }
}

TEST_F(RtpSession, MalformedPacketsAreDroppedAndTrimmedOnesPlayed)
{
    bytes good = packet(1, 0);
    // Cuts a good packet to `length` and then sets single bytes, so the positions given have to
    // lie below that length.
    auto with = [&](std::initializer_list<std::pair<size_t, uint8_t>> changes, size_t length) {
        bytes p = good;
        p.resize(length);
        for (auto [at, value] : changes)
            p[at] = value;
        return p;
    };
    bytes ext = packet(1, 0);
    ext[0] |= 0x10;  // X: 4-byte extension header with 2 words, then payload
    bytes ext_body = {0xbe, 0xde, 0, 2, 1, 1, 1, 1, 2, 2, 2, 2};
    // The extension is 4 + 2 * 4 = 12 bytes between header and payload: 184 bytes are sent and 172
    // delivered.
    ext.insert(ext.begin() + 12, ext_body.begin(), ext_body.end());

    // The lengths just break or just keep the limits. 0x8f announces 15 CSRCs, so 12 + 60 bytes in
    // a packet of 13. An extension header needs 16 bytes and gets 14; 200 words need 816 and get
    // 40. The last byte of a padded packet is its pad count: 161 is more than the 160 of payload,
    // 4 leaves 168, and 160 leaves the bare header, which still counts as delivered.
    struct Case {
        const char *what;
        bytes p;
        int result;  // -5 dropped, else the delivered length
    } cases[] = {
        {"shorter than a header", bytes(good.begin(), good.begin() + 11), -5},
        {"version 1", with({{0, 0x40}}, 172), -5},
        {"CSRC list beyond the packet", with({{0, 0x8f}}, 13), -5},
        {"extension header cut", with({{0, 0x90}}, 14), -5},
        {"extension words beyond the packet", with({{0, 0x90}, {14, 0}, {15, 200}}, 40), -5},
        {"padding count 0", with({{0, 0xa0}, {171, 0}}, 172), -5},
        {"padding beyond the payload", with({{0, 0xa0}, {171, 161}}, 172), -5},
        {"padding of 4", with({{0, 0xa0}, {171, 4}}, 172), 168},
        {"padding of the whole payload", with({{0, 0xa0}, {171, 160}}, 172), 12},
        {"extension skipped", ext, 172},
    };
    // A source out of probation first.
    uint16_t seq = 1;
    for (; seq < 3; seq++)
        deliver(packet(seq, seq * 160));
    for (const auto &c : cases) {
        bytes p = c.p;
        // The table's packets were built with sequence 1, so the current number is written in
        // here. It moves on only after a delivered packet; a dropped one leaves no gap for the
        // next. A packet too short for the field is sent as it is.
        if (p.size() >= 4) {
            p[2] = uint8_t(seq >> 8);
            p[3] = uint8_t(seq);
        }
        EXPECT_EQ(deliver(p), c.result) << c.what;
        if (c.result > 0) {
            EXPECT_EQ(buffer[0] & 0x30, 0) << c.what << ": padding and extension bits cleared";
            EXPECT_EQ(buffer[12], 0) << c.what << ": the payload follows the header";
            seq++;
        }
    }
}

TEST_F(RtpSession, AnotherSourceTakesOverOnlyWithTwoPacketsInARow)
{
    for (uint16_t seq = 1; seq <= 3; seq++)
        deliver(packet(seq, seq * 160, 0xA));
    // Interleaved: B's packets are dropped, A plays on.
    for (uint16_t i = 0; i < 6; i++) {
        // Every packet of B is followed by one of A, so B never gets two in a row, although its
        // own sequence numbers are continuous.
        EXPECT_EQ(deliver(packet(500 + i, i * 160, 0xB)), 0) << i;
        EXPECT_GT(deliver(packet(4 + i, (4 + i) * 160, 0xA)), 0) << i;
    }
    EXPECT_EQ(s->source.ssrc, 0xAu);
    // Now nothing of A comes between: 600 is dropped, and 601 makes B the source and is itself
    // played.
    EXPECT_EQ(deliver(packet(600, 0, 0xB)), 0);
    EXPECT_GT(deliver(packet(601, 160, 0xB)), 0) << "the new source plays during its probation";
    EXPECT_EQ(s->source.ssrc, 0xBu);
    EXPECT_GT(deliver(packet(602, 320, 0xB)), 0);
}

TEST_F(RtpSession, SenderReportWithoutSourceAndSdes)
{
    ASSERT_EQ(rtp_session_set_sdes(s, RTP_SDES_CNAME, "s0001@host"), 0);
    EXPECT_EQ(rtp_session_set_sdes(s, 0, "x"), -EINVAL);
    EXPECT_EQ(rtp_session_set_sdes(s, 8, "x"), -EINVAL);
    rtp_statistics stats{};
    timeval before;
    gettimeofday(&before, nullptr);
    bytes r = report(stats);
    ASSERT_EQ(r.size(), 28u + 24u);
    EXPECT_EQ(r[0], 0x80) << "no report block";
    EXPECT_EQ(r[1], 200);
    // RTCP lengths are in 32-bit words less one: 6 stands for 28 bytes, and the 5 below for 24.
    EXPECT_EQ(r[3], 6);
    EXPECT_EQ(be32(&r[4]), s->ssrc);
    // NTP counts from 1900 and Unix time from 1970, 2208988800 s later. The second word is a
    // fraction of a second in units of 2^-32, so times 1000 and shifted by 32 it gives
    // milliseconds.
    int64_t ntp_ms = (int64_t(be32(&r[8])) - 2208988800LL) * 1000 + ((int64_t(be32(&r[12])) * 1000) >> 32);
    EXPECT_NEAR(double(ntp_ms), double(before.tv_sec * 1000LL + before.tv_usec / 1000), 10.0);
    // The sender's packet count: nothing has been sent yet.
    EXPECT_EQ(be32(&r[20]), 0u);
    const uint8_t *sdes = &r[28];
    EXPECT_EQ(sdes[0], 0x81);
    EXPECT_EQ(sdes[1], 202);
    EXPECT_EQ(sdes[3], 5) << "24 bytes";
    EXPECT_EQ(be32(sdes + 4), s->ssrc);
    // Item 1 is CNAME, with length 10 and its text. A zero byte ends the list and zeros fill up to
    // a whole word; as the item already ends on one, that takes four.
    EXPECT_EQ(bytes(sdes + 8, sdes + 24),
              bytes({1, 10, 's', '0', '0', '0', '1', '@', 'h', 'o', 's', 't', 0, 0, 0, 0}));
    const uint8_t zero[sizeof stats] = {};
    EXPECT_EQ(memcmp(&stats, zero, sizeof stats), 0) << "no report block: no statistics";
}

TEST_F(RtpSession, ReportOfLossJitterAndTheLastSr)
{
    // Jitter comes from arrival times, so the clock may move only by the steps given below.
    app_clock_freeze(true);
    uint32_t ts = 1000;
    uint16_t seq = 1;
    // Packets 20 ms apart, every 10th lost; packet 55 arrives 10 ms late.
    auto stream = [&](uint16_t last) {
        for (; seq <= last; seq++, ts += 160) {
            // A late packet does not shift the later ones: 30 ms before 55 and 10 ms before 56
            // bring the stream back to its rhythm. Lost packets take their 20 ms too.
            app_clock_advance(seq == 55 ? 30 : seq == 56 ? 10 : 20);
            if (seq % 10 != 0)
                deliver(packet(seq, ts, 0x77));
        }
    };
    stream(101);
    rtp_statistics stats{};
    bytes r = report(stats);
    ASSERT_EQ(r.size(), 28u + 24u + 12u);
    EXPECT_EQ(r[0], 0x81);
    const uint8_t *block = &r[28];
    EXPECT_EQ(be32(block), 0x77u);
    // Probation took packet 1: expected 2..101 = 100, received 90.
    EXPECT_EQ(block[4], 25) << "fraction lost 10/100";
    // The low three bytes are the total lost. The top byte is the fraction in 256ths: 10 * 256 /
    // 100 is 25.6, cut to 25.
    EXPECT_EQ(be32(block + 4) & 0xffffff, 10u);
    EXPECT_EQ(be32(block + 8), 101u);
    // |D| of 80 units at packets 55 and 56, then the filter decays.
    uint32_t j = 80;
    // j is kept at 16 times the jitter. 10 ms are 80 units at 8 kHz, so packet 55 gives 80, and 56
    // adds 80 - 5 for 155. Punctual packets then take off a sixteenth, rounded: 155 falls by 10 to
    // 145. Lost packets leave it alone.
    j += 80 - ((j + 8) >> 4);
    for (int i = 57; i <= 101; i++) {
        if (i % 10 != 0)
            j -= (j + 8) >> 4;
    }
    EXPECT_EQ(be32(block + 12), j >> 4);
    EXPECT_EQ(be32(block + 16), 0u) << "no SR yet";
    EXPECT_EQ(stats.cumulative_expected, 100u);
    EXPECT_EQ(stats.cumulative_received, 90u);
    EXPECT_EQ(stats.interval_expected, 100u);
    EXPECT_EQ(stats.interval_received, 90u);
    EXPECT_EQ(stats.max_d_ms, 10u);
    EXPECT_EQ(stats.interval_max_d_ms, 10u);
    EXPECT_EQ(stats.mean_d_ms, 0u) << "160 units over 89 packets";
    // Whole packets are counted, the headers included.
    EXPECT_EQ(stats.octets, 90u * 172);

    // A report starts a new interval: 102 to 141 are 40 expected, and without 110, 120, 130 and
    // 140, 36 received. The totals run on, so the late packet stays in max_d_ms but not in the
    // interval's maximum.
    stream(141);
    stats = {};
    r = report(stats);
    ASSERT_EQ(r.size(), 64u);
    EXPECT_EQ(r[28 + 4], 25);
    EXPECT_EQ(stats.interval_expected, 40u);
    EXPECT_EQ(stats.interval_received, 36u);
    EXPECT_EQ(stats.interval_max_d_ms, 0u);
    EXPECT_EQ(stats.max_d_ms, 10u);
    EXPECT_EQ(stats.cumulative_expected, 140u);

    // An SR of the source, inside a compound that ends in a cut packet.
    bytes sr = {0x80, 200, 0, 6, 0, 0, 0, 0x77, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    sr.resize(28, 0);
    // Claims 40 more words where 4 bytes are left. The SR before it has to be kept all the same,
    // and rtcp_receive returns the size of the whole datagram.
    bytes cut = {0x81, 202, 0, 40, 0, 0, 0, 0x77};
    sr.insert(sr.end(), cut.begin(), cut.end());
    ASSERT_TRUE(peer_rtcp->send_to(sr, rtcp_port));
    ASSERT_TRUE(harness::eventually([&] { return rtcp_receive(s) == int(sr.size()); }));
    app_clock_advance(1500);
    r = report();
    ASSERT_EQ(r.size(), 64u);
    EXPECT_EQ(r[28 + 4], 0) << "an interval that expected nothing";
    // The SR's NTP time is 0x11223344 and 0x55667788; the low half of the first word and the high
    // half of the second make 0x33445566. DLSR counts in 1/65536 s, so 1.5 s is 65536 + 32768.
    EXPECT_EQ(be32(&r[28 + 16]), 0x33445566u) << "LSR: the middle of the SR's NTP time";
    EXPECT_EQ(be32(&r[28 + 20]), (1u << 16) + (1u << 15)) << "DLSR: 1.5 s";
}

TEST_F(RtpSession, SendWritesSequenceAndSsrc)
{
    app_clock_freeze(true);
    bytes p = packet(0, 0, 0, 8, 160);
    // The header is written over what stood there: the payload type 8 given above is 0 afterwards.
    ASSERT_EQ(rtp_header_init(s, p.data(), int(p.size())), 12);
    EXPECT_EQ(bytes(p.begin(), p.begin() + 8), bytes({0x80, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(be32(&p[8]), s->ssrc);
    p[6] = 4242 >> 8;
    p[7] = 4242 & 0xff;
    uint16_t first = s->next_seq;
    for (int i = 0; i < 3; i++) {
        // A fresh copy each time, as rtp_send writes sequence and SSRC into the buffer it is
        // given.
        bytes out = p;
        ASSERT_EQ(rtp_send(s, out.data(), int(out.size())), 172);
        bytes got = peer->receive();
        ASSERT_EQ(got.size(), 172u);
        EXPECT_EQ(got[0], 0x80);
        // Cut to 16 bits, so that the check also holds when the numbers wrap past 65535.
        EXPECT_EQ(uint16_t(got[2] << 8 | got[3]), uint16_t(first + i));
        EXPECT_EQ(be32(&got[8]), s->ssrc);
    }
    EXPECT_EQ(s->packets_sent, 3u);
    // Payload only: 3 * 160, without the headers.
    EXPECT_EQ(s->octets_sent, 480u);
    EXPECT_EQ(rtp_session_get_current_timestamp(s), 4242u);
    app_clock_advance(20);
    // Between packets the timestamp follows the clock: 20 ms at 8 kHz are 160 units.
    EXPECT_EQ(rtp_session_get_current_timestamp(s), 4242u + 160);
}

TEST_F(RtpSession, FastCryptPadsToBlocksAndRefusesOtherLengths)
{
    rtp_set_crypt(s, create_fast_crypt());
    bytes p = packet(0, 0, 0, 0, 160);
    // 172 bytes do not fill whole blocks, so 4 are added and the result is the length sent.
    ASSERT_EQ(rtp_send(s, p.data(), 172), 176);
    bytes got = peer->receive();
    ASSERT_EQ(got.size(), 176u);
    ASSERT_EQ(fast_decrypt(got.data(), got.size(), got.data()), 0);
    EXPECT_EQ(got[0], 0x84) << "pad count in the CSRC count";
    EXPECT_EQ(bytes(got.begin() + 172, got.end()), bytes(4, 0)) << "pad bytes are 0";

    // What the peer enciphers the same way comes out plain.
    for (uint16_t seq = 1; seq <= 3; seq++) {
        bytes in = packet(seq, seq * 160);
        in.resize(176, 0);
        // The low four bits of the first byte, the CSRC count in plain RTP, carry the pad count.
        // The receiver takes off that many bytes and clears the bits.
        in[0] |= 4;
        fast_encrypt(in.data(), in.size(), in.data());
        int n = deliver(in);
        if (seq > 1) {
            EXPECT_EQ(n, 172);
            EXPECT_EQ(buffer[0], 0x80);
        }
    }
    // 170 is no whole number of blocks, so the packet is refused before the RTP checks, with -1
    // instead of their -5.
    EXPECT_EQ(deliver(bytes(170, 0x80)), -1);
    EXPECT_EQ(rtp_set_crypt(s, nullptr), 0);
    bytes plain = packet(9, 0);
    ASSERT_EQ(rtp_send(s, plain.data(), 172), 172);
    EXPECT_EQ(peer->receive().size(), 172u);
}

TEST_F(RtpSession, SymmetricRtpFollowsOnlyAcceptedPacketsOfTheChannelsTypes)
{
    // The symmetric mode is chosen at open, so the session from SetUp is replaced and its port
    // read again.
    rtp_session_destroy(s);
    s = rtp_session_create(2);
    ASSERT_EQ(rtp_session_open(s, 3 | RTP_MODE_SYMMETRIC), 0);
    sockaddr_in rtp = loopback(peer->port());
    ASSERT_EQ(rtp_session_set_remote_addr(s, &rtp, nullptr), 0);
    rtp_port = vgwtest::bound_port(rtp_session_get_rtp_socket(s));
    rtp_session_accept_payload_type(s, 0);
    udp_peer nat;
    auto remote_port = [&] { return ntohs(s->transport->remote_rtp.sin_port); };

    EXPECT_GT(deliver(packet(1, 0), &nat), 0);
    EXPECT_EQ(remote_port(), peer->port()) << "a source in probation moves nothing";
    EXPECT_EQ(deliver(bytes(8, 0x80), &nat), -5);
    EXPECT_EQ(remote_port(), peer->port());
    // Such a packet is still delivered; it just does not move the remote address. The next one,
    // from an established source and with type 0, does.
    EXPECT_GT(deliver(packet(2, 160, 0x1234, 96), &nat), 0);
    EXPECT_EQ(remote_port(), peer->port()) << "a payload type the channel does not use";
    EXPECT_GT(deliver(packet(3, 320), &nat), 0);
    EXPECT_EQ(remote_port(), nat.port());
}

TEST_F(RtpSession, SharedOpensCloseTheTransportWithTheLast)
{
    // SetUp has opened the session already, so this is the second open. The first close keeps the
    // socket, the second gives it up, and a further one returns 0 and leaves the count at 0.
    ASSERT_EQ(rtp_session_open(s, 1), 0);
    EXPECT_EQ(s->open_count, 2);
    rtp_session_close(s);
    EXPECT_GE(rtp_session_get_rtp_socket(s), 0);
    rtp_session_close(s);
    EXPECT_EQ(rtp_session_get_rtp_socket(s), -1);
    EXPECT_EQ(rtp_session_close(s), 0);
    EXPECT_EQ(s->open_count, 0);
}

TEST_F(RtpSession, MalformedRtcpIsDropped)
{
    // A source has to be known first: without one, has_sr would stay false whatever the malformed
    // packets did.
    for (uint16_t seq = 1; seq <= 3; seq++)
        deliver(packet(seq, seq * 160, 0x77));
    bytes sr = {0x80, 200, 0, 6, 0, 0, 0, 0x77, 1, 2, 3, 4, 5, 6, 7, 8};
    sr.resize(28, 0);
    // A header that can be read lets the datagram through with its size as the result, and only
    // the walk inside it stops. A length of 0 words still means a packet of 4 bytes, so the walk
    // moves on and ends.
    struct Case {
        const char *what;
        bytes p;
        int result;
    } cases[] = {
        {"shorter than a header", {0x80, 200, 0, 1, 0, 0, 0}, -5},
        {"version 0", {0x00, 200, 0, 1, 0, 0, 0, 0x77}, -5},
        {"length beyond the datagram", {0x80, 200, 0xff, 0xff, 0, 0, 0, 0x77}, 8},
        {"SR cut to 8 bytes", {0x80, 200, 0, 1, 0, 0, 0, 0x77}, 8},
        {"zero length words walk on", {0x80, 201, 0, 0, 0x80, 200, 0, 0}, 8},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(peer_rtcp->send_to(c.p, rtcp_port));
        int n = 0;
        ASSERT_TRUE(harness::eventually([&] { return (n = rtcp_receive(s)) != -EAGAIN; }));
        EXPECT_EQ(n, c.result) << c.what;
        EXPECT_FALSE(s->source.has_sr) << c.what;
    }
    // A whole SR from the same source is taken afterwards, so the packets before it have not upset
    // the session.
    ASSERT_TRUE(peer_rtcp->send_to(sr, rtcp_port));
    ASSERT_TRUE(harness::eventually([&] { return rtcp_receive(s) == 28; }));
    EXPECT_TRUE(s->source.has_sr);
}

}  // namespace
