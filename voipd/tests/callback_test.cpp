// The SIP stack's send and kill callbacks of the phone agent: finished
// transactions, the follow-up of a REGISTER that ended without a usable
// answer, and the repeats of answers to an INVITE.
#include "agent_fixture.h"

#include "agent/callback.h"
#include "runtime/transport.h"

namespace {

// Lets a test call the callbacks directly, without running the stack: the helpers bring a
// transaction by hand into the state a finished one has, with its request taken off the queue, its
// holder set and an answer attached or left out.
class Callbacks : public AgentTree {
protected:
    void SetUp() override
    {
        build_tree();
        // The gi_ settings are globals that outlive a test, so a value such as the retry interval
        // of 10 set below would otherwise reach the next one.
        cmdline_reset_settings();
    }

    // Builds a REGISTER for the account and starts a client transaction on it. The request stays
    // queued as an event until queued() or a turn of the loop takes it.
    osip_transaction_t *register_transaction()
    {
        osip_message_t *msg = nullptr;
        EXPECT_EQ(build_register_msg(&msg, acc, nullptr, nullptr, nullptr), 0);
        osip_transaction_t *tr = agent_transaction_start(ph, NICT, msg);
        EXPECT_NE(tr, nullptr);
        return tr;
    }

    // A transaction whose last answer is `status` (0: none).
    osip_transaction_t *ended_register(int status)
    {
        osip_transaction_t *tr = register_transaction();
        num->reg_trans = tr;
        osip_message_t *request = queued(tr);
        if (status) {
            osip_message_t *answer = nullptr;
            EXPECT_EQ(build_response_msg(&answer, request, ph, status), 0);
            tr->last_response = answer;
        }
        return tr;
    }

    // A registrar's answer to the REGISTER of the number.
    static osip_message_t *register_answer(int status, const char *extra)
    {
        // `extra` goes in directly before Content-Length, so it has to be empty or whole header
        // lines that each end in CRLF. The caller frees the message.
        return vt::parse(strf("SIP/2.0 %d Answer\r\nVia: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK1\r\n"
                              "From: <sip:1001@home.example>;tag=1\r\nTo: <sip:1001@home.example>;tag=2\r\n"
                              "Call-ID: 99887766@192.0.2.10\r\nCSeq: 2 REGISTER\r\n%sContent-Length: 0\r\n\r\n",
                              status, extra));
    }

    // The request queued on a transaction not yet run by the stack.
    static osip_message_t *queued(osip_transaction_t *tr)
    {
        // Call this once for each transaction: it takes out the one event the start put in. Only
        // the event is freed; the message lives on as the transaction's orig_request, and the
        // caller must not free it.
        auto *evt = static_cast<osip_event_t *>(osip_fifo_get(tr->transactionff));
        osip_message_t *msg = evt->sip;
        tr->orig_request = msg;
        osip_free(evt);
        return msg;
    }
};

TEST_F(Callbacks, FinishedTransactionIsQueuedOnceAfterEveryHolderLetGo)
{
    osip_transaction_t *tr = register_transaction();
    call *current = call_create(l);
    call *pending = call_create(l);
    klist_push_back(&l->pending_calls, pending);
    l->current_call = current;
    num->reg_trans = tr;
    current->invite_trans = tr;
    pending->reinvite_trans = tr;
    acc->sub_trans = acc->bye_trans = acc->inv_trans = tr;

    // The second call must find the transaction already queued and leave the count at 1; a double
    // entry would be freed twice by the loop.
    phone_trans_finish(ph, tr);
    phone_trans_finish(ph, tr);
    EXPECT_EQ(ph->finished_trans.count, 1);
    // Six holders: the number, the current call, a pending call and three fields of the account.
    // One left set would point at freed memory once the loop has emptied the list.
    for (osip_transaction_t *held : {num->reg_trans, current->invite_trans, pending->reinvite_trans, acc->sub_trans,
                                     acc->bye_trans, acc->inv_trans})
        EXPECT_EQ(held, nullptr);
    // The stack ending it later (timer K) does not queue it again.
    kill_transaction(NICT, tr);
    EXPECT_EQ(ph->finished_trans.count, 1);

    // Everything queued in one turn is freed in that turn.
    osip_transaction_t *second = register_transaction();
    osip_transaction_t *third = register_transaction();
    kill_transaction(NICT, second);
    phone_trans_finish(ph, third);
    EXPECT_EQ(ph->finished_trans.count, 3);
    app_run_once(&ast_app, 0);
    EXPECT_EQ(ph->finished_trans.count, 0);
}

TEST_F(Callbacks, RegisterEndingWithoutUsableAnswer)
{
    // In seconds: the silent case below expects 10000 ms from it.
    gi_register_retry_interval = 10;
    l->state = LS_IDLE;

    // A final refusal: that number tries again after 5 s.
    osip_transaction_t *refused = ended_register(503);
    kill_transaction(NICT, refused);
    // This timer belongs to the number, not to the account; the silent case arms the account's own
    // timer instead. armed_ms gives -1 where no timer is armed.
    EXPECT_EQ(armed_ms(contact_register_timer, num), 5000);
    EXPECT_EQ(num->reg_trans, nullptr);
    EXPECT_EQ(acc->i_state, ALIAS_UNREGISTERED);

    // Silence: the account tries again after the retry interval and the
    // lines learn that no account is registered.
    acc->i_state = ALIAS_REGISTERED;
    num->retries = 3;
    osip_transaction_t *silent = ended_register(0);
    kill_transaction(NICT, silent);
    EXPECT_EQ(armed_ms(alias_register_timer, acc), 10000);
    EXPECT_EQ(num->retries, 0);
    EXPECT_EQ(l->state, LS_IDLE_ERROR) << "lne_disconnect posted";

    // Unregistering: nothing is armed again.
    ktimer_reset(&ast_app.timers, alias_register_timer, acc);
    acc->i_state = ALIAS_UNREGISTERING;
    osip_transaction_t *logout = ended_register(0);
    kill_transaction(NICT, logout);
    EXPECT_EQ(armed_ms(alias_register_timer, acc), -1);
    EXPECT_EQ(acc->i_state, ALIAS_UNREGISTERED);
    EXPECT_EQ(ph->finished_trans.count, 3);
}

TEST_F(Callbacks, InviteThatNobodyAnswered)
{
    struct invite_case {
        const char *name;
        int p2p;
        bool reinvite;
        int register_ms;  // -1: not armed
        int state;
        const char *log;
    };
    const std::vector<invite_case> cases = {
        {"the registered account registers again at once", 0, false, 0, ALIAS_UNREGISTERED,
         "remove call's inv trans!"},
        {"peer to peer has no server to register at", 2, false, -1, ALIAS_REGISTERED, "remove call's inv trans!"},
        {"a re-INVITE only lets go of its transaction", 0, true, -1, ALIAS_REGISTERED, "remove call's reinv trans!"},
    };
    for (const invite_case &c : cases) {
        SCOPED_TRACE(c.name);
        gi_p2p = c.p2p;
        acc->i_state = ALIAS_REGISTERED;
        ktimer_reset(&ast_app.timers, alias_register_timer, acc);
        call *cl = c.reinvite ? call_with_dialog("agent_call_ok", true) : call_create(l);
        l->current_call = cl;
        osip_message_t *invite = invite_to("sip:2002@10.0.0.5");
        ASSERT_NE(invite, nullptr);
        osip_transaction_t *tr = agent_transaction_start(ph, ICT, invite);
        ASSERT_NE(tr, nullptr);
        // Called for its effect alone: it empties the queue and sets orig_request, as if the stack
        // had sent the INVITE.
        queued(tr);
        (c.reinvite ? cl->reinvite_trans : cl->invite_trans) = tr;
        acc->inv_trans = tr;
        // The log line tells which of the call's two transaction pointers was let go; both are
        // null at the end in each row, so the pointers alone could not show it.
        testing::internal::CaptureStderr();
        kill_transaction(ICT, tr);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
        EXPECT_EQ(armed_ms(alias_register_timer, acc), c.register_ms);
        EXPECT_EQ(acc->i_state, c.state);
        EXPECT_EQ(cl->invite_trans, nullptr);
        EXPECT_EQ(cl->reinvite_trans, nullptr);
        EXPECT_EQ(acc->inv_trans, nullptr);
        call_destroy(cl);
    }
    gi_p2p = 0;
}

TEST_F(Callbacks, BackupAccountRegistersAtOnceWhenTheFirstGetsNoAnswer)
{
    gi_backup_svr = 1;
    // The backup goes into the group's list with an expiry of its own, 120 s. When the first
    // account gets silence, the backup's timer is armed at 0 ms and its register_expires is 120,
    // the same as its real_expires.
    alias *backup = alias_create(g);
    agent_set_text(&backup->s_server, "backup.example");
    backup->real_expires = 120;
    klist_push_back(&g->aliases, backup);
    osip_transaction_t *silent = ended_register(0);
    kill_transaction(NICT, silent);
    EXPECT_EQ(armed_ms(alias_register_timer, backup), 0);
    EXPECT_EQ(backup->register_expires, 120);
    gi_backup_svr = 0;
}

TEST_F(Callbacks, AnswersToAnInviteAreRepeatedUntilAcknowledged)
{
    osip_event_t *evt = vsip_parse(vt::sip_message("agent_call_in", {}).c_str(),
                                   vt::sip_message("agent_call_in", {}).size());
    ASSERT_NE(evt, nullptr);
    osip_transaction_t *ist = vsip_create_transaction(ast_app.osip, evt);
    ASSERT_NE(ist, nullptr);
    // Has to be attached before osip_ist_execute, which runs callbacks on the transaction.
    // Executing the event also sets orig_request, which the answers below are built from.
    osip_transaction_set_your_instance(ist, &ast_app);
    osip_transaction_add_event(ist, evt);
    osip_ist_execute(ast_app.osip);
    struct repeat_case {
        int status;
        int interval_ms;  // -1: not repeated
    };
    // Only the 180 and the 200 get a resend record. A final refusal such as 486 is repeated by the
    // stack's own server transaction, while the 200 is left to the application, first after 500
    // ms; the 180 goes out again after a minute.
    for (const repeat_case &c : std::vector<repeat_case>{{183, -1}, {486, -1}, {180, 60000}, {200, 500}}) {
        SCOPED_TRACE(c.status);
        osip_message_t *answer = nullptr;
        ASSERT_EQ(build_response_msg(&answer, ist->orig_request, ph, c.status), 0);
        int before = ast_app.transport.resend_list.count;
        EXPECT_EQ(send_msg(ist, answer, const_cast<char *>("127.0.0.1"), port, 0), 0);
        // New records go to the front: when the 200 is sent, the record of the 180 is still in the
        // list, yet the first one has to be armed at 500 ms. In the rows that are not repeated the
        // pointer is not used.
        auto *record = static_cast<resend_msg *>(klist_first(&ast_app.transport.resend_list));
        if (c.interval_ms < 0) {
            EXPECT_EQ(ast_app.transport.resend_list.count, before);
        } else {
            ASSERT_EQ(ast_app.transport.resend_list.count, before + 1);
            EXPECT_EQ(armed_ms(transport_resend, record), c.interval_ms);
        }
        osip_message_free(answer);
    }
    // A 200 to an OPTIONS is not repeated.
    osip_message_t *options = vt::parse(vt::sip_message("options", {{"VOIPD_PORT", std::to_string(port)}, {"N", "1"}}));
    osip_transaction_t *nist = nullptr;
    ASSERT_EQ(osip_transaction_init(&nist, NIST, ast_app.osip, options), 0);
    // No event is run on this transaction, so its request is set by hand. The status is the same
    // 200 as in the last row above; only the transaction type and the method differ.
    nist->orig_request = options;
    osip_transaction_set_your_instance(nist, &ast_app);
    osip_message_t *ok = nullptr;
    ASSERT_EQ(build_response_msg(&ok, options, ph, 200), 0);
    int before = ast_app.transport.resend_list.count;
    EXPECT_EQ(send_msg(nist, ok, const_cast<char *>("127.0.0.1"), port, 0), 0);
    EXPECT_EQ(ast_app.transport.resend_list.count, before);
    osip_message_free(ok);
}

TEST_F(Callbacks, TelephoneEventBodyIsSentWithItsFourBytes)
{
    call *c = call_with_dialog("agent_call_ok", true);
    (void)c;
    osip_message_t *info = nullptr;
    ASSERT_EQ(build_info_msg(&info, l, "audio/telephone-event"), 0);
    // The first byte is 0, so code that treated the body as a C string would send nothing of it.
    // That is why the length 4 is passed along and the text is read with `len` below.
    const char payload[4] = {0, 7, 0, static_cast<char>(0xa0)};
    ASSERT_EQ(vsip_message_set_body2(info, payload, 4), 0);
    osip_message_set_content_length(info, "4");
    char *text = nullptr;
    int len = cal_message_len(info, &text);
    ASSERT_GT(len, 4);
    std::string s(text, len);
    osip_free(text);
    size_t head = s.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos);
    EXPECT_EQ(static_cast<size_t>(len), head + 4 + 4);
    EXPECT_EQ(s.substr(head + 4), std::string(payload, 4));
    // The number is padded on the left: five spaces stand before the 4, so a search with a single
    // space would fail.
    EXPECT_NE(s.find("Content-Length:     4"), std::string::npos);
    osip_message_free(info);
}

} // namespace

namespace {

TEST_F(Callbacks, RefusalsOfARegister)
{
    struct refusal_case {
        const char *name;
        int status;
        const char *extra;     // headers of the answer
        int ignore_409;
        int expires_before;
        int account_timer_ms;  // -1: not armed
        int real_expires;
        bool credentials_dropped;
    };
    // A usable 423 minimum replaces the expiry and registers again at 0 ms: 1800 for a request of
    // 300. An ignored 409 waits half the expiry: 300 s gives 150000 ms, while 5000000 s would give
    // 2500000000 ms, more than an int32 holds, and is held at INT32_MAX.
    const std::vector<refusal_case> cases = {
        {"423 names the minimum", 423, "Min-Expires: 1800\r\n", 0, 300, 0, 1800, false},
        {"423 with only Expires", 423, "Expires: 900\r\n", 0, 300, 0, 900, false},
        {"409 retried at half the expiry", 409, "", 1, 300, 150000, 300, false},
        {"409 of a registration of weeks", 409, "", 1, 5000000, INT32_MAX, 5000000, false},
        {"409 reported", 409, "", 0, 300, -1, 300, false},
        {"404 drops the credentials", 404, "", 0, 300, -1, 300, true},
        // A minimum that is no number, not above the request or above a
        // day ends the attempt: nothing is sent again at once.
        {"423 minimum of 0", 423, "Min-Expires: 0\r\n", 0, 300, -1, 300, false},
        {"423 negative minimum", 423, "Min-Expires: -5\r\n", 0, 300, -1, 300, false},
        {"423 minimum equal to the request", 423, "Min-Expires: 300\r\n", 0, 300, -1, 300, false},
        {"423 minimum of decades", 423, "Min-Expires: 2147483647\r\n", 0, 300, -1, 300, false},
        {"423 minimum that is no number", 423, "Min-Expires: abc\r\n", 0, 300, -1, 300, false},
    };
    for (const refusal_case &c : cases) {
        SCOPED_TRACE(c.name);
        gi_ignore_reg_409 = c.ignore_409;
        acc->real_expires = acc->register_expires = c.expires_before;
        acc->expiry_retries = 0;  // each row a first refusal
        ktimer_reset(&ast_app.timers, alias_register_timer, acc);
        // Credentials are put in place for each row, so a null pointer afterwards means the
        // refusal dropped them; contact_clear_auth at the end removes what a row left.
        osip_www_authenticate_init(&num->sip_www_authen);
        osip_transaction_t *tr = ended_register(0);
        osip_message_t *answer = register_answer(c.status, c.extra);
        alias_register_4xx(tr, answer);
        osip_message_free(answer);
        EXPECT_EQ(armed_ms(alias_register_timer, acc), c.account_timer_ms);
        EXPECT_EQ(acc->real_expires, c.real_expires);
        EXPECT_EQ(num->sip_www_authen == nullptr, c.credentials_dropped);
        contact_clear_auth(num);
    }
    // min_expires is not reset between rows, so the 900 comes from the second row: it replaced the
    // 1800 of the first, and none of the refused minimums after it was stored.
    EXPECT_EQ(acc->min_expires, 900);
    gi_ignore_reg_409 = 0;
}

TEST_F(Callbacks, GrantOfARegisterSetsTheRefresh)
{
    struct grant_case {
        const char *name;
        const char *extra;  // headers of the 200
        int exp_mode;
        int requested;
        int min_expires;
        int refresh_ms;   // -1: none armed
        int real_expires;
        bool registered = true;
    };
    // Normally the refresh comes at half the expiry: 120 s gives 60000 ms. Expiry mode 1 takes 30
    // %: 600 s gives 180000 ms. A grant of 900 below the minimum of 1800 leaves 1800 in force,
    // hence 900000 ms. An unreadable expiry falls back to the requested 300 s, hence 150000 ms.
    const std::vector<grant_case> cases = {
        {"half of a shorter grant", "Expires: 120\r\n", 0, 300, 0, 60000, 120},
        {"expiry mode caps the grant and refreshes at 30 %", "Expires: 600\r\n", 1, 3600, 0, 180000, 600},
        {"a grant below the learnt minimum is not taken", "Expires: 900\r\n", 0, 1800, 1800, 900000, 1800},
        {"a grant of weeks waits as long as a timer can", "Expires: 5000000\r\n", 0, 300, 0, INT32_MAX, 5000000},
        // An expiry that is no decimal number in range counts as not given.
        {"an expiry that is no number", "Expires: abc\r\n", 0, 300, 0, 150000, 300},
        {"an expiry beyond 32 bits", "Expires: 4294967296\r\n", 0, 300, 0, 150000, 300},
        {"a Contact expiry that is no number", "Contact: <sip:1001@192.0.2.10:5060>;expires=abc\r\n", 0, 300, 0,
         150000, 300},
        {"a Contact expiry beyond 32 bits", "Contact: <sip:1001@192.0.2.10:5060>;expires=4294967296\r\n", 0, 300,
         0, 150000, 300},
        // Nothing granted: the attempt failed, no refresh at 0 ms.
        {"a grant of 0", "Expires: 0\r\n", 0, 300, 0, -1, 300, false},
        {"a Contact grant of 0", "Contact: <sip:1001@192.0.2.10:5060>;expires=0\r\n", 0, 300, 0, -1, 300, false},
    };
    for (const grant_case &c : cases) {
        SCOPED_TRACE(c.name);
        gi_exp_mode = c.exp_mode;
        acc->real_expires = acc->register_expires = c.requested;
        acc->min_expires = c.min_expires;
        acc->i_state = ALIAS_UNREGISTERED;
        ktimer_reset(&ast_app.timers, alias_register_timer, acc);
        osip_transaction_t *tr = ended_register(0);
        osip_message_t *answer = register_answer(200, c.extra);
        alias_register_2xx(tr, answer);
        osip_message_free(answer);
        EXPECT_EQ(armed_ms(alias_register_timer, acc), c.refresh_ms);
        EXPECT_EQ(acc->real_expires, c.real_expires);
        EXPECT_EQ(acc->i_state, c.registered ? ALIAS_REGISTERED : ALIAS_UNREGISTERED);
        // A failed attempt keeps its transaction: its end arms the retry.
        EXPECT_EQ(num->reg_trans, c.registered ? nullptr : tr);
        num->reg_trans = nullptr;
    }
    gi_exp_mode = 0;
}

} // namespace

namespace {

using namespace std::chrono_literals;

TEST_F(Callbacks, AnswerGoesWhereTheRequestCameFrom)
{
    // The Via names an address behind a NAT; the answer goes to the
    // datagram's source (received, rport).
    vt::Peer peer;
    peer.send_to(port, vt::sip_message("agent_options_nat", vars(peer)));
    ASSERT_TRUE(run_until([&] { return osip_list_size(&ast_app.osip->osip_nist_transactions) == 1; }, 2000ms));
    auto *nist = static_cast<osip_transaction_t *>(osip_list_get(&ast_app.osip->osip_nist_transactions, 0));
    // The transaction is in the list before the stack has run its event, and orig_request is set
    // only by that run; the answer cannot be built earlier.
    ASSERT_TRUE(run_until([&] { return nist->orig_request != nullptr; }, 2000ms));
    osip_message_t *ok = nullptr;
    ASSERT_EQ(build_response_msg(&ok, nist->orig_request, ph, 200), 0);
    osip_event_t *evt = osip_new_outgoing_sipmessage(ok);
    evt->transactionid = nist->transactionid;
    osip_transaction_add_event(nist, evt);
    ASSERT_TRUE(run_until([&] { return !peer.starting("SIP/2.0 200 OK").empty(); }, 2000ms, {&peer}));
    std::string via = sipcheck::header(peer.starting("SIP/2.0 200 OK")[0].data, "Via");
    EXPECT_NE(via.find("received=127.0.0.1"), std::string::npos) << via;
    EXPECT_NE(via.find("rport=" + std::to_string(peer.port())), std::string::npos) << via;
}

} // namespace
