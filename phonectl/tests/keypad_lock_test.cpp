// The keypad lock as scripts of keys, typed input, voipd lines and clock
// steps, each step with the frame and state it must leave behind.
#include "menu_fixture.h"

namespace {

using menu_test::MenuTest;
using menu_test::screen;

// One scripted action and what must hold once it is done. Steps in a script share one phone, so a
// step's expectation depends on the steps before it.
struct Step {
    char kind;         // 'K' key, 'I' typed input, 'V' voipd line, 'W' seconds
    std::string what;  // the key, text, line or seconds
    // Zero also means that `text` is ignored.
    char code;         // frame expected last of that code ('T', 'p', 'i'), 0 none
    std::string text;
    std::string state;  // expected state afterwards, empty: not checked
};

// The idle page as a whole 'T' payload, compared byte for byte, so the padding spaces and the
// notify part count. Scripts wait for it after a passing message has had its 2 s.
const std::string registered =
    "disp\n<S  To Call USA/Canada,  \n<SDial 9+1+XXX+XXX+XXXX\n<STo Call Outside USA/Canada,\n<SDial 9+Country "
    "Code+Number\n<S                                    \n<SOr Dial Extension Number\n<S         ACP         "
    "\n\nnotify\n<LSetup Menu: Press FCN 4\n";

class KeypadLock : public MenuTest {
protected:
    // Performs each step, then checks the frame and the state. The checks are EXPECTs, so a failed
    // step is reported and the script goes on; later failures may just follow from the first.
    void run(const std::vector<Step> &script)
    {
        int n = 0;
        for (const Step &s : script) {
            // Names the step in a failure message, counting from 1.
            SCOPED_TRACE("step " + std::to_string(++n) + ": " + std::string(1, s.kind) + " " + s.what);
            switch (s.kind) {
            case 'K': key(s.what); break;
            case 'I': type(s.what); break;
            // The comma keeps the line and its settle() in one case, so the checks below see the
            // call's effect.
            case 'V': phone->line(s.what), settle(); break;
            // Scripts with 'W' steps need the clock frozen by the caller, or real time would add
            // to the seconds given here.
            case 'W': wait(std::stoi(s.what)); break;
            }
            if (s.code) {
                EXPECT_EQ(last(s.code), s.text);
            }
            if (!s.state.empty()) {
                EXPECT_EQ(state(), s.state);
            }
        }
    }
};

// One script with its name and the unlock code it must leave in the store.
struct LockCase {
    const char *name;
    std::vector<Step> script;
    // "123" is the starting value, so a case with that result proves that its keys changed
    // nothing.
    std::optional<std::string> code;  // LOCK_CODE afterwards
};

// googletest finds this overload by argument lookup and prints the case's name in place of the
// object's raw bytes.
void PrintTo(const LockCase &c, std::ostream *os)
{
    *os << c.name;
}

// The scripts assume LOCK_CODE "123" and SECU_CODE "654321", as set by the Script test; a change
// there has to be made here too.
std::vector<LockCase> lock_cases()
{
    // Attempts to unlock show an X for each digit typed, right or wrong, while the save question
    // shows the new code itself.
    const std::string x1 = screen("locked_digits", {"X"}), x2 = screen("locked_digits", {"XX"}),
                      save_456 = screen("unlock_save", {"456"});
    // The waits sit on both sides of a limit. In the first case two digits still stand 4 s after
    // the second one and are forgotten at 5 s, so the 1, 2, 3 that follows is a full new attempt.
    // In the save case the message is still up after 1 s and the idle page is back after 2 s,
    // although the state is IDLE from the moment of saving.
    return {
        {"the code unlocks; two digits are forgotten after 5 s",
         {{'K', "L", 'T', screen("lock_question"), "LOCK"},
          {'K', "Y", 'T', screen("locked"), "LOCK"},
          {'K', "1", 'T', x1, "UNLOCKING"},
          {'K', "2", 'T', x2, "UNLOCKING"},
          {'W', "4", 'T', x2, "UNLOCKING"},
          {'W', "1", 'T', screen("locked_again"), "LOCK"},
          {'K', "1", 'T', x1, "UNLOCKING"},
          {'K', "2", 'T', x2, "UNLOCKING"},
          {'K', "3", 0, "", "IDLE"}},
         "123"},
        {"a wrong code, then a fourth digit starts a new attempt; letters are ignored",
         {{'K', "L", 0, "", "LOCK"},
          {'K', "Y", 0, "", "LOCK"},
          {'K', "9", 'T', x1, "UNLOCKING"},
          {'K', "9", 0, "", "UNLOCKING"},
          {'K', "9", 'T', screen("locked_again"), "LOCK"},
          {'K', "1", 'T', x1, "UNLOCKING"},
          {'K', "a", 'T', x1, "UNLOCKING"},
          {'K', "2", 'T', x2, ""},
          {'K', "3", 0, "", "IDLE"}},
         "123"},
        {"END at the question, END while locked",
         {{'K', "L", 0, "", "LOCK"},
          {'K', "B", 0, "", "IDLE"},
          {'K', "L", 0, "", "LOCK"},
          {'K', "Y", 0, "", "LOCK"},
          {'K', "4", 'T', x1, "UNLOCKING"},
          {'K', "B", 'T', screen("locked_again"), "LOCK"}},
         "123"},
        {"a call at the question unlocks at once",
         {{'K', "L", 0, "", "LOCK"},
          {'V', "ci(123,Bob)", 'T', screen("incoming_bob"), "IN RINGING STATE"}},
         "123"},
        {"a call while locked waits for the code",
         {{'K', "L", 0, "", "LOCK"},
          {'K', "Y", 0, "", "LOCK"},
          {'V', "ci(123,Bob)", 'p', screen("call_held"), "LOCK"},
          {'K', "1", 'T', x1, "UNLOCKING"},
          {'K', "2", 0, "", "UNLOCKING"},
          {'K', "3", 'T', screen("incoming_bob"), "IN RINGING STATE"}},
         "123"},
        {"a call that ends while locked is dropped",
         {{'K', "L", 0, "", "LOCK"},
          {'K', "Y", 0, "", "LOCK"},
          {'V', "ci(123,Bob)", 'p', screen("call_held"), "LOCK"},
          {'V', "CDR", 0, "", "LOCK"},
          {'K', "1", 0, "", ""},
          {'K', "2", 0, "", ""},
          {'K', "3", 0, "", "IDLE"}},
         "123"},

        {"END in the save question, then save; idle 2 s later",
         {{'K', "y", 'p', screen("security_code"), "LOCK"},
          {'K', "V", 'p', screen("security_code"), "LOCK"},  // RCL does nothing here
          {'I', "654321", 'i', screen("unlock_new"), "LOCK"},
          {'K', "4", 0, "", "LOCK"},
          {'K', "5", 0, "", "LOCK"},
          {'K', "6", 'T', save_456, "LOCK"},
          {'K', "B", 'i', screen("unlock_new"), "LOCK"},
          {'K', "7", 0, "", ""},
          {'K', "8", 0, "", ""},
          {'K', "9", 'T', screen("unlock_save", {"789"}), "LOCK"},
          {'K', "Y", 'T', screen("unlock_saved"), "IDLE"},
          {'W', "1", 'T', screen("unlock_saved"), "IDLE"},
          {'W', "1", 'T', registered, "IDLE"}},
         "789"},
        {"the current code, then a new one from there",
         {{'K', "y", 0, "", "LOCK"},
          {'I', "654321", 0, "", ""},
          {'K', "V", 'T', screen("unlock_current", {"123"}), "LOCK"},
          {'K', "Y", 'i', screen("unlock_new_from_view"), "LOCK"},
          {'K', "4", 0, "", ""},
          {'K', "5", 0, "", ""},
          {'K', "6", 'T', save_456, ""},
          {'K', "Y", 'T', screen("unlock_saved"), "IDLE"}},
         "456"},
        {"a wrong security code asks again after 2 s; END steps back",
         {{'K', "y", 0, "", "LOCK"},
          {'I', "111111", 'T', screen("security_wrong"), "ERROR_CODE"},
          {'W', "2", 'p', screen("security_code"), "LOCK"},
          {'I', "654321", 'i', screen("unlock_new"), "LOCK"},
          {'K', "B", 'p', screen("security_code"), "LOCK"},
          {'K', "B", 0, "", "IDLE"}},
         "123"},
        {"a call during the change goes to the idle state and is not kept",
         {{'K', "y", 0, "", "LOCK"},
          {'V', "ci(123,Bob)", 'T', screen("incoming_bob"), "IN RINGING STATE"}},
         "123"},
    };
}

// Adds the case as test parameter to the fixture, which keeps run() usable by the plain tests too.
class KeypadLockCase : public KeypadLock, public ::testing::WithParamInterface<LockCase> {};

TEST_P(KeypadLockCase, Script)
{
    const LockCase &c = GetParam();
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(start({{"LOCK_CODE", "123"}, {"SECU_CODE", "654321"}}));
    // From here time moves just by the script's 'W' steps, which makes limits such as 4 s against
    // 5 s exact.
    app_clock_freeze(true);
    // Capturing begins after start(), so the log searched below holds the script's output and not
    // that of start-up.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    run(c.script);
    // Both streams are joined because a code must appear in neither.
    std::string log = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    // Reached even after a failed step, since run() uses no fatal checks; the clock is running
    // again for the next test.
    app_clock_freeze(false);
    EXPECT_EQ(stored("LOCK_CODE"), c.code);
    // No typed code reaches the log.
    for (const char *code : {"654321", "111111", "456", "789"})
        EXPECT_EQ(log.find(code), std::string::npos) << code;
}

// Tests are named by index, as the case names hold spaces and punctuation that googletest does not
// allow in a test name. Inserting a case renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Lock, KeypadLockCase, ::testing::ValuesIn(lock_cases()),
                         [](const auto &info) { return "case" + std::to_string(info.index); });

// With SECU_CODE unset there is nothing to compare with, and typed zeros must be refused like a
// wrong code. No step waits, so the clock is left running.
TEST_F(KeypadLock, UnsetSecurityCodeNeverMatches)
{
    ASSERT_NO_FATAL_FAILURE(start({{"LOCK_CODE", "123"}, {"SECU_CODE", std::nullopt}}));
    run({{'K', "y", 0, "", "LOCK"},
         {'I', "000000", 'T', screen("security_wrong"), "ERROR_CODE"}});
}

// Without a three-digit unlock code the keypad is not locked: the handset
// says so and is back at the idle screen 2 s later.
class UnusableUnlockCode : public KeypadLock, public ::testing::WithParamInterface<std::optional<std::string>> {};

// The state is IDLE at once while the message stays on the page: still there after 1 s, replaced
// by the idle page at 2 s.
TEST_P(UnusableUnlockCode, LocksNothing)
{
    ASSERT_NO_FATAL_FAILURE(start({{"LOCK_CODE", GetParam()}, {"SECU_CODE", "654321"}}));
    app_clock_freeze(true);
    run({{'K', "L", 'T', screen("lock_no_code"), "IDLE"},
         {'W', "1", 'T', screen("lock_no_code"), "IDLE"},
         {'W', "1", 'T', registered, "IDLE"}});
    app_clock_freeze(false);
    // The unusable value is left as it was, and an unset variable stays unset.
    EXPECT_EQ(stored("LOCK_CODE"), GetParam());
}

// Unset, empty, too short, too long, and the right length with a letter in it: a usable code is
// exactly three characters, all digits.
INSTANTIATE_TEST_SUITE_P(Lock, UnusableUnlockCode,
                         ::testing::Values(std::nullopt, "", "12", "1234", "12a"),
                         [](const auto &info) { return "code" + std::to_string(info.index); });

} // namespace
