/*
 * Turns G.711 bytes into 16-bit samples and measures how much of a given tone they hold. Both
 * block checks share one walk over 100 ms blocks and differ in the judge they pass to it: one
 * counts zero crossings, which suits a lone tone, the other compares Goertzel power with the
 * block's energy, which tells the parts of a mix apart. The level measurement runs the same filter
 * over the whole stretch at once.
 */
#include "tone.h"

#include "g711.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace harness {

namespace {

int peak(std::span<const int16_t> block)
{
    int p = 0;
    for (int16_t v : block)
        p = std::max(p, std::abs(int(v)));
    return p;
}

// The frequency of one block from its zero crossings, 0 when it is
// silence or has too few crossings to tell.
double block_frequency(std::span<const int16_t> block, int rate)
{
    const int top = peak(block);
    if (top < 1000)
        return 0;
    const int threshold = top / 10;
    int side = 0, crossings = 0;
    double first = -1, last = -1;
    for (size_t i = 0; i < block.size(); i++) {
        int now = block[i] > threshold ? 1 : block[i] < -threshold ? -1 : 0;
        if (now == 0 || now == side)
            continue;
        // The first side reached is only a starting point; a crossing needs a side to come from.
        if (side != 0) {
            crossings++;
            last = double(i);
            if (first < 0)
                first = last;
        }
        side = now;
    }
    if (crossings < 3 || last <= first)
        return 0;
    // n crossings span n - 1 half periods: at 8000 Hz, 199 crossings over 792 samples give 198 / 2
    // / 0.099 s = 1000 Hz.
    return (crossings - 1) / 2.0 / ((last - first) / rate);
}

// The Goertzel filter's power at `hz` over `samples`.
double goertzel_power(std::span<const int16_t> samples, int rate, double hz)
{
    double coeff = 2 * std::cos(2 * M_PI * hz / rate), s1 = 0, s2 = 0;
    for (int16_t v : samples) {
        double s0 = v + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // Rounding can push a power near zero below it, which the square root in tone_level could not
    // take.
    return std::max(0.0, s1 * s1 + s2 * s2 - coeff * s1 * s2);
}

// The share of the block's energy at `hz`: 1 for a pure sine there.
double energy_share(std::span<const int16_t> block, int rate, double hz)
{
    double energy = 0;
    for (int16_t v : block)
        energy += double(v) * v;
    // A sine of amplitude A over N samples has power (A * N / 2)^2 and energy A * A * N / 2, so
    // this scaling brings it to 1.
    return energy > 0 ? 2 * goertzel_power(block, rate, hz) / (double(block.size()) * energy) : 0;
}

} // namespace

std::vector<int16_t> g711_samples(std::string_view bytes, bool a_law)
{
    std::vector<int16_t> out;
    out.reserve(bytes.size());
    for (char c : bytes)
        out.push_back(int16_t(a_law ? alaw2linear(uint8_t(c)) : ulaw2linear(uint8_t(c))));
    return out;
}

namespace {

// Each 100 ms block of `samples` judged by `carries` (block, detail to
// append to): the time in blocks that carry what is looked for.
template <class Judge>
ToneCheck check_blocks(std::span<const int16_t> samples, int rate, Judge carries)
{
    ToneCheck c;
    if (rate <= 0)
        return c;
    const size_t block = size_t(rate) / 10;
    c.seconds = double(samples.size()) / rate;
    // A last partial block counts in seconds but is not judged: 2000 samples at 8000 Hz are 0.25 s
    // with at most 0.2 s of tone.
    for (size_t at = 0; at + block <= samples.size(); at += block)
        if (carries(samples.subspan(at, block), c.detail))
            c.tone_seconds += 0.1;
    return c;
}

} // namespace

ToneCheck check_tone(std::span<const int16_t> samples, int rate, double hz)
{
    return check_blocks(samples, rate, [&](std::span<const int16_t> b, std::string &detail) {
        double f = block_frequency(b, rate);
        char text[16];
        // The "- " format takes no argument; printf ignores the extra one.
        snprintf(text, sizeof text, f > 0 ? "%.0f " : "- ", f);
        detail += text;
        return f > 0 && std::fabs(f - hz) <= hz * 0.05;
    });
}

ToneCheck check_tones(std::span<const int16_t> samples, int rate, const std::vector<double> &hz)
{
    return check_blocks(samples, rate, [&](std::span<const int16_t> b, std::string &detail) {
        if (peak(b) < 1000) {
            detail += "- ";
            return false;
        }
        bool all = true;
        for (size_t i = 0; i < hz.size(); i++) {
            double share = energy_share(b, rate, hz[i]);
            // The share is computed before this test, so the detail shows every frequency even
            // after one has failed. Two equal tones have about 0.5 each.
            all = all && share >= 1.0 / 6;
            detail += std::to_string(int(share * 100)) + (i + 1 == hz.size() ? " " : "/");
        }
        return all;
    });
}

double tone_level(std::span<const int16_t> samples, int rate, double hz)
{
    if (samples.empty() || rate <= 0)
        return 0;
    return 2 * std::sqrt(goertzel_power(samples, rate, hz)) / double(samples.size());
}

} // namespace harness
