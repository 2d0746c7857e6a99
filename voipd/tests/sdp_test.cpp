// SDP offer and answer: the line's codec list from its gateway, answers
// to offers of tests/data/sdp (one media line per offered one), the hold
// forms in both directions and what the channel is set up with; the parse
// of bodies from the network, on kept inputs of tests/data/sdp_kept and on
// mutations of every offer (a read past the text shows under the
// address sanitizer).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "calls/line.h"
#include "calls/sdp.h"
#include "links/vgwmap.h"
#include "runtime/cmdline.h"
#include "sip_data.h"

namespace {

// Owns the message and frees it at the end of the scope, even when an ASSERT returns early. It
// must not be copied, since both copies would free the same message.
struct Sdp {
    sdp_message_t *sdp;
    explicit Sdp(sdp_message_t *s) : sdp(s) {}
    ~Sdp() { sdp_message_free(sdp); }
};

// The offers are stored with bare LF line ends, and each becomes the CRLF that SDP uses. The
// caller owns the result and wraps it in Sdp. EXPECT is used because a fatal assertion cannot
// return from a function with a value.
sdp_message_t *offer(const std::string &name)
{
    std::string text;
    for (char c : vt::read_file(vt::data_path("sdp/" + name + ".sdp"))) {
        if (c == '\n')
            text += '\r';
        text += c;
    }
    sdp_message_t *sdp = sdp_parse_text(text.c_str());
    EXPECT_NE(sdp, nullptr) << name;
    return sdp;
}

// "media port proto payloads... [direction]" per media line.
std::vector<std::string> lines_of(sdp_message_t *sdp)
{
    std::vector<std::string> out;
    for (int p = 0; sdp_message_endof_media(sdp, p) == 0; ++p) {
        sdp_media_t *m = static_cast<sdp_media_t *>(osip_list_get(&sdp->m_medias, p));
        std::string text = std::string(m->m_media) + " " + m->m_port + " " + m->m_proto;
        for (int k = 0; k < osip_list_size(&m->m_payloads); ++k)
            text += std::string(" ") + static_cast<char *>(osip_list_get(&m->m_payloads, k));
        // Going through the directions in a fixed order makes the text independent of the order of
        // the attributes. One that occurs twice is printed twice, which the repeated hold check
        // relies on. Only attributes of the media line are read, not those of the session.
        for (const char *d : {"sendonly", "recvonly", "inactive", "sendrecv"})
            for (int i = 0; i < osip_list_size(&m->a_attributes); ++i) {
                auto *a = static_cast<sdp_attribute_t *>(osip_list_get(&m->a_attributes, i));
                if (std::string(a->a_att_field) == d)
                    text += std::string(" ") + d;
            }
        out.push_back(text);
    }
    return out;
}

// The first missing field name ends the list. An attribute without a value is returned as an empty
// string, so it still counts as present.
std::vector<std::string> attributes(sdp_message_t *sdp, int pos, const std::string &name)
{
    std::vector<std::string> out;
    for (int i = 0; sdp_message_a_att_field_get(sdp, pos, i); ++i)
        if (name == sdp_message_a_att_field_get(sdp, pos, i))
            out.push_back(sdp_message_a_att_value_get(sdp, pos, i) ? sdp_message_a_att_value_get(sdp, pos, i) : "");
    return out;
}

class SdpTest : public testing::Test {
protected:
    // Gives each test the same line: four gateway codecs, telephone events as payload type 101 and
    // no packet time set. `dev` is destroyed right after the fill, so the context must not depend
    // on it later.
    void SetUp() override
    {
        cmdline_reset_settings();
        gi_outband_dtmf_type = 1;
        gi_dtmf_pt = 101;
        gi_set_ptime = -1;
        device_info *dev = vgw_codec_preference("ulaw,alaw,g729,g729a", "audio");
        ASSERT_NE(dev, nullptr);
        sdp_context_fill(&ctx, &dev, 1);
        device_info_destroy(dev);
        local.addr = "127.0.0.1";
        local.port = 40000;
    }
    sdp_context ctx;
    sdp_local local;
};

// The gateway's g729 and g729a both map to payload type 18, so four preferences give three codecs,
// in the gateway's order, and the event type follows them.
TEST_F(SdpTest, LineOffersEachGatewayCodecOnceWithEventsLast)
{
    Sdp o(sdp_build_offer(&ctx, local));
    EXPECT_EQ(lines_of(o.sdp), std::vector<std::string>{"audio 40000 RTP/AVP 0 8 18 101"});
    EXPECT_EQ(attributes(o.sdp, 0, "rtpmap"),
              (std::vector<std::string>{"0 PCMU/8000", "8 PCMA/8000", "18 G729/8000", "101 telephone-event/8000"}));
    EXPECT_EQ(attributes(o.sdp, 0, "fmtp"), std::vector<std::string>{"101 0-15"});
    EXPECT_STREQ(sdp_message_c_addr_get(o.sdp, -1, 0), "127.0.0.1");
    EXPECT_STREQ(sdp_message_o_username_get(o.sdp), "ZOQ");
    EXPECT_STREQ(sdp_message_s_name_get(o.sdp), "ZOQ Session");

    // With out-of-band DTMF off, both the event payload and its fmtp line disappear. The same
    // context is filled again, and the result must hold only the new codecs. A user agent replaces
    // the default name in both the origin and the session line.
    gi_outband_dtmf_type = 0;
    device_info *dev = vgw_codec_preference("alaw,gsm", "audio");
    sdp_context_fill(&ctx, &dev, 1);
    device_info_destroy(dev);
    local.user_agent = "desk";
    Sdp inband(sdp_build_offer(&ctx, local));
    EXPECT_EQ(lines_of(inband.sdp), std::vector<std::string>{"audio 40000 RTP/AVP 8 3"});
    EXPECT_TRUE(attributes(inband.sdp, 0, "fmtp").empty());
    EXPECT_STREQ(sdp_message_o_username_get(inband.sdp), "desk");
    EXPECT_STREQ(sdp_message_s_name_get(inband.sdp), "desk");
}

TEST_F(SdpTest, AnswersOneMediaLinePerOfferedOne)
{
    // `taken` is the index of the answered line that carries the call, which the rtpmaps are read
    // from. With status 488 no answer is built and the pointer stays null.
    struct cas {
        const char *offer;
        int status;
        std::vector<std::string> lines;
        std::vector<std::string> rtpmaps;  // of the line taken
        bool hold;                         // the offer holds the call
        int taken = 0;
    };
    // An answer keeps the offer's number and order of media lines, and a refused line gets port 0.
    // In secure_then_plain the RTP/SAVP line is refused and the second one taken, hence index 1.
    // Directions are mirrored: sendonly gives recvonly and the reverse, but an offer of recvonly
    // is no hold. A zero address is a hold as well and is answered with recvonly.
    const std::vector<cas> table = {
        {"audio_video", 0, {"audio 40000 RTP/AVP 8 0 101", "video 0 RTP/AVP 96"},
         {"8 PCMA/8000", "0 PCMU/8000", "101 telephone-event/8000"}, false},
        {"dynamic_g729", 0, {"audio 40000 RTP/AVP 96 0"}, {"96 G729/8000", "0 PCMU/8000"}, false},
        {"secure_then_plain", 0, {"audio 0 RTP/SAVP 0", "audio 40000 RTP/AVP 0"}, {"0 PCMU/8000"}, false, 1},
        {"events_only", 488, {}, {}, false},
        {"unknown_codec", 488, {}, {}, false},
        {"hold_sendonly", 0, {"audio 40000 RTP/AVP 0 recvonly"}, {"0 PCMU/8000"}, true},
        {"hold_inactive_session", 0, {"audio 40000 RTP/AVP 0 inactive"}, {"0 PCMU/8000"}, true},
        {"hold_zero_session", 0, {"audio 40000 RTP/AVP 0 recvonly"}, {"0 PCMU/8000"}, true},
        {"hold_zero_media", 0, {"audio 40000 RTP/AVP 0 recvonly"}, {"0 PCMU/8000"}, true},
        {"recvonly", 0, {"audio 40000 RTP/AVP 0 sendonly"}, {"0 PCMU/8000"}, false},
    };
    // The hold check reads the offer alone and is made for each case, including those that end in
    // 488.
    for (const cas &c : table) {
        SCOPED_TRACE(c.offer);
        Sdp o(offer(c.offer));
        EXPECT_EQ(sdp_is_hold(o.sdp), c.hold);
        sdp_message_t *answer = nullptr;
        ASSERT_EQ(sdp_build_answer(&ctx, o.sdp, local, &answer), c.status);
        if (c.status != 0) {
            EXPECT_EQ(answer, nullptr);
            continue;
        }
        Sdp a(answer);
        EXPECT_EQ(lines_of(answer), c.lines);
        EXPECT_EQ(attributes(answer, c.taken, "rtpmap"), c.rtpmaps);
        EXPECT_STREQ(sdp_message_c_addr_get(answer, -1, 0), "127.0.0.1");
        // The answer text is read back as the same SDP.
        Sdp again(sdp_parse_text(sdp_text(answer).c_str()));
        ASSERT_NE(again.sdp, nullptr);
        EXPECT_EQ(lines_of(again.sdp), c.lines);
    }
}

// Building an answer has a lasting effect: the 30 ms of the offer also show up in the next offer
// built from the same context, which never sees the first one. A test that needs no packet time
// must start from a fresh SetUp().
TEST_F(SdpTest, OfferedPacketTimeIsAnnouncedFromThenOn)
{
    Sdp o(offer("dynamic_g729"));
    sdp_message_t *answer = nullptr;
    ASSERT_EQ(sdp_build_answer(&ctx, o.sdp, local, &answer), 0);
    Sdp a(answer);
    EXPECT_EQ(attributes(answer, 0, "ptime"), std::vector<std::string>{"30"});
    Sdp later(sdp_build_offer(&ctx, local));
    EXPECT_EQ(attributes(later.sdp, 0, "ptime"), std::vector<std::string>{"30"});
}

// The payload number is the one the offer assigned, not a fixed one: G729 is 96 here, although the
// line's own offers use 18. The codec is found through its name, and a packet time of 0 means that
// the offer had none.
TEST_F(SdpTest, ChannelGetsTheNegotiatedNumberRateAndAddress)
{
    struct cas {
        const char *offer;
        int pt;
        const char *vgw_name;
        int ptime;
        const char *addr;
        int port;
    };
    const std::vector<cas> table = {
        {"dynamic_g729", 96, "g729", 30, "10.0.0.2", 5004},
        {"audio_video", 8, "alaw", 0, "10.0.0.2", 5004},
        {"secure_then_plain", 0, "ulaw", 0, "10.0.0.2", 5004},
        {"recvonly", 0, "ulaw", 0, "10.0.0.3", 5004},
    };
    for (const cas &c : table) {
        SCOPED_TRACE(c.offer);
        Sdp o(offer(c.offer));
        sdp_media_choice choice;
        ASSERT_EQ(sdp_choose_media(o.sdp, &choice), 0);
        EXPECT_EQ(choice.pt, c.pt);
        EXPECT_STREQ(choice.row->vgw_name, c.vgw_name);
        EXPECT_EQ(choice.clock_rate, 8000);
        EXPECT_EQ(choice.ptime, c.ptime);
        EXPECT_EQ(choice.addr, c.addr);
        EXPECT_EQ(choice.port, c.port);
    }
    Sdp none(offer("unknown_codec"));
    sdp_media_choice choice;
    // Without a usable codec the choice fails with -1, so its fields are not looked at.
    EXPECT_EQ(sdp_choose_media(none.sdp, &choice), -1);
    // The event type is looked up by name, apart from the audio codec, which is payload type 8 in
    // this same offer.
    Sdp events(offer("audio_video"));
    EXPECT_EQ(get_sdp_payload_type(events.sdp, "audio", "telephone-event"), 101);
}

TEST_F(SdpTest, HoldFormAndResumeCarryRisingVersions)
{
    Sdp o(sdp_build_offer(&ctx, local));
    // The version is replaced with memory from osip's own allocator, because the message frees
    // that field when it is destroyed.
    free(o.sdp->o_sess_version);
    o.sdp->o_sess_version = osip_strdup("5");
    // Making the hold form changes its source too. From version 5 the hold gets 6 and the original
    // moves to 7, so sending the original afterwards resumes the call with a higher version, as
    // the peer needs in order to see a change.
    Sdp hold(line_create_hold_sdp(o.sdp));
    ASSERT_NE(hold.sdp, nullptr);
    EXPECT_STREQ(sdp_message_o_sess_version_get(hold.sdp), "6");
    EXPECT_STREQ(sdp_message_c_addr_get(hold.sdp, -1, 0), "0.0.0.0");
    EXPECT_EQ(lines_of(hold.sdp), std::vector<std::string>{"audio 40000 RTP/AVP 0 8 18 101 sendonly"});
    EXPECT_TRUE(sdp_is_hold(hold.sdp));
    EXPECT_STREQ(sdp_message_o_sess_version_get(o.sdp), "7");
    EXPECT_FALSE(sdp_is_hold(o.sdp));
    // Held again from the resumed form: the direction is not doubled.
    Sdp twice(line_create_hold_sdp(hold.sdp));
    EXPECT_EQ(lines_of(twice.sdp), std::vector<std::string>{"audio 40000 RTP/AVP 0 8 18 101 sendonly"});
}

TEST_F(SdpTest, T38OfferIsSeenOnlyOnAT38Line)
{
    Sdp o(offer("t38"));
    // Value initialisation sets the line's `t38` to 0, so the first check shows that the offer
    // alone is not enough.
    line l{};
    EXPECT_EQ(is_t38(&l, o.sdp), 0);
    l.t38 = 1;
    EXPECT_EQ(is_t38(&l, o.sdp), 1);
    Sdp t(sdp_build_t38(local));
    EXPECT_EQ(lines_of(t.sdp), std::vector<std::string>{"image 40000 udptl t38"});
}

// `text` in a heap block of its exact size, as the SIP stack hands a body
// over: a read past its NUL is seen by the address sanitizer.
sdp_message_t *parse_exact(const std::string &text)
{
    // A std::string may have spare room behind its text, where a read too far would go unnoticed.
    // The copy is released on return, so the parsed message must not point into it.
    std::unique_ptr<char[]> copy(new char[text.size() + 1]);
    memcpy(copy.get(), text.c_str(), text.size() + 1);
    return sdp_parse_text(copy.get());
}

// `crlf` is set for the offers stored with bare LF. Kept inputs are read with it off, because
// their exact line ends are part of what they test.
std::vector<std::string> files_of(const std::string &folder, bool crlf)
{
    std::vector<std::string> out;
    for (const auto &entry : std::filesystem::directory_iterator(vt::data_path(folder))) {
        std::string text;
        for (char c : vt::read_file(entry.path())) {
            if (crlf && c == '\n')
                text += '\r';
            text += c;
        }
        out.push_back(text);
    }
    return out;
}

// Whether an input parses is not checked; the test is about where the parser reads.
TEST(SdpParse, KeptInputsAreReadWithinTheirText)
{
    for (const std::string &text : files_of("sdp_kept", false)) {
        SCOPED_TRACE(text);
        sdp_message_free(parse_exact(text));
    }
}

// Cuts, blanks, line ends and pieces of SDP put into the offers at random
// places, with fixed seeds: each run tries the same inputs.
TEST(SdpParse, MutatedOffersAreReadWithinTheirText)
{
    std::vector<std::string> corpus = files_of("sdp", true);
    for (const std::string &kept : files_of("sdp_kept", false))
        corpus.push_back(kept);
    const std::vector<std::string> pieces = {"\r\n", "\n", "\r", " ", "=", "/", "0", "IN", "IP4", "IP2",
                                             "RTP/AVP", "m=audio 4000 ", "c=IN IP4 ", "a=rtpmap:", "telephone-event"};
    // Three seeds with 20000 rounds each give 60000 inputs, and each input gets one to three
    // changes on top of one another.
    for (unsigned seed : {1u, 2u, 3u}) {
        std::mt19937 random(seed);
        for (int i = 0; i < 20000; ++i) {
            std::string s = corpus[random() % corpus.size()];
            for (int k = 1 + int(random() % 3); k > 0; --k) {
                // Adding 1 allows a position at the very end, which insert, erase and substr
                // accept. It also keeps the modulus from being zero once a cut has left the string
                // empty.
                size_t at = random() % (s.size() + 1);
                switch (random() % 5) {
                case 0: s.resize(at); break;
                case 1: s.insert(at, pieces[random() % pieces.size()]); break;
                // The count may run past the end, as erase stops there by itself.
                case 2: s.erase(at, 1 + random() % 12); break;
                case 3:  // a CRLF becomes a bare LF
                    // A CRLF is looked for only from `at` onwards, so this step changes nothing
                    // when none follows.
                    if (size_t eol = s.find("\r\n", at); eol != std::string::npos)
                        s.erase(eol, 1);
                    break;
                // substr() returns a copy, so a piece of the text can be inserted into itself
                // without the source moving underneath.
                default: s.insert(at, s.substr(random() % (s.size() + 1), random() % 40)); break;
                }
            }
            sdp_message_free(parse_exact(s));
        }
    }
}

} // namespace
