#include "procsvc.h"
#include "root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

TEST(ProcessServices, SignalSpecifications)
{
    struct Case {
        const char *text;
        int number;
    } cases[] = {
        {"SIGRTMIN+2", 34}, {"sigrtmax-1", 62}, {"SIGRTMAX-0", -1}, {"0", -1},
        {"9", 9},           {"SIGTERM", 15},    {"sigterm", -1},     {"SIGRTMIN", 32},
        {"SIGUSR1", 10},    {"63", -1},         {"62", 62},          {"", -1},
        {"SIGHUP", 1},      {"SIGRTMIN+31", -1}, {"SIGBOGUS", -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parse_sigspec(c.text), c.number) << c.text;
}

// A root with programs in some of the search directories, and one in the
// current directory that a bare word must not reach.
class ProgramLookup : public testing::Test {
protected:
    void SetUp() override
    {
        root = fs::path(PHONE_BINARY_DIR) / "test-roots" / ("lookup." + std::to_string(getpid()));
        fs::remove_all(root);
        for (const char *dir : {"bin", "sbin", "usr/bin", "usr/sbin", "opt", "home/bin"})
            fs::create_directories(root / dir);
        program("usr/sbin/only-sbin");
        program("usr/bin/both");
        program("usr/sbin/both");
        program("opt/tool");
        program("home/bin/in-home");
        std::ofstream(root / "usr/bin/not-exec") << "#!/bin/sh\n";
        setenv("PHONE_ROOT", root.c_str(), 1);
        setenv("HOME", (root / "home").c_str(), 1);
        phone_root_reload();
        cwd = fs::current_path();
        fs::current_path(root / "opt");
    }
    void TearDown() override
    {
        fs::current_path(cwd);
        fs::remove_all(root);
        unsetenv("PHONE_ROOT");
        phone_root_reload();
    }
    void program(const std::string &rel)
    {
        std::ofstream(root / rel) << "#!/bin/sh\n";
        chmod((root / rel).c_str(), 0755);
    }
    fs::path root, cwd;
};

TEST_F(ProgramLookup, BareWordsOnlyInProgramDirectories)
{
    struct Case {
        const char *word;
        std::string found;
    } cases[] = {
        {"only-sbin", "/usr/sbin/only-sbin"},
        {"both", "/usr/bin/both"},
        {"/opt/tool", "/opt/tool"},
        {"tool", ""},      // in the current directory only
        {"in-home", ""},   // under HOME only
        {"not-exec", ""},
        {"/usr/sbin", ""},  // a directory
    };
    for (const Case &c : cases)
        EXPECT_EQ(proc_find_program(c.word), c.found.empty() ? "" : root.string() + c.found) << c.word;
}

} // namespace
