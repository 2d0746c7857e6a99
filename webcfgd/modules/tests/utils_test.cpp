// The modules "utils" and "syscfg", and translation from catalogues, run
// as pages.
#include "page_fixture.h"

#include "catalogue.h"
#include "syscfg.h"

#include <clocale>
#include <ctime>

namespace {

using cspmtest::ModulePage;

// Only the page and the body have no default, so a row may end after two values: it then expects
// result 0 and, with an empty `err`, makes no demand on the log.
struct Case {
    const char *page;
    const char *body;
    int result = 0;
    const char *err = "";
};

// UNSET and LANG are listed without a value, while NOT_DEFINED, used further down, is not listed
// at all. The tests need both kinds: reading UNSET gives an empty text, and setting NOT_DEFINED
// must leave no value in the store.
class Utils : public ModulePage {
public:
    Utils()
        : ModulePage({{"WEB_CRYPT_KEY", "Jefe"},
                      {"ADMIN_PASSWORD", "topsecret"},
                      {"NAME", "value"},
                      {"LANG", std::nullopt},
                      {"UNSET", std::nullopt}})
    {
    }
    // Runs the pages in order on one fixture, so a setting written by one row is still there for
    // the next rows and for checks of `store` after the call.
    void check_all(std::initializer_list<Case> cases)
    {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.page);
            cspmtest::PageRun r = run(c.page);
            EXPECT_EQ(r.body, c.body);
            EXPECT_EQ(r.result, c.result);
            // The log is searched for a part, not compared whole, and an empty `err` is found in
            // whatever was logged.
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        }
    }
};

TEST_F(Utils, MethodsAndTheirEdgeCases)
{
    // The timecmp rows give the second time minus the first in seconds: from 23:59:50 on the last
    // day of 2023 to 00:00:10 on the next day is 20, and a second time one minute earlier gives
    // -60.
    check_all({
        {"<%local v><%call utils.crypt: 'what do ya want for nothing?', v>$(v)", "efdfe52fd216f1df257c"},
        {"<%local v><%call utils.crypt: 'x'>", "", -1},
        {"<%local v><%call utils.timecmp: '2023:365:23:59:50:', '2024:001:00:00:10:', v>$(v)", "20"},
        // 2024 is a leap year: its day 365 is 30 December, two days before 1 January.
        {"<%local v><%call utils.timecmp: '2024:365:00:00:00:', '2025:001:00:00:00:', v>$(v)", "172800"},
        {"<%local v><%call utils.timecmp: '2024:366:23:59:50:', '2025:001:00:00:10:', v>$(v)", "20"},
        {"<%local v><%call utils.timecmp: '2025:010:10:00:00:', '2025:010:09:59:00:', v>$(v)", "-60"},
        {"<%local v><%call utils.getUpper: '10 - 20', v>$(v)", "20", 0, "getUpper: 10 - 20\n"},
        {"<%local v><%call utils.getUpper: '10', v>$(v)", "0"},
        {"<%call utils.getLower: '0x10-20'>", "16", 0, "write: 16\n"},
        {"<%local a><%local b><%local c><%call utils.parseTokens: 'a,b,,c', ',', a, b, c>$(a)|$(b)|$(c)", "a|b|c"},
        {"<%local a><%local b><%call utils.parseTokens: 'x y', ' ', a, b>$(a)|$(b)", "x|y"},
        {"<%call utils.setlocale: 'C', 'LC_NOTHING'>", "", -1},
        {"<%call utils.setlocale: 'C', 'LC_TIME'>ok", "ok"},
        {"[<%call syscfg.getcfg: 'UNSET'>]", "[]", 0, "getcfg UNSET=\n"},
        {"<%call syscfg.getcfg: 'NAME'>", "value", 0, "getcfg NAME=value\n"},
        {"<%call syscfg.getcfg: 'ADMIN_PASSWORD'>", "topsecret", 0, "getcfg ADMIN_PASSWORD=***\n"},
        {"$(syscfg.NAME)", "value"},
        {"<%call syscfg.setcfg: 'NAME'>", "", -1},
    });
    // Absurd years stay numbers (no overflow).
    cspmtest::PageRun huge =
        run("<%local v><%call utils.timecmp: '99999999999999999999:1:', '-99999999999999999999:1:', v>$(v)");
    // The first year is the larger one, so the difference is negative, and it must exceed a
    // million years of 365 days. The body must also fit a long long, or stoll would throw.
    EXPECT_LT(std::stoll(huge.body), -86400LL * 365 * 1000000) << huge.body;
    // Another key gives other digits; the same key the same ones.
    cspmtest::PageRun a = run("<%local v><%call utils.crypt: 'text', v>$(v)");
    // The key changes between the runs: `a` was made before this call, `b` and `c` come after it,
    // so only `a` may differ.
    ASSERT_EQ(setsyscfg("WEB_CRYPT_KEY", ""), 0);
    cspmtest::PageRun b = run("<%local v><%call utils.crypt: 'text', v>$(v)");
    cspmtest::PageRun c = run("<%local v><%call utils.crypt: 'text', v>$(v)");
    EXPECT_EQ(b.body, c.body);
    EXPECT_NE(a.body, b.body);
    EXPECT_EQ(b.body.size(), 20u);
}

TEST_F(Utils, GettimeStampsTheCalendarYear)
{
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    cspmtest::PageRun r = run("$(utils.gettime)");
    char year[8];
    strftime(year, sizeof year, "%Y:", &tm);
    EXPECT_TRUE(r.body.starts_with(year)) << r.body;
    // Year, day of the year, hours, minutes and seconds, each with its colon, take 5 + 4 + 3 + 3 +
    // 3 = 18 characters.
    EXPECT_EQ(r.body.size(), 18u) << r.body;
    // The output of gettime goes straight into timecmp, which shows that both use the same format.
    cspmtest::PageRun d = run("<%local v><%call utils.timecmp: $(utils.gettime), '9999:001:00:00:00:', v>$(v)");
    EXPECT_GT(std::stol(d.body), 0);
}

TEST_F(Utils, SetAndPassedBackRefusals)
{
    // An undefined name is treated differently by the two forms: the call to setcfg lets the page
    // go on to "ok", while the assignment ends it with -1.
    check_all({
        {"<%call syscfg.setcfg: 'NAME', 'new'>$(NAME)", "new", 0, "setcfg NAME=new\n"},
        {"<%call syscfg.setcfg: 'ADMIN_PASSWORD', 'other'>", "", 0, "setcfg ADMIN_PASSWORD=***\n"},
        {"<%call syscfg.setcfg: 'NOT_DEFINED', 'x'>ok", "ok"},
        {"<%set syscfg.NAME := v2>$(NAME)", "v2"},
        {"<%set syscfg.NOT_DEFINED := x>", "", -1},
        {"<%call syscfg.apply><%call syscfg.save>ok", "ok"},
    });
    // The log showed only asterisks for the password, so the store is asked for the value itself.
    EXPECT_EQ(store.value("ADMIN_PASSWORD"), "other");
    EXPECT_FALSE(store.value("NOT_DEFINED"));
    // From here saving fails, and the page must stop at the call: "after" is not written.
    store.fail_save(true);
    check_all({{"<%call syscfg.save>after", "", -1}});
}

// Catalogues made by msgfmt from the .po files beside the tests.
TEST_F(Utils, DoubleQuotedTextsAreTranslatedFromTheLocalesCatalogue)
{
    ASSERT_NE(setlocale(LC_MESSAGES, "de_DE.UTF-8"), nullptr) << "scripts/setup generates de_DE.UTF-8";
    std::string dir = root.at("/usr/share/locale/de_DE.UTF-8/LC_MESSAGES");
    // The two commands are joined by &&, so a failure of either gives a nonzero status and ends
    // the test before a page looks for the catalogue.
    ASSERT_EQ(system(("mkdir -p " + dir + " && msgfmt -o " + dir + "/messages.mo " +
                      harness::source_path("webcfgd/modules/tests/data/de.po")).c_str()),
              0);
    csp_set_translator(catalogue_translate);
    check_all({
        {"$(\"Save\")|$('Save')|$(\"Unknown\")", "Speichern|Save|Unknown"},
        {"<%call utils.gettext: 'Reboot'>", "Neu starten", 0, "gettext: \"Reboot\"\n"},
        {"<%local v><%call utils.gettext: 'Save', v>$(v)", "Speichern"},
    });
    // LANG in the environment comes first.
    setenv("LANG", "C", 1);
    // LC_MESSAGES is still German here, so the untranslated text can only come from LANG.
    check_all({{"$(\"Save\")", "Save"}});
    unsetenv("LANG");
    check_all({{"<%call utils.setlocale: 'C'>$(\"Save\")", "Save"}});
    // Locale and translator belong to the whole process and would otherwise reach the tests that
    // run later.
    setlocale(LC_MESSAGES, "C");
    csp_set_translator(nullptr);
}

} // namespace
