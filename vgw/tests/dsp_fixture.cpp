/*
 * Runs the DSP packing code against a socket pair in place of a device node. A bench_device ties
 * one device, record and channel together: frames the code writes come out at test_end through
 * written, while capture puts frames in there, runs the reader once and lets collect store what is
 * delivered. The frame helpers convert between plain bytes and device frames, whose payload bytes
 * are swapped within each 16-bit word.
 */
#include "dsp_fixture.h"

#include "options.h"
#include "vgw_options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vgwtest {

void set_options(const std::vector<std::string> &args)
{
    app_opt_clear();
    std::vector<std::string> words{"vgw"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // `words` must be complete by now, since growing it could move the strings that argv points
    // into.
    for (std::string &w : words)
        argv.push_back(w.data());
    ASSERT_EQ(app_parse_cmdline(int(argv.size()), argv.data(), vgw_options), 0);
}

// The sequence number is fixed at 1 and the SSRC bytes at 1, 2, 3, 4. The marker is the top bit of
// the second byte: type 8 with it gives 0x88.
bytes rtp_packet(int pt, uint32_t ts, const bytes &payload, bool marker)
{
    bytes p{0x80, uint8_t(pt | (marker ? 0x80 : 0)), 0, 1, uint8_t(ts >> 24), uint8_t(ts >> 16), uint8_t(ts >> 8),
            uint8_t(ts), 1, 2, 3, 4};
    p.resize(12 + payload.size());
    std::copy(payload.begin(), payload.end(), p.begin() + 12);
    return p;
}

frame decode_frame(const uint8_t *raw)
{
    frame f{};
    uint16_t type, ts;
    memcpy(&type, raw, 2);
    memcpy(&ts, raw + 4, 2);
    f.type = type;
    f.words = raw[2];
    f.seq = raw[3];
    f.ts_half = ts;
    const uint8_t *data = raw + 6;
    size_t n = size_t(f.words) * 2;
    // A T.38 frame has an extra word before its data: the low byte is the length in bytes and
    // 0x100 flags the last frame, so 0x103 means three final bytes.
    if (type == VPDSP_FRAME_T38) {
        uint16_t word;
        memcpy(&word, raw + 6, 2);
        f.t38_length = word & 0xff;
        f.t38_last = word & 0x100;
        data = raw + 8;
        n = size_t(f.t38_length);
    }
    // i ^ 1 swaps neighbours, so bytes 0, 1, 2, 3 come from 1, 0, 3, 2.
    for (size_t i = 0; i < n; i++)
        f.payload.push_back(data[i ^ 1]);
    return f;
}

bytes encode_frame(int type, const bytes &payload, int seq, uint16_t ts_half)
{
    bytes raw(VPDSP_FRAME_SIZE, 0);
    uint16_t t = uint16_t(type);
    memcpy(raw.data(), &t, 2);
    // Rounded up to whole words: 5 bytes give 3 words, and the unused byte stays zero.
    raw[2] = uint8_t((payload.size() + 1) / 2);
    raw[3] = uint8_t(seq);
    memcpy(raw.data() + 4, &ts_half, 2);
    for (size_t i = 0; i < payload.size(); i++)
        raw[6 + (i ^ 1)] = payload[i];
    return raw;
}

bytes encode_t38_frame(const bytes &data, bool last)
{
    bytes raw(VPDSP_FRAME_SIZE, 0);
    uint16_t t = VPDSP_FRAME_T38, word = uint16_t(data.size() | (last ? 0x100 : 0));
    memcpy(raw.data(), &t, 2);
    // A last frame counts its data words plus the length word, so 5 bytes give 4; any other frame
    // says 60 whatever its data size.
    raw[2] = uint8_t(last ? (data.size() + 1) / 2 + 1 : 60);
    memcpy(raw.data() + 6, &word, 2);
    for (size_t i = 0; i < data.size(); i++)
        raw[8 + (i ^ 1)] = data[i];
    return raw;
}

namespace {

int collect(void *context, media_device *dev, int, uint32_t)
{
    auto *b = static_cast<bench_device *>(context);
    uint8_t buf[2048] = {0x80};
    int n = dev->ops->read(dev, 0, buf, sizeof buf);
    if (n <= 0)
        return n;
    // Data devices deliver no RTP header, so nothing is cut off; the stamp stored for them is not
    // an RTP timestamp.
    int hdr = dev->data ? 0 : 12;
    b->packets.emplace_back(buf + hdr, buf + n);
    b->stamps.push_back(uint32_t(buf[4]) << 24 | uint32_t(buf[5]) << 16 | uint32_t(buf[6]) << 8 | buf[7]);
    b->markers.push_back(!dev->data && (buf[1] & 0x80));
    return n;
}

} // namespace

bench_device::bench_device(const std::string &format, int fpp, bool t38)
{
    int pair[2];
    // SOCK_SEQPACKET keeps message boundaries, so one read returns one whole frame.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    fcntl(pair[0], F_SETFL, O_NONBLOCK);
    fcntl(pair[1], F_SETFL, O_NONBLOCK);
    rec.fd = pair[0];
    test_end = pair[1];
    dev.ops = t38 ? &vpdsp_t38fax_dev_ops : &vpdsp_140_ops;
    dev.rows = t38 ? &vpdsp_t38_row : vpdsp_voice_rows;
    dev.row_count = t38 ? 1 : vpdsp_voice_row_count;
    dev.data = t38;
    dev.hw_jitter = true;
    dev.record = &rec;
    dev.slots.assign(2, nullptr);
    dev.slots[0] = &chan;
    chan.dev = &dev;
    chan.record = &rec;
    media_format f;
    f.name = format;
    f.frames_per_packet = uint16_t(fpp);
    EXPECT_EQ(vpdsp_chan_set_format(&chan, &f), 0) << format;
    // These values come from the channel, so they must follow vpdsp_chan_set_format.
    rec.row = chan.row;
    rec.frame_type = chan.row ? int(chan.row->kind >> 16 & 0xff) : 0;
    rec.writer = &chan;
    rec.reader = &chan;
    rec.fpp = chan.fmt.frames_per_packet;
    chan.capture_cb = collect;
    chan.capture_ctx = this;
}

bench_device::~bench_device()
{
    vpdsp_chan_close_codec(&chan);
    // chan is destroyed before dev, so dev must not keep a pointer to it.
    dev.slots.clear();
    close(rec.fd);
    close(test_end);
}

std::vector<frame> bench_device::written()
{
    std::vector<frame> out;
    uint8_t raw[VPDSP_FRAME_SIZE];
    // The socket does not block, so an empty queue ends the loop.
    while (read(test_end, raw, sizeof raw) == VPDSP_FRAME_SIZE)
        out.push_back(decode_frame(raw));
    return out;
}

void bench_device::capture(const std::vector<bytes> &frames)
{
    for (const bytes &f : frames)
        EXPECT_EQ(write(test_end, f.data(), f.size()), ssize_t(f.size()));
    vpdsp_dev_read_frames(&rec, 1, rec.fd);
}

} // namespace vgwtest
