// The relay transport: its pool against relaysim on a far host, media
// through the relay and straight to a peer on the phone, and vgw itself
// with the relay transport: the associations at start-up (relaysim and
// dante), and the end with 255 when the relay is lost.
#include "dsp_fixture.h"
#include "far_host.h"
#include "gst_peer.h"
#include "rtp_peer.h"
#include "rtp_relay.h"
#include "rtp_transport.h"

#include "control_client.h"
#include "relay_client.h"
#include "vgwproto.h"

#include "harness.h"
#include "loop.h"
#include "options.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <poll.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vgwtest::bytes;
using vgwtest::udp_peer;

const std::vector<std::string> two_dsps{"/dev/vpdsp0:/dev/vpdsp", "/dev/vpdsp1"};

// The base of the relay tests, for transports used directly and for whole vgw processes. The free
// order is the members' declaration order reversed: relay is built on root, so root has to stand
// before it and outlive it.
class RelayTransport : public ::testing::Test {
protected:
    harness::Root root;
    vgwtest::far_host far;
    vgwtest::far_relay relay{root};
    // What make() handed out. Tests use these as plain pointers and leave the release to TearDown.
    std::vector<rtp_transport *> made;

    // The namespace comes first, as the far host is made from inside it. A skip or a failed ASSERT
    // here keeps the test body from running, but TearDown still runs, then with an empty list.
    void SetUp() override
    {
        if (!harness::enter_network_namespace())
            GTEST_SKIP() << "no network namespace";
        ASSERT_TRUE(far.make());
    }
    void TearDown() override
    {
        // A transport that a test left open, at its end or by a failed ASSERT, is released here as
        // well. The options go last, so that the releases still run under those pool_of set.
        for (rtp_transport *t : made)
            t->ops->release(t);
        app_opt_clear();
    }
    void start_relay(const std::vector<std::string> &extra = {})
    {
        ASSERT_TRUE(relay.start(far, extra));
    }
    int count(const std::string &line) const { return relay.count(line); }
    bool recorded(const std::string &line, int times = 1) const
    {
        return relay.recorded(line, times);
    }
    // Needs a started relay. The options come first because relay_socket_init takes no arguments:
    // server, user and password have to be in place before it. A pool of `count` sessions costs
    // two associations each, RTP and RTCP, so pool_of(2) makes four.
    void pool_of(int count)
    {
        vgwtest::set_options({"--relay-server=10.99.0.2", "--relay-username=u", "--relay-password=p"});
        ASSERT_EQ(relay_socket_init(), 0);
        ASSERT_EQ(rtp_transport_init(2, count), 0);
    }
    rtp_transport *make()
    {
        // The factory takes no session from the pool; that happens at open. So more transports can
        // be made than the pool has sessions.
        rtp_transport *t = rtp_transport_factory();
        made.push_back(t);
        return t;
    }
    static int local_port(rtp_transport *t, bool rtcp = false)
    {
        // Both addresses are fetched and one is picked: a is the RTP side, b the RTCP side. The
        // check is an EXPECT since ASSERT macros work only in functions that return void.
        sockaddr_in a{}, b{};
        EXPECT_EQ(t->ops->get_local_addr(t, &a, &b), 0);
        return ntohs((rtcp ? b : a).sin_port);
    }
    static bytes receive(rtp_transport *t)
    {
        // Up to 20 polls of 100 ms, so about 2 s in all. A negative recv_rtp result uses up a
        // round and the wait goes on; when the rounds run out the result is empty, which matches
        // no packet the tests send.
        for (int i = 0; i < 20; i++) {
            pollfd p{t->ops->get_rtp_socket(t), POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            uint8_t buf[2048];
            int n = t->ops->recv_rtp(t, buf, sizeof buf);
            if (n >= 0)
                return bytes(buf, buf + n);
        }
        return {};
    }
};

// The pool behaves as a stack, and the local port is what tells one session from the other.
TEST_F(RelayTransport, PoolOfTwoGivesTwoOpensAndReusesTheLastReturned)
{
    start_relay();
    pool_of(2);
    EXPECT_TRUE(recorded("associated", 4));
    EXPECT_EQ(rtprelay_pool_size(), 2);
    rtp_transport *a = make(), *b = make(), *c = make();
    ASSERT_EQ(a->ops->open(a, 3), 0);
    ASSERT_EQ(b->ops->open(b, 3), 0);
    // Both sessions are taken, so the third transport exists but cannot open. It is tried again
    // below once a session is back.
    EXPECT_EQ(c->ops->open(c, 3), -EBUSY);

    sockaddr_in rtp{}, rtcp{};
    ASSERT_EQ(a->ops->get_local_addr(a, &rtp, &rtcp), 0);
    EXPECT_EQ(rtp.sin_addr.s_addr, inet_addr("10.99.0.2")) << "peers reach the phone at the relay";
    // RTP sits on an even port with RTCP on the next one, so the two associations of a session
    // have to come out as a pair.
    EXPECT_EQ(ntohs(rtp.sin_port) % 2, 0);
    EXPECT_EQ(ntohs(rtcp.sin_port), ntohs(rtp.sin_port) + 1);
    EXPECT_GE(ntohs(rtp.sin_port), 2000);

    // Read before the close, as an idle transport no longer holds the session whose port is
    // compared.
    int b_port = local_port(b);
    b->ops->close(b);
    ASSERT_EQ(c->ops->open(c, 3), 0);
    EXPECT_EQ(local_port(c), b_port) << "the session given back last is taken first";
    // The order of the two closes decides the result: c returns b's old session first and a
    // returns its own after it, so the next open gets a's port.
    c->ops->close(c);
    a->ops->close(a);
    ASSERT_EQ(c->ops->open(c, 3), 0);
    EXPECT_NE(local_port(c), b_port);
}

TEST_F(RelayTransport, MediaGoesThroughTheRelayAndStraightToAPeerOnThePhone)
{
    start_relay();
    pool_of(1);
    rtp_transport *t = make();
    ASSERT_EQ(t->ops->open(t, 3), 0);
    int port = local_port(t);

    udp_peer far_peer("10.99.0.1");
    ASSERT_EQ(t->ops->set_remote_addr(t, &far_peer.addr, nullptr), 0);
    bytes packet = {0x80, 0x00, 0x00, 0x01, 0, 0, 0, 160, 1, 2, 3, 4, 0xd5, 0xd5};
    // send_rtp gets a writable buffer, so the comparison uses this copy, and the packet is
    // restored from it before the second send.
    bytes sent = packet;
    ASSERT_EQ(t->ops->send_rtp(t, packet.data(), int(packet.size())), int(packet.size()));
    sockaddr_in from{};
    EXPECT_EQ(far_peer.receive(2000, &from), sent) << "the payload alone, no relay header";
    EXPECT_EQ(from.sin_addr.s_addr, inet_addr("10.99.0.2"));

    bytes back = {0x80, 0x00, 0x00, 0x02, 0, 0, 1, 64, 9, 9, 9, 9, 0x55};
    ASSERT_TRUE(far_peer.send_to(back, port, "10.99.0.2"));
    EXPECT_EQ(receive(t), back) << "relay address + local port reaches the transport";
    // The recorded sender is the far peer itself, with its own port, although the datagram came in
    // by way of the relay.
    EXPECT_EQ(t->rtp_sender.sin_port, far_peer.addr.sin_port);

    udp_peer near_peer("127.0.0.1");
    // Changing the remote address is enough to switch the path: the open transport keeps its
    // socket and port, but now reports loopback as its local address and sends without the relay.
    // The checks below confirm that the source port is still `port`.
    ASSERT_EQ(t->ops->set_remote_addr(t, &near_peer.addr, &near_peer.addr), 0);
    sockaddr_in local{};
    ASSERT_EQ(t->ops->get_local_addr(t, &local, nullptr), 0);
    EXPECT_EQ(local.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    packet = sent;
    ASSERT_EQ(t->ops->send_rtp(t, packet.data(), int(packet.size())), int(packet.size()));
    EXPECT_EQ(near_peer.receive(2000, &from), sent) << "straight, without the relay";
    EXPECT_EQ(ntohs(from.sin_port), port);
    ASSERT_TRUE(near_peer.send_to(back, port));
    EXPECT_EQ(receive(t), back);
}

// vgw with two channels: each makes an RTP and an RTCP association.
class VgwRelay : public RelayTransport {
protected:
    // Fixed options first, then the caller's. Two channels mean two sessions and so four
    // associations, the number the tests wait for.
    harness::Process vgw(const std::vector<std::string> &extra, const std::vector<std::string> &env = {})
    {
        std::vector<std::string> argv = {"vgw",       "--transport",      "relay",
                                         "--relay-server", "10.99.0.2",   "--relay-username",
                                         "u",         "--relay-password", "p",
                                         "--channels", "2"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return root.start(argv, env);
    }
    std::string log() const { return root.read_file("/tmp/log/vgw.test.log"); }
};

// Runs vgw twice, once against a relay that leaves keepalives unanswered and once against one that
// closes its control connections, and tells the two ends apart by the log line.
TEST_F(VgwRelay, LosingTheRelayEndsVgwWith255)
{
    harness::Devsim devsim(root, two_dsps);
    ASSERT_TRUE(devsim.ready());
    struct Case {
        const char *name;
        std::vector<std::string> relay_args;
        bool close_control;
    } cases[] = {
        {"no keepalive answered", {"--silent"}, false},
        {"the control connection closes after an acknowledgement", {}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each case, so that lines counted below cannot come from the relay of the
        // case before.
        root.write_file("/tmp/relay.log", "");
        start_relay(c.relay_args);
        // 2 s, then 5 s steps: 11 misses take about a minute of the clock.
        harness::Process gw = vgw({}, {"PHONE_CLOCK_SCALE=20"});
        ASSERT_TRUE(recorded("associated", 4)) << log();
        // The control socket's path. With it there, vgw is past its start-up and the loss hits a
        // running gateway.
        ASSERT_TRUE(root.wait_for("/tmp/vgw0"));
        if (c.close_control) {
            // Four keepalives, as many as there are associations, have gone by before SIGHUP makes
            // the relay close. This keeps the case apart from a relay that fails during start-up.
            ASSERT_TRUE(recorded("tcp keepalive", 4));
            relay.process.signal(SIGHUP);
        }
        // At clock scale 20 the minute of misses passes in about 3 s, so 20 s leaves room for a
        // slow machine.
        int status = gw.wait(20000ms);
        // The exit status has a meaning only after a normal exit; a vgw killed by a signal has to
        // fail here first.
        ASSERT_TRUE(WIFEXITED(status)) << status << log();
        EXPECT_EQ(WEXITSTATUS(status), 255);
        if (!c.close_control) {
            // Eleven keepalives on each of the four associations, 44 lines, at least.
            EXPECT_GE(count("tcp keepalive"), 4 * 11);
            EXPECT_NE(log().find("relay lost: no keepalive acknowledged"), std::string::npos) << log();
        } else {
            EXPECT_NE(log().find("relay lost: relay closed the control connection"), std::string::npos) << log();
        }
        // The next case starts the relay again with other arguments.
        relay.process.stop();
    }
}

// dante on 127.0.0.1 of the test's namespace: it binds its own ports for
// the associations, so vgw's locally bound ports do not collide.
class VgwDante : public VgwRelay {
protected:
    // A member of the derived class, so it is destroyed before root, whose files it uses.
    harness::Process dante;
    void start_dante()
    {
        // dante checks the user against the system's files: the test's own,
        // mounted over them in a mount namespace of dante alone.
        ASSERT_TRUE(harness::sh("openssl passwd -6 p > " + root.at("/tmp/hash")));
        // The shell command above needs the real path from root.at(), while root's own methods
        // take the path inside the root.
        std::string hash = root.read_file("/tmp/hash");
        // openssl ends its output with a newline, which would break the shadow line in two. If
        // nothing but newlines came, find_last_not_of gives npos, npos + 1 is 0 and the whole
        // string goes.
        hash.erase(hash.find_last_not_of('\n') + 1);
        root.write_file("/tmp/passwd", "root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/:/bin/false\n"
                                       "u:x:1500:1500:u:/:/bin/false\n");
        // User u with the hash of p, the same pair vgw is given on its command line.
        root.write_file("/tmp/shadow", "root:*:19000:0:99999:7:::\nnobody:*:19000:0:99999:7:::\nu:" + hash +
                                           ":19000:0:99999:7:::\n");
        // Private propagation keeps the two bind mounts from spreading to other mount namespaces.
        // The && chain means danted does not start unless both are in place, and exec puts it in
        // the shell's process, so that stopping the Process reaches danted itself.
        dante = root.start({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                            "mount --bind " + root.at("/tmp/passwd") + " /etc/passwd && mount --bind " +
                                root.at("/tmp/shadow") + " /etc/shadow && exec /usr/sbin/danted -f " +
                                harness::source_path("vgw/tests/data/danted.conf")},
                           {}, "danted");
        // A started process is not yet a listening one. vgw associates as it starts, so it may be
        // launched only once something listens on TCP 1080.
        ASSERT_TRUE(harness::eventually([] { return harness::sh("ss -lnHt sport = :1080 | grep -q ."); }, 10000ms))
            << dante_log();
    }
    std::string dante_log() const { return root.read_file("/tmp/log/danted.test.log"); }
    // Counts matches in the log text. The % belongs to that text and is no format; at++ steps past
    // the start of a match so that it is not found again.
    int associations() const
    {
        std::string all = dante_log();
        int n = 0;
        for (size_t at = 0; (at = all.find("udp/udpassociate [: username%u@", at)) != std::string::npos; at++)
            n++;
        return n;
    }
};

TEST_F(VgwDante, FourAssociationsAtStartUpAndCapturedAudioReachesThePeerFromDante)
{
    harness::Devsim devsim(root, two_dsps);
    ASSERT_TRUE(devsim.ready());
    start_dante();
    // The bytes run 3, 10, 17 and so on. As 7 is odd, they repeat only after 256 samples, so a
    // payload that starts at a wrong offset shows up in the comparison.
    bytes samples(4000);
    for (size_t i = 0; i < samples.size(); i++)
        samples[i] = uint8_t(i * 7 + 3);
    root.write_file("/tmp/samples", std::string(samples.begin(), samples.end()));
    ASSERT_EQ(devsim.command("dsp vpdsp0 source samples " + root.at("/tmp/samples")).substr(0, 2), "ok");

    harness::Process gw = root.start({"vgw", "--transport", "relay", "--relay-server", "127.0.0.1",
                                      "--relay-username", "u", "--relay-password", "p", "--channels", "2"});
    ASSERT_TRUE(root.wait_for("/tmp/vgw0", 10000ms)) << log();
    EXPECT_TRUE(harness::eventually([&] { return associations() >= 4; })) << dante_log();
    // The wait above ends at four or more; this catches a fifth.
    EXPECT_EQ(associations(), 4);

    vgwtest::control_client c(root.at("/tmp/vgw0"));
    ASSERT_TRUE(c.connected());
    bytes reply = c.ask(vgwtest::request(VGW_OP_GETINFO));
    ASSERT_FALSE(reply.empty());
    media_gateway_info info{};
    info.count = VGW_MAX_DEVICES;
    // The first byte of a reply is its opcode, so the decoder starts one byte in.
    ASSERT_GT(decode_media_gateway_info(reply.data() + 1, reply.size() - 1, &info), 0);
    const media_fmt *ulaw = nullptr;  // G.711 carries the captured bytes as they are
    // Types 0 and 8 are u-law and A-law, and the last match wins, so `ulaw` may be either; both
    // carry one byte a sample. It points into info, which therefore is freed only after the last
    // open request.
    for (int i = 0; i < info.devices[0]->count; i++)
        if (info.devices[0]->formats[i]->payload_type == 0 || info.devices[0]->formats[i]->payload_type == 8)
            ulaw = info.devices[0]->formats[i];
    ASSERT_NE(ulaw, nullptr);

    // Another loopback address than dante's, so that the sender address below can be told from the
    // peer's own.
    udp_peer peer("127.0.0.2");
    reply = c.ask(vgwtest::open_request(1, 1, ulaw, peer.addr));
    ASSERT_FALSE(reply.empty());
    // A successful reply carries the request's opcode plus one.
    ASSERT_EQ(reply[0], VGW_OP_OPEN_CHANNEL + 1) << vgwtest::error_text(reply);
    // The body is the channel id as 32 bits, then one byte that switches it on.
    bytes enable = vgwtest::u32(1);
    enable.push_back(1);
    reply = c.ask(vgwtest::request(VGW_OP_SET_CHANNEL_ENABLE, enable));
    ASSERT_EQ(reply, bytes{VGW_OP_SET_CHANNEL_ENABLE + 1});

    sockaddr_in from{};
    bytes packet = peer.receive(3000, &from);
    // A bare RTP header is 12 bytes, and the payload below is cut from there.
    ASSERT_GT(packet.size(), 12u) << log();
    EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK)) << "sent by dante";
    // 1080 takes the control connections; media has to come from the association's own port.
    EXPECT_NE(ntohs(from.sin_port), 1080);
    EXPECT_EQ(packet[0], 0x80) << "an RTP header first, no SOCKS header";
    // The top bit of this byte is the marker, not part of the payload type.
    EXPECT_EQ(packet[1] & 0x7f, ulaw->payload_type);
    bytes payload(packet.begin() + 12, packet.end());
    // Keeps the range in the next comparison inside samples.
    ASSERT_LE(payload.size(), samples.size());
    EXPECT_EQ(payload, bytes(samples.begin(), samples.begin() + long(payload.size()))) << "the captured bytes";

    // Two channels use the pool's two sessions; a third waits for a close.
    udp_peer other("127.0.0.2");
    reply = c.ask(vgwtest::open_request(2, 1, ulaw, other.addr));
    ASSERT_EQ(reply[0], VGW_OP_OPEN_CHANNEL + 1) << vgwtest::error_text(reply);
    reply = c.ask(vgwtest::open_request(3, 1, ulaw, other.addr));
    EXPECT_EQ(vgwtest::error_text(reply), "operation failed");
    reply = c.ask(vgwtest::request(VGW_OP_CLOSE_CHANNEL, vgwtest::u32(2)));
    ASSERT_EQ(reply, bytes{VGW_OP_CLOSE_CHANNEL + 1});
    reply = c.ask(vgwtest::open_request(3, 1, ulaw, other.addr));
    EXPECT_EQ(reply[0], VGW_OP_OPEN_CHANNEL + 1) << vgwtest::error_text(reply);
    media_gateway_info_free(&info);

    EXPECT_TRUE(gw.running()) << "dante answers no keepalive; the test ends long before the 11th miss";
    // The kernel gives the arguments with a NUL after each, and only while the process exists,
    // hence the running check first.
    std::ifstream in("/proc/" + std::to_string(gw.pid()) + "/cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The NULs are added as characters, since a string literal would end at the first one. The
    // value p has become x, at the same length.
    std::string scrubbed = std::string("--relay-password") + '\0' + "x" + '\0';
    EXPECT_NE(cmdline.find(scrubbed), std::string::npos) << "the password is scrubbed from argv";
}

// GStreamer as the far end at 127.0.0.2:40000: it hears the captured bytes
// from dante's own socket, and its RTP sent back to that socket reaches the
// channel through the relay and is played on the DSP.
TEST_F(VgwDante, GStreamerHearsTheCapturedAudioThroughDanteAndItsRtpIsPlayed)
{
    constexpr int peer_port = 40000;
    harness::Devsim devsim(root, two_dsps);
    ASSERT_TRUE(devsim.ready());
    start_dante();
    // 8000 bytes of G.711 are one second at 8000 samples a second.
    bytes voice = vgwtest::make_voice(root, "/tmp/voice.ulaw");
    ASSERT_EQ(voice.size(), 8000u);
    ASSERT_EQ(devsim.command("dsp vpdsp0 source samples /tmp/voice.ulaw").substr(0, 2), "ok");
    // Frames then come on the tick command and not by time, so the recording waits until the
    // listener and the channel are ready.
    ASSERT_EQ(devsim.command("dsp vpdsp0 pace tick").substr(0, 2), "ok");
    harness::Process gw = root.start({"vgw", "--transport", "relay", "--relay-server", "127.0.0.1",
                                      "--relay-username", "u", "--relay-password", "p", "--channels", "2"});
    ASSERT_TRUE(root.wait_for("/tmp/vgw0", 10000ms)) << log();

    std::string received = root.at("/tmp/received.ulaw");
    harness::Process hear = root.start(vgwtest::gst_hearing(vgwtest::pcmu, "127.0.0.2", peer_port, received), {},
                                       "gst-recv");
    // vgw may send only once this port is bound; packets before that would be lost and the
    // comparison with the whole voice would fail.
    std::string bound = "ss -lnHu src 127.0.0.2:" + std::to_string(peer_port) + " | grep -q .";
    ASSERT_TRUE(harness::eventually([&] { return harness::sh(bound); }, 20s));

    vgwtest::control_client c(root.at("/tmp/vgw0"));
    ASSERT_TRUE(c.connected());
    media_fmt ulaw{};
    ulaw.name = const_cast<char *>("ulaw");
    bytes reply = c.ask(vgwtest::open_request(1, 3, &ulaw, vgwtest::loopback(peer_port, "127.0.0.2")));
    ASSERT_EQ(vgwtest::error_text(reply), "");
    sockaddr_in local = vgwtest::local_rtp_of(reply);
    EXPECT_EQ(local.sin_addr.s_addr, htonl(INADDR_LOOPBACK)) << "the relay's address";
    bytes enable = vgwtest::u32(1);
    enable.push_back(1);
    ASSERT_EQ(c.ask(vgwtest::request(VGW_OP_SET_CHANNEL_ENABLE, enable)), bytes{VGW_OP_SET_CHANNEL_ENABLE + 1});

    // 100 frames of 10 ms: the whole second of the voice, packet by packet.
    // gst's socket is bound: what comes before its pipeline plays waits there.
    EXPECT_EQ(devsim.command("dsp vpdsp0 tick 100"), "ok 100");
    // Reads the file anew on each call, as the listener is still writing it.
    auto heard = [&] { return root.read_file("/tmp/received.ulaw"); };
    EXPECT_TRUE(harness::eventually([&] { return heard().size() >= voice.size(); }, 10s)) << heard().size() << log();
    // The listener has to end before the final read, so that the file is complete, and before
    // gst-send, which uses the same address and port.
    hear.signal(SIGINT);
    EXPECT_NE(hear.wait(10s), -1);
    std::string got = heard();
    EXPECT_EQ(bytes(got.begin(), got.end()), voice) << "the captured bytes, no SOCKS header in the way";

    // dante's socket towards the peer is connected to it: its local
    // address is where the peer answers.
    ASSERT_TRUE(harness::sh("ss -unH dst 127.0.0.2:" + std::to_string(peer_port) + " > " + root.at("/tmp/ss")));
    std::istringstream ss(root.read_file("/tmp/ss"));
    std::vector<std::string> columns{std::istream_iterator<std::string>(ss), {}};
    ASSERT_GE(columns.size(), 2u) << root.read_file("/tmp/ss");
    std::string dante_side = columns[columns.size() - 2];  // local, then peer address
    ASSERT_EQ(dante_side.rfind("127.0.0.1:", 0), 0u) << root.read_file("/tmp/ss");
    std::string dante_port = dante_side.substr(dante_side.find(':') + 1);
    EXPECT_NE(dante_port, std::to_string(ntohs(local.sin_port))) << "dante's port, not vgw's own";

    // Taken before the sender starts, so that just what is played from here on is compared.
    size_t mark = vgwtest::played_count(root, "vpdsp0");
    harness::Process speak = root.start(vgwtest::gst_speaking(vgwtest::pcmu, root.at("/tmp/voice.ulaw"), "127.0.0.1",
                                                             std::stoi(dante_port), "127.0.0.2", peer_port),
                                        {}, "gst-send");
    EXPECT_NE(speak.wait(20s), -1);
    EXPECT_EQ(vgwtest::played_beyond(root, "vpdsp0", mark, voice.size()), voice) << "from the first packet" << log();
    EXPECT_TRUE(gw.running());
}

} // namespace
