// The SIP transport on loopback: retransmission timing measured at a UDP
// peer, duplicates answered from the transaction, the spam filter, and
// voipd's own repeats of answers.
#include "voipd_fixture.h"

#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using namespace vt;

// Hands the stack a request of its own, as a new client transaction. The event is only queued
// here: the first copy goes out once the loop runs, so a caller follows up with run_until or
// run_for. The event must carry the transaction's id, as the stack finds the transaction by it.
osip_transaction_t *send_request(const std::string &text, osip_fsm_type_t type)
{
    osip_message_t *msg = parse(text);
    osip_transaction_t *tr = nullptr;
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function that
    // returns the transaction can't do.
    EXPECT_EQ(vsip_transaction_init(&tr, type, ast_app.osip, msg), 0);
    osip_transaction_set_your_instance(tr, &ast_app);
    osip_event_t *evt = osip_new_outgoing_sipmessage(msg);
    evt->transactionid = tr->transactionid;
    osip_transaction_add_event(tr, evt);
    return tr;
}

// Gaps between successive copies, in ms.
std::vector<long> gaps(const std::vector<datagram> &copies)
{
    // n copies give n - 1 gaps. Starting at 1 keeps an empty or single-copy list from being read
    // out of range; both give an empty result.
    std::vector<long> out;
    for (size_t i = 1; i < copies.size(); ++i)
        out.push_back(ms_between(copies[i - 1].at, copies[i].at));
    return out;
}

// Checks the leading gaps and ignores further ones, so a late extra copy does no harm. Each may be
// 120 ms off either way: a wanted 700 passes from 580 to 820. The ASSERT leaves this function, not
// the test that called it.
void expect_gaps(const std::vector<long> &got, const std::vector<long> &want)
{
    ASSERT_GE(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_NEAR(got[i], want[i], 120) << "gap " << i;
}

// Settings for start(): T1 of 700 ms and T2 of 3000 ms, values the expected gaps in the tests
// below are worked out from. The INVITE timeout is set only when given; otherwise the key is left
// out.
std::vector<harness::StoreVar> timer_keys(const char *invite_s = nullptr)
{
    std::vector<harness::StoreVar> v{{"RETRANSMIT_T1", "700"}, {"RETRANSMIT_T2", "3000"}};
    if (invite_s)
        v.push_back({"INVITE_TS_EXP", invite_s});
    return v;
}

class Transport : public Runtime {
protected:
    // `peer` asks OPTIONS, which the handler answers once; the request's text.
    std::string options_answered(Peer &peer);
};

// With T1 700 the gaps are 700, 1400 and 2800; the next doubling would be 5600 and is cut to T2,
// 3000. The fifth copy is thus due 7900 ms after the first, inside the 9 s wait.
TEST_F(Transport, NonInviteCopiesDoubleFromT1UpToT2)
{
    start(timer_keys());
    Peer sink;
    send_request(sip_message("register", vars(sink)), NICT);
    ASSERT_TRUE(run_until([&] { return sink.starting("REGISTER").size() >= 5; }, 9s, {&sink}));
    expect_gaps(gaps(sink.starting("REGISTER")), {700, 1400, 2800, 3000});
}

// T2 is 3000 here, so a gap of 4000 can't come from the configured cap. The two slow gaps take 8 s
// after the second copy, which the second wait of 9 s has to cover.
TEST_F(Transport, ProvisionalAnswerSlowsNonInviteCopiesTo4000)
{
    start(timer_keys());
    Peer sink;
    send_request(sip_message("register", vars(sink)), NICT);
    ASSERT_TRUE(run_until([&] { return sink.starting("REGISTER").size() >= 2; }, 2s, {&sink}));
    sink.send_to(port, sip_message("trying", vars(sink)));
    ASSERT_TRUE(run_until([&] { return sink.starting("REGISTER").size() >= 4; }, 9s, {&sink}));
    // From the provisional answer on (sent right after the second copy),
    // every 4000 ms.
    expect_gaps(gaps(sink.starting("REGISTER")), {700, 4000, 4000});
}

// Copies are due at 0, 700, 2100 and 4900 ms. The next would come at 10500 ms, past the 5 s
// timeout, so the run of 6500 ms sees both the last copy and the end of the transaction.
TEST_F(Transport, InviteCopiesFollowT1AndEndAtTheInviteTimeout)
{
    start(timer_keys("5"));
    Peer sink;
    // Static because the callback is a plain function pointer, and a lambda that captures can't
    // become one. It is reset below as a static keeps its value when the test is repeated in one
    // process.
    static int timeouts;
    timeouts = 0;
    osip_set_message_callback(ast_app.osip, OSIP_ICT_STATUS_TIMEOUT,
                              [](int, osip_transaction_t *, osip_message_t *) { ++timeouts; });
    send_request(sip_message("invite", vars(sink)), ICT);
    run_for(6500ms, {&sink});
    std::vector<datagram> copies = sink.starting("INVITE");
    ASSERT_EQ(copies.size(), 4u) << "sent, then after 700, 1400 and 2800 ms; none after 5 s";
    expect_gaps(gaps(copies), {700, 1400, 2800});
    EXPECT_EQ(timeouts, 1);
}

TEST_F(Transport, ProvisionalAnswerStopsInviteCopies)
{
    start(timer_keys());
    Peer sink;
    send_request(sip_message("invite", vars(sink)), ICT);
    ASSERT_TRUE(run_until([&] { return sink.starting("INVITE").size() >= 2; }, 2s, {&sink}));
    sink.send_to(port, sip_message("ringing", vars(sink)));
    // Without the provisional answer a third copy would come 1400 ms after the second, so 3000 ms
    // of silence is enough to show that copying stopped.
    run_for(3000ms, {&sink});
    EXPECT_EQ(sink.starting("INVITE").size(), 2u);
}

TEST_F(Transport, RouteOptionLeavesRoutesOutOfRequestsAndTheirAcks)
{
    // The first round shows that the Route header is there by default, so its absence in the
    // second round can be put down to the option.
    for (int omit : {0, 1}) {
        start();
        gi_disable_route_field = omit;
        Peer sink;
        send_request(sip_message("invite_routed", vars(sink, omit)), ICT);
        ASSERT_TRUE(run_until([&] { return !sink.starting("INVITE").empty(); }, 1s, {&sink}));
        // For a final answer other than 2xx the client transaction builds and sends the ACK
        // itself. That ACK takes its routes from the INVITE, so the option has to hold for it too.
        sink.send_to(port, sip_message("busy_here", vars(sink, omit)));
        ASSERT_TRUE(run_until([&] { return !sink.starting("ACK").empty(); }, 1s, {&sink}));
        for (const char *method : {"INVITE", "ACK"}) {
            std::string text = sink.starting(method)[0].data;
            EXPECT_EQ(text.find("Route:") == std::string::npos, omit == 1) << "-r " << omit << ":\n" << text;
        }
        // Each round has an app of its own, so it is taken down here and the flag cleared before
        // start() is called again.
        app_destroy(&ast_app);
        started = false;
    }
}

// Global because the callback that sends it can't capture. It has to be filled before the INVITE
// is sent.
std::string busy_answer;

// The peer never sends an ACK, so the server transaction goes on repeating its 486. Copies at 0,
// 700 and 2100 ms fit in the 3 s wait.
TEST_F(Transport, FinalAnswerToAnInviteIsRepeatedFromT1)
{
    start(timer_keys());
    Peer peer;
    busy_answer = sip_message("busy_in", vars(peer));
    osip_set_message_callback(ast_app.osip, OSIP_IST_INVITE_RECEIVED, [](int, osip_transaction_t *tr, osip_message_t *) {
        // The text is parsed anew for each call, since the message passes to the transaction,
        // which frees it in the end.
        osip_event_t *evt = osip_new_outgoing_sipmessage(parse(busy_answer));
        evt->transactionid = tr->transactionid;
        osip_transaction_add_event(tr, evt);
    });
    peer.send_to(port, sip_message("invite_in", vars(peer)));
    ASSERT_TRUE(run_until([&] { return peer.starting("SIP/2.0 486").size() >= 3; }, 3s, {&peer}));
    expect_gaps(gaps(peer.starting("SIP/2.0 486")), {700, 1400});
}

// Counts handler calls apart from answers at the peer: two answers with a count of 1 mean that the
// second one did not come from the handler.
int options_seen;
std::string options_answer;

void answer_options(int, osip_transaction_t *tr, osip_message_t *)
{
    ++options_seen;
    osip_event_t *evt = osip_new_outgoing_sipmessage(parse(options_answer));
    evt->transactionid = tr->transactionid;
    osip_transaction_add_event(tr, evt);
}

// Runs one full exchange and returns the request's exact text, so the caller can send the same
// bytes again and have them taken as a repeat. The wait is for exactly one 200, so the peer must
// not have received one before.
std::string Transport::options_answered(Peer &peer)
{
    options_seen = 0;
    options_answer = sip_message("options_ok", vars(peer));
    osip_set_message_callback(ast_app.osip, OSIP_NIST_OPTIONS_RECEIVED, answer_options);
    std::string request = sip_message("options", vars(peer));
    peer.send_to(port, request);
    EXPECT_TRUE(run_until([&] { return peer.starting("SIP/2.0 200").size() == 1; }, 2s, {&peer}));
    return request;
}

TEST_F(Transport, DuplicateRequestIsAnsweredByItsTransaction)
{
    start();
    Peer peer;
    std::string request = options_answered(peer);
    peer.send_to(port, request);
    ASSERT_TRUE(run_until([&] { return peer.starting("SIP/2.0 200").size() == 2; }, 2s, {&peer}));
    EXPECT_EQ(options_seen, 1);
    // Compared byte for byte: the repeat has to be the stored answer, not a newly built one.
    EXPECT_EQ(peer.got[0].data, peer.got[1].data);
}

// Once answered, the transaction leaves the stack's lists within a second
// (the loop no longer walks it), and a repeat of its request still gets
// the same answer, without reaching the handler, until 64 x T1 have passed.
TEST_F(Transport, FinishedTransactionLeavesTheStackButItsAnswerIsRepeated)
{
    start();
    // From here on the app's time moves only by the advances below, so the entry can't expire
    // while the test waits and the long hold time costs no real waiting.
    app_clock_freeze(true);
    Peer peer;
    std::string request = options_answered(peer);
    app_clock_advance(1000);
    ASSERT_TRUE(run_until([] { return osip_list_size(&ast_app.osip->osip_nist_transactions) == 0; }, 2s));
    // Gone from the stack's list, yet still counted here: this is where the answer for the next
    // repeat comes from.
    EXPECT_EQ(srvtrans_parked(ast_app.transport.servers), 1);
    peer.send_to(port, request);
    ASSERT_TRUE(run_until([&] { return peer.starting("SIP/2.0 200").size() == 2; }, 2s, {&peer}));
    EXPECT_EQ(options_seen, 1);
    EXPECT_EQ(peer.got[0].data, peer.got[1].data);
    // The product is taken in 64 bits. A T1 of 500, for example, gives 32000 ms.
    app_clock_advance(64 * int64_t(retransmit_t1));
    run_for(50ms);
    EXPECT_EQ(srvtrans_parked(ast_app.transport.servers), 0);
    // With the entry expired nothing knows this request any more, so the same bytes start a new
    // transaction and the handler runs a second time.
    peer.send_to(port, request);
    ASSERT_TRUE(run_until([&] { return options_seen == 2; }, 2s, {&peer})) << "a new request after the time";
    app_clock_freeze(false);
}

int byes_seen;

// The same BYE is sent with the filter on and off, then one that doesn't match with it on. This
// shows that the pattern decides, not the method. The callback counts what got past the filter and
// into a transaction.
TEST_F(Transport, SpamFilterDropsWhatItsPatternMatches)
{
    struct cas {
        const char *message;
        int filter;
        int passed_up;
    } table[] = {
        {"bye_rtc", 1, 0},
        {"bye_rtc", 0, 1},
        {"bye_plain", 1, 1},
    };
    start();
    osip_set_message_callback(ast_app.osip, OSIP_NIST_BYE_RECEIVED,
                              [](int, osip_transaction_t *, osip_message_t *) { ++byes_seen; });
    Peer peer;
    int n = 0;
    for (const cas &c : table) {
        gi_spam_filter = c.filter;
        byes_seen = 0;
        peer.send_to(port, sip_message(c.message, vars(peer, ++n)));
        // A fixed run instead of run_until: a dropped message gives no event to wait for.
        run_for(150ms);
        EXPECT_EQ(byes_seen, c.passed_up) << c.message << " filter " << c.filter;
    }
}

TEST_F(Transport, SpamFilterOffLetsAMatchingCancelThrough)
{
    start();
    // The filter is called directly on the text and nothing is sent, so the ports merely fill in
    // the template.
    std::string cancel = sip_message("cancel_sj", {{"SINK_PORT", "5999"}, {"VOIPD_PORT", "5060"}, {"N", "1"}});
    gi_spam_filter = 1;
    EXPECT_EQ(transport_spam_filter(cancel.c_str()), 1);
    gi_spam_filter = 0;
    EXPECT_EQ(transport_spam_filter(cancel.c_str()), 0);
}

// The text looked for before the pattern runs must be in every text the
// pattern matches: a needle taken from an optional part would let spam
// through.
TEST(SpamNeedle, IsInEveryTextThePatternMatches)
{
    // In "ab?cd" the b may be missing, which leaves "cd" as the longest sure run. In "abc+de" one
    // c is certain but more may follow, so the run ends after it: "abc". A ']' placed first in a
    // bracket, or right after '^', is an ordinary member, so "[]x]" ends at the second ']'.
    struct cas {
        const char *pattern;
        const char *matched;  // a text the pattern matches
        const char *needle;
    } table[] = {
        {gs_spam_pattern, "BYE sip:a SIP/2.0\r\nUser-Agent: RTC/1.2\r\n", "RTC/1"},
        {"ab?cd", "acd", "cd"},
        {"xa{0,2}bc", "xbc", "bc"},
        {"ab+*c", "ac", ""},
        {"abc+de", "abcccde", "abc"},
        {"a[]x]bcd|zbcd", "a]bcd", "bcd"},
        {"q[^]x]rs", "qyrs", "rs"},
        {"a(bc)?d", "ad", ""},
        {"ab\\.cd", "ab.cd", ""},
        {"abc|x", "x", ""},
        {"[[:alpha:]]xy", "axy", ""},
    };
    for (const cas &c : table) {
        regex_t re;
        ASSERT_EQ(regcomp(&re, c.pattern, REG_EXTENDED | REG_NOSUB), 0) << c.pattern;
        // Checks the table row itself: a sample that the pattern didn't match would prove nothing
        // about the needle.
        EXPECT_EQ(regexec(&re, c.matched, 0, nullptr, 0), 0) << c.pattern;
        regfree(&re);
        char needle[32];
        transport_spam_needle(c.pattern, needle, sizeof needle);
        EXPECT_STREQ(needle, c.needle) << c.pattern;
        EXPECT_NE(strstr(c.matched, needle), nullptr) << c.pattern;
    }
}

// voipd's own repeats of a 2xx: every 500 ms (on the loop's clock) until
// the ACK of the same dialog and CSeq.
TEST_F(Transport, OwnRepeatsOfAnAnswerStopAtTheMatchingAck)
{
    start();
    Peer peer;
    auto v = vars(peer);
    osip_message_t *ok = parse(sip_message("ok_in", v));
    // Repeat every 500 ms, for 10000 ms at most.
    ASSERT_NE(transport_add_resend(&ast_app, ok, "127.0.0.1", peer.port(), 500, 10000), nullptr);
    // Freed before the first repeat is due, so the resend entry must not depend on this message.
    osip_message_free(ok);
    // Each step goes just past the 500 ms interval and then lets the loop run, which gives one
    // repeat per step. Three steps give three copies: adding the entry sends nothing by itself.
    for (int i = 0; i < 3; ++i) {
        app_clock_advance(501);
        run_for(30ms, {&peer});
    }
    EXPECT_EQ(peer.starting("SIP/2.0 200").size(), 3u);

    v["TO_TAG"] = "other-tag";
    peer.send_to(port, sip_message("ack_in", v));
    run_for(50ms, {&peer});
    app_clock_advance(501);
    run_for(30ms, {&peer});
    EXPECT_EQ(peer.starting("SIP/2.0 200").size(), 4u) << "an ACK of another To tag stops nothing";

    v["TO_TAG"] = "t-in-1";
    peer.send_to(port, sip_message("ack_in", v));
    run_for(50ms, {&peer});
    // The entry has to be gone as well as silent. The 2000 ms that follow would have been room for
    // more repeats, yet the count stays at 4.
    EXPECT_EQ(ast_app.transport.resend_list.count, 0);
    app_clock_advance(2000);
    run_for(30ms, {&peer});
    EXPECT_EQ(peer.starting("SIP/2.0 200").size(), 4u);
}

// The 24 steps of 500 ms cover 12 s, two seconds beyond the deadline. At most 10000 / 500 = 20
// repeats fit; 19 is accepted too, as the one due right at the deadline may or may not go out.
TEST_F(Transport, OwnRepeatsEndAtTheirDeadline)
{
    start();
    Peer peer;
    osip_message_t *ok = parse(sip_message("ok_in", vars(peer)));
    transport_add_resend(&ast_app, ok, "127.0.0.1", peer.port(), 500, 10000);
    osip_message_free(ok);
    for (int i = 0; i < 24; ++i) {
        app_clock_advance(500);
        run_for(5ms, {&peer});
    }
    size_t sent = peer.starting("SIP/2.0 200").size();
    EXPECT_GE(sent, 19u);
    EXPECT_LE(sent, 20u) << "never repeated after 10 s";
}

TEST_F(Transport, CancelStopsTheRepeatsOfItsInvitesAnswer)
{
    start();
    Peer peer;
    auto v = vars(peer);
    std::string ringing = sip_message("ok_in", v);
    // Only the status line changes, so the dialog headers stay those of the same INVITE that the
    // CANCEL names.
    ringing.replace(0, strlen("SIP/2.0 200 OK"), "SIP/2.0 180 Ringing");
    osip_message_t *msg = parse(ringing);
    // The first repeat is due after 60 s, far beyond this test, and the entry lives for 170 s. An
    // empty list at the end is therefore the work of the CANCEL.
    transport_add_resend(&ast_app, msg, "127.0.0.1", peer.port(), 60000, 170000);
    osip_message_free(msg);
    std::string cancel = sip_message("cancel_sj", v);
    // This CANCEL matches the spam pattern and would be dropped before it could stop anything.
    gi_spam_filter = 0;
    peer.send_to(port, cancel);
    run_for(100ms);
    EXPECT_EQ(ast_app.transport.resend_list.count, 0);
    // The entry's timer must go with it, or it would fire later for an entry that no longer
    // exists.
    EXPECT_EQ(klist_first(&ast_app.timers.timers), nullptr);
}

TEST_F(Transport, RepeatedAnswerToOurInviteGetsTheStoredAck)
{
    start();
    Peer peer;
    auto v = vars(peer);
    v["TO_TAG"] = "t-in-1";
    osip_message_t *ack = parse(sip_message("ack_in", v));
    rerecv_msg *rec = transport_add_rerecv(&ast_app, ack, "127.0.0.1", peer.port());
    ASSERT_NE(rec, nullptr);
    osip_message_t *ok = parse(sip_message("ok_in", v));
    // 1 means that the filter has dealt with the message and the stack must not see it. The stored
    // ACK then goes to the address given when it was recorded.
    EXPECT_EQ(transport_rerecv_filter(&ast_app, ok), 1);
    run_for(50ms, {&peer});
    EXPECT_EQ(peer.starting("ACK ").size(), 1u);
    app_clock_advance(10001);
    // Asked right after the clock moves, with no loop run between, so an old record must already
    // count for nothing here.
    EXPECT_EQ(transport_rerecv_filter(&ast_app, ok), 0) << "after 10 s it goes to the stack";
    osip_message_free(ok);
    osip_message_free(ack);
}

TEST_F(Transport, RepeatedInviteWithTheSameTextIsDropped)
{
    start();
    Peer peer;
    std::string text = sip_message("invite_in", vars(peer));
    osip_message_t *first = parse(text);
    // No destination: a repeat of this message is merely dropped, with nothing sent in return.
    ASSERT_NE(transport_add_rerecv(&ast_app, first, nullptr, 0), nullptr);
    osip_message_t *again = parse(text);
    EXPECT_EQ(transport_rerecv_filter(&ast_app, again), 1);
    std::string changed = text;
    // 16 is the length of "Max-Forwards: 70". One changed digit is enough to make the INVITE a
    // different message, which has to go on to the stack.
    changed.replace(changed.find("Max-Forwards: 70"), 16, "Max-Forwards: 69");
    osip_message_t *other = parse(changed);
    EXPECT_EQ(transport_rerecv_filter(&ast_app, other), 0);
    for (osip_message_t *m : {first, again, other})
        osip_message_free(m);
}

// As call control does: the INVITE the stack was given is kept, and a 200
// ends its transaction at once.
int invites_seen;
std::string invite_answer;

void keep_and_answer_invite(int, osip_transaction_t *tr, osip_message_t *)
{
    ++invites_seen;
    // Recorded before the answer is queued. The 200 ends the transaction, and from then on this
    // record is what keeps a repeated INVITE from reaching the handler as a new call.
    transport_add_rerecv(&ast_app, tr->orig_request, nullptr, 0);
    osip_event_t *evt = osip_new_outgoing_sipmessage(parse(invite_answer));
    evt->transactionid = tr->transactionid;
    osip_transaction_add_event(tr, evt);
}

TEST_F(Transport, RepeatedInviteReachesTheStackOnceAfterItsAnswer)
{
    // The Via parameter decides where an answer goes, and so whether it can be sent. The handler
    // must run once in either case: dropping the repeat may not depend on the answer having left.
    struct cas {
        const char *via_param;
        bool answered;
    } table[] = {
        {"", true},
        {";rport", true},
        {";received", false},  // an answer with no destination: not sent
    };
    int n = 0;
    for (const cas &c : table) {
        start();
        Peer peer;
        auto v = vars(peer, ++n);
        std::string invite = sip_message("invite_in", v);
        // Inserted at the end of the first Via line. The answer gets the same parameter below,
        // since it is routed by its own Via and has to mirror the request's.
        invite.insert(invite.find("\r\n", invite.find("Via:")), c.via_param);
        invite_answer = sip_message("ok_in", v);
        invite_answer.insert(invite_answer.find("\r\n", invite_answer.find("Via:")), c.via_param);
        invites_seen = 0;
        osip_set_message_callback(ast_app.osip, OSIP_IST_INVITE_RECEIVED, keep_and_answer_invite);
        peer.send_to(port, invite);
        run_for(150ms, {&peer});
        EXPECT_EQ(peer.starting("SIP/2.0 200").size(), c.answered ? 1u : 0u) << c.via_param;
        peer.send_to(port, invite);
        run_for(100ms, {&peer});
        EXPECT_EQ(invites_seen, 1) << "Via parameters \"" << c.via_param << "\"";
        app_destroy(&ast_app);
        started = false;
    }
}

TEST_F(Transport, DatagramThatCannotBeSentNowWaitsInTheQueue)
{
    start();
    // A local datagram pair refuses a send once its reader falls behind, where UDP on loopback
    // could drop data unnoticed. Non-blocking mode turns that refusal into an error return instead
    // of a hang.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, pair), 0);
    ASSERT_EQ(ksock_register(&ast_app.sockets, pair[0], transport_send, nullptr, nullptr, &ast_app), 0);
    ksock *sock = ksock_find(&ast_app.sockets, pair[0]);
    // Fill the peer's queue until the kernel refuses more.
    std::string data(1000, 'x');
    while (send(pair[0], data.data(), data.size(), 0) > 0) {
    }
    ASSERT_EQ(ksock_send(&ast_app.sockets, pair[0], "held", 4), 0);
    // A full peer is no failure: the call returns 0 and the datagram stays queued.
    EXPECT_EQ(transport_send(sock), 0);
    EXPECT_EQ(sock->send_queue.count, 1) << "kept for the next writable event";
    char buf[2000];
    // Reads out the filler, which makes room for the held datagram and leaves it as the next one
    // to arrive. Its 4 bytes tell it apart from the filler's 1000.
    while (recv(pair[1], buf, sizeof buf, 0) > 0) {
    }
    EXPECT_EQ(transport_send(sock), 0);
    EXPECT_EQ(sock->send_queue.count, 0);
    EXPECT_EQ(recv(pair[1], buf, sizeof buf, 0), 4);
    close(pair[1]);
}

// A scheme that marks what it encodes, and a relay that records what it
// is given.
int mark_encode(const char *data, int len, char *out, int cap)
{
    // The mark takes one byte more than the data: "plain" needs 6. If that doesn't fit, nothing is
    // written and the result is 0.
    if (len + 1 > cap)
        return 0;
    out[0] = '~';
    memcpy(out + 1, data, size_t(len));
    return len + 1;
}
const transport_scheme marking{mark_encode, nullptr};
// Globals again, as the relay's functions are lambdas without captures.
std::vector<std::string> relayed;
int relay_fd;
int relay_token;

TEST_F(Transport, SchemeAppliesToDirectDatagramsAndNotThroughTheRelay)
{
    start();
    Peer peer;
    ast_app.transport.scheme = &marking;
    transport_queue(&ast_app, "plain", 5, "127.0.0.1", peer.port());
    ASSERT_TRUE(run_until([&] { return peer.got.size() == 1; }, 1s, {&peer}));
    EXPECT_EQ(peer.got[0].data, "~plain");

    relay_ops ops{};
    ops.relay_socket_no = [](relay_sock *) { return relay_fd; };
    ops.relay_sendto = [](relay_sock *, const void *data, size_t len, int, const sockaddr *, socklen_t) {
        relayed.emplace_back(static_cast<const char *>(data), len);
        return ssize_t(len);
    };
    ops.relay_get_last_error = [](relay_sock *) { return 0; };
    app_set_relay_ops(&ops);
    // The relay reports the real SIP socket, so the loop has a valid descriptor to wait on.
    relay_fd = ast_app.transport.sip_fd;
    // Merely a non-null handle. The functions above never look behind it, and the int it points to
    // is no relay.
    ast_app.relay = reinterpret_cast<relay_sock *>(&relay_token);
    transport_queue(&ast_app, "through", 7, "127.0.0.1", peer.port());
    ASSERT_TRUE(run_until([&] { return relayed.size() == 1; }, 1s));
    // No '~' in front: the scheme is still set, but data for the relay is passed on as it was
    // queued.
    EXPECT_EQ(relayed[0], "through");
    // Cleared before the app is taken down, so that the token isn't taken for a real relay.
    ast_app.relay = nullptr;
}

// 65507 is the 65535 bytes of an IPv4 packet less 20 for its header and 8 for UDP's. The buffer
// needs at least one byte more to hold the terminator.
TEST_F(Transport, LargestDatagramIsReadWhole)
{
    start();
    Peer peer;
    // 65507 bytes: the largest UDP payload over IPv4.
    // The buffer is filled first so that only the read can put a
    // terminator after the data.
    std::string big(65507, 'a');
    memset(gs_buffer, 'z', sizeof gs_buffer);
    peer.send_to(port, big);
    ASSERT_TRUE(run_until([&] { return gs_buffer[0] == 'a'; }, 2s));
    EXPECT_EQ(std::string(gs_buffer, 65507), big);
    EXPECT_EQ(gs_buffer[65507], 0) << "terminated in place";
}

// Bytes the allocator holds for the program (no figure under ASan, whose
// leak check stands in for it).
size_t heap_in_use()
{
    return mallinfo2().uordblks;
}

TEST_F(Transport, MultipartBodiesLoseNoMemory)
{
    start();
    Peer peer;
    // A part with two Content-Type headers, as found, and in a message
    // that is well-formed otherwise.
    const std::string options = sip_message("options", vars(peer));
    const std::string body = "--b1\r\nContent-Type: text/plain\r\nContent-Type: text/html\r\n\r\nx\r\n--b1--\r\n";
    // Computed from the body, so this message stays well-formed when the body is edited.
    const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
    const std::vector<std::string> datagrams = {
        "E sp:us SIP/\nC: multipart/m;boundary=7a9cbec02ceef655\r\r\n--7a9cbec02ceef655\nContent-Type: "
        "t\rContent-Type:/d\n\n--7a9cbec02ceef655",
        options.substr(0, options.find("Content-Length")) + "Content-Type: multipart/mixed;boundary=b1\r\n" + length +
            "\r\n" + body,
    };
    // The loop runs after every 50 rounds, which is 100 datagrams. Sending them all at once could
    // overflow the socket's receive buffer, and dropped datagrams would never reach the parser
    // under test.
    auto send_all = [&](int times) {
        for (int i = 0; i < times; ++i) {
            for (const std::string &d : datagrams)
                peer.send_to(port, d);
            if (i % 50 == 49)
                run_for(20ms);
        }
        run_for(50ms);
    };
    send_all(50);  // the allocator's and the stack's own first allocations
    size_t before = heap_in_use();
    send_all(1000);
    size_t after = heap_in_use();
    std::cout << "heap in use before " << before << " after " << after << " bytes\n";
    // 1000 rounds of 2 datagrams make 2000, and 2000 x 32 = 64000. The limit of 8000 leaves room
    // for ordinary variation while staying well below that.
    EXPECT_LT(after, before + 8000) << "32 bytes or more per datagram would be 64000";
#if defined(__SANITIZE_ADDRESS__)
    // This form of the check reports leaks and returns non-zero but lets the process go on, so the
    // test can fail in the normal way.
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
    // A multipart body is kept whole, as one body.
    osip_message_t *sip = parse(datagrams[1]);
    ASSERT_NE(sip, nullptr);
    ASSERT_EQ(osip_list_size(&sip->bodies), 1);
    auto *kept = static_cast<osip_body_t *>(osip_list_get(&sip->bodies, 0));
    // Built with the stored length, so the comparison covers the whole body, line ends and closing
    // boundary included.
    EXPECT_EQ(std::string(kept->body, kept->length), body);
    osip_message_free(sip);
}

} // namespace
