// Tone checks of recorded audio, for tests that send a known tone through
// a call: G.711 bytes to samples, and a check, block by
// block, that a stretch of samples carries one frequency (or a mix of
// several) and not silence.
//
//   std::vector<int16_t> heard = harness::g711_samples(bytes, false);
//   harness::ToneCheck c = harness::check_tone(heard, 8000, 1000);
//   EXPECT_GE(c.tone_seconds, 3.0) << c.detail;
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace harness {

// Linear samples of G.711 payload bytes (u-law, or A-law with `a_law`).
std::vector<int16_t> g711_samples(std::string_view bytes, bool a_law);

struct ToneCheck {
    double seconds = 0;       // audio checked
    double tone_seconds = 0;  // in 100 ms blocks that carry the tone
    std::string detail;       // each block's frequency, "-" for silence
};

// The 100 ms blocks of `samples` that carry `hz` within 5% at a level
// above silence (peak above 1000 of 32767). The frequency is measured
// from the zero crossings, with a hysteresis of a tenth of the peak.
ToneCheck check_tone(std::span<const int16_t> samples, int rate, double hz);

// The 100 ms blocks of `samples` that carry every one of `hz` together (a
// mix, as a conference gives): above silence, each frequency with at least
// a sixth of the block's energy, measured with the Goertzel filter. The
// detail gives each block's shares in percent, "-" for silence.
ToneCheck check_tones(std::span<const int16_t> samples, int rate, const std::vector<double> &hz);

// The amplitude of `hz` in `samples` (Goertzel): about A for a sine of
// amplitude A, near 0 for frequencies it does not carry; for tones that
// share the samples with others (the two of a DTMF key).
double tone_level(std::span<const int16_t> samples, int rate, double hz);

} // namespace harness
