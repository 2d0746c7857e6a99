// Nanoseconds per 20 ms packet through vgw's frame packers, both ways
// (RTP payload to DSP frames, DSP frames to RTP payload), beside two
// baselines in the same run: a plain pair-swapped copy of the G.711 bytes
// and libgsm's bare gsm_encode/gsm_decode of the GSM frame. Frames are
// written to /dev/null, so the write direction includes one system call per
// 10 ms frame.
//
//   build/bench/vgw_codec_bench [packets]
#include "g711.h"
#include "vpdsp.h"
#include "vpdsp_codec.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <gsm.h>
#include <unistd.h>

namespace {

double now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

struct rig {
    media_device dev;
    vpdsp_record rec;
    vpdsp_chan chan;
    explicit rig(const char *format)
    {
        rec.fd = open("/dev/null", O_WRONLY);
        dev.rows = vpdsp_voice_rows;
        dev.row_count = vpdsp_voice_row_count;
        dev.record = &rec;
        chan.dev = &dev;
        chan.record = &rec;
        media_format f;
        f.name = format;
        if (vpdsp_chan_set_format(&chan, &f) != 0)
            abort();
        rec.row = chan.row;
        rec.frame_type = int(chan.row->kind >> 16 & 0xff);
        rec.writer = rec.reader = &chan;
    }
    ~rig()
    {
        vpdsp_chan_close_codec(&chan);
        close(rec.fd);
    }
};

std::vector<uint8_t> voice_ulaw(size_t n)
{
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; i++)
        out[i] = linear2ulaw(int(8000 * sin(i * 0.3) + 3000 * sin(i * 1.7)));
    return out;
}

// Two captured 10 ms frames of µ-law, pair-swapped as the DSP has them.
std::vector<std::vector<uint8_t>> capture_frames(const std::vector<uint8_t> &ulaw)
{
    std::vector<std::vector<uint8_t>> frames;
    for (int f = 0; f < 2; f++) {
        std::vector<uint8_t> raw(VPDSP_FRAME_SIZE, 0);
        raw[2] = 40;
        for (int i = 0; i < 80; i++)
            raw[6 + (i ^ 1)] = ulaw[size_t(f * 80 + i)];
        frames.push_back(raw);
    }
    return frames;
}

void report(const char *what, double start, long packets)
{
    printf("%-32s %9.0f ns/packet\n", what, (now_ns() - start) / double(packets));
}

volatile uint8_t sink;

} // namespace

int main(int argc, char **argv)
{
    long packets = argc > 1 ? atol(argv[1]) : 100000;
    std::vector<uint8_t> ulaw = voice_ulaw(160);
    auto frames = capture_frames(ulaw);

    // G.711: 160 bytes per packet.
    {
        uint8_t out[160];
        double t = now_ns();
        for (long p = 0; p < packets; p++) {
            for (int i = 0; i < 160; i += 2) {
                out[i] = ulaw[size_t(i + 1)];
                out[i + 1] = ulaw[size_t(i)];
            }
            sink = out[p % 160];
        }
        report("baseline pair-swapped copy", t, packets);
    }
    {
        rig r("ulaw");
        double t = now_ns();
        for (long p = 0; p < packets; p++)
            vpdsp_g711_write(&r.rec, ulaw.data(), 160, uint32_t(p * 160));
        report("g711 payload -> frames", t, packets);
        t = now_ns();
        for (long p = 0; p < packets; p++) {
            r.rec.packet_len = r.rec.frame_count = 0;
            vpdsp_g711_read(&r.rec, frames[0].data());
            vpdsp_g711_read(&r.rec, frames[1].data());
            sink = r.rec.packet[p % 160];
        }
        report("g711 frames -> payload", t, packets);
    }

    // GSM: one 33-byte frame per packet.
    std::vector<uint8_t> coded(33);
    {
        gsm enc = gsm_create(), dec = gsm_create();
        gsm_signal pcm[160];
        for (int i = 0; i < 160; i++)
            pcm[i] = gsm_signal(ulaw2linear(ulaw[size_t(i)]));
        double t = now_ns();
        for (long p = 0; p < packets; p++)
            gsm_encode(enc, pcm, coded.data());
        report("baseline gsm_encode", t, packets);
        t = now_ns();
        for (long p = 0; p < packets; p++)
            gsm_decode(dec, coded.data(), pcm);
        report("baseline gsm_decode", t, packets);
        gsm_destroy(enc);
        gsm_destroy(dec);
    }
    {
        rig r("gsm");
        double t = now_ns();
        for (long p = 0; p < packets; p++)
            vpdsp_gsm_write(&r.rec, coded.data(), 33, uint32_t(p * 160));
        report("gsm payload -> frames", t, packets);
        t = now_ns();
        for (long p = 0; p < packets; p++) {
            r.rec.packet_len = r.rec.coded_len = r.rec.frame_count = 0;
            vpdsp_gsm_read(&r.rec, frames[0].data());
            vpdsp_gsm_read(&r.rec, frames[1].data());
            sink = r.rec.packet[p % 33];
        }
        report("gsm frames -> payload", t, packets);
    }
    return 0;
}
