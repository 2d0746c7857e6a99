/*
 * Table-driven tests of two helpers: functions that edit and decode URL query text in place, and a
 * bounded history stack. The steps in a table run in order on one shared buffer or stack, so every
 * expectation depends on the rows before it, and a row can't be moved or removed alone. Return
 * codes and the state left behind are both checked, so that a refused call is also shown to change
 * nothing.
 */
#include "bstack.h"
#include "params.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The cases cover adding, replacing, deleting and reading pairs, then decoding, and end with the
// comparison of string tails. Adding a name that is present removes the old pair and appends the
// new one: "a=1&b=2" with a=3 becomes "b=2&a=3".
TEST(Params, AddGetDeleteAndDecode)
{
    struct Step {
        char op;  // a add, d delete
        const char *name, *value, *after;
    } steps[] = {
        {'a', "a", "1", "a=1"},
        {'a', "b", "2", "a=1&b=2"},
        {'a', "a", "3", "b=2&a=3"},
        {'a', "a", "4", "b=2&a=4"},
        {'d', "b", "", "a=4"},
        {'a', "c", "5", "a=4&c=5"},
        {'d', "c", "", "a=4"},   // the last pair goes with its separator
        {'d', "zz", "", "a=4"},  // logged, nothing changes
        {'a', "ab", "6", "a=4&ab=6"},
        {'d', "a", "", "ab=6"},  // a name that is a prefix of another is not it
    };
    // The text is carried from step to step, starting empty, so the first add must write no
    // separator.
    char text[64] = "";
    for (const Step &s : steps) {
        if (s.op == 'a')
            ASSERT_EQ(url_add_param(text, sizeof text, s.name, s.value), 0);
        else
            ASSERT_EQ(url_del_param(text, s.name, nullptr, 0), 0);
        EXPECT_STREQ(text, s.after) << s.op << " " << s.name;
    }

    char path[128] = "/pages/p.xml";
    url_add_param(path, sizeof path, "x", "1");
    url_add_param(path, sizeof path, "y", "2");
    EXPECT_STREQ(path, "/pages/p.xml?x=1&y=2");
    // Adding "&bb=22" to "a=1" makes nine characters plus the terminator, which eight bytes can't
    // hold. The call must return -1 before it touches the text.
    char small[8] = "a=1";
    EXPECT_EQ(url_add_param(small, sizeof small, "bb", "22"), -1);
    EXPECT_STREQ(small, "a=1");

    // Text before a "?" is passed over, and "ab" is not taken for "a". A piece without "=" ahead
    // of the wanted pair, as in "x&a=1", makes the lookup fail.
    struct Get {
        const char *text, *name;
        int result;
        const char *value;
    } gets[] = {
        {"a=1&b=2", "b", 0, "2"}, {"a=1&b=2", "c", -1, ""}, {"x&a=1", "a", -1, ""},
        {"/p.xml?k=v", "k", 0, "v"}, {"ab=1&a=2", "a", 0, "2"}, {"", "a", -1, ""},
    };
    for (const Get &g : gets) {
        char value[64] = "";
        EXPECT_EQ(url_get_param(g.text, g.name, value, sizeof value), g.result) << g.text;
        EXPECT_STREQ(value, g.value) << g.text;
    }

    char value[8] = "";
    char text2[] = "a=1&b=22";
    url_del_param(text2, "b", value, sizeof value);
    EXPECT_STREQ(value, "22");

    // A plus becomes a blank and %41 becomes "A", with hex digits in either case. Escapes that are
    // malformed or cut short pass through unchanged.
    struct Decode {
        const char *in, *out;
    } decodes[] = {{"a+b%41", "a bA"}, {"%zz%4", "%zz%4"}, {"%2Fp%3fq", "/p?q"}};
    for (const Decode &d : decodes) {
        char out[32] = "";
        url_decode(d.in, out, sizeof out);
        EXPECT_STREQ(out, d.out);
    }
    // Empty input leaves the output buffer as it was, so the earlier text survives.
    char kept[8] = "keep";
    url_decode("", kept, sizeof kept);
    EXPECT_STREQ(kept, "keep");

    // The last four characters are compared. A string shorter than that doesn't match, and a null
    // string gives -1.
    EXPECT_EQ(strrncmp("/a/b.xml", ".xml", 4), 0);
    EXPECT_NE(strrncmp("/a/b.xm", ".xml", 4), 0);
    EXPECT_NE(strrncmp("xml", ".xml", 4), 0);
    EXPECT_EQ(strrncmp(nullptr, ".xml", 4), -1);
}

// Pushes and pops on a small history; each step checks the names from the
// bottom afterwards.
TEST(Bstack, PushCutsBackPopStepsOrCuts)
{
    // Four entries is the limit, so pushing E onto A,B,C,D is refused. The 16 characters of "data
    // too long!!!" plus a terminator exceed the 16 bytes for data, so F is refused too.
    bstack *s = bstack_create(4, 16);
    ASSERT_NE(s, nullptr);
    // The nodes form a ring: the walk starts at the bottom index and wraps at the capacity, taking
    // exactly the counted entries.
    auto names = [&] {
        std::string out;
        for (int i = 0, n = s->first; i < s->count; ++i, n = (n + 1) % s->capacity)
            out += std::string(out.empty() ? "" : ",") + s->nodes[static_cast<size_t>(n)].name;
        return out;
    };
    struct Step {
        char op;  // p push, o pop, c clear
        const char *name, *data;
        int result;           // push result; pop: 1 when data came back
        const char *expect;   // names afterwards
        const char *popped;   // data a pop gave
    } steps[] = {
        {'p', "A", "a", 0, "A", nullptr},
        {'p', "B", "b", 0, "A,B", nullptr},
        {'p', "C", "c", 0, "A,B,C", nullptr},
        {'p', "B", "b2", 0, "A,B", nullptr},
        {'p', "C", "c", 0, "A,B,C", nullptr},
        {'o', "", nullptr, 1, "A,B", "b2"},
        {'p', "C", "c", 0, "A,B,C", nullptr},
        {'o', "A", nullptr, 1, "A", "a"},
        {'p', "B", "b", 0, "A,B", nullptr},
        {'o', "X", nullptr, 0, "A,B", nullptr},
        {'p', "C", "c", 0, "A,B,C", nullptr},
        {'p', "D", "d", 0, "A,B,C,D", nullptr},
        {'p', "E", "e", -1, "A,B,C,D", nullptr},
        {'p', "F", "data too long!!!", -1, "A,B,C,D", nullptr},
        {'o', "", nullptr, 1, "A,B,C", "c"},
        {'c', "", nullptr, 0, "", nullptr},
        {'p', "Q", "q", 0, "Q", nullptr},
        {'o', "", nullptr, 0, "", nullptr},
    };
    // Pushing a name already in the history drops what lies above it and replaces its data, which
    // is why the later pop yields "b2". A pop without a name removes the top and returns the data
    // of the entry below, or null when none is left; a pop with an unknown name changes nothing.
    for (const Step &st : steps) {
        if (st.op == 'p') {
            EXPECT_EQ(bstack_push_data(s, st.name, st.data), st.result) << st.name;
        } else if (st.op == 'o') {
            const char *d = bstack_pop_data(s, st.name);
            EXPECT_EQ(d != nullptr, st.result == 1) << "pop " << st.name;
            if (d && st.popped) {
                EXPECT_STREQ(d, st.popped);
            }
        } else {
            bstack_clear(s);
            EXPECT_STREQ(bstack_current_name(s), "A");  // the bottom keeps its name
        }
        EXPECT_EQ(names(), st.expect) << st.op << " " << st.name;
    }
    bstack_free(s);
}

} // namespace
