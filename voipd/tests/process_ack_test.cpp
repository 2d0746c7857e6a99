// The media step of an ACK that stopped voipd's repeats of a 200, through
// the phone agent's entry points.
#include "voipd_fixture.h"

namespace {

using namespace vt;

// Shared by the stubs and the test: each table row sets the first two before its ACK goes in, and
// the stubs append to the list in the order in which the media step calls them.
call_ack_info state;
bool have_call;
std::vector<std::string> actions;
// Only its address is used, as a call handle that is not null; nothing reads it as a call.
int the_call;

// The lambdas capture nothing, since they must convert to plain function pointers; that is why
// their state lives at file level.
phone_ops ack_ops()
{
    phone_ops ops{};
    ops.phone_search_call_by_dialog_uas = [](phone *, osip_message_t *) {
        return have_call ? reinterpret_cast<call *>(&the_call) : nullptr;
    };
    ops.call_ack_state = [](phone *, call *, call_ack_info *info) { *info = state; return 0; };
    ops.call_set_remote_sdp = [](phone *, call *, sdp_message_t *sdp) {
        actions.push_back("remote sdp");
        // The stub takes over the parsed SDP and frees it, so the caller must not touch it
        // afterwards.
        sdp_message_free(sdp);
        return 0;
    };
    ops.phone_init_media = [](phone *, call *, int use_local, int no_enable) {
        // Both flags go into one word: use_local 1 and no_enable 0 give "media 10".
        actions.push_back("media " + std::to_string(use_local) + std::to_string(no_enable));
        return 0;
    };
    return ops;
}

std::string ack_with(const char *content_type, const char *body)
{
    std::string head = sip_message("ack_in", {{"SINK_PORT", "5062"}, {"VOIPD_PORT", "5060"}, {"N", "1"}, {"TO_TAG", "t"}});
    if (!content_type)
        return head;
    // Cuts the empty length and the blank line behind it, so that the new headers join the others
    // and end with a blank line of their own.
    head.erase(head.find("Content-Length: 0"));
    return head + "Content-Type: " + content_type + "\r\nContent-Length: " + std::to_string(strlen(body)) +
           "\r\n\r\n" + body;
}

const char *kSdp = "v=0\r\no=a 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                   "m=audio 4000 RTP/AVP 0\r\n";

TEST(ProcessAck, MediaStepFollowsTheCallAndTheBody)
{
    struct cas {
        const char *what;
        bool call;
        call_ack_info info;
        int stun;
        const char *type, *body;
        int result;
        std::vector<std::string> actions;
    } table[] = {
        {"offer in INVITE with STUN: local media", true, {1, 1, 0}, 1, nullptr, nullptr, 1, {"media 10"}},
        {"held line skips the STUN shortcut", true, {1, 1, 1}, 1, nullptr, nullptr, 0, {}},
        {"no body", true, {1, 0, 0}, 0, nullptr, nullptr, 0, {}},
        {"body that is no SDP", true, {1, 0, 0}, 0, "text/plain", "hello", 1, {}},
        {"SDP that does not parse", true, {1, 0, 0}, 0, "application/sdp", "garbage", 0, {}},
        {"no call", false, {}, 0, "application/sdp", kSdp, 0, {}},
        {"not the current call", true, {0, 0, 0}, 0, "application/sdp", kSdp, 0, {}},
        {"offer was in the INVITE", true, {1, 1, 0}, 0, "application/sdp", kSdp, 1, {}},
        {"our offer, their answer", true, {1, 0, 0}, 0, "APPLICATION/SDP", kSdp, 0, {"remote sdp", "media 00"}},
    };
    phone_ops ops = ack_ops();
    app_set_phone_ops(&ops);
    for (const cas &c : table) {
        have_call = c.call;
        state = c.info;
        gi_is_stun = c.stun;
        actions.clear();
        osip_message_t *ack = parse(ack_with(c.type, c.body));
        EXPECT_EQ(transport_process_ack(&ast_app, ack), c.result) << c.what;
        EXPECT_EQ(actions, c.actions) << c.what;
        osip_message_free(ack);
    }
    // Both are global, and ops is a local that dies with this test.
    gi_is_stun = 0;
    app_set_phone_ops(nullptr);
}

} // namespace
