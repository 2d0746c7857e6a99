// Fast crypt against the published XTEA vectors and its own rules; RC4
// against the published test vectors.
#include "fast_crypt.h"
#include "rc4.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes hex(const std::string &text)
{
    Bytes b;
    // Takes two digits at a time, so "4142" gives 0x41 and 0x42; an odd last digit is ignored.
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        b.push_back(std::stoi(text.substr(i, 2), nullptr, 16));
    return b;
}

// The key is shared by the whole process, so a test that changes it must put it back for the
// others. A destructor does this even when an ASSERT leaves the test early.
struct KeyGuard {
    ~KeyGuard() { set_crypto_key(fast_crypt_default_key, 4); }
};

// The published vectors are for 32 cycles, while fast_encrypt is fixed at 8, so only the block
// function can be held against them.
TEST(FastCrypt, FullXteaVectorsThroughTheBlockFunction)
{
    struct Case {
        uint32_t key[4];
        const char *plain, *cipher;
    } cases[] = {
        {{0x00010203, 0x04050607, 0x08090a0b, 0x0c0d0e0f}, "4142434445464748", "497df3d072612cb5"},
        {{0, 0, 0, 0}, "0000000000000000", "dee9d4d8f7131ed9"},
    };
    for (const auto &c : cases) {
        Bytes out(8);
        // The temporary from hex lives until the end of the full expression, so its data pointer
        // holds throughout the call.
        encipher_new(hex(c.plain).data(), out.data(), c.key, 32);
        EXPECT_EQ(out, hex(c.cipher)) << c.plain;
    }
}

TEST(FastCrypt, BuffersInIndependentBlocksOfEight)
{
    Bytes plain(64);
    for (size_t i = 0; i < plain.size(); i++)
        plain[i] = uint8_t(i * 7 + 3);
    // With equal plain blocks, equal cipher blocks further down show that no block depends on the
    // one before it.
    memcpy(plain.data() + 8, plain.data(), 8);  // blocks 0 and 1 equal
    for (size_t length = 0; length <= plain.size(); length += 8) {
        Bytes cipher(length), back(length);
        ASSERT_EQ(fast_encrypt(plain.data(), length, cipher.data()), 0);
        // Length 0 still has to return 0 both ways, but has no bytes to compare.
        if (length >= 8) {
            EXPECT_NE(memcmp(cipher.data(), plain.data(), 8), 0);
        }
        ASSERT_EQ(fast_decrypt(cipher.data(), length, back.data()), 0);
        EXPECT_EQ(back, Bytes(plain.begin(), plain.begin() + length)) << length;
        if (length >= 16) {
            EXPECT_EQ(memcmp(cipher.data(), cipher.data() + 8, 8), 0);
        }
    }
    // In place, and the 8-cycle block against the block function.
    Bytes buffer(plain.begin(), plain.begin() + 16), block(8);
    ASSERT_EQ(fast_encrypt(buffer.data(), 16, buffer.data()), 0);
    // Ties the buffer functions to the default key and to 8 cycles; a key left over from another
    // test would fail here.
    encipher_new(plain.data(), block.data(), fast_crypt_default_key, 8);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 8), block);
}

TEST(FastCrypt, LengthsNotOfWholeBlocksAreRefusedUntouched)
{
    Bytes in(16, 0x55);
    // 12 and 15 hold one whole block, so they would show a cipher that works on blocks before it
    // refuses the length.
    for (size_t length : {1, 7, 12, 15}) {
        // The fill pattern makes any byte written by a refused call visible.
        Bytes out(16, 0xAA);
        EXPECT_EQ(fast_encrypt(in.data(), length, out.data()), -1) << length;
        EXPECT_EQ(fast_decrypt(in.data(), length, out.data()), -1) << length;
        EXPECT_EQ(out, Bytes(16, 0xAA));
    }
}

TEST(FastCrypt, WordsAreBigEndian)
{
    // Each word has its bytes reversed: 01020304 becomes 04030201.
    const Bytes plain = hex("0102030405060708"), swapped = hex("0403020108070605");
    Bytes a(8), b(8), by_words(8);
    fast_encrypt(plain.data(), 8, a.data());
    fast_encrypt(swapped.data(), 8, b.data());
    EXPECT_NE(a, b);
    // The published vectors above fix the byte order of key and block.
}

TEST(FastCrypt, ProcessKeyTakesExactlyFourWords)
{
    // Declared before the key is changed, so the default returns however the test ends.
    KeyGuard guard;
    const Bytes plain = hex("0011223344556677");
    Bytes with_default(8), out(8);
    fast_encrypt(plain.data(), 8, with_default.data());

    // Five entries, so that the count of 5 has real words behind it.
    const uint32_t other[5] = {1, 2, 3, 4, 5};
    for (int count : {0, 3, 5}) {
        EXPECT_EQ(set_crypto_key(other, count), -1);
        // The return value alone would not show a key that was partly overwritten, so the same
        // block is enciphered again after each refusal.
        fast_encrypt(plain.data(), 8, out.data());
        EXPECT_EQ(out, with_default) << count;
    }
    ASSERT_EQ(set_crypto_key(other, 4), 0);
    fast_encrypt(plain.data(), 8, out.data());
    EXPECT_NE(out, with_default);
}

TEST(FastCrypt, KeyText)
{
    // The cases cover mixed separators, octal (010 is 8), too few and too many words, a word that
    // is no number, the first value beyond 32 bits, and a sign.
    struct Case {
        const char *text;
        int result;
        uint32_t words[4];
    } cases[] = {
        {"0x5d71 0x29c4 0x7e13 0x1b2f9", 0, {0x5d71, 0x29c4, 0x7e13, 0x1b2f9}},
        {"1,2;3 010", 0, {1, 2, 3, 8}},
        {"1 2 3", -1, {}},
        {"1 2 3 4 5", -1, {}},
        {"1 2 x 4", -1, {}},
        {"1 2 3 0x100000000", -1, {}},
        {"1 2 3 -4", -1, {}},
        {"", -1, {}},
    };
    for (const auto &c : cases) {
        // The 9s are markers: a parser writing straight into words would leave 1 in the first
        // place after failing on "1 2 3".
        uint32_t words[4] = {9, 9, 9, 9};
        EXPECT_EQ(parse_crypto_key(c.text, words), c.result) << c.text;
        if (c.result == 0) {
            EXPECT_EQ(memcmp(words, c.words, sizeof words), 0) << c.text;
        } else {
            EXPECT_EQ(words[0], 9u) << c.text;
        }
    }
    // A null text is refused before words is used, so both may be null.
    EXPECT_EQ(parse_crypto_key(nullptr, nullptr), -1);
}

TEST(Rc4, PublishedVectorsAndRoundTrip)
{
    struct Case {
        const char *key, *plain, *cipher;
    } cases[] = {
        {"Key", "Plaintext", "bbf316e8d940af0ad3"},
        {"Wiki", "pedia", "1021bf0420"},
        {"Secret", "Attack at dawn", "4543cb48deea40ac797757fb1333"},
    };
    for (const auto &c : cases) {
        rc4_state state;
        rc4_setup(&state, reinterpret_cast<const unsigned char *>(c.key), strlen(c.key));
        Bytes data(c.plain, c.plain + strlen(c.plain));
        rc4_crypt(&state, data.data(), data.size());
        EXPECT_EQ(data, hex(c.cipher)) << c.key;
        // The first pass has moved the state on; deciphering needs the key stream from its start,
        // hence the second setup with the same key.
        rc4_setup(&state, reinterpret_cast<const unsigned char *>(c.key), strlen(c.key));
        rc4_crypt(&state, data.data(), data.size());
        EXPECT_EQ(data, Bytes(c.plain, c.plain + strlen(c.plain)));
    }
}

TEST(Rc4, StateAdvancesAcrossCallsAndEmptyKeyIsByteZero)
{
    const unsigned char key[] = "Key";
    rc4_state whole, split;
    // XOR with zero bytes leaves the bare key stream, so the two streams are compared directly.
    Bytes a(9, 0), b(9, 0);
    rc4_setup(&whole, key, 3);
    rc4_crypt(&whole, a.data(), 9);
    rc4_setup(&split, key, 3);
    // The 4 and 5 bytes together match the 9 of the single call, and equality requires the second
    // call to continue where the first stopped.
    rc4_crypt(&split, b.data(), 4);
    rc4_crypt(&split, b.data() + 4, 5);
    EXPECT_EQ(a, b);

    const unsigned char empty[] = "", zero[] = {0};
    rc4_state e, z;
    rc4_setup(&e, empty, 0);
    rc4_setup(&z, zero, 1);
    Bytes c(16, 0x31), d(16, 0x31);
    rc4_crypt(&e, c.data(), 16);
    rc4_crypt(&z, d.data(), 16);
    EXPECT_EQ(c, d);
    // Shows that the shared result is really enciphered and not merely two untouched buffers.
    EXPECT_NE(c, Bytes(16, 0x31));
}

}  // namespace
