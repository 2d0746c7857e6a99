// The phone's own calls: dial texts, the account that places a call, the
// answers to its INVITE, its cancel, the outgoing-call line handlers and
// keys sent as DTMF.
#include "line_fixture.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "agent/callback.h"
#include "calls/call_request.h"
#include "calls/call_sip.h"
#include "calls/media.h"
#include "calls/sdp.h"
#include "calls/line_text.h"
#include "calls/line_timer.h"
#include "links/vgwcli.h"

namespace {

using namespace std::chrono_literals;

// Follows the phone's own calls from the dialled text to the hang-up, with the far end played by
// hand. Tables check the text functions; the other tests place a call on a client transaction,
// build an answer from that transaction's request and pass it straight to the SIP handlers. What
// counts afterwards is the texts the front end got, the state of the line, its timers and the
// requests on the stack. A new transaction has to be executed before its request can be read or
// answered, so the helpers and tests run the stack between steps.
std::string tag_of(osip_from_t *h)
{
    osip_generic_param_t *tag = nullptr;
    osip_from_get_tag(h, &tag);
    return tag && tag->gvalue ? tag->gvalue : "";
}

TEST(DialText, PrefixesBlanksAndAnonymity)
{
    struct row {
        const char *text;
        bool take_prefix;
        const char *number;
        bool anonymous;
        int id;
    };
    // The id is one less than the digit after the pound, so "#2 1002" gives 1, and the blank
    // between digit and number may be missing. A prefix that is not taken, or has no number after
    // it, stays part of the number, and the id is then 0.
    for (const row &r : std::vector<row>{
             {"1002 ", false, "1002", false, 0},
             {"1002\n", false, "1002", false, 0},
             {"_1002", false, "1002", true, 0},
             {"#2 1002", true, "1002", false, 1},
             {"#21002", true, "1002", false, 1},
             {"#1002", false, "#1002", false, 0},
             {"#", true, "#", false, 0},       // no text after the prefix
             {"#2", true, "#2", false, 0},
             {"#0123", true, "#0123", false, 0}, // 0 names no account
             {"#x123", true, "#x123", false, 0},
             {"", true, "", false, 0},
         }) {
        dial_text d = dial_text_parse(r.text, r.take_prefix);
        EXPECT_EQ(d.number, r.number) << r.text;
        EXPECT_EQ(d.anonymous, r.anonymous) << r.text;
        EXPECT_EQ(d.id, r.id) << r.text;
    }
}

TEST(DialText, CutAtTheLastPoundUnlessKept)
{
    struct row {
        const char *text;
        bool keep;
        const char *want;
    };
    // Only the last pound sign cuts, so "10#02#" keeps its first one. A text that is nothing but a
    // pound sign survives, since cutting it would leave no number. Trailing blanks go even where
    // nothing is cut.
    for (const row &r : std::vector<row>{{"1002#5", false, "1002"},
                                         {"1002#5 ", false, "1002"},
                                         {"10#02#", false, "10#02"},
                                         {"#", false, "#"},
                                         {"# ", false, "#"},
                                         {"1002#5", true, "1002#5"},
                                         {"1002", false, "1002"}})
        EXPECT_EQ(dial_text_cut(r.text, r.keep), r.want) << r.text;
}

TEST(DialText, KeyStrings)
{
    // The empty string passes and a null pointer does not, so a caller that needs at least one key
    // has to check for that itself. A blank is accepted, a line feed is not.
    for (const char *yes : {"", "5", "0123456789*#", "5 "})
        EXPECT_EQ(is_dtmf_string(yes), 1) << yes;
    for (const char *no : {"5x", "A", "5\n", "+1"})
        EXPECT_EQ(is_dtmf_string(no), 0) << no;
    EXPECT_EQ(is_dtmf_string(nullptr), 0);
}

TEST(DialText, TargetsOfDialledTexts)
{
    struct row {
        const char *text;
        const char *user, *host, *port;
    };
    // The proxy is used as host only when the text names none. A port appears only if it was
    // dialled; otherwise it stays null and no default is filled in.
    for (const row &r : std::vector<row>{{"1002", "1002", "proxy.example", nullptr},
                                         {"sip:1002@127.0.0.1:5090", "1002", "127.0.0.1", "5090"},
                                         {"1002@10.1.2.3", "1002", "10.1.2.3", nullptr},
                                         {"<sip:1003@host.example>", "1003", "host.example", nullptr}}) {
        osip_to_t *to = dial_target(r.text, "proxy.example");
        ASSERT_NE(to, nullptr) << r.text;
        EXPECT_STREQ(to->url->username, r.user) << r.text;
        EXPECT_STREQ(to->url->host, r.host) << r.text;
        if (r.port)
            EXPECT_STREQ(to->url->port, r.port) << r.text;
        else
            EXPECT_EQ(to->url->port, nullptr) << r.text;
        osip_to_free(to);
    }
    // An empty text gives no target at all, so callers have to expect null.
    EXPECT_EQ(dial_target("", "proxy.example"), nullptr);
}

class OutgoingCall : public LineFixture {
protected:
    void SetUp() override
    {
        LineFixture::SetUp();
        // These settings are global and the tests change them freely. TearDown reads them back by
        // position, so the order here and the indices there belong together, and a further setting
        // needs a larger array.
        saved = {gi_mul_svr, gi_mul_num, gi_p2p, gi_outband_dtmf_type, gi_old_ui};
    }
    void TearDown() override
    {
        // A cancelled call has left its line and waits in a store of its own for the INVITE to
        // finish. It is dropped here while the agent of the base fixture still exists.
        cancelled_calls_drop();
        gi_mul_svr = saved[0];
        gi_mul_num = saved[1];
        gi_p2p = saved[2];
        gi_outband_dtmf_type = saved[3];
        gi_old_ui = saved[4];
        LineFixture::TearDown();
    }

    // Appends an account after acc, so acc stays first wherever the group is searched in order. It
    // has one contact, the number 2001, and a proxy other than the one used for acc.
    alias *second_account(int id, int state)
    {
        alias *a = alias_create(g);
        a->i_id = id;
        a->i_state = state;
        agent_set_text(&a->s_proxy, "proxy2.example");
        contact *n = contact_create(a);
        agent_set_text(&n->number, "2001");
        klist_push_back(&a->contacts, n);
        klist_push_back(&g->aliases, a);
        return a;
    }

    // A call placed from the line: its INVITE on a client transaction, as
    // phone_invite leaves it.
    call *placed(const char *target)
    {
        call *c = call_create(l);
        c->alias = acc;
        c->contact = num;
        l->current_call = c;
        l->current_alias = acc;
        // The dialled number is 1002 whatever the target is, which is why the call records below
        // name 1002.
        agent_set_text(&l->dial_number, "1002");
        osip_message_t *invite = invite_to(target);
        EXPECT_NE(invite, nullptr);
        osip_transaction_t *tr = agent_transaction_start(ph, ICT, invite);
        EXPECT_NE(tr, nullptr);
        // The call and its account both refer to the running INVITE. When the call fails or is
        // answered both references have to go, and several tests look at acc->inv_trans for that
        // reason.
        c->invite_trans = tr;
        acc->inv_trans = tr;
        l->state = LS_DIALING;
        osip_ict_execute(ph->osip);  // the INVITE goes out
        return c;
    }

    // An answer to the transaction's INVITE, with a To tag.
    osip_message_t *answer(osip_transaction_t *tr, int status, const char *extra_header = nullptr,
                           const char *value = nullptr, const char *contact = "<sip:1002@127.0.0.1:5070>")
    {
        // The answer copies From, To, Call-ID and CSeq from the request, so it fits that very
        // transaction. The request is there only after the stack has run; a transaction just
        // started must be executed before this is called.
        osip_message_t *req = tr->orig_request;
        char *from = nullptr, *to = nullptr;
        osip_from_to_str(req->from, &from);
        osip_to_to_str(req->to, &to);
        std::string text = strf("SIP/2.0 %d %s\r\nVia: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK1\r\n"
                                "From: %s\r\nTo: %s;tag=far1\r\nCall-ID: %s\r\nCSeq: %s %s\r\n"
                                "Contact: %s\r\n",
                                status, get_reason(status), from, to, req->call_id->number, req->cseq->number,
                                req->cseq->method, contact);
        // osip keeps the part of a Call-ID after the @ apart. It is put back right before the line
        // break that leads to CSeq, and left out when the request has none.
        if (req->call_id->host)
            text.replace(text.find("\r\nCSeq"), 0, std::string("@") + req->call_id->host);
        osip_free(from);
        osip_free(to);
        if (extra_header)
            text += strf("%s: %s\r\n", extra_header, value);
        text += "Content-Length: 0\r\n\r\n";
        osip_message_t *a = vt::parse(text);
        owned.push_back(a);
        return a;
    }

    void with_sdp(osip_message_t *a, const char *c_addr)
    {
        std::string sdp = strf("v=0\r\no=- 1 1 IN IP4 %s\r\ns=-\r\nc=IN IP4 %s\r\nt=0 0\r\n"
                               "m=audio 4000 RTP/AVP 0 101\r\na=rtpmap:101 telephone-event/8000\r\n",
                               c_addr, c_addr);
        osip_message_set_body(a, sdp.c_str(), sdp.size());
        osip_message_set_content_type(a, "application/sdp");
    }

    // Requests of one method queued on the stack's non-INVITE client
    // transactions.
    std::vector<osip_message_t *> sent(const char *method, osip_list_t *list = nullptr)
    {
        std::vector<osip_message_t *> out;
        // Both client machines run first, so that requests started a moment ago have become the
        // request of their transaction. Transactions stay listed after they were looked at, so a
        // caller that wants just the new requests compares with an earlier count.
        osip_ict_execute(ph->osip);
        osip_nict_execute(ph->osip);
        osip_list_t *nict = list ? list : &ph->osip->osip_nict_transactions;
        for (int i = 0; i < osip_list_size(nict); i++) {
            auto *tr = static_cast<osip_transaction_t *>(osip_list_get(nict, i));
            if (tr->orig_request && strcmp(tr->orig_request->sip_method, method) == 0)
                out.push_back(tr->orig_request);
        }
        return out;
    }
    std::vector<osip_message_t *> invites() { return sent("INVITE", &ph->osip->osip_ict_transactions); }

    // A call placed and answered (through the proxy when `record_route`),
    // with the SDP it sent; the line CONNECTED.
    call *connected(const char *record_route = nullptr, const char *contact = "<sip:1002@127.0.0.1:5070>")
    {
        // The Record-Route value decides how later requests in the dialog travel. With the proxy
        // in it they go through the proxy, without it straight to the contact, and the tests of
        // challenges depend on that difference.
        call *c = placed("<sip:1002@proxy.example>");
        osip_message_t *ok = answer(c->invite_trans, 200, record_route ? "Record-Route" : nullptr, record_route,
                                    contact);
        with_sdp(ok, "127.0.0.1");
        ict_status_2xx_received(0, c->invite_trans, ok);
        EXPECT_NE(c->dialog, nullptr);
        // placed() stores no description of its own media, so the call gets one here as if it had
        // gone out with the INVITE.
        c->local_sdp = sdp_parse_text("v=0\r\no=- 5 5 IN IP4 192.0.2.10\r\ns=-\r\nc=IN IP4 192.0.2.10\r\n"
                                      "t=0 0\r\nm=audio 40000 RTP/AVP 0\r\n");
        return c;
    }
    // The body of the latest re-INVITE of the call.
    std::string last_reinvite(call *c)
    {
        osip_ict_execute(ph->osip);
        // Without a re-INVITE the result is empty, and a search in it finds nothing.
        return c->reinvite_trans && c->reinvite_trans->orig_request ? text_of(c->reinvite_trans->orig_request) : "";
    }

    std::array<int, 5> saved{};
};

TEST_F(OutgoingCall, AccountByOptionsAndPrefix)
{
    alias *third = second_account(3, ALIAS_REGISTERED);
    acc->i_id = 2;
    struct row {
        int mul_svr, p2p, acc_state;
        const char *text;
        alias *want;  // none: -2
    };
    // With mul_svr the digit plus one is the i_id looked for: "#2" gives third with 3, "#1" gives
    // acc with 2, and "#5" would need 6. Without a prefix acc is taken. An unregistered account is
    // replaced by another one only when mul_svr is off; with mul_svr the attempt fails with -2.
    for (const row &r : std::vector<row>{
             {0, 0, ALIAS_REGISTERED, "1002", acc},
             {0, 0, ALIAS_UNREGISTERED, "1002", third},  // the first registered one
             {1, 0, ALIAS_REGISTERED, "#2 1002", third},
             {1, 0, ALIAS_REGISTERED, "1002", acc},
             {1, 0, ALIAS_REGISTERED, "#1 1002", acc},
             {1, 0, ALIAS_REGISTERED, "#5 1002", nullptr},  // no account with i_id 6
             {1, 0, ALIAS_UNREGISTERED, "1002", nullptr},   // not registered
         }) {
        gi_mul_svr = r.mul_svr;
        gi_p2p = r.p2p;
        acc->i_state = r.acc_state;
        alias *a = nullptr;
        contact *n = nullptr;
        int rc = invite_choose_account(g, dial_text_parse(r.text, r.mul_svr != 0), &a, &n);
        EXPECT_EQ(rc, r.want ? 0 : -2) << r.text;
        EXPECT_EQ(a, r.want) << r.text;
        if (r.want) {
            // The contact that comes back is the first one of the chosen account.
            EXPECT_EQ(n, klist_first(&r.want->contacts)) << r.text;
        }
    }
    gi_mul_svr = 0;
    acc->i_state = ALIAS_UNREGISTERED;
    third->i_state = ALIAS_UNREGISTERED;
    gi_p2p = 2;  // the phone's own serverless account, whatever its state
    alias *a = nullptr;
    contact *n = nullptr;
    EXPECT_EQ(invite_choose_account(g, dial_text_parse("1002", false), &a, &n), 0);
    EXPECT_EQ(a, acc);
}

TEST_F(OutgoingCall, NothingRegisteredShowsNotRegisteredAndStaysInDial)
{
    acc->i_state = ALIAS_UNREGISTERED;
    l->state = LS_DIAL;
    // The blank at the end marks the number as complete and is not part of it. The number is
    // remembered although the attempt fails, and the line stays in DIAL, so another number can be
    // entered at once.
    agent_set_text(&l->input, "1002 ");
    line_post_event(l, lue_input);
    EXPECT_EQ(texts(), (std::vector<std::string>{"ss", "display NOT REGISTERED", "bz"}));
    EXPECT_EQ(l->state, LS_DIAL);
    EXPECT_STREQ(l->dial_number, "1002");
    EXPECT_EQ(l->current_call, nullptr);
    EXPECT_TRUE(invites().empty());
}

TEST_F(OutgoingCall, RefusalsShowTheirReason)
{
    struct row {
        int status;
        const char *shown;
    };
    for (const row &r : std::vector<row>{{486, "LINE BUSY"},
                                         {404, "VACANT NUMBER"},
                                         {408, "NO ANSWER"},
                                         {484, "PARTIAL DIAL"},
                                         {503, "LINE BUSY"},  // after the 404: not its text
                                         {603, "LINE BUSY"}}) {
        call *c = placed("<sip:1002@proxy.example>");
        // Takes away what placing the call has sent, so that the list read after the refusal
        // begins with the refusal.
        texts();
        osip_message_t *a = answer(c->invite_trans, r.status);
        // Answers below 500 and those from 500 on reach the phone through two different handlers,
        // and both must leave the line in the same condition.
        if (r.status >= 500)
            ict_status_err_received(0, c->invite_trans, a);
        else
            ict_status_4xx_received(0, c->invite_trans, a);
        std::vector<std::string> got = texts();
        ASSERT_GE(got.size(), 3u) << r.status;
        EXPECT_EQ(got[0], strf("display %s", r.shown)) << r.status;
        EXPECT_EQ(got[1], "bz") << r.status;
        EXPECT_EQ(got[2].rfind("CDR O 1002 ", 0), 0u) << got[2];
        // The record ends in two zeros, as the call never connected.
        EXPECT_EQ(got[2].substr(got[2].size() - 4), " 0 0") << got[2];
        EXPECT_EQ(l->state, LS_REMOTE_BUSY) << r.status;
        EXPECT_EQ(l->current_call, nullptr) << r.status;
        EXPECT_EQ(acc->inv_trans, nullptr) << r.status;
        EXPECT_EQ(armed_ms(line_call_end_timeout_timer, l), LINE_CALL_END_MS) << r.status;
    }
    // Posting the timeout by hand stands for the call-end timer that each row has armed, and takes
    // the line back to idle.
    line_post_event(l, lne_local_timeout);
    EXPECT_EQ(l->state, LS_IDLE);
}

TEST_F(OutgoingCall, ChallengeIsAnsweredOnlyForTheProxyAndAtMostFiveTimes)
{
    // Each round has a nonce of its own, so the rule against repeating one does not come into play
    // and just the number of rounds ends the exchange.
    auto challenge_with = [](int n) { return strf("Digest realm=\"proxy.example\", nonce=\"n%d\"", n); };
    call *c = placed("<sip:1002@proxy.example>");
    osip_message_t *first = c->invite_trans->orig_request;
    for (int round = 1; round <= 5; round++) {
        osip_transaction_t *before = c->invite_trans;
        // The repeat made in the round before must have gone out, or there would be no request to
        // build the next challenge from.
        osip_ict_execute(ph->osip);
        ict_status_4xx_received(0, before, answer(before, 407, "Proxy-Authenticate", challenge_with(round).c_str()));
        ASSERT_EQ(l->current_call, c) << round;
        ASSERT_NE(c->invite_trans, before) << round;
        osip_ict_execute(ph->osip);
        osip_message_t *again = c->invite_trans->orig_request;
        EXPECT_EQ(acc->inv_trans, c->invite_trans);
        // A repeat stays the same call: Call-ID, From tag and Request-URI do not change, and only
        // CSeq grows, so round 3 has the first number plus 3. To has no tag although the 407
        // carried one, since a refusal sets up no dialog.
        EXPECT_STREQ(again->call_id->number, first->call_id->number);
        EXPECT_EQ(tag_of(again->from), tag_of(first->from));
        EXPECT_FALSE(tag_of(first->from).empty());
        char *ruri_a = nullptr, *ruri_b = nullptr;
        osip_uri_to_str(first->req_uri, &ruri_a);
        osip_uri_to_str(again->req_uri, &ruri_b);
        EXPECT_STREQ(ruri_a, ruri_b);
        osip_free(ruri_a);
        osip_free(ruri_b);
        EXPECT_EQ(tag_of(again->to), "");
        EXPECT_EQ(atoi(again->cseq->number), atoi(first->cseq->number) + round);
        osip_proxy_authorization_t *pa = nullptr;
        ASSERT_EQ(osip_message_get_proxy_authorization(again, 0, &pa), 0) << round;
        EXPECT_NE(std::string(pa->uri), "") << round;
        EXPECT_EQ(text_of(again).find("secret"), std::string::npos);
    }
    texts();
    osip_transaction_t *last = c->invite_trans;
    osip_ict_execute(ph->osip);
    // The sixth challenge is treated like any refusal: the call ends, the line shows busy and the
    // status 407 is kept.
    ict_status_4xx_received(0, last, answer(last, 407, "Proxy-Authenticate", challenge_with(6).c_str()));
    EXPECT_EQ(l->current_call, nullptr);
    EXPECT_EQ(l->invite_status, 407);
    EXPECT_EQ(l->state, LS_REMOTE_BUSY);

    // A host dialled directly gets no digest of the password.
    l->state = LS_DIALING;
    c = placed("<sip:1002@127.0.0.1:5090>");
    // The INVITEs of the first half are still listed, so the check compares with this count
    // instead of zero.
    size_t before = invites().size();
    ict_status_4xx_received(0, c->invite_trans,
                            answer(c->invite_trans, 407, "Proxy-Authenticate", challenge_with(1).c_str()));
    EXPECT_EQ(invites().size(), before);
    EXPECT_EQ(l->current_call, nullptr);
    EXPECT_EQ(l->state, LS_REMOTE_BUSY);
}

// The transaction of the phone's request `method` in the dialog `call_id`.
osip_transaction_t *request_in(osip_list_t *list, const char *method, const char *call_id)
{
    osip_transaction_t *found = nullptr;
    for (int i = 0; i < osip_list_size(list); i++) {
        auto *tr = static_cast<osip_transaction_t *>(osip_list_get(list, i));
        // Starts null because it is freed in each turn, also when the tests before the conversion
        // fail and it was not set.
        char *id = nullptr;
        if (tr->orig_request && strcmp(tr->orig_request->sip_method, method) == 0 &&
            osip_call_id_to_str(tr->orig_request->call_id, &id) == 0 && strcmp(id, call_id) == 0)
            found = tr;  // the latest
        osip_free(id);
    }
    return found;
}

TEST_F(OutgoingCall, ChallengesInsideACallAreAnsweredForTheirOwnRequest)
{
    auto challenge = [](const char *nonce, bool stale) {
        return strf("Digest realm=\"proxy.example\", nonce=\"%s\"%s", nonce, stale ? ", stale=true" : "");
    };

    call *c = connected("<sip:proxy.example;lr>");
    // Copied because the id is still needed to find the BYE transactions, whatever becomes of the
    // dialog.
    std::string call_id = c->dialog->call_id;
    ASSERT_EQ(call_reinvite(ph, c, 0), 0);
    osip_ict_execute(ph->osip);
    osip_message_t *hold = c->reinvite_trans->orig_request;
    int cseq = atoi(hold->cseq->number);
    struct round {
        const char *nonce;
        bool stale;
        bool answered;
    };
    // A nonce is answered the first time it comes, and once more if the server calls it stale.
    // When r2 returns without stale, the credentials themselves were refused, and sending them
    // again would only repeat the failure.
    for (const round &r : std::vector<round>{{"r1", false, true},
                                             {"r1", true, true},  // stale: the same nonce once more
                                             {"r2", false, true},
                                             {"r2", false, false}}) {  // refused credentials
        SCOPED_TRACE(strf("%s%s", r.nonce, r.stale ? " stale" : ""));
        osip_transaction_t *before = c->reinvite_trans;
        osip_ict_execute(ph->osip);
        ict_status_4xx_received(0, before, answer(before, 407, "Proxy-Authenticate", challenge(r.nonce, r.stale).c_str()));
        ASSERT_EQ(c->reinvite_trans != before, r.answered);
        if (!r.answered)
            break;
        osip_ict_execute(ph->osip);
        osip_message_t *again = c->reinvite_trans->orig_request;
        // Each repeat takes the next number, and the dialog has to move along with it. If it fell
        // behind, the next request in the call would reuse a number the far end has already seen.
        EXPECT_EQ(atoi(again->cseq->number), ++cseq);
        EXPECT_EQ(c->dialog->local_cseq, cseq) << "the dialog's local number follows the repeat";
        std::string text = text_of(again);
        EXPECT_NE(text.find("a=sendonly"), std::string::npos) << "the repeat still holds";
        EXPECT_NE(text.find("c=IN IP4 0.0.0.0"), std::string::npos);
        EXPECT_NE(text.find("Route: <sip:proxy.example;lr>"), std::string::npos);
        osip_proxy_authorization_t *pa = nullptr;
        ASSERT_EQ(osip_message_get_proxy_authorization(again, 0, &pa), 0);
        char *ruri = nullptr;
        osip_uri_to_str(again->req_uri, &ruri);
        EXPECT_EQ(std::string(pa->uri), strf("\"%s\"", ruri)) << "the digest URI is the Request-URI as written";
        osip_free(ruri);
        // The repeat replaces the old credentials. Adding to them would leave one header per
        // round, with outdated ones in front.
        EXPECT_EQ(osip_list_size(&again->proxy_authorizations), 1);
        EXPECT_EQ(c->reinvite_hold, 1);
    }

    // Two calls of one account end at once: each challenged BYE finds its
    // account by its own transaction.
    ASSERT_EQ(call_bye(ph, c), 0);
    // The first call is detached so that the second can become the line's current one. The line no
    // longer holds it, so the test destroys it itself further down.
    l->current_call = nullptr;
    call *second = connected("<sip:proxy.example;lr>");
    std::string second_id = second->dialog->call_id;
    ASSERT_EQ(call_bye(ph, second), 0);
    osip_nict_execute(ph->osip);
    osip_list_t *nicts = &ph->osip->osip_nict_transactions;
    for (const std::string &id : {call_id, second_id}) {
        SCOPED_TRACE(id);
        osip_transaction_t *bye = request_in(nicts, "BYE", id.c_str());
        ASSERT_NE(bye, nullptr);
        int number = atoi(bye->orig_request->cseq->number);
        nict_status_4xx_received(0, bye, answer(bye, 407, "Proxy-Authenticate", challenge("b1", false).c_str()));
        osip_nict_execute(ph->osip);
        osip_transaction_t *again = request_in(nicts, "BYE", id.c_str());
        ASSERT_NE(again, bye) << "answered";
        EXPECT_EQ(atoi(again->orig_request->cseq->number), number + 1);
        osip_proxy_authorization_t *pa = nullptr;
        EXPECT_EQ(osip_message_get_proxy_authorization(again->orig_request, 0, &pa), 0);
        // The account has room for one BYE, and the second call has overwritten the first. The
        // answer to the first must therefore be matched by its transaction, and its repeat must
        // not take the place of the second.
        EXPECT_EQ(acc->bye_trans == again, id == second_id) << "the account keeps its latest BYE";
    }
    call_destroy(c);
    l->current_call = nullptr;
    call_destroy(second);

    // A far end reached directly (no route through the proxy) gets no
    // credentials for its challenge to the BYE.
    call *direct = connected(nullptr);
    std::string direct_id = direct->dialog->call_id;
    ASSERT_EQ(call_bye(ph, direct), 0);
    osip_nict_execute(ph->osip);
    osip_transaction_t *bye = request_in(nicts, "BYE", direct_id.c_str());
    ASSERT_NE(bye, nullptr);
    nict_status_4xx_received(0, bye, answer(bye, 407, "Proxy-Authenticate", challenge("d1", false).c_str()));
    osip_nict_execute(ph->osip);
    EXPECT_EQ(request_in(nicts, "BYE", direct_id.c_str()), bye);
}

TEST_F(OutgoingCall, AnsweredOnHoldAndResumedByTheFarEndIsAcknowledgedOnce)
{
    // The contact names this peer's port, because the acknowledgement of a 200 goes to the Contact
    // address. That lets the test count the ACKs that really arrive.
    vt::Peer far;
    std::string contact = strf("<sip:1002@127.0.0.1:%d>", far.port());
    call *c = placed("<sip:1002@proxy.example>");
    osip_message_t *ok = answer(c->invite_trans, 200, nullptr, nullptr, contact.c_str());
    with_sdp(ok, "0.0.0.0");
    ict_status_2xx_received(0, c->invite_trans, ok);
    ASSERT_EQ(l->state, LS_HELD_ON_DIALING);
    ASSERT_TRUE(run_until([&] { return far.starting("ACK ").size() == 1; }, 2000ms, {&far}));
    texts();
    line_post_event(l, lne_retrieve);  // the far end's resume, answered by the phone
    EXPECT_EQ(l->state, LS_CONNECTED);
    std::vector<std::string> got = texts();
    EXPECT_NE(std::find(got.begin(), got.end(), "CONNECTED"), got.end());
    // An ACK sent by mistake needs time to arrive, so the peer listens a little longer before the
    // count is checked again.
    run_for(200ms, {&far});
    EXPECT_EQ(far.starting("ACK ").size(), 1u) << "no second ACK for the answer";
}

// The hold, hook-flash, fax-tone and call-end rows of the line: what each
// sends and where the line goes.
TEST_F(OutgoingCall, HoldHookFlashAndCallEndRows)
{
    gi_dial_on_hold = 1;
    call *c = connected();
    texts();
    // Hook flash in a call: held, and a dial tone for a second call.
    line_post_event(l, lue_hook_flash);
    EXPECT_EQ(l->state, LS_DIAL);
    EXPECT_EQ(texts(), (std::vector<std::string>{"LED:ON", "dial", "dl"}));
    EXPECT_EQ(l->current_call, nullptr);
    // The call has moved from the current place to the pending list. It is held there and not
    // ended, and the next flash brings the same object back.
    EXPECT_EQ(klist_first(&l->pending_calls), c);
    EXPECT_NE(last_reinvite(c).find("a=sendonly"), std::string::npos);
    // Flash again: the held call comes back.
    line_post_event(l, lue_hook_flash);
    EXPECT_EQ(l->state, LS_CONNECTED);
    EXPECT_EQ(l->current_call, c);
    EXPECT_EQ(last_reinvite(c).find("a=sendonly"), std::string::npos) << "the resume";
    std::vector<std::string> got = texts();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], "ss");

    // HOLDING: flash gives a dial tone, a dialled number a second call,
    // hanging up leaves the held call waiting.
    line_post_event(l, lue_hold);
    ASSERT_EQ(l->state, LS_HOLDING);
    texts();
    line_post_event(l, lue_hook_flash);
    EXPECT_EQ(l->state, LS_DIAL);
    EXPECT_EQ(texts(), (std::vector<std::string>{"dial", "dl"}));
    // A number dialled on hold places a call (which this test's line,
    // without a gateway, cannot open: the dialling texts of a failure).
    l->state = LS_HOLDING;
    // Set by hand, as the dial tone above has taken the line out of HOLDING. The same input is
    // posted twice, first with the option off, where nothing at all is sent, then with it on.
    agent_set_text(&l->input, "1003 ");
    gi_dial_on_hold = 0;
    line_post_event(l, lue_input);
    EXPECT_TRUE(texts().empty()) << "dial-on-hold off";
    gi_dial_on_hold = 1;
    line_post_event(l, lue_input);
    EXPECT_EQ(texts(), (std::vector<std::string>{"ss", "display LINE ERROR", "bz"}));
    EXPECT_STREQ(l->dial_number, "1003");
    // A call that cannot be opened leaves the line where it was, so the held call is not lost.
    EXPECT_EQ(l->state, LS_HOLDING);
    l->state = LS_HOLDING;
    texts();
    line_post_event(l, lue_hook_off);
    EXPECT_EQ(l->state, LS_IDLE);
    EXPECT_EQ(l->pending_calls.count, 1u) << "the held call stays";

    // CALL-END: a flash with a held call takes it back (the call-end timer
    // stops), without one it hangs up and lifts.
    l->state = LS_CALL_END;
    // The state was set by hand, so the timer that normally goes with it has to be armed by hand
    // too; otherwise its removal could not be shown.
    line_timer_arm(l, line_call_end_timeout_timer, LINE_CALL_END_MS);
    line_post_event(l, lue_hook_flash);
    EXPECT_EQ(l->state, LS_CONNECTED);
    EXPECT_EQ(l->current_call, c);
    EXPECT_EQ(armed_ms(line_call_end_timeout_timer, l), -1);
    l->current_call = nullptr;
    l->state = LS_CALL_END;
    line_post_event(l, lue_hook_flash);
    EXPECT_EQ(l->state, LS_CALL_END);
    // Both timers are armed with no delay, so they are due at the next run of the timers. Nothing
    // has been posted yet, which is why the state is still CALL_END. They are cancelled afterwards
    // so that they cannot reach the states set up below.
    EXPECT_EQ(armed_ms(line_hook_off_timer, l), 0);
    EXPECT_EQ(armed_ms(line_hook_on_timer, l), 0);
    line_timer_cancel_all(l);
    line_post_event(l, lne_disconnect);
    EXPECT_EQ(l->state, LS_DIAL_ERROR);

    // HELD: a flash hangs up and lifts.
    l->state = LS_HELD;
    line_post_event(l, lue_hook_flash);
    EXPECT_EQ(l->state, LS_HELD);
    EXPECT_EQ(armed_ms(line_hook_off_timer, l), 0);
    line_timer_cancel_all(l);

    // The fax tone on a line without T.38 changes nothing.
    l->state = LS_CONNECTED;
    l->current_call = c;
    l->t38 = 0;
    // The pointer is kept to compare with: a switch to fax would need a re-INVITE, and with it a
    // new transaction.
    osip_transaction_t *reinvite = c->reinvite_trans;
    line_post_event(l, lue_t38);
    EXPECT_EQ(l->state, LS_CONNECTED);
    EXPECT_EQ(c->reinvite_trans, reinvite);
    call_destroy(c);
    l->current_call = nullptr;

    // An incoming call while dialling rings.
    l->state = LS_DIAL;
    l->ring_type = 1;
    texts();
    line_post_event(l, lne_call_in);
    EXPECT_EQ(l->state, LS_RINGING);
    got = texts();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "idle");
    EXPECT_EQ(got[2], "rg1");
    EXPECT_EQ(armed_ms(line_incoming_call_noresponse_timeout, l), unanswer_exp);
}

TEST_F(OutgoingCall, AnOfferIsLocalOnlyFromTheWholeHostOfThePublicAddress)
{
    // The phone's public address is 192.0.2.10:5060.
    for (auto [addr, local] : std::vector<std::pair<const char *, bool>>{
             {"192.0.2.10", true}, {"192.0.2.1", false}, {"192.0.2.100", false}, {"192.0.2.10.5", false}}) {
        sdp_message_t *offer = sdp_parse_text(
            strf("v=0\r\no=- 1 1 IN IP4 %s\r\ns=-\r\nc=IN IP4 %s\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n", addr, addr)
                .c_str());
        ASSERT_NE(offer, nullptr);
        EXPECT_EQ(call_offer_is_local(ph, offer), local) << addr;
        sdp_message_free(offer);
    }
    EXPECT_FALSE(call_offer_is_local(ph, nullptr));
}

TEST_F(OutgoingCall, RingingAndEarlyMediaKeepTheFarEndsSdp)
{
    call *c = placed("<sip:1002@proxy.example>");
    texts();
    // A 100 says nothing about the far end and changes neither the state nor the texts. The 180
    // moves the line on and starts the ringing tone; its To tag also gives the call its dialog.
    ict_status_1xx_received(0, c->invite_trans, answer(c->invite_trans, 100));
    EXPECT_EQ(l->state, LS_DIALING);
    ict_status_1xx_received(0, c->invite_trans, answer(c->invite_trans, 180));
    EXPECT_EQ(l->state, LS_REMOTE_RINGING);
    EXPECT_EQ(texts(), (std::vector<std::string>{"wt"}));
    ASSERT_NE(c->dialog, nullptr);
    osip_message_t *early = answer(c->invite_trans, 183);
    with_sdp(early, "127.0.0.1");
    // With this setting the phone makes the ringing tone itself. The 183 still has its SDP stored
    // and moves the state on, but no early media starts and no text follows, since the tone is
    // already on.
    gi_virtual_rb_tone = 1;
    ict_status_1xx_received(0, c->invite_trans, early);
    gi_virtual_rb_tone = 0;
    EXPECT_EQ(l->state, LS_REMOTE_IN_PROG);
    ASSERT_NE(c->remote_sdp, nullptr);
    EXPECT_STREQ(sdp_message_c_addr_get(c->remote_sdp, -1, 0), "127.0.0.1");
    EXPECT_EQ(c->early_media, 0);  // vrb: the phone rings back itself
    EXPECT_TRUE(texts().empty());
}

TEST_F(OutgoingCall, AnswerWithoutSdpIsAcknowledgedEndedAndRefused)
{
    call *c = placed("<sip:1002@proxy.example>");
    texts();
    // A 200 opens a dialog even when it has no SDP to talk by. It cannot simply be ignored, so the
    // phone ends it with a BYE and shows the line as busy.
    ict_status_2xx_received(0, c->invite_trans, answer(c->invite_trans, 200));
    EXPECT_EQ(l->current_call, nullptr);
    EXPECT_EQ(l->state, LS_REMOTE_BUSY);
    EXPECT_EQ(sent("BYE").size(), 1u);
    EXPECT_EQ(acc->inv_trans, nullptr);
}

TEST_F(OutgoingCall, AnswerHoldingAtOnceLeadsToHeldOnDialing)
{
    call *c = placed("<sip:1002@proxy.example>");
    osip_message_t *ok = answer(c->invite_trans, 200);
    with_sdp(ok, "0.0.0.0");
    ict_status_2xx_received(0, c->invite_trans, ok);
    EXPECT_EQ(l->state, LS_HELD_ON_DIALING);
    EXPECT_EQ(l->current_call, c);
    // The final answer has finished the INVITE, so the call no longer refers to it although it
    // goes on.
    EXPECT_EQ(c->invite_trans, nullptr);
}

TEST_F(OutgoingCall, CancelWaitsForAProvisionalAnswerAndEndsACrossingAnswer)
{
    call *c = placed("<sip:1002@proxy.example>");
    // Kept because the line lets go of the call at the hang-up, and from then on the transaction
    // is the key by which the answers find it.
    osip_transaction_t *tr = c->invite_trans;
    texts();
    line_post_event(l, lue_hook_off);
    EXPECT_EQ(l->state, LS_IDLE);
    EXPECT_EQ(l->current_call, nullptr);
    std::vector<std::string> got = texts();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], "idle");
    // SIP allows a CANCEL only after a provisional answer. The line is free at once, while the
    // cancelled call waits in the background until the 180 arrives and sends it then.
    EXPECT_TRUE(sent("CANCEL").empty()) << "a CANCEL before any provisional answer";
    EXPECT_EQ(cancelled_call_by_transaction(tr), c);
    ict_status_1xx_received(0, tr, answer(tr, 180));
    EXPECT_EQ(sent("CANCEL").size(), 1u);
    EXPECT_EQ(l->state, LS_IDLE) << "the line left the call";
    // This 200 has crossed the CANCEL on its way. The far end believes it is in a call, so it must
    // be ended by a BYE, and only then is the waiting call forgotten.
    osip_message_t *ok = answer(tr, 200);
    with_sdp(ok, "127.0.0.1");
    ict_status_2xx_received(0, tr, ok);
    EXPECT_EQ(sent("BYE").size(), 1u);
    EXPECT_EQ(cancelled_call_by_transaction(tr), nullptr);
}

TEST_F(OutgoingCall, LineHandlersOfTheAttempt)
{
    // A time above zero makes the ringing state arm the timer that gives up on an unanswered call,
    // here after 20 seconds. It is set back to 0 before the hook flash below.
    gi_caller_drop_call_exp = 20000;
    call *c = placed("<sip:1002@proxy.example>");
    (void)c;
    texts();
    line_post_event(l, lne_remote_ringing);
    EXPECT_EQ(texts(), (std::vector<std::string>{"wt"}));
    EXPECT_EQ(armed_ms(lne_caller_drop_call_timer, l), 20000);
    line_post_event(l, lne_caller_drop_timeout);
    EXPECT_EQ(l->state, LS_CALL_END);
    std::vector<std::string> got = texts();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0], "display CALL END");
    EXPECT_EQ(got[1], "bz");
    gi_caller_drop_call_exp = 0;

    // Hook flash while ringing: hang-up, then a fresh lift.
    l->state = LS_REMOTE_RINGING;
    line_post_event(l, lue_hook_flash);
    EXPECT_EQ(armed_ms(line_hook_off_timer, l), 0);
    EXPECT_EQ(armed_ms(line_hook_on_timer, l), 0);
}

TEST_F(OutgoingCall, IdleAndDialTexts)
{
    struct row {
        int state, event;
        std::vector<std::string> want;
        int next;
    };
    // In this state machine lue_hook_on is the lift of the receiver and lue_hook_off the hang-up:
    // the first takes an idle line to the dial tone, the second takes it back to idle.
    for (const row &r : std::vector<row>{
             {LS_IDLE, lue_hook_on, {"dial", "dl"}, LS_DIAL},
             {LS_DIAL, lue_hook_off, {"ss", "idle", "SCRI", "LED:OFF"}, LS_IDLE},
             {LS_DIAL, lne_disconnect, {"RSIP", "idle", "bz"}, LS_DIAL_ERROR},
             {LS_DIAL_ERROR, lne_connect, {"SVRD", "dial", "dl"}, LS_DIAL},
             {LS_IDLE_ERROR, lue_hook_on, {"idle", "bz"}, LS_DIAL_ERROR},
         }) {
        l->state = r.state;
        texts();
        line_post_event(l, r.event);
        std::vector<std::string> got = texts();
        // Only the leading texts are compared, and further ones may follow. A list that is too
        // short is not filled up, so it still fails the comparison.
        got.resize(std::min(got.size(), r.want.size()));
        EXPECT_EQ(got, r.want) << line_event_name(r.event) << " in " << line_state_name(r.state);
        EXPECT_EQ(l->state, r.next) << line_event_name(r.event);
    }
}

// A vgw client that records the events it is asked to send.
struct recorded_event {
    uint8_t type;
    int session;
    uint32_t value;
    std::string data;
};
std::vector<recorded_event> g_events;
int record_send_event(vgwcli *, uint8_t type, int session, uint32_t value, uint16_t len, const void *data)
{
    // The length is passed along because the data is binary and need not end in a zero byte.
    g_events.push_back({type, session, value, std::string(static_cast<const char *>(data), len)});
    return -1;  // a failed send is logged, not reported
}

TEST_F(OutgoingCall, KeysInACallGoOutByTheDtmfMode)
{
    vgwcli_ops ops{};
    ops.send_event = record_send_event;
    vgwcli cli{};
    cli.ops = &ops;
    // The client lives on this test's stack, so the line must let go of it before the test
    // returns.
    l->vgwcli = &cli;
    call *c = call_with_dialog("agent_call_ok", true);
    c->session = 0;
    c->channel = 1;
    c->dtmf_pt = 101;
    l->state = LS_CONNECTED;
    agent_set_text(&l->dial_number, "1002");
    struct row {
        int mode;
        const char *keys;
        size_t events, infos;
    };
    size_t infos = 0;
    // Mode 1 sends the key through the gateway client, modes 2 and 3 send it as an INFO in two
    // different formats, and mode 0 sends nothing. A text with a character that is not a key is
    // dropped whole, so "5x" does not send its 5.
    for (const row &r : std::vector<row>{{1, "5", 1, 0}, {2, "5", 0, 1}, {3, "5", 0, 1}, {0, "5", 0, 0},
                                         {2, "5x", 0, 0}, {1, "5x", 0, 0}}) {
        gi_outband_dtmf_type = r.mode;
        g_events.clear();
        agent_set_text(&l->input, r.keys);
        // The log is searched for the digit itself. The number set above has no 5 in it, so it
        // could not be mistaken for the key.
        testing::internal::CaptureStderr();
        line_post_event(l, lue_input);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log.find('5'), std::string::npos) << "the key reached the log: " << log;
        EXPECT_EQ(g_events.size(), r.events) << r.mode << " " << r.keys;
        if (r.events) {
            EXPECT_EQ(g_events[0].type, 6);
            EXPECT_EQ(g_events[0].value, 1u);
            // The first byte is 0x65, which is 101, the payload type set on the call, and the key
            // follows as a character. The literal is split because the hex escape would otherwise
            // take the 5 as one more digit.
            EXPECT_EQ(g_events[0].data, std::string("\x65" "5", 2));
        }
        std::vector<osip_message_t *> info = sent("INFO");
        EXPECT_EQ(info.size(), infos + r.infos) << r.mode << " " << r.keys;
        if (info.size() > infos) {
            osip_message_t *m = info.back();
            osip_body_t *body = static_cast<osip_body_t *>(osip_list_get(&m->bodies, 0));
            ASSERT_NE(body, nullptr);
            osip_content_type_t *ct = osip_message_get_content_type(m);
            std::string type = strf("%s/%s", ct->type, ct->subtype);
            if (r.mode == 2) {
                EXPECT_EQ(type, "application/dtmf-relay");
                EXPECT_EQ(std::string(body->body, body->length), "Signal=5\r\nDuration=160\r\n");
            } else {
                EXPECT_EQ(type, "audio/telephone-event");
                ASSERT_EQ(body->length, 4u);
                EXPECT_EQ(static_cast<uint8_t>(body->body[0]), 5);  // event 5
            }
        }
        // INFO requests of earlier rows stay in the list, so each row is measured against the
        // count the row before has left.
        infos = info.size();
        EXPECT_STREQ(l->dial_number, "1002") << "keys went into the dialled number";
        EXPECT_EQ(l->state, LS_CONNECTED);
    }
    l->vgwcli = nullptr;
}

} // namespace

namespace {

TEST_F(OutgoingCall, RedirectsAreBoundedAndNeverRepeatATarget)
{
    redirect_start(l, nullptr);
    // The second argument is the target that sent us on, the third is where it points. Each call
    // that is allowed also adds to the history kept for the line since redirect_start.
    EXPECT_FALSE(redirect_allowed(l, "1002@proxy:5060", "1002@proxy:5060")) << "back to the target itself";
    for (int i = 0; i < CALL_MAX_REDIRECTS; i++)
        EXPECT_TRUE(redirect_allowed(l, nullptr, strf("%d@host:5060", i).c_str())) << i;
    EXPECT_FALSE(redirect_allowed(l, nullptr, "new@host:5060")) << "a sixth redirect";
    // Starting anew clears both the count and the targets seen, so the line is not held to the
    // redirects of an earlier call.
    redirect_start(l, nullptr);
    EXPECT_TRUE(redirect_allowed(l, "1002@proxy:5060", "0@host:5060"));
    // The step before recorded the target it came from as well as the one it went to. Going back
    // to the first is therefore refused, which breaks a loop between two servers long before the
    // limit.
    EXPECT_FALSE(redirect_allowed(l, "0@host:5060", "1002@proxy:5060")) << "a target tried before";
    EXPECT_FALSE(redirect_allowed(l, nullptr, nullptr));

    osip_uri_t *uri = nullptr;
    osip_uri_init(&uri);
    ASSERT_EQ(osip_uri_parse(uri, "sip:1002@Host.Example;transport=udp"), 0);
    // The key makes different spellings of one target equal: the host is in lower case, a missing
    // port becomes 5060 and parameters such as transport are left out.
    EXPECT_EQ(uri_target_key(uri), "1002@host.example:5060");
    osip_uri_free(uri);
}

} // namespace
