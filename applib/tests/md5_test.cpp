/*
 * Checks MD5 against known digests by two routes: the single MD5 call, and the MD5Init, MD5Update,
 * MD5Final sequence fed in pieces of varying size. Both routes end in the same hexadecimal text,
 * so one expected string serves for either. The last test covers the life of a context, which must
 * be initialised again after MD5Final before it can be used.
 */
#include "md5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// "%02x" keeps leading zeros, so the byte 0x0c becomes "0c"; the three-char buffer holds two
// digits and the NUL.
std::string hex(const uint8_t digest[16])
{
    std::string text;
    char byte[3];
    for (int i = 0; i < 16; i++) {
        std::snprintf(byte, sizeof byte, "%02x", digest[i]);
        text += byte;
    }
    return text;
}

std::string one_shot(const std::string &message)
{
    uint8_t digest[16];
    MD5(message.data(), uint32_t(message.size()), digest);
    return hex(digest);
}

// Feeds the message in pieces of `piece` bytes (the last one shorter).
std::string in_pieces(const std::string &message, size_t piece)
{
    // An empty message skips the loop, so MD5Final then works on a context that has only been
    // initialised.
    md5_context ctx;
    MD5Init(&ctx);
    for (size_t at = 0; at < message.size(); at += piece) {
        size_t n = std::min(piece, message.size() - at);
        MD5Update(&ctx, message.data() + at, uint32_t(n));
        // A zero-length update between pieces must leave the running digest unchanged.
        MD5Update(&ctx, message.data(), 0);
    }
    uint8_t digest[16];
    MD5Final(digest, &ctx);
    return hex(digest);
}

struct DigestCase {
    std::string message;
    const char *digest;
};

// MD5 appends one marker byte and an eight-byte length, so 55 bytes exactly fill a 64-byte block
// (55 + 1 + 8) and 56 need a second one.
std::vector<DigestCase> digest_cases()
{
    return {
        // The test suite of RFC 1321.
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        // Padding that fits the last block, just spills over, or needs a block of its own.
        {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
        {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
        {std::string(57, 'a'), "652b906d60af96844ebd21b674f35e93"},
        {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
        {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
        {std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
        {std::string(119, 'a'), "8a7bd0732ed6a28ce75f6dabc90e1613"},
        {std::string(120, 'a'), "5f61c0ccad4cac44c75ff505e1f1e537"},
        {std::string(128, 'a'), "e510683b3f5ffe4093d021808bc6ff70"},
        {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
    };
}

TEST(Md5, MatchesKnownDigestsWholeAndInPieces)
{
    for (const DigestCase &c : digest_cases()) {
        // Only the first 20 characters are shown, as one message is a million long.
        SCOPED_TRACE("length " + std::to_string(c.message.size()) + ": " + c.message.substr(0, 20));
        EXPECT_EQ(one_shot(c.message), c.digest);
        // Sizes around the 64-byte block make updates stop just short of a block, end on it or run
        // past it; 1000 spans several blocks at once.
        for (size_t piece : {1, 3, 63, 64, 65, 1000}) {
            SCOPED_TRACE("pieces of " + std::to_string(piece));
            EXPECT_EQ(in_pieces(c.message, piece), c.digest);
        }
    }
}

TEST(Md5, BinaryDataIncludingZeroBytes)
{
    // 40 rounds of 256 values give 10240 bytes, with a zero byte starting each round, so the
    // length must come from the argument and not from a terminator.
    std::string message;
    for (int round = 0; round < 40; round++)
        for (int b = 0; b < 256; b++)
            message += char(b);
    EXPECT_EQ(one_shot(message), "c3cd26e07e555c0116db237fbc06d99c");
    EXPECT_EQ(in_pieces(message, 7), "c3cd26e07e555c0116db237fbc06d99c");
}

TEST(Md5, FinalClearsTheContextAndInitStartsAgain)
{
    md5_context ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, "abc", 3);
    uint8_t digest[16];
    MD5Final(digest, &ctx);
    const md5_context zero{};
    EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof ctx), 0);

    MD5Init(&ctx);
    MD5Update(&ctx, "a", 1);
    MD5Final(digest, &ctx);
    EXPECT_EQ(hex(digest), "0cc175b9c0f1b6a831c399e269772661");
}

} // namespace
