// The DSP device layer against devsim's DSP node: op tables by chip,
// playing, DTMF, comfort noise, connections, DSP modes and capture.
#include "dsp_fixture.h"
#include "harness.h"
#include "peer.h"

#include "clock.h"
#include "loop.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <numeric>

using vgwtest::bytes;
using vgwtest::rtp_packet;

namespace {

// Packets a device delivered to a channel.
struct sink {
    // The handle must be that of a channel already open on the device, because take() reads from
    // it.
    sink(media_device *d, int h) : dev(d), handle(h) {}
    media_device *dev;
    int handle;
    std::vector<bytes> packets;  // whole RTP packets
    // The read callback for ops->poll, called from the loop. context must point to a sink whenever
    // the loop is run. The buffer starts as an RTP header of version 2 with zeros after it; what
    // read returns counts the header, and nothing is stored when it is 0 or less.
    static int take(void *context, media_device *dev, int, uint32_t)
    {
        auto *s = static_cast<sink *>(context);
        uint8_t buf[2048] = {0x80};
        int n = dev->ops->read(dev, s->handle, buf, sizeof buf);
        if (n > 0)
            s->packets.emplace_back(buf, buf + n);
        return n;
    }
};

// The RTP timestamp, bytes 4 to 7 with the highest first. The packet must have at least 8 bytes.
uint32_t stamp(const bytes &p)
{
    return uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7];
}

// Drives the driver inside this process against devsim's nodes. Commands to devsim set up the
// chip, its failures and its input; the tests then call the device's ops and compare them with the
// events devsim counted.
class VpdspTest : public ::testing::Test {
protected:
    harness::Root root;
    harness::InRoot in_root{root};
    harness::Devsim devsim{root, {"/dev/vpdsp0:/dev/vpdsp", "/dev/vpdsp1"}};
    std::vector<media_device *> devices;

    void SetUp() override
    {
        ASSERT_TRUE(devsim.ready());
        vgwtest::set_options({});
        // Frames now come only on a "tick" command, so the tests can count packets exactly without
        // regard to time.
        ok("dsp vpdsp0 pace tick");
    }
    void TearDown() override { reset(); }
    // Devices are released before the driver forgets its records. Tests also call it midway, to
    // start again with other options.
    void reset()
    {
        for (media_device *d : devices)
            d->ops->release(d);
        devices.clear();
        vpdsp_driver_reset();
    }
    // An ASSERT in here marks the test as failed but returns only from this helper; the test
    // itself goes on.
    void ok(const std::string &line) { ASSERT_EQ(devsim.command(line).substr(0, 2), "ok") << line; }
    // A null device is returned but not listed, since reset() calls through each listed pointer.
    media_device *init(int index = 0)
    {
        media_device *d = vpdsp_init(index);
        if (d)
            devices.push_back(d);
        return d;
    }
    int open(media_device *d, const std::string &format, int fpp = 0, int owner = 7)
    {
        media_format f;
        f.name = format;
        f.frames_per_packet = uint16_t(fpp);
        return d->ops->open(d, &f, owner, 3);
    }
    int write(media_device *d, int h, const bytes &pkt) { return d->ops->write(d, h, pkt.data(), int(pkt.size())); }
    // Runs the loop until `pred` holds.
    template <typename Pred>
    bool pump(Pred pred)
    {
        // Unlike a plain harness::eventually, this runs the loop between checks, which the read
        // callbacks need. Checks on devsim's counts alone do without it.
        return harness::eventually([&] {
            _app_schedule();
            return pred();
        });
    }
    long count(const std::string &event) { return devsim.count("vpdsp0", event); }
    std::string last(const std::string &event) { return devsim.last("vpdsp0", event); }
};

} // namespace

// The chip's name selects the op table where it is known; for an unknown name the capability
// decides, and without that there is no device. A null ops in the table means that vpdsp_init must
// fail.
TEST_F(VpdspTest, OpTableByChipAndCapabilities)
{
    struct {
        const char *chip;
        int caps;
        bool chip_fails;
        const media_device_ops *ops;
        bool hw_jitter;
    } cases[] = {
        {"140", 0, false, &vpdsp_140_ops, true},
        {"101CQC", 0, false, &vpdsp_140_ops, true},
        {"101BQC", 1, false, &vpdsp_rtpdata_ops, true},
        {"xyz", 1, false, &vpdsp_rtpdata_ops, false},
        {"xyz", 0, false, nullptr, false},
        {"140", 0, true, nullptr, false},  // no name, and the node is no character device
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.chip) + " caps " + std::to_string(c.caps) + (c.chip_fails ? " failing" : ""));
        ok(std::string("dsp vpdsp0 chip ") + c.chip);
        ok("dsp vpdsp0 caps " + std::to_string(c.caps));
        if (c.chip_fails)
            ok("dsp vpdsp0 fail 0x80045608 22 1");
        // Called directly and not through init(), because each case releases its own device and
        // TearDown must not do so again.
        media_device *d = vpdsp_init(0);
        ASSERT_EQ(d != nullptr, c.ops != nullptr);
        if (d) {
            EXPECT_EQ(d->ops, c.ops);
            EXPECT_EQ(d->hw_jitter, c.hw_jitter);
            EXPECT_EQ(d->info.formats.size(), 7u);
            EXPECT_EQ(d->slots.size(), 32u);
            d->ops->release(d);
        }
        // Without this the next case could meet the record of the chip before it.
        vpdsp_driver_reset();
    }
    EXPECT_NE(root.read_file("/var/log/platform.log").find("sched_setscheduler 0 rr 80"), std::string::npos);
}

TEST_F(VpdspTest, DevicesEndAtTheFirstMissingNode)
{
    EXPECT_NE(init(0), nullptr);
    EXPECT_NE(init(1), nullptr);
    EXPECT_EQ(init(2), nullptr);
    reset();
    // Index 0 falls back to the node without a number ("/dev/vpdsp00" is
    // missing, "/dev/vpdsp0" is there); the others do not.
    vgwtest::set_options({"--vpdsp-device=/dev/vpdsp0"});
    EXPECT_NE(init(0), nullptr);
    EXPECT_EQ(init(1), nullptr);
    // Neither "/dev/vpd0" nor "/dev/vpd" exists, so the fallback of index 0 fails too.
    vgwtest::set_options({"--vpdsp-device=/dev/vpd"});
    reset();
    EXPECT_EQ(init(0), nullptr);
}

// Two channels are open on one DSP. The first to play keeps the playing side, and the other is
// refused both when it writes and when it asks to.
TEST_F(VpdspTest, PlayingSideBelongsToTheFirstWriter)
{
    media_device *d = init();
    ASSERT_NE(d, nullptr);
    int a = open(d, "ulaw"), b = open(d, "ulaw");
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_EQ(d->ops->poll(d, a, MEDIA_EVENT_WRITE, this, nullptr), 0);
    bytes voice(160);
    std::iota(voice.begin(), voice.end(), 0);
    // The result counts the 12-byte header: 12 + 160 = 172.
    EXPECT_EQ(write(d, a, rtp_packet(0, 8000, voice)), 172);
    EXPECT_EQ(write(d, b, rtp_packet(0, 8000, voice)), -1);
    EXPECT_EQ(write(d, b, rtp_packet(0, 8160, voice)), -1);
    EXPECT_EQ(d->ops->poll(d, b, MEDIA_EVENT_WRITE, this, nullptr), -1);
    ASSERT_TRUE(harness::eventually([&] { return count("frame") == 2; }));
    // 160 bytes go to the DSP as two frames of 80. The last field is half the RTP timestamp: the
    // second frame is at 8080, hence 4040.
    EXPECT_EQ(last("frame"), "0 40 1 4040");
    EXPECT_EQ(vgwtest::read_file(root.at("/var/log/devsim/vpdsp0.payload")), voice);
    // Packets shorter than their header are refused.
    bytes csrcs = rtp_packet(0, 0, bytes(3));
    // The header now claims 15 CSRC entries, 12 + 15 * 4 = 72 bytes, while the packet has 15. A
    // bare header without payload is refused as well.
    csrcs[0] |= 0x0f;
    EXPECT_EQ(write(d, a, csrcs), -1);
    EXPECT_EQ(write(d, a, rtp_packet(0, 0, {})), -1);
}

TEST_F(VpdspTest, TelephoneEventsBecomeTones)
{
    media_device *d = init();
    ASSERT_NE(d, nullptr);
    int h = open(d, "ulaw");
    ASSERT_EQ(d->ops->poll(d, h, MEDIA_EVENT_WRITE, this, nullptr), 0);
    // The rows build on each other: the tone counts add up, and whether an event is a repeat
    // depends on the rows before. Event 5 at 1000 with duration 320 lasts until 1320, so the same
    // event at 1200 is a repeat and the one at 2000 a new tone.
    struct {
        const char *name;
        int event;
        uint32_t ts;
        int duration;
        int tones;  // tones issued so far
        int code;   // the last one's
    } steps[] = {
        {"event 5", 5, 1000, 160, 1, 5},
        {"its repeat", 5, 1000, 320, 1, 5},
        {"a repeat within its end", 5, 1200, 160, 1, 5},
        {"after its end", 5, 2000, 160, 2, 5},
        {"event 16 ignored", 16, 3000, 160, 2, 5},
        {"'0'", 0, 4000, 160, 3, 11},
        {"'*'", 10, 5000, 160, 4, 10},
        {"'#'", 11, 6000, 160, 5, 12},
        {"'D'", 15, 7000, 160, 6, 16},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.name);
        // The payload is the event, a byte with the volume and no end bit, and the duration with
        // its high byte first.
        bytes ev{uint8_t(s.event), 0x07, uint8_t(s.duration >> 8), uint8_t(s.duration)};
        // An event is answered with 0, also when it is ignored or a repeat. So the result does not
        // tell whether a tone was issued; the counts do.
        EXPECT_EQ(write(d, h, rtp_packet(101, s.ts, ev)), 0);
        ASSERT_TRUE(harness::eventually([&] { return count("ioctl:0x40045603") >= s.tones; }));
        EXPECT_EQ(count("dtmf"), s.tones);
        EXPECT_EQ(last("dtmf"), std::to_string(s.code));
    }
    // The channel's own event type, as "rfc2833" set it.
    media_format te;
    te.name = "rfc2833";
    te.payload_type = 97;
    // After this the channel takes events under payload type 97, and 98 is still refused. 0x87
    // below has the end bit set, and such a packet starts a tone too if it is the first of its
    // event.
    ASSERT_EQ(d->ops->setfmt(d, h, &te), 0);
    EXPECT_EQ(write(d, h, rtp_packet(97, 9000, {3, 0x87, 0, 160})), 0);
    EXPECT_EQ(last("dtmf"), "3");
    EXPECT_EQ(write(d, h, rtp_packet(98, 9000, {3, 0x87, 0, 160})), -1);
}

TEST_F(VpdspTest, ComfortNoiseOnlyOnG729)
{
    media_device *d = init();
    ASSERT_NE(d, nullptr);
    int u = open(d, "ulaw");
    ASSERT_EQ(d->ops->poll(d, u, MEDIA_EVENT_WRITE, this, nullptr), 0);
    // On u-law the noise packet is swallowed: 0 and no error, but nothing is played.
    EXPECT_EQ(write(d, u, rtp_packet(13, 0, {0x40})), 0);
    // Gives up the playing side, which the G.729 channel needs next.
    d->ops->close(d, u);

    int g = open(d, "g729");
    ASSERT_EQ(d->ops->poll(d, g, MEDIA_EVENT_WRITE, this, nullptr), 0);
    bytes voice{0xab, 0xcd, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(write(d, g, rtp_packet(18, 800, voice)), 22);
    bytes cn = rtp_packet(13, 960, {0x40});
    EXPECT_EQ(write(d, g, cn), int(cn.size()));
    ASSERT_TRUE(harness::eventually([&] { return count("frame") == 2; }));
    // Again half the timestamp: 960 becomes 480.
    EXPECT_EQ(last("frame"), "16 1 1 480");
    bytes played = vgwtest::read_file(root.at("/var/log/devsim/vpdsp0.payload"));
    // The 10 bytes of the voice frame, then 2 of a silence frame that the driver makes from the
    // last voice.
    ASSERT_EQ(played.size(), 12u);
    // ((0xab << 7) & 0x3e00) | ((0xcd >> 3) << 5), bit 15 from bit 7 of 0xab
    EXPECT_EQ(bytes(played.begin() + 10, played.end()), (bytes{0x97, 0x20}));
}

// The connection belongs to the DSP and is shared by its channels. devsim sees a "connect" event
// for the first to join and one for the last to leave, and nothing in between.
TEST_F(VpdspTest, ConnectionsAreCountedAndReleasedLast)
{
    media_device *d = init();
    ASSERT_NE(d, nullptr);
    int a = open(d, "ulaw"), b = open(d, "ulaw");
    EXPECT_EQ(d->ops->ctrl(d, a, 1), 0);
    EXPECT_EQ(d->ops->ctrl(d, a, 1), 0);   // already connected with this value
    EXPECT_EQ(d->ops->ctrl(d, a, 2), -1);  // with another
    EXPECT_EQ(d->ops->ctrl(d, b, 1), 0);   // joins
    // Two, although connect was called three times with this value: the second call by the same
    // channel is not counted again.
    EXPECT_EQ(vpdsp_get_record(0)->conn_refs, 2);
    EXPECT_EQ(count("connect"), 1);
    EXPECT_EQ(d->ops->ctrl(d, a, 0), 0);
    EXPECT_EQ(count("connect"), 1);
    EXPECT_EQ(d->ops->ctrl(d, b, 0), 0);
    EXPECT_EQ(count("connect"), 2);
    EXPECT_EQ(last("connect"), "0");
    EXPECT_EQ(d->ops->ctrl(d, b, 0), 0);  // not connected
    EXPECT_EQ(count("connect"), 2);
    // A channel that reads or plays cannot connect.
    ASSERT_EQ(d->ops->poll(d, a, MEDIA_EVENT_READ, this, sink::take), 0);
    EXPECT_EQ(d->ops->ctrl(d, a, 1), -1);
}

// First the retries of a failing mode request, then which side keeps the DSP running.
TEST_F(VpdspTest, ModeRequestRetriesAndStopsWhenBothSidesEnd)
{
    media_device *d = init();
    ASSERT_NE(d, nullptr);
    int h = open(d, "ulaw");
    struct {
        const char *name;
        int error, times;
        int result;
    } cases[] = {
        {"interrupted", EINTR, 3, 0},
        {"busy", EAGAIN, 3, 0},
        {"failing", EIO, 1, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // devsim's counts run on through all cases, so each case compares with what it found at
        // its start.
        long calls = count("ioctl:0x40045609"), modes = count("mode");
        ok("dsp vpdsp0 fail 0x40045609 " + std::to_string(c.error) + " " + std::to_string(c.times));
        EXPECT_EQ(d->ops->poll(d, h, MEDIA_EVENT_READ, this, sink::take), c.result);
        // Three failures and the call that succeeds make 4 for EINTR and EAGAIN. EIO is not
        // retried, so there is 1 call and no new mode.
        EXPECT_EQ(count("ioctl:0x40045609") - calls, c.result == 0 ? c.times + 1 : c.times);
        EXPECT_EQ(count("mode") - modes, c.result == 0 ? 1 : 0);
        if (c.result == 0) {
            EXPECT_EQ(last("mode"), "0x80000050");
            EXPECT_EQ(last("vad"), "0");
        }
    }
    ASSERT_EQ(d->ops->poll(d, h, MEDIA_EVENT_WRITE, this, nullptr), 0);
    long modes = count("mode");
    // A null callback ends the reading side. The DSP keeps its mode while the other side plays,
    // and the stop is sent when that ends too.
    ASSERT_EQ(d->ops->poll(d, h, MEDIA_EVENT_READ, nullptr, nullptr), 0);
    EXPECT_EQ(count("mode"), modes);  // still playing
    ASSERT_EQ(d->ops->poll(d, h, MEDIA_EVENT_WRITE, nullptr, nullptr), 0);
    EXPECT_EQ(count("mode"), modes + 1);
    EXPECT_EQ(last("mode"), "0xff0000");
    EXPECT_EQ(vpdsp_get_record(0)->mode, VPDSP_MODE_STOP);
}

TEST_F(VpdspTest, VadOptionSelectsTheAnnexBModes)
{
    vgwtest::set_options({"--vad=1"});
    media_device *d = init();
    ASSERT_NE(d, nullptr);
    int h = open(d, "g729");
    ASSERT_EQ(d->ops->poll(d, h, MEDIA_EVENT_READ, this, sink::take), 0);
    EXPECT_EQ(last("mode"), "0x8010001a");
    EXPECT_EQ(last("vad"), "1");
}

// Checks the payload, the marker and above all the timestamps when the DSP's 16-bit counter of
// half samples wraps.
TEST_F(VpdspTest, CaptureFollowsTheModeAndTheFrameClock)
{
    media_device *d = init();
    ASSERT_NE(d, nullptr);
    bytes samples(320);
    std::iota(samples.begin(), samples.end(), 0);
    root.write_file("/tmp/voice.raw", std::string(samples.begin(), samples.end()));
    ok("dsp vpdsp0 source samples /tmp/voice.raw");
    // Starts the frame clock 40 below its wrap, so that the second packet crosses it.
    ok("dsp vpdsp0 ts 0xffd8");
    sink s{d, open(d, "ulaw")};
    ASSERT_EQ(d->ops->poll(d, s.handle, MEDIA_EVENT_READ, &s, sink::take), 0);
    // Six frames of 80 bytes make three packets of 160. The 320 sample bytes fill the first two,
    // so only those are compared with the source.
    EXPECT_EQ(devsim.command("dsp vpdsp0 tick 6"), "ok 6");
    ASSERT_TRUE(pump([&] { return s.packets.size() == 3; }));
    bytes got;
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(s.packets[i].size(), 172u);
        EXPECT_EQ(s.packets[i][1], i == 0 ? 0x80 : 0x00) << i;  // marker, payload type 0
        got.insert(got.end(), s.packets[i].begin() + 12, s.packets[i].end());
    }
    EXPECT_EQ(bytes(got.begin(), got.begin() + 320), samples);
    EXPECT_EQ(stamp(s.packets[0]), 0xffd8u << 1);
    // The first stamp is 0x1ffb0, and 160 more is 0x20050. The DSP's field has gone from 0xffd8
    // past 0xffff to 0x28, so the carry into bit 17 must come from the driver.
    EXPECT_EQ(stamp(s.packets[1]), 1u << 17 | 0x28u << 1);  // the ts/2 field wrapped
    EXPECT_EQ(stamp(s.packets[2]) - stamp(s.packets[1]), 160u);

    // On devsim's clock: a frame every 10 ms.
    ok("dsp vpdsp0 pace clock");
    int64_t start = app_clock_ms();
    ASSERT_TRUE(pump([&] { return s.packets.size() >= 8; }));
    // At least five more packets of two 10 ms frames take 100 ms; 80 leaves some slack.
    EXPECT_GE(app_clock_ms() - start, 80);
    // Starts at 4, so the step from the last ticked packet to the first one on the clock is not
    // checked.
    for (size_t i = 4; i < s.packets.size(); i++)
        EXPECT_EQ(stamp(s.packets[i]) - stamp(s.packets[i - 1]), 160u);
}

TEST_F(VpdspTest, G729TalkspurtsEndWithASilenceDescriptor)
{
    media_device *d = init();
    ASSERT_NE(d, nullptr);
    bytes voice(30);
    // Three frames of 10 bytes. In 8 ticks devsim gives them and a 2-byte silence descriptor twice
    // over.
    std::iota(voice.begin(), voice.end(), 1);
    root.write_file("/tmp/g729.raw", std::string(voice.begin(), voice.end()));
    ok("dsp vpdsp0 source samples /tmp/g729.raw");
    sink s{d, open(d, "g729")};
    ASSERT_EQ(d->ops->poll(d, s.handle, MEDIA_EVENT_READ, &s, sink::take), 0);
    EXPECT_EQ(devsim.command("dsp vpdsp0 tick 8"), "ok 8");
    ASSERT_TRUE(pump([&] { return s.packets.size() == 4; }));
    std::vector<size_t> sizes;
    std::vector<bool> markers;
    for (const bytes &p : s.packets) {
        sizes.push_back(p.size() - 12);
        markers.push_back(p[1] & 0x80);
        EXPECT_EQ(p[1] & 0x7f, 18);
    }
    // A full packet has two voice frames, 20 bytes. The third frame leaves with the descriptor, 10
    // + 2 = 12, and the next talkspurt starts a new packet with the marker set.
    EXPECT_EQ(sizes, (std::vector<size_t>{20, 12, 20, 12}));
    EXPECT_EQ(markers, (std::vector<bool>{true, false, true, false}));
    EXPECT_EQ(bytes(s.packets[1].end() - 2, s.packets[1].end()), (bytes{0x12, 0x34}));
}

// With this op table the DSP makes and takes whole RTP packets, so a single tick gives a packet
// where the frame mode needs two.
TEST_F(VpdspTest, DspRtpCarriesWholePackets)
{
    ok("dsp vpdsp0 chip 101BQC");
    ok("dsp vpdsp0 caps 1");
    media_device *d = init();
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->ops, &vpdsp_rtpdata_ops);
    sink s{d, open(d, "ulaw", 20)};
    ASSERT_EQ(d->ops->poll(d, s.handle, MEDIA_EVENT_READ, &s, sink::take), 0);
    EXPECT_EQ(last("period"), "2");
    EXPECT_EQ(last("mode"), "0xc0000050");
    EXPECT_EQ(devsim.command("dsp vpdsp0 tick 2"), "ok 2");
    ASSERT_TRUE(pump([&] { return s.packets.size() == 2; }));
    EXPECT_EQ(s.packets[0].size(), 172u);
    EXPECT_EQ(s.packets[0][1], 0x80);
    EXPECT_EQ(s.packets[1][1], 0x00);

    ASSERT_EQ(d->ops->poll(d, s.handle, MEDIA_EVENT_WRITE, &s, nullptr), 0);
    bytes pkt = rtp_packet(0, 1234, bytes(160, 0x55));
    EXPECT_EQ(write(d, s.handle, pkt), int(pkt.size()));
    ASSERT_TRUE(harness::eventually([&] { return count("rtp") == 1; }));
    // The timestamp 1234 arrives as it was sent, not halved as in the frame mode, with 160 bytes
    // of payload.
    EXPECT_EQ(last("rtp"), "0 1 1234 160");
}

// Audio and fax are two devices on one DSP record, so whichever reads first owns the DSP's mode
// and the other is refused.
TEST_F(VpdspTest, FaxDeviceSharesTheRecordAndTakesOverTheDsp)
{
    media_device *audio = init();
    ASSERT_NE(audio, nullptr);
    media_device *fax = vpdsp_t38fax_init(0);
    ASSERT_NE(fax, nullptr);
    // Listed by hand, since init() makes audio devices only; reset() then releases it after the
    // audio device.
    devices.push_back(fax);
    EXPECT_EQ(fax->record, audio->record);
    EXPECT_EQ(fax->info.type, "data");
    // The fax device needs the record of an audio device already opened on the same node.
    EXPECT_EQ(vpdsp_t38fax_init(1), nullptr);  // no open node 1
    EXPECT_EQ(open(fax, "ulaw"), -1);
    media_format t38;
    t38.name = "t38fax";
    t38.bit_rate = 2;
    EXPECT_EQ(fax->ops->open(fax, &t38, 7, 3), -1);  // bit 1 of the bit rate must agree
    int h = open(fax, "t38fax");
    ASSERT_GE(h, 0);
    sink s{fax, h};
    ASSERT_EQ(fax->ops->poll(fax, h, MEDIA_EVENT_READ, &s, sink::take), 0);
    EXPECT_EQ(last("mode"), "0x80950000");
    int a = open(audio, "ulaw");
    // Opening the audio channel still works; starting to read is what fails.
    EXPECT_EQ(audio->ops->poll(audio, a, MEDIA_EVENT_READ, this, sink::take), -1);  // the fax device runs it
    bytes msg(150, 0x3c);
    EXPECT_EQ(fax->ops->write(fax, h, msg.data(), int(msg.size())), 150);
    // The 150 bytes are accepted in one write and reach the DSP as two frames, the second marked
    // as the last.
    ASSERT_TRUE(harness::eventually([&] { return count("frame") == 2; }));
    EXPECT_EQ(last("frame"), "149 17 1 0 32 last");
}
