// The browser against nginx serving the pages of www/ on loopback, with
// the test playing dispd on the root's "/tmp/dispd.0".
#include "browser.h"

#include "clock.h"
#include "dispframe.h"
#include "harness.h"
#include "loop.h"
#include "nginx.h"
#include "root.h"
#include "sock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string show(const std::vector<dispframe> &frames)
{
    std::string out;
    for (const dispframe &f : frames)
        out += std::string(1, f.code) + "[" + f.payload + "] ";
    return out;
}

// Plays dispd: takes the browser's connection, collects its frames and
// sends it keys, choices and typed input.
class FakeDispd {
public:
    FakeDispd() : listener_(unix_listen(-1, "/tmp/dispd.0")) {}
    ~FakeDispd()
    {
        if (conn_ >= 0)
            close(conn_);
        close(listener_);
    }
    bool ok() const { return listener_ >= 0; }

    // The frames that arrive while the loop runs, until it goes quiet.
    std::vector<dispframe> frames()
    {
        std::vector<dispframe> out;
        auto quiet_since = std::chrono::steady_clock::now();
        auto start = quiet_since;
        while (std::chrono::steady_clock::now() - quiet_since < 100ms &&
               std::chrono::steady_clock::now() - start < 5s) {
            _app_schedule();
            take_connection();
            if (conn_ < 0) {
                usleep(2000);
                continue;
            }
            struct pollfd p = {conn_, POLLIN, 0};
            if (poll(&p, 1, 5) > 0) {
                if (reader_.read_from(conn_) <= 0) {
                    closed_ = true;
                    close(conn_);
                    conn_ = -1;
                }
                dispframe f;
                while (reader_.next(f) == 1)
                    if (f.code != 'o')  // the display-power word of each state
                        out.push_back(f);
                quiet_since = std::chrono::steady_clock::now();
            }
        }
        return out;
    }
    // The payload of the first frame of `code`, "<none>" without one.
    std::string first(char code)
    {
        for (const dispframe &f : frames())
            if (f.code == code)
                return f.payload;
        return "<none>";
    }
    void send(char code, const std::string &payload)
    {
        take_connection();
        std::string frame;
        dispframe_pack(code, payload, DISPFRAME_MAX_PAYLOAD + 1, frame);
        ASSERT_GE(conn_, 0);
        ASSERT_EQ(dispframe_send(conn_, frame), static_cast<long>(frame.size()));
    }
    void key(char k) { send('K', std::string(1, k)); }
    bool closed() const { return closed_; }
    // Accepts the newest connection (a browser shown again connects anew).
    void take_connection()
    {
        struct pollfd p = {listener_, POLLIN, 0};
        if (poll(&p, 1, 0) > 0) {
            if (conn_ >= 0)
                close(conn_);
            conn_ = accept(listener_, nullptr, nullptr);
            reader_ = dispframe_reader();
            closed_ = false;
        }
    }

private:
    int listener_;
    int conn_ = -1;
    bool closed_ = false;
    dispframe_reader reader_;
};

// Receivers of the send element: unix datagram and stream sockets in the
// root, and a UDP port on loopback.
struct Receivers {
    int dgram = harness::unix_dgram_socket(phone_path("/tmp/d.sock"), true);
    int stream = unix_listen(-1, "/tmp/s.sock");
    int udp = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    Receivers()
    {
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(5005);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(udp, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    ~Receivers()
    {
        close(dgram);
        close(stream);
        close(udp);
    }
    static std::string datagram(int fd)
    {
        char buf[256];
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        return n < 0 ? "<none>" : std::string(buf, static_cast<size_t>(n));
    }
    std::string streamed()
    {
        struct pollfd p = {stream, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0)
            return "<none>";
        int c = accept(stream, nullptr, nullptr);
        std::string out;
        char buf[256];
        ssize_t n;
        while ((n = read(c, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        close(c);
        return out;
    }
};

class Browser : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!harness::enter_network_namespace())
            GTEST_SKIP() << "no network namespace";
        app_clock_freeze(true);
        ui_client_set_variant(UI_CLIENT_FRONTEND);
        fs::copy(harness::source_path("uikit/browser/tests/www"), root.path() + "/www", fs::copy_options::recursive);
        // A chain of pages, each leading to the next and back to the one
        // before, longer than the history.
        for (int i = 1; i <= 18; ++i)
            std::ofstream(root.path() + "/www/t/c" + std::to_string(i) + ".xml")
                << "<?xml version=\"1.0\"?>\n<menu title=\"C" << i << "\" action=\"/t/c" << (i > 1 ? i - 1 : 1)
                << ".xml\">\n  <item href=\"/t/c" << i + 1 << ".xml\">Next</item>\n</menu>\n";
        web = std::make_unique<harness::Nginx>(root, root.path() + "/www",
                                               "    location = /t/moved.xml { return 302 /t/list.xml; }\n");
        ASSERT_TRUE(web->ready());
        ASSERT_TRUE(dispd.ok());
        b = browser_create("127.0.0.1", 80, "/t/menu.xml");
        ASSERT_NE(b, nullptr);
        browser_filter_exit(b);
    }
    void TearDown() override
    {
        if (b) {
            browser_close(b);
            browser_free_bindings(b);
            httpcCloseClient(b->client);
            bstack_free(b->history);
            delete b->retired;
            delete b;
        }
        app_clock_freeze(false);
    }
    void advance(int seconds)
    {
        app_clock_advance(seconds * 1000);
    }
    std::vector<std::string> lines() { return web->lines(); }
    size_t requests() { return web->requests().size(); }
    std::string last_line()
    {
        web->wait_requests(1);
        return web->requests().back().line;
    }

    harness::Root root;
    harness::InRoot in_root{root};
    std::unique_ptr<harness::Nginx> web;
    FakeDispd dispd;
    struct browser *b = nullptr;
};

TEST_F(Browser, MenusDisplaysRedirectsErrorsAndBack)
{
    ASSERT_EQ(browser_show(b, "/t/menu"), 0);
    EXPECT_EQ(dispd.first('M'), "Main\nList\nPost\nMoved\nBroken\nMissing");
    EXPECT_EQ(last_line(), "GET /t/menu.xml HTTP/1.0");

    // A digit chooses the item; a relative href is taken in the page's
    // directory; the display's words are joined by single blanks.
    dispd.key('1');
    EXPECT_EQ(dispd.first('M'), "List\nShow");
    dispd.send('C', "1");
    EXPECT_EQ(dispd.first('T'), "Hello world");
    ASSERT_EQ(requests(), 3u);
    // The display times out two entries back, to the first page, which
    // is run again from its source: no request.
    advance(5);
    EXPECT_EQ(dispd.first('M'), "Main\nList\nPost\nMoved\nBroken\nMissing");
    EXPECT_EQ(requests(), 3u);

    // An item without href posts its id and number to the page's action.
    dispd.key('2');
    EXPECT_EQ(dispd.first('T'), "Thanks");
    ASSERT_TRUE(web->wait_requests(4));
    EXPECT_EQ(web->requests()[3].line, "POST /t/echo.xml HTTP/1.0");
    EXPECT_EQ(web->requests()[3].body, "pick=2");
    // Back by the page's action cuts the history to the start page.
    dispd.key('B');
    EXPECT_EQ(dispd.first('M'), "Main\nList\nPost\nMoved\nBroken\nMissing");
    EXPECT_EQ(requests(), 4u);

    // A redirect is followed.
    dispd.key('3');
    EXPECT_EQ(dispd.first('M'), "List\nShow");
    ASSERT_TRUE(web->wait_requests(6));
    EXPECT_EQ(web->requests()[4].line, "GET /t/moved.xml HTTP/1.0");
    EXPECT_EQ(web->requests()[5].line, "GET /t/list.xml HTTP/1.0");
    dispd.key('B');
    EXPECT_EQ(dispd.first('M'), "Main\nList\nPost\nMoved\nBroken\nMissing");

    // A page failing half-way is rolled back; after 3 s the default page.
    dispd.key('4');
    EXPECT_EQ(dispd.first('T'), "File.xml Error");
    EXPECT_STREQ(b->head.state_name, "IN ERROR STATE");
    EXPECT_STREQ(mxmlElementGetAttr(b->page, "title"), "Main");
    size_t before = requests();
    advance(3);
    EXPECT_EQ(dispd.first('M'), "Main\nList\nPost\nMoved\nBroken\nMissing");
    ASSERT_TRUE(web->wait_requests(before + 1));
    EXPECT_EQ(last_line(), "GET /t/menu.xml HTTP/1.0");

    // 404: an empty page text, the error state, then the default page.
    dispd.key('5');
    EXPECT_EQ(dispd.first('T'), "");
    EXPECT_STREQ(b->head.state_name, "IN ERROR STATE");
    advance(1);
    EXPECT_EQ(dispd.first('M'), "<none>");
    advance(2);
    EXPECT_EQ(dispd.first('M'), "Main\nList\nPost\nMoved\nBroken\nMissing");

    // The only page left, without action: Back ends the browsing.
    dispd.key('B');
    dispd.frames();
    EXPECT_TRUE(dispd.closed());
    EXPECT_EQ(b->visible, 0);
}

TEST_F(Browser, HistoryCutWhenFull)
{
    ASSERT_EQ(browser_show(b, "/t/c1.xml"), 0);
    dispd.frames();
    for (int i = 2; i <= 17; ++i) {
        dispd.key('1');
        ASSERT_EQ(dispd.first('M'), "C" + std::to_string(i) + "\nNext");
    }
    EXPECT_EQ(b->history->count, 16);
    EXPECT_STREQ(bstack_current_name(b->history), "/t/c16.xml");
    // Back from the seventeenth page, which was not recorded, to the
    // sixteenth, then by its action to the fifteenth.
    size_t before = requests();
    dispd.key('B');
    EXPECT_EQ(dispd.first('M'), "C16\nNext");
    dispd.key('B');
    EXPECT_EQ(dispd.first('M'), "C15\nNext");
    EXPECT_EQ(requests(), before) << "small pages come back from the history";
    EXPECT_EQ(b->history->count, 15);
}

TEST_F(Browser, EditPagesPostTheirFields)
{
    ASSERT_EQ(browser_show(b, "/t/edit.xml"), 0);
    std::vector<dispframe> f = dispd.frames();
    ASSERT_EQ(show(f), "I[num:\n123] S[ALPHABET] L[3] ");
    dispd.send('I', "42");
    EXPECT_EQ(dispd.first('T'), "Thanks");
    ASSERT_TRUE(web->wait_requests(2));
    EXPECT_EQ(web->requests()[1].line, "POST /t/echo.xml HTTP/1.0");
    EXPECT_EQ(web->requests()[1].body, "num=42");

    testing::internal::CaptureStderr();
    ASSERT_EQ(browser_show(b, "/t/form.xml"), 0);
    EXPECT_EQ(show(dispd.frames()), "I[User:\nbob] S[DTMF] L[3] ");
    dispd.send('I', "alice");
    EXPECT_EQ(show(dispd.frames()), "P[Password:\n] S[DTMF] ");
    // Esc goes back to the previous field with its stored value.
    dispd.key('B');
    EXPECT_EQ(show(dispd.frames()), "I[User:\nalice] S[DTMF] L[5] ");
    dispd.send('I', "alice");
    EXPECT_EQ(show(dispd.frames()), "P[Password:\n] S[DTMF] ");
    dispd.send('I', "s3cret");
    EXPECT_EQ(show(dispd.frames()), "I[Host:\nh1] S[ALPHABET] L[2] ");
    // Enter on an empty input confirms an empty value.
    dispd.key('S');
    EXPECT_EQ(dispd.first('T'), "Thanks");
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(web->wait_requests(4));
    EXPECT_EQ(web->requests()[3].body, "user=alice&pw=s3cret&host=");
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
    EXPECT_NE(log.find("browser->items[4]=(***)"), std::string::npos) << log;
}

TEST_F(Browser, ActionsOfLocalPagesAndRefusalsForOthers)
{
    Receivers rx;
    fs::create_directories(root.path() + "/tmp/pages");
    fs::create_directories(root.path() + "/tmp/other");
    root.write_file("/tmp/pages/out.txt", "a much longer old content");
    root.write_file("/tmp/other/out.txt", "untouched");
    fs::create_symlink(root.path() + "/tmp/other/out.txt", root.path() + "/tmp/pages/link.txt");

    ASSERT_EQ(browser_show(b, "/t/actions.xml?q=5"), 0);
    EXPECT_EQ(dispd.first('T'), "v=7 q=5\r\n");
    EXPECT_EQ(Receivers::datagram(rx.dgram), "to dgram");
    EXPECT_EQ(rx.streamed(), "to stream");
    EXPECT_EQ(Receivers::datagram(rx.udp), "to udp");
    EXPECT_EQ(root.read_file("/tmp/pages/out.txt"), "written");
    EXPECT_EQ(root.read_file("/tmp/other/out.txt"), "untouched");
    // The page variable travels with the next request, unencoded values
    // encoded; the page's own query does not.
    EXPECT_EQ(last_line(), "GET /t/actions.xml HTTP/1.0");

    // Hidden variables travel with the next request.
    ASSERT_EQ(browser_show(b, "/t/hidden.xml"), 0);
    dispd.key('1');
    EXPECT_EQ(dispd.first('T'), "Thanks");
    EXPECT_EQ(last_line(), "GET /t/echo.xml?v=7&h=v+1 HTTP/1.0");

    // The same page from another server shows but does not act.
    root.write_file("/tmp/pages/out.txt", "kept");
    testing::internal::CaptureStderr();
    ASSERT_EQ(browser_show(b, "http://127.0.0.2/t/actions.xml"), 0);
    EXPECT_EQ(dispd.first('T'), "v=7 q=\r\n");
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Receivers::datagram(rx.dgram), "<none>");
    EXPECT_EQ(rx.streamed(), "<none>");
    EXPECT_EQ(Receivers::datagram(rx.udp), "<none>");
    EXPECT_EQ(root.read_file("/tmp/pages/out.txt"), "kept");
    size_t first = log.find("are refused");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("are refused", first + 1), std::string::npos) << "logged once per page: " << log;
    EXPECT_EQ(web->requests().back().server, "127.0.0.2:80");
}

TEST_F(Browser, PagesWithoutScreensKeepThePreviousOneAndFollowTheirAction)
{
    ASSERT_EQ(browser_show(b, "/t/list.xml"), 0);
    EXPECT_EQ(dispd.first('M'), "List\nShow");
    // Only actions: they run, then the pending action is loaded, with the
    // page variable and the request variable encoded; a value with "&",
    // which would split the page variables, is refused.
    ASSERT_EQ(browser_get_page(b, "/t/acts2.xml", 1), 0);
    EXPECT_EQ(dispd.first('T'), "Thanks");
    EXPECT_EQ(last_line(), "GET /t/echo.xml?s=a+b%2Fc&r=1 HTTP/1.0");
    // A menu with time-out 0 is not drawn; its action is loaded instead.
    ASSERT_EQ(browser_get_page(b, "/t/zero.xml", 1), 0);
    EXPECT_EQ(dispd.first('M'), "List\nShow");
    EXPECT_EQ(last_line(), "GET /t/list.xml?s=a+b%2Fc HTTP/1.0");
    // A key on a display with OnKeyPress loads it with the key added.
    ASSERT_EQ(browser_get_page(b, "/t/keys.xml", 1), 0);
    EXPECT_EQ(dispd.first('T'), "Press");
    dispd.key('5');
    EXPECT_EQ(dispd.first('T'), "Thanks");
    EXPECT_EQ(last_line(), "GET /t/echo.xml?from=keys&key=5&s=a+b%2Fc HTTP/1.0");
}

// Mini-XML drops the nodes it was building when an attribute is bad;
// LeakSanitizer shows whether the loader lost them.
TEST_F(Browser, UnparseablePagesAreErrorsAndLeaveNoMemoryBehind)
{
    ASSERT_EQ(browser_show(b, "/t/list.xml"), 0);
    EXPECT_EQ(dispd.first('M'), "List\nShow");
    const char *const pages[] = {
        "<menu title=\"x\" title=\"y\"/>",
        "<menu title/>",
        "<menu title=\"x",
        "<menu title=\"&#0;\"/>",
        "<?xml version=\"1.0\"?>\n<menu title=\"x\"><item a b/></menu>",
        "<menu title=\"x\"/><menu title=\"y\"/>",
    };
    for (const char *page : pages) {
        std::ofstream(root.path() + "/www/t/bad.xml") << page;
        ASSERT_EQ(browser_get_page(b, "/t/bad.xml", 1), 0) << page;
        EXPECT_STREQ(b->head.state_name, "IN ERROR STATE") << page;
        EXPECT_EQ(b->tree, nullptr) << page;
    }
    ASSERT_EQ(browser_get_page(b, "/t/list.xml", 1), 0);
    EXPECT_EQ(dispd.first('M'), "List\nShow");
}

TEST_F(Browser, ExecBindingsRunOnTheirEvents)
{
    Receivers rx;
    testing::internal::CaptureStderr();
    ASSERT_EQ(browser_show(b, "/t/binds.xml"), 0);
    EXPECT_EQ(dispd.first('M'), "Binds\nNext");
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Too Many Exec Node with Event"), std::string::npos);
    struct Case {
        char key;
        const char *datagram;
    } cases[] = {{'u', "first binding"}, {'d', "second binding"}, {'l', "<none>"}, {'u', "first binding"}};
    for (const Case &c : cases) {
        dispd.key(c.key);
        dispd.frames();
        EXPECT_EQ(Receivers::datagram(rx.dgram), c.datagram) << c.key;
        EXPECT_EQ(Receivers::datagram(rx.dgram), "<none>") << "one binding per event";
    }
}

TEST_F(Browser, CloseAndExitNotices)
{
    // close with a time-out shows its text, then ends the browsing.
    ASSERT_EQ(browser_show(b, "/t/bye.xml"), 0);
    EXPECT_EQ(dispd.first('T'), "Bye now");
    EXPECT_STREQ(b->head.state_name, "EXIT");
    advance(2);
    dispd.frames();
    EXPECT_TRUE(dispd.closed());
    EXPECT_EQ(b->visible, 0);

    // exit without time-out inside a walk ends the browsing at once (the
    // browser stays, filter_exit is set).
    ASSERT_EQ(browser_show(b, "/t/quit.xml"), 0);
    dispd.frames();
    EXPECT_TRUE(dispd.closed());
    EXPECT_EQ(b->exit_code, 3);
    EXPECT_EQ(b->tree, nullptr);

    // close without time-out while a menu is built: the menu is not shown.
    ASSERT_EQ(browser_show(b, "/t/shut.xml"), 0);
    EXPECT_EQ(dispd.first('M'), "<none>");
    EXPECT_TRUE(dispd.closed());
    EXPECT_EQ(b->exit_code, 5);

    // exit from a binding's document while its key is handled.
    ASSERT_EQ(browser_show(b, "/t/leave.xml"), 0);
    EXPECT_EQ(dispd.first('T'), "Menu key leaves\r\n");
    dispd.key('M');
    dispd.frames();
    EXPECT_TRUE(dispd.closed());
    EXPECT_EQ(b->exit_code, 3);
    EXPECT_EQ(b->visible, 0);
}

} // namespace
