// The voipd link: texts from voipd become screens, sounds, store writes
// and events; commands go back to the last sender.
#include "phone_fixture.h"

#include "clock.h"
#include "harness.h"
#include "syscfg.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

using namespace std::chrono_literals;

// An event as the recorder saw it. The data is copied into a string, so later texts that rewrite
// the phone's buffers don't change what was recorded.
struct Raised {
    std::string event, data;
};
// Global because the state table takes plain function pointers, which cannot carry a fixture
// along.
std::vector<Raised> raised;

int record_event(struct ui_client *, const char *event, void *data)
{
    raised.push_back({event, data ? static_cast<const char *>(data) : "<none>"});
    return 0;
}

// Gives each event name the same recorder. An event a test wants to see needs a row here, ahead of
// the null row that ends the table.
#define ROW(name) {name, record_event}
const struct ui_state_row recorder[] = {
    ROW("OnAppDial"), ROW("OnIdle"), ROW("OnDialOut"), ROW("OnConnected"), ROW("OnUpdateCallInfo"),
    ROW("OnCDR"), ROW("OnNetUp"), ROW("OnHeld"), ROW("OnRetrieved"), ROW("OnIncomingCall"), ROW("OnScri"),
    ROW("OnPendingCall"), ROW("OnCallEnd"), ROW("OnCallRelease"), {nullptr, nullptr},
};

std::string events()
{
    std::string s;
    for (const Raised &r : raised)
        s += r.event + "(" + r.data + ") ";
    raised.clear();
    return s;
}

// Runs a phone whose state table is replaced by the recorder, so a text from voipd shows up as
// event names and data instead of running the usual handlers.
class Link : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!harness::enter_network_namespace())
            GTEST_SKIP() << "no network namespace";
        // The variables given as nullopt start out unset, so a value found in GK_REG later was
        // written by the phone.
        phone = std::make_unique<Phone>(std::vector<harness::StoreVar>{
            {"ENDPOINT_TYPE", "SIP"}, {"SAVERG_VOL", "3"}, {"SAVEKT_VOL", "2"}, {"GK_REG", std::nullopt},
            {"ACCESS_KEY", std::nullopt}, {"PA_MODE_ENABLE", std::nullopt}});
        ASSERT_TRUE(phone->started);
        recording();
    }
    // Loads the recorder as state "REC". The list is cleared after the load, so events raised up
    // to that point don't count for the test.
    void recording()
    {
        ui_client_load_state(&phonectl.head, "REC", recorder, -1);
        raised.clear();
    }
    std::string reply()
    {
        auto r = phone->voipd->receive(1000ms);
        return r ? *r : "<none>";
    }
    std::unique_ptr<Phone> phone;
};

// The rows run in order on one phone and build on each other: "REPLACE 5678" supplies the number
// on the later pages, and the SCRI text comes back as the data of CDR and of the next SCRI. The
// first "bz" after "display VACANT NUMBER" reads "Not Available", the second "Busy". Moving a row
// can change what others must expect.
TEST_F(Link, EachTextDoesWhatItsRowSays)
{
    // Before any datagram there is nobody to answer.
    EXPECT_EQ(voipdctrl_write(&phonectl, "hu", 2), -1);

    // Event data is what follows the keyword: "DIAL" is D with "IAL", and "ci(1234,Alice)" keeps
    // its closing bracket, to which events() adds another. Case and outer blanks don't matter to "
    // held  ".
    struct Case {
        const char *datagram;
        const char *events;  // raised, in order
        const char *reply;   // what voipd gets back, "" for nothing
        const char *text;    // last page text, "" for any
    } cases[] = {
        {"DIAL", "OnAppDial(IAL) ", "", ""},
        {"dial", "", "", ""},  // within a second of an application dial
        {"CONNECTED", "OnConnected(<none>) ", "", ""},
        {"callstate 1234,Bob,0", "OnUpdateCallInfo(1234,Bob,0) ", "", ""},
        {"ci(1234,Alice)", "OnIncomingCall(1234,Alice)) ", "", ""},
        {"  held  ", "OnHeld(<none>) ", "", ""},
        {"RETRIEVED", "OnRetrieved(<none>) ", "", ""},
        {"[CALL_END]", "", "hu\n", ""},
        {"[HOLDING]", "", "", ""},
        {"SCRI  a pending call", "OnScri() OnPendingCall(A PENDING CALL) ", "", ""},
        {"CDR 1 2 3", "OnCDR(A PENDING CALL) ", "", ""},
        {"SCRI", "OnScri(A PENDING CALL) ", "", ""},
        {"NETDOWN x", "OnIdle(<none>) ", "", ""},
        {"NETUP", "OnNetUp(<none>) ", "", ""},
        {"UNPLUG PLUG", "OnIdle(<none>) ", "", ""},
        {"display VACANT NUMBER", "", "", ""},
        {"REPLACE 5678", "", "", ""},
        {"bz", "", "", "disp\n<S \n<M5678\n<LNot Available\n\nnotify\n<MPress END to return\n"},
        {"bz", "", "", "disp\n<S \n<M5678\n<LBusy\n\nnotify\n<MPress END to return\n"},
        {"display CALL END", "OnCallEnd(<none>) ", "", "disp\n<S \n<M5678\n<LCall ended\n\nnotify\n<MPress END to return\n"},
        {"NETDOWN RSIP", "OnIdle(<none>) OnCallRelease(<none>) ", "", ""},
        {"ss\nidle", "OnIdle(<none>) ", "", ""},
        // Short texts take "" where their text would begin.
        {"ci", "OnIncomingCall() ", "", ""},
        {"callstate", "OnUpdateCallInfo() ", "", ""},
        {"REPLACE", "", "", ""},
        {"DTMF", "", "", ""},
        {"display", "", "", ""},
        {"unknown text\nhu\nLOGIN", "", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.datagram);
        phone->line(c.datagram);
        EXPECT_EQ(events(), c.events);
        // reply() would sit out its full second on silence, so it is called just for rows that
        // expect an answer.
        EXPECT_EQ(c.reply[0] ? reply() : std::string(), c.reply);
        if (c.text[0]) {
            // The page reaches the display stub on another thread, so it is polled for and not
            // read once.
            EXPECT_TRUE(phone->until([&] { return phone->display->last_text() == c.text; }))
                << phone->display->last_text();
        }
    }
    // The bare "REPLACE" near the end emptied the number that "REPLACE 5678" had set.
    EXPECT_EQ(phonectl.remote_number, std::string(""));
    EXPECT_EQ(phonectl.network_up, 0);  // the last NETDOWN
    EXPECT_EQ(phonectl.cable_plugged, 1);
    // The whole line is kept, and the later NETDOWN has replaced "NETDOWN x".
    EXPECT_STREQ(phonectl.netdown, "NETDOWN RSIP");
    EXPECT_EQ(phone->store->value("GK_REG"), "UNREGISTERED");
    bool holding = false;
    for (const auto &f : phone->display->frames())
        holding |= f.code == 'i' && f.payload.find("Call Holding") != std::string::npos;
    EXPECT_TRUE(holding);
    // Set by "[HOLDING]"; "RETRIEVED" came before it, and no later row clears it.
    EXPECT_EQ(phonectl.holding, 1);
}

// Starts in the recorder state; "SVRD 1" loads the real idle state over it, so from then on the
// phone's own screens are tested.
TEST_F(Link, RegistrationMovesBetweenTheWaitingAndIdleScreens)
{
    const std::string waiting = "disp\n<MWaiting for\n<MSystem Availability...\n\nnotify\n<MSetup Menu: Press FCN 4\n";
    phone->line("SVRD 1");
    EXPECT_STREQ(phone->state(), "IDLE");
    EXPECT_EQ(phone->store->value("GK_REG"), "REGISTERED");
    EXPECT_TRUE(phone->until([&] { return phone->display->last_text().find("<S         ACP         \n") != std::string::npos; }))
        << phone->display->last_text();
    phone->line("RSIP");
    EXPECT_EQ(phone->store->value("GK_REG"), "UNREGISTERED");
    EXPECT_TRUE(phone->until([&] { return phone->display->last_text() == waiting; }));
    // Ten seconds later the failed registration is reported.
    app_clock_advance(10000);
    EXPECT_TRUE(phone->until([&] { return phone->display->last_text().find("<LUnable\n<MTo Register") != std::string::npos; }));
    // Reporting the failure doesn't leave the waiting state, from which a late "SVRD" still leads
    // to IDLE.
    EXPECT_STREQ(phone->state(), "START UP");
    phone->line("SVRD");
    EXPECT_STREQ(phone->state(), "IDLE");
    // With the recorder loaded again, a second "SVRD" that reloaded the idle screen would change
    // the state name; "REC" afterwards shows that it did nothing.
    ui_client_load_state(&phonectl.head, "REC", recorder, -1);
    phone->line("SVRD");  // registered already: nothing
    EXPECT_STREQ(phone->state(), "REC");
}

TEST_F(Link, OverlongLinesAreDroppedToTheirNewline)
{
    std::string tail = "D999";
    // The first line is 304 characters and ends in "D999". If only its first part were dropped,
    // that tail could pass for a dial text and add OnAppDial(999). "DEND" has no newline and is
    // still taken, at the end of the datagram.
    std::string datagram = std::string(300, 'x') + tail + "\nDOK\n" + std::string(254, 'y') + "\nDEND";
    phone->line(datagram);
    // The 254-character line is taken (and ignored); the 304 one goes whole.
    EXPECT_EQ(events(), "OnAppDial(OK) OnAppDial(END) ");
}

// Both texts are answered with a hang-up and raise no event, and the DSP is never opened, so
// nothing can have sounded.
TEST_F(Link, DoNotDisturbRefusesRingingAndCalls)
{
    phonectl.dnd = 1;
    for (const char *text : {"rg2", "ci(1234,Alice)"}) {
        SCOPED_TRACE(text);
        phone->line(text);
        EXPECT_EQ(reply(), "hu\n");
        EXPECT_EQ(events(), "");
    }
    EXPECT_EQ(phone->devsim->count("vpdsp0", "open"), 0);
}

TEST_F(Link, DialStringsFollowTheDialMode)
{
    // Until a datagram has come in, writes to voipd fail with -1.
    phone->line("LINK");  // gives the reply address
    // Mode 2 sends the number as it is, with a NUL before the newline unless "_" leads. Mode 0
    // turns a leading "0" into "86" and a leading "00" into the access key: "00491234" with key
    // "9" gives "9491234". Mode 1 turns stars into dots, and puts the prefix before a short
    // number: "55" gives "10.1.55". The "_" appears with next_cid 3, or with withheld set and
    // next_cid 0; next_cid 2 overrides withheld.
    struct Case {
        int mode;
        const char *prefix, *access_key;
        int next_cid, withheld;
        const char *number;
        std::string sent;
    } cases[] = {
        {2, "", nullptr, 0, 0, "123", std::string("123\0\n", 5)},
        {2, "", nullptr, 3, 0, "123", "_123\n"},
        {2, "", nullptr, 0, 1, "123", "_123\n"},
        {2, "", nullptr, 2, 1, "123", std::string("123\0\n", 5)},
        {0, "", nullptr, 0, 0, "0101234", "86101234\n"},
        {0, "", nullptr, 0, 0, "123", "123\n"},
        {0, "", "9", 0, 0, "00491234", "9491234\n"},
        {0, "", "9", 0, 0, "00", "9\n"},
        {1, "10.1.", nullptr, 0, 0, "192*168*0*9", "192.168.0.9\n"},
        {1, "10.1.", nullptr, 0, 0, "55", "10.1.55\n"},
        {1, "10.1.", nullptr, 3, 0, "55", "_10.1.55\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.number);
        phonectl.dial_mode = c.mode;
        snprintf(phonectl.prefix, sizeof phonectl.prefix, "%s", c.prefix);
        phonectl.next_cid = c.next_cid;
        phonectl.cid_withheld = c.withheld;
        // A null key leaves the store alone, so "9" remains set through the mode 1 rows, whose
        // output doesn't use it.
        if (c.access_key)
            setsyscfg("ACCESS_KEY", c.access_key);
        int n = voipdctrl_write_dial_digit(&phonectl, c.number, int(strlen(c.number)));
        // The result counts all bytes sent, the NUL and newline included: 5 for "123". The
        // expected strings with a NUL are built with an explicit length, or they would end at it.
        EXPECT_EQ(n, int(c.sent.size()));
        EXPECT_EQ(reply(), c.sent);
        // The choice holds for one call: dialling resets it, whatever it was.
        EXPECT_EQ(phonectl.next_cid, 0);
    }
}

TEST_F(Link, RepliesGoToTheLastSenderAndDigitsAreNotLogged)
{
    // A second peer, on UDP instead of the stub's unix socket, to show that the answer follows
    // whoever wrote last.
    int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(udp, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5005);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(sendto(udp, "[CALL_END]", 10, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 10);
    phone->turn();
    char buf[64] = "";
    // Two seconds at most, so a missing reply fails the test instead of hanging it.
    struct timeval tv = {2, 0};
    setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(recv(udp, buf, sizeof buf, 0), 3);
    EXPECT_STREQ(buf, "hu\n");
    // The unix peer takes the link back with its next text.
    phone->line("[CALL_END]");
    EXPECT_EQ(reply(), "hu\n");
    close(udp);

    testing::internal::CaptureStdout();
    // A lone digit is sent but kept out of the output, while the command "hd" is logged. The
    // search below rejects any '7' in the captured text, so nothing else printed here may contain
    // one.
    voipdctrl_write(&phonectl, "7", 1);
    voipdctrl_write(&phonectl, "hd", 2);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(reply(), "7\n");
    EXPECT_EQ(out.find('7'), std::string::npos) << out;
    EXPECT_NE(out.find("send to voipd: hd"), std::string::npos) << out;
}

TEST_F(Link, ColourDisplayTextsIconsAndLongValues)
{
    phone->line("MWI 0");
    phone->line("MWI");
    // The lamp frames must come in order: "F" counts only once "N" has been seen, so an earlier
    // switching off doesn't satisfy the check.
    EXPECT_TRUE(phone->until([&] {
        auto f = phone->display->frames();
        bool on = false, off = false;
        for (auto &x : f) {
            on |= x.code == 'N' && x.payload == "6";
            off |= x.code == 'F' && x.payload == "6" && on;
        }
        return on && off;
    }));
    EXPECT_EQ(phonectl.mwi, 0);
    // The 100 digits are cut to 63.
    phone->line("REPLACE " + std::string(100, '5'));
    EXPECT_EQ(std::string(phonectl.remote_number), std::string(63, '5'));
    // At 250 characters the line is within the accepted length, and the text is kept whole, in
    // capitals.
    phone->line("SCRI " + std::string(245, 'q'));
    EXPECT_EQ(std::string(phonectl.caller), std::string(245, 'Q'));
    // The remote party text is one buffer, rewritten by every call.
    load_idle(&phonectl, -1);
    // Loading the idle state first takes the recorder out, so the calls below reach the real
    // handlers.
    char *party = phonectl.remote_party;
    for (int i = 0; i < 3; i++)
        phone->line("ci(" + std::string(100, char('1' + i)) + "," + std::string(100, 'n') + ")");
    EXPECT_EQ(party, phonectl.remote_party);
    // The text of each call is longer than the buffer; it is cut to fill it, with the last byte
    // left for the terminator.
    EXPECT_EQ(strlen(phonectl.remote_party), sizeof phonectl.remote_party - 1);
}

} // namespace
