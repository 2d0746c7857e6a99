// dispd's connection stack, write queues and command handling, with
// clients over its socket and keys through devsim's keypad.
#include "dispd_fixture.h"

#include "entry.h"

#include <sys/stat.h>

namespace dispd_test {
namespace {

using Frames = std::vector<std::string>;

// Raw keypad codes, not characters: 66 reaches the client as K5 and 115 as Kz, 33 after FCN
// becomes KR, and 17 picks a menu item or sends a prompt's input.
constexpr int key_5 = 66, key_fcn = 115, key_pound = 33, key_enter = 17;

class Server : public Dispd {
protected:
    void prepare() override { make_bmp(root, "/usr/etc/icon/startup.bmp", 160, 128, "gradient"); }
};

TEST_F(Server, SocketIsForItsOwnerOnly)
{
    struct stat st;
    ASSERT_EQ(stat(root.at("/tmp/dispd.0").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Server, NewestClientOwnsScreenAndKeysFirstGetsR)
{
    int a = connect_client();
    send(a, 'T', "disp\n<LScreen A\n");
    std::vector<uint8_t> screen_a = frame_copy();
    int b = connect_client();
    send(b, 'M', "Menu B\n<Zone\n<Ztwo");
    EXPECT_NE(frame_copy(), screen_a);

    keys({key_5, key_fcn, key_pound, key_enter});
    EXPECT_EQ(received(b), (Frames{"K5", "Kz", "C1"}));
    EXPECT_EQ(received(a), (Frames{"KR"})) << "FCN then # goes to the first client";
    // Lets the FCN shift run out, otherwise the next 5 would still be pressed under it.
    advance(1500);
    send(b, 'i', "<i1\ndisp\n<L \n<M \n");
    keys({key_5, key_enter});
    // Enter now answers with the typed input, I5, because the connection shows a prompt; with the
    // menu before it the same key gave C1.
    EXPECT_EQ(received(b), (Frames{"K5", "I5"}));
    EXPECT_EQ(received(a), Frames{});

    close_client(b);
    EXPECT_EQ(frame_copy(), screen_a) << "the client below is drawn again";
    advance(1500);  // the FCN shift ends
    keys({key_5, key_fcn, key_pound});
    // With b gone, a is both the first and the newest client, so it gets the ordinary keys and R
    // in one sequence.
    EXPECT_EQ(received(a), (Frames{"K5", "Kz", "KR"}));
}

TEST_F(Server, RIsDroppedUntilANewFirstClient)
{
    int a = connect_client();
    int b = connect_client();
    // Closing the first client leaves its place empty. b does not move into it, although it is
    // then the only one connected.
    close_client(a);
    keys({key_fcn, key_pound});
    EXPECT_EQ(received(b), (Frames{"Kz"})) << "no first client: R goes nowhere";
    int c = connect_client();
    keys({key_fcn, key_pound});
    EXPECT_EQ(received(c), (Frames{"Kz", "KR"}));
    EXPECT_EQ(received(b), Frames{});
}

TEST_F(Server, ClosingTheTopMenuRedrawsTheMenuBelow)
{
    int a = connect_client();
    send(a, 'M', "Menu A\n<Zfirst");
    std::vector<uint8_t> menu_a = frame_copy();
    int b = connect_client();
    send(b, 'w', "disp\n<LOther\n");
    close_client(b);
    EXPECT_EQ(frame_copy(), menu_a);
}

TEST_F(Server, SlowClientPausesOnlyItself)
{
    int a = connect_client();
    send(a, 'T', "disp\n<LScreen A\n");
    std::vector<uint8_t> screen_a = frame_copy();
    int b = connect_client();
    send(b, 'T', "disp\n<LScreen B\n");
    // Points into the server's own list, so it must not be used once the client has been dropped
    // further down.
    struct uiconn *slow = server->top;
    // b never reads: its key frames pile up once the socket is full.
    int pressed = 0;
    // How many frames a socket holds depends on the system, so the loop presses until something is
    // queued, with 5000 keys as a limit against hanging.
    while (slow->queue.empty() && pressed < 5000) {
        key(key_5);
        pressed++;
    }
    ASSERT_FALSE(slow->queue.empty()) << "after " << pressed << " keys";
    send(b, 'T', "disp\n<LChanged\n");
    EXPECT_EQ(slow->page_text, "disp\n<LScreen B\n") << "commands wait while output waits";
    keys({key_fcn, key_pound});
    EXPECT_EQ(received(a), (Frames{"KR"})) << "the other client is served";
    advance(1500);

    // Past its queue's bound the slow client is dropped and a owns the screen again.
    while (count_connections() == 2 && pressed < 20000) {
        key(key_5);
        // Goes on from the first loop's count, so 20000 limits the presses of both loops together.
        pressed++;
    }
    ASSERT_EQ(count_connections(), 1);
    EXPECT_EQ(frame_copy(), screen_a);
    key(key_5);
    EXPECT_EQ(received(a), (Frames{"K5"}));
}

TEST_F(Server, FramesAcrossReadsOverlongAndBrokenFrames)
{
    int a = connect_client();
    int b = connect_client();
    // Writes bytes as they are, without building a frame, so a frame can be cut anywhere or be
    // malformed.
    auto raw = [&](int fd, const std::string &bytes) {
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        settle(fd);
    };
    // A frame is a code letter, four decimal digits of length and the payload. "disp\n<LSplit\n"
    // is 13 bytes, and it is cut here inside the length and again inside the word.
    raw(b, "T00");
    raw(b, "13disp\n<LSp");
    EXPECT_EQ(server->top->mode, 0) << "half a frame waits";
    raw(b, "lit\n");
    EXPECT_EQ(server->top->page_text, "disp\n<LSplit\n");

    // A payload past the client limit is dropped whole, even when it holds frames.
    std::string inner;
    // Every inner frame is 5 + 12 = 17 bytes, so the loop stops at 530 of them, 9010 bytes, which
    // still fits the four-digit length field. The real frame right behind shows that dispd skipped
    // exactly that many.
    while (inner.size() < 9000)
        inner += frame_frame('T', "disp\n<LFake\n");
    raw(b, "T" + std::to_string(inner.size()) + inner + frame_frame('w', "disp\n<LReal\n"));
    EXPECT_EQ(server->top->page_text, "disp\n<LReal\n");
    EXPECT_EQ(server->top->mode, MODE_PAGE_FULL);

    raw(b, "T00x5hello");
    EXPECT_EQ(count_connections(), 1) << "a broken length field closes the client";
    // Announces 13 bytes but brings 5, so the connection ends while dispd still waits for the
    // other 8.
    raw(a, "w0013disp\n");
    close_client(a);
    EXPECT_EQ(count_connections(), 0) << "a client ending mid-frame is closed";
}

TEST_F(Server, PromptFillCommandsAreBounded)
{
    int a = connect_client();
    send(a, 'm', "early");
    send(a, 'L', "3");
    EXPECT_EQ(server->top->input, "") << "no prompt yet";
    send(a, 'I', "disp\n<Mname Bob");
    // The input stops at 59 characters, and what is past that is lost without an error.
    send(a, 'm', std::string(100, 'x'));
    EXPECT_EQ(server->top->input, std::string(59, 'x'));
    EXPECT_EQ(server->top->echo, std::string(59, 'x'));
    struct Case {
        std::string count;
        std::string input;
    };
    // The count picks that many characters from the prompt's end. 0 and 60 are out of range and
    // change nothing, "010" is decimal ten and not octal eight, and 59 takes the whole
    // 15-character text because it is longer than that.
    for (Case c : {Case{"3", "Bob"}, Case{"60", "Bob"}, Case{"0", "Bob"}, Case{"010", "<Mname Bob"},
                   Case{"59", "disp\n<Mname Bob"}}) {
        send(a, 'L', c.count);
        EXPECT_EQ(server->top->input, c.input) << c.count;
    }
    // A prompt below the top is filled too.
    struct uiconn *below = server->top;
    int b = connect_client();
    send(a, 'L', "3");
    EXPECT_EQ(below->input, "Bob");
    close_client(b);

    send(a, 'G', "");
    // 'G' sends the input as if Enter had been pressed and empties it, which is why the second 'G'
    // has nothing to send.
    EXPECT_EQ(received(a), (Frames{"IBob"}));
    send(a, 'G', "");
    EXPECT_EQ(received(a), Frames{}) << "an empty input sends nothing";
    send(a, 'T', "disp\n<Mpage\n");
    send(a, 'm', "late");
    EXPECT_EQ(server->top->input, "");
}

TEST_F(Server, CursorMovesAndMenuChoices)
{
    int a = connect_client();
    struct Case {
        std::string menu;
        std::string move;  // 't' payload, empty for none
        std::string choice;
    };
    // The 't' payload counts from 0 but the choice from 1, so "2" answers C3. In the last case "1"
    // lands on the empty line that the trailing newline makes.
    for (Case c : {Case{"T\n<Za\n<Zb", "", "C1"}, Case{"T\n<Za\n<Zb\n<Zc", "2", "C3"},
                   Case{"T\n<Za\n<Zb\n<Zc", "a", "C3"}, Case{"T\n<Za\n", "1", "C2"}}) {
        send(a, 'M', c.menu);
        if (!c.move.empty())
            send(a, 't', c.move);
        key(key_enter);
        EXPECT_EQ(received(a), (Frames{c.choice})) << c.menu << " t " << c.move;
    }
    EXPECT_EQ(server->cursor_number, 1) << "'t' leaves the cursor number";
}

TEST_F(Server, SideKeysStepTheMenuCursor)
{
    int a = connect_client();
    send(a, 'M', "T\n<Za\n<Zb\n<Zc");
    struct Step {
        int raw;
        const char *sent, *choice;
    };
    // Three steps down go 2, 3 and round to 1, then one step up goes from 1 round to 3. Unlike
    // 't', the keys are also passed on to the client.
    for (Step s : {Step{113, "Kr", "C2"}, Step{113, "Kr", "C3"}, Step{113, "Kr", "C1"}, Step{114, "Kl", "C3"}}) {
        key(s.raw);
        EXPECT_EQ(received(a), (Frames{s.sent}));
        key(key_enter);
        EXPECT_EQ(received(a), (Frames{s.choice})) << s.sent;
    }
    send(a, 'T', "disp\n<Mpage\n");
    key(113);
    EXPECT_EQ(received(a), (Frames{"Kr"})) << "outside a menu only the key";
}

TEST_F(Server, ArrowKeysWrapAndRepeat)
{
    int a = connect_client();
    // Hands the key to the dispatcher directly, bypassing the keypad. A small letter is the press
    // and its capital the release, so a step without repeats needs both.
    auto arrow = [&](char key) {
        dispd_dispatch_key(server, key);
        pump();
    };
    // Empties the client's socket and keeps the last frame, so key frames left from earlier arrows
    // don't get into the comparison.
    auto choice = [&] {
        key(key_enter);
        Frames got = received(a);
        return got.empty() ? std::string() : got.back();
    };
    send(a, 'M', "T\n<Za\n<Zb\n<Zc");
    arrow('d');
    arrow('D');
    arrow('d');
    arrow('D');
    EXPECT_EQ(choice(), "C3");
    arrow('d');
    arrow('D');
    EXPECT_EQ(choice(), "C1") << "down from the last item wraps to the first";
    arrow('u');
    arrow('U');
    EXPECT_EQ(choice(), "C3") << "up from the first wraps to the last";
    EXPECT_EQ(received(a), Frames{});

    // A held arrow repeats every 200 ms until its release.
    send(a, 'M', "T\n<Za\n<Zb\n<Zc\n");
    EXPECT_EQ(server->top->line_count, 4) << "the trailing newline makes an empty last line";
    arrow('d');
    EXPECT_EQ(received(a), (Frames{"Kd"}));
    // The press moved to item 2 and the two intervals move on to 3 and 4. After the release a
    // whole second adds nothing, hence C4.
    advance(200);
    advance(200);
    arrow('D');
    advance(1000);
    EXPECT_EQ(received(a), Frames{}) << "repeated steps send no keys";
    EXPECT_EQ(choice(), "C4");

    // A menu from another connection puts the cursor number back to 1.
    send(a, 'M', "T\n<Za\n<Zb\n<Zc");
    arrow('d');
    arrow('D');
    int b = connect_client();
    send(b, 'M', "Other\n<Zx");
    close_client(b);
    arrow('d');
    arrow('D');
    EXPECT_EQ(choice(), "C3") << "a's cursor moved on from its own line 2";
    // The cursor number belongs to the server and the line to the connection. b's menu set the
    // number to 1 and one step made it 2, while a's line went from 2 to 3.
    EXPECT_EQ(server->cursor_number, 2);
}

} // namespace
} // namespace dispd_test
