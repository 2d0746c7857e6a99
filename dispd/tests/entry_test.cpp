// Key routing from raw keypad codes through devsim: the FCN layer, digit
// and multi-tap entry with their commit time, backspace, password echo,
// the digit limit and the submit rules, on the test clock.
#include "dispd_fixture.h"

#include "keymap.h"

namespace dispd_test {
namespace {

using Frames = std::vector<std::string>;

// Raw codes of the keypad.
enum : int {
    // A release is the press code plus 128: CANCEL 18 gives CANCEL_UP 146, HOLD 3 gives HOLD_UP
    // 131. The bare numbers in the release case below follow the same sum.
    K1 = 83, K2 = 82, K3 = 81, K4 = 67, K5 = 66, K6 = 65, K7 = 51, K8 = 50, K9 = 49, K0 = 34,
    STAR = 35, POUND = 33, ENTER = 17, STO = 2, CANCEL = 18, CANCEL_UP = 146, ESC = 1, FCN = 115,
    HOLD = 3, HOLD_UP = 131,
};

// A step: a raw key code, or a wait of -ms on the test clock.
using Steps = std::vector<int>;
// The sign tells a wait from a key in one list of ints, so ms must be above 0: wait(0) would be
// played as raw key 0.
constexpr int wait(int ms) { return -ms; }

struct Case {
    const char *what;
    std::string prompt;   // "" for a page, else the prompt code and the entry word: "iDTMF", "pALPHABET"
    Steps steps;
    Frames frames;        // what the client received
    std::string input;    // committed input after the steps
    std::string echo;     // what the screen shows of it
};

class Entry : public Dispd {
protected:
    // Plays one case on a client of its own. All cases of a test share one dispd, so each has to
    // leave the key state as it found it.
    void run(const Case &c)
    {
        int fd = connect_client();
        if (c.prompt.empty()) {
            send(fd, 'T', "disp\n<Mpage\n");
        } else {
            // The first letter of the prompt is the frame code and the rest the payload of a
            // following 'S' frame: "pALPHABET" sends 'p' with the window, then 'S' with
            // "ALPHABET".
            send(fd, c.prompt[0], "<i1\ndisp\n<L \n<M \n");
            send(fd, 'S', c.prompt.substr(1));
        }
        for (int step : c.steps) {
            if (step < 0)
                advance(-step);
            else
                key(step);
        }
        // Frames and entry state are read before close_client, because server->top is this
        // client's connection only while it is open.
        EXPECT_EQ(received(fd), c.frames) << c.what;
        if (!c.prompt.empty()) {
            EXPECT_EQ(server->top->input, c.input) << c.what;
            EXPECT_EQ(server->top->echo, c.echo) << c.what;
        }
        close_client(fd);
        advance(2000);  // no shift or pending letter reaches the next case
    }
};

std::string many(char c, size_t n) { return std::string(n, c); }

TEST_F(Entry, FunctionShiftLayer)
{
    // The 1500 ms run from FCN, and a shifted key does not extend them: 2 at 1499 ms still gives
    // "Kg", 2 at 1500 ms gives "K2". A second FCN does: 1 comes 2000 ms after the first but 1000
    // ms after the second, and is shifted. In the release case the last two codes send nothing, so
    // ten steps give eight frames.
    const std::vector<Case> cases = {
        {"FCN 2 within the shift", "", {FCN, K2}, {"Kz", "Kg"}, "", ""},
        {"FCN 2 2 stays shifted", "", {FCN, K2, K2}, {"Kz", "Kg", "Kg"}, "", ""},
        {"FCN 6 ends the shift", "", {FCN, K6, K6}, {"Kz", "KE", "K6"}, "", ""},
        {"FCN 4 and 3 end it", "", {FCN, K4, K3, FCN, K3, K4}, {"Kz", "KM", "K3", "Kz", "Ks", "K4"}, "", ""},
        {"1500 ms end the shift", "", {FCN, wait(1499), K2, wait(1), K2}, {"Kz", "Kg", "K2"}, "", ""},
        {"FCN again restarts it", "", {FCN, wait(1000), FCN, wait(1000), K1}, {"Kz", "Kz", "KG"}, "", ""},
        {"star ignores the shift", "", {FCN, STAR, K0, K9, K8, K7, K5}, {"Kz", "K*", "Ky", "Kp", "Ka", "Kq", "KL"},
         "", ""},
        {"releases", "", {ESC, 129, STO, 130, ENTER, 145, CANCEL, CANCEL_UP, 0xB3, 241},
         {"KB", "Kb", "KY", "KZ", "KS", "KA", "KC", "K\xc1"}, "", ""},
        {"side and dot keys", "", {97, 98, 113, 114, 19}, {"KW", "Kw", "Kr", "Kl", "KV"}, "", ""},
    };
    for (const Case &c : cases)
        run(c);
}

TEST_F(Entry, DigitEntryAndSubmitRules)
{
    // A submitting key sends the 'I' frame in place of its own key frame and empties input and
    // echo; with nothing typed it goes out as an ordinary key.
    const std::vector<Case> cases = {
        {"digits then #", "iDTMF", {K1, K2, K3, POUND}, {"K1", "K2", "K3", "I123"}, "", ""},
        {"# on empty input", "iDTMF", {POUND}, {"K#"}, "", ""},
        {"Enter on empty input", "iDTMF", {ENTER}, {"KS"}, "", ""},
        {"STO on empty input", "iDTMF", {STO}, {"KY"}, "", ""},
        {"STO submits", "iDTMF", {K4, STO}, {"K4", "I4"}, "", ""},
        {"backspace", "iDTMF", {K1, K2, CANCEL, K3}, {"K1", "K2", "KC", "K3"}, "13", "13"},
        {"backspace then Enter", "iDTMF", {K1, K2, CANCEL, K3, ENTER}, {"K1", "K2", "KC", "K3", "I13"}, "", ""},
        {"cancel on nothing", "iDTMF", {CANCEL, CANCEL_UP}, {"KC", "K\xc1"}, "", ""},
        {"password echo", "pDTMF", {K7, K8, STAR}, {"K7", "K8", "K*"}, "78*", "XXX"},
        {"letters keys do nothing in digits", "iDTMF", {ESC, K5}, {"KB", "K5"}, "5", "5"},
    };
    for (const Case &c : cases)
        run(c);

    Steps typing;
    Frames sent;
    // The limit holds for the input only: all 33 presses still reach the client as key frames.
    for (int i = 0; i < 33; i++) {
        typing.push_back(K9);
        sent.push_back("K9");
    }
    run({"33rd digit is ignored", "IDTMF", typing, sent, many('9', 32), many('9', 32)});
}

TEST_F(Entry, MultiTapLetters)
{
    // The pending letter shows in the echo but joins the input only on commit. Taps on 2 step
    // through 2, a, b, and each tap restarts the second, so two gaps of 999 ms still end on "b".
    // In the Enter case 4 4 4 gives h, 6 commits it, and Enter commits the 6 before submitting
    // "Ih6".
    const std::vector<Case> cases = {
        {"2 2 2 within a second", "iALPHABET", {K2, wait(999), K2, wait(999), K2}, {"K2", "K2", "K2"}, "", "b"},
        {"a second commits", "iALPHABET", {K2, K2, K2, wait(1000)}, {"K2", "K2", "K2"}, "b", "b"},
        {"another key commits", "iALPHABET", {K2, K3}, {"K2", "K3"}, "2", "23"},
        {"7 ten times comes back to 7", "iALPHABET", {K7, K7, K7, K7, K7, K7, K7, K7, K7, K7}, Frames(10, "K7"), "",
         "7"},
        {"password shows the pending letter", "pALPHABET", {K2, K2}, {"K2", "K2"}, "", "a"},
        {"password letter turns to X", "pALPHABET", {K2, K2, wait(1000)}, {"K2", "K2"}, "a", "X"},
        {"ESC commits and adds nothing", "iALPHABET", {K3, K3, ESC}, {"K3", "K3", "KB"}, "d", "d"},
        {"FCN 4 keeps the letter pending", "iALPHABET", {K4, FCN, K4, wait(3000)}, {"K4", "Kz", "KM"}, "", "4"},
        {"... until the next key", "iALPHABET", {K4, FCN, K4, wait(3000), K5}, {"K4", "Kz", "KM", "K5"}, "4", "45"},
        {"backspace takes the pending letter", "iALPHABET", {K2, wait(1000), K3, K3, CANCEL}, {"K2", "K3", "K3", "KC"},
         "2", "2"},
        {"Enter commits and submits", "iALPHABET", {K4, K4, K4, K6, ENTER}, {"K4", "K4", "K4", "K6", "Ih6"}, "", ""},
        {"# is a letter key", "iALPHABET", {POUND, POUND, wait(1000)}, {"K#", "K#"}, "@", "@"},
        {"star row", "iALPHABET", {STAR, STAR, STAR, STAR, STAR, STAR, STAR, wait(1000)}, Frames(7, "K*"), " ",
         " "},
    };
    for (const Case &c : cases)
        run(c);

    Steps typing;
    // Keys alternate so that each press commits the one before; repeats of one key would only
    // cycle its letter.
    for (int i = 0; i < 50; i++) {
        typing.push_back(i % 2 ? K3 : K2);
    }
    typing.push_back(wait(1000));
    // The 49th is pending when the typing stops, and its commit still counts.
    std::string want;
    // 48 committed letters plus the pending 49th, which has an even index and so is a '2'. The
    // 50th press adds no letter but is still sent as a key.
    for (int i = 0; i < 49; i++)
        want += i % 2 ? '3' : '2';
    Frames sent;
    for (int i = 0; i < 50; i++)
        sent.push_back(i % 2 ? "K3" : "K2");
    run({"48 committed letters end the typing", "IALPHABET", typing, sent, want, want});
}

int resets = 0;
// The hook takes no argument, so the count lives outside the test.
int count_reset()
{
    return ++resets;
}

TEST_F(Entry, HoldKeyLongPressHandsOverTheReset)
{
    keymap_set_reset_hook(count_reset);
    resets = 0;
    int fd = connect_client();
    struct Hold {
        bool press;
        int ms;
        int resets;
    };
    // The expected count is a running total: 10999 ms is too short, 11000 ms adds one, and the
    // last row, a release without a press, must leave it at 1 however long the wait.
    for (Hold h : {Hold{true, 10000, 0}, Hold{true, 10999, 0}, Hold{true, 11000, 1}, Hold{false, 20000, 1}}) {
        if (h.press)
            key(HOLD);
        advance(h.ms);
        key(HOLD_UP);
        EXPECT_EQ(resets, h.resets) << h.ms;
    }
    EXPECT_EQ(received(fd), Frames(3, "Kh")) << "the press is a key, the release none";
    // Takes the counter off the key map, so that a long hold in a later test cannot reach it.
    keymap_set_reset_hook(nullptr);
}

} // namespace
} // namespace dispd_test
