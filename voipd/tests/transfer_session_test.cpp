// Transfer sessions in the test process: the outcome of a REFER this
// phone sent, the calls a session holds, and the Replaces value.
#include "line_fixture.h"

#include "calls/call.h"
#include "calls/transfer_request.h"
#include "calls/transfer_session.h"

namespace {

class TransferSession : public LineFixture {
protected:
    ct_session *referred(call *first, int state)
    {
        ct_session *s = ct_session_create(l);
        s->kind = CT_KIND_REFER;
        s->first_call = first;
        s->state = state;
        klist_push_back(&l->ct_sessions, s);
        return s;
    }
    call *held_call()
    {
        call *c = call_create(l);
        c->status = CALL_HELD;
        return c;
    }
};

// A refused transfer brings the referred call back: it rings on an idle
// line, and waits first in line when another call is current.
TEST_F(TransferSession, FailedTransferGivesTheCallBack)
{
    for (bool busy_line : {false, true}) {
        SCOPED_TRACE(busy_line ? "another call current" : "idle line");
        l->state = LS_IDLE;
        call *other = busy_line ? call_create(l) : nullptr;
        if (other) {
            l->current_call = other;
            l->state = LS_CONNECTED;
        }
        texts();
        call *c = held_call();
        ct_session *s = referred(c, ct_waiting_notify);
        EXPECT_EQ(ct_session_post(s, ct_ev_notify_failed), 0);
        EXPECT_EQ(s->state, ct_finished);
        EXPECT_EQ(s->first_call, nullptr);
        EXPECT_EQ(ct_session_post(s, ct_ev_notify_success), -1) << "a finished session takes no event";
        if (busy_line) {
            EXPECT_EQ(l->current_call, other);
            EXPECT_EQ(klist_first(&l->pending_calls), c);
            EXPECT_EQ(l->state, LS_CONNECTED);
        } else {
            EXPECT_EQ(l->current_call, c);
            EXPECT_EQ(l->state, LS_CT_FAILED);
            std::vector<std::string> shown = texts();
            EXPECT_EQ(shown, (std::vector<std::string>{"rg1", "display TRANSFER FAILED"}));
        }
        // The release removes the finished session.
        EXPECT_EQ(ct_session_release_timer(s), 0);
        EXPECT_EQ(l->ct_sessions.count, 0);
        klist_remove_get(&l->pending_calls, c, call_simple_cmp);
        if (l->current_call != c)
            call_destroy(c);
        if (l->current_call)
            call_destroy(l->current_call);
    }
}

// Every way a call goes leaves no session pointing at it, and a session
// going away takes the calls it still holds with it.
TEST_F(TransferSession, SessionsAndTheirCallsGoTogether)
{
    call *c = held_call();
    ct_session *s = referred(c, ct_waiting_refer_response);
    EXPECT_EQ(phone_search_ct_session_by_call(ph, c), s);
    call_destroy(c);
    EXPECT_EQ(s->first_call, nullptr);
    EXPECT_EQ(phone_search_ct_session_by_call(ph, c), nullptr);

    s->first_call = held_call();
    s->second_call = held_call();
    klist_destroy(&l->ct_sessions);  // the calls go with the session (ASan checks)
    EXPECT_EQ(l->ct_sessions.count, 0);
}

TEST(ReplacesValue, EscapedForAUriHeader)
{
    struct row {
        const char *text, *want;
    };
    for (const row &r : std::vector<row>{
             {"123@10.0.0.1;to-tag=a-b.c;from-tag=x", "123%4010.0.0.1%3Bto-tag%3Da-b.c%3Bfrom-tag%3Dx"},
             {"a b%", "a%20b%25"},
             {"", ""},
         })
        EXPECT_EQ(uri_escape_value(r.text), r.want) << r.text;
}

} // namespace
