// The table-driven step, the line's default tables against their
// transcription, and events posted to a line from inside its own step.
#include "line_fixture.h"

#include <fstream>
#include <map>
#include <sstream>

#include "calls/line_timer.h"

namespace {

// Names of the handlers run, in order. Comparing the whole vector checks which handler ran and
// also that no other ran beside it.
std::vector<std::string> g_calls;
int g_notified;

int accept_a(void *) { g_calls.push_back("a"); return 0; }
int accept_b(void *) { g_calls.push_back("b"); return 0; }
int refuse(void *) { g_calls.push_back("refuse"); return -1; }
// Points at the state variable of the case being run. The test passes a null argument to the
// handlers, so this is the one way store_and_refuse can reach the state, and it must be set before
// the step.
int32_t *g_state;
// Writes 7 and then refuses. Its row names state 3 as the next, so a final 7 shows that a refusal
// neither applies the row's next state nor puts the old one back.
int store_and_refuse(void *)
{
    g_calls.push_back("store");
    *g_state = 7;
    return -1;
}
void count_notify(void *) { g_notified++; }

// State 1: event 1 twice (the first row wins), event 2 refused, event 3
// stores state 7 and refuses, event 4 stays in state 1. State 2 is listed
// twice: the second row takes the event the first lacks. State 5 has no
// rows.
const state_op state1_ops[] = {
    STATE_OP(1, accept_a, 2), STATE_OP(1, accept_b, 3), STATE_OP(2, refuse, 3),
    STATE_OP(3, store_and_refuse, 3), STATE_OP(4, accept_a, 1), STATE_OP_END,
};
const state_op state2_ops[] = {STATE_OP(1, accept_a, 1), STATE_OP_END};
const state_op state2_more_ops[] = {STATE_OP(2, accept_b, 1), STATE_OP_END};
// A null ops pointer ends the list. State 5 is in no entry, so a step from it must come back as
// ignored.
const state_entry entries[] = {{1, state1_ops}, {2, state2_ops}, {2, state2_more_ops}, {-1, nullptr}};
const state_handle handle = {entries, count_notify};

// Runs one step per case on a fresh state and compares four things: the result, the state left
// behind, the handlers called and the number of notifications. A result of -1 stands for both a
// refused and an ignored event; the recorded calls tell the two apart.
TEST(StateStep, RowsHandlersAndNotify)
{
    struct step_case {
        const char *name;
        int32_t state;
        int event;
        int result;
        int32_t after;
        std::vector<std::string> calls;
        int notified;
    };
    // In the case of the later row, state 2 gets event 2: the first entry for state 2 has only
    // event 1, so the search must go on to the second entry, where accept_b runs and leads to
    // state 1.
    const std::vector<step_case> cases = {
        {"the first row of an event wins", 1, 1, 0, 2, {"a"}, 1},
        {"a refusal keeps the state and skips notify", 1, 2, -1, 1, {"refuse"}, 0},
        {"a state the handler stored survives", 1, 3, -1, 7, {"store"}, 0},
        {"a same-state transition notifies", 1, 4, 0, 1, {"a"}, 1},
        {"an unknown event is ignored", 1, 9, -1, 1, {}, 0},
        {"a later row of the same state", 2, 2, 0, 1, {"b"}, 1},
        {"a state without rows", 5, 1, -1, 5, {}, 0},
    };
    for (const step_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The records are globals and would carry over from the case before.
        g_calls.clear();
        g_notified = 0;
        int32_t state = c.state;
        g_state = &state;
        EXPECT_EQ(state_proc_event(&handle, c.event, &state, nullptr), c.result);
        EXPECT_EQ(state, c.after);
        EXPECT_EQ(g_calls, c.calls);
        EXPECT_EQ(g_notified, c.notified);
    }
}

// Every default state up to LS_HW_FAIL must answer these numbers with -1 and stay as it was. A row
// added for one of them makes this test fail.
TEST(StateStep, UnusedEventNumbersAreIgnoredInEveryLineState)
{
    line l{};
    for (int32_t state = 0; state <= LS_HW_FAIL; state++)
        for (int event : {9, 29, 30, 34, 35, 37, 53, -1}) {
            // The step gets a copy, so each event starts from the same state and the loop counter
            // cannot be moved by a transition.
            int32_t s = state;
            EXPECT_EQ(state_proc_event(&default_line_state_handle, event, &s, &l), -1) << state << " " << event;
            EXPECT_EQ(s, state);
        }
}

// One row of the transcription.
struct table_row {
    std::string state, event, handler, next;
    bool pending;
    bool operator==(const table_row &) const = default;
};

// Reads the text form of the default tables. A line that starts in the first column sets the state
// for the indented rows below it; each row gives event, handler, next state and an optional mark.
// Lines that are empty or start with # are skipped.
std::vector<table_row> transcribed()
{
    std::ifstream in(harness::source_path("voipd/tests/data/default_line_tables.txt"));
    // An ASSERT cannot be used in a function that returns a value. An unreadable file therefore
    // gives an empty list, which the caller's check on the row count catches.
    EXPECT_TRUE(in.good());
    std::vector<table_row> rows;
    std::string text, state;
    while (std::getline(in, text)) {
        if (text.empty() || text[0] == '#')
            continue;
        std::istringstream fields(text);
        if (text[0] != ' ') {
            fields >> state;
            continue;
        }
        table_row r{state, "", "", "", false};
        std::string mark;
        fields >> r.event >> r.handler >> r.next >> mark;
        // A row without a fourth word leaves the mark empty and so counts as not pending.
        r.pending = mark == "pending";
        rows.push_back(r);
    }
    return rows;
}

// Flattens the default tables in the order in which they are listed, stopping at a null ops for
// the entries and at a null handler for the rows. Pending is false throughout, so these rows can
// equal transcribed ones once the pending ones are taken out.
std::vector<table_row> built()
{
    std::vector<table_row> rows;
    for (const state_entry *e = default_line_state_handle.entries; e->ops; e++)
        for (const state_op *op = e->ops; op->handler; op++) {
            const char *state = line_state_name(e->state), *event = line_event_name(op->event),
                       *next = line_state_name(op->next);
            // A number without a name becomes "?", which shows up as a mismatch; a std::string
            // must not be built from a null pointer.
            rows.push_back({state ? state : "?", event ? event : "?", op->handler_name, next ? next : "?", false});
        }
    return rows;
}

// Order is compared too, because the first row of an event wins: two rows for one event in swapped
// order would behave differently.
TEST(LineTables, DefaultTablesAreTheTranscriptionsBuiltRowsInOrder)
{
    std::vector<table_row> want;
    for (const table_row &r : transcribed())
        if (!r.pending)
            want.push_back(r);
    // Guards against a file that was cut short or not read.
    ASSERT_GT(transcribed().size(), 100u);
    std::vector<table_row> have = built();
    // Must stop the test on a mismatch, since the loop below indexes both vectors with one
    // counter.
    ASSERT_EQ(have.size(), want.size());
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_EQ(have[i], want[i]) << "row " << i << ": " << have[i].state << " " << have[i].event << " "
                                    << have[i].handler << " -> " << have[i].next;
    // Addresses are compared: these modes share the default handle itself, not a copy with equal
    // rows.
    EXPECT_EQ(line_handle_for_mode(7), &default_line_state_handle);
    EXPECT_EQ(line_handle_for_mode(0), &default_line_state_handle);
}

// The rows a handle gives one of its states, as text rows.
std::vector<table_row> built_rows(const state_entry *e)
{
    std::vector<table_row> rows;
    for (const state_op *op = e->ops; op->handler; op++) {
        const char *state = line_state_name(e->state), *event = line_event_name(op->event),
                   *next = line_state_name(op->next);
        rows.push_back({state ? state : "?", event ? event : "?", op->handler_name, next ? next : "?", false});
    }
    return rows;
}

// A state that has no key in the second member is expected to run the default rows.
struct mode_transcription {
    std::vector<std::string> states;                          // the entry table
    std::map<std::string, std::vector<table_row>> own;       // the mode's own tables
};

// Reads three kinds of line: "mode" with a number and the states of its entry table, a state name
// in the first column, and indented rows. A line "mode 3 A B" would give mode 3 the states A and B
// in that order. Rows go to the mode and state named last.
std::map<int, mode_transcription> transcribed_modes()
{
    std::ifstream in(harness::source_path("voipd/tests/data/mode_line_tables.txt"));
    EXPECT_TRUE(in.good());
    std::map<int, mode_transcription> modes;
    int mode = 0;
    std::string text, state;
    while (std::getline(in, text)) {
        if (text.empty() || text[0] == '#')
            continue;
        std::istringstream fields(text);
        // Tested before the first-column case, which would otherwise take "mode" for the name of a
        // state.
        if (text.rfind("mode ", 0) == 0) {
            std::string word, name;
            fields >> word >> mode;
            while (fields >> name)
                modes[mode].states.push_back(name);
        } else if (text[0] != ' ') {
            fields >> state;
        } else {
            table_row r{state, "", "", "", false};
            std::string mark;
            fields >> r.event >> r.handler >> r.next >> mark;
            r.pending = mark == "pending";
            modes[mode].own[state].push_back(r);
        }
    }
    return modes;
}

// Leaves out the pending flag. Built rows carry false there, so operator== would reject a pending
// row that has since been built.
bool same_row(const table_row &a, const table_row &b)
{
    return a.state == b.state && a.event == b.event && a.handler == b.handler && a.next == b.next;
}

// Checks each mode's handle against its transcription: the listed states in order, the mode's own
// rows where it has some, and the default rows in the other states.
TEST(LineTables, EveryModeRunsItsOwnTablesAndTheDefaultRowsElsewhere)
{
    std::map<int, mode_transcription> modes = transcribed_modes();
    ASSERT_EQ(modes.size(), 5u);
    std::map<std::string, std::vector<table_row>> defaults;
    // Keyed by name, because the transcription knows states by name only.
    for (const state_entry *e = default_line_state_handle.entries; e->ops; e++)
        defaults[line_state_name(e->state)] = built_rows(e);
    for (auto &[mode, want] : modes) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        const state_handle *h = line_handle_for_mode(mode);
        ASSERT_NE(h, &default_line_state_handle);
        EXPECT_EQ(h->notify, &line_send_state);
        std::vector<std::string> states;
        for (const state_entry *e = h->entries; e->ops; e++) {
            states.push_back(line_state_name(e->state));
            std::vector<table_row> have = built_rows(e);
            auto own = want.own.find(states.back());
            if (own == want.own.end()) {
                // Compared in order, unlike the mode's own rows below. A state the default tables
                // lack yields an empty list here and fails if the mode has rows for it.
                EXPECT_EQ(have, defaults[states.back()]) << states.back() << " runs the default rows";
                continue;
            }
            // Every row built, in any order; a pending row may be absent.
            for (const table_row &r : own->second) {
                bool found = std::any_of(have.begin(), have.end(), [&](const table_row &b) { return same_row(r, b); });
                EXPECT_TRUE(found || r.pending) << r.state << " " << r.event << " " << r.handler;
            }
            // The opposite direction: the loop above finds rows that are absent, this one finds
            // rows that were added without being transcribed.
            for (const table_row &b : have)
                EXPECT_TRUE(std::any_of(own->second.begin(), own->second.end(),
                                        [&](const table_row &r) { return same_row(r, b); }))
                    << "row not in the mode's table: " << b.state << " " << b.event << " " << b.handler;
        }
        EXPECT_EQ(states, want.states);
    }
}

class LineSteps : public LineFixture {};

std::vector<std::string> g_order;
line *g_line;
// Posts a second event while its own step is still running. If that event were handled at once,
// "inner" would stand between the two entries.
int outer(void *)
{
    g_order.push_back("outer begins");
    line_post_event(g_line, lne_refresh);
    g_order.push_back("outer ends");
    return 0;
}
int inner(void *)
{
    g_order.push_back("inner");
    return 0;
}
const state_op nested_ops[] = {STATE_OP(lne_connect, outer, LS_IDLE), STATE_OP_END};
const state_op idle_ops[] = {STATE_OP(lne_refresh, inner, LS_IDLE), STATE_OP_END};
// Only LS_IDLE has a row for lne_refresh. Run in the old state LS_IDLE_ERROR, the deferred event
// would find no row and inner would not be called.
const state_entry nested_entries[] = {{LS_IDLE_ERROR, nested_ops}, {LS_IDLE, idle_ops}, {-1, nullptr}};
const state_handle nested_handle = {nested_entries, nullptr};

TEST_F(LineSteps, EventPostedInsideAStepRunsAfterItInTheStateItLeft)
{
    g_line = l;
    g_order.clear();
    line_state_handle = &nested_handle;
    l->state = LS_IDLE_ERROR;
    testing::internal::CaptureStderr();
    line_post_event(l, lne_connect);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_order, (std::vector<std::string>{"outer begins", "outer ends"}));
    EXPECT_EQ(l->state, LS_IDLE);
    EXPECT_NE(log.find("event lne_refresh posted inside a step, deferred"), std::string::npos) << log;
    // The deferred event waits on a timer with no delay, so it runs at the next pass over the
    // timers and not before line_post_event returns.
    EXPECT_EQ(armed_ms(line_deferred_event_timer, l), 0);
    ktimer_run(&ast_app.timers);
    EXPECT_EQ(g_order, (std::vector<std::string>{"outer begins", "outer ends", "inner"}));
}

// The stored body goes between the phone-state line and the closing blank lines, and is emptied
// once sent. Where no STATE goes out, as for lue_hook_off in LS_IDLE, the body stays for later.
TEST_F(LineSteps, CcpStateFollowsEveryTransitionWithTheBodyThenClearsIt)
{
    gi_old_ui = 2;
    struct notify_case {
        int32_t state;
        int event;
        const char *body;
        const char *text;  // none: nothing sent
    };
    const std::vector<notify_case> cases = {
        {LS_IDLE_ERROR, lne_connect, "", "STATE CCP/1.0\nphone-state: IDLE\n\n\n"},
        {LS_IDLE, lne_connect, "reason: x\n", "STATE CCP/1.0\nphone-state: IDLE\nreason: x\n\n\n"},
        {LS_IDLE, lue_hw_fail, "", "STATE CCP/1.0\nphone-state: UNKNOWN\n\n\n"},
        {LS_IDLE, lue_hook_off, "kept\n", nullptr},
    };
    for (const notify_case &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "none");
        l->state = c.state;
        snprintf(l->ccp_body, sizeof l->ccp_body, "%s", c.body);
        line_post_event(l, c.event);
        std::vector<std::string> sent = texts();
        // Other messages may go out in the same step; only those that begin with STATE are
        // compared.
        std::erase_if(sent, [](const std::string &t) { return t.rfind("STATE", 0) != 0; });
        EXPECT_EQ(sent, c.text ? std::vector<std::string>{c.text} : std::vector<std::string>{});
        EXPECT_STREQ(l->ccp_body, c.text ? "" : c.body);
    }
    // With 0 here, the same lue_hw_fail that gave "phone-state: UNKNOWN" above must send no STATE
    // at all.
    gi_old_ui = 0;
    l->state = LS_IDLE;
    line_post_event(l, lue_hw_fail);
    for (const std::string &t : texts())
        EXPECT_NE(t.rfind("STATE", 0), 0u) << "STATE in the default dialect";
}

} // namespace
