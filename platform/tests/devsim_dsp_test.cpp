// devsim's DSP as the programs use it: key tones sent into the call are in
// the G.711 frames its voice node captures.
#include "device.h"
#include "harness.h"
#include "tone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>

namespace {

constexpr unsigned long req_dtmf = 0x40045603;
constexpr unsigned long req_mode = 0x40045609;
constexpr uint32_t mode_ulaw = 0x80000050, mode_alaw = 0x80010050, mode_stop = 0xff0000;
constexpr int tone_samples = 800;  // the DSP's 100 ms key tone
constexpr double dtmf_hz[] = {697, 770, 852, 941, 1209, 1336, 1477, 1633};

int request(int fd, unsigned long req, uint32_t value)
{
    return device_ioctl(fd, req, &value, sizeof value);
}

// `frames` captured frames of the voice node, as linear samples.
std::vector<int16_t> capture(harness::Devsim &devsim, int fd, bool ulaw, int frames)
{
    EXPECT_EQ(devsim.command("dsp vpdsp0 tick " + std::to_string(frames)), "ok " + std::to_string(frames));
    std::string codes;
    for (int i = 0; i < frames; i++) {
        pollfd p{fd, POLLIN, 0};
        uint8_t frame[256];
        if (poll(&p, 1, 2000) != 1 || device_read(fd, frame, sizeof frame) != 128) {
            ADD_FAILURE() << "frame " << i << " missing";
            break;
        }
        EXPECT_EQ(frame[2], 40) << "words of frame " << i;
        for (int b = 0; b < 80; b++)
            codes += char(frame[6 + (b ^ 1)]);  // pair-swapped as the DSP has them
    }
    return harness::g711_samples(codes, !ulaw);
}

// The level of `hz` in samples [from, to).
double level(const std::vector<int16_t> &s, size_t from, size_t to, double hz)
{
    return harness::tone_level(std::span(s).subspan(from, std::min(to, s.size()) - from), 8000, hz);
}

struct ToneCase {
    const char *name;
    uint32_t mode;
    const char *node;  // where the request goes
    uint32_t value;
    bool before_mode;  // asked for while the node captured nothing
    double low, high;  // heard; 0: silence throughout
};

const ToneCase tone_cases[] = {
    {"key 1 into the call on the control node, u-law", mode_ulaw, "/dev/vpdspctl", 0x8201, false, 697, 1209},
    {"key 0 into the call on the control node, A-law", mode_alaw, "/dev/vpdspctl", 0x820b, false, 941, 1336},
    {"key # into the call on the voice node", mode_ulaw, "/dev/vpdsp", 0x820c, false, 941, 1477},
    {"a local key tone stays off the line", mode_ulaw, "/dev/vpdspctl", 0x8101, false, 0, 0},
    {"a tone asked for before the call is not sent later", mode_ulaw, "/dev/vpdspctl", 0x8205, true, 0, 0},
};

TEST(DevsimDspTest, KeyTonesIntoTheCallAreMixedIntoCapturedFrames)
{
    harness::Root root;
    harness::InRoot in_root{root};
    harness::Devsim devsim(root, {"/dev/vpdsp0:/dev/vpdsp", "/dev/vpdspctl0:/dev/vpdspctl"});
    ASSERT_TRUE(devsim.ready());
    ASSERT_EQ(devsim.command("dsp vpdsp0 pace tick"), "ok");
    ASSERT_EQ(devsim.command("dsp vpdsp0 source silence"), "ok");
    int voice = device_open("/dev/vpdsp0", O_RDWR | O_NONBLOCK);
    int ctl = device_open("/dev/vpdspctl", O_RDWR | O_NONBLOCK);
    ASSERT_GE(voice, 0);
    ASSERT_GE(ctl, 0);
    for (const ToneCase &c : tone_cases) {
        SCOPED_TRACE(c.name);
        int target = strcmp(c.node, "/dev/vpdsp") == 0 ? voice : ctl;
        if (c.before_mode) {
            ASSERT_EQ(request(target, req_dtmf, c.value), 0);
        }
        ASSERT_EQ(request(voice, req_mode, c.mode), 0);
        if (!c.before_mode) {
            ASSERT_EQ(request(target, req_dtmf, c.value), 0);
        }
        std::vector<int16_t> s = capture(devsim, voice, c.mode == mode_ulaw, 12);
        ASSERT_EQ(s.size(), 960u);
        double silence = 20;  // G.711's idle codes lie within a few steps of zero
        if (c.low == 0) {
            for (double hz : dtmf_hz)
                EXPECT_LT(level(s, 0, s.size(), hz), silence) << hz << " Hz";
        } else {
            // The tone's two frequencies for its 100 ms, far above the
            // other six; silence after it.
            double low = level(s, 0, tone_samples, c.low), high = level(s, 0, tone_samples, c.high);
            EXPECT_GT(low, 3000);
            EXPECT_GT(high, 3000);
            for (double hz : dtmf_hz) {
                if (hz != c.low && hz != c.high) {
                    EXPECT_LT(level(s, 0, tone_samples, hz), std::min(low, high) / 10) << hz << " Hz";
                }
            }
            for (double hz : {c.low, c.high})
                EXPECT_LT(level(s, tone_samples, s.size(), hz), silence) << hz << " Hz after the tone";
        }
        ASSERT_EQ(request(voice, req_mode, mode_stop), 0);
    }
    device_close(ctl);
    device_close(voice);
}

}  // namespace
