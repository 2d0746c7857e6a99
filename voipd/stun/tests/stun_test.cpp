// The STUN codec: the request voipd sends, answers of real servers' shapes,
// malformed answers, and a round trip of every attribute.
#include "stun.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// Two lower-case digits per byte. The cast to unsigned char prevents sign extension, which would
// turn 0xa5 into ffffffa5 and truncate it to "ff" in the 3-byte buffer.
std::string hex(const char *p, size_t n)
{
    std::string out;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(p[i]));
        out += b;
    }
    return out;
}

// A Binding Response: header with id 0x11.., then the given attributes.
bytes response(const bytes &attrs, int length_delta = 0)
{
    // length_delta changes only the length in the header, not the bytes that follow, so a non-zero
    // value makes a message whose header disagrees with its size.
    bytes m = {0x01, 0x01, uint8_t((attrs.size() + length_delta) >> 8), uint8_t(attrs.size() + length_delta)};
    for (int i = 0; i < 16; i++)
        m.push_back(0x11);
    m.insert(m.end(), attrs.begin(), attrs.end());
    return m;
}

// MAPPED-ADDRESS, length 8, family 1, port 0x13c4 = 5060, address 10.0.1.1. The acceptance test
// compares against these numbers.
const bytes kMapped = {0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x13, 0xc4, 10, 0, 1, 1};
bytes with(bytes a, const bytes &b)
{
    // The first list is taken by value, so appending leaves kMapped unchanged for the other cases.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(StunCodec, BindingRequestIsTwentyEightBytesWithOnlyChangeRequest)
{
    stun_msg req;
    stun_text none{};
    stunBuildReqSimple(&req, &none, false, false, 0);
    char buf[2048];
    // 20 header bytes plus 4 of attribute header and 4 of value. An empty password counts as none,
    // so encoding goes ahead.
    ASSERT_EQ(stunEncodeMessage(&req, buf, sizeof buf, &none, false), 28u);
    EXPECT_EQ(hex(buf, 4), "00010008");
    EXPECT_EQ(hex(buf + 20, 8), "0003000400000000");
    EXPECT_EQ(memcmp(buf + 4, req.msg_hdr.id, 16), 0);

    stunBuildReqSimple(&req, &none, true, true, 0);
    ASSERT_EQ(stunEncodeMessage(&req, buf, sizeof buf, nullptr, false), 28u);
    // Both changes requested: 4 for the IP and 2 for the port.
    EXPECT_EQ(hex(buf + 24, 4), "00000006");
}

TEST(StunCodec, IdsAreRandomAndTheIdByteReplacesTheFirst)
{
    stun_msg a, b;
    stunBuildReqSimple(&a, nullptr, false, false, 0);
    stunBuildReqSimple(&b, nullptr, false, false, 0);
    EXPECT_NE(memcmp(a.msg_hdr.id, b.msg_hdr.id, 16), 0) << "two requests of one second differ";
    stunBuildReqSimple(&b, nullptr, false, false, 0x1A5);
    EXPECT_EQ(b.msg_hdr.id[0], 0xA5);
}

TEST(StunCodec, UsernameIsZeroPaddedAndAPasswordWritesNothing)
{
    stun_text user{};
    strcpy(user.value, "alice");
    user.size = 5;
    stun_msg req;
    stunBuildReqSimple(&req, &user, false, false);
    char buf[2048];
    // The 28 bytes of a plain request, then a 4-byte attribute header and "alice" padded from 5 to
    // 8.
    ASSERT_EQ(stunEncodeMessage(&req, buf, sizeof buf, nullptr, false), 40u);
    EXPECT_EQ(hex(buf + 28, 12), "00060008616c696365000000");
    stun_msg back;
    ASSERT_TRUE(stunParseMessage(buf, 40, &back, false));
    EXPECT_STREQ(back.username.value, "alice");

    stun_text password{};
    strcpy(password.value, "pass");
    password.size = 4;
    EXPECT_EQ(stunEncodeMessage(&req, buf, sizeof buf, &password, false), 0u);
    // One byte short of the end of CHANGE-REQUEST: the header fits, but the value does not, and
    // the whole result becomes 0.
    EXPECT_EQ(stunEncodeMessage(&req, buf, 27, nullptr, false), 0u) << "a buffer too small";
}

TEST(StunCodec, AnswersAcceptedAndRefused)
{
    struct {
        const char *what;
        bytes msg;
        bool ok;
        // Expected has_mapped_address, which can be true for a refused message: the flag is set
        // once the attribute's body reaches its reader, even if that reader rejects it. It stays
        // false when the length checks stop the parse earlier.
        bool mapped;
    } cases[] = {
        {"MAPPED-ADDRESS alone", response(kMapped), true, true},
        {"with XOR-MAPPED-ADDRESS (stun-server, coturn)",
         response(with(kMapped, {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0x32, 0xd6, 0x2b, 0x12, 0xa4, 0x43})), true, true},
        {"optional unknown 0x8022 skipped", response(with(kMapped, {0x80, 0x22, 0x00, 0x04, 'a', 'b', 'c', 'd'})), true,
         true},
        {"required unknown 0x0022 refused", response(with(kMapped, {0x00, 0x22, 0x00, 0x04, 'a', 'b', 'c', 'd'})),
         false, true},
        {"family 2", response({0x00, 0x01, 0x00, 0x08, 0x00, 0x02, 0x13, 0xc4, 10, 0, 1, 1}), false, true},
        {"address of 12 bytes", response({0x00, 0x01, 0x00, 0x0c, 0x00, 0x01, 0x13, 0xc4, 10, 0, 1, 1, 0, 0, 0, 0}),
         false, true},
        {"header claims more than the datagram", response(kMapped, 4), false, false},
        {"attribute runs past the end", response({0x00, 0x01, 0x00, 0x10, 0x00, 0x01, 0x13, 0xc4, 10, 0, 1, 1}), false,
         false},
        {"attribute header cut", response(with(kMapped, {0x00, 0x04})), false, true},
        {"username not a multiple of 4", response({0x00, 0x06, 0x00, 0x03, 'a', 'b', 'c', 0}), false, false},
        {"error code", response({0x00, 0x09, 0x00, 0x08, 0, 0, 4, 20, 'b', 'a', 'd', '!'}), true, false},
        {"integrity of 16 bytes",
         response({0x00, 0x08, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), false, false},
    };
    for (const auto &c : cases) {
        stun_msg m;
        EXPECT_EQ(stunParseMessage(reinterpret_cast<const char *>(c.msg.data()), c.msg.size(), &m, false), c.ok)
            << c.what;
        // Holds for refused cases too, since each of them has a complete 20-byte header and the
        // parser stores it before its checks on the length.
        EXPECT_EQ(m.msg_hdr.msg_type, STUN_BINDING_RESPONSE) << c.what << ": header filled in";
        EXPECT_EQ(m.has_mapped_address, c.mapped) << c.what;
        // Values are compared only after success, because a refused address may be partly filled.
        if (c.ok && c.mapped) {
            EXPECT_EQ(m.mapped_address.port, 5060) << c.what;
            EXPECT_EQ(m.mapped_address.addr, 0x0a000101u) << c.what;
        }
    }
    stun_msg m;
    // Kept out of the table because with fewer than 20 bytes no header is read and the message
    // type stays 0.
    EXPECT_FALSE(stunParseMessage("short", 5, &m, false));
}

TEST(StunCodec, EveryAttributeSurvivesARoundTrip)
{
    stun_msg m{};
    m.msg_hdr.msg_type = STUN_BINDING_RESPONSE;
    memset(m.msg_hdr.id, 0x42, 16);
    stun_addr4 a{0, 1, 3478, 0xc0a80001};
    // One address serves all five address attributes; the flags decide which are written.
    m.has_mapped_address = m.has_response_address = m.has_source_address = m.has_changed_address =
        m.has_reflected_from = true;
    m.mapped_address = m.response_address = m.source_address = m.changed_address = m.reflected_from = a;
    m.has_change_request = true;
    m.change_request = 6;
    m.has_username = true;
    strcpy(m.username.value, "user");
    m.username.size = 4;
    m.has_error_code = true;
    // Class 4 and number 1 stand for code 401. The last value is the length of the reason text,
    // which must match it.
    m.error_code = {0, 4, 1, "Unauthorized", 12};
    m.has_unknown_attributes = true;
    // Three types, deliberately odd, so that the encoder has to repeat the last one to fill four
    // bytes.
    m.unknown_attributes = {{0x0022, 0x0023, 0x0024}, 3};
    char buf[2048];
    size_t n = stunEncodeMessage(&m, buf, sizeof buf, nullptr, false);
    ASSERT_GT(n, 20u);
    stun_msg back;
    ASSERT_TRUE(stunParseMessage(buf, n, &back, false));
    // The record's own msg_length was left at 0, so this shows that the encoder computed it. Here
    // n is 128: 20 for the header, 60 for five addresses, 8 for the change request, 8 for the
    // username, 20 for the error and 12 for the unknown types, which leaves 108.
    EXPECT_EQ(back.msg_hdr.msg_length, n - 20);
    EXPECT_EQ(back.reflected_from.addr, a.addr);
    EXPECT_EQ(back.changed_address.port, a.port);
    EXPECT_EQ(back.change_request, 6u);
    EXPECT_STREQ(back.error_code.reason, "Unauthorized");
    EXPECT_EQ(back.error_code.number, 1);
    ASSERT_EQ(back.unknown_attributes.num_attributes, 4) << "an odd count is padded";
    EXPECT_EQ(back.unknown_attributes.attr_type[2], 0x0024);
    // The repeated last type, which the parser cannot tell from a real fourth entry.
    EXPECT_EQ(back.unknown_attributes.attr_type[3], 0x0024);
}

} // namespace
