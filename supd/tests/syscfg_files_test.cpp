/*
 * Checks which source wins when the store fills its variables at start-up, and what saving and
 * resetting write back. Apart from the line parser, which is tested on its own, the tests work in
 * a root directory of the fixture: they write the value files, hardware information or saved text
 * first and then start the store, because syscfg_init reads them. Results are compared both in
 * memory and in the saved text.
 */
#include "syscfg_files.h"
#include "syscfg_server.h"
#include "syscfg_store.h"

#include "harness.h"
#include "registry.h"
#include "root.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

TEST(SyscfgValueLines, Parse)
{
    // Blanks and a carriage return around an unquoted value are cut, while quotes keep inner
    // blanks and end the value, so text after the closing quote is ignored. The long rows pin the
    // limits: 31 characters for a name and 1023 for a value pass, one more fails.
    struct {
        std::string line;
        int result;
        std::string name, value;
    } cases[] = {
        {"A=1", 0, "A", "1"},
        {"  A  =  a b  \r", 0, "A", "a b"},
        {"A=\" a b \" ignored", 0, "A", " a b "},
        {"A=\"a b", -1, "", ""},
        {"A=", 0, "A", ""},
        {"A=\"\"", 0, "A", ""},
        {"A=b=c", 0, "A", "b=c"},
        {"# comment", -1, "", ""},
        {"", -1, "", ""},
        {"=x", 0, "", "x"},
        {std::string(31, 'N') + "=v", 0, "NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN", "v"},
        {std::string(32, 'N') + "=v", -1, "", ""},
        {"A=" + std::string(1023, 'v'), 0, "A", std::string(1023, 'v')},
        {"A=" + std::string(1024, 'v'), -1, "", ""},
    };
    for (auto &c : cases) {
        std::string name, value;
        EXPECT_EQ(parse_line(c.line, &name, &value), c.result) << c.line;
        if (c.result == 0) {
            EXPECT_EQ(name, c.name) << c.line;
            EXPECT_EQ(value, c.value) << c.line;
        }
    }
}

class SyscfgFiles : public ::testing::Test {
protected:
    void TearDown() override { destroy_syscfg(store); }

    // Starts a store from the definition file of the test's data folder
    // and the value files given.
    int start(const std::string &definitions_file = "store.def")
    {
        root.write_file("/etc/syscfg.def", store_test::data(definitions_file));
        store = create_syscfg(nullptr, [](cfgdb *, const char *const *, int) {});
        return syscfg_init(store);
    }
    // Keeps three states apart: no such variable, a variable without a value, and a value that may
    // be empty.
    std::string value(const char *name)
    {
        syscfg_var *v = syscfg_find_var(store, name);
        if (!v)
            return "<none>";
        return v->value ? *v->value : "<unset>";
    }
    uint16_t flags(const char *name) { return syscfg_find_var(store, name)->flags; }
    // The registry text, cut to the length read; a negative result becomes "<fail>", so it cannot
    // pass for an empty configuration.
    std::string saved()
    {
        std::string buf(SYSCFG_TEXT_MAX, '\0');
        int n = read_registry("syscfg", buf.data(), static_cast<int>(buf.size()));
        return n < 0 ? "<fail>" : buf.substr(0, static_cast<size_t>(n));
    }

    // in_root refers to root, so root is declared first and destroyed last. TearDown runs before
    // either goes, so the store is destroyed while the root still exists.
    harness::Root root;
    harness::InRoot in_root{root};
    syscfg *store = nullptr;
};

TEST_F(SyscfgFiles, StartOnErasedFlashSavesTheDefaults)
{
    root.write_file("/usr/etc/syscfg.default", "NAME=phone\nPIN=1234\nSECRET=x\nMODE=off\n");
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(value("NAME"), "phone");
    // Saved in list order (most recently defined first): values set, the
    // sized string also while empty, nothing marked not-saved.
    EXPECT_EQ(saved(), "MODE=\"off\"\nEMPTY=\"\"\nPIN=\"1234\"\nNAME=\"phone\"\n");
    // The start-up save also clears the change marks, so defaults do not count as pending changes.
    for (auto &v : store->vars)
        EXPECT_FALSE(v->flags & SYSCFG_CHANGED) << v->name;
}

TEST_F(SyscfgFiles, SavedValuesWinOverDefaultsAndConstantsWinOverBoth)
{
    root.write_file("/usr/etc/syscfg.constant", "MODEL=X100\nMODE=auto\n");
    root.write_file("/usr/etc/syscfg.default", "NAME=phone\nMODEL=default\n");
    std::string saved_text = "NAME=\"mine\"\nMODEL=\"saved\"\nMODE=\"manual\"\n";
    ASSERT_EQ(write_registry("syscfg", saved_text.data(), static_cast<int>(saved_text.size())),
              static_cast<int>(saved_text.size()));
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(value("NAME"), "mine");
    EXPECT_EQ(value("MODEL"), "X100");
    // The constant replaced the saved "saved" and locked the variable.
    EXPECT_TRUE(flags("MODEL") & SYSCFG_RDONLY);
    // A choice is never unset, so a constant neither locks it nor keeps it
    // from being saved.
    EXPECT_EQ(value("MODE"), "manual");
    EXPECT_FALSE(flags("MODE") & (SYSCFG_RDONLY | SYSCFG_NOSAVE));
    EXPECT_EQ(saved(), saved_text);  // read, not rewritten
}

TEST_F(SyscfgFiles, ValueFilesLoseAnUnfinishedLastLineAndJoinTheEditionFile)
{
    root.write_file("/usr/etc/syscfg.constant", "VENID=acme\n");
    // The edition file is appended to the default file before lines are split: "PIN=12" has no
    // line end, so the "34" that opens the edition file completes it to 1234. The final "NUM=2" is
    // unfinished too, with nothing after it, and is dropped; NUM stays 1.
    root.write_file("/usr/etc/syscfg.default", "NAME=base\n# comment\nNUM=1\nPIN=12");
    root.write_file("/usr/etc/syscfg.default.acme", "34\nMODE=manual\nNUM=2");
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(value("NAME"), "base");
    EXPECT_EQ(value("PIN"), "1234");
    EXPECT_EQ(value("MODE"), "manual");
    EXPECT_EQ(value("NUM"), "1");
}

TEST_F(SyscfgFiles, EditionNameThatIsNoFileNameReadsNoEditionFile)
{
    root.write_file("/usr/etc/syscfg.constant", "NAME=base\n");
    // Where the edition path would lead with this VENID.
    root.write_file("/etc/x", "NAME=escaped\n");
    std::filesystem::create_directories(root.at("/usr/etc/syscfg.constant..."));
    std::string hw = "VENID=../../../etc/x\n";
    ASSERT_EQ(write_hwinfo(hw.data(), static_cast<int>(hw.size())), static_cast<int>(hw.size()));
    ASSERT_EQ(start(), 0);
    // VENID supplies the suffix of the edition files, and its own check refuses a text with
    // slashes, so it stays unset.
    EXPECT_EQ(value("VENID"), "<unset>");
    EXPECT_EQ(value("NAME"), "base");
}

TEST_F(SyscfgFiles, HardwareInformationCreatesLockedVariables)
{
    std::string hw = "SERIAL=A123\nNAME=hwname\n";
    ASSERT_EQ(write_hwinfo(hw.data(), static_cast<int>(hw.size())), static_cast<int>(hw.size()));
    root.write_file("/usr/etc/syscfg.default", "NAME=default\nSERIAL=other\n");
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(value("SERIAL"), "A123");
    // Masking and comparing with both bits requires both; a plain truth test would pass with one.
    EXPECT_EQ(flags("SERIAL") & (SYSCFG_RDONLY | SYSCFG_NOSAVE), SYSCFG_RDONLY | SYSCFG_NOSAVE);
    EXPECT_EQ(syscfg_find_var(store, "SERIAL")->type, SYSCFG_STRING);
    EXPECT_EQ(value("NAME"), "hwname");
    EXPECT_EQ(saved().find("SERIAL"), std::string::npos);
}

TEST_F(SyscfgFiles, DamagedRegistryIsLeftAsItIs)
{
    std::string text = "NAME=\"mine\"\n";
    ASSERT_GT(write_registry("syscfg", text.data(), static_cast<int>(text.size())), 0);
    std::string dev = root.read_file("/dev/syscfg");
    // One flipped bit makes the saved text unreadable, so the start falls back to the defaults.
    // The comparison at the end shows that neither the start-up nor the explicit save wrote over
    // the damaged bytes.
    dev[30] ^= 0x40;
    root.write_file("/dev/syscfg", dev);
    root.write_file("/usr/etc/syscfg.default", "NAME=default\n");
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(value("NAME"), "default");
    EXPECT_LT(save_syscfg(store), 0);
    EXPECT_EQ(root.read_file("/dev/syscfg"), dev);
}

TEST_F(SyscfgFiles, ResetMakesTheDefaultsTheSavedConfiguration)
{
    root.write_file("/usr/etc/syscfg.default", "NAME=default\n");
    ASSERT_EQ(start(), 0);
    ASSERT_EQ(syscfg_set_var(store, "NAME", "changed"), 0);
    ASSERT_EQ(syscfg_set_var(store, "NUM", "5"), 0);
    ASSERT_GT(save_syscfg(store), 0);
    EXPECT_NE(saved().find("NAME=\"changed\""), std::string::npos);
    EXPECT_EQ(reset_syscfg(store), 0);
    // Reset stores the text of the default file as it is, without the quotes save_syscfg puts
    // around values. NUM is gone from the saved text but keeps its value in memory.
    EXPECT_EQ(saved(), "NAME=default\n");
    EXPECT_EQ(value("NAME"), "default");
    EXPECT_EQ(value("NUM"), "5");  // not named by the defaults
}

TEST_F(SyscfgFiles, ResetWithoutDefaultFilesChangesNothing)
{
    ASSERT_EQ(start(), 0);
    ASSERT_EQ(syscfg_set_var(store, "NAME", "mine"), 0);
    ASSERT_GT(save_syscfg(store), 0);
    std::string before = root.read_file("/dev/syscfg");
    EXPECT_LT(reset_syscfg(store), 0);
    EXPECT_EQ(root.read_file("/dev/syscfg"), before);
    EXPECT_EQ(value("NAME"), "mine");
}

TEST_F(SyscfgFiles, SetsBeyondTheSaveSlotAreRefusedAndTheSaveSucceeds)
{
    ASSERT_EQ(start(), 0);
    // A saved line is name, equals sign, two quotes, line end and 1000 characters: 1009 bytes for
    // LONG0 to LONG9, 1010 from LONG10 on. Thirty of them take 10090 + 20200 = 30290 of the 30720
    // bytes, and the next no longer fits. Other saved variables use some room too, hence the range
    // instead of an exact count.
    std::string long_value(1000, 'v');
    int accepted = 0;
    for (int i = 0; i < 40; ++i) {
        std::string name = "LONG" + std::to_string(i);
        add_var(store, parse_var_spec((name + " string").c_str()));
        int rc = syscfg_set_var(store, name, long_value);
        EXPECT_TRUE(rc == 0 || rc == SYSCFG_EINVAL) << rc;
        accepted += rc == 0;
        if (rc != 0) {
            EXPECT_EQ(syscfg_find_var(store, name)->value, std::nullopt) << "a refused value is not kept";
        }
    }
    EXPECT_GT(accepted, 25);
    EXPECT_LT(accepted, 31);
    int saved = save_syscfg(store);
    EXPECT_GT(saved, 30720 - 1010);
    EXPECT_LE(saved, 30720);
}

TEST_F(SyscfgFiles, IncludesAreReadInPlaceAndCyclesEnd)
{
    // start() writes include.def to /etc/syscfg.def, so this %include leads back to a file already
    // being read. NAME turning into an integer shows that the lines after the cyclic include still
    // count.
    root.write_file("/etc/more.def", "MORE integer\n%include /etc/syscfg.def\nNAME integer\n");
    ASSERT_EQ(start("include.def"), 0);
    EXPECT_NE(syscfg_find_var(store, "MORE"), nullptr);
    EXPECT_EQ(syscfg_find_var(store, "NAME")->type, SYSCFG_INTEGER);
    EXPECT_EQ(syscfg_find_var(store, "LAST")->type, SYSCFG_BOOL);
}

TEST_F(SyscfgFiles, MissingDefinitionsFailTheStart)
{
    // start() would write a definition file, so the store is created directly here.
    store = create_syscfg(nullptr, nullptr);
    EXPECT_EQ(syscfg_init(store), -1);
}

} // namespace
