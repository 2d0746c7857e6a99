// The call screens against the voipd stand-in, the recording display
// server and devsim's DSP: what each text or key does (commands to voipd
// in order, the page text, DSP requests, the next state), one table per
// family of states; the texts come from data/call_screens.txt.
#include "phone_fixture.h"

#include "backlight.h"
#include "calls.h"

#include "clock.h"
#include "harness.h"
#include "syscfg.h"
#include "timer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace {

using namespace std::chrono_literals;

std::map<std::string, std::string> load_texts()
{
    std::map<std::string, std::string> texts;
    std::ifstream in(harness::source_path("phonectl/tests/data/call_screens.txt"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        size_t blank = line.find(' ');
        std::string text;
        for (size_t i = blank + 1; i < line.size(); i++) {
            if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == 'n') {
                text += '\n';
                i++;
            } else {
                text += line[i];
            }
        }
        texts[line.substr(0, blank)] = text;
    }
    return texts;
}

const std::map<std::string, std::string> &texts()
{
    static const auto t = load_texts();
    return t;
}

std::string T(const std::string &name)
{
    auto it = texts().find(name);
    return it == texts().end() ? "<no text " + name + ">" : it->second;
}

// One step: a voipd text ("ui:...") or a key character ("key:S"), what
// voipd gets back in order, the page text named in the fixture ("" for
// no check) and the state after it.
struct Step {
    std::string input;
    std::vector<std::string> commands;
    std::string screen;
    std::string state;
};

class Calls : public ::testing::Test {
protected:
    void start(std::vector<harness::StoreVar> vars = {})
    {
        if (!harness::enter_network_namespace())
            GTEST_SKIP() << "no network namespace";
        for (auto v : std::vector<harness::StoreVar>{{"ENDPOINT_TYPE", "SIP"}, {"SAVEKT_VOL", "2"},
                                                     {"SAVERG_VOL", "3"}, {"PA_MODE_ENABLE", std::nullopt},
                                                     {"INBAND_DTMF", std::nullopt}, {"ACCESS_KEY", "9"},
                                                     {"SIP_LOCAL_PHONE_NUM", "1001"}, {"speaker", "2"},
                                                     {"handset", "3"}, {"ring", "4"}, {"gray", "5"},
                                                     {"DIS_POUND_KEY_AS_DIGIT_THIS", std::nullopt}})
            vars.push_back(v);
        phone = std::make_unique<Phone>(vars);
        ASSERT_TRUE(phone->started);
        phone->line("LINK");  // voipd's address for the commands
        ASSERT_EQ(open_audio(&phonectl), 0);
        load_idle(&phonectl, -1);
    }
    std::vector<std::string> commands(std::chrono::milliseconds quiet = 150ms)
    {
        std::vector<std::string> got;
        for (;;) {
            phone->turn();
            auto r = phone->voipd->receive(quiet);
            if (!r)
                return got;
            got.push_back(r->substr(0, r->size() - 1));  // without the newline
        }
    }
    void input(const std::string &in)
    {
        if (in.rfind("ui:", 0) == 0) {
            phone->line(in.substr(3));
        } else if (in.rfind("key:", 0) == 0) {
            ASSERT_TRUE(phone->display->send('K', in.substr(4)));
            phone->until([&] { return false; }, 100ms);
        } else if (in.rfind("input:", 0) == 0) {
            ASSERT_TRUE(phone->display->send('I', in.substr(6)));
            phone->until([&] { return false; }, 100ms);
        } else if (in.rfind("wait:", 0) == 0) {
            app_clock_advance(std::stol(in.substr(5)));
            phone->turn(5);
        }
    }
    void run(const std::vector<Step> &steps)
    {
        for (const Step &s : steps) {
            SCOPED_TRACE(s.input);
            input(s.input);
            EXPECT_EQ(commands(), s.commands);
            if (!s.screen.empty()) {
                EXPECT_TRUE(phone->until([&] { return phone->display->last_text() == T(s.screen); }, 2000ms))
                    << phone->display->last_text();
            }
            if (!s.state.empty()) {
                EXPECT_STREQ(phone->state(), s.state.c_str());
            }
        }
    }
    // A call answered and talking: the in-call screen up.
    void talking()
    {
        run({{"ui:ci(1234,Alice)", {}, "", "IN RINGING STATE"},
             {"key:S", {"hd"}, "", "IN RINGING STATE"},
             {"ui:ss\nCONNECTED\ncallstate 1234,Alice,5", {}, "in_call", "IN CALLING STATE"}});
    }
    std::string dsp_last(const std::string &event) { return phone->dsp_last(event); }
    long tones_of(unsigned word)
    {
        long n = 0;
        std::string log = phone->root.read_file("/var/log/devsim/vpdspctl0.log");
        std::string want = "ioctl:0x40045601 " + int_request(int32_t(word));
        for (size_t at = log.find(want); at != std::string::npos; at = log.find(want, at + 1))
            n++;
        return n;
    }
    std::unique_ptr<Phone> phone;
};

TEST_F(Calls, SingleCallAnswerTalkMuteAndEnd)
{
    start();
    talking();
    EXPECT_STREQ(phonectl.call_time, "00:00:05");
    EXPECT_EQ(dsp_last("ioctl:0x40045652").substr(0, 10), "bytes 2200");  // line 34 read for the ACP output
    run({{"key:E", {}, "in_call_muted", "IN CALLING STATE"}});
    EXPECT_EQ(dsp_last("ioctl:0x40045607"), int_request(1));
    bool icon = false;
    for (const auto &f : phone->display->frames())
        icon |= f.code == 'B' && f.payload == std::string("\x02\x01", 2);
    EXPECT_TRUE(icon);
    run({{"key:E", {}, "in_call", "IN CALLING STATE"},
         {"ui:callstate 1234,Alice,61", {}, "in_call", "IN CALLING STATE"}});
    EXPECT_STREQ(phonectl.call_time, "00:01:01");
    // END mutes off, hangs up and goes back to idle.
    run({{"key:E", {}, "in_call_muted", ""}, {"key:B", {"hu"}, "", "IDLE"}});
    EXPECT_EQ(dsp_last("ioctl:0x40045607"), int_request(0));
    EXPECT_EQ(phonectl.audio->mute, 0);
}

// The in-call screen names the party as the ringing screen or the
// "callstate" text gave it, "GUEST" only when neither did.
TEST_F(Calls, InCallScreenKeepsTheNameItWasGiven)
{
    start();
    struct Case {
        const char *ringing, *callstate, *name, *number;
    } cases[] = {
        {"ci(1234,Alice)", "1234,Alice,5", "Alice", "1234"},
        {"ci(1234,Alice)", "1234,,5", "Alice", "1234"},
        {"ci(1234,)", "1234,Bob,5", "Bob", "1234"},
        {"ci(1234,)", "1234,,5", "GUEST", "1234"},
        {"ci(1234,Alice)", "5678,,5", "GUEST", "5678"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.ringing) + " " + c.callstate);
        run({{std::string("ui:") + c.ringing, {}, "", "IN RINGING STATE"},
             {"key:S", {"hd"}, "", "IN RINGING STATE"},
             {std::string("ui:ss\nCONNECTED\ncallstate ") + c.callstate, {}, "", "IN CALLING STATE"}});
        std::string lines = std::string("disp\n<M") + c.name + "\n<M" + c.number + "\n<MCall In Progress\n";
        EXPECT_TRUE(phone->until([&] { return phone->display->last_text().rfind(lines, 0) == 0; }, 2000ms))
            << phone->display->last_text();
        run({{"key:B", {"hu"}, "", "IDLE"}});
    }
}

// The party talked to hangs up while a call waits: the waiting call is
// shown, CLR brings back no call, END takes the waiting call. When the
// waiting caller gives up instead, the call screen stays.
TEST_F(Calls, WaitingCallIsOfferedWhenTheCallEnds)
{
    start();
    talking();
    run({{"ui:SCRI 2002 pending", {}, "waiting", "IN CALL WAITING STATE"},
         {"ui:CDR I 5555 \"Bob\" 0 0", {}, "", "IN CALL WAITING STATE"},
         {"ui:bz\ndisplay CALL END\nCDR I 1234 \"Alice\" 0 5", {}, "held_waiting", "CALL WAITING AFTER CALL END"},
         {"key:C", {}, "held_waiting", "CALL WAITING AFTER CALL END"},
         {"key:B", {"hu"}, "", "CALL WAITING AFTER CALL END"},
         {"ui:idle", {"hd", "hf"}, "", ""},
         {"ui:ss\nCONNECTED\ncallstate 2002,Carol,0", {}, "", "IN CALLING STATE"}});
}

TEST_F(Calls, DtmfInBandOrOutOfBandByKeyToneLevel)
{
    struct Case {
        const char *inband;
        const char *kt_level;
        std::vector<std::string> sent;
        long key_tones;  // DTMF requests at the DSP
        std::string last;
    } cases[] = {
        {"1", "2", {}, 2, int_request(0x8105)},      // in band: into the call, then locally
        {"1", "0", {}, 0, ""},                       // level 0: nothing at all
        {"0", "2", {"5"}, 1, int_request(0x8105)},   // out of band: voipd sends it
        {"0", "0", {"5"}, 0, ""},
    };
    start();
    talking();
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.inband) + " " + c.kt_level);
        setsyscfg("INBAND_DTMF", c.inband);
        phonectl.kt_level = atoi(c.kt_level);
        long before = phone->dsp_count("ioctl:0x40045603");
        run({{"key:5", c.sent, "", "IN CALLING STATE"}, {"key:W", {}, "", "IN CALLING STATE"}});
        EXPECT_EQ(phone->dsp_count("ioctl:0x40045603") - before, c.key_tones);
        if (!c.last.empty()) {
            EXPECT_EQ(dsp_last("ioctl:0x40045603"), c.last);
        }
        EXPECT_EQ(phonectl.audio->inband_dtmf, c.inband[0] == '1');
    }
}

TEST_F(Calls, EndWithAWaitingCallAndTheOtherPartysCallRecord)
{
    start();
    talking();
    // With a waiting call END only hangs up: voipd presents that call.
    run({{"ui:SCRI 2002 pending", {}, "waiting", "IN CALL WAITING STATE"},
         {"key:B", {"hu"}, "", "IN CALL WAITING STATE"},
         {"ui:SCRI", {}, "", "IN CALL WAITING STATE"},
         {"ui:CDR I 1234 \"Alice\" 0 5", {}, "", "IN WAITING CALL END STATE"},
         {"wait:2000", {"hu"}, "", "IDLE"}});
}

TEST_F(Calls, ReleaseRestsTheAudioAndSavesTheFourValues)
{
    start();
    talking();
    phonectl.audio->speaker = 1, phonectl.audio->handset = 4, phonectl.audio->ring = 0, phonectl.audio->gray = 2;
    size_t saves = 0;
    for (const auto &r : phone->store->requests())
        saves += r == "%save";
    run({{"ui:idle", {}, "", "IDLE"}});
    EXPECT_EQ(phone->store->value("speaker"), "1");
    EXPECT_EQ(phone->store->value("handset"), "4");
    EXPECT_EQ(phone->store->value("ring"), "0");
    EXPECT_EQ(phone->store->value("gray"), "2");
    size_t after = 0;
    for (const auto &r : phone->store->requests())
        after += r == "%save";
    EXPECT_EQ(after, saves + 1);
    // A waiting call: voipd is told to connect it, the state stays.
    talking();
    run({{"ui:SCRI 2002 pending", {}, "waiting", "IN CALL WAITING STATE"},
         {"ui:idle", {"hd", "hf"}, "", "IN CALL WAITING STATE"}});
    EXPECT_STREQ(phonectl.caller, "");
}

TEST_F(Calls, HandsfreeKeyBothWays)
{
    start();
    phone->line("ci(1234,Alice)");
    phone->line("rg1");
    ASSERT_EQ(phonectl.audio->ringing, 1);
    EXPECT_EQ(skkey_press(&phonectl), 0);
    EXPECT_EQ(commands(), std::vector<std::string>{"hd"});
    EXPECT_EQ(phonectl.off_hook, 1);
    EXPECT_EQ(phonectl.audio->ringing, 0);
    EXPECT_EQ(phone->devsim->count("vpdsp0", "close"), phone->devsim->count("vpdsp0", "open"));  // ring stopped
    skkey_press(&phonectl);
    EXPECT_EQ(commands(), std::vector<std::string>{"hu"});
    skkey_press(&phonectl);
    EXPECT_EQ(commands(), std::vector<std::string>{"hd"});
    phonectl.network_up = 0;  // no network: the flag toggles, nothing goes out
    skkey_press(&phonectl);
    skkey_press(&phonectl);
    EXPECT_EQ(commands(), std::vector<std::string>{"hu"});
}

// The name voipd gives after the waiting caller's number, above it.
TEST_F(Calls, WaitingCallScreenNamesTheCaller)
{
    start();
    talking();
    run({{"ui:SCRI 2002 pending Alice Smith", {}, "waiting_named", "IN CALL WAITING STATE"}});
}

TEST_F(Calls, CallWaitingToneAtOnceAfterTenAndAHalfSecondsAndNeverAgain)
{
    start();
    talking();
    app_clock_freeze(true);
    run({{"ui:SCRI 2002 pending", {}, "waiting", "IN CALL WAITING STATE"}});
    EXPECT_EQ(tones_of(0x80000008), 1);
    input("wait:10499");
    EXPECT_EQ(tones_of(0x80000008), 1);
    input("wait:1");
    EXPECT_EQ(tones_of(0x80000008), 2);
    input("wait:30000");
    EXPECT_EQ(tones_of(0x80000008), 2);
    run({{"key:E", {}, "waiting_muted", "IN CALL WAITING STATE"}, {"key:E", {}, "waiting", ""}});
    app_clock_freeze(false);
}

TEST_F(Calls, HeldByThePeerMusicAndTheWaitingCallChain)
{
    start();
    talking();
    app_clock_freeze(true);
    long opens = phone->devsim->count("vpdsp0", "open");
    run({{"ui:music\nheld", {}, "", "IN HELD STATE"}});
    EXPECT_EQ(phone->devsim->count("vpdsp0", "open"), opens + 1);  // the hold music
    run({{"key:B", {"hu"}, "", "IN HELD STATE"},
         {"ui:SCRI 2002 pending", {}, "held_waiting", "IN CALL WAITING 2 STATE"}});
    EXPECT_EQ(phone->devsim->count("vpdsp0", "close"), opens + 1);
    auto playing = [&] { return phone->devsim->count("vpdsp0", "open") > phone->devsim->count("vpdsp0", "close"); };
    struct Beat {
        int ms;
        long tones;
        bool ring;
    } beats[] = {{999, 0, false}, {1, 1, false}, {1000, 1, true}, {9999, 1, true}, {1, 1, false},
                 {1000, 2, false}, {1000, 2, true}, {60000, 2, true}};
    long tones = tones_of(0x80000008);
    for (const Beat &b : beats) {
        SCOPED_TRACE(b.ms);
        input("wait:" + std::to_string(b.ms));
        EXPECT_EQ(tones_of(0x80000008) - tones, b.tones);
        EXPECT_EQ(playing(), b.ring);
    }
    EXPECT_EQ(enable_speaker, 1);
    // Leaving restores the tone timer: 10.5 s and the call-waiting tone.
    run({{"ui:retrieved", {}, "", "IN CALLING STATE"}});
    EXPECT_EQ(enable_speaker, 0);
    EXPECT_EQ(phonectl.call_wait_timer->interval, 10500u);
    EXPECT_EQ(phonectl.call_wait_timer->callback, play_call_wait_tone);
    // The waiting call ending while held brings the hold music back after 1 s.
    run({{"ui:held", {}, "", "IN HELD STATE"}, {"ui:SCRI 2002 pending", {}, "", "IN CALL WAITING 2 STATE"},
         {"ui:CDR I 2002 \"\" 0 0", {}, "in_call", "IN HELD STATE"}});
    opens = phone->devsim->count("vpdsp0", "open");
    input("wait:1000");
    EXPECT_EQ(phone->devsim->count("vpdsp0", "open"), opens + 1);
    EXPECT_EQ(phonectl.call_wait_timer->interval, 10500u);
    app_clock_freeze(false);
}

TEST_F(Calls, HoldAndBlindTransfer)
{
    start();
    talking();
    app_clock_freeze(true);
    run({{"key:h", {"hf"}, "", "HOLD STATE"},
         // The end of voipd's connect texts, still on their way, keeps the call.
         {"ui:SCRI\nLED:OFF", {}, "", "HOLD STATE"},
         {"ui:LED:ON\ndisplay HOLDING\ndial\ndl", {}, "hold", "HOLD STATE"},
         {"key:#", {}, "hold", "HOLD STATE"},  // ignored as the first key
         {"key:2", {}, "", "AWAITING INPUT IN HOLD STATE"}});
    bool prompt = false;
    for (const auto &f : phone->display->frames())
        prompt |= f.code == 'i' && f.payload == T("hold_typing");
    EXPECT_TRUE(prompt);
    run({{"key:#", {}, "", "AWAITING INPUT IN HOLD STATE"}});
    EXPECT_STREQ(phonectl.hold_digits, "2#");
    // Own number and the held party are refused; 2 s later the hold screen.
    struct Refused {
        const char *digits, *screen;
    } refused[] = {{"1001", "cannot_own"}, {"1234", "cannot_held"}};
    for (const Refused &r : refused) {
        snprintf(phonectl.hold_digits, sizeof phonectl.hold_digits, "%s", r.digits);
        run({{"key:b", {}, r.screen, "INPUT ERROR IN HOLD STATE"}, {"wait:1999", {}, "", "INPUT ERROR IN HOLD STATE"},
             {"wait:1", {}, "hold", "HOLD STATE"}});
        EXPECT_STREQ(phonectl.hold_digits, "");
        run({{"key:2", {}, "", "AWAITING INPUT IN HOLD STATE"}});
    }
    phonectl.hold_digits[0] = 0;
    run({{"key:b", {"hf", "hu"}, "", "AWAITING INPUT IN HOLD STATE"}});
    run({{"key:2", {}, "", "AWAITING INPUT IN HOLD STATE"}, {"key:0", {}, "", ""}, {"key:1", {}, "", ""},
         {"key:B", {}, "", "AWAITING INPUT IN HOLD STATE"},  // the press does nothing
         {"key:b", {":transfer", "201", "hu"}, "", "IDLE"}});
    app_clock_freeze(false);
}

TEST_F(Calls, ThirdPartyAttendedTransferAndConferenceInBothWordings)
{
    start();
    for (char pbx : {'0', '2'}) {
        SCOPED_TRACE(pbx);
        phonectl.pbx_mode = pbx;
        talking();
        std::string suffix = pbx == '2' ? "_pbx2" : "";
        run({{"key:h", {"hf"}, "", "HOLD STATE"}, {"ui:dial", {}, "hold" + suffix, "HOLD STATE"},
             {"key:3", {}, "", "AWAITING INPUT IN HOLD STATE"},
             {"input:3003", {}, "", "AWAITING INPUT IN HOLD STATE"},
             // SND released: the number as typed, without the access key.
             {"key:A", {"3003"}, "dialling_third" + suffix, "AWAITING INPUT IN HOLD STATE"},
             {"ui:CONNECTED\ncallstate 3003,Carol,0", {}, "another" + suffix, "ANOTHER CALLING"}});
        if (pbx == '2') {
            run({{"key:s", {}, "", "ANOTHER CALLING"}, {"key:a", {":transfer", "hu"}, "", "IDLE"}});
        } else {
            run({{"key:s", {":conf"}, "conference", "IN CONFERENCE STATE"}, {"key:B", {"hu"}, "", "IDLE"}});
        }
    }
}

TEST_F(Calls, TheThirdPartyEndsAndTheHeldCallComesBack)
{
    start();
    talking();
    app_clock_freeze(true);
    run({{"key:h", {"hf"}, "", "HOLD STATE"}, {"ui:dial", {}, "hold", ""}, {"key:3", {}, "", ""},
         {"input:3003", {}, "", ""}, {"key:A", {"3003"}, "", ""}, {"ui:CONNECTED", {}, "", "ANOTHER CALLING"},
         {"ui:display CALL END", {}, "", "AWAIT RELEASE ANOTHER CALL"},
         {"wait:10000", {"hu"}, "", "AWAIT RELEASE ANOTHER CALL"},
         {"ui:idle", {"hd", "hf"}, "", "IN CALLING STATE"}});
    // The hold key with a waiting call goes to the second call's screen.
    run({{"ui:SCRI 2002 pending", {}, "", "IN CALL WAITING STATE"}, {"key:h", {"hf"}, "", "ANOTHER CALLING"}});
    app_clock_freeze(false);
}

// Digits typed quickly after the first one reach dispd before the prompt
// that the first one starts; they come here as keys only. The number
// dialled and shown is every digit typed, with CLR as backspace.
TEST_F(Calls, DigitsTypedBeforeTheHoldPromptIsUpAreKept)
{
    start();
    struct Typed {
        std::vector<std::string> keys;  // after the first digit 3
        const char *submitted;          // dispd's 'I'; none: SND came as a key
    } cases[] = {{{"0", "0", "3"}, "33"},
                 {{"0", "0", "3", "S"}, nullptr},
                 {{"0", "9", "C", "0", "3"}, "3003"},
                 {{"0", "0", "3"}, "3003"}};
    for (const Typed &c : cases) {
        SCOPED_TRACE(c.keys.size());
        talking();
        run({{"key:h", {"hf"}, "", "HOLD STATE"}, {"ui:dial", {}, "hold", "HOLD STATE"},
             {"key:3", {}, "", "AWAITING INPUT IN HOLD STATE"}});
        for (const std::string &k : c.keys)
            run({{"key:" + k, {}, "", "AWAITING INPUT IN HOLD STATE"}});
        std::string shown;
        for (const auto &f : phone->display->frames())
            if (f.code == 'm')
                shown = f.payload;
        EXPECT_EQ(shown, "3003");
        if (c.submitted)
            run({{std::string("input:") + c.submitted, {}, "", "AWAITING INPUT IN HOLD STATE"}});
        run({{"key:A", {"3003"}, "", "AWAITING INPUT IN HOLD STATE"}, {"ui:idle", {}, "", "IDLE"}});
        phone->display->clear();
    }
}

TEST_F(Calls, TenThousandCallUpdatesLeaveTheHeapAsItWas)
{
    start();
    talking();
    char *party = phonectl.remote_party;
    for (int i = 0; i < 10000; i++) {
        char text[64];
        snprintf(text, sizeof text, "callstate %d,Bob,%d", 1000 + i % 9000, i);
        process_voipd_info(&phonectl, text);
        phone->turn(1);
    }
    EXPECT_EQ(party, phonectl.remote_party);
    EXPECT_STREQ(phonectl.remote_party, "1999");
    EXPECT_STREQ(phone->state(), "IN CALLING STATE");
}

} // namespace
