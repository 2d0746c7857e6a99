// Helpers of the DSP layer tests: options, RTP packets, a record and a
// channel on a socket pair that stands for the device node, and a capture
// sink that collects the packets a device delivers.
#pragma once

#include "vpdsp.h"
#include "vpdsp_codec.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vgwtest {

using bytes = std::vector<uint8_t>;

// Clears every option and sets these ("--name=value", "--flag").
void set_options(const std::vector<std::string> &args);

bytes rtp_packet(int pt, uint32_t ts, const bytes &payload, bool marker = false);

// A decoded DSP frame.
struct frame {
    int type, words, seq, ts_half;
    bytes payload;  // back in RTP order, words * 2 bytes (T.38: the data)
    int t38_length = 0;
    bool t38_last = false;
};
frame decode_frame(const uint8_t *raw);
bytes encode_frame(int type, const bytes &payload, int seq, uint16_t ts_half);
bytes encode_t38_frame(const bytes &data, bool last);

// One device, its record and one channel with `format`, on a socket pair
// (the test end reads and writes frames). For packer tests without devsim.
struct bench_device {
    media_device dev;
    vpdsp_record rec;
    vpdsp_chan chan;
    int test_end = -1;
    explicit bench_device(const std::string &format, int fpp = 0, bool t38 = false);
    ~bench_device();
    bench_device(const bench_device &) = delete;
    bench_device &operator=(const bench_device &) = delete;
    // Frames written to the device since the last call.
    std::vector<frame> written();
    // Feeds captured frames and runs the readable callback once.
    void capture(const std::vector<bytes> &frames);
    std::vector<bytes> packets;     // payloads delivered, in order
    std::vector<uint32_t> stamps;   // their RTP timestamps
    std::vector<bool> markers;
};

} // namespace vgwtest
