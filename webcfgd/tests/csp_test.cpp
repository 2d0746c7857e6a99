// The page language: expressions, conditions, tags, includes, filters and
// the gain tag, run as pages.
#include "csp_fixture.h"

#include <cctype>
#include <cstdlib>

namespace webtest {

// The string is a function-local static, so it is built on first use and the module, the fixture
// and the tests all share it. It outlives a single test, which is why the fixture's constructor
// empties it.
std::string &module_sets()
{
    static std::string sets;
    return sets;
}

namespace {

// Walks `args` up to its null end and puts each argument in brackets, so that empty arguments and
// the places where the list was split show in the body: ` ,` gives `[][]`, while a call without
// arguments writes nothing.
int m_echo(csp_page *page, char **args)
{
    std::string s;
    for (; *args; args++)
        s += std::string("[") + *args + "]";
    csp_write(page, s.data(), static_cast<int>(s.size()));
    return 0;
}
// Three results for `<%call>` to act on: after 1 the page ends with result 1 and no error, after 2
// it goes on with the following text, and after -1 it fails.
int m_one(csp_page *, char **) { return 1; }
int m_two(csp_page *, char **) { return 2; }
int m_fail(csp_page *, char **) { return -1; }

// The returned pointer leads into a static string that the next call overwrites, so a value holds
// only until another name of the module is read.
const char *m_get(csp_page *, const char *name)
{
    static std::string value;
    value = std::string("mod:") + name;
    return value.c_str();
}

// Records the assignment before it decides on the result, so a refused one is listed too. A set of
// `refuse` fails the page and still leaves `refuse=1;` in module_sets().
int m_set(csp_page *, const char *name, const char *value)
{
    module_sets() += std::string(name) + "=" + value + ";";
    return std::string(name) == "refuse" ? -1 : 0;
}

// The pair of null pointers marks the end of the table, so a new method has to go in before it.
const csp_method test_methods[] = {{"echo", m_echo}, {"one", m_one}, {"two", m_two}, {"fail", m_fail}, {nullptr, nullptr}};
const csp_module test_module = {"test", nullptr, m_get, m_set, test_methods};

// Stands in for a translation: `$("hello")` comes out as HELLO while `$('hello')` stays as it is,
// which tells the two kinds of quotes apart. The cast to unsigned char is needed because toupper()
// is undefined for negative char values.
std::string upper(const std::string &text)
{
    std::string out(text);
    for (char &c : out)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return out;
}

} // namespace

// The members are built before this body runs, so `root` can already be asked for paths. The
// translator, the input root and the environment variable belong to the whole process; the
// destructor has to undo each one that is set here.
PageTest::PageTest()
{
    csp_set_translator(upper);
    module_sets().clear();
    csp_input_set_root(root.at("/www"));
    setenv("WEBTEST_ENV", "envval", 1);
}

// Runs before the members are destroyed, so the root directory still exists while the process-wide
// settings are taken back. A setting left behind would reach the tests that run later in the same
// process, some of which do not use this fixture.
PageTest::~PageTest()
{
    csp_set_translator(nullptr);
    csp_input_set_root("");
    unsetenv("WEBTEST_ENV");
}

// Makes one full pass: the text is written to a file, a request for it is sent and read, the page
// runs on that connection, and the answer is split into head and body. Connection and page are new
// for each call, but root and store are the test's own, so what one page stores is there for the
// next.
PageRun PageTest::run(const std::string &text, const std::string &query)
{
    root.write_file("/www/p.csp", text);
    Connection conn;
    conn.send_request("GET /p.csp" + (query.empty() ? "" : "?" + query) + " HTTP/1.0\n\n");
    // The request is read before the page starts, because the page takes its request variables
    // from it. Output is not captured yet at this point, so `out` and `err` hold just what comes
    // from the page's set-up, run and release.
    EXPECT_EQ(httpdReadRequest(conn.server), 0);
    PageRun r;
    csp_input *in = csp_input_open(root.at("/www/p.csp").c_str());
    EXPECT_NE(in, nullptr);
    if (!in)
        return r;
    // Google Test allows one capture per stream at a time. Both captures must therefore be fetched
    // before this function returns, or the next call would abort.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    csp_page page;
    csp_page_init(&page, conn.server, in);
    r.result = csp_page_exec(&page);
    csp_page_release(&page);
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    // The answer is collected after the page has been released, so anything written up to then is
    // part of it.
    std::string answer = conn.answer();
    r.head = head_of(answer);
    r.body = body_of(answer);
    return r;
}

} // namespace webtest

// The page language finds modules through this list, which a null pointer ends. `test` is its one
// entry, so names such as `nomodule.x` and `nomod.x` have no module to go to.
const csp_module *const csp_modules[] = {&webtest::test_module, nullptr};

namespace {

using webtest::PageTest;

// Cases are filled in by position, so one that needs a query has to spell out result and err
// first. The page is held as a bare pointer: a text built at run time must live until the check is
// over.
struct PageCase {
    const char *page;
    std::string body;
    int result = 0;
    const char *err = "";
    const char *query = "";
};

// Compares body and result exactly, but takes `err` as a part of what was written to stderr. Both
// arguments are passed to `run` because default arguments do not apply to a call through a member
// pointer.
void check(PageTest &t, const PageCase &c, webtest::PageRun (PageTest::*run)(const std::string &, const std::string &))
{
    SCOPED_TRACE(c.page);
    webtest::PageRun r = (t.*run)(c.page, c.query);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.result, c.result);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
}

class Page : public PageTest {
protected:
    // Runs the cases in order within one fixture. Store values and module_sets() carry over from
    // one case to the next, while locals start afresh with each page.
    void check_all(std::initializer_list<PageCase> cases)
    {
        for (const PageCase &c : cases)
            check(*this, c, &PageTest::run);
    }
};

// No operator binds tighter than another: 1 + 2 * 3 is (1 + 2) * 3 = 9. Numbers may be decimal,
// hex or octal, so 0x10 + 010 is 16 + 8 = 24, and sums wrap at 32 bits. The division that fails
// with -1 does so because -2147483648 / -1 does not fit. Equality compares '10' and '0xa' as
// numbers, but '00' and '0' differ, and '00' also counts as true.
TEST_F(Page, ExpressionsRunLeftToRightOnTextsAndNumbers)
{
    // The case with many names shows where each is looked up: request, local, store, environment,
    // module. STORE_NAME is also in the query as `shadow`, and the store's value wins. An unknown
    // name gives an empty text. A bad expression ends the page with -1, yet text written before it
    // stays in the body.
    check_all({
        {"$(1 + 2 * 3)", "9"},
        {"$(10 / 3) $(7 - 10) $(0x10 + 010)", "3 -3 24"},
        {"$(2147483647 + 1)", "-2147483648"},
        {"$('a' # 'b' # 3)", "ab3"},
        {"$('abc' = 'abc')$('10' = '0xa')$('00' = '0')$('x' != 'y')$('5' != ' 5')$('a' = 'b')", "110100"},
        {"$(3 -gt 2)$(3 -lt 2)$(2 -ge 2)$(1 -le 2)$('a' -ge 'a')$(3 -gx 2)", "101111"},
        {"$(1 ? 'yes' : 'no')$(0 ? 'yes' : 'no')$('' ? 'a' : 'b')$('00' ? 't' : 'f')", "yesnobt"},
        {"$('a\\tb\\q')|$(\"hello\")|$('hello')", "a\tbq|HELLO|hello"},
        {"<%local l := loc>$(q) $(l) $(STORE_NAME) $(OTHER_STORE) $(WEBTEST_ENV) $(test.thing) $(@version) [$(nothing)]",
         "req loc fromstore other envval mod:thing 1.2 []", 0, "get env WEBTEST_ENV=envval", "q=req&STORE_NAME=shadow"},
        {"before $(1 +) after", "before ", -1, "p.csp:1: invalid expr!"},
        {"$(1 / 0)", "", -1, "do op(9, /, 1, 0) failed"},
        {"<%local m := -1>$(0 - 2147483647 - 1 / m)", "", -1, "do op(9, /, -2147483648, -1) failed"},
        {"$(!1)", "", -1, "invalid expr!"},
        {"$('a' -gt 'b')", "", -1, "do op("},
        {"$(1 % 2)", "", -1, "get op(% 2, 2) failed"},
        {"$(1 ? 2)", "", -1, "invalid expr!"},
        {"text $(1 + 2", "text ", -1, "p.csp:1: ')' missing!"},
        {"$(nomodule.x)", "", 0, "can not find module: nomodule.x"},
    });
}

// && and || have equal rank and are taken as they come: `1 || 1 && 0` is (1 || 1) && 0 and so
// false, while `0 && 1 || 1` is true.
TEST_F(Page, ConditionsCombineTermsLeftToRight)
{
    const struct {
        const char *cond;
        const char *branch;
    } cases[] = {
        {"0", "F"},          {"x", "T"},           {"$(1 = 1) && $(2 = 3)", "F"}, {"!0", "T"},
        {"0 || 1", "T"},     {"1 0", "F"},         {"$(1 +) || 1", "T"},          {"", "F"},
        {"!$(0)", "T"},      {"0 && 1 || 1", "T"}, {"1 || 1 && 0", "F"},          {"$(q = 'a')", "T"},
    };
    for (const auto &c : cases) {
        // The query gives `q` the value that the `$(q = 'a')` case compares with; the other
        // conditions do not use it.
        webtest::PageRun r = run(std::string("<%if ") + c.cond + ">T<%else>F<%endif>", "q=a");
        EXPECT_EQ(r.body, c.branch) << c.cond;
    }
    // An expression that fails inside a condition counts as false and does not end the page, so
    // stderr is the one place where it shows.
    EXPECT_NE(run("<%if $(1 +)>T<%endif>").err.find("eval_expr() failed"), std::string::npos);
}

// A skipped branch still has its nested tags matched, so an inner else or endif is not taken for
// the outer one. A loop includes its end value: 1 to 6 step 2 gives 1, 3, 5. Newlines after tags
// are page text and are repeated with the body.
TEST_F(Page, BranchesAndLoops)
{
    // A range that its step cannot walk, such as 3 to 1 without a step, is an error and not an
    // empty loop. A local belongs to the page and not to the round, so the second round fails on
    // `x` after printing 1. An endif must match the innermost open block, while a lone done is
    // passed over.
    check_all({
        {"<%if 0>a<%elif 1>b<%elif 1>c<%else>d<%endif>", "b"},
        {"<%if 0>a<%elif 0>b<%else>d<%endif>", "d"},
        {"<%if 0><%if 1>x<%else>y<%endif>z<%else>w<%endif>", "w"},
        {"<%if 1><%if 0>x<%elif 1>y<%endif>z<%endif>", "yz"},
        {"<%for i = 1 to 3>$(i),<%done>", "1,2,3,"},
        {"<%for i = 1 to 2>\nrow $(i)\n<%done>\nend\n", "\nrow 1\n\n\nrow 2\n\nend\n"},
        {"<%for i = 3 to 1 step -1>$(i),<%done>", "3,2,1,"},
        {"<%for i = 0x1 to $(1 + 2) step $(1)>$(i)<%done>", "123"},
        {"<%for i = 1 to 6 step 2>$(i)<%done>", "135"},
        {"<%for i = 1 to 2><%for j = 1 to 2>$(i)$(j) <%done><%done>", "11 12 21 22 "},
        {"<%if 0><%for i = 1 to 3>$(i)<%done><%endif>after", "after"},
        {"a<%done>b", "ab"},
        {"<%for i = 3 to 1>$(i)<%done>", "", -1, "process control tag failed!"},
        {"<%for i = 1 to 3 step 0>x<%done>", "", -1, "process control tag failed!"},
        {"<%for i 1 to 3>x<%done>", "", -1, "= expected!"},
        {"<%for i = a to 3>x<%done>", "", -1, "invalid for statement: "},
        {"<%for i = 1 till 3>x<%done>", "", -1, "'to' expected"},
        {"<%for i = 1 to $('x')>x<%done>", "", -1, "'to' must follow a numeric expression"},
        {"<%for i = 1 to $(3>x<%done>", "", -1, ") missing!"},
        {"<%for i = 1 to z>x<%done>", "", -1, "invalid to statement: "},
        {"<%for i = 1 to 3 step $('x')>x<%done>", "", -1, "'step' must follow a numeric expression"},
        {"<%for i = 1 to 3 step x>x<%done>", "", -1, "invalid step statement: "},
        {"<%for i = 1 to 3 by 2>x<%done>", "", -1, "process control tag failed!"},
        {"<%for i = 1 to 2><%local x := 1>$(i)<%done>", "1", -1, "local variable \"x\" already exist"},
        {"<%elif 1>", "", -1, "elif not match"},
        {"<%else>", "", -1, "else not match"},
        {"<%endif>", "", -1, "endif not match"},
        {"<%for i = 1 to 2><%endif><%done>", "", -1, "endif not match"},
    });
    // Seventeen openers without an end exceed the nesting limit. Ifs and loops are tried apart
    // because they report it in different words.
    std::string ifs, fors;
    for (int i = 0; i < 17; i++) {
        ifs += "<%if 1>";
        fors += "<%for i = 1 to 1>";
    }
    check_all({{ifs.c_str(), "", -1, "to many nested control"}, {fors.c_str(), "", -1, "too many nested control"}});
}

// A local keeps the quotes of its value and what is inside them, and loses just the blanks around
// it. In call arguments quotes are removed and protect commas, so 'b,c' is one argument.
TEST_F(Page, LocalsSetsAndCalls)
{
    // Setting an unknown store name is reported, but the page goes on, with the value masked for a
    // name such as SIP_PASSWD. A refusal by a module, or a set of `@version`, ends the page.
    check_all({
        {"<%local a := $(2 * 3)>$(a)<%local b :=  ' q ' >[$(b)]<%local c>[$(c)]", "6[' q '][]"},
        {"<%local a><%set a := 5>$(a)<%set STORE_NAME := $(1 + 1)><%set test.x := y>", "5"},
        {"<%set test.refuse := 1>", "", -1, "process control tag failed!"},
        {"<%set @version := 2>", "", -1, "process control tag failed!"},
        {"<%set 1x := 2>", "", -1, "cannot get ident!"},
        {"<%set a 5>", "", -1, "':=' required"},
        {"<%set a := $(1 +)>", "", -1, "eval_expr failed!"},
        {"<%set NOT_DEFINED := v>ok", "ok", 0, "cannot set syscfg: NOT_DEFINED=v"},
        {"<%set SIP_PASSWD := hunter2>ok", "ok", 0, "cannot set syscfg: SIP_PASSWD=***"},
        {"<%call test.echo: a, 'b,c', \"d\" , $(1 + 1)>", "[a][b,c][d][2]"},
        {"<%call test.echo>|<%call test.echo:>|<%call test.echo: ,>", "||[][]"},
        {"<%call test.one>after", "", 1},
        {"<%call test.two>x", "x"},
        {"<%call test.fail>", "", -1, "function call test.fail failed!"},
        {"<%call nomod.x>", "", -1, "no module name: nomod.x"},
        {"<%call nodot>", "", -1, "no module name: nodot"},
        {"<%call test.none>", "", -1, "no method name \"none\" in module \"test\""},
        {"<%call test.echo: 1,2,3,4,5,6,7,8,9,10,11>", "", -1, "process control tag failed!"},
    });
    // Checked after all cases, because the second one writes STORE_NAME and the string x=y.
    EXPECT_EQ(store.value("STORE_NAME"), "2");
    EXPECT_EQ(webtest::module_sets(), "x=y;refuse=1;");
    // 127 locals fill the table and the next one fails. Each is followed by a newline, so a body
    // of 127 newlines proves that all of them were accepted first.
    std::string many;
    for (int i = 0; i < 127; i++)
        many += "<%local v" + std::to_string(i) + ">\n";
    check_all({{(many + "<%local last>").c_str(), std::string(127, '\n'), -1, "too many local varialbe"}});
}

// The output modes treat literal text and expression results differently: `disable` drops the text
// but still writes $(1), and `html-safe` escapes the result while the literal <i> passes
// unchanged.
TEST_F(Page, TagWordsOutputModesAndSecrets)
{
    // The word right after <% is the tag name, so a blank before `if` makes it unknown. In a
    // skipped branch set, call, exit and output have no effect, even with bad arguments, but an
    // unknown tag still ends the page.
    check_all({
        {"<%output disable>hidden$(1)<%output enable>shown", "1shown"},
        {"<%output html-safe>$('<b>\"' # \"'&\") <i>", "&lt;b&gt;&quot;&#39;&amp; <i>"},
        {"<%output url-encoded>$('a b&c/d')<%output none>$(' &')", "a+b%26c%2Fd &"},
        {"<%output bogus>", "", -1, "process control tag failed!"},
        {"a<%exit>b", "a", 1},
        {"<%trace pw=$(ADMIN_PASSWORD) n=$(1 + 1)>ok", "ok", 0, "trace: pw=*** n=2\n"},
        {"<%trace x=$(1 +)>", "", -1, "process control tag failed!"},
        {"<%trace a $(1 + 1>", "", 0, "missing ')'\ntrace: a 2\n"},
        {"<%bogus>", "", -1, "unkown control tag: \"bogus\""},
        {"<% if 1>x<%endif>", "", -1, "unkown control tag: \" if 1\""},
        {"<%1>", "", -1, "invalid tag name: 1"},
        {"<%if(1)>", "", -1, "trailing charator: ("},
        {"a<%if 1", "a", -1, "p.csp:1: '>' missing!"},
        {"<%if 0><%bogus><%endif>", "", -1, "unkown control tag"},
        {"<%if 0><%set a := 1><%call test.fail><%exit><%output bogus><%endif>ok", "ok"},
    });
    // This page writes three pieces: text, a result and text again. The first and last match being
    // equal means that the header was not sent again with a later piece.
    webtest::PageRun r = run("a$(1)b");
    EXPECT_EQ(r.head.find("Cache-Control: no-cache\n"), r.head.rfind("Cache-Control: no-cache\n"));
    // Needed beside the comparison above, which would also hold if the header did not occur at
    // all.
    EXPECT_NE(r.head.find("\nCache-Control: no-cache\n"), std::string::npos) << r.head;
    EXPECT_EQ(run("<%if 0>x<%endif>").head, "") << "a page that writes nothing sends nothing";
}

// Values of a repeated name are listed under one heading, in request order.
TEST_F(Page, RequestVariablesAreListedWithSecretsMasked)
{
    webtest::PageRun r = run("ok", "q=a&q=b&password=hunter2&AUTH_TOKEN=t");
    EXPECT_NE(r.out.find("Variable 'q'\n\t= 'a'\n\t= 'b'\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Variable 'password'\n\t= '***'\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Variable 'AUTH_TOKEN'\n\t= '***'\n"), std::string::npos) << r.out;
    // The whole output is searched, so the value may not turn up elsewhere either. That works for
    // a distinctive word, not for the one-letter token.
    EXPECT_EQ(r.out.find("hunter2"), std::string::npos);
}

// An included page sees the locals of the page around it, and its own includes are looked up from
// its own folder: a.csp finds b.inc beside itself. An exit inside b.inc ends all three levels with
// result 1.
TEST_F(Page, IncludesShareThePageAndStayInsideTheRoot)
{
    root.write_file("/www/inc/a.csp", "A$(v)<%include b.inc>never\n");
    root.write_file("/www/inc/b.inc", "B<%exit>never\n");
    root.write_file("/www/self.csp", "s<%include self.csp>");
    root.write_file("/www/inc/err.csp", "E$(1 +)");
    // Leaves a loop and an if open at its end. Both must be dropped there, or the outer page's
    // done would go back into this file; the body 1J-2J- shows one J for each outer round.
    root.write_file("/www/inc/open.csp", "<%for j = 1 to 2>J<%if 0>");
    root.write_file("/outside.csp", "OUTSIDE");
    // Sixteen nested includes each print an s, and the seventeenth is refused.
    std::string deep = "x";
    for (int i = 0; i < 16; i++)
        deep += "s";
    // A file that is absent or lies outside the root is passed over and the page goes on, whereas
    // an error inside an included page ends the whole page and is reported under that file's name.
    check_all({
        {"<%local v := 1><%include inc/a.csp>after", "A1B", 1},
        {"<%include $('inc' # '/a.csp')>", "AB", 1},
        {"x<%include self.csp>", deep, -1, "include nested too deep: self.csp"},
        {"<%include none.csp>ok", "ok"},
        {"<%include inc/err.csp>after", "E", -1, "err.csp:1: invalid expr!"},
        {"<%if 0><%include inc/a.csp><%endif>z", "z"},
        {"<%include ../outside.csp>ok", "ok"},
        {"<%include /outside.csp>ok", "ok"},
        {"<%include /www/inc/b.inc>", "B", 1},
        {"<%for i = 1 to 2>$(i)<%include inc/open.csp>-<%done>", "1J-2J-"},
    });
}

// Results hold at most 255 characters, and an escape that does not fit is dropped whole. After 253
// letters `&lt;` would end at 257 and `%3C` at 256, so both outputs stop at 253.
TEST(CspFilter, EscapesAndEncodingsStayWhole)
{
    const struct {
        std::string in, xml, url;
    } cases[] = {
        {"plain", "plain", "plain"},
        {"<a href=\"x\">'&'", "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;", "%3Ca+href%3D%22x%22%3E%27%26%27"},
        {"A-z_0.9~", "A-z_0.9~", "A-z_0.9%7E"},
        {std::string(254, 'a') + "<", std::string(254, 'a'), std::string(254, 'a')},
        {std::string(253, 'a') + "<", std::string(253, 'a'), std::string(253, 'a')},
        {std::string(300, 'b'), std::string(255, 'b'), std::string(255, 'b')},
    };
    for (const auto &c : cases) {
        // The filters are called without a page, so they must not depend on one.
        EXPECT_EQ(xml_escape(nullptr, c.in), c.xml) << c.in;
        EXPECT_EQ(url_encode(nullptr, c.in), c.url) << c.in;
    }
    EXPECT_EQ(chop(" \t a b \n"), "a b");
}

// The sent value keeps the low eight bits and adds 0x100 unless the suffix is d: 0x0a with e
// becomes 0x10a, 5 without a suffix 0x105, and 256 + 7 = 263 with d just 0x7. An unknown control
// name sends nothing and lets the page go on.
TEST_F(Page, GainTagsReachTheDspControlNode)
{
    // Only control node 0 is simulated, which is why the tag for node 1 fails on opening its
    // device.
    harness::Devsim devsim(root, {"/dev/vpdspctl0"});
    ASSERT_TRUE(devsim.ready());
    check_all({
        {"<%gain 0.CGC.e := 0x0a><%gain 0.AFEGC := 5><%gain 0.VGC.d := $(256 + 7)><%gain 0.XYZ := 1>ok", "ok"},
        {"<%gain 0.CGC.x := 1>", "", -1, "invalid gain control value: 1"},
        {"<%gain 1.CGC := 1>", "", -1, "open dsp /dev/vpdspctl1: "},
        {"<%gain 0.CGC 1>", "", -1, "':=' required"},
    });
    EXPECT_EQ(devsim.last("vpdspctl0", "gain:CGC"), "0x10a");
    EXPECT_EQ(devsim.last("vpdspctl0", "gain:AFEGC"), "0x105");
    EXPECT_EQ(devsim.last("vpdspctl0", "gain:VGC"), "0x7");
    // One request for each valid tag; the unknown name and the failing tags add none.
    EXPECT_EQ(devsim.count("vpdspctl0", "ioctl"), 3);
    // The simulator may note a close a little after the page has ended, so this count is waited
    // for.
    EXPECT_TRUE(harness::eventually([&] { return devsim.count("vpdspctl0", "close") == 3; }));
}

} // namespace
