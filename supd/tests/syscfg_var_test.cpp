/*
 * Tests the rules for single variables: parsing definition lines, checking and normalising values,
 * reading them through formats, finding names and aliases, and matching patterns. Stores are built
 * from definition strings, and nothing is saved or applied, so change marks stay until a test
 * clears them. The set tables run in order on one store, so the value expected in a row can come
 * from an earlier row.
 */
#include "syscfg_files.h"
#include "syscfg_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

namespace {

struct StoreDeleter {
    void operator()(syscfg *s) const { destroy_syscfg(s); }
};
using Store = std::unique_ptr<syscfg, StoreDeleter>;

// A store of the given definition lines, indexed as after start-up.
Store make_store(const std::vector<std::string> &definitions)
{
    // No link and no callback are needed, as no test here applies or saves.
    Store store(create_syscfg(nullptr, nullptr));
    for (const std::string &line : definitions) {
        auto var = parse_var_spec(line.c_str());
        EXPECT_TRUE(var) << line;
        if (var)
            add_var(store.get(), std::move(var));
    }
    // Has to follow the last add_var: aliases resolve only through the index.
    syscfg_build_index(store.get());
    return store;
}

std::string get(syscfg *store, const char *name, const char *format = nullptr)
{
    // Formatted results may lie in this buffer, so the return below copies the text before the
    // buffer goes. Its size also sets where long results are cut.
    char scratch[128] = {};
    const char *v = syscfg_get_var(store, name, format, scratch, sizeof scratch);
    return v ? v : "<none>";
}

bool changed(syscfg *store, const char *name)
{
    return syscfg_find_var(store, name)->flags & SYSCFG_CHANGED;
}

void clear_changed(syscfg *store)
{
    // The complement is computed as int, hence the cast back to the width of flags.
    for (auto &v : store->vars)
        v->flags &= static_cast<uint16_t>(~SYSCFG_CHANGED);
}

struct SetCase {
    const char *var;
    const char *text;
    int result;
    const char *stored;  // value afterwards; "<unset>" for none
};

TEST(SyscfgTypes, SetRulesCheckAndNormalise)
{
    Store s = make_store({
        "MODE choice auto, manual;off",
        "manual alias hand",
        "MAC0 mac",
        "FLAG bool",
        "NUM integer",
        "PIN string(4) [0-9]*",
        "TEXT string",
        "ADDR ip",
        "SN sn",
        "HOST domain",
        "VENID string",
    });
    // A refused set returns -22 and leaves the old value, which is why "bogus" still shows
    // "manual". Empty text unsets a MAC, a string or VENID but is refused for a choice or a bool.
    // The first PIN rows expect "" because a sized string starts out empty, not unset. Integers
    // must fit 32 bits and keep their text, so "-010" stays as written. Quotes and line breaks are
    // refused in TEXT because values are saved as NAME="value" lines: "a\nB=1" would read back as
    // a second assignment.
    const SetCase cases[] = {
        {"MODE", "MANUAL", 0, "manual"},
        {"MODE", "hand", 0, "manual"},
        {"MODE", "bogus", -22, "manual"},
        {"MODE", "", -22, "manual"},
        {"MAC0", "00:11:22:33:44:55", 0, "00:11:22:33:44:55"},
        {"MAC0", "001122aabbcc", 0, "00:11:22:AA:BB:CC"},
        {"MAC0", "00-11-22-33-44-55 trailing", 0, "00:11:22:33:44:55"},
        {"MAC0", "00:11:22:33:44", -22, "00:11:22:33:44:55"},
        {"MAC0", "", 0, "<unset>"},
        {"FLAG", "yes", -22, "<unset>"},
        {"FLAG", "10", 0, "1"},
        {"FLAG", "FALSE", 0, "0"},
        {"FLAG", "True", 0, "1"},
        {"FLAG", "", -22, "1"},
        {"NUM", "16", 0, "16"},
        {"NUM", "12abc", -22, "16"},
        {"NUM", "2147483647", 0, "2147483647"},
        {"NUM", "2147483648", -22, "2147483647"},
        {"NUM", "-2147483649", -22, "2147483647"},
        {"NUM", "99999999999999999999", -22, "2147483647"},
        {"NUM", "+000000000000000000012", -22, "2147483647"},
        {"NUM", "-010", 0, "-010"},
        {"PIN", "56789", -22, ""},
        {"PIN", "12a", -22, ""},
        {"PIN", "2468", 0, "2468"},
        {"PIN", "", 0, "<unset>"},
        {"TEXT", "a b", 0, "a b"},
        {"TEXT", "a\"b", -22, "a b"},
        {"TEXT", "a\nB=1", -22, "a b"},
        {"TEXT", "a\rb", -22, "a b"},
        {"ADDR", "10.0.0.1", 0, "10.0.0.1"},
        {"ADDR", "10.1", 0, "10.0.0.1"},
        {"ADDR", "1.2.3.256", -22, "10.0.0.1"},
        {"SN", " 12 34\t56 ", 0, "123456"},
        {"SN", "  ", 0, ""},
        {"SN", "1\"2", -22, ""},
        {"HOST", "sip.example.com", 0, "sip.example.com"},
        {"VENID", "acme-2_X", 0, "acme-2_X"},
        {"VENID", "../../tmp/x", -22, "acme-2_X"},
        {"VENID", "a b", -22, "acme-2_X"},
        {"VENID", "", 0, "<unset>"},
    };
    for (const SetCase &c : cases) {
        EXPECT_EQ(syscfg_set_var(s.get(), c.var, c.text), c.result) << c.var << "=" << c.text;
        const auto &value = syscfg_find_var(s.get(), c.var)->value;
        EXPECT_EQ(value ? *value : "<unset>", c.stored) << c.var << "=" << c.text;
    }
    // An unknown name has its own code, different from a refused value.
    EXPECT_EQ(syscfg_set_var(s.get(), "NOSUCH", "1"), -2);
}

TEST(SyscfgTypes, EmbeddedNulIsRefused)
{
    Store s = make_store({"TEXT string"});
    // The explicit length keeps the bytes after the NUL; a plain literal would arrive as "a".
    EXPECT_EQ(syscfg_set_var(s.get(), "TEXT", std::string_view("a\0b", 3)), -22);
}

TEST(SyscfgTypes, ChangeMarksFollowTheValueNotTheText)
{
    Store s = make_store({"NUM integer", "SN sn", "ADDR ip", "MAC0 mac", "MODE choice a b", "TEXT string"});
    for (auto [name, text] : {std::pair{"NUM", "16"}, {"SN", "1 2"}, {"ADDR", "1.2.3.4"}, {"MAC0", "001122334455"},
                              {"MODE", "b"}, {"TEXT", "t"}})
        ASSERT_EQ(syscfg_set_var(s.get(), name, text), 0);
    // The sets above left marks of their own.
    clear_changed(s.get());
    struct {
        const char *name, *text;
        bool marks;
    } cases[] = {
        {"NUM", "0x10", false}, {"NUM", "17", true},    {"SN", "12", true},           {"ADDR", "001.2.3.4", false},
        {"MAC0", "00-11-22-33-44-55", false},          {"MODE", "B", false},         {"TEXT", "t", false},
        {"TEXT", "", true},
    };
    for (auto &c : cases) {
        clear_changed(s.get());
        ASSERT_EQ(syscfg_set_var(s.get(), c.name, c.text), 0);
        EXPECT_EQ(changed(s.get(), c.name), c.marks) << c.name << "=" << c.text;
    }
    EXPECT_EQ(get(s.get(), "NUM"), "17");
}

TEST(SyscfgTypes, BadPatternFailsTheSet)
{
    // make_store accepts the definition, so the broken pattern shows only at the set, as -1
    // instead of the -22 of a refused value.
    Store s = make_store({"P string \\(unclosed"});
    EXPECT_EQ(syscfg_set_var(s.get(), "P", "x"), -1);
}

struct GetCase {
    const char *var;
    const char *format;  // null: no format
    const char *text;
};

TEST(SyscfgTypes, ReadFormats)
{
    Store s = make_store({"NUM integer", "HEX integer", "FLAG bool", "MAC0 mac", "URL string", "NOVAL integer",
                          "PLAIN ip"});
    syscfg_set_var(s.get(), "NUM", "7");
    syscfg_set_var(s.get(), "HEX", "0x10");
    syscfg_set_var(s.get(), "FLAG", "1");
    syscfg_set_var(s.get(), "MAC0", "00:11:22:aa:bb:cc");
    syscfg_set_var(s.get(), "URL", "a b&c=d/e~");
    syscfg_set_var(s.get(), "PLAIN", "10.0.0.1");
    // An integer format is a printf conversion without its percent sign, given one int: 7 with
    // "04d" is "0007". Forms that need another argument or type ("s", "*d", "ld", "d%n") or a huge
    // width ("9999d") must not reach printf and give the stored text. A bool takes the part before
    // the colon for 0 and after it for 1. For a MAC the format is the separator, so an empty one
    // joins the digits, unlike a null one.
    const GetCase cases[] = {
        {"NUM", nullptr, "7"},
        {"NUM", "04d", "0007"},
        {"NUM", "-4d", "7   "},
        {"NUM", "x", "7"},
        {"NUM", "#o", "07"},
        {"NUM", "c", "\x07"},
        {"HEX", "d", "16"},
        // Anything but one int conversion gives the stored text.
        {"NUM", "s", "7"},
        {"NUM", "n", "7"},
        {"NUM", "*d", "7"},
        {"NUM", "1$d", "7"},
        {"NUM", "d%n", "7"},
        {"NUM", "d%s", "7"},
        {"NUM", "ld", "7"},
        {"NUM", "9999d", "7"},
        {"NUM", "", "7"},
        {"NOVAL", "04d", ""},
        {"FLAG", "off:on", "on"},
        {"FLAG", "nocolon", "1"},
        {"MAC0", "-", "00-11-22-AA-BB-CC"},
        {"MAC0", "", "001122AABBCC"},
        {"MAC0", ":", "00:11:22:AA:BB:CC"},
        {"URL", "url", "a+b%26c%3Dd%2Fe%7E"},
        {"URL", "URL", "a+b%26c%3Dd%2Fe%7E"},
        {"URL", "other", "a b&c=d/e~"},
        {"PLAIN", "anything", "10.0.0.1"},
    };
    for (const GetCase &c : cases)
        EXPECT_EQ(get(s.get(), c.var, c.format), c.text) << c.var << "%" << (c.format ? c.format : "(none)");
    syscfg_set_var(s.get(), "FLAG", "0");
    EXPECT_EQ(get(s.get(), "FLAG", "off:on"), "off");
    // An unknown name gives null, whereas NOVAL above, defined but unset, gives empty text.
    EXPECT_EQ(get(s.get(), "NOSUCH"), "<none>");
}

TEST(SyscfgTypes, LongUrlFormatIsCutToTheScratchBuffer)
{
    Store s = make_store({"URL string"});
    syscfg_set_var(s.get(), "URL", std::string(100, '&'));
    std::string got = get(s.get(), "URL", "url");
    // Each "&" becomes three characters. 42 of them make 126; a 43rd would need 129 in a 128-byte
    // buffer that also holds the final NUL, and no partial escape is written.
    EXPECT_EQ(got.size(), 126u);
    EXPECT_EQ(got.substr(0, 6), "%26%26");
}

TEST(SyscfgDefinitions, LinesAndOptions)
{
    // Options stand alone, so "-nr" is refused, while the unknown "-x" is ignored. Read-only
    // implies not saved. Type names ignore case. A choice needs at least one member, and the 17 of
    // K are too many.
    struct {
        const char *line;
        bool valid;
        uint16_t type, flags;
    } cases[] = {
        {"A string", true, SYSCFG_STRING, 0},
        {"   B -n integer", true, SYSCFG_INTEGER, SYSCFG_NOSAVE},
        {"C -r bool", true, SYSCFG_BOOL, SYSCFG_NOSAVE | SYSCFG_RDONLY},
        {"D -n -r ip", true, SYSCFG_IP, SYSCFG_NOSAVE | SYSCFG_RDONLY},
        {"E -x MAC", true, SYSCFG_MAC, 0},
        {"F -nr string", false, 0, 0},
        {"G", false, 0, 0},
        {"H:x string", false, 0, 0},
        {"I nothing", false, 0, 0},
        {"J choice , ;", false, 0, 0},
        {"K choice a b c d e f g h i j k l m n o p q", false, 0, 0},
        {"L string(8", false, 0, 0},
        {"M Domain", true, SYSCFG_DOMAIN, 0},
        {"N url", true, SYSCFG_URL, 0},
        {"O sn", true, SYSCFG_SN, 0},
        {"P alias Q R", true, SYSCFG_ALIAS, 0},
    };
    for (auto &c : cases) {
        auto var = parse_var_spec(c.line);
        ASSERT_EQ(var != nullptr, c.valid) << c.line;
        if (var) {
            EXPECT_EQ(var->type, c.type) << c.line;
            EXPECT_EQ(var->flags, c.flags) << c.line;
        }
    }
    auto s = parse_var_spec("S string(12)  [a-z]*  ");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->size, 12);
    EXPECT_EQ(s->pattern, "[a-z]*");
    auto c = parse_var_spec("C choice a,b;c_1 d");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->members, (std::vector<std::string>{"a", "b", "c_1", "d"}));
    // A choice starts with its first member, so it has a value from the beginning.
    EXPECT_EQ(c->value, "a");
}

TEST(SyscfgLookup, IndexesAliasesAndRedefinition)
{
    // Built by hand instead of with make_store, because the first lookups must run before the
    // index exists.
    Store s(create_syscfg(nullptr, nullptr));
    for (const char *line : {"PROXY string", "PORT integer", "PROXY integer", "PROXY alias SIP_PROXY OUTBOUND"})
        add_var(s.get(), parse_var_spec(line));
    // Before the index: exact names only.
    EXPECT_EQ(syscfg_find_var(s.get(), "SIP_PROXY"), nullptr);
    ASSERT_NE(syscfg_find_var(s.get(), "PROXY"), nullptr);
    EXPECT_EQ(syscfg_find_var(s.get(), "PROXY")->type, SYSCFG_INTEGER);  // the later definition
    // The second PROXY replaced the first, and the alias line adds no entry of its own.
    EXPECT_EQ(s->vars.size(), 2u);
    syscfg_build_index(s.get());
    EXPECT_EQ(syscfg_find_var(s.get(), "SIP_PROXY"), syscfg_find_var(s.get(), "PROXY"));
    EXPECT_EQ(syscfg_find_var(s.get(), "OUTBOUND"), syscfg_find_var(s.get(), "PROXY"));
    EXPECT_EQ(syscfg_find_exact(s.get(), "SIP_PROXY"), nullptr);
    EXPECT_EQ(syscfg_find_var(s.get(), "proxy"), nullptr);
    // The list order is the reverse of addition; a redefinition keeps its place.
    std::vector<std::string> order;
    syscfg_for_each(s.get(), [&](syscfg_var *v) { order.push_back(v->name); });
    EXPECT_EQ(order, (std::vector<std::string>{"PORT", "PROXY"}));
}

TEST(SyscfgLookup, ManyNamesAllFoundThroughTheIndex)
{
    Store s(create_syscfg(nullptr, nullptr));
    for (int i = 0; i < 2000; ++i)
        add_var(s.get(), parse_var_spec(("V" + std::to_string(i) + " string").c_str()));
    syscfg_build_index(s.get());
    for (int i = 0; i < 2000; ++i) {
        std::string name = "V" + std::to_string(i);
        syscfg_var *v = syscfg_find_var(s.get(), name);
        ASSERT_NE(v, nullptr) << name;
        // Among 2000 names hash values may meet in the index, so the name found is compared too,
        // not just the pointer.
        EXPECT_EQ(v->name, name);
    }
    EXPECT_EQ(syscfg_find_var(s.get(), "V2000"), nullptr);
}

TEST(SyscfgLookup, R5Hash)
{
    EXPECT_EQ(r5_hash(""), 0u);
    // Each step adds the character times 16 and the character shifted right by 4, then multiplies
    // by 11: for "A", (1040 + 4) * 11 = 11484. The next character starts from that sum.
    EXPECT_EQ(r5_hash("A"), (65u * 16 + 4) * 11);
    EXPECT_EQ(r5_hash("AB"), (((65u * 16 + 4) * 11) + 66 * 16 + 4) * 11);
    // Bytes above 0x7F count as negative.
    EXPECT_EQ(r5_hash("\xF0"), static_cast<uint32_t>((-16 * 16 + (-16 >> 4)) * 11));
}

// The matching rules as written, recursively: the reference for the
// linear matcher.
int reference_match(const char *p, const char *t)
{
    // A final star takes the rest. Any other star tries each place where the text has the
    // pattern's next character, compared literally even if it is "?" or "*": "*?" matches "a?" but
    // not "ab". Trying the places by recursion can take exponential time, so this serves short
    // inputs.
    while (*p && *t) {
        if (*p == '*') {
            if (!p[1])
                return 1;
            for (; *t; ++t)
                if (*t == p[1] && reference_match(p + 1, t))
                    return 1;
            return 0;
        }
        if (*p != '?' && *p != *t)
            return 0;
        ++p;
        ++t;
    }
    // The text ran out first: one remaining star may match nothing, so "A*" fits "A" but "A**"
    // does not.
    if (*p)
        return std::string(p) == "*";
    return *t == 0;
}

TEST(SyscfgMatch, Patterns)
{
    struct {
        const char *pattern, *text;
        int result;
    } cases[] = {
        {"*", "ANYTHING", 1}, {"*", "", 1},          {"", "", 1},          {"", "A", 0},
        {"SIP_*", "SIP_PROXY", 1}, {"SIP_*", "SIP", 0}, {"*_PORT", "SIP_PORT", 1}, {"*_PORT", "SIP_PORTS", 0},
        {"A?C", "ABC", 1},    {"A?C", "AC", 0},      {"A*C*", "AxCx", 1},  {"A*", "A", 1},
        {"A**", "A", 0},      {"*?", "ab", 0},       {"*?", "a?", 1},      {"dns*", "dns2", 1},
        {"*_ip", "eth0_ip", 1}, {"*_ip", "eth0_ipx", 0}, {"a*b*c", "abbbc", 1}, {"a*b*c", "acb", 0},
    };
    // The reference is held to the same table, so the random comparison below rests on checked
    // rules.
    for (auto &c : cases) {
        EXPECT_EQ(match_pattern(c.pattern, c.text), c.result) << c.pattern << " ~ " << c.text;
        EXPECT_EQ(reference_match(c.pattern, c.text), c.result) << c.pattern << " ~ " << c.text;
    }
}

TEST(SyscfgMatch, AgreesWithTheRulesOnRandomInput)
{
    // The fixed seed repeats the same inputs on each run, so a failure can be reproduced.
    std::mt19937 rng(42);
    const char alphabet[] = "ab*?";
    // Lengths run from 0 to max, and n limits the choice to the first n characters.
    auto random_text = [&](const char *chars, int n, int max) {
        std::string s;
        int len = static_cast<int>(rng() % static_cast<unsigned>(max + 1));
        for (int i = 0; i < len; ++i)
            s += chars[rng() % static_cast<unsigned>(n)];
        return s;
    };
    for (int i = 0; i < 20000; ++i) {
        std::string p = random_text(alphabet, 4, 7);
        // With n = 3 the star is left out of the texts, while "?" can occur as an ordinary
        // character. Few letters make matches frequent enough to test both results.
        std::string t = random_text("ab?*", 3, 8);
        ASSERT_EQ(match_pattern(p.c_str(), t.c_str()), reference_match(p.c_str(), t.c_str()))
            << "'" << p << "' ~ '" << t << "'";
    }
}

TEST(SyscfgMatch, ManyStarsStayFast)
{
    // The text has no "b", so the match must fail, and a matcher that retries every star position
    // would go through a vast number of combinations first.
    std::string text(5000, 'a');
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(match_pattern("*a*a*a*a*a*a*a*a*a*b", text.c_str()), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

} // namespace
