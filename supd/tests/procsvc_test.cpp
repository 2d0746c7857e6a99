#include "procsvc.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

TEST(ProcessServices, SignalNamesAndNumbers)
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
        for (const char *dir : {"bin", "sbin", "usr/bin", "usr/sbin", "opt", "home/bin"})
            fs::create_directories(root.at("/") + dir);
        program("/usr/sbin/only-sbin");
        program("/usr/bin/both");
        program("/usr/sbin/both");
        program("/opt/tool");
        program("/home/bin/in-home");
        root.write_file("/usr/bin/not-exec", "#!/bin/sh\n");
        setenv("HOME", root.at("/home").c_str(), 1);
        cwd = fs::current_path();
        fs::current_path(root.at("/opt"));
    }
    void TearDown() override { fs::current_path(cwd); }
    void program(const std::string &device_path)
    {
        root.write_file(device_path, "#!/bin/sh\n");
        chmod(root.at(device_path).c_str(), 0755);
    }
    harness::Root root;
    harness::InRoot in_root{root};
    fs::path cwd;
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
        EXPECT_EQ(proc_find_program(c.word), c.found.empty() ? "" : root.path() + c.found) << c.word;
}

} // namespace
