// The phone book file: made new, kept when valid, rebuilt when not, and
// read by position along the used chain, also when another program wrote
// a broken file.
#include "phonectl.h"

#include "harness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// get_number_by_index takes no path, so the tests must put their files at this one, inside the
// test's root.
const char *const book = "/var/lib/voipd/phonebook.db";

// A book of `size` entries; `used` lists the used chain in order, each
// entry with its number.
struct Entry {
    // Counts from 1, as record 0 of the file is the header.
    int record;
    std::string number;
    int next = -1;  // -1: the next of `used`, or 0 at its end
    uint32_t used = 1;
};

// Records are 256 bytes. The header holds the magic and, at byte 10, the first used entry; an
// entry holds its used flag at 0, its own index at 4, the next index at 6 and the number at 40.
// The first free entry, at byte 12, is left 0.
std::string make_book(int size, int first_used, const std::vector<Entry> &used)
{
    std::string f(size_t(size + 1) * 256, '\0');
    // Eight bytes take in the terminating NUL, which is part of the magic.
    memcpy(&f[0], "PHNBOOK", 8);
    f[10] = char(first_used), f[11] = char(first_used >> 8);
    for (size_t i = 0; i < used.size(); i++) {
        const Entry &e = used[i];
        char *r = &f[size_t(e.record) * 256];
        // Records 5, 9 and 2 are linked 5 to 9, 9 to 2 and 2 to 0. An explicit 0 ends the chain
        // early, which is why the default is -1.
        int next = e.next >= 0 ? e.next : i + 1 < used.size() ? used[i + 1].record : 0;
        r[0] = char(e.used);
        r[4] = char(e.record);
        r[6] = char(next), r[7] = char(next >> 8);
        // A number of 32 characters fills the field and has no terminator.
        memcpy(r + 40, e.number.data(), std::min<size_t>(32, e.number.size()));
    }
    return f;
}

class PhoneBook : public ::testing::Test {
protected:
    // Must stay declared before the InRoot, which is built from it and has to be destroyed first.
    harness::Root root;
    harness::InRoot in{root};
    std::string number_at(int position)
    {
        char out[65] = {};
        return get_number_by_index(position, out) == 0 ? out : "<failed>";
    }
};

TEST_F(PhoneBook, ANewFileChainsEveryEntryFree)
{
    ASSERT_EQ(init_phonebook(book, 200), 0);
    std::string f = root.read_file(book);
    ASSERT_EQ(f.size(), 201u * 256);
    EXPECT_EQ(f.substr(0, 8), std::string("PHNBOOK\0", 8));
    EXPECT_EQ(f[12], 1);  // first free
    EXPECT_EQ(f[10], 0);  // no used entry
    for (int i = 1; i <= 200; i++) {
        const unsigned char *r = reinterpret_cast<const unsigned char *>(&f[size_t(i) * 256]);
        ASSERT_EQ(r[4] | r[5] << 8, i);
        // Entry 1 links to 2 and so on; the last, 200, links to 0, the end of the chain.
        ASSERT_EQ(r[6] | r[7] << 8, i < 200 ? i + 1 : 0) << i;
    }
    struct stat st;
    ASSERT_EQ(stat(root.at(book).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(number_at(1), "<failed>");  // nothing used yet
    EXPECT_EQ(init_phonebook(book, 201), -1);
}

TEST_F(PhoneBook, AValidFileIsKeptAndAnInvalidOneRebuilt)
{
    // Index 200 is the highest valid one and does not fit a signed char, so a sign-extending read
    // would turn it into -56.
    std::string valid = make_book(200, 200, {{200, "777"}});
    root.write_file(book, valid);
    ASSERT_EQ(init_phonebook(book, 200), 0);
    EXPECT_EQ(root.read_file(book), valid);
    EXPECT_EQ(number_at(1), "777");

    // The first used index is one past the last entry, which makes the file invalid.
    root.write_file(book, make_book(200, 201, {}));
    ASSERT_EQ(init_phonebook(book, 200), 0);
    std::string rebuilt = root.read_file(book);
    EXPECT_EQ(rebuilt[10], 0);
    EXPECT_EQ(rebuilt[12], 1);
}

TEST_F(PhoneBook, ReadsFollowTheUsedChainAndDistrustTheFile)
{
    std::string number32(32, '9');
    struct Case {
        const char *name;
        std::string file;
        int position;
        std::string number;
    } cases[] = {
        {"second place", make_book(200, 5, {{5, "501"}, {9, "902"}, {2, "203"}}), 2, "902"},
        {"third place", make_book(200, 5, {{5, "501"}, {9, "902"}, {2, "203"}}), 3, "203"},
        {"past the chain", make_book(200, 5, {{5, "501"}, {9, "902"}}), 3, "<failed>"},
        {"32 characters", make_book(200, 4, {{4, number32}}), 1, number32},
        {"short file", make_book(200, 5, {{5, "501"}}).substr(0, 5 * 256 + 100), 1, "<failed>"},
        {"looping chain", make_book(200, 5, {{5, "501"}, {6, "602", 5}}), 150, "<failed>"},
        {"link past the size", make_book(10, 5, {{5, "501", 11}}), 2, "<failed>"},
        {"free entry on the chain", make_book(200, 5, {{5, "501"}, {6, "602", 0, 0}}), 2, "<failed>"},
        {"position 0", make_book(200, 5, {{5, "501"}}), 0, "<failed>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Written without init_phonebook, so the read itself has to cope with the broken file.
        root.write_file(book, c.file);
        EXPECT_EQ(number_at(c.position), c.number);
    }
}

} // namespace
