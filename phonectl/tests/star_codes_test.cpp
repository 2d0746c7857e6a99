// Star codes typed in the dialling screen: the switches and what they
// store, the codes that send or show, the addresses of the interfaces, the
// last numbers from the web server, the fixed-address codes, the phone-book
// index, the resets, the filter in front of dialling and the timing.
#include "dial_fixture.h"

#include "netns.h"
#include "nginx.h"
#include "registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class StarCodes : public DialTest {
protected:
    void start_codes(std::map<std::string, std::optional<std::string>> set = {},
                     const std::map<std::string, harness::StoreVarFlags> &flags = {})
    {
        set.emplace("USER_CMD_ENABLE", "1");
        set.emplace("ENDPOINT_TYPE", "SIP");
        start(set, flags);
    }
    // Off hook, then the code typed key by key.
    void type(const std::string &code)
    {
        off_hook();
        keys(code);
    }
    std::string shown() { return phone->display->last_text(); }
};

TEST_F(StarCodes, SwitchesStoreAndSendWhatTheirRowsSay)
{
    start_codes({{"ENABLE_DO_NOT_DISTURB", "0"}, {"SIP_LOCAL_PHONE_NUM", "1001"}});
    struct Case {
        const char *code;
        const char *variable, *value;  // stored and saved, or none
        const char *sent;              // to voipd, "" for nothing
        int dnd, cid_withheld, next_cid, mode;
    } cases[] = {
        {"*80", "ENABLE_DO_NOT_DISTURB", "1", "", 1, 0, 0, 0},
        {"*80", "ENABLE_DO_NOT_DISTURB", "0", "", 0, 0, 0, 0},
        {"*81", "DISABLE_ALL_CID", "1", "", 0, 1, 0, 0},
        {"*82", "DISABLE_ALL_CID", "0", "", 0, 0, 0, 0},
        {"*83", nullptr, nullptr, "", 0, 0, 3, 0},
        {"*84", nullptr, nullptr, "", 0, 0, 2, 0},
        {"*41", nullptr, nullptr, ":transfer", 0, 0, 2, 0},
        {"*42", nullptr, nullptr, ":hold", 0, 0, 2, 0},
        {"*50", "DIS_POUND_KEY_AS_DIGIT_THIS", "1", "", 0, 0, 2, 3},
        {"*05", nullptr, nullptr, "", 0, 0, 2, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        size_t saves = phone->store->saved().size();
        long tones = phone->dsp_count("ioctl:0x40045601");
        type(c.code);
        EXPECT_EQ(joined(), c.sent);
        if (c.variable) {
            EXPECT_EQ(value(c.variable), c.value);
            EXPECT_NE(phone->store->saved().find(std::string(c.variable) + "=\"" + c.value + "\""),
                      std::string::npos);
        }
        EXPECT_EQ(phonectl.dnd, c.dnd);
        EXPECT_EQ(phonectl.cid_withheld, c.cid_withheld);
        EXPECT_EQ(phonectl.next_cid, c.next_cid);
        EXPECT_EQ(phonectl.star_arg_mode, c.mode);
        if (c.variable && strcmp(c.variable, "DIS_POUND_KEY_AS_DIGIT_THIS") != 0) {
            EXPECT_GT(phone->dsp_count("ioctl:0x40045601"), tones);  // the confirmation tone
            EXPECT_GE(phone->store->saved().size(), saves);
        }
    }
    // The own number, shown and spoken; SND then dials it.
    EXPECT_EQ(shown(), "ALPHABET:1001");
    input("*05");
    EXPECT_EQ(joined(), "1001");
    key("A");
    EXPECT_EQ(joined(), "");  // the release after it dials nothing more
}

TEST_F(StarCodes, TheConfirmationToneStopsAfter200ms)
{
    start_codes();
    type("*83");
    EXPECT_EQ(phone->dsp_last("ioctl:0x40045601"), int_request(3));
    advance(190);
    EXPECT_EQ(phone->dsp_last("ioctl:0x40045601"), int_request(3));
    advance(20);
    EXPECT_EQ(phone->dsp_last("ioctl:0x40045601"), int_request(int32_t(0x80000000u)));
}

TEST_F(StarCodes, AddressesOfTheInterfaces)
{
    auto sh = [](const std::string &cmd) { return harness::sh(cmd + " 2>/dev/null"); };
    ASSERT_TRUE(sh("ip link add eth0 type veth peer name eth0p && ip addr add 10.1.0.5/24 dev eth0"));
    ASSERT_TRUE(sh("ip link add ppp0 type veth peer name ppp0p && ip addr add 10.2.0.7/24 dev ppp0"));
    ASSERT_TRUE(sh("ip link add eth1 type veth peer name eth1p && ip addr add 10.3.0.9/24 dev eth1"));
    start_codes();
    struct Case {
        const char *before, *code, *shown;
    } cases[] = {
        {"true", "*01", "ALPHABET:10.1.0.5"},
        {"ip addr flush dev eth0", "*01", "ALPHABET:10.2.0.7"},  // eth0 without one: ppp0's
        {"true", "*02", "ALPHABET:10.3.0.9"},
        {"ip addr flush dev eth1", "*02", "ALPHABET:0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        ASSERT_TRUE(sh(c.before));
        type(c.code);
        EXPECT_EQ(shown(), c.shown);
        EXPECT_EQ(phonectl.star_arg_mode, 4);
    }
    EXPECT_STREQ(phonectl.audio->digits, "0");  // spoken digit by digit
}

TEST_F(StarCodes, LastNumbersFromTheWebServer)
{
    harness::Root pages;
    pages.write_file("/pages/last_reccall.txt", "2001\n2002\n");
    pages.write_file("/pages/last_callout.txt", "");
    harness::Nginx web(pages, pages.path());
    ASSERT_TRUE(web.ready());
    start_codes();
    struct Case {
        const char *code, *shown, *request;
    } cases[] = {
        {"*54", "ALPHABET:2001", "GET /pages/last_reccall.txt HTTP/1.0"},  // the first line only
        {"*55", "ALPHABET:0", "GET /pages/last_miscall.txt HTTP/1.0"},     // 404
        {"*56", "ALPHABET:0", "GET /pages/last_callout.txt HTTP/1.0"},     // empty
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        size_t seen = web.lines().size();
        type(c.code);
        EXPECT_EQ(shown(), c.shown);
        ASSERT_TRUE(web.wait_requests(seen + 1));
        EXPECT_EQ(web.lines().back(), c.request);
    }
    input("*56");  // SND on the shown "0" dials it
    EXPECT_EQ(joined(), "0");

    type("*51");  // dialled at once
    EXPECT_EQ(joined(), "2001");
    type("*52");  // nothing missed: the last number again
    EXPECT_EQ(joined(), "hd");
    EXPECT_STREQ(phonectl.dial_buffer, "2001");
    type("*53");  // an empty last dialled number: the same
    EXPECT_EQ(joined(), "hd");
    EXPECT_STREQ(phonectl.dial_buffer, "2001");
}

TEST_F(StarCodes, FixedAddressesAreCheckedBeforeTheyAreStored)
{
    start_codes({}, {{"ETH1_IPADDR", {.read_only = true}}});
    struct Case {
        const char *code, *typed;
        const char *shown;
        const char *variable, *stored;
    } cases[] = {
        {"*03", "*03192*168*0*10", "IP ADDR SETTED", "ETH0_IPADDR", "192.168.0.10"},
        {"*03", "*03192*168*0*256", "ERROR IP ADDR!", "ETH0_IPADDR", "192.168.0.10"},
        {"*03", "*031a*168*0*1", "ERROR IP ADDR!", "ETH0_IPADDR", "192.168.0.10"},
        {"*03", "*031*2*3*4*5", "ERROR IP ADDR!", "ETH0_IPADDR", "192.168.0.10"},
        {"*03", "*0310**0*1", "ERROR IP ADDR!", "ETH0_IPADDR", "192.168.0.10"},
        {"*03", "*031922*1*1*1", "ERROR IP ADDR!", "ETH0_IPADDR", "192.168.0.10"},
        {"*03", "*0310*0*1", "ERROR IP ADDR!", "ETH0_IPADDR", "192.168.0.10"},
        {"*04", "*0410*0*0*2", "ERROR IP ADDR!", "ETH1_IPADDR", "<unset>"},  // the store refuses it
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.typed);
        type(c.code);
        EXPECT_EQ(value("DIS_POUND_KEY_AS_DIGIT_THIS"), "1");
        input(c.typed);
        EXPECT_EQ(shown(), c.shown);
        EXPECT_EQ(value(c.variable), c.stored);
        key("A");  // the SND release dials nothing
        EXPECT_EQ(joined(), "");
        advance(2010);  // the call cleared 2 s later
        EXPECT_EQ(joined(), "hu");
        EXPECT_STREQ(phone->state(), "IDLE");
    }
    EXPECT_EQ(value("ETH0_MODE"), "FIXED");
    EXPECT_EQ(value("ETH1_MODE"), "<unset>");

    // A new call within the 2 s is not cleared by the message's timer.
    type("*03");
    input("*03bad");
    EXPECT_EQ(shown(), "ERROR IP ADDR!");
    key("B");
    EXPECT_EQ(joined(), "hu");
    type("12");
    advance(2010);
    EXPECT_EQ(joined(), "");
    EXPECT_STREQ(phone->state(), "AWAITING INPUT");
}

TEST_F(StarCodes, PhoneBookIndexDialsThatEntry)
{
    start_codes();
    type("*50");
    input("*501");
    EXPECT_EQ(shown(), "EMPTY NUMBER!");  // the new book has no entry
    advance(2010);
    EXPECT_EQ(joined(), "hu");

    // Entry 3 of the file holds the first place of the used chain.
    std::string book = phone->root.read_file("/var/lib/voipd/phonebook.db");
    ASSERT_EQ(book.size(), 201u * 256);
    book[10] = 3;  // first used
    book[3 * 256] = 1, book[3 * 256 + 6] = 0;
    memcpy(&book[3 * 256 + 40], "5551234", 7);
    phone->root.write_file("/var/lib/voipd/phonebook.db", book);
    type("*50");
    input("*501");
    EXPECT_EQ(joined(), "5551234");
}

TEST_F(StarCodes, NetworkResetAndFullReset)
{
    start_codes({{"UPTIME_COUNTER", "77"}, {"BOOT_CYCLE_COUNTER", "5"}, {"ETH0_MODE", "DHCP"}});
    type("*03316620");
    EXPECT_EQ(shown(), "NET CFG RESTED!");
    for (auto [name, v] : {std::pair{"DEFAULT_ROUTE", "192.168.0.254"}, {"ETH0_IPADDR", "192.168.0.1"},
                           {"ETH0_MODE", "FIXED"}, {"ETH1_IPADDR", "192.168.5.1"}, {"ETH1_MODE", "FIXED"}})
        EXPECT_EQ(value(name), v) << name;
    advance(2010);
    EXPECT_EQ(joined(), "hu");

    for (const char *p : {"/dev/fla5", "/dev/fla6", "/dev/fla7"})
        phone->root.make_device(p, harness::flash_partition_size, 0x5A);
    std::string fifo = phone->root.at("/tmp/svcctl");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    type("*02253310");
    EXPECT_EQ(shown(), "START RESET");
    for (const char *p : {"/dev/fla5", "/dev/fla6", "/dev/fla7"})
        EXPECT_EQ(phone->root.read_file(p), std::string(harness::flash_partition_size, '\0')) << p;
    char slot[256] = {};
    ASSERT_GT(read_registry("syscfg", slot, sizeof slot - 1), 0);
    EXPECT_STREQ(slot, "UPTIME_COUNTER=\"77\"\nBOOT_CYCLE_COUNTER=\"5\"\n");
    char got[32] = {};
    advance(3990);
    EXPECT_LT(read(reader, got, sizeof got), 1);
    advance(20);
    EXPECT_EQ(shown(), "REBOOTING...");
    EXPECT_EQ(read(reader, got, sizeof got), 12);
    EXPECT_STREQ(got, "start reboot");
    close(reader);

    // No supervisor reads the fifo: the failure is shown and the call cleared.
    unlink(fifo.c_str());
    type("*02253310");
    advance(4010);
    EXPECT_EQ(shown(), "RESET FAILED");
    joined();
    advance(2010);
    EXPECT_EQ(joined(), "hu");
    EXPECT_STREQ(phone->state(), "IDLE");
}

TEST_F(StarCodes, TheFilterDropsTheCodeAndOneMoreCharacter)
{
    start_codes({{"STAR_CMD_DO_NOT_DISTURB", "  #77"}, {"POUND_KEY_AS_DIGIT", "1"}});
    struct Case {
        const char *number, *dialled;
    } cases[] = {
        {"*41567", "67"}, {"*81", ""},      {"*80", "*80"},  // its code is #77 now
        {"123", "123"},   {"*8", "*8"},     {"#77x12", "12"},
        {"*03316620*5", "16620*5"},  // the shortest code wins
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.number);
        load_awaiting_input(&phonectl, -1);
        phonectl_dial_filter_start_cmd(&phonectl, nullptr, c.number);
        EXPECT_EQ(joined(), c.dialled);
    }
    // A code from the store, its leading blanks skipped: typed, it runs.
    type("#77");
    EXPECT_EQ(phonectl.dnd, 1);
    EXPECT_EQ(value("ENABLE_DO_NOT_DISTURB"), "1");
}

TEST_F(StarCodes, AfterACodeTheBareCodeIsNeverDialled)
{
    start_codes();
    type("*83");
    advance(119990);
    EXPECT_EQ(joined(), "");
    advance(20);  // the 120 s time-out: nothing dialled, no hang-up
    EXPECT_EQ(joined(), "");
    EXPECT_STREQ(phone->state(), "AWAITING INPUT");
    advance(600000);
    EXPECT_EQ(joined(), "");
}

TEST_F(StarCodes, OffUnlessUserCommandsAreEnabled)
{
    start({{"ENABLE_DO_NOT_DISTURB", "0"}});
    type("*80");
    EXPECT_EQ(phonectl.dnd, 0);
    EXPECT_EQ(value("ENABLE_DO_NOT_DISTURB"), "0");
    advance(5010);
    EXPECT_EQ(joined(), "*80");  // dialled as a number
}

} // namespace
