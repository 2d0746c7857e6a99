// The predicates with which the SIP handlers pick a line of a group, and
// the line's UI link at its end.
#include "agent_fixture.h"

#include <vector>

#include <fcntl.h>

#include "calls/call.h"
#include "runtime/cmdline.h"
#include "calls/line.h"
#include "links/uitrans.h"

namespace {

// Checks three separate matters on small hand-built objects: which of three lines in a group a
// search predicate picks, whether a destroyed line takes its UI socket out of the agent's list,
// and which Replaces values name a given dialog. The searches go through klist over lines with ids
// 1 to 3 in list order, so an expected id is also a position. The predicates read settings that
// are global to the process, so these are reset both before and after a test.
class Lines : public testing::Test {
protected:
    void SetUp() override
    {
        cmdline_reset_settings();
        // The list holds pointers to members of the fixture and must not own them: TearDown
        // destroys the list first and then each line by itself.
        klist_init(&group_lines, 0, nullptr, nullptr);
        for (int i = 0; i < 3; i++) {
            line_init(&lines[i], nullptr);
            lines[i].id = i + 1;
            klist_push_back(&group_lines, &lines[i]);
        }
    }
    void TearDown() override
    {
        klist_destroy(&group_lines);
        for (line &l : lines)
            line_destroy(&l);
        cmdline_reset_settings();
    }
    // The id of the first line the predicate takes, 0 for none.
    int found(klist_cmp_fn cmp, const void *key = nullptr)
    {
        auto *l = static_cast<line *>(klist_search_ex(&group_lines, key, cmp));
        return l ? l->id : 0;
    }

    line lines[3];
    klist group_lines;
};

TEST_F(Lines, SearchesByState)
{
    struct state_case {
        const char *name;
        std::vector<int> states;
        int user_type;
        klist_cmp_fn cmp;
        int key;
        int line_id;
    };
    const std::vector<state_case> cases = {
        {"idle", {LS_DIAL, LS_IDLE_ERROR, LS_IDLE}, 0, line_search_idle, 0, 3},
        {"idle in held counts as idle", {LS_DIAL, LS_IDLE_IN_HELD, LS_IDLE}, 0, line_search_idle, 0, 2},
        {"user type 2 takes a dialling line", {LS_DIAL, LS_IDLE_ERROR, LS_IDLE}, 2, line_search_idle, 0, 1},
        {"idle or idle-error", {LS_DIAL, LS_IDLE_ERROR, LS_IDLE}, 0, line_search_error_idle, 0, 2},
        {"the default line when idle", {LS_IDLE, LS_IDLE, LS_IDLE}, 0, line_search_default_and_idle, 3, 3},
        {"the default line busy", {LS_IDLE, LS_IDLE, LS_CONNECTED}, 0, match_idle_line_by_id, 3, 0},
    };
    for (const state_case &c : cases) {
        SCOPED_TRACE(c.name);
        gi_user_type = c.user_type;
        for (int i = 0; i < 3; i++)
            lines[i].state = c.states[i];
        // A key of 0 stands for a search without a key and goes in as a null pointer.
        EXPECT_EQ(found(c.cmp, c.key ? &c.key : nullptr), c.line_id);
    }
}

TEST_F(Lines, FewestPendingCallsAndTheFirstOfEqualLines)
{
    struct pending_case {
        std::vector<int> pending;
        int line_id;
    };
    for (const pending_case &c : std::vector<pending_case>{{{1, 1, 2}, 1}, {{2, 1, 1}, 2}, {{1, 1, 0}, 3}}) {
        for (int i = 0; i < 3; i++) {
            // The calls of the row before must go first, or the counts would add up from row to
            // row.
            klist_destroy(&lines[i].pending_calls);
            for (int k = 0; k < c.pending[i]; k++)
                klist_push_back(&lines[i].pending_calls, call_create(&lines[i]));
        }
        line *best = nullptr;
        klist_do(&group_lines, &best, line_search_min_pending);
        ASSERT_NE(best, nullptr);
        EXPECT_EQ(best->id, c.line_id);
    }
}

} // namespace

namespace {

class LineLink : public AgentTree {
protected:
    void SetUp() override { build_tree(); }
};

TEST_F(LineLink, DestroyedLineLeavesNoSocketBehind)
{
    int front_end = harness::unix_dgram_socket(root.at("/tmp/.phonectl0"), true);
    ASSERT_GE(front_end, 0);
    agent_set_text(&l->ui_addr, "/tmp/.phonectl0");
    agent_set_text(&l->ui_cli_addr, "/tmp/.phonectl_cli0");
    ASSERT_EQ(line_connect_ui(l, &ast_app.sockets), 0);
    // Copied now because the line is freed below and the number is still needed to look for it.
    int fd = l->ui_sock;
    auto registered = [&] {
        for (klist_item *n = ast_app.sockets.head; n; n = n->next)
            if (static_cast<ksock *>(n->item)->fd == fd)
                return true;
        return false;
    };
    ASSERT_TRUE(registered());
    klist_destroy(&g->lines);
    EXPECT_FALSE(registered()) << "the socket list still calls back into the freed line";
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the link is closed once, by the line";
    close(front_end);
}

} // namespace

namespace {

TEST(Replaces, NamesOnlyTheDialogWithTheSameCallIdAndSwappedTags)
{
    char call_id[] = "abc@10.0.0.1";
    char local_tag[] = "ours";
    char remote_tag[] = "theirs";
    osip_dialog_t d{};
    d.call_id = call_id;
    d.local_tag = local_tag;
    d.remote_tag = remote_tag;
    call c{};
    c.dialog = &d;
    struct replaces_case {
        const char *value;
        bool named;
    };
    // Both tags are required, while their order, the case of their names and blanks around them
    // make no difference. The to-tag is compared with our local tag, since Replaces is written
    // from the sender's side.
    const std::vector<replaces_case> cases = {
        {"abc@10.0.0.1;to-tag=ours;from-tag=theirs", true},
        {"abc@10.0.0.1;from-tag=theirs;to-tag=ours", true},
        {"abc@10.0.0.1;to-tag=ours;from-tag=theirs;early-only", true},
        {"abc@10.0.0.1 ;To-Tag=ours ;from-tag=theirs", true},
        {"abc@10.0.0.1x;to-tag=ours;from-tag=theirs", false},  // a longer Call-ID is another call
        {"abc@10.0.0;to-tag=ours;from-tag=theirs", false},     // so is a prefix
        {"abc@10.0.0.1;to-tag=theirs;from-tag=ours", false},   // tags the wrong way round
        {"abc@10.0.0.1;to-tag=ours", false},
        {"abc@10.0.0.1;from-tag=theirs", false},
        {"abc@10.0.0.1", false},
        {"", false},
    };
    for (const replaces_case &k : cases) {
        SCOPED_TRACE(k.value);
        EXPECT_EQ(call_named_by_replaces(&c, k.value), k.named);
        EXPECT_EQ(line_search_replaces(&c, k.value) == 0, k.named);
    }
    // A dialog without a remote tag must not be matched by an empty from-tag, as if missing and
    // empty were the same.
    d.remote_tag = nullptr;
    EXPECT_FALSE(call_named_by_replaces(&c, "abc@10.0.0.1;to-tag=ours;from-tag="));
}

} // namespace
