/*
 * Checks the HTTP client from both ends: the status, body and error text its caller gets, and the
 * request its peer receives. URL parsing and the variable list need no connection. The other tests
 * talk either to a loopback socket served by a thread, which can give broken or silent answers, or
 * to nginx, whose recorded requests are compared. Exchange owns a client record and keeps the
 * order of calls: prepare, add variables, send, read the head, then the body.
 */
#include "httpc.h"

#include "clock.h"
#include "harness.h"
#include "nginx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

TEST(HttpcParseURL, SplitsHostPortAndPath)
{
    struct Case {
        const char *url, *host;
        int port;
        const char *path;
    } cases[] = {
        {"http://pages.example:8080/a/b.xml", "pages.example", 8080, "/a/b.xml"},
        {"/pages/x.xml?a=1", "127.0.0.1", 80, "/pages/x.xml?a=1"},
        {"pages.example:81", "pages.example", 81, ""},
        {"pages.example/a.xml", "pages.example", 80, "/a.xml"},
        {"x.xml", "127.0.0.1", 80, "x.xml"},
        {"http://10.1.2.3/p:q", "10.1.2.3", 80, "/p:q"},
    };
    for (const Case &c : cases) {
        char host[128], path[128];
        uint16_t port = 0;
        ASSERT_EQ(httpcParseURL(c.url, host, &port, path), 0) << c.url;
        EXPECT_STREQ(host, c.host) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
        EXPECT_STREQ(path, c.path) << c.url;
    }
    char host[128], path[128];
    uint16_t port;
    EXPECT_EQ(httpcParseURL(nullptr, host, &port, path), -1);
    std::string longer = "/" + std::string(300, 'a');
    ASSERT_EQ(httpcParseURL(longer.c_str(), host, &port, path), 0);
    EXPECT_EQ(std::strlen(path), 127u);
}

// The same URLs through the pages form and the fetch form (which knows
// https and its port, gives a bare host the path "/" and refuses what it
// cannot take whole); "-" is a refusal.
TEST(HttpcParseURL, BothFormsWithTheirDifferingRows)
{
    struct Case {
        std::string url;
        std::string pages;  // host port path
        std::string fetch;  // scheme host port path
    } cases[] = {
        {"http://h.example:8080/a/b", "h.example 8080 /a/b", "HTTP h.example 8080 /a/b"},
        {"/x?a=1", "127.0.0.1 80 /x?a=1", "HTTP 127.0.0.1 80 /x?a=1"},
        {"https://h.example/f.bin", "https 0 //h.example/f.bin", "HTTPS h.example 443 /f.bin"},
        {"https://h.example:8443/f", "https 0 //h.example:8443/f", "HTTPS h.example 8443 /f"},
        {"h.example", "127.0.0.1 80 h.example", "HTTP h.example 80 /"},
        {"h.example:8080", "h.example 8080 ", "HTTP h.example 8080 /"},
        {"HTTP://h.example/x", "HTTP 0 //h.example/x", "HTTP HTTP 0 //h.example/x"},
        {"http://h.example:70000/x", "h.example 4464 /x", "-"},
        // 128 characters: the pages form cuts to 127, the fetch form refuses.
        {"http://h.example/" + std::string(111, 'a'), "h.example 80 /" + std::string(110, 'a'), "-"},
    };
    for (const Case &c : cases) {
        char scheme[10], host[128], path[128];
        uint16_t port = 0;
        ASSERT_EQ(httpcParseURL(c.url.c_str(), host, &port, path), 0) << c.url;
        EXPECT_EQ(std::string(host) + " " + std::to_string(port) + " " + path, c.pages) << c.url;
        // This parse writes over host, port and path, so the pages result has to be compared
        // before it.
        if (httpcParseURL(c.url.c_str(), scheme, host, &port, path) < 0)
            EXPECT_EQ(c.fetch, "-") << c.url;
        else
            EXPECT_EQ(std::string(scheme) + " " + host + " " + std::to_string(port) + " " + path, c.fetch) << c.url;
    }
}

// What the fetch form sends: no Accept line, the Accept-Language line, the
// path as given to its own server.
TEST(HttpcPeer, FetchFormRequestHasNoAcceptLine)
{
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in in {};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&in), sizeof in), 0);
    listen(listener, 1);
    socklen_t len = sizeof in;
    // Puts the port the kernel picked at the bind into `in`, where the client's port is taken
    // from. The socket already listens, so an early connect waits in its queue.
    getsockname(listener, reinterpret_cast<sockaddr *>(&in), &len);
    std::string got;
    // The thread alone touches `got` until the join; the checks read it after that, so it needs no
    // lock.
    std::thread server([&] {
        int fd = accept(listener, nullptr, nullptr);
        char buf[2048];
        while (got.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, n);
        }
        const char answer[] = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
        write(fd, answer, sizeof answer - 1);
        close(fd);
    });
    testing::internal::CaptureStderr();
    httpc_client *c = httpcOpenClient("127.0.0.1", ntohs(in.sin_port), 0);
    ASSERT_NE(c, nullptr);
    c->connect_timeout = 10;
    httpcInitRequest(c, HTTPC_GET, "/dir/f.bin");
    EXPECT_GT(httpcSendRequest(c), 0);
    EXPECT_EQ(httpcGetResponse(c, 1), 200);
    char body[8];
    EXPECT_EQ(httpcReadResponse(c, body, sizeof body), 2);
    httpcCloseClient(c);
    std::string trace = testing::internal::GetCapturedStderr();
    server.join();
    close(listener);
    // rfind from position 0 can match only at the start, so this is a test of the prefix.
    EXPECT_EQ(got.rfind("GET /dir/f.bin HTTP/1.0\r\nAccept-Language: zh-cn\r\n", 0), 0u) << got;
    EXPECT_EQ(got.find("Accept: */*"), std::string::npos);
    EXPECT_NE(trace.find("timed_connect(): 1\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("buf: HTTP/1.0 200 OK\n"), std::string::npos) << trace;
    // The head is traced by character: H begins the status line and 72 is its ASCII code.
    EXPECT_NE(trace.find("_httpc_read_char:333: H-72\n"), std::string::npos) << trace;
}

TEST(HttpcVars, SameNamesChainAndOnlyTheFirstIsSeen)
{
    httpc_client *c = httpcOpenClient("127.0.0.1", 80);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(httpcOpenClient(nullptr, 80), nullptr);
    EXPECT_EQ(httpcOpenClient("h", 0), nullptr);
    // The space and tab before the name are dropped, so this pair and the third have the same
    // name. The third goes on the `same` chain of the first, and a lookup still gives "1".
    httpcPushVar(c, " \tname", "1");
    httpcPushVar(c, "other", "2");
    httpcPushVar(c, "name", "3");
    EXPECT_STREQ(httpcGetVar(c, "name"), "1");
    EXPECT_STREQ(httpcGetVar(c, "other"), "2");
    ASSERT_NE(c->vars->same, nullptr);
    EXPECT_EQ(c->vars->same->value, "3");
    EXPECT_EQ(httpcGetVar(c, "none"), nullptr);
    httpcCloseClient(c);
}

// A client that fetches `url` from the nginx of the test.
struct Exchange {
    explicit Exchange(uint16_t port = 80) : c(httpcOpenClient("127.0.0.1", port)) {}
    httpc_client *c;
    int sent = 0, status = 0;
    ~Exchange() { httpcCloseClient(c); }
    // Variables are added after the preparation and before the send, which encodes them. A content
    // type set on the record before this call still goes out. When the send fails, its result is
    // returned and `status` keeps its old value.
    int run(int method, const char *url, const std::vector<std::pair<const char *, const char *>> &vars = {})
    {
        httpcInitRequest(c, method, url);
        for (auto &[n, v] : vars)
            httpcPushVar(c, n, v);
        sent = httpcSendRequest(c);
        if (sent < 0)
            return sent;
        return status = httpcGetResponse(c, 1);
    }
    // A failed read discards what was gathered and gives "<error>", so a body cut short cannot
    // pass for a whole one.
    std::string body()
    {
        std::string out;
        char buf[100];
        int n;
        while ((n = httpcReadResponse(c, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        return n < 0 ? "<error>" : out;
    }
};

// A new nginx is started for a test, so its count of requests begins at zero and a request can be
// picked by its position.
class HttpcNginx : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A network namespace has its own ports, so the fixed 80 and 8080 cannot clash with the
        // host's servers. Without one, the skip keeps the test body from running.
        if (!harness::enter_network_namespace())
            GTEST_SKIP() << "no network namespace";
        web = std::make_unique<harness::Nginx>(root, harness::source_path("uikit/httpc/tests/pages"), R"(
    location = /moved { return 302 http://127.0.0.2/dir/p.xml; }
    location = /bare { return 302; }
    location = /loop { return 301 /loop; }
)");
        ASSERT_TRUE(web->ready());
    }
    harness::Root root;
    std::unique_ptr<harness::Nginx> web;
};

TEST_F(HttpcNginx, RequestLinesBodiesAndEncoding)
{
    // A URL that already has "?a=1" gets its variable after "&", and the space becomes "+". The
    // line break in a value goes out as %0D%0A, so it stays inside the request line. A POST leaves
    // its URL as it is.
    struct Case {
        int method;
        uint16_t port;
        const char *url;
        std::vector<std::pair<const char *, const char *>> vars;
        const char *line, *body;
    } cases[] = {
        {HTTPC_GET, 80, "/dir/p.xml", {}, "GET /dir/p.xml HTTP/1.0", ""},
        {HTTPC_GET, 80, "/dir/p.xml?a=1", {{"k", "v w"}}, "GET /dir/p.xml?a=1&k=v+w HTTP/1.0", ""},
        {HTTPC_GET, 8080, "/dir/p.xml", {{"x", "a\r\nHost: evil"}},
         "GET /dir/p.xml?x=a%0D%0AHost%3A+evil HTTP/1.0", ""},
        {HTTPC_POST, 80, "/dir/p.xml", {{"a", "1"}, {"b", "2"}}, "POST /dir/p.xml HTTP/1.0", "a=1&b=2"},
    };
    size_t n = 0;
    for (const Case &c : cases) {
        Exchange x(c.port);
        httpcSetContentType(x.c, "text/xml");
        ASSERT_EQ(x.run(c.method, c.url, c.vars), 200) << c.url;
        // After the exchange this is the length of the answer, also for the POST, whose own body
        // "a=1&b=2" has 7 bytes.
        EXPECT_EQ(x.c->content_length, 27) << c.url;  // the page's own length
        EXPECT_EQ(x.body(), "<?xml version=\"1.0\"?>\n<p/>\n");
        ASSERT_TRUE(web->wait_requests(++n));
        harness::HttpRequest r = web->requests().back();
        EXPECT_EQ(r.line, c.line);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.type, "text/xml");
        EXPECT_EQ(r.host, "127.0.0.1");
    }
    // Index 2 is the third row. Its URL names no port, so the connection went to the server the
    // record was opened for.
    EXPECT_EQ(web->requests()[2].server, "127.0.0.1:8080");
    EXPECT_EQ(web->requests().size(), n) << "an encoded value made a request of its own";

    // A path that would end the request line is refused before connecting.
    Exchange bad;
    EXPECT_EQ(bad.run(HTTPC_GET, "/dir/p.xml\r\nX: y"), -1);
    EXPECT_EQ(bad.c->socket, -1);
}

TEST_F(HttpcNginx, RedirectsStatusesAndReading)
{
    Exchange moved;
    httpcAddHeader(moved.c, "X-Test", "1");
    EXPECT_EQ(moved.run(HTTPC_GET, "/moved"), 200);
    EXPECT_EQ(moved.body(), "<?xml version=\"1.0\"?>\n<p/>\n");
    ASSERT_TRUE(web->wait_requests(2));
    harness::HttpRequest followed = web->requests()[1];
    EXPECT_EQ(followed.server, "127.0.0.2:80");
    EXPECT_EQ(followed.line, "GET /dir/p.xml HTTP/1.0");
    EXPECT_EQ(followed.host, "127.0.0.2");
    EXPECT_EQ(httpcGetResponse(moved.c, 1), 0) << "a second read of the same response";
    // The headers stored from a response never go out with the next
    // request (nginx refuses a doubled Content-Length).
    ASSERT_NE(httpcGetHeader(moved.c, "Content-Length"), nullptr);
    EXPECT_EQ(moved.run(HTTPC_GET, "/ten.txt"), 200);
    EXPECT_EQ(moved.body(), "0123456789");

    ASSERT_TRUE(web->wait_requests(3));
    Exchange bare;
    EXPECT_EQ(bare.run(HTTPC_GET, "/bare"), -1);
    EXPECT_STREQ(bare.c->error, "redirect without Location");

    size_t before = web->requests().size();
    Exchange loop;
    EXPECT_EQ(loop.run(HTTPC_GET, "/loop"), -1);
    EXPECT_STREQ(loop.c->error, "too many redirects");
    // One request for the URL itself and five followed redirects make 6; the redirect that answers
    // the sixth is refused. The equality after the wait checks that no seventh was sent.
    ASSERT_TRUE(web->wait_requests(before + 1 + HTTPC_MAX_REDIRECTS));
    EXPECT_EQ(web->requests().size(), before + 1 + HTTPC_MAX_REDIRECTS);

    Exchange missing;
    EXPECT_EQ(missing.run(HTTPC_GET, "/none.xml"), 404);

    Exchange ten;
    ASSERT_EQ(ten.run(HTTPC_GET, "/ten.txt"), 200);
    // The whole body came in with the head. Reading 4 bytes leaves 6, and the next read asks for
    // 100 but returns just those 6; then 0 marks the end.
    ASSERT_EQ(ten.c->buffered, 10);
    char buf[100];
    EXPECT_EQ(httpcReadResponse(ten.c, buf, 4), 4);
    EXPECT_EQ(ten.c->buffered, 6);
    EXPECT_EQ(httpcReadResponse(ten.c, buf, 100), 6);
    EXPECT_EQ(std::string(buf, 6), "456789");
    EXPECT_EQ(httpcReadResponse(ten.c, buf, 100), 0);

    Exchange zero;
    ASSERT_EQ(zero.run(HTTPC_GET, "/ten.txt"), 200);
    // The bytes are not copied out, so they are compared before the next call. At the end the
    // pointer is set back to null.
    const char *p = nullptr;
    EXPECT_EQ(httpcRecvResponse(zero.c, &p, 3), 3);
    EXPECT_EQ(std::string(p, 3), "012");
    EXPECT_EQ(httpcRecvResponse(zero.c, &p, 100), 7);
    EXPECT_EQ(httpcRecvResponse(zero.c, &p, 100), 0);
    EXPECT_EQ(p, nullptr);
}

// A peer on a loopback port of its own that answers each connection with
// the next scripted reply (after reading the request head) and records
// the heads. A reply of "stall" sends nothing and keeps the connection.
class ScriptedServer {
public:
    // The socket listens and its port is known before the thread starts, so a client may connect
    // at once. Starting it in the body also means that the members declared after thread_ exist
    // when serve() uses them.
    explicit ScriptedServer(std::vector<std::string> replies) : replies_(std::move(replies))
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(fd_, 8);
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The thread still polls the listener, so it is joined before the descriptor is closed. Its
    // waits last 20 ms at a time, so it soon sees the flag.
    ~ScriptedServer()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    uint16_t port() const { return port_; }
    std::vector<std::string> heads()
    {
        std::lock_guard<std::mutex> g(m_);
        return heads_;
    }

private:
    void serve()
    {
        for (const std::string &reply : replies_) {
            struct pollfd p = {fd_, POLLIN, 0};
            while (!stop_ && poll(&p, 1, 20) == 0) {
            }
            if (stop_)
                return;
            int c = accept(fd_, nullptr, nullptr);
            std::string head;
            char ch;
            // Reading single bytes ends the head exactly at its blank line and leaves a request
            // body on the socket.
            while (head.find("\r\n\r\n") == std::string::npos && read(c, &ch, 1) == 1)
                head += ch;
            {
                // The head is stored before the reply is sent, so a test that has its answer finds
                // the head without waiting.
                std::lock_guard<std::mutex> g(m_);
                heads_.push_back(head);
            }
            if (reply != "stall") {
                send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
                // Only the sending side ends. The client sees the end of the stream, which
                // completes a body without a Content-Length, while its own bytes can still be read
                // here.
                shutdown(c, SHUT_WR);
            }
            // Until the client closes: a request body left unread would
            // turn the close into a reset.
            struct pollfd q = {c, POLLIN, 0};
            while (!stop_ && (poll(&q, 1, 20) == 0 || read(c, &ch, 1) == 1)) {
            }
            close(c);
        }
    }
    std::vector<std::string> replies_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::vector<std::string> heads_;
};

TEST(HttpcPeer, RefusedCutAndStalledAnswersAreErrors)
{
    setenv("PHONE_CLOCK_SCALE", "1000", 1);  // the 300 s read wait lasts 0.3 s
    // The reload follows the change of the variable; both are undone at the end so that later
    // tests run at normal speed.
    app_clock_reload();
    // The replies meet the cases below in order: no HTTP status line, ten of a hundred promised
    // bytes, silence until the read times out, and a body ended by the stream. The second has a
    // good head, so its status is 200 and only the body fails.
    ScriptedServer peer({"SSH-2.0-OpenSSH\r\n", "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n0123456789",
                         "stall", "HTTP/1.0 200 OK\r\n\r\nwhole body"});
    std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/p.xml";
    struct Case {
        int status;
        const char *body;
        bool error;
    } cases[] = {{-1, nullptr, true}, {200, "<error>", true}, {-1, nullptr, true}, {200, "whole body", false}};
    for (const Case &c : cases) {
        Exchange x(peer.port());
        ASSERT_EQ(httpcInitRequest(x.c, HTTPC_GET, url.c_str()), 0);
        ASSERT_GT(httpcSendRequest(x.c), 0);
        EXPECT_EQ(httpcGetResponse(x.c, 0), c.status);
        if (c.body) {
            EXPECT_EQ(x.body(), c.body);
        }
        EXPECT_EQ(x.c->error[0] != '\0', c.error) << x.c->error;
    }
    unsetenv("PHONE_CLOCK_SCALE");
    app_clock_reload();
}

TEST(HttpcPeer, RedirectCarriesNoHeadersOfTheRedirectingAnswer)
{
    // This server is built first because its port goes into the other one's Location. The name
    // "localhost" there lets the Host line show which address was used.
    ScriptedServer target({"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"});
    std::string location = "http://localhost:" + std::to_string(target.port()) + "/next.xml";
    ScriptedServer first({"HTTP/1.0 302 Found\r\nSet-Cookie: sid=secret\r\nX-Private: 1\r\nLocation: " + location +
                          "\r\n\r\n"});
    std::string url = "http://127.0.0.1:" + std::to_string(first.port()) + "/p.xml";
    Exchange x(first.port());
    httpcInitRequest(x.c, HTTPC_POST, url.c_str());
    httpcPushVar(x.c, "v", "1");
    ASSERT_GT(httpcSendRequest(x.c), 0);
    ASSERT_EQ(httpcGetResponse(x.c, 1), 200);
    EXPECT_EQ(x.body(), "ok");
    ASSERT_EQ(target.heads().size(), 1u);
    std::string head = target.heads()[0];
    EXPECT_EQ(head.find("secret"), std::string::npos) << head;
    EXPECT_EQ(head.find("X-Private"), std::string::npos) << head;
    EXPECT_NE(head.find("Host: localhost\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.rfind("POST /next.xml HTTP/1.0\r\n", 0), 0u) << head;
    EXPECT_NE(first.heads()[0].find("Content-Length: 3\r\n"), std::string::npos);
}

TEST(HttpcPeer, VariablesThatDoNotFitFailTheSend)
{
    Exchange x;
    httpcInitRequest(x.c, HTTPC_POST, "/p.xml");
    // A "%" is encoded as "%25", so with "v=" the body needs 602 bytes against the 256 of
    // HTTPC_BODY_SIZE. The send fails before a connection is opened, so nothing has to listen on
    // port 80.
    httpcPushVar(x.c, "v", std::string(200, '%').c_str());  // 600 bytes encoded
    EXPECT_EQ(httpcSendRequest(x.c), -1);
    EXPECT_EQ(x.c->socket, -1);
}

} // namespace
