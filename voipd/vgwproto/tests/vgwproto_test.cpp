// The codec against byte layouts built here by hand.
#include "vgwproto.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Wire builders written from the record layouts, independent of the codec.
void put(Bytes &b, const void *p, size_t n)
{
    auto *c = static_cast<const uint8_t *>(p);
    b.insert(b.end(), c, c + n);
}
void put_name(Bytes &b, const std::string &name)
{
    // The name field is always 32 bytes: shorter names are padded with zeros, and a name of 32 or
    // more fills it with no terminator.
    size_t at = b.size();
    b.resize(at + 32, 0);
    memcpy(b.data() + at, name.data(), std::min<size_t>(name.size(), 32));
}
// Copies the value as it lies in memory, so numbers go out in host byte order. Callers name the
// type explicitly because it sets the field's width.
template <typename T> void put_num(Bytes &b, T v) { put(b, &v, sizeof v); }

// Defaults: the g729 row.
Bytes wire_fmt(const std::string &name, uint8_t pt, uint32_t rate = 8192, uint16_t bytes = 10,
               uint16_t samples = 80, uint16_t per_packet = 2, uint16_t ms = 10)
{
    // The record is 51 bytes: name 32, payload type 1, bit rate 4, a zero, clock rate 4, four
    // 2-byte fields and a last zero. The zeros fall at offsets 37 and 50.
    Bytes b;
    put_name(b, name);
    b.push_back(pt);
    put_num<uint32_t>(b, rate);
    b.push_back(0);
    put_num<uint32_t>(b, 8000);
    put_num<uint16_t>(b, bytes);
    put_num<uint16_t>(b, samples);
    put_num<uint16_t>(b, per_packet);
    put_num<uint16_t>(b, ms);
    b.push_back(0);
    return b;
}

Bytes wire_device(uint8_t type, const std::string &name, int formats, int announced = -1)
{
    // The header is 34 bytes (type 1, name 32, count 1), followed by 51 for each format.
    // `announced` overrides the count byte alone, so a record can claim more formats than it
    // carries.
    Bytes b{type};
    put_name(b, name);
    b.push_back(static_cast<uint8_t>(announced < 0 ? formats : announced));
    for (int i = 0; i < formats; i++) {
        Bytes f = wire_fmt("f" + std::to_string(i), static_cast<uint8_t>(i));
        b.insert(b.end(), f.begin(), f.end());
    }
    return b;
}

Bytes wire_gateway(const std::string &name, const std::vector<Bytes> &devices, int announced = -1)
{
    // The header is 35 bytes: name 32, two zeros and the device count, which `announced` can
    // override as in wire_device.
    Bytes b;
    put_name(b, name);
    b.push_back(0);
    b.push_back(0);
    b.push_back(static_cast<uint8_t>(announced < 0 ? devices.size() : announced));
    for (const Bytes &d : devices)
        b.insert(b.end(), d.begin(), d.end());
    return b;
}

sockaddr_in addr(const char *ip, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// Global because the warning hook is a plain function pointer without a context argument. Entries
// add up in call order, so tests can check the sequence as one string.
std::string warned;
void record_warning(const char *source, const char *function)
{
    warned += std::string(source) + ":" + function + ";";
}

class Vgwproto : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The string outlives each test, so it has to be emptied before the next.
        warned.clear();
        vgwproto_set_warn(record_warning);
    }
    void TearDown() override { vgwproto_set_warn(nullptr); }
};

TEST_F(Vgwproto, MediaFormatBytesAndRoundTrip)
{
    // The cases are a short name, one that fills the field exactly, and one of 34 characters that
    // is cut to 32.
    const std::string long_name(32, 'x');
    struct Case {
        std::string name;
        std::string decoded;
    } cases[] = {{"g729", "g729"}, {long_name, long_name}, {long_name + "yz", long_name}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        media_fmt fmt{const_cast<char *>(c.name.c_str()), 18, 8192, 8000, 10, 80, 2, 10, nullptr};
        uint8_t buf[60];
        // The filler shows what the encoder leaves unwritten: the reserved bytes must be set to
        // zero, and byte 51, just past the record, must keep its 0xAA.
        memset(buf, 0xAA, sizeof buf);
        ASSERT_EQ(encode_media_fmt(&fmt, buf, 51), 51);
        Bytes expect = wire_fmt(c.name, 18);
        EXPECT_EQ(Bytes(buf, buf + 51), expect);  // bytes 37 and 50 are zero
        EXPECT_EQ(buf[51], 0xAA);

        media_fmt out{};
        // Given 60 bytes, the decoder returns the 51 it used, which is how a caller finds the next
        // record.
        ASSERT_EQ(decode_media_fmt(buf, 60, &out), 51);
        // Compared as a C string, so a name that fills all 32 bytes must come back with a
        // terminator added.
        EXPECT_EQ(out.name, c.decoded);
        EXPECT_EQ(out.payload_type, 18);
        EXPECT_EQ(out.bitrate, 8192u);
        EXPECT_EQ(out.clock_rate, 8000u);
        EXPECT_EQ(out.frame_bytes, 10);
        EXPECT_EQ(out.frame_samples, 80);
        EXPECT_EQ(out.frames_per_packet, 2);
        EXPECT_EQ(out.frame_ms, 10);
        media_fmt_free(&out);
    }
    media_fmt fmt{const_cast<char *>("ulaw"), 0, 0, 0, 0, 0, 0, 0, nullptr};
    uint8_t buf[51];
    EXPECT_EQ(encode_media_fmt(&fmt, buf, 50), -1);
    EXPECT_EQ(warned, "vgwproto:encode_media_fmt;");
    // Refused for the missing name alone, since 51 bytes are enough room.
    fmt.name = nullptr;
    EXPECT_EQ(encode_media_fmt(&fmt, buf, 51), -1);
    media_fmt out{};
    EXPECT_EQ(decode_media_fmt(buf, 50, &out), -1);
}

TEST_F(Vgwproto, ChannelRecordLengths)
{
    sockaddr_in local = addr("127.0.0.1", 10000), remote = addr("10.1.2.3", 20001);
    sockaddr_in zero = addr("0.0.0.0", 0);
    media_fmt fmt{const_cast<char *>("ulaw"), 0, 65536, 8000, 8, 8, 20, 1, nullptr};
    channel_info ci{1, 7, 3, &local, nullptr, &remote, &zero, &fmt};

    uint8_t buf[100];
    ASSERT_EQ(encode_channel_info(&ci, buf, 84), 84);
    // The head is 4 + 4 + 1 bytes and four addresses of 6, so 33; the format brings it to 84.
    // Addresses and ports are in network order: 10000 is 0x27 0x10.
    const uint8_t expect_head[] = {1, 0, 0, 0, 7, 0, 0, 0, 3,
                                   127, 0, 0, 1, 0x27, 0x10,  // local RTP
                                   0, 0, 0, 0, 0, 0,          // local RTCP absent
                                   10, 1, 2, 3, 0x4e, 0x21,   // remote RTP
                                   0, 0, 0, 0, 0, 0};         // 0.0.0.0:0
    EXPECT_EQ(Bytes(buf, buf + 33), Bytes(expect_head, expect_head + 33));
    EXPECT_EQ(Bytes(buf + 33, buf + 84), wire_fmt("ulaw", 0, 65536, 8, 8, 20, 1));

    // Valid lengths are exactly 33, for no format, or at least 84. From 34 to 83 the format is cut
    // short and decoding fails, while bytes after 84 are ignored.
    struct Case {
        size_t len;
        int result;
        bool has_fmt;
    } cases[] = {{32, -1, false}, {33, 33, false}, {34, -1, false}, {83, -1, false}, {84, 84, true}, {100, 100, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        channel_info out{};
        EXPECT_EQ(decode_channel_info(buf, c.len, &out), c.result);
        // Holds for the failing lengths 34 and 83 too: the head is decoded before the format is
        // refused, so `out` owns memory and must be freed after an error as well.
        if (c.len >= 33) {
            EXPECT_EQ(out.id, 1u);
            EXPECT_EQ(out.rtp_session, 7u);
            EXPECT_EQ(out.mode, 3u);
            ASSERT_NE(out.local_rtp, nullptr);
            EXPECT_EQ(out.local_rtp->sin_port, htons(10000));
            EXPECT_EQ(out.local_rtcp, nullptr);
            ASSERT_NE(out.remote_rtp, nullptr);
            EXPECT_EQ(out.remote_rtp->sin_addr.s_addr, remote.sin_addr.s_addr);
            EXPECT_EQ(out.remote_rtcp, nullptr);  // the zero address decodes as absent
        }
        EXPECT_EQ(out.fmt != nullptr, c.has_fmt);
        if (out.fmt) {
            EXPECT_STREQ(out.fmt->name, "ulaw");
            EXPECT_EQ(out.fmt->frames_per_packet, 20);
        }
        channel_info_free(&out);
    }

    ci.fmt = nullptr;
    EXPECT_EQ(encode_channel_info(&ci, buf, 33), 33);
    EXPECT_EQ(encode_channel_info(&ci, buf, 32), -1);
    ci.fmt = &fmt;
    EXPECT_EQ(encode_channel_info(&ci, buf, 83), -1);
    sockaddr_in six{};
    // An address family other than AF_INET is refused, though the buffer is large enough.
    six.sin_family = AF_INET6;
    ci.remote_rtcp = &six;
    EXPECT_EQ(encode_channel_info(&ci, buf, 84), -1);
}

TEST_F(Vgwproto, GatewayRecordsAndCaps)
{
    // an encoded gateway decodes to the same records
    media_fmt ulaw{const_cast<char *>("ulaw"), 0, 65536, 8000, 8, 8, 20, 1, nullptr};
    media_fmt g729{const_cast<char *>("g729"), 18, 8192, 8000, 10, 80, 2, 10, nullptr};
    device_info dsp{"audio", const_cast<char *>("dsp0"), 2, {&ulaw, &g729}};
    device_info fax{"data", const_cast<char *>("t38"), 0, {}};
    media_gateway_info gw{const_cast<char *>("simple vgw"), 2, {&dsp, &fax}};
    uint8_t buf[1024];
    memset(buf, 0xAA, sizeof buf);
    int n = encode_media_gateway_info(&gw, buf, sizeof buf);
    // 35 for the gateway, 34 + 102 for dsp0 with two formats, and 34 for t38 without any: 205
    // bytes.
    ASSERT_EQ(n, 35 + 34 + 2 * 51 + 34);
    // Announces two formats but carries none, as the real ones are appended by hand below.
    Bytes dsp_wire = wire_device(1, "dsp0", 0, 2);
    Bytes f1 = wire_fmt("ulaw", 0, 65536, 8, 8, 20, 1), f2 = wire_fmt("g729", 18);
    dsp_wire.insert(dsp_wire.end(), f1.begin(), f1.end());
    dsp_wire.insert(dsp_wire.end(), f2.begin(), f2.end());
    EXPECT_EQ(Bytes(buf, buf + n), wire_gateway("simple vgw", {dsp_wire, wire_device(4, "t38", 0)}));

    // cases of wire records: devices and formats announced beyond the capacity
    std::vector<Bytes> twenty(20, wire_device(1, "d", 1));
    // Surplus is treated differently at the two levels. Of 20 devices decoding stops after 16, so
    // the result is 35 + 16 x 85 = 1395 and the rest is left unread. Of 20 formats 16 are kept but
    // all 20 are stepped over, or the device after them would be read from the wrong offset. On
    // failure the result is -1 and the devices completed before it stay in the output.
    struct Case {
        const char *what;
        Bytes wire;
        int result;
        int devices;
        std::vector<int> formats;
    } cases[] = {
        {"encoded", Bytes(buf, buf + n), n, 2, {2, 0}},
        {"20 devices", wire_gateway("g", twenty), 35 + 16 * (34 + 51), 16, std::vector<int>(16, 1)},
        {"20 formats, then a device", wire_gateway("g", {wire_device(1, "big", 20), wire_device(2, "v", 1)}),
         35 + 34 + 20 * 51 + 34 + 51, 2, {16, 1}},
        {"short second device", wire_gateway("g", {wire_device(1, "a", 1), wire_device(1, "b", 2)}, 2),
         -1, 1, {1}},
        {"bad type code", wire_gateway("g", {wire_device(1, "a", 1), wire_device(5, "b", 0)}), -1, 1, {1}},
        {"truncated header", Bytes(34, 0), -1, 0, {}},
    };
    // Index 3 is the "short second device" case, so it depends on the table's order. Without its
    // last byte, that device's second format has 50 of its 51 bytes.
    cases[3].wire.resize(cases[3].wire.size() - 1);
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        media_gateway_info out{};
        // `count` is the capacity on the way in and the number of devices decoded on the way out.
        out.count = VGW_MAX_DEVICES;
        EXPECT_EQ(decode_media_gateway_info(c.wire.data(), c.wire.size(), &out), c.result);
        ASSERT_EQ(out.count, c.devices);
        for (int i = 0; i < out.count; i++)
            EXPECT_EQ(out.devices[i]->count, c.formats[i]) << "device " << i;
        // Only the encoded case has this result, so it picks out the gateway whose contents are
        // known.
        if (c.result == n) {
            EXPECT_STREQ(out.name, "simple vgw");
            EXPECT_STREQ(out.devices[0]->type, "audio");
            EXPECT_STREQ(out.devices[0]->name, "dsp0");
            EXPECT_STREQ(out.devices[0]->formats[1]->name, "g729");
            EXPECT_EQ(out.devices[0]->formats[1]->payload_type, 18);
            EXPECT_STREQ(out.devices[1]->type, "data");
        }
        media_gateway_info_free(&out);  // frees what was decoded (leak-checked)
    }

    // device capacity given by the caller
    Bytes dev = wire_device(3, "keys", 5);
    // The capacity of 2 limits what is stored, not what is consumed: the result still covers all
    // five formats, 34 + 255 = 289 bytes.
    device_info *small = create_device_info(2);
    EXPECT_EQ(decode_device_info(dev.data(), dev.size(), small), 34 + 5 * 51);
    EXPECT_EQ(small->count, 2);
    EXPECT_STREQ(small->type, "input");
    device_info_destroy(small);

    warned.clear();
    device_info odd{"speaker", nullptr, 0, {}};
    EXPECT_EQ(encode_device_info(&odd, buf, sizeof buf), -1);
    EXPECT_EQ(encode_device_info(&dsp, buf, 33), -1);
    EXPECT_EQ(encode_device_info(&dsp, buf, 34 + 51), -1);  // second format does not fit
    EXPECT_EQ(encode_media_gateway_info(&gw, buf, 34), -1);
    // Entries do not match calls one to one. The first two calls account for a single entry, and
    // the format that does not fit is reported by encode_media_fmt and then again by
    // encode_device_info.
    EXPECT_EQ(warned, "vgwproto:encode_device_info;vgwproto:encode_media_fmt;vgwproto:encode_device_info;"
                      "vgwproto:encode_media_gateway_info;");
}

TEST_F(Vgwproto, CompareCopyAndFree)
{
    // Formats match, with result 0, if the names are equal or if the payload types are equal and
    // not 255. So 255/255 with "x" and "y" differs, and names are case-sensitive. The result -1
    // means different and gives no ordering.
    struct Case {
        uint8_t pt_a, pt_b;
        const char *name_a, *name_b;
        int result;
    } cases[] = {
        {255, 255, "g729", "g729", 0}, {0, 8, "ulaw", "ulaw", 0}, {0, 0, "ulaw", "alaw", 0},
        {255, 255, "g729", "G729", -1}, {0, 8, "ulaw", "alaw", -1}, {255, 255, "x", "y", -1},
    };
    for (const Case &c : cases) {
        media_fmt a{const_cast<char *>(c.name_a), c.pt_a, 0, 0, 0, 0, 0, 0, nullptr};
        media_fmt b{const_cast<char *>(c.name_b), c.pt_b, 0, 0, 0, 0, 0, 0, nullptr};
        EXPECT_EQ(media_fmt_compare(&a, &b), c.result) << c.name_a << "/" << c.name_b;
    }

    sockaddr_in rtp = addr("10.0.0.1", 4000), rtcp = addr("10.0.0.1", 4001);
    media_fmt fmt{const_cast<char *>("gsm"), 3, 13200, 8000, 33, 160, 1, 20, nullptr};
    channel_info src{2, 5, 3, nullptr, nullptr, &rtp, &rtcp, &fmt};
    channel_info dst{};
    dst.local_rtp = decode_sin(reinterpret_cast<const uint8_t *>("\x7f\x00\x00\x01\x10\x00"));
    ASSERT_EQ(channel_info_copy(&dst, &src), 0);
    EXPECT_EQ(dst.id, 2u);
    EXPECT_EQ(dst.rtp_session, 5u);
    ASSERT_NE(dst.local_rtp, nullptr);  // absent in the source: kept
    EXPECT_EQ(dst.local_rtp->sin_port, htons(0x1000));
    ASSERT_NE(dst.remote_rtp, nullptr);
    // A different pointer shows that the address was duplicated, so `dst` can be freed without
    // touching the source's stack variables; the format's name is checked likewise.
    EXPECT_NE(dst.remote_rtp, &rtp);
    EXPECT_EQ(dst.remote_rtcp->sin_port, htons(4001));
    ASSERT_NE(dst.fmt, nullptr);
    EXPECT_NE(dst.fmt->name, fmt.name);
    EXPECT_STREQ(dst.fmt->name, "gsm");
    EXPECT_EQ(dst.fmt->frame_bytes, 33);
    ASSERT_EQ(channel_info_copy(&dst, &src), 0);  // present members replace (leak-checked)
    channel_info_free(&dst);
    // Freeing releases the members, not the struct itself, and leaves the pointers null.
    EXPECT_EQ(dst.local_rtp, nullptr);
    EXPECT_EQ(dst.fmt, nullptr);
}

}  // namespace
