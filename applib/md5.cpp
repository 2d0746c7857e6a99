/*
 * Computes MD5 digests over data fed in pieces. MD5Update collects bytes in the context's buffer
 * and hands full 64-byte blocks to transform, which mixes them into the four state words. MD5Final
 * pads the message through MD5Update itself and writes the state out. The calls go in the order
 * MD5Init, MD5Update as often as needed, MD5Final; MD5 runs that sequence on one buffer.
 */
#include "md5.h"

#include <cstring>

namespace {

uint32_t rotate_left(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

// Assembled byte by byte, so neither the host's byte order nor alignment matters.
uint32_t load_le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void store_le32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// The sine-derived constants T[1..64] and the shift amounts of RFC 1321.
const uint32_t sine_table[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

const int shifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

void transform(uint32_t state[4], const uint8_t block[64])
{
    uint32_t x[16];
    for (int i = 0; i < 16; i++)
        x[i] = load_le32(block + 4 * i);

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int step = 0; step < 64; step++) {
        int round = step / 16;
        uint32_t f;
        int word;
        switch (round) {
        case 0: f = (b & c) | (~b & d); word = step; break;
        case 1: f = (b & d) | (c & ~d); word = (5 * step + 1) % 16; break;
        case 2: f = b ^ c ^ d; word = (3 * step + 5) % 16; break;
        default: f = c ^ (b | ~d); word = (7 * step) % 16; break;
        }
        // Unsigned arithmetic supplies the additions modulo 2^32. The four words then shift one
        // place, so after four steps each has been replaced once.
        uint32_t rotated = b + rotate_left(a + f + x[word] + sine_table[step], shifts[round][step % 4]);
        a = d;
        d = c;
        c = b;
        b = rotated;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

} // namespace

void MD5Init(md5_context *ctx)
{
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->count[0] = ctx->count[1] = 0;
}

void MD5Update(md5_context *ctx, const void *data, uint32_t length)
{
    const uint8_t *input = static_cast<const uint8_t *>(data);
    uint32_t index = (ctx->count[0] >> 3) & 0x3f;

    uint32_t low = ctx->count[0] + (length << 3);
    // A sum smaller than before means the low word wrapped. The top three bits lost by the shift
    // are added below: 0x20000000 bytes add 0 to the low word and 1 to the high one.
    if (low < ctx->count[0])
        ctx->count[1]++;
    ctx->count[0] = low;
    ctx->count[1] += length >> 29;

    uint32_t room = 64 - index;
    uint32_t done = 0;
    // With 60 bytes held and 100 given, 4 complete the buffer, one block is read straight from the
    // input and 32 bytes are kept for later.
    if (length >= room) {
        std::memcpy(ctx->buffer + index, input, room);
        transform(ctx->state, ctx->buffer);
        for (done = room; done + 63 < length; done += 64)
            transform(ctx->state, input + done);
        index = 0;
    }
    if (length > done)
        std::memcpy(ctx->buffer + index, input + done, length - done);
}

void MD5Final(uint8_t digest[16], md5_context *ctx)
{
    uint8_t bits[8];
    // The length is saved before padding, because MD5Update counts the padding too.
    store_le32(bits, ctx->count[0]);
    store_le32(bits + 4, ctx->count[1]);

    static const uint8_t padding[64] = {0x80};
    uint32_t index = (ctx->count[0] >> 3) & 0x3f;
    // Pads to 56 modulo 64 so that the 8 length bytes close the last block: 55 held bytes need 1,
    // while 56 need 64, spilling into another block.
    uint32_t pad_length = index < 56 ? 56 - index : 120 - index;
    MD5Update(ctx, padding, pad_length);
    MD5Update(ctx, bits, 8);

    for (int i = 0; i < 4; i++)
        store_le32(digest + 4 * i, ctx->state[i]);
    std::memset(ctx, 0, sizeof *ctx);
}

void MD5(const void *data, uint32_t length, uint8_t digest[16])
{
    md5_context ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, data, length);
    MD5Final(digest, &ctx);
}
