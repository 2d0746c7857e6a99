// SHA-1 and HMAC-SHA1 against their published test vectors.
#include "sha1.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Two lower-case digits per byte, with leading zeros, as in the expected texts; b holds the two
// digits and the final zero.
std::string hex(const sha1_digest &d)
{
    std::string out;
    char b[3];
    for (uint8_t c : d) {
        snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out;
}

TEST(Sha1, Fips180Vectors)
{
    // The second message has 56 bytes, which leaves no room for the padding's marker and 8-byte
    // length in a 64-byte block, so a second block is needed. A million bytes fill exactly 15625
    // blocks, and the padding takes one of its own.
    const struct {
        std::string message;
        const char *digest;
    } cases[] = {
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    };
    // The message is cut to 60 characters so that a failure does not print a million letters.
    for (const auto &c : cases)
        EXPECT_EQ(hex(sha1(c.message)), c.digest) << c.message.substr(0, 60);
}

TEST(Sha1, HmacRfc2202Vectors)
{
    // Keys of 80 bytes exceed the 64-byte block and are hashed to 20 bytes first. The truncation
    // case is compared in full.
    const struct {
        std::string key, data;
        const char *digest;
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19",
         std::string(50, '\xcd'), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {std::string(20, '\x0c'), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(hex(hmac_sha1(c.key, c.data)), c.digest) << c.data;
}

} // namespace
