// GSM 06.10 packing against libgsm-tools' toast and untoast, both ways.
#include "dsp_fixture.h"
#include "g711.h"
#include "peer.h"

#include <gtest/gtest.h>

#include <cmath>

using vgwtest::bench_device;
using vgwtest::bytes;

namespace {

// Half a second of a voice-like signal as µ-law codes.
bytes ulaw_signal()
{
    // The three amplitudes add up to at most 16000, so the sum always fits a 16-bit sample.
    bytes out;
    for (int i = 0; i < 4000; i++) {
        double t = i / 8000.0;
        double v = 9000 * sin(2 * M_PI * 310 * t) + 5000 * sin(2 * M_PI * 1130 * t + 1) + 2000 * sin(2 * M_PI * 2750 * t);
        out.push_back(linear2ulaw(int(v)));
    }
    return out;
}

bytes linear_signal()
{
    bytes out;
    for (int i = 0; i < 4000; i++) {
        // The slow factor (1 + sin) / 2 moves between 0 and 1, so the tone swells and fades
        // without exceeding 12000.
        int v = int(12000 * sin(2 * M_PI * 440 * i / 8000.0) * (1 + sin(i / 700.0)) / 2);
        out.push_back(uint8_t(v & 0xff));
        out.push_back(uint8_t((v >> 8) & 0xff));
    }
    return out;
}

} // namespace

TEST(Gsm, CapturedUlawCodesAsToastCodesTheLinearSamples)
{
    vgwtest::set_options({});
    bytes ulaw = ulaw_signal();
    bytes expected = vgwtest::run_peer("toast -l -c", vgwtest::audioop("ulaw2lin", ulaw));
    // GSM codes 160 samples into 33 bytes, so 4000 samples make 25 frames.
    ASSERT_EQ(expected.size(), 25u * 33);

    bench_device b("gsm", 1);
    std::vector<bytes> frames;
    // Feeds 50 frames of 80 codes (10 ms); the last argument advances 40 a frame, half its
    // samples. Two of them fill one GSM frame, hence the 25 packets below.
    for (size_t at = 0; at < ulaw.size(); at += 80)
        frames.push_back(vgwtest::encode_frame(0, bytes(ulaw.begin() + long(at), ulaw.begin() + long(at) + 80),
                                               int(at / 80), uint16_t(at / 2)));
    b.capture(frames);
    bytes got;
    for (const bytes &p : b.packets) {
        EXPECT_EQ(p.size(), 33u);
        got.insert(got.end(), p.begin(), p.end());
    }
    EXPECT_EQ(got, expected);
    ASSERT_EQ(b.stamps.size(), 25u);
    EXPECT_EQ(b.stamps[1] - b.stamps[0], 160u);  // each packet starts at its first frame
}

TEST(Gsm, PlayedToastFramesAreTheUlawOfUntoast)
{
    vgwtest::set_options({});
    bytes coded = vgwtest::run_peer("toast -l -c", linear_signal());
    ASSERT_EQ(coded.size(), 25u * 33);
    // The codec is lossy, so the reference is what untoast makes of the same coded frames, not the
    // original signal.
    bytes expected = vgwtest::audioop("lin2ulaw", vgwtest::run_peer("untoast -l -c", coded));
    ASSERT_EQ(expected.size(), 4000u);

    bench_device b("gsm", 1);
    // Two frames per packet, as a peer with 40 ms packets sends them (the
    // last packet has one).
    for (size_t at = 0; at < coded.size(); at += 66) {
        // The 825 coded bytes make twelve packets of 66 and a last one of 33.
        size_t n = std::min<size_t>(66, coded.size() - at);
        // at / 33 counts GSM frames of 160 samples: the packet at byte 66 gets timestamp 320.
        bytes pkt = vgwtest::rtp_packet(3, uint32_t(at / 33 * 160),
                                        bytes(coded.begin() + long(at), coded.begin() + long(at + n)));
        ASSERT_EQ(b.dev.ops->write(&b.dev, 0, pkt.data(), int(pkt.size())), int(pkt.size()));
    }
    bytes played;
    auto frames = b.written();
    ASSERT_EQ(frames.size(), 50u);
    for (size_t i = 0; i < frames.size(); i++) {
        EXPECT_EQ(frames[i].type, VPDSP_FRAME_ULAW);
        EXPECT_EQ(frames[i].words, 40);
        // The stamp counts in units of two samples, so frame 49 carries 1960.
        EXPECT_EQ(frames[i].ts_half, int(i * 40));
        played.insert(played.end(), frames[i].payload.begin(), frames[i].payload.end());
    }
    EXPECT_EQ(played, expected);
}

TEST(Gsm, AFrameTheDecoderRefusesPlaysSilence)
{
    vgwtest::set_options({});
    bench_device b("gsm", 1);
    bytes bad(33, 0x00);  // no GSM signature
    bytes pkt = vgwtest::rtp_packet(3, 0, bad);
    // The write still has to report the whole packet as taken; the refusal shows only in what is
    // played.
    ASSERT_EQ(b.dev.ops->write(&b.dev, 0, pkt.data(), int(pkt.size())), int(pkt.size()));
    auto frames = b.written();
    // A refused frame still fills its 160 samples, as two frames of 80.
    ASSERT_EQ(frames.size(), 2u);
    for (const auto &f : frames)
        EXPECT_EQ(f.payload, bytes(80, linear2ulaw(0)));
}
