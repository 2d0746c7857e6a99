/*
 * Hashes bytes with SHA-1 and builds the keyed HMAC on top of it. A sha1_state carries the running
 * hash, a partly filled block and the byte count: update() fills the block and calls compress()
 * when it is full, and finish() pads, folds in the last block and returns the digest. A state
 * serves one message, with any number of update() calls and then a single finish(). hmac_sha1()
 * runs two such states, the second over the first one's digest.
 */
#include "sha1.h"

#include <cstring>
#include <string>

namespace {

constexpr size_t block_len = 64;

// n must stay within 1 to 31, since a shift by 32 is undefined.
uint32_t rol(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

struct sha1_state {
    uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    uint8_t block[block_len] = {};
    size_t fill = 0;
    uint64_t bytes = 0;

    void compress()
    {
        uint32_t w[80];
        for (int i = 0; i < 16; i++)
            w[i] = uint32_t(block[4 * i]) << 24 | uint32_t(block[4 * i + 1]) << 16 |
                   uint32_t(block[4 * i + 2]) << 8 | block[4 * i + 3];
        for (int i = 16; i < 80; i++)
            w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int i = 0; i < 80; i++) {
            uint32_t f, k;
            if (i < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999;
            } else if (i < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1;
            } else if (i < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6;
            }
            uint32_t t = rol(a, 5) + f + e + k + w[i];
            e = d;
            d = c;
            c = rol(b, 30);
            b = a;
            a = t;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }

    void update(std::string_view data)
    {
        bytes += data.size();
        for (char ch : data) {
            block[fill++] = static_cast<uint8_t>(ch);
            if (fill == block_len) {
                compress();
                fill = 0;
            }
        }
    }

    sha1_digest finish()
    {
        // Taken before the padding, because update() counts the padding bytes too.
        uint64_t bits = bytes * 8;
        uint8_t pad = 0x80;
        update(std::string_view(reinterpret_cast<char *>(&pad), 1));
        uint8_t zero = 0;
        // With 60 message bytes, 0x80 and three zeros complete one block, then 56 zeros start
        // another.
        while (fill != block_len - 8)
            update(std::string_view(reinterpret_cast<char *>(&zero), 1));
        // Written straight into the block, high byte first, so compress() must be called by hand.
        for (int i = 7; i >= 0; i--)
            block[fill++] = static_cast<uint8_t>(bits >> (8 * i));
        compress();
        sha1_digest out;
        for (int i = 0; i < 5; i++)
            for (int j = 0; j < 4; j++)
                out[4 * i + j] = static_cast<uint8_t>(h[i] >> (24 - 8 * j));
        return out;
    }
};

std::string_view as_text(const sha1_digest &d)
{
    return std::string_view(reinterpret_cast<const char *>(d.data()), d.size());
}

} // namespace

sha1_digest sha1(std::string_view data)
{
    sha1_state s;
    s.update(data);
    return s.finish();
}

sha1_digest hmac_sha1(std::string_view key, std::string_view message)
{
    // Declared outside the branch because key becomes a view of it.
    sha1_digest hashed_key;
    if (key.size() > block_len) {
        hashed_key = sha1(key);
        key = as_text(hashed_key);
    }
    std::string inner_pad(block_len, '\x36'), outer_pad(block_len, '\x5c');
    for (size_t i = 0; i < key.size(); i++) {
        inner_pad[i] = static_cast<char>(inner_pad[i] ^ key[i]);
        outer_pad[i] = static_cast<char>(outer_pad[i] ^ key[i]);
    }
    sha1_state inner;
    inner.update(inner_pad);
    inner.update(message);
    sha1_digest inner_digest = inner.finish();
    sha1_state outer;
    outer.update(outer_pad);
    outer.update(as_text(inner_digest));
    return outer.finish();
}
