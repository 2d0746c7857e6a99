// The module "mdb" against the record database's stand-in: requests as
// sent, replies given to variables, the list walk and the cache, and what
// is refused before anything is sent.
#include "page_fixture.h"

#include "clock.h"
#include "cspm.h"

#include <chrono>
#include <cstdlib>

namespace {

using cspmtest::ModulePage;
using namespace std::chrono_literals;

class Mdb : public ModulePage {
public:
    harness::Process server;

    // Under +8 the epoch's second 0 falls at 08:00, 28800 seconds into the day.
    Mdb() : ModulePage({{"TZ", "+8"}, {"TIME_FORMAT", "12"}}) {}

    void SetUp() override
    {
        server = root.start({"mdbd", harness::source_path("webcfgd/modules/tests/data/mdb.table")});
        ASSERT_TRUE(root.wait_for("/tmp/mdb.str"));
    }

    std::string record() { return root.read_file("/var/log/mdb.record"); }
};

// Plus is east of UTC, unlike in POSIX TZ: +8 is 8 * 3600 = 28800, and -5:30 is -(5 * 3600 + 30 *
// 60) = -19800. A text that does not parse as a whole gives 0, the same as UTC: no sign, 25 hours,
// 60 minutes, trailing letters, empty or unset.
TEST(MdbTimeZone, OffsetsOfTz)
{
    const struct {
        const char *tz;
        long offset;
    } cases[] = {{"+8", 28800},     {"GMT+8", 28800}, {"-5:30", -19800}, {"GMT-5:30", -19800}, {"+5:30", 19800},
                 {"-24", -86400},   {"+25", 0},       {"8", 0},          {"GMT", 0},          {"+8x", 0},        {"+5:60", 0},
                 {"", 0},           {nullptr, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(get_timezone2(c.tz), c.offset) << (c.tz ? c.tz : "(unset)");
}

TEST_F(Mdb, RequestsAndTheirReplies)
{
    // The format s%d turns the field 3725 into 1 * 3600 + 2 * 60 + 5, hence 01:02:05. The record
    // found by index has one field for two variables, so y stays empty.
    cspmtest::PageRun r = run(
        "<%local i><%local n><%local c><%local a><%local s><%local w><%local x><%local y>"
        "<%call mdb.add: phones, ab, c><%call mdb.update: phones, 3, x><%call mdb.delete: phones, 4>"
        "<%call mdb.search: phones, name, bob, i><%call mdb.getRecordNo: phones, n>"
        "<%call mdb.getRecordNoByIndex: phones, byname, 2, c>$(i) $(n) $(c)|"
        "<%call mdb.getRecord: phones, 1, a, s%d, w%t%I:%M>$(a) $(s) $(w)|"
        "<%call mdb.getRecord: phones, 1, x>$(x)|"
        "<%call mdb.getRecordByIndex: phones, byname, 2, x, y>$(x)[$(y)]|"
        "<%call mdb.getRecord: phones, 9, x>$(x)|");
    EXPECT_EQ(r.result, 0) << r.err;
    EXPECT_EQ(r.body, "7 12 5|abc 01:02:05 08:00AM|abc|zz[]|abcdefghijklmnopqr|");
    // Extra fields are printed rather than failing the page.
    EXPECT_NE(r.err.find("phones getRecord data: 3725\n"), std::string::npos) << r.err;
    // Fields of an add or update go out as a two-byte length, low byte first, then the bytes: ab
    // becomes \x02\x00ab.
    EXPECT_EQ(record(), "1: phones a \\x02\\x00ab\\x01\\x00c\\x0a\n"
                        "2: phones u 3 \\x01\\x00x\n"
                        "3: phones d 4\\x0a\n"
                        "4: phones s name bob\\x0a\n"
                        "5: phones n \\x0a\n"
                        "6: phones c byname 2\\x0a\n"
                        "7: phones r 1\\x0a\n"
                        "8: phones r 1\\x0a\n"
                        "9: phones g byname 2\\x0a\n"
                        "10: phones r 9\\x0a\n");
    // A refused or failed add fails the page; a failed delete does not.
    EXPECT_EQ(run("<%call mdb.add: phones, zz>").result, -1);
    EXPECT_EQ(run("<%call mdb.delete: phones, 99>ok").body, "ok");
}

TEST_F(Mdb, ListWalkKeepsItsConnectionAndTheCacheHoldsALoad)
{
    // Going back from record 2 to 1 starts a new walk. The reads from memory ask for 2 before 1
    // and send nothing, so the load is the last line of the record.
    cspmtest::PageRun r = run("<%local a><%local b>"
                              "<%call mdb.getAllRecordByIndex: phones, 2, byname, 1, a, b>$(a)$(b) "
                              "<%call mdb.getAllRecordByIndex: phones, 2, byname, 2, a, b>$(a)$(b) "
                              "<%call mdb.getAllRecordByIndex: phones, 2, byname, 1, a, b>$(a)$(b)|"
                              "<%call mdb.getAllRecordByIndexToMemory: phones, 2, byname, f1, f2>"
                              "<%call mdb.getRecordFromMemory: 2, a, b>$(a)$(b) "
                              "<%call mdb.getRecordFromMemory: 1, a, b>$(a)$(b)");
    EXPECT_EQ(r.body, "onea twob onea|q2 p1") << r.err;
    // The walk's two records went over one connection, the next walk a new one.
    EXPECT_EQ(record(), "1: phones G byname 1\\x0a\n"
                        "1: phones G byname 2\\x0a\n"
                        "2: phones G byname 1\\x0a\n"
                        "3: phones A byname\\x0a\n");
    // Slots count from 1, and 0, a negative slot and 301 fail the page.
    for (const char *slot : {"0", "301", "-1"})
        EXPECT_EQ(run(std::string("<%local a><%call mdb.getRecordFromMemory: ") + slot + ", a>").result, -1) << slot;
}

TEST_F(Mdb, RefusedBeforeSendingAndSilentOrMissingServers)
{
    // A blank, tab or line break would change how the request splits. Here v decodes to x, a line
    // break and "phones d 1", which has the form of a delete. The results are not looked at; the
    // empty record is the proof.
    for (const char *page : {"<%call mdb.add: 'my phones', x>", "<%call mdb.delete: 'a\tb', 1>ok",
                             "<%call mdb.search: phones, 'na me', bob>ok", "<%call mdb.search: phones, name, $(v)>ok",
                             "<%call mdb.add: phones, $(v)>", "<%local a><%call mdb.getRecordByIndex: phones, 'by name', 1, a>ok"})
        run(page, "GET /p.csp?v=x%0d%0aphones%20d%201 HTTP/1.0\n\n");
    EXPECT_EQ(record(), "");

    // The clock is reloaded after each change of the variable, so the scale holds for this one
    // run. The 2 seconds are measured on the steady clock, which the scale does not touch.
    setenv("PHONE_CLOCK_SCALE", "50", 1);
    app_clock_reload();
    auto start = std::chrono::steady_clock::now();
    cspmtest::PageRun r = run("<%local n><%call mdb.getRecordNo: silent, n>$(n)");
    unsetenv("PHONE_CLOCK_SCALE");
    app_clock_reload();
    EXPECT_EQ(r.body, "-1");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    server.stop();
    unlink(root.at("/tmp/mdb.str").c_str());
    r = run("<%local n><%call mdb.getRecordNo: phones, n>$(n)");
    EXPECT_EQ(r.body, "-1");
    EXPECT_NE(r.err.find("mdbcli:request:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("SYSTEM ERROR"), std::string::npos) << r.err;
}

} // namespace
