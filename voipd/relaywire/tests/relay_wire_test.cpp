// The relay's wire messages, byte for byte.
#include "relay_wire.h"

#include "md5.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <functional>
#include <string>

namespace {

// Two digits and the closing zero fill b exactly. The leading zero is kept, so 5 gives "05" and
// every byte takes two characters in the expected texts.
std::string hex(const unsigned char *p, int n)
{
    std::string out;
    char b[3];
    for (int i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", p[i]);
        out += b;
    }
    return out;
}

TEST(RelayWire, FixedMessages)
{
    using build = std::function<int(unsigned char *, size_t)>;
    // Each builder is wrapped to take only a buffer and a size, so that one case can run twice:
    // with ample room and with too little.
    struct {
        const char *what;
        build make;
        const char *bytes;
    } cases[] = {
        {"greeting", [](auto b, auto n) { return relay_greeting(false, b, n); }, "050102"},
        {"greeting offering ZOQ", [](auto b, auto n) { return relay_greeting(true, b, n); }, "0502db02"},
        {"user/password", [](auto b, auto n) { return relay_user_auth("ab", "xyz", b, n); }, "010261620378797a"},
        {"empty user/password", [](auto b, auto n) { return relay_user_auth("", "", b, n); }, "010000"},
        {"UDP ASSOCIATE",
         [](auto b, auto n) { return relay_request(RELAY_CMD_UDP, htonl(0x0a000102), htons(5060), b, n); },
         "050300010a00010213c4"},
        {"UDP header", [](auto b, auto n) { return relay_datagram_header(htonl(0x7f000001), htons(5070), b, n); },
         "000000017f00000113ce"},
        {"keepalive", [](auto b, auto n) { return relay_keepalive_msg(false, b, n); }, "db000001000000000000"},
        {"acknowledgement", [](auto b, auto n) { return relay_keepalive_msg(true, b, n); }, "db010001000000000000"},
    };
    for (const auto &c : cases) {
        unsigned char b[64];
        int n = c.make(b, sizeof b);
        ASSERT_GT(n, 0) << c.what;
        EXPECT_EQ(hex(b, n), c.bytes) << c.what;
        // One byte less than the message is the largest capacity that has to fail, so this pins
        // the check to the exact length.
        EXPECT_EQ(c.make(b, size_t(n) - 1), -1) << c.what << ": a buffer one byte short";
    }
    unsigned char b[10];
    relay_keepalive_msg(true, b, sizeof b);
    EXPECT_EQ(relay_record_kind(b, 10), relay_record::ack);
    relay_keepalive_msg(false, b, sizeof b);
    EXPECT_EQ(relay_record_kind(b, 10), relay_record::keepalive);
    // With 0 in front, as in a datagram header, the record must no longer count as a keepalive,
    // although its second byte still says so.
    b[0] = 0;
    EXPECT_EQ(relay_record_kind(b, 10), relay_record::other);
}

TEST(RelayWire, ZoqAuthenticationCarriesTheDigestNotThePassword)
{
    unsigned char b[600];
    // Four different bytes, so a wrong byte order would show in the message, in the digest and in
    // the key.
    uint32_t nonce = 0x0102a5c3;
    int n = relay_zoq_auth("phone", "s3cret", nonce, b, sizeof b);
    ASSERT_EQ(n, 5 + 22);
    EXPECT_EQ(hex(b, 2), "0105");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(b + 2), 5), "phone");
    EXPECT_EQ(hex(b + 7, 4), "0102a5c3");
    // None of the nonce bytes is zero, so the literal can be appended as a C string; a zero would
    // cut the text short there.
    std::string joined = std::string("phone") + "\x01\x02\xa5\xc3" + "s3cret";
    uint8_t want[16];
    MD5(joined.data(), uint32_t(joined.size()), want);
    EXPECT_EQ(hex(b + 11, 16), hex(want, 16));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(b), size_t(n)).find("s3cret"), std::string::npos);
    EXPECT_EQ(relay_zoq_key(nonce), 0xc3);

    // 256 is the first length that no longer fits the one-byte length field.
    std::string long_text(256, 'u');
    EXPECT_EQ(relay_zoq_auth(long_text.c_str(), "p", nonce, b, sizeof b), -1);
    EXPECT_EQ(relay_user_auth("u", long_text.c_str(), b, sizeof b), -1);
    // Skipping one character leaves 255, the longest text allowed: 3 + 255 + 255 = 513 bytes,
    // which the 600-byte buffer holds.
    EXPECT_EQ(relay_user_auth(long_text.c_str() + 1, long_text.c_str() + 1, b, sizeof b), 513);
}

} // namespace
