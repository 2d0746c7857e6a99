/*
 * Enciphers and deciphers buffers of whole 8-byte blocks under four key words shared by the
 * process. fast_encrypt and fast_decrypt differ only in the block function they give
 * cipher_buffer, which checks the length and walks the blocks. set_crypto_key changes the key for
 * later buffers, so data enciphered before a change needs the old key to be read. parse_crypto_key
 * only turns text into words; its caller has to pass them to set_crypto_key.
 */
#include "fast_crypt.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

const uint32_t fast_crypt_default_key[4] = {0x5d71, 0x29c4, 0x7e13, 0x1b2f9};

namespace {

constexpr uint32_t delta = 0x9E3779B9;
// Eight times delta modulo 2^32: 0x4F1BBCDC8 without its top digit. It has to change together with
// process_cycles.
constexpr uint32_t sum_of_eight_cycles = 0xF1BBCDC8;
constexpr unsigned process_cycles = 8;

// A copy, so replacing the key leaves the default words intact.
uint32_t process_key[4] = {fast_crypt_default_key[0], fast_crypt_default_key[1],
                           fast_crypt_default_key[2], fast_crypt_default_key[3]};

uint32_t load_be(const unsigned char *p)
{
    // The casts keep a high first byte from being shifted into the sign bit of an int.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void store_be(unsigned char *p, uint32_t v)
{
    p[0] = v >> 24;
    p[1] = v >> 16;
    p[2] = v >> 8;
    p[3] = v;
}

uint32_t mix(uint32_t v) { return ((v << 4) ^ (v >> 5)) + v; }

using block_function = void (*)(const void *, void *, const uint32_t *, unsigned);

int cipher_buffer(const void *input, size_t length, void *output, block_function block)
{
    if (length % 8 != 0)
        return -1;
    auto *in = static_cast<const unsigned char *>(input);
    auto *out = static_cast<unsigned char *>(output);
    // Input and output may be the same buffer because a block function loads both words before it
    // stores either.
    for (size_t at = 0; at < length; at += 8)
        block(in + at, out + at, process_key, process_cycles);
    return 0;
}

}  // namespace

void encipher_new(const void *input, void *output, const uint32_t key[4], unsigned cycles)
{
    auto *in = static_cast<const unsigned char *>(input);
    uint32_t y = load_be(in), z = load_be(in + 4), sum = 0;
    for (unsigned i = 0; i < cycles; i++) {
        // The order within a cycle is fixed: y uses the sum before delta is added, z the sum
        // after. In the first cycle sum 0 picks key[0], then 0x9E3779B9 picks key[3] through bits
        // 11 and 12.
        y += mix(z) ^ (sum + key[sum & 3]);
        sum += delta;
        z += mix(y) ^ (sum + key[(sum >> 11) & 3]);
    }
    auto *out = static_cast<unsigned char *>(output);
    store_be(out, y);
    store_be(out + 4, z);
}

void decipher_new(const void *input, void *output, const uint32_t key[4], unsigned cycles)
{
    auto *in = static_cast<const unsigned char *>(input);
    uint32_t y = load_be(in), z = load_be(in + 4), sum = sum_of_eight_cycles;
    for (unsigned i = 0; i < cycles; i++) {
        // Undoes a cycle backwards, z before y, so that each step sees the same sum and other word
        // as when enciphering.
        z -= mix(y) ^ (sum + key[(sum >> 11) & 3]);
        sum -= delta;
        y -= mix(z) ^ (sum + key[sum & 3]);
    }
    auto *out = static_cast<unsigned char *>(output);
    store_be(out, y);
    store_be(out + 4, z);
}

int fast_encrypt(const void *input, size_t length, void *output)
{
    return cipher_buffer(input, length, output, encipher_new);
}

int fast_decrypt(const void *input, size_t length, void *output)
{
    return cipher_buffer(input, length, output, decipher_new);
}

int set_crypto_key(const uint32_t *words, int count)
{
    if (count != 4 || !words)
        return -1;
    memcpy(process_key, words, sizeof process_key);
    return 0;
}

int parse_crypto_key(const char *text, uint32_t words[4])
{
    if (!text)
        return -1;
    // Collected locally so that a text failing at a later word leaves the caller's words
    // untouched.
    uint32_t parsed[4];
    int count = 0;
    const char *p = text;
    for (;;) {
        p += strspn(p, " \t,;");
        if (!*p)
            break;
        // Signs are refused up front because strtoull accepts them and would wrap a negative
        // number around. The count test also guards the write to parsed.
        if (count == 4 || *p == '-' || *p == '+')
            return -1;
        char *end = nullptr;
        errno = 0;
        unsigned long long v = strtoull(p, &end, 0);
        if (end == p || errno != 0 || v > 0xffffffffull || (*end && !strchr(" \t,;", *end)))
            return -1;
        parsed[count++] = uint32_t(v);
        p = end;
    }
    if (count != 4)
        return -1;
    memcpy(words, parsed, sizeof parsed);
    return 0;
}
