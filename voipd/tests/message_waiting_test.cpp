// Message waiting and text messages inside the test process: the reading
// of message-summary bodies, the texts they give, the subscription's
// retry timing, and the "MSG" text of an incoming MESSAGE.
#include "agent_fixture.h"

#include "agent/message_waiting.h"
#include "agent/text_message.h"

namespace {

TEST(MessageSummary, BodiesGiveTheirTextsOnlyWhenReadable)
{
    struct summary_case {
        const char *body;
        int mwi_on;
        int index;      // -1: no "LINE%d" form
        const char *text;
    };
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
        if (read_message_summary(c.body, &waiting, &count) == 0)
            text = mwi_text(waiting, count, c.mwi_on, c.index);
        EXPECT_EQ(text, c.text);
    }
}

TEST(TextMessage, SenderAndIdStayOneFieldEachAndTheBodyKeepsItsLines)
{
    EXPECT_EQ(build_msg_text(-1, "2002", "42", "hello world"), "MSG 2002 42 hello world");
    EXPECT_EQ(build_msg_text(3, "20 02", "4\t2 x", "two\nlines"), "MSG#3 20_02 4_2_x two\nlines");
    EXPECT_EQ(build_msg_text(-1, "a\r\nb", "\x01", "x"), "MSG a__b _ x");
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
    alias_subscribe_ended(acc, 0);  // no answer at all
    EXPECT_EQ(armed_ms(alias_subscriber_timer, acc), 60000);
    acc->subscribe_failures = 29;
    alias_subscribe_ended(acc, 500);
    EXPECT_EQ(armed_ms(alias_subscriber_timer, acc), 3600 * 1000);
    alias_subscribe_ended(acc, 500);
    EXPECT_EQ(acc->subscribe_failures, 30);
    EXPECT_EQ(armed_ms(alias_subscriber_timer, acc), 3600 * 1000) << "stays slow, never hammers";
    alias_subscribe_ended(acc, 200);
    EXPECT_EQ(armed_ms(alias_subscriber_timer, acc), 1800 * 1000);
    EXPECT_EQ(acc->subscribe_failures, 0);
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
    acc->i_state = ALIAS_UNREGISTERED;
    alias_subscriber_timer(acc);
    EXPECT_EQ(armed_ms(alias_subscriber_timer, acc), 5000);
    EXPECT_EQ(acc->sub_trans, nullptr);
}

} // namespace
