// The control server of a running vgw, over raw sockets and the control
// codec: gateway information, request errors, framing and sessions.
#include "control_client.h"
#include "harness.h"
#include "vgwproto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using vgwtest::bytes;
using vgwtest::control_client;
using vgwtest::error_text;
using vgwtest::request;
using vgwtest::u32;

namespace {

// Encodes a channel record as a client would send it. Without a format name the record's format
// pointer stays null.
bytes channel_record(uint32_t id, const char *format = nullptr)
{
    channel_info ci{};
    ci.id = id;
    ci.mode = 3;
    // Declared outside the if because ci.fmt points to it until the encoding is done.
    media_fmt fmt{};
    if (format) {
        fmt.name = const_cast<char *>(format);
        ci.fmt = &fmt;
    }
    bytes out(128);
    int n = encode_channel_info(&ci, out.data(), out.size());
    EXPECT_GT(n, 0);
    // The 128 bytes are only working room; the encoder's return value is the true length, and
    // spare zeros would otherwise go out as part of the request.
    out.resize(size_t(n));
    return out;
}

// One attribute on the wire: a length byte and the name, then a length byte and the value. "crypt"
// with "ASR" takes 1 + 5 + 1 + 3 = 10 bytes, and an empty value is a single zero byte. One byte
// limits each part to 255.
bytes attr(const std::string &name, const std::string &value)
{
    bytes b{uint8_t(name.size())};
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(uint8_t(value.size()));
    b.insert(b.end(), value.begin(), value.end());
    return b;
}

bytes join(bytes a, const bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Every test runs its own vgw on its own simulated devices. Members are destroyed in reverse
// order, so the program goes first, then the devices, then the directory tree they live in.
class VgwServerTest : public ::testing::Test {
protected:
    harness::Root root;
    harness::Devsim devsim{root, {"/dev/vpdsp0:/dev/vpdsp", "/dev/vpdsp1"}};
    harness::Process vgw;

    void SetUp() override
    {
        ASSERT_TRUE(devsim.ready());
        // Gateway 0 has a preference of its own, and gateway 1 falls back to the general one. The
        // format lists and payload types checked below follow from this.
        vgw = root.start({"vgw", "--codec-preference0=g729, ulaw", "--codec-preference=gsm", "--enable-fax"});
        ASSERT_TRUE(root.wait_for("/tmp/vgw1"));
    }
    std::string path(int gw) { return root.at("/tmp/vgw" + std::to_string(gw)); }
    // Sends one request on a fresh session and returns the reply.
    bytes ask(const bytes &payload, int gw = 0)
    {
        // The session lasts for this one exchange. An empty result means that no reply came, so
        // callers test for that before they look at the opcode.
        control_client c(path(gw));
        EXPECT_TRUE(c.connected());
        c.send_message(payload);
        return c.receive();
    }
};

} // namespace

TEST_F(VgwServerTest, GatewayInformationListsTheDevicesAndTheirFormats)
{
    struct {
        int gw;
        std::vector<std::string> audio_formats;
    } cases[] = {{0, {"g729", "ulaw"}}, {1, {"gsm"}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.gw);
        bytes reply = ask(request(VGW_OP_GETINFO), c.gw);
        ASSERT_FALSE(reply.empty());
        // A success reply carries the request's opcode plus one.
        ASSERT_EQ(reply[0], VGW_OP_GETINFO + 1);
        media_gateway_info info{};
        // On input the count is the room in the device array; decoding replaces it with the number
        // of devices found.
        info.count = VGW_MAX_DEVICES;
        // The decoder returns the bytes it used. Equality with all that follows the opcode shows
        // that nothing is left over.
        ASSERT_EQ(decode_media_gateway_info(reply.data() + 1, reply.size() - 1, &info), int(reply.size() - 1));
        EXPECT_STREQ(info.name, "simple vgw");
        ASSERT_EQ(info.count, 2);
        EXPECT_STREQ(info.devices[0]->type, "audio");
        EXPECT_STREQ(info.devices[0]->name, "vpdsp");
        std::vector<std::string> names;
        for (int i = 0; i < info.devices[0]->count; i++)
            names.push_back(info.devices[0]->formats[i]->name);
        EXPECT_EQ(names, c.audio_formats);
        // The static RTP payload types: 18 for G.729, 3 for GSM.
        EXPECT_EQ(info.devices[0]->formats[0]->payload_type, c.gw == 0 ? 18 : 3);
        // The second device is there because vgw was started with --enable-fax.
        EXPECT_STREQ(info.devices[1]->type, "data");
        ASSERT_EQ(info.devices[1]->count, 1);
        EXPECT_STREQ(info.devices[1]->formats[0]->name, "t38fax");
        // Frees what decoding allocated, so each turn of the loop starts with a fresh structure.
        media_gateway_info_free(&info);
    }
}

TEST_F(VgwServerTest, RequestsAnswerTheirErrors)
{
    // In the rows for opcode 13 a two-byte count, low byte first, follows the channel id. The
    // count 2 covers the bytes 101 and '1'; the count 9 has a single byte behind it, so that
    // request is invalid before its channel is looked at.
    struct {
        const char *name;
        bytes payload;
        // Unused, and 0, in the rows that expect an error.
        int opcode;         // of a success reply
        const char *error;  // or the error text
    } cases[] = {
        {"opcode 0", request(0), 0, "unknown request"},
        {"opcode 2", request(2), 0, "unknown request"},
        {"opcode 4", request(4), 0, "unknown request"},
        {"opcode 17", request(17), 0, "unknown request"},
        {"open a record that does not decode", request(3, bytes(40)), 0, "invalid request"},
        {"open without channels", request(3, channel_record(3, "ulaw")), 0, "operation failed"},
        {"set info of no channel", request(5, join(u32(3), channel_record(3))), 0, "invalid channel id"},
        {"set info cut short", request(5, u32(3)), 0, "invalid request"},
        {"enable no channel", request(7, join(u32(3), {1})), 0, "invalid channel id"},
        {"close no channel", request(9, u32(3)), 0, "invalid channel id"},
        {"select events", request(11, {1, 0, 0}), 0, "request event not support"},
        {"rfc 2833 keys on no channel", request(13, join(join({6}, u32(3)), {2, 0, 101, '1'})), 0,
         "process request failed"},
        {"an event beyond its message", request(13, join(join({6}, u32(3)), {9, 0, 101})), 0, "invalid request"},
        {"crypt on", request(15, attr("crypt", "L-JBomsj")), 16, nullptr},
        {"crypt off", request(15, attr("crypt", "")), 16, nullptr},
        {"crypt ASR", request(15, attr("crypt", "ASR")), 0, "process request failed"},
        {"another attribute", request(15, attr("callReferenceValue", "7")), 0, "process request failed"},
        {"an attribute cut short", request(15, {5, 'c', 'r'}), 0, "invalid request"},
    };
    // All rows share one session, so each also shows that the error before it left the connection
    // usable.
    control_client c(path(0));
    ASSERT_TRUE(c.connected());
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        c.send_message(k.payload);
        bytes reply = c.receive();
        ASSERT_FALSE(reply.empty());
        if (k.error) {
            EXPECT_EQ(error_text(reply), k.error);
        } else {
            // Success is the bare reply opcode, 15 + 1 = 16, with no body.
            EXPECT_EQ(reply, bytes{uint8_t(k.opcode)});
        }
    }
}

TEST_F(VgwServerTest, FramingOfEmptySplitAndOversizedMessages)
{
    control_client c(path(0));
    ASSERT_TRUE(c.connected());
    // An empty message gets no reply; the next one is read as usual.
    c.send_raw({0, 0});
    // Silence can only be shown by waiting, so each such check costs its full time.
    EXPECT_TRUE(c.silent(std::chrono::milliseconds(200)));
    c.send_message(request(17));
    EXPECT_EQ(error_text(c.receive()), "unknown request");

    // The length in two pieces, then the payload in two.
    c.send_raw({1});
    // One byte of the length is not enough to act on. Together with the 0 that follows it makes
    // the length 1, low byte first.
    EXPECT_TRUE(c.silent(std::chrono::milliseconds(100)));
    c.send_raw({0});
    c.send_raw({VGW_OP_GETINFO});
    bytes info = c.receive();
    ASSERT_FALSE(info.empty());
    EXPECT_EQ(info[0], VGW_OP_GETINFO + 1);
    bytes split = request(15, attr("crypt", ""));
    // Copied in host byte order, which on a little-endian machine is the order of the frames
    // written out by hand here.
    uint16_t len = uint16_t(split.size());
    bytes whole(2 + split.size());
    memcpy(whole.data(), &len, 2);
    std::copy(split.begin(), split.end(), whole.begin() + 2);
    // The payload has 8 bytes: the opcode, 5, "crypt" and 0. Cutting the frame after 5 bytes sends
    // the length, the opcode, the name's length and its first letter, so the break falls inside
    // the name.
    c.send_raw(bytes(whole.begin(), whole.begin() + 5));
    EXPECT_TRUE(c.silent(std::chrono::milliseconds(100)));
    c.send_raw(bytes(whole.begin() + 5, whole.end()));
    EXPECT_EQ(c.receive(), bytes{16});

    // Longer than the request buffer: read to its end, then refused.
    for (size_t size : {1025u, 4000u}) {
        SCOPED_TRACE(size);
        // Byte 1 is also the opcode of a valid information request, so it is the length and not
        // the content that gets these messages refused.
        bytes big(size, 0x01);
        c.send_message(big);
        EXPECT_EQ(error_text(c.receive()), "invalid request");
    }
    // A normal reply here shows that framing is still in step. Had part of a long message stayed
    // unread, its bytes would have been taken as the next length.
    c.send_message(request(17));
    EXPECT_EQ(error_text(c.receive()), "unknown request");
}

TEST_F(VgwServerTest, SessionsAreApartAndALeavingClientEndsOnlyItsOwn)
{
    control_client a(path(0)), b(path(0));
    ASSERT_TRUE(a.connected());
    ASSERT_TRUE(b.connected());
    // a leaves in the middle of a message; b's messages are not mixed with it.
    a.send_raw({20, 0, VGW_OP_SET_SESSION_ATTR, 5});
    // 11 is the opcode plus the 10 bytes of the attribute sent after a has gone.
    b.send_raw({11, 0, VGW_OP_SET_SESSION_ATTR});
    a.close();
    b.send_raw(attr("crypt", "ASR"));
    // This is the answer to the value "ASR", so b's message was put together whole from its two
    // pieces.
    EXPECT_EQ(error_text(b.receive()), "process request failed");

    // Clients that leave before their replies: vgw lives on.
    for (int i = 0; i < 20; i++) {
        control_client gone(path(0));
        ASSERT_TRUE(gone.connected());
        // The client is closed at the end of each turn without reading. A write to a closed socket
        // raises SIGPIPE, which by default would end the program.
        gone.send_message(request(VGW_OP_GETINFO));
    }
    b.send_message(request(VGW_OP_GETINFO));
    EXPECT_FALSE(b.receive().empty());
    EXPECT_TRUE(vgw.running());

    struct stat st;
    ASSERT_EQ(stat(path(0).c_str(), &st), 0);
    // Only the owner may open the socket file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(VgwServerTest, OnlyTheOwnUserIsServed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs to run a client as another user";
    // Even with the socket opened to everyone, another user's connection is
    // closed unanswered.
    ASSERT_EQ(chmod(path(0).c_str(), 0666), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The root's own directories are closed to that user: reach the
        // socket through a descriptor of its directory, opened before.
        int dir = open(root.at("/tmp").c_str(), O_PATH | O_DIRECTORY);
        // The group goes first, since after setuid the process may no longer change it.
        if (dir < 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        // The path starts at the open directory, so the closed directories above it are not walked
        // again.
        control_client c("/proc/self/fd/" + std::to_string(dir) + "/vgw0");
        if (!c.connected())
            _exit(3);
        c.send_message(request(VGW_OP_GETINFO));
        // The child leaves through _exit, so it does not run the fixture's destructors or go on
        // with the parent's tests. Its status is its only report.
        _exit(c.receive().empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered, 2: no such user, 3: not connected";
    // The owner is still served after the refused client.
    EXPECT_FALSE(ask(request(VGW_OP_GETINFO)).empty());
}
