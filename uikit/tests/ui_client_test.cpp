/*
 * Drives a ui_client against a Unix socket that the test itself listens on, so both ends of the
 * dispd protocol run in one process. The fixture opens the client, accepts its connection and
 * keeps the peer end; tests compare the bytes that arrive there, or write frames into it and pump
 * the loop until handlers run. The recording handlers append to the shared list `seen`, and the
 * hooks fill `key_hook_calls` and `lost`, so the fixture resets these globals before each test.
 * Loading a state sends a frame and raises events of its own, which `load` discards before the
 * checks begin.
 */
#include "ui_client.h"

#include "clock.h"
#include "harness.h"
#include "loop.h"
#include "sock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Holds copies, because the payload pointer a handler gets belongs to a frame that the client
// reuses for the next one.
struct Seen {
    std::string event;
    std::string data;  // "(none)" for no data
};

std::vector<Seen> seen;
int key_hook_calls = 0;
std::vector<int> lost;
// What `record` answers to ".enter", so a test can check that ui_client_load_state hands the
// handler's result back.
int enter_result = 7;

int record(struct ui_client *, const char *event, void *data)
{
    seen.push_back({event, data ? static_cast<const char *>(data) : "(none)"});
    return event[0] == '.' && std::strcmp(event, ".enter") == 0 ? enter_result : 1;
}

// The two results differ, so 11 or 22 tells which of two rows with the same event was called.
int first_row(struct ui_client *, const char *, void *) { return 11; }
int second_row(struct ui_client *, const char *, void *) { return 22; }

// Every event the tests raise, each to `record`.
const char *const recorded_events[] = {
    ".exit", ".enter", "OnTimedOut", "OnKeyPress", "OnPoundKeyPress", "OnESCKeyPress", "OnESCKeyUp",
    "OnSTOKeyPress", "OnSTOKeyUP", "OnHoldKeyPress", "OnEnterKeyPress", "OnEnterKeyUp", "OnCancelKeyPress",
    "OnRCLKeyPress", "OnDotPress", "OnLRKeyPress", "OnFCNKeyPress", "OnSKeyPress", "OnCodeKeyPress",
    "OnPickupPress", "OnPAKeyPress", "OnQueuePress", "OnMuteKeyPress", "OnLockKeyPress", "OnMenuKeyPress",
    "OnMessageKeyPress", "OnKtvolKeyPress", "OnRgvolKeyPress", "OnForwardKeyPress", "OnPhonebookKeyPress",
    "OnConfKeyPress", "OnUpDownKeyPress", "OnFlashKeyPress", "OnRedialKeyPress", "OnTransferKeyPress",
    "OnVoiceMailKeyPress", "OnMenuChoice", "OnInput", "OnHookFlashUp", "OnHookFlashDown",
};

std::vector<ui_state_row> all_rows()
{
    std::vector<ui_state_row> rows;
    for (const char *event : recorded_events)
        rows.push_back({event, record});
    // The row with a null event ends the table; ui_client_emit_event walks the rows until it meets
    // one.
    rows.push_back({nullptr, nullptr});
    return rows;
}

// At namespace scope, since the client keeps only a pointer to the rows and reads them on each
// later event.
const std::vector<ui_state_row> full_table = all_rows();
const ui_state_row no_enter_table[] = {{".exit", record}, {"OnTimedOut", record}, {nullptr, nullptr}};
const ui_state_row twice_table[] = {{"OnKeyPress", first_row}, {"OnKeyPress", second_row}, {nullptr, nullptr}};

void count_key() { key_hook_calls++; }
void note_lost(struct ui_client *, int fd) { lost.push_back(fd); }

// The test plays dispd on the root's "/tmp/dispd.0".
class UiClient : public ::testing::Test {
protected:
    // The listener must exist before ui_client_open, which connects at once. The connection then
    // waits in the listen queue, so accept can follow in the same thread.
    void SetUp() override
    {
        seen.clear();
        lost.clear();
        key_hook_calls = 0;
        enter_result = 7;
        ui_client_set_variant(UI_CLIENT_FRONTEND);
        ui_client_set_key_hook(count_key);
        ui_client_set_lost_hook(note_lost);
        listener = unix_listen(-1, "/tmp/dispd.0");
        ASSERT_GE(listener, 0);
        ui_client_init(&head);
        ASSERT_EQ(ui_client_open(&head), 0);
        server = accept(listener, nullptr, nullptr);
        ASSERT_GE(server, 0);
    }
    // The client closes first and so stops watching its socket before the peer end goes away;
    // otherwise the loop could see an end of stream. The hooks and the variant are global to the
    // process and would carry over into the next test.
    void TearDown() override
    {
        ui_client_close(&head);
        ui_client_set_key_hook(nullptr);
        ui_client_set_lost_hook(nullptr);
        ui_client_set_variant(UI_CLIENT_FRONTEND);
        if (server >= 0)
            close(server);
        close(listener);
        _app_schedule();
    }

    // What the client sent, waiting briefly for it to arrive.
    std::string received()
    {
        std::string got;
        struct pollfd p = {server, POLLIN, 0};
        // Waits up to 2 s for the first bytes, then takes 50 ms of silence as the end. Expecting
        // nothing therefore costs the full 2 s.
        while (poll(&p, 1, got.empty() ? 2000 : 50) > 0) {
            char buf[16384];
            ssize_t n = read(server, buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, size_t(n));
        }
        return got;
    }
    // An ASSERT macro returns from the function it stands in, so a failed write ends this helper
    // but not the calling test.
    void send_raw(const std::string &bytes) { ASSERT_EQ(write(server, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    // Runs the loop until `count` events were seen.
    bool pump_until(size_t count)
    {
        return harness::eventually([&] {
            _app_schedule();
            return seen.size() >= count;
        }, 3000ms);
    }
    void pump_a_while()
    {
        // Twenty passes with 2 ms between them, about 40 ms in all, for checks that nothing
        // happens, where there is no condition to wait for.
        for (int i = 0; i < 20; i++) {
            _app_schedule();
            usleep(2000);
        }
    }
    // Loads a state and throws away its side effects: the "lock" or "unlock" frame on the socket
    // and the ".exit" and ".enter" events in `seen`. Without this they would mix with what the
    // test checks next.
    void load(const ui_state_row *table, const char *name = "CALL", int timeout = -1)
    {
        ui_client_load_state(&head, name, table, timeout);
        received();
        seen.clear();
    }

    // Declared before `in_root`, which is built from it and, by the reverse order of destruction,
    // is gone before it.
    harness::Root root;
    harness::InRoot in_root{root};
    int listener = -1;
    // Set to -1 by tests that close the peer end themselves, so that TearDown does not close the
    // same number twice.
    int server = -1;
    struct ui_client head;
};

// Each frame is a code character, four decimal digits for the payload length, and the payload:
// "disp\n<LHello\n" has 5 + 8 = 13 bytes, hence "T0013". One call may send several frames back to
// back.
TEST_F(UiClient, SendersWriteTheirFramesInOrder)
{
    static const char *const menu_items[] = {"Title", "<Zone", "<R<Ztwo", nullptr};
    const unsigned char volume0[2] = {3, 0};
    const unsigned char volume_off[2] = {3, 0xFF};
    struct Case {
        const char *what;
        std::function<int()> send;
        std::string frames;
    };
    const std::vector<Case> cases = {
        {"display", [&] { return ui_client_display(&head, "disp\n<LHello\n"); }, "T0013disp\n<LHello\n"},
        {"display menu", [&] { return ui_client_display_menu(&head, "notify\n<Mx\n"); }, "w0011notify\n<Mx\n"},
        {"menu", [&] { return ui_client_menu(&head, menu_items); }, "M0019Title\n<Zone\n<R<Ztwo"},
        {"record menu", [&] { return ui_client_record_menu(&head, menu_items); }, "R0019Title\n<Zone\n<R<Ztwo"},
        {"input plain", [&] { return ui_client_input(&head, "<i1\n", "NUMBER", 0); }, "I0004<i1\n"},
        {"input digits prefilled",
         [&] { return ui_client_input(&head, "<i1\n", "DTMF", 3); },
         "I0004<i1\nS0004DTMFL00013"},
        {"input2 with value",
         [&] { return ui_client_input2(&head, "p", "ALPHABET", 0, "abc"); },
         "i0001pS0008ALPHABETm0003abc"},
        {"input2 empty value", [&] { return ui_client_input2(&head, "p", "X", 0, ""); }, "i0001p"},
        {"password", [&] { return ui_client_input_password(&head, "p", "DTMF", 12); }, "P0001pS0004DTMFL000212"},
        {"password2", [&] { return ui_client_input_password2(&head, "p", "DTMF", 0, "9"); }, "p0001pS0004DTMFm00019"},
        {"menu password2", [&] { return ui_client_menu_input_password2(&head, "p", nullptr, 1, "9"); },
         "P0001pm00019L00011"},
        {"volume level 0 is one byte", [&] { return ui_client_icon(&head, volume0); }, "B0001\x03"},
        {"volume off", [&] { return ui_client_icon(&head, volume_off); }, "B0002\x03\xff"},
        {"icon on", [&] { return ui_client_show_icon_on(&head, "mute"); }, "N0004mute"},
        {"icon off", [&] { return ui_client_show_icon_off(&head, "mute"); }, "F0004mute"},
        {"wallpaper", [&] { return ui_load_wallpaper(&head, ""); }, "W0000"},
        {"lock", [&] { return ui_client_lock_oled(&head, "lock"); }, "o0004lock"},
    };
    for (const Case &c : cases) {
        int result = c.send();
        std::string got = received();
        EXPECT_EQ(got, c.frames) << c.what;
        // The result counts the last frame's bytes.
        size_t last = 0;
        // Steps from header to header by 5 bytes plus the stated length. For
        // "I0004<i1\nS0004DTMFL00013" `at` takes the values 0, 9 and 18, and the string ends at
        // 24, so the expected result is 24 - 18 = 6.
        for (size_t at = 0; at < c.frames.size(); at += 5 + std::stoul(c.frames.substr(at + 1, 4)))
            last = at;
        EXPECT_EQ(result, int(c.frames.size() - last)) << c.what;
    }
}

// Tells apart the two failures of a sender: 0 when the frame cannot be built, -1 when there is no
// connection or the write fails.
TEST_F(UiClient, FramesThatCannotBeBuiltOrWrittenAreRefused)
{
    // One byte more than the longest payload that still goes out: 8190 is refused here and 8189 is
    // sent below.
    std::string big(8190, 'x');
    EXPECT_EQ(ui_client_display(&head, big.c_str()), 0);
    const char *items[] = {"t", big.c_str(), nullptr};
    EXPECT_EQ(ui_client_menu(&head, items), 0);
    // The charset and the prefill would fit in frames of their own, but they follow only a prompt
    // that was sent.
    EXPECT_EQ(ui_client_input(&head, big.c_str(), "DTMF", 2), 0) << "a failed prompt frame ends the call";
    big.pop_back();
    EXPECT_EQ(ui_client_display(&head, big.c_str()), 8189 + 5);
    // The refused calls left no partial bytes behind: the socket holds just the 5 header bytes and
    // the 8189 of payload.
    EXPECT_EQ(received().size(), 8189u + 5) << "only the frame that fits went out";
    EXPECT_EQ(ui_client_display2(&head, "x"), -1) << "no second connection";

    close(server);
    server = -1;
    // Lets the loop read the end of stream. The client then stops watching the descriptor but
    // leaves it open, so the next display call does try to write.
    pump_a_while();
    // The peer is gone: writes fail instead of raising SIGPIPE.
    EXPECT_EQ(ui_client_display(&head, "disp\n"), -1);
}

// Opens the second connection next to the first and checks both directions on it: display2 writes
// there, and a key read from it reaches the handlers of the same head.
TEST_F(UiClient, SecondConnectionCarriesOnlyDisplay2)
{
    ASSERT_EQ(ui_client_open3(&head), 0);
    int second = accept(listener, nullptr, nullptr);
    ASSERT_GE(second, 0);
    EXPECT_EQ(ui_client_display2(&head, "disp\n"), 10);
    char buf[32] = {};
    EXPECT_EQ(read(second, buf, sizeof buf), 10);
    EXPECT_STREQ(buf, "T0005disp\n");
    // Frames on the second connection feed the same state machine.
    load(full_table.data());
    ASSERT_EQ(write(second, "K00015", 6), 6);
    ASSERT_TRUE(pump_until(1));
    EXPECT_EQ(seen[0].event, "OnKeyPress");
    // Closes the second descriptor only; the first one stays open until TearDown.
    EXPECT_EQ(ui_client_close3(&head), 0);
    EXPECT_EQ(head.fd2, -1);
    close(second);
}

TEST_F(UiClient, IncomingFramesBecomeEvents)
{
    load(full_table.data());
    struct Case {
        std::string frame;
        std::string event;  // empty: none
        std::string data;
        // Counts even keys that raise no event, such as 0xC1, because the hook runs before the key
        // is looked up. "K0000" has no key, so it counts 0.
        int hook;           // key hook calls
    };
    const std::vector<Case> cases = {
        {"K00015", "OnKeyPress", "5", 1},
        {"K0001*", "OnKeyPress", "*", 1},
        {"K0001#", "OnPoundKeyPress", "#", 1},
        {"K0001B", "OnESCKeyPress", "B", 1},
        {"K0001b", "OnESCKeyUp", "b", 1},
        {"K0001Z", "OnSTOKeyUP", "Z", 1},
        {"K0001S", "OnEnterKeyPress", "S", 1},
        {"K0001A", "OnEnterKeyUp", "A", 1},
        {"K0001w", "OnDotPress", "w", 1},
        {"K0001l", "OnLRKeyPress", "l", 1},
        {"K0001R", "OnSKeyPress", "R", 1},
        {"K0001y", "OnCodeKeyPress", "y", 1},
        {"K0001G", "OnRgvolKeyPress", "G", 1},
        {"K0001P", "OnPhonebookKeyPress", "P", 1},
        {"K0001u", "OnUpDownKeyPress", "u", 1},
        {"K0001v", "OnVoiceMailKeyPress", "v", 1},
        {"K0001x", "OnKeyPress", "x", 1},
        {"K0001\xc1", "", "", 1},
        {"K0001\xd2", "", "", 1},
        {"K0000", "", "", 0},
        {"C00013", "OnMenuChoice", "3", 0},
        {"I00041234", "OnInput", "1234", 0},
        {"$0001U", "OnHookFlashUp", "(none)", 0},
        {"$0001D", "OnHookFlashDown", "(none)", 0},
        {"X0003abc", "", "", 0},
    };
    for (const Case &c : cases) {
        seen.clear();
        key_hook_calls = 0;
        // A marker frame after each case shows that the case raised only what it should.
        send_raw(c.frame + "C00019");
        ASSERT_TRUE(pump_until(c.event.empty() ? 1 : 2)) << c.frame;
        size_t at = 0;
        if (!c.event.empty()) {
            EXPECT_EQ(seen[0].event, c.event) << c.frame;
            EXPECT_EQ(seen[0].data, c.data) << c.frame;
            at = 1;
        }
        ASSERT_EQ(seen.size(), at + 1) << c.frame;
        EXPECT_EQ(seen[at].data, "9") << c.frame;
        EXPECT_EQ(key_hook_calls, c.hook) << c.frame;
    }
}

// A frame may arrive in any number of pieces, and one that is too long must be skipped by its
// stated length, so that the next header is found where it really starts.
TEST_F(UiClient, SplitAndOverlongFramesKeepTheStreamInStep)
{
    load(full_table.data());
    send_raw("K00");
    pump_a_while();
    send_raw("01");
    pump_a_while();
    EXPECT_TRUE(seen.empty());
    send_raw("7");
    ASSERT_TRUE(pump_until(1));
    EXPECT_EQ(seen[0].data, "7");

    // An overlong payload made of key frames is dropped whole.
    std::string fake;
    // Stops at 67 copies of 6 bytes, 402 in all. If the reader lost its place inside the payload,
    // it would meet valid key frames and raise OnEnterKeyPress.
    while (fake.size() < 400)
        fake += "K0001S";
    // Three digits after "I0" make the four-digit length "0402". The payload is cut after 100
    // bytes, so the skipping has to last over several reads.
    send_raw("I0" + std::to_string(fake.size()) + fake.substr(0, 100));
    pump_a_while();
    send_raw(fake.substr(100) + "C00012");
    ASSERT_TRUE(pump_until(2));
    pump_a_while();
    // The "7" from before and the menu choice, with nothing from the 402 bytes in between.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].event, "OnMenuChoice");
    EXPECT_EQ(seen[1].data, "2");
}

TEST_F(UiClient, LoadStateOrderTimerAndDisplayLock)
{
    // With the clock frozen, the state timer moves only through app_clock_advance, which allows
    // checks to the millisecond.
    app_clock_freeze(true);
    ui_client_load_state(&head, "FIRST", full_table.data(), -1);
    EXPECT_EQ(received(), "o0004lock");
    seen.clear();

    // The ".exit" below goes to the old table, which has such a row; the -1 comes from looking up
    // ".enter" in the new one.
    EXPECT_EQ(ui_client_load_state(&head, "IDLE", no_enter_table, 2), -1) << "no .enter row";
    EXPECT_EQ(received(), "o0006unlock");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].event, ".exit");
    EXPECT_EQ(seen[0].data, "exit");
    EXPECT_STREQ(head.state_name, "IDLE");

    // The state timer runs on the test clock.
    seen.clear();
    // A time-out of 2 s is 2000 ms: nothing at 1999, the event one millisecond later.
    app_clock_advance(1999);
    _app_schedule();
    EXPECT_TRUE(seen.empty());
    app_clock_advance(1);
    _app_schedule();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].event, "OnTimedOut");
    EXPECT_EQ(seen[0].data, "(none)");
    app_clock_advance(5000);
    _app_schedule();
    EXPECT_EQ(seen.size(), 1u) << "the timer fires once";

    seen.clear();
    enter_result = 42;
    // The name is compared exactly, so "idle" in small letters locks the display like any other
    // state.
    EXPECT_EQ(ui_client_load_state(&head, "idle", full_table.data(), -1), 42);
    EXPECT_EQ(received(), "o0004lock") << "only IDLE unlocks";
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].event, ".exit");
    EXPECT_EQ(seen[1].event, ".enter");
    EXPECT_EQ(seen[1].data, "enter");
    // A negative time-out leaves the timer stopped.
    seen.clear();
    app_clock_advance(10000);
    _app_schedule();
    EXPECT_TRUE(seen.empty());
    app_clock_freeze(false);
}

TEST_F(UiClient, EmitEventRowMatching)
{
    EXPECT_EQ(ui_client_emit_event(&head, "OnKeyPress", nullptr), -1) << "no table yet";
    load(twice_table);
    EXPECT_EQ(ui_client_emit_event(&head, "OnKeyPress", nullptr), 11) << "the first row wins";
    EXPECT_EQ(ui_client_emit_event(&head, "onkeypress", nullptr), -1) << "exact names";
    EXPECT_EQ(ui_client_emit_event(&head, "Other", nullptr), -1);
    // A local table will do here, because ui_client_close drops the pointer to it before the test
    // returns.
    const ui_state_row empty[] = {{nullptr, nullptr}};
    load(empty);
    EXPECT_EQ(ui_client_emit_event(&head, "OnKeyPress", nullptr), -1);
    ui_client_close(&head);
    EXPECT_EQ(head.state_table, nullptr);
    EXPECT_EQ(head.state_timer, nullptr);
    EXPECT_EQ(ui_client_emit_event(&head, ".enter", nullptr), -1);
}

// The viewer loads a state without ".exit", ".enter" or a lock frame, and has a key table of its
// own.
TEST_F(UiClient, ViewerVariantKeysAndStateLoads)
{
    ui_client_set_variant(UI_CLIENT_VIEWER);
    EXPECT_EQ(ui_client_load_state(&head, "PAGE", full_table.data(), 1), 0);
    EXPECT_TRUE(seen.empty()) << "no .exit or .enter";
    struct Case {
        std::string frame;
        std::string event;
    };
    // The keys b, G, A, P and i have events of their own in the front end but fall back to
    // OnKeyPress here, while 0xC1 stays silent in both.
    const std::vector<Case> cases = {
        {"K0001M", "OnMenuKeyPress"}, {"K0001#", "OnPoundKeyPress"}, {"K0001S", "OnEnterKeyPress"},
        {"K0001f", "OnFlashKeyPress"}, {"K0001s", "OnMessageKeyPress"}, {"K0001R", "OnSKeyPress"},
        {"K0001b", "OnKeyPress"}, {"K0001G", "OnKeyPress"}, {"K0001A", "OnKeyPress"},
        {"K0001P", "OnKeyPress"}, {"K0001i", "OnKeyPress"}, {"K0001\xc1", ""},
    };
    for (const Case &c : cases) {
        seen.clear();
        send_raw(c.frame + "C00019");
        ASSERT_TRUE(pump_until(c.event.empty() ? 1 : 2)) << c.frame;
        if (!c.event.empty()) {
            EXPECT_EQ(seen[0].event, c.event) << c.frame;
        }
        EXPECT_EQ(seen.back().event, "OnMenuChoice") << c.frame;
    }
    EXPECT_EQ(key_hook_calls, 0) << "the viewer has no key hook";
    EXPECT_EQ(received(), "") << "no display-power frame";
}

// The peer writes a key and closes at once, so the client must deliver the key before it reports
// the end of stream.
TEST_F(UiClient, LostConnectionIsReportedOnceAndNotWatched)
{
    load(full_table.data());
    send_raw("K0001S");
    close(server);
    server = -1;
    ASSERT_TRUE(pump_until(1));
    ASSERT_TRUE(harness::eventually([&] {
        _app_schedule();
        return !lost.empty();
    }, 3000ms));
    pump_a_while();
    // Exactly one entry, although the loop kept running, and head.fd still has its number: the
    // loss does not close the descriptor.
    EXPECT_EQ(lost, std::vector<int>{head.fd});
    EXPECT_EQ(seen.size(), 1u) << "the frame before the end still counted";
    EXPECT_EQ(ui_client_close(&head), 0) << "the owner still closes the socket";
}

// Closes the client from inside its own timer's callback, which destroys that timer and clears the
// state table while the event is still being delivered.
int close_on_timeout(struct ui_client *head, const char *event, void *data)
{
    record(head, event, data);
    return ui_client_close(head);
}

const ui_state_row closing_table[] = {{"OnTimedOut", close_on_timeout}, {nullptr, nullptr}};

// Declared ahead because `first_table` names this function, while its body needs `next_table`.
int load_next(struct ui_client *head, const char *event, void *data);
const ui_state_row next_table[] = {{".enter", record}, {"OnKeyPress", record}, {nullptr, nullptr}};
const ui_state_row first_table[] = {{"OnKeyPress", load_next}, {".exit", record}, {nullptr, nullptr}};

int load_next(struct ui_client *head, const char *event, void *data)
{
    record(head, event, data);
    ui_client_load_state(head, "NEXT", next_table, -1);
    return 0;
}

TEST_F(UiClient, HandlersMayCloseOrLoadAState)
{
    // A key handler loads the next state: the next key goes to it.
    load(first_table);
    // Both keys arrive in one write. The first runs `load_next`, which raises ".exit" from the old
    // table and ".enter" from the new; the second must then find the new table.
    send_raw("K00011K00012");
    ASSERT_TRUE(pump_until(4));
    const std::vector<std::string> order = {"OnKeyPress", ".exit", ".enter", "OnKeyPress"};
    for (size_t i = 0; i < order.size(); i++)
        EXPECT_EQ(seen[i].event, order[i]);
    EXPECT_STREQ(head.state_name, "NEXT");

    // The timer's own handler closes the client, timer included.
    app_clock_freeze(true);
    load(closing_table, "CLOSING", 1);
    app_clock_advance(1000);
    _app_schedule();
    app_clock_freeze(false);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(head.state_timer, nullptr);
    EXPECT_EQ(head.fd, -1);
}

// Uses no fixture, because the fixture would listen on the socket. The open fails before it
// creates the timer, so there is nothing to close afterwards.
TEST(UiClientOpen, FailsWithoutDispd)
{
    harness::Root root;
    harness::InRoot in_root{root};
    struct ui_client head;
    ui_client_init(&head);
    EXPECT_EQ(head.fd, -1);
    EXPECT_EQ(ui_client_open(&head), -1);
    EXPECT_EQ(ui_client_open3(&head), -1);
    EXPECT_EQ(head.state_timer, nullptr);
}

} // namespace
