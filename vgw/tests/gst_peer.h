// GStreamer as the far end of a call, and the voice it hears and speaks.
#pragma once

#include "harness.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vgwtest {

using bytes = std::vector<uint8_t>;

// One second of two sines (`low` and `high` Hz) as 8000 µ-law codes, made
// by sox at `device_path` of `root`; empty when sox fails.
bytes make_voice(const harness::Root &root, const std::string &device_path, int low = 440, int high = 1250);

// A G.711 law as vgw and GStreamer name it.
struct g711_law {
    const char *codec, *encoding, *depay, *pay, *raw_format;
    int pt;
};
extern const g711_law pcmu, pcma;

// gst-launch-1.0 taking RTP of `law` on address:port and writing its
// payload, as it comes, to `file`.
std::vector<std::string> gst_hearing(const g711_law &law, const std::string &address, int port,
                                     const std::string &file);
// gst-launch-1.0 sending the codes of `file` as RTP of `law` in 20 ms
// packets to host:port, from bind_address:bind_port when given.
std::vector<std::string> gst_speaking(const g711_law &law, const std::string &file, const std::string &host, int port,
                                      const std::string &bind_address = "", int bind_port = 0);

// The bytes that devsim's DSP `node` (e.g. "vpdsp0") has played so far.
size_t played_count(const harness::Root &root, const std::string &node);
// Waits up to `timeout` until `node` has played `count` bytes beyond the
// first `mark`; all it played beyond them.
bytes played_beyond(const harness::Root &root, const std::string &node, size_t mark, size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace vgwtest
