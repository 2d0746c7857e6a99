// Page input: plain files and archive entries, with their line numbers.
#include "csp_input.h"

#include "harness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// The archives are read from the source tree, and no input root is set for them. A page path names
// the archive as if it were a folder, as in `indexed/status.csp`.
std::string data_dir()
{
    return harness::source_path("webcfgd/tests/data/archive");
}

// Every line of the input, and the line number of the first.
std::vector<std::string> lines_of(csp_input *in, int *first_line = nullptr)
{
    // Reads until read_line gives something other than 0. Lines keep their newline. For an input
    // without lines `first_line` is left as it was, so callers set it beforehand.
    std::vector<std::string> lines;
    char buf[1024];
    while (in->ops->read_line(in, buf, sizeof buf) == 0) {
        // The line number is known only once a line has been read, so it is taken after the first
        // read and not before the loop.
        if (lines.empty() && first_line)
            *first_line = in->line;
        lines.push_back(buf);
    }
    return lines;
}

// Line numbers count from the top of the archive and not of the entry, so that messages lead to
// the right place in it. A line that merely begins with %% does not end an entry. The `early`
// archive has a wrong index and still yields the same lines through the search.
TEST(PageArchive, EntriesAreFoundThroughTheIndexOrTheSearch)
{
    const std::vector<std::string> status = {"status $(1 + 1)\n", "%%x is not the end\n", "last line\n"};
    const struct {
        const char *archive;
        const char *page;
        std::vector<std::string> lines;
        int first_line;
        bool bad_index;
    } cases[] = {
        {"indexed", "status.csp", status, 9, false},
        {"indexed", "first.csp", {"first page\n"}, 6, false},
        {"indexed", "other.csp", {"other\n"}, 14, false},
        {"early", "status.csp", status, 9, true},
        {"plain", "status.csp", status, 8, false},
        {"plain", "other.csp", {"other\n"}, 13, false},
        {"deep", "broken.csp", {"$(1 +)\n"}, 41, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.archive) + "/" + c.page);
        // The capture covers the opening alone, so the index message cannot be confused with
        // output from reading.
        testing::internal::CaptureStderr();
        csp_input *in = csp_input_open((data_dir() + "/" + c.archive + "/" + c.page).c_str());
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_NE(in, nullptr) << err;
        EXPECT_EQ(in->ops, &archive_input_ops);
        EXPECT_EQ(in->name, c.page);
        EXPECT_EQ(in->directory, data_dir() + "/" + c.archive);
        int first = 0;
        EXPECT_EQ(lines_of(in, &first), c.lines);
        EXPECT_EQ(first, c.first_line);
        EXPECT_EQ(err.find("bad index!\n") != std::string::npos, c.bad_index) << err;
        in->ops->close(in);
    }
    testing::internal::CaptureStderr();
    // A page that is not in the archive gives a null input and one message; a path without a
    // folder gives null as well.
    EXPECT_EQ(csp_input_open((data_dir() + "/indexed/missing.csp").c_str()), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "missing.csp not found in archive\n");
    EXPECT_EQ(csp_input_open("noslash.csp"), nullptr);
}

// The archive cgi.hta stands beside the folder cgi and serves pages that the folder lacks.
TEST(PageArchive, PlainFilesComeFirstAndOnlyRegularFilesUnderTheRootOpen)
{
    harness::Root root;
    root.write_file("/www/cgi.hta", "%a.csp\nfrom the archive\n%%\n");
    root.write_file("/www/cgi/b.csp", "plain b\n");
    root.write_file("/outside/x.csp", "outside\n");
    // Opening a fifo for reading normally waits for a writer, so a reader that did not check the
    // file type would hang here.
    ASSERT_EQ(mkfifo(root.at("/www/cgi/fifo.csp").c_str(), 0600), 0);
    ASSERT_EQ(symlink(root.at("/outside/x.csp").c_str(), root.at("/www/cgi/link.csp").c_str()), 0);
    root.write_file("/www/cgi/a.csp", "plain a\n");

    // Returns the word `none` for a page that does not open, which keeps it apart from an empty
    // page.
    auto read_page = [&](const std::string &path) -> std::string {
        csp_input *in = csp_input_open(root.at(path).c_str());
        if (!in)
            return "none";
        std::string text;
        for (const std::string &l : lines_of(in))
            text += l;
        in->ops->close(in);
        return text;
    };
    csp_input_set_root(root.at("/www"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_page("/www/cgi/a.csp"), "plain a\n");
    EXPECT_EQ(read_page("/www/cgi/b.csp"), "plain b\n");
    EXPECT_EQ(read_page("/www/cgi/fifo.csp"), "none") << "a fifo would block the server";
    EXPECT_EQ(read_page("/www/cgi/link.csp"), "none") << "the link leads out of the root";
    EXPECT_EQ(read_page("/outside/x.csp"), "none");
    // With the plain file gone, the same path now reaches the archive's entry of that name.
    unlink(root.at("/www/cgi/a.csp").c_str());
    EXPECT_EQ(read_page("/www/cgi/a.csp"), "from the archive\n");
    // The file that was refused above opens once the root is lifted, so the refusal came from the
    // root and not from the file.
    csp_input_set_root("");
    EXPECT_EQ(read_page("/outside/x.csp"), "outside\n");
    // Ends the capture and drops its text; left open, it would make the next capture abort.
    testing::internal::GetCapturedStderr();
}

} // namespace
