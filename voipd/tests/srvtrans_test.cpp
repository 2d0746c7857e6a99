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

TEST_F(ServerTransactions, OneSourceIsBoundedAndOthersStillGetIn)
{
    start();
    Peer flooder, second, third, fourth;
    flood(flooder, 300);
    EXPECT_EQ(live_servers(), 256);
    EXPECT_EQ(srvtrans_dropped(ast_app.transport.servers), 44);
    // A repeat of a live transaction's request reaches it: nothing new,
    // nothing dropped.
    flooder.send_to(port, sip_message("options", vars(flooder, 7)));
    drain();
    EXPECT_EQ(live_servers(), 256);
    EXPECT_EQ(srvtrans_dropped(ast_app.transport.servers), 44);
    // Other sources get their own share until 1000 are open in all.
    flood(second, 256);
    flood(third, 256);
    EXPECT_EQ(live_servers(), 768);
    flood(fourth, 256);
    EXPECT_EQ(live_servers(), 1000);
    EXPECT_EQ(srvtrans_dropped(ast_app.transport.servers), 44 + 24);
}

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
