// The codec rows and packers: codec choice, frames per packet, format lists,
// and packing both ways on a socket pair that stands for the DSP node.
#include "dsp_fixture.h"
#include "g711.h"

#include "options.h"
#include "vgw_options.h"

#include <gtest/gtest.h>

#include <numeric>

using vgwtest::bench_device;
using vgwtest::bytes;
using vgwtest::encode_frame;
using vgwtest::set_options;

namespace {

// Bytes climb by one from first and wrap after 255, so a lost or repeated byte shows in a
// comparison. counting(40, 200) gives 200 to 239, which carries on where counting(200) ends.
bytes counting(size_t n, uint8_t first = 0)
{
    bytes b(n);
    std::iota(b.begin(), b.end(), first);
    return b;
}

bytes join(bytes a, const bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

TEST(Packer, WriteFramesPerCodec)
{
    // A write that succeeds returns the size of the whole packet, its 12 header bytes included:
    // 160 + 12 = 172. Words are 16 bits wide, so an 80-byte G.711 frame has 40, a 10-byte G.729
    // frame 5 and a 2-byte sid 1. Timestamps are halved in the frame: 80 samples make a step of
    // 40, and the 240 samples of a G.723 frame a step of 120.
    struct {
        const char *name;
        const char *format;
        std::vector<bytes> payloads;  // RTP payloads written one after another
        int result;                   // of the last write
        // Only full G.711 frames are written. 200 bytes give two frames and leave 40, which the
        // next packet's 40 bytes complete to a third. Of three 40-byte packets the first two make
        // one frame and the last stays unwritten.
        std::vector<int> words;       // of the frames written, in order
        // In the sid row the steps go from 2 to 4: the frame after a sid skips one sequence
        // number, while its timestamp moves on by the usual 40.
        std::vector<int> seq_steps;   // sequence number of each frame minus the first's
        std::vector<int> ts_steps;    // ts/2 of each frame minus the first's
    } cases[] = {
        {"g711 two frames", "ulaw", {counting(160)}, 172, {40, 40}, {0, 1}, {0, 40}},
        {"g711 tail kept for the next packet", "ulaw", {counting(200), counting(40, 200)}, 52,
         {40, 40, 40}, {0, 1, 2}, {0, 40, 80}},
        {"g711 5 ms packets", "alaw", {counting(40), counting(40, 40), counting(40, 80)}, 52, {40}, {0}, {0}},
        {"g729 voice and sid", "g729", {counting(22), counting(10)}, 22, {5, 5, 1, 5}, {0, 1, 2, 4}, {0, 40, 80, 120}},
        {"g723 frames by type bits", "g7231", {bytes{0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17,
                                                     18, 19, 20, 21, 22, 23, 0x01, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
                                                     12, 13, 14, 15, 16, 17, 18, 19, 0x02, 1, 2, 3}},
         60, {12, 10, 2}, {0, 1, 2}, {0, 120, 240}},
        {"g723 type bits 3 fail after the frames before", "g7231", {join(bytes(24, 0x00), bytes{0x03, 0, 0, 0})}, -1, {12},
         {0}, {0}},
        {"g723 frame past the payload", "g7231", {bytes{0x01, 0, 0}}, -1, {}, {}, {}},
    };
    // In the G.723 rows the low two bits of a frame's first byte give its size: 0 for 24 bytes, 1
    // for 20, 2 for 4. Together that is 48 bytes, so the write returns 60. Type 3 fails the write
    // after the frame before it has gone out; type 1 with only 3 bytes left fails with nothing
    // written.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        set_options({});
        bench_device b(c.format);
        int result = 0;
        uint32_t ts = 1000;
        for (const bytes &p : c.payloads) {
            bytes pkt = vgwtest::rtp_packet(b.chan.fmt.payload_type, ts, p);
            result = b.dev.ops->write(&b.dev, 0, pkt.data(), int(pkt.size()));
            // A G.711 row counts frames of 1 ms and has one byte per sample, so the payload size
            // moves the clock on. For the other codecs the size does not give the duration, and
            // the time the writer has reached is taken instead.
            bool g711 = b.chan.fmt.frame_ms == 1;
            ts = g711 ? ts + uint32_t(p.size()) : b.rec.playout_ts;  // where the next packet starts
        }
        EXPECT_EQ(result, c.result);
        auto frames = b.written();
        // A wrong count has to stop the test here, because the loop indexes the expected lists by
        // frame.
        ASSERT_EQ(frames.size(), c.words.size());
        for (size_t i = 0; i < frames.size(); i++) {
            EXPECT_EQ(frames[i].words, c.words[i]) << i;
            EXPECT_EQ(frames[i].seq - frames[0].seq, c.seq_steps[i]) << i;
            EXPECT_EQ(frames[i].ts_half - frames[0].ts_half, c.ts_steps[i]) << i;
        }
        // The last row writes no frame at all. In the others the first packet's timestamp of 1000
        // shows up halved.
        if (!frames.empty()) {
            EXPECT_EQ(frames[0].ts_half, 500);
        }
    }
}

TEST(Packer, G711PayloadBytesArriveInOrderWithTheTail)
{
    set_options({});
    bench_device b("ulaw");
    bytes all = counting(240);
    // Packets of 60 bytes never match the 80-byte frames, so the tail held back goes 60, 40, 20, 0
    // over the four writes. The total of 240 is a multiple of 80; otherwise the last bytes would
    // stay in the packer and the comparison would fail.
    for (size_t at = 0; at < all.size(); at += 60) {
        bytes pkt = vgwtest::rtp_packet(0, uint32_t(at), bytes(all.begin() + long(at), all.begin() + long(at) + 60));
        ASSERT_EQ(b.dev.ops->write(&b.dev, 0, pkt.data(), int(pkt.size())), 72);
    }
    bytes played;
    for (const auto &f : b.written())
        played.insert(played.end(), f.payload.begin(), f.payload.end());
    EXPECT_EQ(played, all);
}

TEST(Packer, T38FragmentsAMessage)
{
    // The lengths sit around the 118 bytes that one fragment holds: 1 and 118 need one frame, 119
    // needs two, and 300 needs three, of 118, 118 and 64 bytes.
    for (size_t len : {1, 118, 119, 300}) {
        SCOPED_TRACE(len);
        bench_device b("t38fax", 0, true);
        bytes msg = counting(len);
        ASSERT_EQ(b.dev.ops->write(&b.dev, 0, msg.data(), int(msg.size())), int(len));
        auto frames = b.written();
        ASSERT_EQ(frames.size(), (len + 117) / 118);
        bytes joined;
        for (size_t i = 0; i < frames.size(); i++) {
            bool last = i + 1 == frames.size();
            EXPECT_EQ(frames[i].type, VPDSP_FRAME_T38);
            EXPECT_EQ(frames[i].t38_last, last);
            // One word goes before the data. A full fragment has 118 / 2 + 1 = 60 words; a last
            // one of 64 bytes has 33, and one of a single byte rounds up to 2.
            EXPECT_EQ(frames[i].words, last ? (frames[i].t38_length + 1) / 2 + 1 : 60);
            joined.insert(joined.end(), frames[i].payload.begin(), frames[i].payload.end());
        }
        EXPECT_EQ(joined, msg);
    }
}

TEST(Packer, CodecChoiceAndFramesPerPacket)
{
    struct {
        const char *name;
        std::vector<std::string> options;
        const char *format;
        // Zero asks for the default: the row's own payload type, and a packet length taken from
        // the packetize period. A period of 30 ms makes 30 G.711 frames of 1 ms or 3 G.729 frames
        // of 10 ms, and a period below 20 counts as 20.
        int pt, fpp;
        // Result 0 checks both wanted values, 1 only the payload type, and -1 neither.
        int result, want_pt, want_fpp;
    } cases[] = {
        {"ulaw default", {}, "ulaw", 0, 0, 0, 0, 20},
        {"ulaw packetize 30", {"--packetize-period=30"}, "ulaw", 0, 0, 0, 0, 30},
        {"g729 packetize 30", {"--packetize-period=30"}, "g729", 0, 0, 0, 18, 3},
        {"packetize below 20", {"--packetize-period=5"}, "g729", 0, 0, 0, 18, 2},
        {"g729 20 above the row", {}, "g729", 0, 20, -1, 0, 0},
        {"ulaw 5 below the row", {}, "ulaw", 0, 5, -1, 0, 0},
        {"ulaw 160 held to the buffer", {}, "ulaw", 0, 160, 0, 0, 120},
        {"ulaw packetize 200 held to the buffer", {"--packetize-period=200"}, "ulaw", 0, 0, 0, 0, 120},
        {"alaw pt 0 keeps 8", {}, "alaw", 0, 0, 0, 8, 20},
        {"alaw pt 97", {}, "alaw", 97, 0, 0, 97, 20},
        {"gsm", {}, "gsm", 0, 0, 0, 3, 1},
        {"g723l has no row", {}, "g723l", 0, 0, -1, 0, 0},
        {"unknown", {}, "opus", 0, 0, -1, 0, 0},
        {"rfc2833 sets the event type", {}, "rfc2833", 101, 0, 1, 101, 0},
        {"RFC3389 any case", {}, "RFC3389", 19, 0, 1, 19, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        set_options(c.options);
        // No DSP node is opened. The choice of codec needs just the row table and the channel's
        // pointer to its device.
        media_device dev;
        dev.rows = vpdsp_voice_rows;
        dev.row_count = vpdsp_voice_row_count;
        vpdsp_chan chan;
        chan.dev = &dev;
        media_format f;
        f.name = c.format;
        f.payload_type = uint8_t(c.pt);
        f.frames_per_packet = uint16_t(c.fpp);
        ASSERT_EQ(vpdsp_chan_set_format(&chan, &f), c.result);
        if (c.result == 0) {
            EXPECT_EQ(f.payload_type, c.want_pt);
            EXPECT_EQ(f.frames_per_packet, c.want_fpp);
            EXPECT_EQ(chan.fmt.frames_per_packet, c.want_fpp);
        } else if (c.result == 1) {
            // The fourth character tells the two event formats apart: rfc2833 has a 2 there,
            // RFC3389 a 3.
            EXPECT_EQ(c.format[3] == '2' ? chan.te_payload_type : chan.cn_payload_type, c.want_pt);
        }
        // This also runs after a refused format, so closing has to cope with a channel that never
        // got a codec.
        vpdsp_chan_close_codec(&chan);
    }
}

TEST(Packer, FormatListFollowsThePreference)
{
    // Commas, spaces and colons separate names, and a semicolon ends the list. Names without a row
    // and repeats are dropped, so g723l,gsm,gsm,ulaw leaves gsm and ulaw. The numbered option wins
    // over the plain one for its own device, and the one for device 1 leaves device 0 at the full
    // list.
    struct {
        std::vector<std::string> options;
        std::vector<std::string> want;
    } cases[] = {
        {{}, {"ulaw", "alaw", "g729a", "g729ab", "g729", "gsm", "g7231"}},
        {{"--codec-preference0=g729, ulaw: gsm"}, {"g729", "ulaw", "gsm"}},
        {{"--codec-preference0=g729;ulaw"}, {"g729"}},
        {{"--codec-preference0=g723l,gsm,gsm,ulaw"}, {"gsm", "ulaw"}},
        {{"--codec-preference=alaw"}, {"alaw"}},
        {{"--codec-preference=alaw", "--codec-preference0=gsm"}, {"gsm"}},
        {{"--codec-preference1=gsm"}, {"ulaw", "alaw", "g729a", "g729ab", "g729", "gsm", "g7231"}},
    };
    for (const auto &c : cases) {
        set_options(c.options);
        media_device dev;
        dev.rows = vpdsp_voice_rows;
        dev.row_count = vpdsp_voice_row_count;
        vpdsp_build_fmt_list(&dev, "vpdsp", 0);
        std::vector<std::string> got;
        for (const auto &f : dev.info.formats)
            got.push_back(f.name);
        // back() on an empty vector is undefined, hence the test for the row without options.
        EXPECT_EQ(got, c.want) << (c.options.empty() ? "" : c.options.back());
        EXPECT_EQ(dev.info.type, "audio");
        EXPECT_EQ(dev.info.name, "vpdsp");
    }
}

TEST(Packer, CaptureBuildsPackets)
{
    // G.711 arrives in frames of 10 ms, so 25 ms is first reached at the third frame and the
    // packet carries 30 ms, 240 bytes. The second G.729 packet is a voice frame and a sid, 10 + 2
    // bytes. The G.723 frames all start with byte 0, so the sizes 20 and 4 come from the frame's
    // own length and not from its type bits.
    struct {
        const char *name;
        const char *format;
        int fpp;
        std::vector<bytes> frames;   // captured, in one readable event
        std::vector<size_t> sizes;   // payload sizes of the packets delivered
        std::vector<bool> markers;
    } cases[] = {
        {"g711 20 ms", "ulaw", 20,
         {encode_frame(0, counting(80), 0, 0), encode_frame(0, counting(80), 1, 40), encode_frame(0, counting(80), 2, 80),
          encode_frame(0, counting(80), 3, 120)},
         {160, 160}, {true, false}},
        {"g711 25 ms goes out at the count reached", "ulaw", 25,
         {encode_frame(0, counting(80), 0, 0), encode_frame(0, counting(80), 1, 40), encode_frame(0, counting(80), 2, 80)},
         {240}, {true}},
        {"g729 sid ends the packet and the talkspurt", "g729", 2,
         {encode_frame(16, counting(10), 0, 0), encode_frame(16, counting(10), 1, 40), encode_frame(16, counting(10), 2, 80),
          encode_frame(16, counting(2), 3, 120), encode_frame(16, counting(10), 4, 160),
          encode_frame(16, counting(10), 5, 200)},
         {20, 12}, {true, false}},
        {"g723 keeps all 24 bytes", "g7231", 1,
         {encode_frame(20, counting(24), 0, 0), encode_frame(20, counting(20), 1, 120), encode_frame(20, counting(4), 2, 240)},
         {24, 20, 4}, {true, false, false}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        set_options({});
        bench_device b(c.format, c.fpp);
        b.capture(c.frames);
        std::vector<size_t> sizes;
        for (const bytes &p : b.packets)
            sizes.push_back(p.size());
        EXPECT_EQ(sizes, c.sizes);
        EXPECT_EQ(b.markers, c.markers);
    }
}

TEST(Packer, CaptureTimestampsFollowTheFramesAndWrap)
{
    set_options({});
    // With 10 ms per packet each frame becomes a packet, so each stamp can be compared with one
    // frame.
    bench_device b("ulaw", 10);
    // The frame's 16-bit half timestamp wraps from 0xffc0 to 0, and the packet's stamp must carry
    // on: 0x1ff80, 0x20000, 0x20050. The first step is 0x40 and not the 0x28 of one frame, so a
    // stamp that merely counted samples would fail.
    b.capture({encode_frame(0, counting(80), 0, 0xffc0), encode_frame(0, counting(80), 1, 0x0000),
               encode_frame(0, counting(80), 2, 0x0028)});
    ASSERT_EQ(b.stamps.size(), 3u);
    EXPECT_EQ(b.stamps[0], 0xffc0u << 1);
    EXPECT_EQ(b.stamps[1], 1u << 17);
    EXPECT_EQ(b.stamps[2], (1u << 17) | (0x28u << 1));
    EXPECT_EQ(b.packets[0], counting(80));
}

TEST(Packer, T38MessagesAndAFullBuffer)
{
    bench_device b("t38fax", 0, true);
    bytes small = counting(50);
    // The voice frame comes first to show that a fax channel delivers nothing for it.
    b.capture({encode_frame(0, counting(80), 0, 0), vgwtest::encode_t38_frame(small, true)});
    ASSERT_EQ(b.packets.size(), 1u);
    EXPECT_EQ(b.packets[0], small);
    // Ten full fragments do not fit the 1024-byte buffer: the first eight go
    // out before the ninth, the rest with the last fragment.
    std::vector<bytes> frames;
    bytes all;
    for (int i = 0; i < 10; i++) {
        // Each fragment starts at a different value, so two swapped ones would not compare equal.
        // Eight fragments are 944 bytes; a ninth would make 1062.
        bytes data = counting(118, uint8_t(i));
        all.insert(all.end(), data.begin(), data.end());
        frames.push_back(vgwtest::encode_t38_frame(data, i == 9));
    }
    // The small message is still in the list and would be counted with the two packets expected
    // next.
    b.packets.clear();
    b.capture(frames);
    ASSERT_EQ(b.packets.size(), 2u);
    EXPECT_EQ(b.packets[0].size(), 8u * 118);
    bytes joined = b.packets[0];
    joined.insert(joined.end(), b.packets[1].begin(), b.packets[1].end());
    EXPECT_EQ(joined, all);
}
