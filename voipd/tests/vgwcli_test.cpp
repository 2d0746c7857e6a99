// The vgw client in this process against the stand-in vgw, the address
// forms, and the codec tables.
#include "links/vgwcli.h"
#include "links/vgwmap.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "root.h"
#include "vgw_stub.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
using harness::VgwStub;

// Request payloads as the message layouts give them, written without the
// codec: numbers in host order, addresses in network order.
std::string u32(uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); }
std::string u16(uint16_t v) { return std::string(reinterpret_cast<const char *>(&v), 2); }
// An address takes six bytes, four of IP and two of port, both in network order. A null ip gives
// six zero bytes, which is how an absent address stands in a record; the field is never left out,
// so the ones after it keep their places.
std::string sin6(const char *ip, uint16_t port)
{
    if (!ip)
        return std::string(6, '\0');
    in_addr a;
    inet_pton(AF_INET, ip, &a);
    uint16_t p = htons(port);
    return std::string(reinterpret_cast<const char *>(&a), 4) + std::string(reinterpret_cast<const char *>(&p), 2);
}
// A channel record: id and session of four bytes each, one byte of mode, then four addresses in
// the order local RTP, local RTCP, remote RTP, remote RTCP. That is 4 + 4 + 1 + 24 = 33 bytes, and
// a format follows only when the channel has one.
std::string record(uint32_t id, uint32_t session, uint8_t mode, const std::string &addrs, const std::string &fmt = "")
{
    return u32(id) + u32(session) + std::string(1, char(mode)) + addrs + fmt;
}

sockaddr_in inet(const char *ip, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

double seconds_since(steady::time_point t)
{
    return std::chrono::duration<double>(steady::now() - t).count();
}

class VgwClient : public testing::Test {
protected:
    void SetUp() override
    {
        // The client is given plain /tmp/vgw0 while the stub listens at root.at() of that path, so
        // in_root has to be in place before the client connects. The stub has to listen by then
        // too, because create_vgwcli already exchanges a request with it.
        in_root.emplace(root);
        stub.emplace(root.at("/tmp/vgw0"));
        cli = create_vgwcli("/tmp/vgw0");
        ASSERT_NE(cli, nullptr);
    }
    // googletest runs this even after the ASSERT in SetUp has failed, hence the test for null. A
    // test that releases the client itself has to leave a new one or null in cli, or it would be
    // released twice.
    void TearDown() override
    {
        if (cli)
            cli->ops->release(cli);
    }
    const vgwcli_ops &ops() const { return *cli->ops; }
    size_t requests() const { return stub->requests().size(); }
    std::string last_request() const { return stub->requests().back().payload; }

    // Members are destroyed in reverse order: the stub goes first, then in_root, and the root
    // directory they both use goes last.
    harness::Root root;
    std::optional<harness::InRoot> in_root;
    std::optional<VgwStub> stub;
    vgwcli *cli = nullptr;
};

TEST_F(VgwClient, GatewayInformationIsDecodedAtCreation)
{
    // Creating the client in SetUp has already sent one request, the single byte 1 that asks for
    // the gateway's information. Tests that count requests or connections start from this one.
    ASSERT_EQ(stub->requests().size(), 1u);
    EXPECT_EQ(stub->requests()[0].payload, "\x01");
    const media_gateway_info *gw = ops().getinfo(cli);
    ASSERT_NE(gw, nullptr);
    EXPECT_STREQ(gw->name, "simple vgw");
    ASSERT_EQ(gw->count, 1);
    EXPECT_STREQ(gw->devices[0]->type, "audio");
    ASSERT_EQ(gw->devices[0]->count, 4);
    EXPECT_STREQ(gw->devices[0]->formats[2]->name, "g729");
    EXPECT_EQ(gw->devices[0]->formats[2]->payload_type, 18);
    EXPECT_EQ(ops().getopt(cli, 0, nullptr, 0), -1);
    EXPECT_EQ(ops().setopt(cli, 0, nullptr, 0), -1);
    EXPECT_EQ(ops().query(cli, 0, nullptr), 0);
}

TEST_F(VgwClient, SixteenSessionsAndSixteenChannels)
{
    std::vector<int> sessions;
    for (int i = 0; i < VGWCLI_MAX_SESSIONS; i++) {
        int s = ops().create_session(cli, 0);
        ASSERT_GE(s, 0);
        // A handle is more than a slot number: the remainder by VGWCLI_MAX_SESSIONS gives the
        // slot, and the rest tells apart the sessions that used that slot one after another.
        EXPECT_EQ(s % VGWCLI_MAX_SESSIONS, i);
        sessions.push_back(s);
    }
    EXPECT_EQ(ops().create_session(cli, 0), -1);
    EXPECT_EQ(ops().close_session(cli, sessions[3]), 0);
    EXPECT_EQ(ops().get_session_info(cli, sessions[3]), nullptr);
    int again = ops().create_session(cli, 0);
    EXPECT_EQ(again % VGWCLI_MAX_SESSIONS, 3);
    EXPECT_EQ(ops().get_session_info(cli, again)->slot, 3);
    // once vgw has answered on the newest connection it has accepted every
    // earlier one: the info connection, 16 sessions and slot 3 again
    sockaddr_in local = inet("127.0.0.1", 5004);
    // The initialisers are id, session, mode, local RTP, local RTCP, remote RTP, remote RTCP and
    // format. The record holds pointers, so the addresses it names have to outlive the call.
    channel_info first{1, 1, 3, &local, nullptr, nullptr, nullptr, nullptr};
    ASSERT_EQ(ops().open_channel(cli, again, &first), 1);
    // The sum is 1 for the information request, 16 for the first sessions and 1 for the reopened
    // slot, 18 in all. A connection opened for the refused session would make it 19.
    EXPECT_EQ(stub->accepted(), 2 + VGWCLI_MAX_SESSIONS) << "the 17th session opened no connection";

    int s = sessions[0];
    for (uint32_t id = 1; id <= VGWCLI_MAX_CHANNELS; id++) {
        channel_info ci{id, 1, 3, &local, nullptr, nullptr, nullptr, nullptr};
        // open_channel returns the channel's id on success, not 0 as the other channel calls do.
        ASSERT_EQ(ops().open_channel(cli, s, &ci), int(id));
    }
    size_t sent = requests();
    channel_info extra{17, 1, 3, &local, nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(ops().open_channel(cli, s, &extra), -1);
    EXPECT_EQ(requests(), sent) << "the 17th channel is refused without a request";

    // closing the first of three keeps the other two in order
    s = sessions[1];
    for (uint32_t id : {5u, 6u, 7u}) {
        channel_info ci{id, 1, 3, &local, nullptr, nullptr, nullptr, nullptr};
        ASSERT_EQ(ops().open_channel(cli, s, &ci), int(id));
    }
    EXPECT_EQ(ops().close_channel(cli, s, 5), 0);
    const vgwcli_session_info *info = ops().get_session_info(cli, s);
    ASSERT_EQ(info->count, 2);
    EXPECT_EQ(info->channels[0].id, 6u);
    EXPECT_EQ(info->channels[1].id, 7u);
    // the stored record is the one vgw answered, with its local addresses
    const channel_info *six = ops().get_channel_info(cli, s, 6);
    ASSERT_NE(six, nullptr);
    ASSERT_NE(six->local_rtp, nullptr);
    // The caller asked for port 5004, but vgw's answer decides: channel 6 was the second one
    // opened in this session and got 40002 for RTP and 40003 for RTCP. Finding 5004 here would
    // mean that the client had stored its own request.
    EXPECT_EQ(ntohs(six->local_rtp->sin_port), 40002);
    EXPECT_EQ(ntohs(six->local_rtcp->sin_port), 40003);
    EXPECT_EQ(ops().get_channel_info(cli, s, 5), nullptr);

    sent = requests();
    EXPECT_EQ(ops().close_channel(cli, s, 5), -1);
    EXPECT_EQ(ops().set_channel_info(cli, s, 5, &extra), -1);
    EXPECT_EQ(requests(), sent) << "nothing is sent for an id the session does not hold";
}

TEST_F(VgwClient, RequestsHaveTheirLayout)
{
    int s = ops().create_session(cli, 0);
    ASSERT_GE(s, 0);
    sockaddr_in local = inet("127.0.0.1", 5004), remote = inet("10.0.0.9", 7078), rtcp = inet("10.0.0.9", 7079);
    // The name points at a literal and the record lies on the stack, so the client must neither
    // change nor free what it is handed here.
    media_fmt pcmu{const_cast<char *>("ulaw"), 0, 0, 8000, 8, 0, 20, 1, nullptr};
    channel_info open{1, 1, 3, &local, nullptr, nullptr, nullptr, nullptr};
    channel_info media{1, 1, 3, nullptr, nullptr, &remote, &rtcp, &pcmu};
    const std::string no_addr(6, '\0');
    const std::string ulaw_fmt = VgwStub::media_fmt("ulaw", 0, 0, 8, 0, 20, 1);

    // The calls share one session and depend on their order: open makes channel 1, the calls after
    // it use that channel, and close comes last. The set request carries the channel id twice,
    // once ahead of the record and once as the record's first field. In the attribute payloads the
    // literal is split after \x05, since the c of crypt would otherwise be read as another hex
    // digit.
    struct Case {
        const char *what;
        std::function<int()> call;
        int result;
        std::string payload;
    } cases[] = {
        {"open", [&] { return ops().open_channel(cli, s, &open); }, 1,
         "\x03" + record(1, 1, 3, sin6("127.0.0.1", 5004) + no_addr + no_addr + no_addr)},
        {"set", [&] { return ops().set_channel_info(cli, s, 1, &media); }, 0,
         "\x05" + u32(1) + record(1, 1, 3, no_addr + no_addr + sin6("10.0.0.9", 7078) + sin6("10.0.0.9", 7079), ulaw_fmt)},
        {"enable", [&] { return ops().set_channel_enable(cli, s, 1, 2); }, 0, "\x07" + u32(1) + "\x02"},
        {"key", [&] { return ops().send_event(cli, VGW_EVENT_RFC2833, s, 1, 2, "e5"); }, 0,
         "\x0d\x06" + u32(1) + u16(2) + "e5"},
        {"attribute", [&] { return ops().set_session_attr(cli, s, "crypt", "L-JBomsj"); }, 0,
         "\x0f\x05" "crypt\x08" "L-JBomsj"},
        {"empty attribute", [&] { return ops().set_session_attr(cli, s, "crypt", ""); }, 0,
         std::string("\x0f\x05" "crypt", 7) + std::string(1, '\0')},
        {"disable", [&] { return ops().set_channel_enable(cli, s, 1, 0); }, 0, "\x07" + u32(1) + std::string(1, '\0')},
        {"close", [&] { return ops().close_channel(cli, s, 1); }, 0, "\x09" + u32(1)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        size_t before = requests();
        EXPECT_EQ(c.call(), c.result);
        ASSERT_EQ(requests(), before + 1);
        EXPECT_EQ(last_request(), c.payload);
        // Connections count from 0, and number 0 is the one the client opened for the gateway's
        // information, so the first session has number 1.
        EXPECT_EQ(stub->requests().back().connection, 1) << "on the session's own connection";
    }

    // vgw's answer to the set request replaces the stored record
    int s2 = ops().create_session(cli, 0);
    ASSERT_EQ(ops().open_channel(cli, s2, &open), 1);
    ASSERT_EQ(ops().set_channel_info(cli, s2, 1, &media), 0);
    const channel_info *kept = ops().get_channel_info(cli, s2, 1);
    ASSERT_NE(kept->fmt, nullptr);
    EXPECT_STREQ(kept->fmt->name, "ulaw");
    ASSERT_NE(kept->remote_rtp, nullptr);
    EXPECT_EQ(ntohs(kept->remote_rtp->sin_port), 7078);
    ASSERT_NE(kept->local_rtp, nullptr);
    EXPECT_EQ(ntohs(kept->local_rtp->sin_port), 40000);

    // too big for the request buffer, or no such session: nothing is sent
    std::string data(249, '1');
    std::string name(120, 'n'), value(134, 'v');
    size_t before = requests();
    EXPECT_EQ(ops().send_event(cli, 6, s, 1, 249, data.data()), -1);
    EXPECT_EQ(ops().set_session_attr(cli, s, name.c_str(), value.c_str()), -1);
    EXPECT_EQ(ops().set_channel_enable(cli, s + 5, 1, 1), -1);
    EXPECT_EQ(ops().send_event(cli, 6, -1, 1, 0, nullptr), -1);
    EXPECT_EQ(requests(), before);
    EXPECT_EQ(ops().send_event(cli, 6, s, 1, 248, data.data()), 0);
    value.pop_back();
    // This -1 has another cause than the one above: the request now fits and goes out, and it is
    // vgw that refuses the name.
    EXPECT_EQ(ops().set_session_attr(cli, s, name.c_str(), value.c_str()), -1) << "vgw knows only crypt";
    EXPECT_EQ(last_request().size(), 256u);
}

TEST_F(VgwClient, ErrorsLateRepliesAndLostConnections)
{
    int s = ops().create_session(cli, 0);
    sockaddr_in local = inet("127.0.0.1", 5004);
    channel_info open{1, 1, 3, &local, nullptr, nullptr, nullptr, nullptr};
    ASSERT_EQ(ops().open_channel(cli, s, &open), 1);

    // an error reply: its text is logged, the operation fails, the session stays
    testing::internal::CaptureStderr();
    EXPECT_EQ(ops().set_session_attr(cli, s, "crypt", "VOS2000"), -1);
    // Channel 9 was never opened. close_channel and set_channel_info refuse such an id without a
    // request, while set_channel_enable leaves the decision to vgw, whose error text then appears
    // in the log.
    EXPECT_EQ(ops().set_channel_enable(cli, s, 9, 1), -1);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("process request failed"), std::string::npos) << log;
    EXPECT_NE(log.find("invalid channel id"), std::string::npos) << log;
    EXPECT_NE(ops().get_session_info(cli, s), nullptr);

    // a reply 3 s late fails after 2 s; the late reply is passed over and
    // the next exchange gets its own answer
    stub->fault(VGW_OP_SET_CHANNEL_ENABLE, harness::VgwFault::stall, 3000ms, 1);
    // The request goes out at 0 s and is given up at 2 s; its reply arrives at 3 s, while the
    // close request below is waiting for its own. This is how the late reply comes to lie in front
    // of the right one.
    steady::time_point t0 = steady::now();
    EXPECT_EQ(ops().set_channel_enable(cli, s, 1, 1), -1);
    EXPECT_NEAR(seconds_since(t0), 2.0, 0.4);
    // The stub is made to refuse the close because the late reply reports success: taken for the
    // answer, it would make close_channel return 0. The -1 and the logged text can come only from
    // the close request's own reply.
    stub->on(VGW_OP_CLOSE_CHANNEL, [](const std::string &) { return VgwStub::error("operation failed"); });
    testing::internal::CaptureStderr();
    EXPECT_EQ(ops().close_channel(cli, s, 1), -1) << "the late 8 is not taken for the answer to 9";
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("operation failed"), std::string::npos) << log;
    // A close that vgw refuses leaves the channel in the session's list, so both sides still agree
    // on what is open.
    EXPECT_EQ(ops().get_session_info(cli, s)->count, 1);

    // a connection closed halfway through a reply, and one closed before a request
    stub->fault(VGW_OP_SET_CHANNEL_ENABLE, harness::VgwFault::close_mid_reply, 0ms, 1);
    EXPECT_EQ(ops().set_channel_enable(cli, s, 1, 1), -1);
    // Losing the connection does not remove the session; its handle stays valid until the caller
    // closes it.
    EXPECT_NE(ops().get_session_info(cli, s), nullptr);
    // Taken before the session is made, since its connection may be accepted at any moment from
    // then on.
    int accepted = stub->accepted();
    int s2 = ops().create_session(cli, 0);
    // closed only once vgw has taken the connection, or it would be served afterwards
    ASSERT_TRUE(harness::eventually([&] { return stub->accepted() > accepted; }, 2000ms));
    stub->close_connections();
    testing::internal::CaptureStderr();
    EXPECT_EQ(ops().open_channel(cli, s2, &open), -1);
    log = testing::internal::GetCapturedStderr();
    // The write to the closed connection has to come back as an error. Were SIGPIPE left to its
    // default action, it would end the whole test process here.
    EXPECT_NE(log.find("Error:Broken pipe"), std::string::npos) << log;
}

// Requests of a session told to read replies later go out without waiting;
// their replies are read, in order, before the session's next exchange.
TEST_F(VgwClient, RepliesReadLaterComeBeforeTheNextExchange)
{
    int s = ops().create_session(cli, 0);
    sockaddr_in local = inet("127.0.0.1", 5004), remote = inet("10.0.0.9", 7078), rtcp = inet("10.0.0.9", 7079);
    media_fmt pcmu{const_cast<char *>("ulaw"), 0, 0, 8000, 8, 0, 20, 1, nullptr};
    channel_info open{1, 1, 3, &local, nullptr, nullptr, nullptr, nullptr};
    channel_info media{1, 1, 3, nullptr, nullptr, &remote, &rtcp, &pcmu};
    ASSERT_EQ(ops().open_channel(cli, s, &open), 1);
    EXPECT_EQ(vgwcli_set_replies_later(cli, s + 1, true), -1);

    ASSERT_EQ(vgwcli_set_replies_later(cli, s, true), 0);
    // The stall of 500 ms lies well above the 0.3 s allowed for the three calls below, so a single
    // call that waited for its reply would break the limit.
    stub->fault(VGW_OP_SET_CHANNEL_INFO, harness::VgwFault::stall, 500ms, 1);
    steady::time_point t0 = steady::now();
    EXPECT_EQ(ops().set_channel_info(cli, s, 1, &media), 0);
    // In this mode 0 means only that the request was sent. The same value makes the call return -1
    // when the session waits for its replies.
    EXPECT_EQ(ops().set_session_attr(cli, s, "crypt", "VOS2000"), 0) << "the refusal is not known yet";
    EXPECT_EQ(ops().set_channel_enable(cli, s, 1, 1), 0);
    EXPECT_LT(seconds_since(t0), 0.3) << "nothing waited for vgw";
    ASSERT_EQ(vgwcli_set_replies_later(cli, s, false), 0);
    // The five are the information request, the open and the three sent just now. The stub notes
    // them in its own time, so the count is waited for.
    EXPECT_TRUE(harness::eventually([&] { return requests() == 5; }, 2000ms)) << "all three sent";

    testing::internal::CaptureStderr();
    // Looking up a channel reads the outstanding replies first, or it would return the record from
    // before the set request. The capture starts only now, so the failure text found in it was
    // written during this call and not when the requests were sent.
    const channel_info *kept = ops().get_channel_info(cli, s, 1);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_GE(seconds_since(t0), 0.45) << "the late reply was waited for";
    ASSERT_NE(kept, nullptr);
    ASSERT_NE(kept->fmt, nullptr) << "vgw's answer to the set request replaced the record";
    EXPECT_STREQ(kept->fmt->name, "ulaw");
    EXPECT_NE(log.find("process request failed"), std::string::npos) << log;
    // Replies are matched to requests in the order of sending: the refusal is logged under the
    // attribute call that caused it, although that call had long returned 0, and the enable
    // request after it is not blamed.
    EXPECT_NE(log.find("vgwcli_set_session_attr: FUNCTION FAILED"), std::string::npos) << log;
    EXPECT_EQ(log.find("vgwcli_set_channel_enable: FUNCTION FAILED"), std::string::npos) << log;

    stub->on(VGW_OP_CLOSE_CHANNEL, [](const std::string &) { return VgwStub::error("operation failed"); });
    // The enable request's reply was a success. Were it still unread, it could be taken for this
    // answer and the call would return 0.
    EXPECT_EQ(ops().close_channel(cli, s, 1), -1) << "the next exchange gets its own reply";
}

TEST_F(VgwClient, HandlesOfAReleasedClientFail)
{
    int old = ops().create_session(cli, 0);
    ASSERT_GE(old, 0);
    cli->ops->release(cli);
    // If this fails, cli becomes null and TearDown leaves the released client alone.
    cli = create_vgwcli("/tmp/vgw0");
    ASSERT_NE(cli, nullptr);
    int fresh = ops().create_session(cli, 0);
    ASSERT_EQ(fresh % VGWCLI_MAX_SESSIONS, old % VGWCLI_MAX_SESSIONS);
    // Both are the first session of their client and share a slot, yet the handles differ, so the
    // part of a handle above the slot does not start afresh with a new client. A caller that kept
    // the old number cannot reach or close the new session with it.
    EXPECT_NE(fresh, old);
    EXPECT_EQ(ops().get_session_info(cli, old), nullptr);
    EXPECT_EQ(ops().close_session(cli, old), -1);
    EXPECT_NE(ops().get_session_info(cli, fresh), nullptr);
}

TEST_F(VgwClient, CreationFailsOnAnErrorReply)
{
    // SetUp's client has been created by now, so the refusal meets only the second creation below.
    stub->on(VGW_OP_GETINFO, [](const std::string &) { return VgwStub::error("internal error"); });
    testing::internal::CaptureStderr();
    EXPECT_EQ(create_vgwcli("/tmp/vgw0"), nullptr);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("internal error"), std::string::npos) << log;
    EXPECT_NE(log.find("create_vgwcli: FUNCTION FAILED"), std::string::npos) << log;
    EXPECT_EQ(create_vgwcli("/tmp/nothing-listens"), nullptr);
    // The path has 5 + 103 = 108 characters. A Unix socket address on Linux holds 108 bytes, and
    // the closing NUL would be the 109th.
    std::string long_path = "/tmp/" + std::string(103, 'p');
    EXPECT_EQ(create_vgwcli(long_path.c_str()), nullptr);
}

TEST(VgwAddress, Forms)
{
    struct Case {
        const char *text;
        int result;
        const char *path;  // a unix path, or the IPv4 address
        // 0 marks a Unix path, and the loop chooses its checks by it. An address without a port
        // gets 6221. Port 4294973517 is 2^32 + 6221: a parser that let the number wrap at 32 bits
        // would take it for the default port, so it has to be refused like 65536.
        int port;
    } cases[] = {
        {"/tmp/vgw0", 0, "/tmp/vgw0", 0},
        {"unix:/tmp/vgw1", 0, "/tmp/vgw1", 0},
        {"unix:relative", 0, "relative", 0},
        {"tcp:10.0.0.1:7000", 0, "10.0.0.1", 7000},
        {"10.0.0.1", 0, "10.0.0.1", 6221},
        {"10.0.0.1:2427", 0, "10.0.0.1", 2427},
        {"10.0.0.1.", 0, "10.0.0.1", 6221},
        {"0.0.0.0:65535", 0, "0.0.0.0", 65535},
        {"10.0.0.1:65536", -1, nullptr, 0},
        {"10.0.0.1:4294973517", -1, nullptr, 0},
        {"10.0.0.1:", -1, nullptr, 0},
        {"10.0.0.1:80x", -1, nullptr, 0},
        {"10.0.0.256", -1, nullptr, 0},
        {"10.0.0", -1, nullptr, 0},
        {"10..0.1", -1, nullptr, 0},
        {"10.0.0.1x", -1, nullptr, 0},
        {"vgw.example", -1, nullptr, 0},
        {"tcp:/tmp/vgw0", -1, nullptr, 0},
        {"unix:", -1, nullptr, 0},
        {"", -1, nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        vgw_address a;
        ASSERT_EQ(vgw_parse_address(c.text, &a), c.result);
        if (c.result < 0)
            continue;
        if (c.port == 0) {
            EXPECT_TRUE(a.is_unix);
            EXPECT_STREQ(a.path, c.path);
        } else {
            EXPECT_FALSE(a.is_unix);
            char ip[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &a.inet.sin_addr, ip, sizeof ip);
            EXPECT_STREQ(ip, c.path);
            EXPECT_EQ(ntohs(a.inet.sin_port), c.port);
        }
    }
    // Without the prefix the longest path is a slash and 106 letters, 107 characters, which with
    // the NUL fill the 108 bytes of the address exactly. One more letter has to be refused, not
    // cut off.
    std::string longest = "unix:/" + std::string(106, 'p'), too_long = longest + "p";
    vgw_address a;
    EXPECT_EQ(vgw_parse_address(longest.c_str(), &a), 0);
    EXPECT_EQ(vgw_parse_address(too_long.c_str(), &a), -1);
}

TEST(VgwCodecTables, PreferenceLists)
{
    // Blanks, commas and colons separate names, and a repeated name counts once. Reading ends at
    // an empty place between two commas or at a text that is no codec, so alaw is lost in both
    // "ulaw,,alaw" and "gsm ; alaw". An unknown name alone gives an empty list, not a null one; a
    // null value gives the whole table in its own order.
    struct Case {
        const char *value;
        std::vector<std::string> names;
    } cases[] = {
        {"g729, ulaw:alaw", {"g729", "ulaw", "alaw"}},
        {"ulaw ulaw", {"ulaw"}},
        {"ulaw,,alaw", {"ulaw"}},
        {"pcmu", {}},
        {"gsm ; alaw", {"gsm"}},
        {" g7231 ,g729ab", {"g7231", "g729ab"}},
        {nullptr, {"ulaw", "alaw", "g7231", "g729", "g729a", "g729ab", "gsm"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        device_info *dev = vgw_codec_preference(c.value, "vgw");
        ASSERT_NE(dev, nullptr);
        EXPECT_STREQ(dev->type, "audio");
        EXPECT_STREQ(dev->name, "vgw");
        std::vector<std::string> names;
        for (int i = 0; i < dev->count; i++)
            names.push_back(dev->formats[i]->name);
        EXPECT_EQ(names, c.names);
        device_info_destroy(dev);  // the records are the list's own
    }
    device_info *all = vgw_codec_preference(nullptr, "vgw");
    EXPECT_EQ(all->formats[2]->frame_bytes, 24);
    EXPECT_EQ(all->formats[2]->frame_samples, 240);
    EXPECT_EQ(all->formats[6]->bitrate, 13200u);
    EXPECT_EQ(all->formats[0]->frames_per_packet, 20);
    device_info_destroy(all);
    EXPECT_STREQ(vgw_codec_table[0].name, "ulaw") << "freeing a list leaves the table alone";
}

TEST(VgwCodecTables, MapLookups)
{
    // The three lookups differ in strictness. By vgw name, case counts, and variants share a row:
    // g729a and g729ab both find g729. By SDP text, case does not count, but the clock rate does:
    // pcma/8000 is found and PCMU/16000 is not. By payload type, the number alone decides, and
    // text stays null.
    struct Case {
        const char *how;
        const char *text;
        int pt;
        const char *found;  // vgw codec name of the row, none for no row
    } cases[] = {
        {"vgw", "g7231", 0, "g723"},    {"vgw", "g729ab", 0, "g729"}, {"vgw", "g729a", 0, "g729"},
        {"vgw", "ulaw", 0, "ulaw"},     {"vgw", "ilbc", 0, nullptr},  {"vgw", "G729", 0, nullptr},
        {"sdp", "pcma/8000", 0, "alaw"}, {"sdp", "G729/8000/1", 0, "g729"}, {"sdp", "PCMU/16000", 0, nullptr},
        {"sdp", "opus/48000", 0, nullptr}, {"pt", nullptr, 3, "gsm"}, {"pt", nullptr, 4, "g723"},
        {"pt", nullptr, 96, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.how) + " " + (c.text ? c.text : std::to_string(c.pt)));
        vgw_map_item *it = std::string(c.how) == "vgw"   ? find_vgw_item_by_vgw(c.text)
                           : std::string(c.how) == "sdp" ? find_vgw_item_by_sdp(c.text)
                                                         : find_vgw_item_by_pt(c.pt);
        if (!c.found) {
            EXPECT_EQ(it, nullptr);
            continue;
        }
        ASSERT_NE(it, nullptr);
        EXPECT_STREQ(it->vgw_name, c.found);
    }
    // The lookup returns the shared row itself, not a copy, so the mark set here stays in the
    // table until vgw_map_reset clears it. Without the reset, one call's offer would show up in
    // the next.
    find_vgw_item_by_pt(18)->offered = 1;
    vgw_map_reset();
    EXPECT_EQ(find_vgw_item_by_pt(18)->offered, 0);
}

} // namespace
