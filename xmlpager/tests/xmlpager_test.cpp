/*
 * Runs the xmlpager program under its different names and judges it from outside, by the requests
 * nginx recorded, its exit status and its log. The fixture gives each test its own root with the
 * pages copied in and a web server on them. A display socket must exist before a page can be
 * opened; it is either a bare listener held by the fixture or, in the last test, the real dispd.
 * Dropping that connection is what ends a running viewer, so the tests close it after checking the
 * request.
 */
#include "harness.h"
#include "nginx.h"
#include "sock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class Xmlpager : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The skip returns from SetUp at once and leaves web null; the test body is then not run,
        // but TearDown still is.
        if (!harness::enter_network_namespace())
            GTEST_SKIP() << "no network namespace";
        fs::copy(harness::source_path("xmlpager/tests/www"), root.at("/www"),
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        web = std::make_unique<harness::Nginx>(root, root.at("/www"));
        ASSERT_TRUE(web->ready());
    }
    // A stand-in for dispd's socket, which takes connections (unread).
    void listen_as_dispd() { dispd = unix_listen(-1, root.at("/tmp/dispd.0").c_str()); }
    void TearDown() override
    {
        // The descriptor is still -1 in a test that never listened, and is set back to -1 by one
        // that closed it early.
        if (dispd >= 0)
            close(dispd);
    }
    // xmlpager run under `name` (a link to the program, as on the phone).
    harness::Process run(const std::string &name, const std::vector<std::string> &args)
    {
        std::string link = root.at("/usr/bin/" + name);
        // A test may run the same name several times, and creating a link that already exists
        // would throw.
        if (!fs::exists(link))
            fs::create_symlink(harness::program("xmlpager"), link);
        // The link's path becomes argv[0], which is how the program is given the name it was
        // called by.
        std::vector<std::string> argv = {link};
        argv.insert(argv.end(), args.begin(), args.end());
        return root.start(argv, {"PHONE_CLOCK_SCALE=20"}, "xmlpager");
    }
    std::string log() { return root.read_file("/tmp/log/xmlpager.test.log"); }

    // Members are destroyed in reverse order, so nginx goes before the root whose pages it serves.
    harness::Root root{true};
    std::unique_ptr<harness::Nginx> web;
    int dispd = -1;
};

TEST_F(Xmlpager, EachNameOpensItsPage)
{
    listen_as_dispd();
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *line;
        const char *server;
    } cases[] = {
        {"phonebook", {}, "GET /pages/phonebook/phonebook.xml HTTP/1.0", "127.0.0.1:80"},
        {"phonebook", {"list"}, "GET /pages/phonebook/phone-list.xml HTTP/1.0", "127.0.0.1:80"},
        {"calllist", {}, "GET /pages/record/record.xml HTTP/1.0", "127.0.0.1:80"},
        {"calllist", {"callin"}, "GET /pages/record/received-calls.xml HTTP/1.0", "127.0.0.1:80"},
        {"calllist", {"callout"}, "GET /pages/record/outgoing-calls.xml HTTP/1.0", "127.0.0.1:80"},
        {"systool", {"anything"}, "GET /pages/system-tools/system-tools.xml HTTP/1.0", "127.0.0.1:80"},
        {"syscfg-ui", {}, "GET /pages/device-config/device-config-access.xml HTTP/1.0", "127.0.0.1:80"},
        {"viewer", {"http://127.0.0.1:8080/pages/record/record.xml"}, "GET /pages/record/record.xml HTTP/1.0",
         "127.0.0.1:8080"},
    };
    // The request list is not cleared between cases, so n is a running total: the third case waits
    // for 3 requests and then looks at the last one.
    size_t n = 0;
    for (const Case &c : cases) {
        harness::Process p = run(c.name, c.args);
        ASSERT_TRUE(web->wait_requests(++n)) << c.name << "\n" << log();
        harness::HttpRequest r = web->requests().back();
        EXPECT_EQ(r.line, c.line) << c.name;
        EXPECT_EQ(r.server, c.server) << c.name;
        EXPECT_EQ(r.status, 200) << c.name;
        // This must come before the connection is dropped below: having fetched its page, the
        // viewer has to stay up.
        EXPECT_TRUE(p.running()) << c.name << "\n" << log();
        // Accept and drop the connection: dispd gone, the viewer ends.
        close(accept(dispd, nullptr, nullptr));
        // Any end within five seconds will do here; the exit code is not compared.
        EXPECT_GE(p.wait(5000ms), 0) << c.name;
    }
}

TEST_F(Xmlpager, RefusedStartsExit255)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        bool dispd;
        const char *message;
    } cases[] = {
        {"calllist", {"list"}, true, "unknown phonebook argument: list\n"},
        {"phonebook", {"callin"}, true, "unknown phonebook argument: callin\n"},
        {"viewer", {}, true, "No Specified URL to Open\n"},
        {"phonebook", {}, false, "recv error:"},
    };
    for (const Case &c : cases) {
        // One listener serves the first three cases, which fail on their arguments although the
        // display socket is there.
        if (c.dispd && dispd < 0)
            listen_as_dispd();
        if (!c.dispd && dispd >= 0) {
            close(dispd);
            dispd = -1;
            // Closing a Unix socket leaves its name in the file system, so the file is removed as
            // well.
            fs::remove(root.at("/tmp/dispd.0"));
        }
        // Emptying the log makes sure that a message found below was written by this case.
        root.write_file("/tmp/log/xmlpager.test.log", "");
        harness::Process p = run(c.name, c.args);
        int status = p.wait(5000ms);
        // WEXITSTATUS means something just for a normal exit, so an end by a signal has to be
        // ruled out first.
        ASSERT_TRUE(WIFEXITED(status)) << c.name;
        EXPECT_EQ(WEXITSTATUS(status), 255) << c.name;
        EXPECT_NE(log().find(c.message), std::string::npos) << c.name << "\n" << log();
    }
    // The list covers all the cases above, so a single page fetched by one of them would show
    // here.
    EXPECT_EQ(web->requests().size(), 0u) << "no page was opened";
}

TEST_F(Xmlpager, ExitElementsEndWithTheirCode)
{
    listen_as_dispd();
    struct Case {
        const char *page;
        int status;
    } cases[] = {{"/t/quit.xml", 3}, {"/t/later.xml", 4}};
    for (const Case &c : cases) {
        harness::Process p = run("viewer", {std::string("http://127.0.0.1:8080") + c.page});
        int status = p.wait(5000ms);
        ASSERT_TRUE(WIFEXITED(status)) << c.page << "\n" << log();
        EXPECT_EQ(WEXITSTATUS(status), c.status) << c.page;
        // The viewer could connect without being accepted, as the kernel queues connections on a
        // listening socket. Its finished connection is taken off the queue here, before the next
        // case.
        close(accept(dispd, nullptr, nullptr));
    }
}

// The whole chain: xmlpager on dispd on devsim's display and keypad, pages
// from nginx.
TEST_F(Xmlpager, BrowsesOnDispdWithTheKeypad)
{
    // A picture behind the screens, so that their black text shows.
    std::string bmp = "/usr/bin/python3 " + harness::source_path("dispd/tests/data/make_bmp.py") + " " +
                      root.at("/usr/etc/icon/startup.bmp") + " 160 128 gradient";
    // The picture has to be in place before dispd is started.
    ASSERT_EQ(std::system(bmp.c_str()), 0);
    harness::Devsim devsim(root, {"/dev/glcd", "/dev/kbd"});
    ASSERT_TRUE(devsim.ready());
    harness::Process display = root.start({"dispd"});
    ASSERT_TRUE(root.wait_for("/tmp/dispd.0"));
    long pushed = 0;
    // Waits for dispd's first output and keeps that write count in pushed; a higher count later
    // shows that more was drawn once the viewer had started.
    ASSERT_TRUE(harness::eventually([&] { return (pushed = devsim.count("/dev/glcd", "write")) > 0; }));
    harness::Process p = run("phonebook", {});
    ASSERT_TRUE(web->wait_requests(1)) << log();
    EXPECT_EQ(web->requests()[0].line, "GET /pages/phonebook/phonebook.xml HTTP/1.0");
    EXPECT_TRUE(harness::eventually([&] { return devsim.count("/dev/glcd", "write") > pushed; }))
        << "the menu was not drawn";
    // This copy of the menu's frame is what the next page is compared with.
    std::string menu = root.read_file("/var/log/devsim/glcd.frame");
    // Key 1 (raw code 0x53) chooses the first item, posting its number
    // under the page's id.
    devsim.key(0x53);
    devsim.key(0xD3);
    ASSERT_TRUE(web->wait_requests(2)) << log();
    EXPECT_EQ(web->requests()[1].line, "GET /pages/phonebook/phone-list.xml?book=1 HTTP/1.0");
    // The request reaches nginx before its answer can be drawn, so the frame is polled until it
    // differs from the menu.
    EXPECT_TRUE(harness::eventually([&] { return root.read_file("/var/log/devsim/glcd.frame") != menu; }))
        << "the next page was not drawn";
    // dispd goes away: the viewer ends.
    display.stop();
    EXPECT_GE(p.wait(5000ms), 0) << log();
}

} // namespace
