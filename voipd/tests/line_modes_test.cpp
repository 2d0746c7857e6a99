// The operation modes' handlers inside the test process: mode 4 answers
// unheard only the softswitch's calls, mode 5's refused hold brings the
// held call back, and the handlers that transfer hand the right values to
// the transfer steps.
#include "line_fixture.h"

#include "calls/call_sip.h"
#include "calls/line_modes.h"
#include "calls/state.h"
#include "runtime/srvtrans.h"
#include "sockaddr.h"

namespace {

// Turns "ip:port" into the address a datagram would have come from. Text that does not parse fails
// the test, with the text in the message.
sockaddr_in source(const std::string &ip_port)
{
    sockaddr_in from{};
    socklen_t len = sizeof from;
    EXPECT_EQ(sock_aton(ip_port.c_str(), reinterpret_cast<sockaddr *>(&from), &len), 0) << ip_port;
    return from;
}

// A line with incoming calls built by hand. The server transactions behind them belong to the
// fixture, not to the calls.
class LineModes : public LineFixture {
protected:
    // Copied when the fixture is constructed, before a test can replace a step, so TearDown can
    // put the real steps back.
    const transfer_steps own_steps = line_transfer_steps;

    void TearDown() override
    {
        line_transfer_steps = own_steps;
        for (osip_transaction_t *tr : transactions) {
            // The transport's note of the source goes first, while the transaction it refers to
            // still exists; then the transaction leaves the stack's lists and is freed. The base
            // TearDown comes last, since all of this still uses ast_app.
            srvtrans_ended(ast_app.transport.servers, tr);
            osip_remove_transaction(ast_app.osip, tr);
            osip_transaction_free(tr);
        }
        LineFixture::TearDown();
    }
    // An incoming call on the line whose INVITE came in a datagram from
    // `source`, its top Via (10.0.0.5:5062) with or without rport; the
    // transport notes the source and fixes the Via.
    call *incoming_from(const char *source_ip, int source_port, bool rport)
    {
        std::string text = vt::sip_message("agent_call_in", {});
        // A replacement of length 0 is an insertion, so the Via reads "rport;branch=...".
        if (rport)
            text.replace(text.find("branch=z9hG4bK-in1"), 0, "rport;");
        osip_message_t *inv = vt::parse(text);
        // oSIP fills in the port only where the Via has an rport parameter; without one the Via
        // keeps 5062 whatever port the datagram came from.
        osip_message_fix_last_via_header(inv, source_ip, source_port);
        osip_transaction_t *tr = nullptr;
        EXPECT_EQ(osip_transaction_init(&tr, IST, ast_app.osip, inv), 0);
        osip_transaction_set_your_instance(tr, &ast_app);
        tr->orig_request = inv;  // as the stack does on the INVITE's arrival
        // Keeps the datagram's own address with the transaction, which lets the mode's handler
        // judge the caller by more than the Via.
        srvtrans_opened(ast_app.transport.servers, tr, source(std::string(source_ip) + ":" + std::to_string(source_port)),
                        false, 0);
        transactions.push_back(tr);
        // The call is wired up as the line's current one, so that lne_call_in can be posted
        // straight away.
        call *c = call_create(l);
        c->alias = acc;
        c->contact = num;
        c->invite_trans = tr;
        l->current_call = c;
        l->current_alias = acc;
        return c;
    }
    // Every transaction made by incoming_from, freed in TearDown. A test that destroys its call
    // must first clear invite_trans, so that this vector stays the one owner.
    std::vector<osip_transaction_t *> transactions;
};

TEST_F(LineModes, IdleInHeldAnswersTheProxysCallUnheardAndRingsAStrangers)
{
    agent_set_text(&acc->s_proxy, "10.0.0.5:5062");
    // Replaces the global handle that line_post_event works with; LineFixture::TearDown puts the
    // default one back.
    line_state_handle = line_handle_for_mode(4);
    struct source_case {
        const char *ip;
        int port;
        bool rport;
        int32_t state;
        bool rings;
    };
    // Without rport the Via still names the proxy's port: only the
    // datagram's own source tells.
    for (const source_case &c : std::vector<source_case>{{"10.0.0.5", 5062, true, LS_CONNECTED, false},
                                                         {"10.0.0.77", 5062, true, LS_RINGING, true},
                                                         {"10.0.0.5", 5999, true, LS_RINGING, true},
                                                         {"10.0.0.5", 5999, false, LS_RINGING, true},
                                                         {"10.0.0.5", 5062, false, LS_CONNECTED, false}}) {
        SCOPED_TRACE(std::string(c.ip) + ":" + std::to_string(c.port) + (c.rport ? " rport" : ""));
        // Each case starts again from the held idle state, as the case before left the line
        // connected or ringing.
        l->state = LS_IDLE_IN_HELD;
        call *in = incoming_from(c.ip, c.port, c.rport);
        // Empties the send queue, so that sent holds only what the event itself produces.
        texts();
        line_post_event(l, lne_call_in);
        EXPECT_EQ(l->state, c.state);
        std::vector<std::string> sent = texts();
        // A text beginning with "rg" counts as ringing; the rest of the text does not matter here.
        bool rang = std::any_of(sent.begin(), sent.end(), [](const std::string &t) { return t.rfind("rg", 0) == 0; });
        EXPECT_EQ(rang, c.rings) << testing::PrintToString(sent);
        osip_transaction_t *tr = in->invite_trans;
        // Checks the other half of the choice: a call that does not ring must have its answer
        // waiting as an event on the transaction, and a ringing one must have none.
        EXPECT_EQ(osip_list_size(&tr->transactionff->queue) > 0, !c.rings) << "the 200 queued on the INVITE";
        // Detached before call_destroy because the fixture still frees the transaction.
        // current_call is cleared as well, or the line would point to a destroyed call.
        in->invite_trans = nullptr;
        l->current_call = nullptr;
        call_destroy(in);
    }
}

// New calls of an account with a server come only from the addresses of
// its server, proxy or outbound proxy (any port), registered or not (a
// lapsed registration opens nothing); without a server, from anyone.
TEST_F(LineModes, NewCallsOfAnAccountWithAServerComeOnlyFromItsServers)
{
    struct source_case {
        const char *server;
        int32_t state;
        const char *ip;
        int port;
        bool taken;
    };
    agent_set_text(&acc->s_proxy, "10.0.0.5:5062");
    // Given without a port, unlike the proxy; both are matched by address alone.
    agent_set_text(&acc->s_outbound_proxy, "10.0.0.6");
    for (const source_case &c : std::vector<source_case>{{"10.0.0.4:5060", ALIAS_REGISTERED, "10.0.0.4", 5060, true},
                                                         {"10.0.0.4:5060", ALIAS_REGISTERED, "10.0.0.4", 40000, true},
                                                         {"10.0.0.4:5060", ALIAS_REGISTERED, "10.0.0.5", 5062, true},
                                                         {"10.0.0.4:5060", ALIAS_REGISTERED, "10.0.0.6", 5060, true},
                                                         {"10.0.0.4:5060", ALIAS_REGISTERED, "10.0.0.77", 5060, false},
                                                         {"10.0.0.4:5060", ALIAS_UNREGISTERED, "10.0.0.77", 5060, false},
                                                         {"10.0.0.4:5060", ALIAS_UNREGISTERING, "10.0.0.77", 5060, false},
                                                         {"10.0.0.4:5060", ALIAS_UNREGISTERED, "10.0.0.4", 5060, true},
                                                         {"", ALIAS_REGISTERED, "10.0.0.77", 5060, true},
                                                         {"", ALIAS_UNREGISTERED, "10.0.0.77", 5060, true}}) {
        SCOPED_TRACE(std::string(c.server) + " from " + c.ip);
        agent_set_text(&acc->s_server, c.server);
        acc->i_state = c.state;
        // The check needs only the alias and a source address, so no call or transaction is built.
        sockaddr_in from = source(std::string(c.ip) + ":" + std::to_string(c.port));
        EXPECT_EQ(alias_takes_calls_from(acc, &from), c.taken ? 1 : 0);
    }
}

TEST_F(LineModes, RefusedHoldBringsTheHeldCallBackOrLeavesTheStateItNames)
{
    line_state_handle = line_handle_for_mode(5);
    l->state = LS_HOLDING;
    // With no held call to bring back, the event returns -1 and the line must stay in LS_HOLDING.
    EXPECT_EQ(state_proc_event(line_state_handle, invite_fail, &l->state, l), -1);
    EXPECT_EQ(l->state, LS_HOLDING);
    l->state = LS_DIAL;
    call *held = call_with_dialog("agent_call_ok", true);
    held->status = CALL_HELD;
    // Five seconds ago, which is the 5 at the end of the callstate text expected below.
    held->start_time = time(nullptr) - 5;
    // With no current call, the handler has to take the call from pending_calls.
    l->current_call = nullptr;
    klist_push_back(&l->pending_calls, held);
    texts();
    EXPECT_EQ(state_proc_event(line_state_handle, invite_fail, &l->state, l), 0);
    EXPECT_EQ(l->state, LS_CONNECTED);
    EXPECT_EQ(l->current_call, held);
    // The call is moved, not shared: it becomes current and leaves the pending list.
    EXPECT_EQ(l->pending_calls.count, 0u);
    std::vector<std::string> sent = texts();
    // Looks for the one text among all those sent, so others may stand before or after it.
    EXPECT_TRUE(std::find(sent.begin(), sent.end(), "callstate 2002,,5") != sent.end()) << testing::PrintToString(sent);
}

struct refer_seen {
    std::string target, replaces, request_target;
};
// Global because the refer step is a plain function with no argument of the test's own to write
// through.
refer_seen g_refer;
// Stands in for the step that would send the REFER and reports success. A null argument is kept as
// an empty string, so the fields can be compared directly.
int fake_refer(phone *, call *, const char *target, const char *replaces, const char *request_target)
{
    g_refer = {target ? target : "", replaces ? replaces : "", request_target ? request_target : ""};
    return 0;
}
TEST_F(LineModes, TransferStepsGetTheModesValues)
{
    call *held = call_with_dialog("agent_call_ok", true);
    klist_push_back(&l->pending_calls, held);
    l->current_call = call_create(l);
    // From here on no REFER is sent; TearDown restores the real step.
    line_transfer_steps.refer = fake_refer;
    // A local state is passed instead of l->state, so each event starts from exactly the state
    // given here.
    int32_t state = LS_CONNECTED;
    EXPECT_EQ(state_proc_event(line_handle_for_mode(2), lue_conf, &state, l), 0);
    EXPECT_EQ(state, LS_CONNECTED);
    EXPECT_EQ(l->ct_mode, 2);
    EXPECT_EQ(g_refer.target, "conf_1001");
    EXPECT_EQ(g_refer.replaces, "4242%40192.0.2.10%3Bto-tag%3Dremote1%3Bfrom-tag%3Dlocal1");
    agent_set_text(&ph->sip_proxy, "proxy.example:5070");
    // The # ends the input and is not part of the number: the target below is "1003".
    agent_set_text(&l->input, "1003#");
    state = LS_REFER;
    texts();
    EXPECT_EQ(state_proc_event(line_handle_for_mode(4), lue_input, &state, l), 0);
    EXPECT_EQ(g_refer.target, "1003");
    // In mode 4 the request goes to the phone's proxy, port included, while the target stays the
    // bare number.
    EXPECT_EQ(g_refer.request_target, "proxy.example:5070");
    // The whole list is compared, so the drain before the event is needed to keep earlier texts
    // out.
    EXPECT_EQ(texts(), (std::vector<std::string>{"ss", "display REFERING"}));
}

} // namespace
