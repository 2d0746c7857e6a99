// voipd's layer over libosip2.
#include "voipd_fixture.h"

namespace {

using namespace vt;

// The writer allocates the text and the caller releases it with osip_free. The copy uses the
// returned length, so zero bytes in a body survive.
std::string write(osip_message_t *sip, int omit)
{
    char *text = nullptr;
    size_t len = 0;
    EXPECT_EQ(vsip_message_to_str_route(sip, &text, &len, omit), 0);
    std::string out(text, len);
    osip_free(text);
    return out;
}

// %23 is the escaped form of '#', so the user part %2321 stands for #21. The two Route headers
// differ, which lets a test see their order.
const char *kRouted =
    "INVITE sip:%2321@example.test SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK-1\r\n"
    "Route: <sip:p1.example.test;lr>\r\n"
    "Route: <sip:p2.example.test;lr>\r\n"
    "From: <sip:a@example.test>;tag=1\r\n"
    "To: <sip:%2321@example.test>\r\n"
    "Call-ID: c1\r\n"
    "CSeq: 1 INVITE\r\n"
    "Content-Length: 0\r\n\r\n";

TEST(SipExt, RouteHeadersLeftOutOnlyWhenAsked)
{
    // The omitting write comes first on purpose: the second write of the same message shows that
    // nothing was removed from it for good.
    osip_message_t *sip = parse(kRouted);
    std::string omitted = write(sip, 1);
    EXPECT_EQ(omitted.find("Route:"), std::string::npos);
    std::string kept = write(sip, 0);
    EXPECT_NE(kept.find("Route: <sip:p1.example.test;lr>\r\nRoute: <sip:p2.example.test;lr>"), std::string::npos)
        << "the routes are back, in order, after an omitting write";
    osip_message_free(sip);
}

TEST(SipExt, PoundStaysUnescapedOnlyWhenSet)
{
    osip_message_t *sip = parse(kRouted);
    // The flag is global to the process, so the test sets it itself and clears it again before
    // checking the second output. The last checks rely on it being 0.
    vsip_pound_as_alphanum = 0;
    EXPECT_EQ(write(sip, 0).rfind("INVITE sip:%2321@example.test", 0), 0u);
    EXPECT_EQ(set_osip_pound_as_alphanum(1), 1);
    std::string out = write(sip, 0);
    vsip_pound_as_alphanum = 0;
    EXPECT_EQ(out.rfind("INVITE sip:#21@example.test", 0), 0u);
    EXPECT_NE(out.find("To: <sip:#21@example.test>"), std::string::npos);
    osip_message_free(sip);
    EXPECT_EQ(vsip_is_alphanum('#'), 0);
    EXPECT_EQ(vsip_is_alphanum('z'), 1);
}

TEST(SipExt, BodyShorterThanItsLengthIsDroppedNotTheMessage)
{
    // The header promises 300 bytes and only 200 follow. The parse still returns 0 with the status
    // line and headers usable, and the body list is left empty.
    std::string body(200, 'v');
    std::string text = "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK-2\r\n"
                       "From: <sip:a@x>;tag=1\r\nTo: <sip:b@x>;tag=2\r\nCall-ID: c2\r\nCSeq: 1 INVITE\r\n"
                       "Content-Type: application/sdp\r\nContent-Length: 300\r\n\r\n" +
                       body;
    osip_message_t *sip = nullptr;
    testing::internal::CaptureStderr();
    ASSERT_EQ(vsip_message_parse(&sip, text.data(), text.size()), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(": error in msg_osip_body_parse()."), std::string::npos);
    EXPECT_EQ(sip->status_code, 200);
    EXPECT_TRUE(osip_list_eol(&sip->bodies, 0));
    osip_message_free(sip);
    // A broken start line or header still fails, and says which.
    std::string rest = text.substr(text.find("\r\n") + 2);
    struct cas {
        std::string text;
        const char *says;
    } broken[] = {
        {"SIP/2.0 OK\r\n" + rest, ": Could not parse start line of message."},
        {"SIP/2.0 200 OK\r\nCSeq: one INVITE\r\n" + rest, ": error in msg_header_parse()."},
    };
    for (const cas &c : broken) {
        testing::internal::CaptureStderr();
        // On entry sip still holds the address of the message freed before, so the null check
        // below shows that a failed parse resets the pointer and leaves nothing to free.
        EXPECT_EQ(vsip_message_parse(&sip, c.text.data(), c.text.size()), -1) << c.says;
        EXPECT_NE(testing::internal::GetCapturedStderr().find(c.says), std::string::npos) << c.says;
        EXPECT_EQ(sip, nullptr);
    }
}

TEST(SipExt, BinaryInfoBodyIsWrittenRawWithItsLength)
{
    osip_message_t *sip = parse(
        "INFO sip:b@x SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK-3\r\nFrom: <sip:a@x>;tag=1\r\n"
        "To: <sip:b@x>;tag=2\r\nCall-ID: c3\r\nCSeq: 2 INFO\r\nContent-Length: 0\r\n\r\n");
    // The payload contains zero bytes, so every step has to go by the given length; string
    // functions would stop after the first byte. The clone is written as well, because copying the
    // body could lose the rest in the same way.
    const char payload[4] = {5, 0, 0, char(0xa0)};
    osip_message_set_content_type(sip, "audio/telephone-event");
    ASSERT_EQ(vsip_message_set_body2(sip, payload, 4), 0);
    osip_message_t *clone = nullptr;
    ASSERT_EQ(vsip_message_clone(sip, &clone), 0);
    for (osip_message_t *m : {sip, clone}) {
        char *text = nullptr;
        size_t len = 0;
        ASSERT_EQ(vsip_message_to_str2(m, &text, &len), 0);
        std::string out(text, len);
        osip_free(text);
        // The count is taken from the body, since the parsed message said 0. It is written
        // right-aligned, hence the five blanks before a single digit.
        EXPECT_NE(out.find("Content-Length:     4\r\n"), std::string::npos);
        EXPECT_EQ(out.substr(out.size() - 4), std::string(payload, 4));
    }
    osip_message_free(clone);
    osip_message_free(sip);
}

TEST(SipExt, IdleStackWaitDoesNotOverflow)
{
    osip_t *osip = nullptr;
    ASSERT_EQ(osip_init(&osip), 0);
    // The stack is new and has no transactions, so no timer limits the wait. A product that
    // overflowed would come out negative or small and miss this bound of one hour in milliseconds.
    EXPECT_GT(vsip_timers_gettimeout(osip), 3600 * 1000) << "nothing pending: a long wait, never a short one";
    osip_release(osip);
}

TEST(SipExt, TimerValuesAboveZeroReplaceTheCurrentOnes)
{
    // Values that are no default: kept ones cannot pass as reset ones.
    retransmit_t1 = 501, retransmit_t2 = 4001, non_invite_ts_exp = 32001, invite_ts_exp = 32001;
    // The arguments go to T1, T2, the non-INVITE and the INVITE expiry in that order. 700 and
    // 10000 are taken over, while 0 and -1 leave 4001 and 32001 in place. The values are global
    // and stay set after the test.
    set_osip_timer_value(700, 0, -1, 10000);
    EXPECT_EQ(retransmit_t1, 700);
    EXPECT_EQ(retransmit_t2, 4001);
    EXPECT_EQ(non_invite_ts_exp, 32001);
    EXPECT_EQ(invite_ts_exp, 10000);
}

TEST(SipExt, AudioCodecMatchIsLoose)
{
    // The result is the index in this list, or -1. G729 finds G729a at 1, G7231 finds G723 at 2,
    // and a trailing "/1" does no harm. Payload 8 matches without an rtpmap on either side, but 80
    // does not match 8, so the number is compared whole.
    const vsip_codec local[] = {{"0", "0 PCMU/8000"}, {"18", "18 G729a/8000"}, {"4", "4 G723/8000"}, {"8", nullptr}};
    struct cas {
        const char *payload, *rtpmap;
        int want;
    } table[] = {
        {"18", "18 G729/8000", 1},       {"4", "4 G7231/8000", 2}, {"0", "0 PCMU/8000/1", 0},
        {"97", "97 iLBC/8000", -1},       {"8", nullptr, 3},        {"80", nullptr, -1},
    };
    for (const cas &c : table)
        EXPECT_EQ(vsip_find_audio(local, 4, c.payload, c.rtpmap), c.want) << c.payload;
    // Unlike strcmp, a match gives 1 here and 0 means none; a null text counts as no match.
    EXPECT_EQ(str_n_cmp("a723", "b723", "723"), 1);
    EXPECT_EQ(str_n_cmp("a723", nullptr, "723"), 0);
}

} // namespace
