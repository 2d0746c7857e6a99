// The command line as a user types it: options, dispatch and statuses.
#include "pullurl_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using pullurl_test::run;
using pullurl_test::TempDir;

namespace {

const std::string usage = "usage: pullurl [options] <url>\n";

struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // expected standard error, exactly
};

TEST(CommandLine, OptionWalkAndDispatchWithoutNetwork)
{
    const Case cases[] = {
        {{}, 1, usage},
        {{"-q"}, 1, usage},
        {{"-O"}, 1, usage},                                 // -O as the last argument
        {{"-O", "name"}, 1, usage},                         // -O takes the would-be URL
        {{"-qx", "tftp://h/f"}, 1, "unknown option: -x\n"}, // the first other letter
        {{"-q", "-z", "tftp://h/f"}, 1, "unknown option: -z\n"},
        {{"-qqq", "TfTp://nohost"}, 255, ""},               // quiet: the usage text is not shown
        {{"-", "tftp://nohost"}, 255, usage},               // a lone "-" is ignored
        {{"TFTP://nohost", "-q"}, 255, usage},              // arguments after the URL are ignored
        {{"fTp://127.0.0.1/dir/"}, 255, "target file name not found\n"},
        {{"-q", "ftp://127.0.0.1"}, 255, "target file name not found\n"}, // FTP ignores quiet
    };
    TempDir dir;
    for (const Case &c : cases) {
        std::string shown;
        for (const std::string &a : c.args)
            shown += "[" + a + "] ";
        auto result = run(c.args, dir.path());
        EXPECT_EQ(result.status, c.status) << shown;
        EXPECT_EQ(result.err, c.err) << shown;
    }
}

} // namespace
