/*
 * Tests option handling that merges the command line, configuration files and a key-value store
 * according to one table of definitions. The CommandLine tests drive the parser alone, while
 * OptionSources runs the full load inside a temporary root with a stub store. Parsed values live
 * in state shared by the whole process, so app_opt_clear must run before a fresh parse. Results
 * are then read back with app_getopt as text, or with app_getoptv as numbers and arrays.
 */
#include "options.h"

#include "loop.h"

#include "store_stub.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

// A table in the manner of the media gateway's.
const app_opt_def table[] = {
    {"channels", 'n', "VGW_CHANNELS", APP_OPT_INT, "number of channels"},
    {"transport", 't', "VGW_TRANSPORT", APP_OPT_STRING, "media transport"},
    {"codec", 0, "VGW_CODEC", APP_OPT_STRING, "preferred codec"},
    {"enable-fax", 'f', "VGW_FAX", APP_OPT_FLAG, "T.38 fax"},
    {"relay-server", 'r', "RELAY_SERVERS", APP_OPT_STRING | APP_OPT_LIST, "relay servers"},
    {"ports", 0, nullptr, APP_OPT_INT | APP_OPT_LIST, "ports"},
    {"verbose", 'v', nullptr, APP_OPT_FLAG | APP_OPT_LIST, "more output"},
    {"quiet", 'q', nullptr, APP_OPT_FLAG, "less output"},
    {"config", 'c', nullptr, APP_OPT_CONFIG, "configuration file"},
    {nullptr, 0, nullptr, APP_OPT_STRING, nullptr},
};

// Keeps apart an option that is not set (nullopt) and one set without a value, such as a flag
// (""). The text is copied, so it survives a later app_opt_clear. With APP_GETOPT_COUNT the
// argument carries the address of an int, and callers ignore the returned value.
std::optional<std::string> opt(const char *name, int flags = 0, intptr_t argument = 0)
{
    const char *v = app_getopt(name, flags, argument);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

struct Parsed {
    int result;
    std::string errors;
};

// The argument vector of "vgw `args`"; it points into `args`, which gains
// the program name in front.
std::vector<char *> vgw_argv(std::vector<std::string> &args)
{
    // The insertion must come first, since it moves the strings and would leave pointers taken
    // earlier dangling.
    args.insert(args.begin(), "vgw");
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    // The closing null follows the convention of main; it is not part of the count, which callers
    // take from args.size().
    argv.push_back(nullptr);
    return argv;
}

// Takes its arguments by value because vgw_argv adds the program name to them. The size is read
// after that, so it counts the name too.
Parsed parse(std::vector<std::string> args)
{
    app_opt_clear();
    std::vector<char *> argv = vgw_argv(args);
    testing::internal::CaptureStderr();
    int r = app_parse_cmdline(static_cast<int>(args.size()), argv.data(), table);
    return {r, testing::internal::GetCapturedStderr()};
}

struct CmdCase {
    std::vector<std::string> args;
    int result;
    const char *errors;
    const char *option;                 // checked when not NULL
    std::optional<std::string> value;
};

// A result of 0 means the line was accepted, -1 that a value was missing or refused, and a
// positive number is the index of the first unknown argument. For "-q --nosuch -n 4" that is 2,
// with the program name at 0: quiet, which came before, stays set, and channels, which came after,
// is not read. Short letters can be grouped, but one that takes a value must be last, so "-n4"
// fails while "-fn -3" works.
TEST(CommandLine, FormsValuesAndErrors)
{
    const CmdCase cases[] = {
        {{"--channels=4"}, 0, "", "channels", "4"},
        {{"--channels", "4"}, 0, "", "channels", "4"},
        {{"-n", "4"}, 0, "", "channels", "4"},
        {{"-n4"}, -1, "option \"-n\" require an argument\n", nullptr, {}},
        {{"-n"}, -1, "option \"-n\" require an argument\n", nullptr, {}},
        {{"-fn", "-3"}, 0, "", "channels", "-3"},  // the last letter takes the next argument whatever it is
        {{"-fn", "-3"}, 0, "", "enable-fax", ""},
        {{"--transport"}, -1, "option \"--transport\" require an argument\n", nullptr, {}},
        {{"--transport", "-x"}, -1, "option \"--transport\" require an argument\n", nullptr, {}},
        {{"--transport", "-"}, 0, "", "transport", "-"},
        {{"--enable-fax=yes"}, 0, "Warning: option \"--enable-fax\" should not have an argument\n", "enable-fax", ""},
        {{"--channels=four"}, -1, "", "channels", std::nullopt},
        {{"-n", "08"}, -1, "", nullptr, {}},  // not octal
        {{"--channels=0x10"}, 0, "", "channels", "0x10"},
        {{"-q", "--nosuch", "-n", "4"}, 2, "", "channels", std::nullopt},
        {{"-q", "--nosuch", "-n", "4"}, 2, "", "quiet", ""},
        {{"-qz"}, 1, "", "quiet", ""},
        {{"file.wav"}, 0, "", nullptr, {}},
        {{"--", "--channels=5"}, 0, "", "channels", std::nullopt},
        {{"-vvq", "-v"}, 0, "", "quiet", ""},
    };
    for (const CmdCase &c : cases) {
        std::string joined;
        for (const std::string &a : c.args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        Parsed p = parse(c.args);
        EXPECT_EQ(p.result, c.result);
        EXPECT_EQ(p.errors, c.errors);
        // Rows without an option name check only the result and the error text.
        if (c.option) {
            EXPECT_EQ(opt(c.option), c.value);
        }
    }
}

// A null name asks for the table's end row, which collects plain arguments. After "--" even
// "--channels=5" is plain, whereas a lone "-" is plain without ending the options, so the "-q"
// behind it still counts.
TEST(CommandLine, PlainArgumentsGoToTheEndRow)
{
    EXPECT_EQ(parse({"--", "--channels=5"}).result, 0);
    EXPECT_EQ(opt(nullptr), "--channels=5");
    EXPECT_EQ(parse({"-", "-q"}).result, 0);
    EXPECT_EQ(opt(nullptr), "-");
    EXPECT_EQ(opt("quiet"), "");

    // The end row here has type 0 instead of APP_OPT_STRING, so a plain argument has nowhere to
    // go: it draws a warning, but parsing still succeeds.
    const app_opt_def no_plain[] = {{"quiet", 'q', nullptr, APP_OPT_FLAG, ""}, {nullptr, 0, nullptr, 0, nullptr}};
    app_opt_clear();
    char prog[] = "p", arg[] = "extra";
    char *argv[] = {prog, arg, nullptr};
    testing::internal::CaptureStderr();
    EXPECT_EQ(app_parse_cmdline(2, argv, no_plain), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: no argument needed!\n");
}

// List values are split at commas and repeated options append, so "a,b" and then "c" give three
// elements. A lookup without an index returns the first.
TEST(CommandLine, ListsAccumulateAndCount)
{
    ASSERT_EQ(parse({"--relay-server=a,b", "--relay-server=c", "-vv", "--verbose"}).result, 0);
    EXPECT_EQ(opt("relay-server"), "a");
    std::vector<std::string> got;
    // An index past the end gives nullopt, which ends the loop.
    for (int i = 0; opt("relay-server", APP_GETOPT_INDEX, i); ++i)
        got.push_back(*opt("relay-server", APP_GETOPT_INDEX, i));
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(opt("relay-server", APP_GETOPT_INDEX, 3), std::nullopt);
    // Starting from -1 shows that the count is really written through the pointer.
    int count = -1;
    opt("relay-server", APP_GETOPT_COUNT, reinterpret_cast<intptr_t>(&count));
    EXPECT_EQ(count, 3);
    auto **array = static_cast<const char **>(app_getoptv("relay-server"));
    ASSERT_NE(array, nullptr);
    EXPECT_STREQ(array[2], "c");
    // A string list ends with a null pointer, so it can be walked without knowing its count.
    EXPECT_EQ(array[3], nullptr);

    // A flag that is also a list counts its uses: two in "-vv" and one in "--verbose".
    EXPECT_EQ(*static_cast<long *>(app_getoptv("verbose")), 3);
    opt("verbose", APP_GETOPT_COUNT, reinterpret_cast<intptr_t>(&count));
    EXPECT_EQ(count, 3);
    // An option that was not given still reports a count, 0.
    opt("channels", APP_GETOPT_COUNT, reinterpret_cast<intptr_t>(&count));
    EXPECT_EQ(count, 0);

    // An empty piece is an empty element.
    ASSERT_EQ(parse({"-r", "x,,y"}).result, 0);
    opt("relay-server", APP_GETOPT_COUNT, reinterpret_cast<intptr_t>(&count));
    EXPECT_EQ(count, 3);
    EXPECT_EQ(opt("relay-server", APP_GETOPT_INDEX, 1), "");
    EXPECT_EQ(opt("relay-server", APP_GETOPT_INDEX, 2), "y");
}

// An integer list is an array of long whose first element is the count: "1, 0x10 ,7" gives 3, 1,
// 16, 7. Blanks around an element are dropped, and its text keeps the notation in which it was
// written.
TEST(CommandLine, IntegerValuesAndLists)
{
    ASSERT_EQ(parse({"--ports=1, 0x10 ,7", "-n", "0x20"}).result, 0);
    auto *ports = static_cast<long *>(app_getoptv("ports"));
    ASSERT_NE(ports, nullptr);
    EXPECT_EQ(ports[0], 3);
    EXPECT_EQ(ports[1], 1);
    EXPECT_EQ(ports[2], 16);
    EXPECT_EQ(ports[3], 7);
    EXPECT_EQ(opt("ports", APP_GETOPT_INDEX, 1), "0x10");
    EXPECT_EQ(*static_cast<long *>(app_getoptv("channels")), 32);
    // An option that is not a list has no second element.
    EXPECT_EQ(opt("channels", APP_GETOPT_INDEX, 1), std::nullopt);
    EXPECT_EQ(app_getoptv("transport"), nullptr);

    // The elements accepted before the bad one stay: the count is 1 and the value 1, although the
    // parse as a whole is refused.
    EXPECT_EQ(parse({"--ports=1,x"}).result, -1);
    ports = static_cast<long *>(app_getoptv("ports"));
    ASSERT_NE(ports, nullptr);
    EXPECT_EQ(ports[0], 1);
    EXPECT_EQ(ports[1], 1);
    // The number is above 9223372036854775807, the largest 64-bit long, and is refused instead of
    // being clamped.
    EXPECT_EQ(parse({"--ports=12345678901234567890"}).result, -1);
}

struct IssetCase {
    const char *value;
    int expected;
};

// "true" counts in upper or lower case, and so does a number other than zero, also in hexadecimal.
// Other words, such as "yes", and the empty value count as not set.
TEST(CommandLine, IssetReadsTrueAndNonZeroNumbers)
{
    const IssetCase cases[] = {{"true", 1}, {"TRUE", 1}, {"1", 1}, {"0x10", 1}, {"0", 0}, {"yes", 0}, {"", 0}};
    for (const IssetCase &c : cases) {
        SCOPED_TRACE(c.value);
        ASSERT_EQ(parse({std::string("--transport=") + c.value}).result, 0);
        EXPECT_EQ(app_opt_isset("transport"), c.expected);
    }
    ASSERT_EQ(parse({"-f"}).result, 0);
    EXPECT_EQ(app_opt_isset("enable-fax"), 0);  // a flag is tested by app_getopt
    EXPECT_EQ(app_opt_isset("codec"), 0);
}

// The three sources together, with the configuration store served by the
// test and the files inside a fresh root.
class OptionSources : public testing::Test {
protected:
    void SetUp() override
    {
        app_opt_clear();
        // Fixes where the per-user file is looked up: /home/user/.vgwrc inside the root.
        setenv("HOME", "/home/user", 1);
    }
    // The name "vgw" selects the files .vgwrc and vgw.conf. Nothing is cleared here, so a test
    // that loads twice must call app_opt_clear in between, or values of the first load would
    // remain.
    int load(std::vector<std::string> args)
    {
        std::vector<char *> argv = vgw_argv(args);
        testing::internal::CaptureStderr();
        int r = app_load_options(static_cast<int>(args.size()), argv.data(), table, "vgw");
        errors = testing::internal::GetCapturedStderr();
        return r;
    }

    harness::Root root;
    harness::InRoot in_root{root};
    std::string errors;
};

// The first source that sets an option wins. Transport is named by all four and comes from the
// command line, codec from the user's file, channels from the system file; the fax flag and the
// relay servers are found only in the store.
TEST_F(OptionSources, CommandLineThenUserFileThenSystemFileThenStore)
{
    harness::StoreStub store(root, {{"VGW_TRANSPORT", "relay"}, {"VGW_CODEC", "PCMU"}, {"VGW_CHANNELS", "8"},
                                    {"VGW_FAX", "0"}, {"RELAY_SERVERS", "10.0.0.1,10.0.0.2"}});
    root.write_file("/home/user/.vgwrc", "transport = tcp\ncodec=G729\n");
    root.write_file("/etc/vgw.conf", "transport=unix\ncodec=PCMA\nchannels = 4\n");
    ASSERT_EQ(load({"--transport", "udp"}), 0);
    EXPECT_EQ(opt("transport"), "udp");
    EXPECT_EQ(opt("codec"), "G729");
    EXPECT_EQ(opt("channels"), " 4");  // string values keep the blanks after "="
    // The number ignores the blank that the text form keeps.
    EXPECT_EQ(*static_cast<long *>(app_getoptv("channels")), 4);
    EXPECT_EQ(opt("enable-fax"), "");  // any non-empty store value sets a flag
    EXPECT_EQ(opt("relay-server", APP_GETOPT_INDEX, 1), "10.0.0.2");
    EXPECT_EQ(errors, "");
    // Every store key is asked, in the table's order.
    EXPECT_EQ(store.requests(), (std::vector<std::string>{"?VGW_CHANNELS", "?VGW_TRANSPORT", "?VGW_CODEC",
                                                          "?VGW_FAX", "?RELAY_SERVERS"}));
}

TEST_F(OptionSources, StoreFillsWhatNothingElseGave)
{
    harness::StoreStub store(root, {{"VGW_TRANSPORT", "relay"}, {"VGW_CODEC", ""}, {"VGW_CHANNELS", "many"}});
    // A store value that is not a valid integer is dropped and the load still succeeds, whereas
    // the same mistake on the command line gives -1.
    ASSERT_EQ(load({}), 0);
    EXPECT_EQ(opt("transport"), "relay");
    EXPECT_EQ(opt("codec"), std::nullopt);     // empty store value
    EXPECT_EQ(opt("channels"), std::nullopt);  // refused integer
    EXPECT_EQ(opt("enable-fax"), std::nullopt);  // undefined variable
}

TEST_F(OptionSources, ConfigurationFileLines)
{
    root.write_file("/etc/vgw.conf", "  # comment\n\n   \nnosuch = 1\nchannels = 6   \nenable-fax\ntransport\n"
                                     "codec=  x y  \nchannels = 7\nports = 1,z\nquiet=1\n");
    ASSERT_EQ(load({}), 0);
    EXPECT_EQ(errors, "invalid line 4\n");
    EXPECT_EQ(*static_cast<long *>(app_getoptv("channels")), 6);  // the first line that sets it
    EXPECT_EQ(opt("enable-fax"), "");
    EXPECT_EQ(opt("transport"), std::nullopt);  // no "=" sets only flags
    EXPECT_EQ(opt("codec"), "  x y");
    EXPECT_EQ(opt("quiet"), "");
}

TEST_F(OptionSources, AConfigurationOptionNamesTheOnlyFileRead)
{
    root.write_file("/home/user/.vgwrc", "codec=G729\n");
    root.write_file("/etc/vgw.conf", "transport=unix\n");
    root.write_file("/etc/other.conf", "channels=3\n");
    ASSERT_EQ(load({"--config", "/etc/other.conf"}), 0);
    EXPECT_EQ(opt("channels"), "3");
    EXPECT_EQ(opt("codec"), std::nullopt);
    EXPECT_EQ(opt("transport"), std::nullopt);

    // Without this the file named in the first load would still be set. A named file that is
    // missing is not an error, and the usual files are not tried in its place.
    app_opt_clear();
    ASSERT_EQ(load({"-c", "/etc/missing.conf"}), 0);
    EXPECT_EQ(opt("transport"), std::nullopt);
}

// A refusal (-1) ends the load before the files are read, so codec stays unset. An unknown
// argument (2) does not: the system file is still read, even with HOME unset, but "-n 2" after the
// unknown one is lost.
TEST_F(OptionSources, ARefusedCommandLineStopsBeforeTheOtherSources)
{
    root.write_file("/etc/vgw.conf", "codec=PCMA\n");
    EXPECT_EQ(load({"--codec"}), -1);
    EXPECT_EQ(errors, "option \"--codec\" require an argument\n");
    EXPECT_EQ(opt("codec"), std::nullopt);
    app_opt_clear();
    unsetenv("HOME");
    EXPECT_EQ(load({"-q", "--unknown", "-n", "2"}), 2);
    EXPECT_EQ(opt("codec"), "PCMA");
    EXPECT_EQ(opt("channels"), std::nullopt);
}

// app_init reads the options of a program that passes its table: in a
// child, since it installs the process's handlers.
TEST_F(OptionSources, AppInitReadsTheOptionsOrEndsTheProgram)
{
    harness::StoreStub store(root, {{"VGW_TRANSPORT", "relay"}, {"VGW_CODEC", "PCMU"}});
    root.write_file("/etc/vgw.conf", "codec=PCMA\n");
    // Runs app_init in a child and returns its exit status, or -1 if a signal ended it, while
    // collecting what it wrote to stderr.
    auto run = [&](std::vector<std::string> args, std::string &errors) {
        int err[2];
        EXPECT_EQ(pipe(err), 0);
        pid_t child = fork();
        if (child == 0) {
            dup2(err[1], 2);
            // The child holds the parent's heap without the parent's other
            // threads, whose stacks kept some of it reachable: the leak
            // checker at exit would report those at random and change the
            // status. Leave with the status the program gave instead.
            on_exit([](int status, void *) { _exit(status); }, nullptr);
            std::vector<char *> argv = vgw_argv(args);
            app_init(static_cast<int>(args.size()), argv.data(), table, "vgw");
            // Takes one value from each source; codec must come from the file, which outranks the
            // store's PCMU.
            bool ok = opt("channels") == "2" && opt("transport") == "relay" && opt("codec") == "PCMA";
            _exit(ok ? 0 : 1);
        }
        // The parent must close its copy of the write end, or the read loop would never see the
        // end of the data.
        close(err[1]);
        char buf[256];
        ssize_t n;
        // Reading to the end before waiting keeps a child that fills the pipe from blocking
        // forever.
        while ((n = read(err[0], buf, sizeof buf)) > 0)
            errors.append(buf, static_cast<size_t>(n));
        close(err[0]);
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    std::string errors;
    EXPECT_EQ(run({"-n", "2"}, errors), 0);
    EXPECT_EQ(errors, "");
    errors.clear();
    // An exit status of -1 reaches the parent as 255, its low eight bits. It differs from the 0
    // and 1 the child gives itself, so it shows that app_init ended the program and did not
    // return.
    EXPECT_EQ(run({"--transport"}, errors), 255);
    EXPECT_EQ(errors, "option \"--transport\" require an argument\n");
}

} // namespace
