// The store readers of start-up: title, vendor, PBX mode, time zone, auto
// dial time, dial mode and prefix conversion, bounded value copies, and the
// language of the segment display's texts from a msgfmt catalogue.
#include "phonectl.h"

#include "harness.h"
#include "store_stub.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <libintl.h>
#include <optional>
#include <string>

namespace {

using harness::StoreVar;

struct StoreCase {
    std::vector<StoreVar> vars;
};

// Both readers pad a short text with blanks on the left to centre it and cut a long one. On
// display kind 1 the five letters of "Hello" get (20 - 5) / 2 = 7 blanks, and an empty title still
// gets 10; on kind 3 an empty title stays empty and 17 letters are cut to 15. "Acme" gets (20 - 4)
// / 2 = 8 blanks, and a vendor of 22 characters is cut to 20.
TEST(Readers, TitleAndVendorAreCentredPerDisplay)
{
    struct Case {
        int kind;
        // nullopt leaves the variable out of the store, while "" stores it empty. The title reader
        // tells them apart: -1 for the first, 0 for the second.
        std::optional<std::string> title, venid, vendor;
        int title_result;
        const char *title_text;
        // set_vendor gives 0 only when VENDOR holds text. Unset or empty, it gives -1 and the text
        // comes from the edition that VENID selects. The match is case-sensitive: "orv" is edition
        // 1, "ORV" falls back to 0.
        int vendor_result, edition;
        const char *vendor_text;
    } cases[] = {
        {3, "ABCDEFGHIJKLMNOPQ", std::nullopt, std::nullopt, 0, "ABCDEFGHIJKLMNO", -1, 0, "     NIMBA DESK"},
        {1, "Hello", "orv", std::nullopt, 0, "       Hello", -1, 1, "     ORV Telecom"},
        {1, "", "kelm", "", 0, "          ", -1, 2, "     Kelm 580VTX"},
        {3, "", "brev", "Acme", 0, "", 0, 3, "        Acme"},
        {3, std::nullopt, "ORV", "Twenty-two characters!", -1, "", 0, 0, "Twenty-two character"},
    };
    for (const Case &c : cases) {
        harness::Root root;
        std::vector<StoreVar> vars;
        if (c.title)
            vars.push_back({"TITLE_ON_LCD", *c.title});
        if (c.venid)
            vars.push_back({"VENID", *c.venid});
        if (c.vendor)
            vars.push_back({"VENDOR", *c.vendor});
        harness::StoreStub store(root, vars);
        harness::InRoot in(root);
        struct phonectl_struct ctx = {};
        ctx.display_kind = c.kind;
        SCOPED_TRACE(c.title.value_or("(no title)"));
        EXPECT_EQ(set_title(&ctx), c.title_result);
        EXPECT_STREQ(ctx.title, c.title_text);
        EXPECT_EQ(set_vendor(&ctx), c.vendor_result);
        EXPECT_EQ(ctx.vendor_edition, c.edition);
        EXPECT_STREQ(ctx.vendor, c.vendor_text);
    }
}

// One value goes into three variables, so each row shows how differently the readers take the same
// text. "12" has no sign and gives time zone 0, yet it is an auto dial time of 12; "+08" gives 8
// to both.
TEST(Readers, TimeZoneModeAndAutoDialTime)
{
    struct Case {
        std::optional<std::string> value;
        // The zone needs a sign, alone or after "GMT": "UTC+2" gives 0, and so does the
        // out-of-range "GMT+30". Digits are decimal, so "GMT+010" is 10 and not an octal 8. The
        // dial time falls back to 5 when the value is unset, zero, negative or starts with a
        // letter; "7a" still gives 7.
        int timezone, auto_dial;
        // The mode is just the first character of the value, or 0 when it is empty or unset.
        char pbx;
    } cases[] = {
        {"GMT+8", 8, 5, 'G'},   {"-5", -5, 5, '-'},     {"GMT+30", 0, 5, 'G'}, {"UTC+2", 0, 5, 'U'},
        {"+08", 8, 8, '+'},     {"GMT+010", 10, 5, 'G'}, {"12", 0, 12, '1'},   {"7a", 0, 7, '7'},
        {"0", 0, 5, '0'},       {"-3", -3, 5, '-'},     {"", 0, 5, 0},         {std::nullopt, 0, 5, 0},
        {"2", 0, 2, '2'},
    };
    for (const Case &c : cases) {
        harness::Root root;
        std::vector<StoreVar> vars;
        if (c.value)
            for (const char *name : {"TZ", "AUTO_DIAL_TIME", "PBX_MODE"})
                vars.push_back({name, *c.value});
        harness::StoreStub store(root, vars);
        harness::InRoot in(root);
        SCOPED_TRACE(c.value.value_or("(unset)"));
        EXPECT_EQ(set_timezone(), c.timezone);
        EXPECT_EQ(get_auto_dial_timer(), c.auto_dial);
        struct phonectl_struct ctx = {};
        set_mode(&ctx);
        EXPECT_EQ(ctx.pbx_mode, c.pbx);
    }
}

TEST(Readers, StoreValuesAreCutToTheirBuffers)
{
    harness::Root root;
    harness::StoreStub store(root, {{"ring", "12345678901234567890"}, {"LAN_PHONE_SUBNET", std::string(40, '9')},
                                    {"ENDPOINT_MODE", "AS_LAN_PHONE"}});
    harness::InRoot in(root);
    // The starting text shows that a missing variable leaves the caller's buffer untouched, so
    // callers can put a default there first.
    char buf[10] = "kept";
    get_memorydial_record("absent", buf, sizeof buf);
    EXPECT_STREQ(buf, "kept");
    get_memorydial_record("ring", buf, sizeof buf);
    // Of the 20 digits, 9 fit in the 10 bytes, with the last byte kept for the terminator.
    EXPECT_STREQ(buf, "123456789");
    struct phonectl_struct ctx = {};
    init_vgw_prefix(&ctx);
    EXPECT_EQ(ctx.dial_mode, 1);
    // The prefix is cut from 40 characters to 31. An unterminated copy would make the string built
    // here longer and fail the comparison.
    EXPECT_EQ(std::string(ctx.prefix), std::string(31, '9'));
}

// A leading "00" is dropped and a single leading "0" becomes "86", so "01012345" turns into
// "861012345". Numbers without a leading zero pass unchanged.
TEST(Readers, PrefixConversionAndIpForms)
{
    struct Case {
        const char *number, *converted;
        // An address needs four fields, parted by "*" or "." in any mixture. conver_ipaddr does
        // not check that: it turns each "*" into a dot even in the five fields of "1*2*3*4*5".
        int ip;
        const char *ip_text;
    } cases[] = {
        {"00", "", 0, "00"},
        {"0", "86", 0, "0"},
        {"01012345", "861012345", 0, "01012345"},
        {"004930123", "4930123", 0, "004930123"},
        {"123", "123", 0, "123"},
        {"192*168*1*5", "192*168*1*5", 1, "192.168.1.5"},
        {"10.0*0.1", "10.0*0.1", 1, "10.0.0.1"},
        {"1*2*3*4*5", "1*2*3*4*5", 0, "1.2.3.4.5"},
        {"", "", 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.number);
        char out[128] = "";
        prefix_conver(c.number, out);
        EXPECT_STREQ(out, c.converted);
        EXPECT_EQ(is_ipaddr(c.number), c.ip);
        char ip[32] = "";
        conver_ipaddr(c.number, ip);
        EXPECT_STREQ(ip, c.ip_text);
    }
}

// The catalogue of the text domain "phonectl" in the root's locale
// directory, made by msgfmt from the .po file beside the tests.
TEST(Readers, SegmentTextsComeFromTheLanguagesCatalogue)
{
    // The German row comes first on purpose of order: the row without LANG must then overwrite the
    // "de_DE.UTF-8" left in the environment.
    struct Case {
        std::optional<std::string> lang;
        const char *incoming, *dial, *menu;
    } cases[] = {
        {"de_DE.UTF-8", "ANRUF:\n", "RUFNUMMER:\n", "Einstellungen"},
        {std::nullopt, "INCOMING CALL:\n", "PHONE NO:\n", "Setup"},  // en_US: no catalogue
        {"C", "INCOMING CALL:\n", "PHONE NO:\n", "Setup"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lang.value_or("(no LANG)"));
        harness::Root root;
        std::string dir = root.at("/usr/share/locale/de_DE/LC_MESSAGES");
        // Each row has a fresh root, so the catalogue is built again each time. It lies under
        // "de_DE" although LANG says "de_DE.UTF-8", because gettext also looks in the directory
        // without the character set.
        ASSERT_EQ(system(("mkdir -p " + dir + " && msgfmt -o " + dir + "/phonectl.mo " +
                          harness::source_path("phonectl/tests/data/phonectl.de.po"))
                             .c_str()),
                  0);
        std::vector<StoreVar> vars;
        if (c.lang)
            vars.push_back({"LANG", *c.lang});
        harness::StoreStub store(root, vars);
        harness::InRoot in(root);
        setlocale(LC_ALL, "C");  // as a new process starts
        set_language();
        EXPECT_STREQ(getenv("LANG"), c.lang.value_or("en_US").c_str());
        EXPECT_STREQ(phonectl_tr("INCOMING CALL:\n"), c.incoming);
        EXPECT_STREQ(phonectl_tr("PHONE NO:\n"), c.dial);
        // Texts the catalogue lacks are shown as written.
        EXPECT_STREQ(phonectl_tr("CALL ENDED"), "CALL ENDED");
        // Menu lines take the process's text domain.
        EXPECT_STREQ(dcgettext(nullptr, "Setup", LC_MESSAGES), c.menu);
    }
    // Locale and environment belong to the whole process, so they are put back for the tests that
    // run after this one.
    setlocale(LC_ALL, "C");
    unsetenv("LANG");
}

} // namespace
