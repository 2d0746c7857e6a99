// A call leg end to end: vgw with devsim's DSP node, driven over its
// control socket with the control codec as voipd drives it, against
// GStreamer as the far end and tshark on the wire.
#include "control_client.h"
#include "fields.h"
#include "gst_peer.h"
#include "rtp_peer.h"
#include "harness.h"
#include "netns.h"
#include "vgwproto.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <cstring>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using vgwtest::bytes;
using vgwtest::control_client;
using vgwtest::error_text;
using vgwtest::request;
using vgwtest::u32;

namespace {

constexpr int peer_rtp = 40000;
constexpr int peer_rtcp = 40001;

using vgwtest::loopback;

// A record of channel `id` on RTP session `number`, mode 3.
channel_info record(uint32_t id, uint32_t number, sockaddr_in *rtcp, media_fmt *fmt = nullptr, sockaddr_in *rtp = nullptr)
{
    channel_info ci{};
    ci.id = id;
    ci.rtp_session = number;
    ci.mode = 3;
    ci.remote_rtcp = rtcp;
    ci.remote_rtp = rtp;
    ci.fmt = fmt;
    return ci;
}

// The local RTP port of the channel a reply carries, or 0.
int reply_port(const bytes &reply, size_t at)
{
    channel_info ci{};
    if (reply.size() <= at || decode_channel_info(reply.data() + at, reply.size() - at, &ci) < 0)
        return 0;
    int port = ci.local_rtp ? ntohs(ci.local_rtp->sin_port) : 0;
    channel_info_free(&ci);
    return port;
}

media_fmt format(const char *name, int pt = 0)
{
    media_fmt f{};
    f.name = const_cast<char *>(name);
    f.payload_type = uint8_t(pt);
    return f;
}

bytes encode(const channel_info &ci)
{
    bytes out(256);
    int n = encode_channel_info(&ci, out.data(), out.size());
    EXPECT_GT(n, 0);
    out.resize(size_t(n > 0 ? n : 0));
    return out;
}

bytes join(bytes a, const bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One RTP packet as tshark decodes it.
struct Rtp {
    double time;
    int pt, seq, marker, udp_length;
    uint32_t ts;
    int event = -1, volume = -1, duration = -1, end = -1;
};

// tshark on loopback, decoding the datagrams to `port` as RTP. The UDP
// length comes before the RTP fields: a ciphered header decoded as RTP can
// give a field several values, which would shift the fields after it.
class RtpCapture : public vgwtest::field_capture {
public:
    RtpCapture(const harness::Root &root, int port, const std::string &name = "tshark") : field_capture(root, name)
    {
        std::string p = std::to_string(port);
        process_ = root.start({"/usr/bin/tshark", "-i", "lo", "-n", "-l", "-f", "udp port " + p + " or udp port 9",
                               "-d", "udp.port==" + p + ",rtp", "-o", "rtpevent.event_payload_type_value:101", "-T",
                               "fields", "-E", "separator=,", "-e", "frame.time_epoch", "-e", "udp.dstport", "-e",
                               "udp.length", "-e", "rtp.p_type", "-e", "rtp.seq", "-e", "rtp.marker", "-e",
                               "rtp.timestamp", "-e", "rtpevent.event_id", "-e", "rtpevent.volume", "-e",
                               "rtpevent.duration", "-e", "rtpevent.end_of_event"},
                              {}, name);
        int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in discard = loopback(9);
        ready_ = harness::eventually([&] {
            sendto(probe, "probe", 5, 0, reinterpret_cast<sockaddr *>(&discard), sizeof discard);
            std::this_thread::sleep_for(50ms);
            return root_.read_file(log_).find(",9,") != std::string::npos;
        }, 20s);
        close(probe);
    }
    std::vector<Rtp> packets(int port) const
    {
        std::vector<Rtp> list;
        for (const std::vector<std::string> &f : lines(',')) {
            if (f.size() < 11 || f[2].empty() || atoi(f[1].c_str()) != port)
                continue;
            auto num = [&](size_t i) { return f[i].empty() ? -1 : int(strtol(f[i].c_str(), nullptr, 0)); };
            Rtp r{std::stod(f[0]), num(3), num(4), num(5), num(2), uint32_t(strtoul(f[6].c_str(), nullptr, 0))};
            r.event = num(7);
            r.volume = num(8);
            r.duration = num(9);
            r.end = num(10);
            list.push_back(r);
        }
        return list;
    }
};

class VgwMediaTest : public ::testing::Test {
protected:
    harness::Root root;
    harness::Devsim devsim{root, {"/dev/vpdsp0:/dev/vpdsp"}};
    harness::Process vgw;
    bytes voice;

    void SetUp() override
    {
        if (!harness::enter_network_namespace())
            GTEST_SKIP() << "no network namespace";
        ASSERT_TRUE(devsim.ready());
        voice = vgwtest::make_voice(root, "/tmp/voice.ulaw");
        ASSERT_EQ(voice.size(), 8000u);
        ok("dsp vpdsp0 source samples /tmp/voice.ulaw");
        ok("dsp vpdsp0 pace tick");
        vgw = root.start({"vgw", "--codec-preference=ulaw, alaw", "--rtp-report-interval=1"});
        ASSERT_TRUE(root.wait_for("/tmp/vgw0"));
    }
    void ok(const std::string &line) { ASSERT_EQ(devsim.command(line).substr(0, 2), "ok") << line; }

    // Opens channel 1 as voipd does (only the remote RTCP address), reads
    // its local address, sets address and codec, the "rfc2833" record and
    // enables it. The local RTP port, or 0.
    int open_call(control_client &c, const char *codec, int pt, int frames_per_packet = 0)
    {
        sockaddr_in rtcp = loopback(peer_rtcp), rtp = loopback(peer_rtp);
        channel_info ci = record(1, 1, &rtcp);
        c.send_message(request(VGW_OP_OPEN_CHANNEL, encode(ci)));
        bytes reply = c.receive();
        EXPECT_EQ(error_text(reply), "");
        if (reply.empty() || reply[0] != VGW_OP_OPEN_CHANNEL + 1)
            return 0;
        channel_info opened{};
        EXPECT_GT(decode_channel_info(reply.data() + 1, reply.size() - 1, &opened), 0);
        int port = opened.local_rtp ? ntohs(opened.local_rtp->sin_port) : 0;
        EXPECT_TRUE(opened.local_rtp && opened.local_rtp->sin_addr.s_addr == htonl(INADDR_LOOPBACK));
        channel_info_free(&opened);

        media_fmt fmt = format(codec, pt), events = format("rfc2833", 101);
        fmt.frames_per_packet = uint16_t(frames_per_packet);
        c.send_message(request(VGW_OP_SET_CHANNEL_INFO, join(u32(1), encode(record(1, 1, &rtcp, &fmt, &rtp)))));
        EXPECT_EQ(c.receive().at(0), VGW_OP_SET_CHANNEL_INFO + 1);
        c.send_message(request(VGW_OP_SET_CHANNEL_INFO, join(u32(1), encode(record(1, 1, nullptr, &events)))));
        EXPECT_EQ(c.receive().at(0), VGW_OP_SET_CHANNEL_INFO + 1);
        c.send_message(request(VGW_OP_SET_CHANNEL_ENABLE, join(u32(1), {1})));
        EXPECT_EQ(c.receive().at(0), VGW_OP_SET_CHANNEL_ENABLE + 1);
        return port;
    }
};

TEST_F(VgwMediaTest, G711VoiceBothWaysWithGStreamer)
{
    for (const vgwtest::g711_law &c : {vgwtest::pcmu, vgwtest::pcma}) {
        SCOPED_TRACE(c.codec);
        RtpCapture capture(root, peer_rtp, std::string("tshark-") + c.codec);
        ASSERT_TRUE(capture.ready());
        std::string received = root.at(std::string("/tmp/received.") + c.codec);
        harness::Process far = root.start(vgwtest::gst_hearing(c, "127.0.0.1", peer_rtp, received), {},
                                          std::string("gst-recv-") + c.codec);
        ASSERT_TRUE(harness::eventually([&] { return harness::udp_port_bound(peer_rtp); }, 20s));

        control_client ctl(root.at("/tmp/vgw0"));
        ASSERT_TRUE(ctl.connected());
        int local_port = open_call(ctl, c.codec, c.pt);
        ASSERT_GT(local_port, 0);

        // Capture: 100 frames of 10 ms from devsim go out as 50 packets.
        std::this_thread::sleep_for(300ms);  // gst's socket is up before its pipeline plays
        EXPECT_EQ(devsim.command("dsp vpdsp0 tick 100"), "ok 100");
        ASSERT_TRUE(harness::eventually([&] { return capture.packets(peer_rtp).size() >= 50; }, 10s));
        std::vector<Rtp> sent = capture.packets(peer_rtp);
        ASSERT_EQ(sent.size(), 50u);
        for (size_t i = 0; i < sent.size(); i++) {
            EXPECT_EQ(sent[i].pt, c.pt) << i;
            EXPECT_EQ(sent[i].udp_length, 8 + 12 + 160) << i;
            EXPECT_EQ(sent[i].marker, i == 0 ? 1 : 0) << i;
            if (i > 0) {
                EXPECT_EQ(sent[i].seq, (sent[i - 1].seq + 1) & 0xffff) << i;
                EXPECT_EQ(sent[i].ts - sent[i - 1].ts, 160u) << i;
            }
        }
        far.signal(SIGINT);
        EXPECT_NE(far.wait(10s), -1);
        // devsim's source is A-law or µ-law bytes alike: the bytes travel as they are.
        std::string got = root.read_file(std::string("/tmp/received.") + c.codec);
        EXPECT_EQ(bytes(got.begin(), got.end()), voice);

        // Playing: GStreamer sends the file, played from its first packet.
        size_t mark = vgwtest::played_count(root, "vpdsp0");
        harness::Process sender =
            root.start(vgwtest::gst_speaking(c, root.at("/tmp/voice.ulaw"), "127.0.0.1", local_port), {},
                       std::string("gst-send-") + c.codec);
        EXPECT_NE(sender.wait(20s), -1);
        EXPECT_EQ(vgwtest::played_beyond(root, "vpdsp0", mark, voice.size()), voice);
        ctl.send_message(request(VGW_OP_CLOSE_CHANNEL, u32(1)));
        EXPECT_EQ(ctl.receive().at(0), VGW_OP_CLOSE_CHANNEL + 1);
    }
}

// RFC 2833 packets as a far end's socket takes them, with the kernel's
// time of their arrival.
struct EventPacket {
    double ms;  // arrival, from the first packet
    int pt, marker, seq, event, end, volume, duration;
    uint32_t ts;
};

std::vector<EventPacket> receive_events(const vgwtest::udp_peer &far, size_t count)
{
    int on = 1;
    setsockopt(far.fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    std::vector<EventPacket> list;
    double first = 0;
    while (list.size() < count) {
        pollfd pfd{far.fd, POLLIN, 0};
        if (poll(&pfd, 1, 3000) != 1)
            break;
        uint8_t p[64];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        iovec iov{p, sizeof p};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = recvmsg(far.fd, &msg, 0);
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        if (n != 16 || !c || c->cmsg_type != SCM_TIMESTAMPNS) {
            ADD_FAILURE() << "a datagram of " << n << " bytes";
            continue;
        }
        timespec at;
        memcpy(&at, CMSG_DATA(c), sizeof at);
        double ms = double(at.tv_sec) * 1e3 + double(at.tv_nsec) / 1e6;
        if (list.empty())
            first = ms;
        list.push_back({ms - first, p[1] & 0x7f, p[1] >> 7, p[2] << 8 | p[3], p[12], p[13] >> 7, p[13] & 0x3f,
                        p[14] << 8 | p[15], uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7]});
    }
    return list;
}

struct KeysCase {
    const char *name;
    std::vector<bytes> requests;  // payload type, keys
    int frames_per_packet;        // 0: the codec's default
    double interval_ms;
};

const KeysCase keys_cases[] = {
    {"two keys in one request", {{101, '1', '#'}}, 0, 20},
    {"a key while the one before is still sent", {{101, '1'}, {101, '#'}}, 0, 20},
    {"30 ms packets", {{101, '1', '#'}}, 30, 30},
};

// Each key: five packets at the packet interval (durations 160, 320, 480,
// the end packet three times), all with the key's start timestamp; the
// next key starts after it, on the timeline of the stream.
TEST_F(VgwMediaTest, Rfc2833KeysOnTheWireAtThePacketInterval)
{
    vgwtest::udp_peer far("127.0.0.1", peer_rtp);
    ASSERT_EQ(far.port(), peer_rtp);
    for (const KeysCase &c : keys_cases) {
        SCOPED_TRACE(c.name);
        control_client ctl(root.at("/tmp/vgw0"));
        ASSERT_GT(open_call(ctl, "ulaw", 0, c.frames_per_packet), 0);
        for (const bytes &keys : c.requests) {
            ctl.send_message(request(VGW_OP_SEND_EVENT,
                                     join(join({VGW_EVENT_RFC2833}, u32(1)), join({uint8_t(keys.size()), 0}, keys))));
            EXPECT_EQ(ctl.receive().at(0), VGW_OP_SEND_EVENT + 1);
        }
        std::vector<EventPacket> p = receive_events(far, 10);
        ASSERT_EQ(p.size(), 10u);
        const int durations[] = {160, 320, 480, 480, 480};
        for (size_t i = 0; i < p.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(p[i].pt, 101);
            EXPECT_EQ(p[i].event, i < 5 ? 1 : 11);
            EXPECT_EQ(p[i].volume, 7);
            EXPECT_EQ(p[i].duration, durations[i % 5]);
            EXPECT_EQ(p[i].end, i % 5 >= 2 ? 1 : 0);
            EXPECT_EQ(p[i].marker, i % 5 == 0 ? 1 : 0);
            EXPECT_EQ(p[i].ts, p[i - i % 5].ts);
            if (i > 0) {
                EXPECT_EQ(p[i].seq, (p[i - 1].seq + 1) & 0xffff);
            }
            // An interval per packet, counted from the first (the loop's
            // timers keep whole milliseconds: a tick may come up to one early).
            EXPECT_GE(p[i].ms, double(i) * (c.interval_ms - 1) - 3) << "paced at the packet interval";
        }
        EXPECT_LE(p[9].ms, 9 * c.interval_ms + 150);
        // The second key begins after the first has ended, at the stream's
        // timestamp of the moment it goes out.
        uint32_t gap = p[5].ts - p[0].ts;
        EXPECT_GE(gap, 480u);
        EXPECT_NEAR(double(gap), p[5].ms * 8, 80);
        EXPECT_TRUE(far.receive(3 * int(c.interval_ms)).empty());
    }

    // A key without an event code fails the request; a key being sent ends
    // with its channel.
    control_client ctl(root.at("/tmp/vgw0"));
    ASSERT_GT(open_call(ctl, "ulaw", 0), 0);
    ctl.send_message(request(VGW_OP_SEND_EVENT, join(join({VGW_EVENT_RFC2833}, u32(1)), {2, 0, 101, 'A'})));
    EXPECT_EQ(error_text(ctl.receive()), "process request failed");
    ctl.send_message(request(VGW_OP_SEND_EVENT, join(join({VGW_EVENT_RFC2833}, u32(1)), {2, 0, 101, '5'})));
    EXPECT_EQ(ctl.receive().at(0), VGW_OP_SEND_EVENT + 1);
    ctl.send_message(request(VGW_OP_CLOSE_CHANNEL, u32(1)));
    EXPECT_EQ(ctl.receive().at(0), VGW_OP_CLOSE_CHANNEL + 1);
    size_t sent = receive_events(far, 5).size();
    EXPECT_GE(sent, 1u);
    EXPECT_LE(sent, 2u);
}

}  // namespace

namespace {

using vgwtest::split;

std::string receive_text(int fd, int wait_ms)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0)
        return "";
    char text[512];
    ssize_t n = recv(fd, text, sizeof text, 0);
    return n > 0 ? std::string(text, size_t(n)) : "";
}

TEST_F(VgwMediaTest, RtcpReportsAndStatisticsDatagrams)
{
    int info = harness::unix_dgram_socket(root.at("/tmp/vgwinfo0"), true);
    ASSERT_GE(info, 0);
    std::string log = "/tmp/log/tshark-rtcp.test.log";
    harness::Process tshark = root.start(
        {"/usr/bin/tshark", "-i", "lo", "-n", "-l", "-f", "udp port " + std::to_string(peer_rtcp), "-d",
         "udp.port==" + std::to_string(peer_rtcp) + ",rtcp", "-T", "fields", "-E", "separator=|", "-E",
         "aggregator=;", "-e", "frame.time_epoch", "-e", "rtcp.pt", "-e", "rtcp.sdes.text", "-e",
         "rtcp.timestamp.ntp.msw", "-e", "rtcp.timestamp.ntp.lsw", "-e", "rtcp.ssrc.fraction", "-e",
         "rtcp.ssrc.cum_nr", "-e", "_ws.malformed"},
        {}, "tshark-rtcp");
    std::this_thread::sleep_for(1500ms);  // tshark needs its capture running before the first report

    control_client ctl(root.at("/tmp/vgw0"));
    int port = open_call(ctl, "ulaw", 0);
    ASSERT_GT(port, 0);
    double enabled = 0;
    {
        timeval tv;
        gettimeofday(&tv, nullptr);
        enabled = double(tv.tv_sec) + tv.tv_usec / 1e6;
    }
    std::string start = receive_text(info, 2000);
    char expected_start[128];
    snprintf(expected_start, sizeof expected_start, "start ulaw b 0100007f:%d 0100007f:%d", port, peer_rtp);
    EXPECT_EQ(start, expected_start);

    // The far end: 101 packets 20 ms apart, every 10th lost.
    int far = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from = loopback(peer_rtp), to = loopback(port);
    ASSERT_EQ(bind(far, reinterpret_cast<sockaddr *>(&from), sizeof from), 0);
    for (uint16_t seq = 1; seq <= 101; seq++) {
        bytes p = {0x80, 0, uint8_t(seq >> 8), uint8_t(seq), 0, 0, uint8_t((seq * 160) >> 8), uint8_t(seq * 160),
                   0xAB, 0xCD, 0, 1};
        p.resize(172, 0xff);
        if (seq % 10 != 0)
            sendto(far, p.data(), p.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        std::this_thread::sleep_for(20ms);
    }
    // Reports until one counts every packet.
    std::vector<std::vector<std::string>> stats;
    ASSERT_TRUE(harness::eventually([&] {
        std::string line = receive_text(info, 200);
        if (line.rfind("rtpstat ", 0) == 0)
            stats.push_back(split(line, ' '));
        return !stats.empty() && stats.back()[2] == "100";
    }, 8s));
    // Two reports more, with nothing new to count.
    size_t full = stats.size();
    ASSERT_TRUE(harness::eventually([&] {
        std::string line = receive_text(info, 200);
        if (line.rfind("rtpstat ", 0) == 0)
            stats.push_back(split(line, ' '));
        return stats.size() >= full + 2;
    }, 8s));
    close(far);

    std::vector<std::vector<std::string>> reports;
    ASSERT_TRUE(harness::eventually([&] {
        reports.clear();
        for (const std::string &line : split(root.read_file(log), '\n')) {
            auto f = split(line, '|');
            if (f.size() >= 8 && !f[1].empty())
                reports.push_back(f);
        }
        return reports.size() >= stats.size();
    }, 5s));
    // The first report 0.5 to 2.55 s after the enable, then one a second.
    EXPECT_GE(std::stod(reports[0][0]) - enabled, 0.4);
    EXPECT_LE(std::stod(reports[0][0]) - enabled, 2.7);
    for (size_t i = 1; i < reports.size(); i++)
        EXPECT_NEAR(std::stod(reports[i][0]) - std::stod(reports[i - 1][0]), 1.0, 0.3) << i;
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    uint32_t lost_total = 0, expected_total = 0;
    for (size_t i = 0; i < stats.size(); i++) {
        SCOPED_TRACE(i);
        const auto &r = reports[i];
        EXPECT_EQ(r[1], "200;202");
        EXPECT_EQ(r[2], std::string("s0001@") + host);
        EXPECT_EQ(r[7], "") << "tshark finds it malformed";
        double ntp = double(strtoul(r[3].c_str(), nullptr, 0)) - 2208988800.0 +
                     double(strtoul(r[4].c_str(), nullptr, 0)) / 4294967296.0;
        EXPECT_NEAR(ntp, std::stod(r[0]), 0.01);
        // rtpstat: format, expected, received, interval expected, interval received, ...
        ASSERT_EQ(stats[i].size(), 11u);
        EXPECT_EQ(stats[i][1], "ulaw");
        EXPECT_EQ(stats[i][10], "0100007f");
        int expected_interval = atoi(stats[i][4].c_str()), received_interval = atoi(stats[i][5].c_str());
        expected_total += uint32_t(expected_interval);
        lost_total += uint32_t(expected_interval - received_interval);
        if (expected_interval == 0)
            continue;
        int fraction = expected_interval > received_interval
                           ? (expected_interval - received_interval) * 256 / expected_interval
                           : 0;
        EXPECT_EQ(atoi(r[5].c_str()), fraction);
        EXPECT_EQ(strtoul(r[6].c_str(), nullptr, 0), lost_total);
    }
    EXPECT_EQ(expected_total, 100u);
    EXPECT_EQ(lost_total, 10u);
    EXPECT_EQ(stats.back()[3], "90");
    close(info);
}

// A call's end leaves the RTP session with an RTCP BYE of the SSRC that
// carried the voice (after an SR, as a compound packet), whether voipd
// closes the channel or just the session's connection.
TEST_F(VgwMediaTest, CallEndSaysGoodbyeOnRtcp)
{
    for (bool close_channel : {true, false}) {
        SCOPED_TRACE(close_channel ? "channel closed" : "connection closed");
        vgwtest::udp_peer rtp("127.0.0.1", peer_rtp), rtcp("127.0.0.1", peer_rtcp);
        auto ctl = std::make_unique<control_client>(root.at("/tmp/vgw0"));
        ASSERT_GT(open_call(*ctl, "ulaw", 0), 0);
        ok("dsp vpdsp0 tick 10");
        bytes voice_packet = rtp.receive();
        ASSERT_GE(voice_packet.size(), 12u);
        if (close_channel) {
            ctl->send_message(request(VGW_OP_CLOSE_CHANNEL, u32(1)));
            EXPECT_EQ(ctl->receive().at(0), VGW_OP_CLOSE_CHANNEL + 1);
        } else {
            ctl.reset();
        }
        bytes bye;
        ASSERT_TRUE(harness::eventually([&] {
            bytes d = rtcp.receive(200);
            for (size_t at = 0; at + 8 <= d.size(); at += 4 * (size_t(d[at + 2] << 8 | d[at + 3]) + 1))
                if (d[at + 1] == 203)
                    bye = d;
            return !bye.empty();
        }, 3s)) << "no BYE";
        EXPECT_EQ(bye[1], 200) << "a compound packet starts with the report";
        bytes ssrc(voice_packet.begin() + 8, voice_packet.begin() + 12);
        EXPECT_EQ(bytes(bye.end() - 4, bye.end()), ssrc) << "the BYE, last, names the voice's source";
        EXPECT_EQ(bye[bye.size() - 8], 0x81) << "one source";
    }
}

}  // namespace

namespace {

bytes attr(const std::string &name, const std::string &value)
{
    bytes b{uint8_t(name.size())};
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(uint8_t(value.size()));
    b.insert(b.end(), value.begin(), value.end());
    return b;
}

// Two gateways of one vgw call each other through loopback.
TEST(VgwCipher, VoicePassesBetweenTwoGatewaysCiphered)
{
    struct Case {
        const char *what;
        std::vector<std::string> options;
        bool crypt;
        int wire_length;  // RTP bytes of a 20 ms µ-law packet on the wire
    } cases[] = {
        {"fast crypt", {}, true, 176},
        {"rc4", {"--rc4-key=sesame"}, false, 172},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        harness::Root root;
        harness::Devsim devsim{root, {"/dev/vpdsp0:/dev/vpdsp", "/dev/vpdsp1"}};
        if (!harness::enter_network_namespace())
            GTEST_SKIP() << "no network namespace";
        ASSERT_TRUE(devsim.ready());
        bytes tones = vgwtest::make_voice(root, "/tmp/voice.ulaw", 697, 1209);
        ASSERT_EQ(tones.size(), 8000u);
        ASSERT_EQ(devsim.command("dsp vpdsp0 source samples /tmp/voice.ulaw").substr(0, 2), "ok");
        ASSERT_EQ(devsim.command("dsp vpdsp0 pace tick").substr(0, 2), "ok");
        std::vector<std::string> argv = {"vgw", "--codec-preference=ulaw"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        harness::Process vgw = root.start(argv);
        ASSERT_TRUE(root.wait_for("/tmp/vgw1"));

        control_client a(root.at("/tmp/vgw0")), b(root.at("/tmp/vgw1"));
        int ports[2] = {0, 0};
        control_client *ends[2] = {&a, &b};
        for (int i = 0; i < 2; i++) {
            if (c.crypt) {
                ends[i]->send_message(request(VGW_OP_SET_SESSION_ATTR, attr("crypt", "L-JBomsj")));
                ASSERT_EQ(ends[i]->receive().at(0), VGW_OP_SET_SESSION_ATTR + 1);
            }
            sockaddr_in rtcp = loopback(peer_rtcp);
            ends[i]->send_message(request(VGW_OP_OPEN_CHANNEL, encode(record(1, 1, &rtcp))));
            bytes reply = ends[i]->receive();
            ASSERT_EQ(reply.at(0), VGW_OP_OPEN_CHANNEL + 1) << error_text(reply);
            ports[i] = reply_port(reply, 1);
            ASSERT_GT(ports[i], 0);
        }
        RtpCapture capture(root, ports[1], std::string("tshark-") + (c.crypt ? "crypt" : "rc4"));
        ASSERT_TRUE(capture.ready());
        for (int i = 0; i < 2; i++) {
            sockaddr_in rtp = loopback(ports[1 - i]), rtcp = loopback(ports[1 - i] + 1);
            media_fmt fmt = format("ulaw");
            ends[i]->send_message(request(VGW_OP_SET_CHANNEL_INFO, join(u32(1), encode(record(1, 1, &rtcp, &fmt, &rtp)))));
            ASSERT_EQ(ends[i]->receive().at(0), VGW_OP_SET_CHANNEL_INFO + 1);
            ends[i]->send_message(request(VGW_OP_SET_CHANNEL_ENABLE, join(u32(1), {1})));
            ASSERT_EQ(ends[i]->receive().at(0), VGW_OP_SET_CHANNEL_ENABLE + 1);
        }
        EXPECT_EQ(devsim.command("dsp vpdsp0 tick 100"), "ok 100");
        EXPECT_EQ(vgwtest::played_beyond(root, "vpdsp1", 0, tones.size(), 10s), tones) << "from the first packet";
        ASSERT_TRUE(harness::eventually([&] { return capture.packets(ports[1]).size() >= 50; }, 5s));
        int plain_looking = 0;  // a ciphered byte 1 reads as payload type 0 once in 128
        for (const Rtp &p : capture.packets(ports[1])) {
            EXPECT_EQ(p.udp_length, 8 + c.wire_length);
            plain_looking += p.pt == 0;
        }
        EXPECT_LT(plain_looking, 10) << "the header travels ciphered too";
        EXPECT_EQ(root.read_file("/tmp/log/vgw.test.log").find("rtp_decrypt()"), std::string::npos)
            << "no line per deciphered packet outside debugging";
        std::ifstream proc("/proc/" + std::to_string(vgw.pid()) + "/cmdline");
        std::string cmdline((std::istreambuf_iterator<char>(proc)), std::istreambuf_iterator<char>());
        EXPECT_NE(cmdline.find("vgw"), std::string::npos);
        EXPECT_EQ(cmdline.find("sesame"), std::string::npos) << "the key is not in the arguments";
    }
}

}  // namespace

namespace {

// Channels of one connection: port pairs, shared RTP sessions, numbers.
TEST(VgwChannels, OpensSharingAndRenumbering)
{
    harness::Root root;
    harness::Devsim devsim{root, {"/dev/vpdsp0:/dev/vpdsp"}};
    if (!harness::enter_network_namespace())
        GTEST_SKIP() << "no network namespace";
    ASSERT_TRUE(devsim.ready());
    harness::Process vgw = root.start({"vgw", "--codec-preference=ulaw", "--rtp-port=30000-30003"});
    ASSERT_TRUE(root.wait_for("/tmp/vgw0"));
    control_client c(root.at("/tmp/vgw0"));
    sockaddr_in rtcp = loopback(peer_rtcp), rtp = loopback(peer_rtp);
    auto ask = [&](uint8_t op, const bytes &body) {
        c.send_message(request(op, body));
        return c.receive();
    };
    auto port_free = [](int port) {
        int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(port);
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        bool free_now = bind(probe, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        close(probe);
        return free_now;
    };

    // The range holds two pairs; one is taken by someone else.
    int squatter = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in taken = loopback(30000);
    taken.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(squatter, reinterpret_cast<sockaddr *>(&taken), sizeof taken), 0);
    EXPECT_EQ(reply_port(ask(VGW_OP_OPEN_CHANNEL, encode(record(1, 5, &rtcp))), 1), 30002);
    EXPECT_EQ(error_text(ask(VGW_OP_OPEN_CHANNEL, encode(record(2, 6, &rtcp)))), "operation failed");
    EXPECT_EQ(error_text(ask(VGW_OP_OPEN_CHANNEL, encode(record(3, 0, nullptr)))), "operation failed")
        << "no remote address to find the local one by";
    close(squatter);
    // The failed open left its RTP session closed: it opens now.
    EXPECT_EQ(reply_port(ask(VGW_OP_OPEN_CHANNEL, encode(record(2, 6, &rtcp))), 1), 30000);

    // A second channel of RTP session 5 shares its ports; closing the
    // first keeps them.
    EXPECT_EQ(reply_port(ask(VGW_OP_OPEN_CHANNEL, encode(record(4, 5, &rtcp))), 1), 30002);
    EXPECT_EQ(ask(VGW_OP_CLOSE_CHANNEL, u32(1)).at(0), VGW_OP_CLOSE_CHANNEL + 1);
    EXPECT_FALSE(port_free(30002)) << "channel 4 still holds the pair";
    media_fmt ulaw = format("ulaw");
    bytes reply = ask(VGW_OP_SET_CHANNEL_INFO, join(u32(4), encode(record(4, 5, &rtcp, &ulaw, &rtp))));
    ASSERT_EQ(reply.at(0), VGW_OP_SET_CHANNEL_INFO + 1) << error_text(reply);
    EXPECT_EQ(reply_port(reply, 5), 30002);

    // Renumbering: channel 4 becomes 7.
    reply = ask(VGW_OP_SET_CHANNEL_INFO, join(u32(4), encode(record(7, 5, &rtcp))));
    ASSERT_EQ(reply.at(0), VGW_OP_SET_CHANNEL_INFO + 1);
    uint32_t id;
    memcpy(&id, reply.data() + 1, 4);
    EXPECT_EQ(id, 7u);
    EXPECT_EQ(error_text(ask(VGW_OP_SET_CHANNEL_ENABLE, join(u32(4), {1}))), "invalid channel id");
    EXPECT_EQ(ask(VGW_OP_SET_CHANNEL_ENABLE, join(u32(7), {1})).at(0), VGW_OP_SET_CHANNEL_ENABLE + 1);
    // A channel without a format: enabling answers, value 2 needs a device.
    EXPECT_EQ(ask(VGW_OP_SET_CHANNEL_ENABLE, join(u32(2), {1})).at(0), VGW_OP_SET_CHANNEL_ENABLE + 1);
    EXPECT_EQ(error_text(ask(VGW_OP_SET_CHANNEL_ENABLE, join(u32(2), {2}))), "no format");
    EXPECT_EQ(ask(VGW_OP_SET_CHANNEL_ENABLE, join(u32(7), {0})).at(0), VGW_OP_SET_CHANNEL_ENABLE + 1);

    // The connection's end releases everything: the ports are free again.
    c.close();
    ASSERT_TRUE(harness::eventually([&] { return port_free(30002) && port_free(30000); }));
}

}  // namespace

namespace {

// A DSP that carries whole RTP packets and has no jitter buffer of its own
// plays through the channel's software buffer, paced by the DSP layer: a
// receiving channel on it, and a far end that sends µ-law packets by plan
// (each payload filled with the low byte of its sequence number).
class VgwSoftwareJitter : public ::testing::Test {
protected:
    struct Send {
        double at_ms;
        uint16_t seq;
    };

    void SetUp() override
    {
        if (!harness::enter_network_namespace())
            GTEST_SKIP() << "no network namespace";
        ASSERT_TRUE(devsim.ready());
        ASSERT_EQ(devsim.command("dsp vpdsp0 chip xyz").substr(0, 2), "ok");
        ASSERT_EQ(devsim.command("dsp vpdsp0 caps 1").substr(0, 2), "ok");
        ASSERT_EQ(devsim.command("dsp vpdsp0 pace tick").substr(0, 2), "ok");
        vgw = root.start({"vgw", "--codec-preference=ulaw"});
        ASSERT_TRUE(root.wait_for("/tmp/vgw0"));
        c = std::make_unique<control_client>(root.at("/tmp/vgw0"));
        sockaddr_in rtcp = loopback(peer_rtcp), rtp = loopback(peer_rtp);
        media_fmt ulaw = format("ulaw");
        channel_info ci = record(1, 1, &rtcp, &ulaw, &rtp);
        ci.mode = 2;
        c->send_message(request(VGW_OP_OPEN_CHANNEL, encode(ci)));
        bytes reply = c->receive();
        ASSERT_EQ(reply.at(0), VGW_OP_OPEN_CHANNEL + 1) << error_text(reply);
        ASSERT_GT(reply_port(reply, 1), 0);
        to = loopback(reply_port(reply, 1));
        c->send_message(request(VGW_OP_SET_CHANNEL_ENABLE, join(u32(1), {1})));
        ASSERT_EQ(c->receive().at(0), VGW_OP_SET_CHANNEL_ENABLE + 1);
        far = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(bind(far, reinterpret_cast<sockaddr *>(&rtp), sizeof rtp), 0);
    }
    void TearDown() override
    {
        if (far >= 0)
            close(far);
    }

    // Sends the plan in its time order; the steady-clock time of each send
    // by sequence number.
    std::map<uint16_t, std::chrono::steady_clock::time_point> send(std::vector<Send> plan)
    {
        std::stable_sort(plan.begin(), plan.end(), [](const Send &a, const Send &b) { return a.at_ms < b.at_ms; });
        std::map<uint16_t, std::chrono::steady_clock::time_point> sent;
        auto begin = std::chrono::steady_clock::now();
        for (const Send &s : plan) {
            std::this_thread::sleep_until(begin + std::chrono::microseconds(int64_t(s.at_ms * 1000)));
            uint32_t ts = 8000 + s.seq * 160u;
            bytes p = {0x80, 0, uint8_t(s.seq >> 8), uint8_t(s.seq), uint8_t(ts >> 24), uint8_t(ts >> 16),
                       uint8_t(ts >> 8), uint8_t(ts), 0x12, 0x34, 0x56, 0x78};
            p.resize(172, uint8_t(s.seq));
            p[13] = uint8_t(s.seq >> 8);
            sendto(far, p.data(), p.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
            sent[s.seq] = std::chrono::steady_clock::now();
        }
        return sent;
    }

    // The sequence numbers of the packets the DSP was given, once the
    // buffer has played out what it holds.
    std::vector<int> played()
    {
        std::string record;
        size_t seen = 0;
        harness::eventually([&] {
            record = root.read_file("/var/log/devsim/vpdsp0.payload");
            bool steady = record.size() == seen && seen > 0;
            seen = record.size();
            std::this_thread::sleep_for(200ms);
            return steady;
        }, 10s);
        EXPECT_EQ(record.size() % 160, 0u);
        std::vector<int> seqs;
        for (size_t at = 0; at + 1 < record.size(); at += 160)
            seqs.push_back(uint8_t(record[at]) | uint8_t(record[at + 1]) << 8);
        return seqs;
    }

    harness::Root root;
    harness::Devsim devsim{root, {"/dev/vpdsp0:/dev/vpdsp"}};
    harness::Process vgw;
    std::unique_ptr<control_client> c;
    sockaddr_in to{};
    int far = -1;
};

TEST_F(VgwSoftwareJitter, ImpairedStreamPlaysInOrder)
{
    // The impairment, seeded: 20 ms +-15 ms of jitter, 5 % of the packets
    // 60 ms late (reordered), 2 % lost.
    std::vector<Send> plan;
    srand(1234);
    for (uint16_t seq = 1; seq <= 150; seq++) {
        int r = rand() % 100;
        if (r < 2)
            continue;
        double at = seq * 20.0 + (rand() % 31 - 15) + (r < 7 ? 60 : 0);
        plan.push_back({at, seq});
    }
    send(plan);
    std::vector<int> seqs = played();
    ASSERT_GT(seqs.size(), 120u) << "most packets play";
    EXPECT_LT(seqs.size(), plan.size() + 1);
    for (size_t i = 1; i < seqs.size(); i++)
        EXPECT_GT(seqs[i], seqs[i - 1]) << "in order, at " << i;
}

// A stream plays from its first packet, also when its first packets
// arrive out of order (the first of a new source), and so does a talkspurt
// after the buffer ran empty.
TEST_F(VgwSoftwareJitter, StreamsPlayFromTheirFirstPacket)
{
    const std::vector<uint16_t> orders[] = {
        {32, 30, 33, 31, 34, 35, 36, 37, 38, 39},
        {50, 51, 52, 53, 54, 55, 56, 57, 58, 59},
    };
    size_t before = 0;
    for (const auto &order : orders) {
        std::vector<Send> plan;
        for (size_t i = 0; i < order.size(); i++)
            plan.push_back({20.0 * double(i), order[i]});
        send(plan);
        std::vector<int> seqs = played();
        std::vector<int> expected(order.size());
        for (size_t i = 0; i < expected.size(); i++)
            expected[i] = *std::min_element(order.begin(), order.end()) + int(i);
        EXPECT_EQ(std::vector<int>(seqs.begin() + long(std::min(before, seqs.size())), seqs.end()), expected);
        before = seqs.size();
    }
}

// A sender 1 % fast for 8 s: the buffer hands packets to the DSP at the
// DSP's own pace (20 ms of audio each 20 ms of the clock), so no backlog
// piles up in the DSP, and drops the odd packet, so the delay from the
// sender to the DSP stays near its target.
TEST_F(VgwSoftwareJitter, AFastSenderNeitherOutrunsTheDspNorGrowsTheDelay)
{
    constexpr int count = 400;
    std::vector<Send> plan;
    for (uint16_t seq = 0; seq < count; seq++)
        plan.push_back({seq * 19.8, seq});
    auto sent = send(plan);
    std::vector<int> seqs = played();
    std::vector<long> times = devsim.times("vpdsp0", "rtp");
    ASSERT_EQ(times.size(), seqs.size());
    ASSERT_GE(seqs.size(), size_t(count * 97 / 100)) << "few packets dropped";
    // The DSP plays 20 ms a packet; one given while it still plays waits.
    double dsp_free = 0, queued = 0;
    for (long t : times) {
        queued = std::max(0.0, dsp_free - double(t));
        dsp_free = std::max(dsp_free, double(t)) + 20.0;
    }
    EXPECT_LT(queued, 30.0) << "ms waiting in the DSP at the end";
    // The delay from the sender to the DSP over the first and the last
    // second.
    auto delay_ms = [&](size_t i) {
        auto from = std::chrono::duration_cast<std::chrono::milliseconds>(sent.at(uint16_t(seqs[i])).time_since_epoch());
        return double(times[i] - from.count());
    };
    double first = 0, last = 0;
    for (size_t i = 0; i < 50; i++) {
        first = std::max(first, delay_ms(i));
        last = std::max(last, delay_ms(seqs.size() - 1 - i));
    }
    EXPECT_LT(first, 150.0);
    EXPECT_LT(last, 150.0);
    EXPECT_LT(last - first, 50.0) << "the delay stays near the target";
}

}  // namespace

namespace {

// The datagrams of a capture file, as tshark reads them.
std::vector<bytes> pcap_payloads(const std::string &file)
{
    std::vector<bytes> list;
    FILE *p = popen(("/usr/bin/tshark -r " + file + " -T fields -e udp.payload 2>/dev/null").c_str(), "r");
    if (!p)
        return list;
    char line[4096];
    while (fgets(line, sizeof line, p)) {
        bytes b;
        for (size_t i = 0; line[i] && line[i + 1] && line[i] != '\n'; i += 2)
            b.push_back(uint8_t(strtol(std::string(line + i, 2).c_str(), nullptr, 16)));
        if (!b.empty())
            list.push_back(b);
    }
    pclose(p);
    return list;
}

TEST_F(VgwMediaTest, Rfc2833PressesOfSipTesterPlayOneToneEach)
{
    control_client ctl(root.at("/tmp/vgw0"));
    int port = open_call(ctl, "ulaw", 0);
    ASSERT_GT(port, 0);
    int far = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from = loopback(peer_rtp), to = loopback(port);
    ASSERT_EQ(bind(far, reinterpret_cast<sockaddr *>(&from), sizeof from), 0);
    const int tone_codes[] = {11, 1, 2, 3, 4, 5, 6, 7, 8, 9};  // the DSP's codes of keys 0-9
    for (int key = 0; key <= 9; key++) {
        SCOPED_TRACE(key);
        std::vector<bytes> press = pcap_payloads("/usr/share/sip-tester/dtmf_2833_" + std::to_string(key) + ".pcap");
        ASSERT_EQ(press.size(), 10u);
        for (const bytes &p : press) {
            sendto(far, p.data(), p.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(harness::eventually([&] { return devsim.count("vpdsp0", "dtmf") >= key + 1; }, 5s));
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(devsim.count("vpdsp0", "dtmf"), key + 1) << "one tone per press";
        EXPECT_EQ(devsim.last("vpdsp0", "dtmf"), std::to_string(tone_codes[key]));
    }
    close(far);
}

}  // namespace
