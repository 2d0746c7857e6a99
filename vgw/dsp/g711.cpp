/*
 * Converts single samples between 16-bit linear PCM and the two 8-bit G.711 laws, keeping no
 * state. The encoders scale the sample down, split off the sign, find the magnitude's segment and
 * pack it with four step bits into a code that a mask inverts. The decoders undo the mask and
 * return the middle of the step. The conversions between the laws map magnitude codes through
 * tables, without linear samples.
 */
#include "g711.h"

namespace {

constexpr int sign_bit = 0x80;
constexpr int quant_mask = 0x0f;
constexpr int seg_shift = 4;
constexpr int seg_mask = 0x70;
constexpr int ulaw_bias = 0x84;
constexpr int ulaw_clip = 8159;

constexpr int alaw_seg_end[8] = {0x1f, 0x3f, 0x7f, 0xff, 0x1ff, 0x3ff, 0x7ff, 0xfff};
constexpr int ulaw_seg_end[8] = {0x3f, 0x7f, 0xff, 0x1ff, 0x3ff, 0x7ff, 0xfff, 0x1fff};

// Returns 8 for a value above the last end, which the encoders turn into the largest code, 0x7f
// before masking.
int segment(int value, const int (&ends)[8])
{
    for (int i = 0; i < 8; i++)
        if (value <= ends[i])
            return i;
    return 8;
}

// A-law magnitude code (sign and even-bit inversion removed) to µ-law
// magnitude code, 1-based, and the reverse.
constexpr uint8_t a2u[128] = {
      1,   3,   5,   7,   9,  11,  13,  15,  16,  17,  18,  19,  20,  21,  22,  23,
     24,  25,  26,  27,  28,  29,  30,  31,  32,  32,  33,  33,  34,  34,  35,  35,
     36,  37,  38,  39,  40,  41,  42,  43,  44,  45,  46,  47,  48,  48,  49,  49,
     50,  51,  52,  53,  54,  55,  56,  57,  58,  59,  60,  61,  62,  63,  64,  64,
     65,  66,  67,  68,  69,  70,  71,  72,  73,  74,  75,  76,  77,  78,  79,  80,
     80,  81,  82,  83,  84,  85,  86,  87,  88,  89,  90,  91,  92,  93,  94,  95,
     96,  97,  98,  99, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111,
    112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127,
};

constexpr uint8_t u2a[128] = {
    1,   1,   2,   2,   3,   3,   4,   4,   5,   5,   6,   6,   7,   7,   8,   8,   9,   10,  11,  12,  13,  14,
    15,  16,  17,  18,  19,  20,  21,  22,  23,  24,  25,  27,  29,  31,  33,  34,  35,  36,  37,  38,  39,  40,
    41,  42,  43,  44,  46,  48,  49,  50,  51,  52,  53,  54,  55,  56,  57,  58,  59,  60,  61,  62,  64,  65,
    66,  67,  68,  69,  70,  71,  72,  73,  74,  75,  76,  77,  78,  79,  80,  82,  83,  84,  85,  86,  87,  88,
    89,  90,  91,  92,  93,  94,  95,  96,  97,  98,  99,  100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110,
    111, 112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127, 128};

} // namespace

uint8_t linear2alaw(int pcm)
{
    pcm >>= 3;  // 13-bit magnitude
    int mask;
    if (pcm >= 0) {
        mask = 0xd5;
    } else {
        mask = 0x55;
        // The extra 1 maps -1 to 0 and keeps -32768 in range: shifted it is -4096 and becomes
        // 4095, the last end.
        pcm = -pcm - 1;
    }
    int seg = segment(pcm, alaw_seg_end);
    if (seg >= 8)
        return uint8_t(0x7f ^ mask);
    // A sample of 1000 is 125 here: segment 2, step 15, code 0x2f, and 0xfa after the mask;
    // alaw2linear gives back 1008.
    int code = seg << seg_shift;
    code |= seg < 2 ? (pcm >> 1) & quant_mask : (pcm >> seg) & quant_mask;
    return uint8_t(code ^ mask);
}

int alaw2linear(uint8_t code)
{
    int a = code ^ 0x55;
    int t = (a & quant_mask) << 4;
    int seg = (a & seg_mask) >> seg_shift;
    switch (seg) {
    case 0:
        t += 8;
        break;
    case 1:
        t += 0x108;
        break;
    default:
        t += 0x108;
        t <<= seg - 1;
    }
    return (a & sign_bit) ? t : -t;
}

uint8_t linear2ulaw(int pcm)
{
    pcm >>= 2;  // 14-bit magnitude
    int mask;
    if (pcm < 0) {
        pcm = -pcm;
        mask = 0x7f;
    } else {
        mask = 0xff;
    }
    if (pcm > ulaw_clip)
        pcm = ulaw_clip;
    // 1000 is 250 here and 283 with the bias: segment 3, step 1, code 0x31, masked to 0xce, which
    // ulaw2linear turns into 988. A clipped 8159 becomes 8192, past the last end.
    pcm += ulaw_bias >> 2;
    int seg = segment(pcm, ulaw_seg_end);
    if (seg >= 8)
        return uint8_t(0x7f ^ mask);
    int code = (seg << 4) | ((pcm >> (seg + 1)) & 0xf);
    return uint8_t(code ^ mask);
}

int ulaw2linear(uint8_t code)
{
    int u = ~code & 0xff;
    int t = ((u & quant_mask) << 3) + ulaw_bias;
    t <<= (u & seg_mask) >> seg_shift;
    return (u & sign_bit) ? ulaw_bias - t : t - ulaw_bias;
}

uint8_t alaw2ulaw(uint8_t code)
{
    // The mask, sign included, leaves an index of 0 to 127: 0xfa gives 0x2f, whose entry 49
    // becomes 0xce.
    return (code & 0x80) ? uint8_t(0xff ^ a2u[code ^ 0xd5]) : uint8_t(0x7f ^ a2u[code ^ 0x55]);
}

uint8_t ulaw2alaw(uint8_t code)
{
    return (code & 0x80) ? uint8_t(0xd5 ^ (u2a[0xff ^ code] - 1)) : uint8_t(0x55 ^ (u2a[0x7f ^ code] - 1));
}
