// Server transactions of received requests on loopback: the unanswered
// ones end after 64 x T1, each source's open ones are bounded while the
// accounts' servers, requests inside a call and the CANCEL of an open
// INVITE always get through, and the finished ones leave the stack's
// lists within a second while their answers are still repeated.
#include "voipd_fixture.h"

#include <sys/ioctl.h>

namespace {

using namespace vt;

int live_servers()
{
    return osip_list_size(&ast_app.osip->osip_nist_transactions) +
           osip_list_size(&ast_app.osip->osip_ist_transactions);
}

class ServerTransactions : public Runtime {
protected:
    void bounded(bool answered);
    // Sends `count` requests of `message` with fresh branches from `peer`
    // and runs the loop until every one has been read.
    void flood(Peer &peer, int count, const std::string &message = "options", int first = 0)
    {
        for (int n = first; n < first + count; ++n) {
            peer.send_to(port, sip_message(message, vars(peer, n)));
            if (n % 64 == 63)
                drain();
        }
        drain();
    }
    // Runs the loop until the SIP socket holds nothing more, however slow
    // the machine.
    void drain()
    {
        run_until(
            [this] {
                int pending = 0;
                ioctl(sip_fd, FIONREAD, &pending);
                return pending == 0;
            },
            std::chrono::seconds(10));
        run_for(std::chrono::milliseconds(10));
    }
};

TEST_F(ServerTransactions, UnansweredOnesEndAfter64TimesT1)
{
    start({{"RETRANSMIT_T1", "250"}});
    app_clock_freeze(true);
    Peer peer;
    flood(peer, 3);
    flood(peer, 2, "invite_in", 3);
    ASSERT_EQ(live_servers(), 5);
    app_clock_advance(64 * 250 - 10);
    drain();
    EXPECT_EQ(live_servers(), 5) << "still within the limit";
    app_clock_advance(20);
    drain();
    EXPECT_EQ(live_servers(), 0);
    app_clock_freeze(false);
}

// Answers an OPTIONS from the "options" message with the matching
// "options_ok".
void answer_options(int, osip_transaction_t *tr, osip_message_t *request)
{
    std::string n = std::string(request->call_id->number).substr(strlen("opt-"));
    osip_event_t *evt = osip_new_outgoing_sipmessage(
        parse(sip_message("options_ok", {{"SINK_PORT", tr->topvia->port}, {"N", n}})));
    evt->transactionid = tr->transactionid;
    osip_transaction_add_event(tr, evt);
}

// Sends 300 requests from one source, then 256 from each of three
// others: each source holds 256 at most, all together 1000. Unanswered
// requests hold their transactions; answered ones leave the stack within
// a second, but their kept answers hold the same places until they go.
void ServerTransactions::bounded(bool answered)
{
    start();
    app_clock_freeze(true);
    if (answered)
        osip_set_message_callback(ast_app.osip, OSIP_NIST_OPTIONS_RECEIVED, answer_options);
    auto held = [answered, this] {
        if (answered) {
            app_clock_advance(1000);
            drain();
            EXPECT_EQ(osip_list_size(&ast_app.osip->osip_nist_transactions), 0);
        }
        return live_servers() + srvtrans_parked(ast_app.transport.servers);
    };
    Peer flooder, second, third, fourth, other;
    flood(flooder, 300);
    EXPECT_EQ(held(), 256);
    EXPECT_EQ(srvtrans_dropped(ast_app.transport.servers), 44);
    // A repeat of a live transaction's request reaches it, one of a
    // finished one gets its kept answer: nothing new, nothing dropped. From
    // another source it gets nothing.
    std::string repeat = sip_message("options", vars(flooder, 7));
    flooder.collect();
    flooder.got.clear();
    other.send_to(port, repeat);
    run_for(std::chrono::milliseconds(100), {&flooder, &other});
    EXPECT_TRUE(flooder.got.empty());
    EXPECT_TRUE(other.got.empty());
    flooder.send_to(port, repeat);
    run_for(std::chrono::milliseconds(100), {&flooder});
    EXPECT_EQ(flooder.starting("SIP/2.0 200").size(), answered ? 1u : 0u);
    EXPECT_EQ(held(), 256);
    EXPECT_EQ(srvtrans_dropped(ast_app.transport.servers), 44);
    flood(second, 256);
    flood(third, 256);
    EXPECT_EQ(held(), 768);
    flood(fourth, 256);
    EXPECT_EQ(held(), 1000);
    EXPECT_EQ(srvtrans_dropped(ast_app.transport.servers), 44 + 24);
    app_clock_freeze(false);
}

TEST_F(ServerTransactions, OneSourceIsBoundedAndOthersStillGetIn) { bounded(false); }

TEST_F(ServerTransactions, KeptAnswersHoldTheirPlacesInTheBound) { bounded(true); }

int g_server_port;
int g_in_call;

int trusted(phone *, const sockaddr_in *from) { return ntohs(from->sin_port) == g_server_port; }

call *in_call(phone *, osip_message_t *msg)
{
    osip_generic_param_t *tag = nullptr;
    osip_to_get_tag(msg->to, &tag);
    ++g_in_call;
    return tag && tag->gvalue && strcmp(tag->gvalue, "in-call") == 0 ? reinterpret_cast<call *>(&g_in_call)
                                                                        : nullptr;
}

TEST_F(ServerTransactions, ServersAndCallsAreNeverDropped)
{
    static phone_ops ops{};
    ops.phone_trusted_source = trusted;
    ops.phone_search_call_by_dialog_uas = in_call;
    app_set_phone_ops(&ops);
    start();
    Peer flooder, server;
    g_server_port = server.port();
    flood(flooder, 260);
    ASSERT_EQ(live_servers(), 256);
    // The flooder's requests inside a call pass its bound; its others not.
    for (int n = 1000; n < 1005; ++n) {
        std::string bye = sip_message("bye_in_call", vars(flooder, n));
        flooder.send_to(port, bye);
    }
    flood(flooder, 5, "options", 2000);
    EXPECT_EQ(live_servers(), 261);
    // The account's server is never bounded.
    flood(server, 300);
    EXPECT_EQ(live_servers(), 561);
    EXPECT_EQ(srvtrans_dropped(ast_app.transport.servers), 4 + 5);
}

// A CANCEL reaches the INVITE it cancels however many transactions its
// source holds; one that cancels nothing open is bounded as any request.
TEST_F(ServerTransactions, CancelOfAnOpenInvitePassesTheBound)
{
    start();
    Peer flooder;
    flood(flooder, 1, "invite_in", 900);
    flood(flooder, 300);
    ASSERT_EQ(live_servers(), 256);
    int64_t dropped = srvtrans_dropped(ast_app.transport.servers);
    flood(flooder, 1, "cancel_in", 900);
    EXPECT_EQ(live_servers(), 257);
    flood(flooder, 1, "cancel_in", 901);
    EXPECT_EQ(live_servers(), 257);
    EXPECT_EQ(srvtrans_dropped(ast_app.transport.servers), dropped + 1);
}

} // namespace
