// The front end's commands: which event each posts, and the few it
// handles itself.
#include "line_fixture.h"

#include <array>

namespace {

// The fixture does not empty these, so a further test that sends MSG or NTF has to clear them
// before it compares whole vectors.
std::vector<std::string> g_messages, g_notes;
int keep_message(line *, const char *text)
{
    g_messages.push_back(text);
    return 0;
}
int keep_note(line *, const char *text)
{
    g_notes.push_back(text);
    return 0;
}

class UiCommands : public LineFixture {
protected:
    void SetUp() override
    {
        LineFixture::SetUp();
        line_state_handle = &kRecordingHandle;
        l->state = LS_IDLE_ERROR;
        // ui_messages outlives the test, so the sinks found here are kept and put back in
        // TearDown; otherwise later tests would go on writing into this file's vectors.
        saved = ui_messages;
        ui_messages = {keep_message, keep_note};
    }
    void TearDown() override
    {
        ui_messages = saved;
        free(gs_dial_digits);
        gs_dial_digits = nullptr;
        gi_mdebug_p = 0;
        LineFixture::TearDown();
    }
    // Runs one command on the line. g_seen is emptied first, so that a comparison sees this
    // command's events alone. line_ui_command gets a writable, NUL-terminated copy and never the
    // table's literal; an empty text still makes a buffer of one byte.
    void command(const std::string &text)
    {
        g_seen.clear();
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('\0');
        line_ui_command(l, buf.data());
    }
    ui_message_sinks saved{};
};

TEST_F(UiCommands, EachCommandPostsItsEvent)
{
    struct command_case {
        const char *text;
        std::vector<seen_event> events;
        // The same text can stand twice with different switches: ced posts lue_t38 only with t38
        // set, and DISPATCH3 posts lue_keep_wait only with dispatch set.
        int dispatch = 0;
        int t38 = 0;
    };
    const std::vector<command_case> cases = {
        // a command that picks no pending call leaves pending_index alone
        {"hd\n", {{lue_hook_on, 9, ""}}},
        {"hdx", {{lue_hook_on, 9, ""}}},  // a prefix decides
        {"h\n", {{lue_input, 9, "h "}}},  // a lone h is input, its newline a blank
        {"hu\n", {{lue_hook_off, 9, ""}}},
        {"hf3\n", {{lue_hook_flash, 3, ""}}},  // pending_index set before the post
        {"hf\n", {{lue_hook_flash, 0, ""}}},
        {"hf7\n", {{lue_hook_flash, 0, ""}}},
        {":hold\n", {{lue_hold, 9, ""}}},
        {":transfer\n", {{lue_transfer, 9, ""}}},
        {":conf\n", {{lue_conf, 9, ""}}},
        {":logout\n", {{lue_logout, 9, ""}}},
        {":login\n", {{lue_login, 9, ""}}},
        {":btransfer\n", {{lue_blind_transfer, 9, ""}}},
        {":retrieve2\n", {{lue_retrieve, 2, ""}}},
        {":retrieve\n", {{lue_retrieve, 0, ""}}},
        {"ced\n", {}},
        {"ced\n", {{lue_t38, 9, ""}}, 0, 1},
        {"DISPATCH3", {}},
        {"DISPATCH3", {{lue_keep_wait, 9, ""}}, 1},
        {"DISPATCH 1\n", {{lue_keep_hold, 9, ""}}, 1},
        {"DISPATCH5\n", {{lue_hold_answer, 9, ""}}, 1},
        {"DISPATCH9", {}, 1},
        {"DND\n", {{lue_dnd, 9, ""}}},
        {"HWF\n", {{lue_hw_fail, 9, ""}}},
        {"HWOK\n", {{lue_hw_ok, 9, ""}}},
        {"ssack\n", {}},
        {"", {}},
        {"mdebug\n", {}},
        {"1002#\n", {{lue_input, 9, "1002# "}}},
        {"pickup\n", {{lue_input, 9, "pickup "}}},
    };
    for (const command_case &c : cases) {
        SCOPED_TRACE(c.text);
        gi_dispatch = c.dispatch;
        l->t38 = c.t38;
        // 9 is a mark that no command in the table picks: hf3 overwrites it with 3, hf and hf7
        // with 0, and an event that still carries 9 shows that its command left the index alone.
        l->pending_index = 9;
        free(l->input);
        l->input = nullptr;
        command(c.text);
        EXPECT_EQ(g_seen, c.events);
    }
    // mdebug posts no event, so this global is the trace the test looks for; TearDown sets it back
    // to 0.
    EXPECT_EQ(gi_mdebug_p, 1);
    EXPECT_TRUE(texts().empty()) << "commands answer nothing themselves";
}

TEST_F(UiCommands, MessagesKeepTheirNewlinesAndNotesDoNot)
{
    command("MSG 1002\nfirst line\nsecond line\n");
    command("NTF #1 1002 msg-17\n");
    EXPECT_TRUE(g_seen.empty());
    EXPECT_EQ(g_messages, std::vector<std::string>{"1002\nfirst line\nsecond line\n"});
    EXPECT_EQ(g_notes, std::vector<std::string>{"#1 1002 msg-17 "});
}

TEST_F(UiCommands, CallerTextAndFromNumberAreSetClearedOrRefused)
{
    struct from_case {
        const char *text;
        const char *rpid;    // the line's rpid afterwards, none: cleared
        const char *number;  // gs_dial_digits afterwards
    };
    // The cases run in order on one line and build on each other: Front Desk is set again ahead of
    // the quote case so that the refusal has a value to clear, and PNUM 10 01 follows a number
    // that was taken. A refused text thus clears the old value instead of keeping it.
    const std::vector<from_case> cases = {
        {"RPID Front Desk\n", "Front Desk", nullptr},
        {"RPID\n", nullptr, nullptr},
        {"RPID Front Desk\n", "Front Desk", nullptr},
        {"RPID Evil\" <sip:x@y>\n", nullptr, nullptr},  // a quote would end the display name
        {"RPID A\rB\n", nullptr, nullptr},
        {"PNUM 1001\n", nullptr, "1001"},
        {"PNUM\n", nullptr, nullptr},
        {"PNUM +49(30)%41-x.y;z\n", nullptr, "+49(30)%41-x.y;z"},
        {"PNUM 10 01\n", nullptr, nullptr},
        {"PNUM 1001@evil\n", nullptr, nullptr},
        {"PNUM 10%4\n", nullptr, nullptr},
        {"PNUM 10<01>\n", nullptr, nullptr},
    };
    testing::internal::CaptureStderr();
    for (const from_case &c : cases) {
        SCOPED_TRACE(c.text);
        command(c.text);
        EXPECT_TRUE(g_seen.empty());
        // EXPECT_STREQ holds a null pointer equal only to another null, so nullptr in the table
        // demands a cleared value, not an empty string.
        EXPECT_STREQ(l->rpid, c.rpid);
        EXPECT_STREQ(gs_dial_digits, c.number);
    }
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("RPID refused"), std::string::npos) << log;
    EXPECT_NE(log.find("PNUM refused"), std::string::npos) << log;
}

} // namespace
