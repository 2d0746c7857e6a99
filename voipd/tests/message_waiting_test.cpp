// Message waiting and text messages inside the test process: the reading
// of message-summary bodies, the texts they give, the subscription's
// retry timing, and the "MSG" text of an incoming MESSAGE.
#include "agent_fixture.h"

#include "agent/message_waiting.h"
#include "agent/text_message.h"

namespace {

// Checks how message-summary bodies become front-end texts, how an incoming MESSAGE is written as
// one text, and how the message-waiting subscription schedules itself. The subscription tests hand
// statuses and answers straight to its handlers and then read the time left on its one timer,
// where -1 means that none is armed. The challenge test also lets the stack send each SUBSCRIBE to
// a local peer, since an answer is handled against the request that went out.
TEST(MessageSummary, BodiesGiveTheirTextsOnlyWhenReadable)
{
    struct summary_case {
        const char *body;
        int mwi_on;
        int index;      // -1: no "LINE%d" form
        const char *text;
    };
    // The number before the slash is the one shown: 2/8 gives MWI2, and 0/4 gives a bare MWI
    // although the body says yes. Without a count line, yes counts as 1. An index of 0 or more
    // gives its LINE text even with mwi_on at 0, whereas an index of -1 needs mwi_on.
    const std::vector<summary_case> cases = {
        {"Messages-Waiting: yes\r\nVoice-Message: 2/8 (0/2)\r\n", 1, -1, "MWI2"},
        {"Messages-Waiting: yes\r\nVoice-Message: 2/8\r\n", 0, -1, ""},
        {"messages-waiting:yes\r\nvoicemail: 3/0\r\n", 1, 2, "LINE2 MWI3"},
        {"Messages-Waiting: yes\r\n", 1, -1, "MWI1"},
        {"Messages-Waiting: yes\r\n", 0, 0, "LINE0 MWI1"},
        {"Messages-Waiting: no\r\n", 1, -1, "MWI"},
        {"Messages-Waiting: yes\r\nVoice-Message: 0/4\r\n", 1, -1, "MWI"},
        {"  \r\nMessage-Account: sip:1001@x\r\n", 1, -1, ""},
        {"Messages-Waiting: yes", 1, -1, ""},                                 // no line feed: not read
        {"Messages-Waiting yes\r\n", 1, -1, ""},                              // no colon: unusable
        {"Messages-Waiting: yes\r\nVoice-Message: 2\r\n", 1, -1, ""},         // no slash: unusable
        {"Voice-Message: 1/0\r\nMessages-Waiting: no\r\n", 1, -1, "MWI1"},   // the count line ends it
    };
    for (const summary_case &c : cases) {
        SCOPED_TRACE(c.body);
        int waiting = 0, count = 0;
        std::string text;
        // A body that cannot be used leaves the text empty, which looks the same as a readable
        // body with the indication switched off.
        if (read_message_summary(c.body, &waiting, &count) == 0)
            text = mwi_text(waiting, count, c.mwi_on, c.index);
        EXPECT_EQ(text, c.text);
    }
}

TEST(TextMessage, SenderAndIdStayOneFieldEachAndTheBodyKeepsItsLines)
{
    EXPECT_EQ(build_msg_text(-1, "2002", "42", "hello world"), "MSG 2002 42 hello world");
    // Fields are parted by blanks, so each blank or control character in the sender and the id
    // becomes an underscore, one for one. The body comes last and can keep its blanks and line
    // feeds.
    EXPECT_EQ(build_msg_text(3, "20 02", "4\t2 x", "two\nlines"), "MSG#3 20_02 4_2_x two\nlines");
    EXPECT_EQ(build_msg_text(-1, "a\r\nb", "\x01", "x"), "MSG a__b _ x");
    // A body of 2000 letters is cut so that the whole text, with its head, has 1023 characters.
    EXPECT_EQ(build_msg_text(-1, "2002", "0", std::string(2000, 'z').c_str()).size(), 1023u);
}

class Subscription : public AgentTree {};

TEST_F(Subscription, FailuresBackOffTenSecondsAStepAndRefusalsEndIt)
{
    build_tree();
    acc->subscribe_expires = 3600;
    for (int i = 1; i <= 5; i++) {
        alias_subscribe_ended(acc, 404);
        EXPECT_EQ(armed_ms(alias_subscriber_timer, acc), i * 10000) << "failure " << i;
    }
    // Status 0 counts as the sixth failure in a row, hence 60 seconds.
    alias_subscribe_ended(acc, 0);  // no answer at all
    EXPECT_EQ(armed_ms(alias_subscriber_timer, acc), 60000);
    // One more failure makes 30. From there the wait is the full subscription time of 3600
    // seconds, and the counter stops at 30.
    acc->subscribe_failures = 29;
    alias_subscribe_ended(acc, 500);
    EXPECT_EQ(armed_ms(alias_subscriber_timer, acc), 3600 * 1000);
    alias_subscribe_ended(acc, 500);
    EXPECT_EQ(acc->subscribe_failures, 30);
    EXPECT_EQ(armed_ms(alias_subscriber_timer, acc), 3600 * 1000) << "stays slow, never hammers";
    // Success clears the failures and renews at half the asked time, 1800 of 3600 seconds.
    alias_subscribe_ended(acc, 200);
    EXPECT_EQ(armed_ms(alias_subscriber_timer, acc), 1800 * 1000);
    EXPECT_EQ(acc->subscribe_failures, 0);
    // These two statuses end the subscription: the timer is removed, not set to a long wait, and
    // the count starts afresh.
    for (int refusal : {403, 405}) {
        acc->subscribe_failures = 3;
        alias_subscribe_ended(acc, refusal);
        EXPECT_EQ(armed_ms(alias_subscriber_timer, acc), -1) << refusal;
        EXPECT_EQ(acc->subscribe_failures, 0);
    }
}

TEST_F(Subscription, AnUnregisteredAccountWaitsAndTheFirstAttemptComesAfterTwoSeconds)
{
    build_tree();
    alias_subscriber(acc, &ast_app.timers);
    EXPECT_EQ(armed_ms(alias_subscriber_timer, acc), 2000);
    // Without a registration the timer asks again after 5 seconds and starts no transaction.
    acc->i_state = ALIAS_UNREGISTERED;
    alias_subscriber_timer(acc);
    EXPECT_EQ(armed_ms(alias_subscriber_timer, acc), 5000);
    EXPECT_EQ(acc->sub_trans, nullptr);
}

// A challenge of the SUBSCRIBE at `nonce`, or a grant of `expires` s.
std::string subscribe_answer(const std::string &status, const std::string &extra)
{
    // The extra headers are pasted in as they are, so each must bring its own line end. The vm7
    // tag in To is the one the test later expects in sub_tag.
    return "SIP/2.0 " + status + "\r\nVia: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bKsub\r\n"
           "From: <sip:1001@home.example>;tag=me\r\nTo: <sip:1001@home.example>;tag=vm7\r\n"
           "Call-ID: 99887766@192.0.2.10\r\nCSeq: 1 SUBSCRIBE\r\n" + extra + "Content-Length: 0\r\n\r\n";
}

std::string challenge(const std::string &nonce, bool stale = false)
{
    return subscribe_answer("401 Unauthorized", "WWW-Authenticate: Digest realm=\"home.example\", nonce=\"" + nonce +
                                                    "\"" + (stale ? ", stale=true" : "") + "\r\n");
}

TEST_F(Subscription, ChallengesAreAnsweredFiveTimesInARowAndANonceOnlyOnceUnlessStale)
{
    build_tree();
    vt::Peer server;  // takes the SUBSCRIBEs
    std::string at = "127.0.0.1:" + std::to_string(server.port());
    agent_set_text(&acc->s_server, at.c_str());
    agent_set_text(&acc->s_proxy, at.c_str());
    // The stack sends each new SUBSCRIBE, which makes it the transaction's
    // request.
    auto sent = [&] { osip_nict_execute(ast_app.osip); };
    struct challenge_case {
        std::vector<std::pair<std::string, bool>> nonces;  // nonce, stale
        int answered;
    };
    // Six fresh nonces run into the limit of five. A repeated nonce without stale means the
    // credentials were refused, so the second case stops after one answer. With stale=true the
    // same nonce is answered once more, which makes two in the third case.
    const std::vector<challenge_case> cases = {
        {{{"n1", false}, {"n2", false}, {"n3", false}, {"n4", false}, {"n5", false}, {"n6", false}}, 5},
        {{{"n1", false}, {"n1", false}}, 1},
        {{{"n1", false}, {"n1", true}, {"n1", false}}, 2},
    };
    for (const challenge_case &c : cases) {
        alias_subscriber_timer(acc);  // a fresh SUBSCRIBE
        ASSERT_NE(acc->sub_trans, nullptr);
        sent();
        int answered = 0;
        for (const auto &[nonce, stale] : c.nonces) {
            osip_transaction_t *before = acc->sub_trans;
            osip_message_t *answer = vt::parse(challenge(nonce, stale));
            owned.push_back(answer);
            alias_subscribe_4xx(before, answer);
            // An answered challenge puts a new transaction in the account, so a changed pointer
            // counts as one answer.
            answered += acc->sub_trans != before;
            sent();
        }
        EXPECT_EQ(answered, c.answered) << c.nonces.size() << " challenges";
        EXPECT_EQ(acc->sub_tag, std::string("vm7"));
    }
    // A grant of 0 s renews at the asked half time, not at once.
    acc->subscribe_expires = 600;
    osip_message_t *grant = vt::parse(subscribe_answer("200 OK", "Expires: 0\r\n"));
    owned.push_back(grant);
    // Half of the 600 seconds asked for is 300000 ms. The finished transaction is also let go,
    // which leaves sub_trans null.
    alias_subscribe_2xx(acc->sub_trans, grant);
    EXPECT_EQ(armed_ms(alias_subscriber_timer, acc), 300000);
    EXPECT_EQ(acc->sub_trans, nullptr);
}

} // namespace
