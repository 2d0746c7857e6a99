// webcfgd as the phone runs it: in a fresh root with supd's store, talked
// to with curl and raw sockets, each test in a network namespace of its own.
#include "harness.h"
#include "netns.h"
#include "web_test.h"

#include "root.h"
#include "syscfg.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The expected Location values below spell this number out, so they have to change together with
// it.
constexpr int port = 8088;

// Runs the command through the shell and reads until the pipe ends. The exit status is dropped: a
// failed command shows just in its text, and a pipe that cannot be opened gives an empty one.
std::string run_output(const std::string &command)
{
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return "";
    std::string out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p))
        out.append(buf, n);
    pclose(p);
    return out;
}

// curl's answer with the head (-i).
std::string curl(const std::string &args, int to_port = port, const std::string &path = "")
{
    // `args` goes to the shell as it is, so callers quote what needs it. The URL is in single
    // quotes, which keeps & and ? of a query from the shell. The time limit turns a hanging server
    // into a failed comparison.
    return run_output("curl -s -i --max-time 10 " + args + " 'http://127.0.0.1:" + std::to_string(to_port) + path +
                      "' 2>&1");
}

std::string status_line(const std::string &answer)
{
    return webtest::status_of(answer);
}

// Looks for the name right after a newline, so the status line and longer names that end in the
// same word do not match. The name is compared with its case. The 3 added to its length covers the
// newline, the colon and the blank. An absent header gives an empty string.
std::string header(const std::string &answer, const std::string &name)
{
    std::string head = webtest::head_of(answer);
    size_t at = head.find("\n" + name + ": ");
    if (at == std::string::npos)
        return "";
    at += name.size() + 3;
    return head.substr(at, head.find('\n', at) - at);
}

std::string body(const std::string &answer)
{
    return webtest::body_of(answer);
}

// Returns a connected socket that the caller must close, or -1.
int connect_to(int to_port, const char *from = nullptr)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from, &local.sin_addr);
        bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(to_port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Everything the server sends until it closes (or `limit` passes).
std::string read_all(int fd, std::chrono::milliseconds limit = 10000ms)
{
    // The end time is fixed once and each wait gets just what is left of it, so a server that
    // keeps sending small pieces cannot stretch the limit. A timeout, an error and a close all
    // return what has come so far, and the caller cannot tell them apart.
    std::string out;
    char buf[4096];
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) != 1)
            return out;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

// Reads at most `rate` bytes a second until the server closes (or `limit`
// passes): what came, and the seconds it took.
std::pair<std::string, double> read_at_rate(int fd, double rate, std::chrono::milliseconds limit)
{
    // Paces itself by the average since the start. After a wait it may therefore read more at once
    // to catch up, up to the size of the buffer.
    std::string out;
    char buf[65536];
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (elapsed * 1000 >= static_cast<double>(limit.count()))
            return {out, elapsed};
        // The bytes allowed by now, less those already taken: at 1000 a second, after 2 s and with
        // 1500 taken, 500 may be read.
        size_t room = std::min(sizeof buf, static_cast<size_t>(std::max(0.0, rate * elapsed - static_cast<double>(out.size()))));
        // A read of zero bytes returns 0, which would look like the server's close below, so the
        // loop sleeps until there is room.
        if (room == 0) {
            std::this_thread::sleep_for(5ms);
            continue;
        }
        pollfd p{fd, POLLIN, 0};
        // The short wait brings the loop back to its time check even when the server sends
        // nothing.
        if (poll(&p, 1, 10) != 1)
            continue;
        ssize_t n = read(fd, buf, room);
        if (n <= 0)
            return {out, elapsed};
        out.append(buf, static_cast<size_t>(n));
    }
}

// Sends the text exactly as given, which allows heads that curl would not produce, such as bare
// newlines or an odd Host. MSG_NOSIGNAL keeps a connection that the server has already closed from
// ending the test program. The text for a failed connection matches no status line.
std::string raw_request(const std::string &request, int to_port = port)
{
    int fd = connect_to(to_port);
    if (fd < 0)
        return "no connection";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer = read_all(fd);
    close(fd);
    return answer;
}

// Makes a real connection and drops it without a request, so the server sees one empty client for
// each probe.
bool port_open(int to_port)
{
    int fd = connect_to(to_port);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// Formats the time in UTC, as HTTP dates require, so that it can be compared as text with the
// server's header and sent back unchanged.
std::string http_time(time_t t)
{
    char buf[64];
    struct tm tm;
    gmtime_r(&t, &tm);
    strftime(buf, sizeof buf, "%a, %d %b %Y %T GMT", &tm);
    return buf;
}

// Must agree with the password that SetUp stores. The login test also compares this pointer
// itself, so its table has to use the constant and not an equal literal.
const char *const right_login = "admin:1234";

// Each test gets its own root, store and network. Members are destroyed in reverse order, so
// `root`, on whose files the others rely, goes last.
class WebServer : public ::testing::Test {
protected:
    harness::Root root{true};
    harness::Process supd;
    harness::Process web;
    std::unique_ptr<harness::InRoot> in_root;

    void SetUp() override
    {
        // Comes first because child processes inherit the namespace: both daemons then use fixed
        // ports without meeting those of other tests. A skip here also keeps the test body from
        // running.
        if (!harness::enter_network_namespace())
            GTEST_SKIP() << "no network namespace";
        // Copies the test site file by file under its relative path, so that tests can add to or
        // change it without touching the source tree.
        for (const auto &entry : fs::recursive_directory_iterator(harness::source_path("webcfgd/tests/data/site")))
            if (entry.is_regular_file())
                root.write_file("/www/" + fs::relative(entry.path(), harness::source_path("webcfgd/tests/data/site")).string(),
                                read_text(entry.path()));
        root.write_file("/etc/webtest.def", read_text(harness::source_path("webcfgd/tests/data/webtest.def")));
        // Keeps the root's own definitions and appends an include of the test's. Both files are in
        // place before supd starts.
        root.write_file("/etc/syscfg.def", root.read_file("/etc/syscfg.def") + "%include /etc/webtest.def\n");
        supd = root.start({"supd"});
        // supd is up only when its socket exists; the setsyscfg call below would have no server
        // before that.
        ASSERT_TRUE(root.wait_for("/tmp/.syscfg-server"));
        // Made before the first setsyscfg call in this process, which is to reach this root's
        // store and not that of the machine.
        in_root = std::make_unique<harness::InRoot>(root);
        ASSERT_EQ(setsyscfg("ADMIN_PASSWORD", "1234"), 0);
    }

    // Reads bytes unchanged, blanks and line ends included, as the exact body comparisons need. A
    // file that cannot be opened gives an empty string, not an error.
    static std::string read_text(const fs::path &path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // webcfgd on `to_port` with the phone's site; true once it listens.
    bool start_web(std::vector<std::string> extra = {}, std::vector<std::string> env = {}, int to_port = port)
    {
        // `extra` goes last, so a test can give an option a second time and have its own value
        // count, as the one with `-i index.html` does.
        std::vector<std::string> argv = {"webcfgd", "-p", std::to_string(to_port), "-r", "/www", "-i",
                                         "/www/cgi-bin/index.csp"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        // The assignment replaces the process held so far. A test that wants two servers has to
        // move the first one out of `web` beforehand.
        web = root.start(argv, env);
        // Listening is detected by connecting, so the server has already had at least one empty
        // connection when a test begins.
        return harness::eventually([&] { return port_open(to_port); });
    }

    std::string log() const { return root.read_file("/tmp/log/webcfgd.test.log"); }
};

TEST_F(WebServer, StaticFilesRedirectsAndMissingPages)
{
    ASSERT_TRUE(start_web());
    struct stat st;
    // Size and time are taken from the copy in the root, because the copying gives the file a new
    // modification time on each run.
    ASSERT_EQ(stat(root.at("/www/static/style.css").c_str(), &st), 0);
    std::string css = curl("", port, "/static/style.css");
    EXPECT_EQ(status_line(css), "HTTP/1.0 200 OK");
    EXPECT_EQ(header(css, "Content-Type"), "text/css");
    EXPECT_EQ(header(css, "Content-Length"), std::to_string(st.st_size));
    EXPECT_EQ(header(css, "Last-Modified"), http_time(st.st_mtime));
    EXPECT_EQ(header(css, "Connection"), "close");
    EXPECT_EQ(body(css), root.read_file("/www/static/style.css"));

    // Sends back exactly the time the server reported, the boundary case: a file that is not newer
    // than that counts as unchanged.
    std::string again = curl("-H 'If-Modified-Since: " + http_time(st.st_mtime) + "'", port, "/static/style.css");
    EXPECT_EQ(status_line(again), "HTTP/1.0 304 Not Modified");
    EXPECT_EQ(body(again), "");

    // The plain root and /index.html both lead to the configured index page, by header and again
    // by a refresh tag in the body.
    for (const char *path : {"/", "/index.html"}) {
        std::string r = curl("", port, path);
        EXPECT_EQ(status_line(r), "HTTP/1.0 303 See Other") << path;
        EXPECT_EQ(header(r, "Location"), "http://127.0.0.1:8088/cgi-bin/index.csp") << path;
        EXPECT_NE(body(r).find("<META HTTP-EQUIV=\"refresh\" CONTENT=\"0; URL=http://127.0.0.1:8088/cgi-bin/index.csp\">"),
                  std::string::npos);
    }
    // The redirect repeats the Host of the request when it has the form of a host with an optional
    // port. A value with a slash or a blank, or no Host at all, makes the server use the address
    // it was reached at.
    const struct {
        const char *request, *location;
    } redirects[] = {
        {"GET / HTTP/1.0\n\n", "http://127.0.0.1:8088/cgi-bin/index.csp"},
        {"GET / HTTP/1.0\nHost: phone.example:8088\n\n", "http://phone.example:8088/cgi-bin/index.csp"},
        {"GET / HTTP/1.0\nHost: evil.example/x?\n\n", "http://127.0.0.1:8088/cgi-bin/index.csp"},
        {"GET / HTTP/1.0\nHost: a b\n\n", "http://127.0.0.1:8088/cgi-bin/index.csp"},
    };
    for (const auto &r : redirects)
        EXPECT_EQ(header(raw_request(r.request), "Location"), r.location) << r.request;

    // The length is that of the file although no body follows, as it would be for GET.
    std::string head_only = raw_request("HEAD /static/style.css HTTP/1.0\r\n\r\n");
    EXPECT_EQ(status_line(head_only), "HTTP/1.0 200 OK");
    EXPECT_EQ(header(head_only, "Content-Length"), std::to_string(st.st_size));
    EXPECT_EQ(body(head_only), "") << "HEAD sends the head alone";
    EXPECT_EQ(header(curl("", port, "/static/missing.png"), "Content-Type"), "text/html") << "a 404 is a page";

    std::string missing = curl("", port, "/nothing/here");
    EXPECT_EQ(status_line(missing), "HTTP/1.0 404 Not Found");
    EXPECT_EQ(body(missing), "<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD>\n"
                             "<BODY><H1>The request URL was not found!</H1>\n</BODY></HTML>\n");
    EXPECT_NE(log().find("127.0.0.1 - - ["), std::string::npos) << "access log";
    // The path is logged as requested, with method and status, and without a page name in its
    // place.
    EXPECT_NE(log().find("] GET \"/nothing/here\" 404 "), std::string::npos) << log();
}

// The page stores its `v` and echoes it, so PAGE_VALUE tells which request ran it last. The
// refused logins after the right one matter most: if one of them ran the page, it would overwrite
// `good`.
TEST_F(WebServer, PagesRunOnlyAfterTheAdministratorsLogin)
{
    ASSERT_TRUE(start_web());
    EXPECT_EQ(status_line(curl("", port, "/static/style.css")), "HTTP/1.0 200 OK") << "static files stay public";
    // The password is compared as text. Both 0x4d2 (4 * 256 + 13 * 16 + 2 = 1234) and +1234 have
    // the value of the right one and must still fail. The right login has to stay near the top,
    // since five failures lock the address out.
    const struct {
        const char *login;  // nullptr: none
        const char *status;
    } cases[] = {
        {nullptr, "HTTP/1.0 401 Please Authenticate"},
        {"admin:wrong", "HTTP/1.0 401 Please Authenticate"},
        {"admin:", "HTTP/1.0 401 Please Authenticate"},
        {"admin:+1234", "HTTP/1.0 401 Please Authenticate"},
        {right_login, "HTTP/1.0 200 OK"},
        {"admin:0x4d2", "HTTP/1.0 401 Please Authenticate"},
        {"admin:1234 ", "HTTP/1.0 401 Please Authenticate"},
        {"root:1234", "HTTP/1.0 401 Please Authenticate"},
    };
    int n = 0;
    for (const auto &c : cases) {
        // Each refused request carries a value of its own, so a failure would name the case that
        // got through.
        std::string v = c.login == right_login ? "good" : "bad" + std::to_string(n++);
        std::string r = curl(c.login ? std::string("-u '") + c.login + "'" : "", port, "/cgi-bin/save.csp?v=" + v);
        EXPECT_EQ(status_line(r), c.status) << (c.login ? c.login : "no login");
        if (std::string(c.status).find("401") != std::string::npos) {
            EXPECT_EQ(header(r, "WWW-Authenticate"), "Basic realm=\"Login\"");
            EXPECT_NE(body(r).find("<TITLE>401 Please Authenticate</TITLE>"), std::string::npos) << r;
        } else {
            EXPECT_EQ(body(r), "saved good\n");
        }
    }
    EXPECT_STREQ(getsyscfg("PAGE_VALUE"), "good") << "no refused request ran the page";

    // The stored password is now empty and the login sends an empty one: the two are equal, and
    // the request must be refused all the same.
    ASSERT_EQ(setsyscfg("ADMIN_PASSWORD", ""), 0);
    EXPECT_EQ(status_line(curl("-u admin:", port, "/cgi-bin/save.csp?v=empty")), "HTTP/1.0 401 Please Authenticate")
        << "an empty password admits nobody";
    EXPECT_STREQ(getsyscfg("PAGE_VALUE"), "good");
    EXPECT_EQ(log().find("1234"), std::string::npos) << "no password in the log";
}

TEST_F(WebServer, FiveFailedLoginsLockTheAddressOutForAMinute)
{
    // A minute passes in 6 s.
    ASSERT_TRUE(start_web({}, {"PHONE_CLOCK_SCALE=10"}));
    // Exactly five failures, each asserted, since with fewer the lock would not set in and the
    // next check would mean nothing.
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(status_line(curl("-u admin:bad", port, "/cgi-bin/save.csp?v=bad")), "HTTP/1.0 401 Please Authenticate");
    // Taken after the fifth failure has been answered, so the measured wait starts slightly later
    // than the lock itself.
    auto locked = std::chrono::steady_clock::now();
    EXPECT_EQ(status_line(curl(std::string("-u ") + right_login, port, "/cgi-bin/save.csp?v=early")),
              "HTTP/1.0 401 Please Authenticate")
        << "the sixth attempt is refused even with the right password";
    // Keeps asking with the right password while the lock lasts. As it succeeds in the end,
    // attempts made during the lock do not start the minute again. Each attempt uses `late`, which
    // tells its run from the early one.
    ASSERT_TRUE(harness::eventually(
        [&] { return status_line(curl(std::string("-u ") + right_login, port, "/cgi-bin/save.csp?v=late")) == "HTTP/1.0 200 OK"; },
        20000ms));
    auto waited = std::chrono::steady_clock::now() - locked;
    // The minute is 6 s at this scale; half a second is allowed for the late start of the
    // measurement.
    EXPECT_GE(waited, 5500ms) << "the lock held for the minute";
    EXPECT_STREQ(getsyscfg("PAGE_VALUE"), "late");
}

// The query's %3Cb%3E is <b>, so the page has markup in a value to deal with. The body is compared
// byte for byte with golden.out, which has to be renewed whenever the page or its output changes.
TEST_F(WebServer, GoldenPageWithQuery)
{
    ASSERT_TRUE(start_web());
    std::string r = curl(std::string("-u ") + right_login, port, "/cgi-bin/golden.csp?name=%3Cb%3E&n=3");
    EXPECT_EQ(status_line(r), "HTTP/1.0 200 OK");
    EXPECT_EQ(header(r, "Cache-Control"), "no-cache, no-store") << "pages behind the login are not kept";
    EXPECT_EQ(header(r, "X-Frame-Options"), "DENY") << "nor framed by another site";
    EXPECT_EQ(header(r, "Content-Length"), "") << "page output has no known length";
    EXPECT_EQ(body(r), read_text(harness::source_path("webcfgd/tests/data/golden.out")));
}

TEST_F(WebServer, LocalOnlyDirectoriesAnswerOnlyTheLoopbackAddress)
{
    ASSERT_TRUE(start_web());
    std::string own = curl("", port, "/pages/last_callout.txt");
    EXPECT_EQ(status_line(own), "HTTP/1.0 200 OK");
    EXPECT_EQ(body(own), "\n");
    EXPECT_EQ(status_line(curl("--interface 127.0.0.2", port, "/pages/last_callout.txt")), "HTTP/1.0 404 Not Found");

    // A localonly value other than yes or no registers nothing; a static
    // local-only directory sends its files as they are.
    root.write_file("/etc/odd-site.conf", "/odd/ type=dynamic localonly=Yes\n/cgi-bin/ type=dynamic localonly=no\n"
                                          "/own/ type=static localonly=yes\n");
    root.write_file("/www/odd/x.csp", "odd page\n");
    root.write_file("/www/own/x.css", "$(1 + 1) <%exit>\n");
    // Keeps the first server running on its port while `web` takes the second, which therefore
    // listens on 8089.
    harness::Process first = std::move(web);
    ASSERT_TRUE(start_web({"-c", "/etc/odd-site.conf"}, {}, 8089));
    // The directory was not registered at all, so its page is refused to both addresses, the
    // phone's own included.
    EXPECT_EQ(status_line(curl("--interface 127.0.0.2", 8089, "/odd/x.csp")), "HTTP/1.0 404 Not Found");
    EXPECT_EQ(status_line(curl("", 8089, "/odd/x.csp")), "HTTP/1.0 404 Not Found");
    std::string own_file = curl("", 8089, "/own/x.css");
    EXPECT_EQ(body(own_file), "$(1 + 1) <%exit>\n") << "not run as a page";
    EXPECT_EQ(header(own_file, "Content-Type"), "text/css");
    EXPECT_EQ(status_line(curl("--interface 127.0.0.2", 8089, "/own/x.css")), "HTTP/1.0 404 Not Found");
    // The value is compared with its case: `Yes` is neither yes nor no.
    EXPECT_NE(log().find("bad localonly value, directory not added: Yes"), std::string::npos) << log();
}

// Every page that the phone's programs open lies in a folder of /pages:
// the shipped site file names each folder, so all of them answer the
// phone's own address, the lists filled from the record database.
TEST_F(WebServer, ShippedPagesAnswerFromEveryFolder)
{
    // Some of the pages build their lists from the record database, so it must be up before they
    // are asked for.
    harness::Process mdbd = root.start({"mdbd", harness::source_path("tests/tests/data/records.table")});
    ASSERT_TRUE(root.wait_for("/tmp/mdb.str"));
    ASSERT_TRUE(start_web());
    // The walk goes over the source tree, so a page added there later is tested without a change
    // here. Its folder has to be named in the site file, or the request fails.
    const fs::path pages = harness::source_path("rootfs/www/pages");
    int folders = 0;
    for (const auto &entry : fs::recursive_directory_iterator(pages)) {
        // Adds 1 for a directory and 0 for a file; only files are requested.
        folders += entry.is_directory();
        if (!entry.is_regular_file())
            continue;
        std::string path = "/pages/" + fs::relative(entry.path(), pages).string();
        EXPECT_EQ(status_line(curl("", port, path)), "HTTP/1.0 200 OK") << path;
    }
    // Guards against a walk that finds little or nothing, in which case the loop above would pass
    // without checking much.
    EXPECT_GE(folders, 4);
    // A 200 alone could hide an empty list, so one known record is looked for in each. Markers
    // that begin with < must arrive escaped, as in &lt;MAlice Smith.
    const struct {
        const char *path, *holds;
    } lists[] = {
        {"/pages/phonebook/phonebook.xml", "<item id=\"entry\" href=\"/pages/phonebook/phone-list.xml\">Bob</item>"},
        {"/pages/phonebook/phone-list.xml?entry=1", "<text>&lt;MAlice Smith</text>"},
        {"/pages/record/received-calls.xml", "<text>&lt;S22:13 1002 Bob</text>"},
        {"/pages/record/outgoing-calls2.xml", ">1001 Alice Smith</item>"},
    };
    for (const auto &l : lists)
        EXPECT_NE(body(curl("", port, l.path)).find(l.holds), std::string::npos) << l.path;
    EXPECT_EQ(status_line(curl("--interface 127.0.0.2", port, "/pages/record/record.xml")), "HTTP/1.0 404 Not Found");
}

// /index.html normally redirects to the index page. When it is that page itself, the redirect
// would lead a browser round in a circle, so the file has to be sent.
TEST_F(WebServer, TheDefaultIndexIsSentRatherThanRedirectedToItself)
{
    root.write_file("/www/index.html", "<P>index</P>\n");
    ASSERT_TRUE(start_web({"-i", "index.html"}));
    EXPECT_EQ(header(curl("", port, "/"), "Location"), "http://127.0.0.1:8088/index.html");
    std::string index = curl("", port, "/index.html");
    EXPECT_EQ(status_line(index), "HTTP/1.0 200 OK");
    EXPECT_EQ(body(index), "<P>index</P>\n");
}

TEST_F(WebServer, UsageAndExitCodes)
{
    // Holds port 8090 on all addresses, so that the server's bind fails with `Address already in
    // use`. It must stay open until the last case is done.
    int busy = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(8090);
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(busy, 1), 0);
    const std::string long_name(130, 'd');
    // The directory really exists, so the server can object just to the length of its name and not
    // to its absence.
    fs::create_directories(root.at("/" + long_name));
    // An exit status keeps eight bits, so 255 is what a program ending with -1 shows. The long
    // page name of 200 characters is refused before any look for such a file.
    const struct {
        std::vector<std::string> argv;
        int status;
        const char *message;
    } cases[] = {
        {{"webcfgd", "-x"}, 1, "usage: [-h <host IP>] [ -p <port >] [-r <document root>]\n\nHTTP core version 1.3\n\n"},
        {{"webcfgd", "-p"}, 1, "\nHTTP core version 1.3\n\n"},
        {{"webcfgd", "-r", "/no/such/dir"}, 255, "web base dir not exist: "},
        {{"webcfgd", "-r", "/" + long_name}, 255, "web base dir too long: "},
        {{"webcfgd", "-r", "/www", "-i", std::string(200, 'p')}, 255, "default page too long: "},
        {{"webcfgd", "-r", "/www", "-p", "8090"}, 1, "Can't create server: Address already in use"},
        {{"webcfgd", "-r", "/www", "-h", "1.2.3.999", "-p", "8091"}, 1, "Can't create server"},
    };
    int n = 0;
    for (const auto &c : cases) {
        // A name for each case gives each run a log of its own; otherwise a message could come
        // from an earlier one.
        std::string name = "usage" + std::to_string(n++);
        harness::Process p = root.start(c.argv, {}, name);
        // wait() gives the raw status, so a program killed by a signal has to be ruled out before
        // the exit code is taken from it.
        int status = p.wait(10000ms);
        ASSERT_TRUE(WIFEXITED(status)) << c.argv.back();
        EXPECT_EQ(WEXITSTATUS(status), c.status) << c.argv.back();
        std::string out = root.read_file("/tmp/log/" + name + ".test.log");
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
    close(busy);
}

TEST_F(WebServer, PathsStayInsideTheDocumentRoot)
{
    // The targets really exist in the test's root and carry a marker, so a 404 means a refusal and
    // not an absent file.
    root.write_file("/etc/passwd", "marker-outside\n");
    root.write_file("/outside/x", "marker-outside\n");
    ASSERT_EQ(symlink(root.at("/outside/x").c_str(), root.at("/www/static/link.txt").c_str()), 0);
    // Opening this fifo would wait for a writer, so the server has to look at the file type first.
    ASSERT_EQ(mkfifo(root.at("/www/static/fifo.txt").c_str(), 0600), 0);
    ASSERT_EQ(symlink(root.at("/outside/x").c_str(), root.at("/www/cgi-bin/link.csp").c_str()), 0);
    ASSERT_TRUE(start_web());
    // Without --path-as-is curl would resolve the dots itself and the server would not see them.
    // The last path has them as %2e, which checks that paths are judged after decoding. The login
    // is given so that the page paths are not just answered with 401.
    for (const char *path : {"/static/../../etc/passwd", "/static/..", "/static/.", "//etc/passwd", "/static/link.txt",
                             "/static/fifo.txt", "/cgi-bin/../../outside/x", "/static/%2e%2e/%2e%2e/etc/passwd"}) {
        std::string r = curl("--path-as-is -u " + std::string(right_login), port, path);
        EXPECT_EQ(status_line(r), "HTTP/1.0 404 Not Found") << path;
        EXPECT_EQ(r.find("marker-outside"), std::string::npos) << path;
    }
    // A link inside the page folder that leads outside: following it would run a foreign file as a
    // page.
    std::string r = curl("-u " + std::string(right_login), port, "/cgi-bin/link.csp");
    EXPECT_EQ(status_line(r), "HTTP/1.0 404 Not Found") << "a page outside the root does not run";
    EXPECT_EQ(status_line(curl("", port, "/static/style.css")), "HTTP/1.0 200 OK") << "the fifo blocked nothing";
}

TEST_F(WebServer, BadRequestsAreRefusedBeforeAnyPageRuns)
{
    ASSERT_TRUE(start_web());
    std::string put = curl("-X PUT", port, "/static/style.css");
    EXPECT_EQ(status_line(put), "HTTP/1.0 501 Not Implemented");
    EXPECT_EQ(body(put), "\n<B>ERROR : Method Not Implemented</B>\n\nPUT");
    // One header line of 20000 characters, against the limit for a single line.
    EXPECT_EQ(status_line(curl("-H 'X-Long: " + std::string(20000, 'a') + "'", port, "/static/style.css")),
              "HTTP/1.0 400 Bad Request");
    std::string big_head;
    // Forty lines of about 1000 characters each, none long by itself: here it is the head as a
    // whole that is too large.
    for (int i = 0; i < 40; i++)
        big_head += " -H 'X-F" + std::to_string(i) + ": " + std::string(1000, 'f') + "'";
    EXPECT_EQ(status_line(curl(big_head, port, "/static/style.css")), "HTTP/1.0 400 Bad Request");

    std::string login = std::string(" -u ") + right_login;
    // Two characters and 19998 more make a form of 20000 bytes. It goes through a file, which curl
    // reads by its path outside the root, and --data-binary sends it unchanged.
    std::string form = "v=" + std::string(19998, 'x');
    root.write_file("/tmp/form.txt", form);
    EXPECT_EQ(status_line(curl("--data-binary @" + root.at("/tmp/form.txt") + login, port, "/cgi-bin/save.csp")),
              "HTTP/1.0 413 Request Entity Too Large");
    // Announces 64 MiB but sends a few bytes, so the refusal has to come from the announced
    // length; a server that waited for the body would not answer in time.
    std::string huge = raw_request("POST /cgi-bin/save.csp HTTP/1.0\nContent-Type: text/plain\nContent-Length: 67108864\n"
                                   "Authorization: Basic YWRtaW46MTIzNA==\n\nv=huge");
    EXPECT_EQ(status_line(huge), "HTTP/1.0 413 Request Entity Too Large");
    // The length has to be plain decimal digits: 0x10 is refused and not read as 16 or 0.
    EXPECT_EQ(status_line(curl("-H 'Content-Length: 0x10'" + login, port, "/cgi-bin/save.csp?v=hex")),
              "HTTP/1.0 400 Bad Request");

    // A form from another site is refused despite the right login, here by its Origin and below by
    // its Referer, which `-e` sets.
    EXPECT_EQ(status_line(curl("-d v=foreign -H 'Origin: http://evil.example'" + login, port, "/cgi-bin/save.csp")),
              "HTTP/1.0 403 Forbidden");
    EXPECT_EQ(status_line(curl("-d v=foreign -e http://evil.example/page" + login, port, "/cgi-bin/save.csp")),
              "HTTP/1.0 403 Forbidden");
    // Checked before the accepted form below, which sets the value.
    EXPECT_STREQ(getsyscfg("PAGE_VALUE"), "") << "no refused request ran the page";
    // The page's own origin, port included, passes, so the check does not simply refuse whatever
    // has an Origin.
    std::string own = curl("-d v=own -H 'Origin: http://127.0.0.1:8088'" + login, port, "/cgi-bin/save.csp");
    EXPECT_EQ(body(own), "saved own\n");
    EXPECT_STREQ(getsyscfg("PAGE_VALUE"), "own");
}

TEST_F(WebServer, SlowClientsAreCutAndOthersAreServed)
{
    // The clock runs 4 times faster: the head's 10 s take 2.5 s, the 3-s
    // read wait 0.75 s; the trickler's byte every 2 s comes every 0.5 s.
    ASSERT_TRUE(start_web({}, {"PHONE_CLOCK_SCALE=4"}));
    // The announced 200 bytes match the trickled body of 2 + 198. At two a second it would take
    // 100 s, so the server has to give up long before it is complete.
    const std::string form = "POST /cgi-bin/save.csp HTTP/1.0\nContent-Type: application/x-www-form-urlencoded\n"
                             "Authorization: Basic YWRtaW46MTIzNA==\nContent-Length: 200\n\n";
    // `head` is sent at once and `trickled` byte by byte. The two limits are upper bounds with
    // room for a loaded machine, not the exact times of the server.
    const struct {
        const char *what;
        std::string head, trickled;
        double cut_by, answered_by;  // seconds of real time
    } cases[] = {
        {"idle connection", "", std::string(1, '\0').substr(1), 2.0, 3.0},
        {"empty lines alone, one every 2 s", "\r\n\r\n", std::string(10, '\n'), 4.5, 1.0},
        {"a byte every 2 s in the head", "", "GET /static/style.css HTTP/1.0\nX-Slow: " + std::string(100, 's'), 4.5, 5.5},
        {"a byte every 2 s in the body", form, "v=" + std::string(198, 'b'), 4.5, 5.5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        double took = -1;
        // The slow client runs in a thread so that the other one can ask while it holds its
        // connection. It writes `took` without a lock, which is sound because the value is read
        // only after the join.
        std::thread slow([&] {
            int fd = connect_to(port);
            if (fd < 0)
                return;
            auto start = std::chrono::steady_clock::now();
            send(fd, c.head.data(), c.head.size(), MSG_NOSIGNAL);
            size_t i = 0;
            for (;;) {
                pollfd p{fd, POLLIN, 0};
                // The wait also sets the pace: with nothing to read it takes 500 ms, then one byte
                // follows, which makes one every 2 s of clock time.
                if (poll(&p, 1, 500) == 1) {
                    char buf[256];
                    // An end of file or an error here is the cut; an answer that arrives before it
                    // is read and dropped.
                    if (::read(fd, buf, sizeof buf) <= 0)
                        break;
                }
                // Ends the thread even if the server never cuts the connection; the time then
                // fails the check below.
                if (std::chrono::steady_clock::now() - start > 15s)
                    break;
                // Once the bytes are used up nothing more is sent and the loop just waits for the
                // cut.
                if (i < c.trickled.size() && send(fd, &c.trickled[i++], 1, MSG_NOSIGNAL) != 1)
                    break;
            }
            took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            close(fd);
        });
        // Gives the slow client time to connect, so that the server has it in hand when the other
        // request comes.
        std::this_thread::sleep_for(100ms);
        auto asked = std::chrono::steady_clock::now();
        std::string other = curl("", port, "/static/style.css");
        double answered = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
        slow.join();
        EXPECT_EQ(status_line(other), "HTTP/1.0 200 OK");
        // `took` is still -1 when the connection failed, and would otherwise pass the upper bound.
        EXPECT_GT(took, 0);
        EXPECT_LT(took, c.cut_by) << "the slow client was cut";
        EXPECT_LT(answered, c.answered_by) << "the other client was held";
    }
    EXPECT_STREQ(getsyscfg("PAGE_VALUE"), "") << "the trickled body did not run the page";
}

// The clock runs twice as fast: its 12 s are 6 s here.
TEST_F(WebServer, AStalledReaderAndTenIdleConnectionsLeaveAnotherClientAnsweredWithin12s)
{
    // Has to equal the scale given to the server below; it turns measured seconds into clock
    // seconds.
    constexpr double scale = 2;
    // 5 MiB are meant to exceed what the socket buffers take, so that the server's sending really
    // comes to a halt.
    root.write_file("/www/static/big.bin", std::string(5 << 20, 'b'));
    ASSERT_TRUE(start_web({}, {"PHONE_CLOCK_SCALE=2"}));
    std::vector<int> idle;
    for (int i = 0; i < 10; i++)
        idle.push_back(connect_to(port));
    // Asks for the large file and reads nothing until the other client has been answered.
    int stalled = connect_to(port);
    std::string get = "GET /static/big.bin HTTP/1.0\r\n\r\n";
    ASSERT_EQ(send(stalled, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
    // Lets the server accept these connections and begin the large answer before the other client
    // comes.
    std::this_thread::sleep_for(200ms);
    auto asked = std::chrono::steady_clock::now();
    std::string other = raw_request("GET /static/style.css HTTP/1.0\r\n\r\n");
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count() * scale;
    EXPECT_EQ(status_line(other), "HTTP/1.0 200 OK");
    EXPECT_LT(waited, 12.0) << "clock seconds";
    // Takes what was already in the buffers when the connection was cut. With the head added a
    // full answer would be larger than the file, so fewer bytes than the file's size mean that it
    // was not completed.
    std::string taken = read_all(stalled, 5000ms);
    EXPECT_TRUE(taken.starts_with("HTTP/1.0 200 OK")) << taken.substr(0, 100);
    EXPECT_LT(taken.size(), 5u << 20) << "the stalled reader was cut";
    close(stalled);
    for (int fd : idle)
        close(fd);
}

// A client that keeps taking the answer is not cut for its waits: it gets
// the whole answer unless that takes more than a minute. Past its time the
// slower one reads what is left at once. The clock runs 8 times as fast.
TEST_F(WebServer, ASteadyReaderIsCutOnlyWhenTheAnswerTakesMoreThanAMinute)
{
    constexpr double scale = 8;
    // 12 MiB at 256 KiB a clock second take 12288 / 256 = 48 s, within the minute; at 40 KiB they
    // would take about 307 s.
    constexpr size_t size = 12 << 20;
    root.write_file("/www/static/big.bin", std::string(size, 'b'));
    ASSERT_TRUE(start_web({}, {"PHONE_CLOCK_SCALE=8"}));
    const struct {
        const char *what;
        double rate;     // bytes per clock second
        bool whole;
    } cases[] = {
        {"12 MiB in 48 s", 256 << 10, true},
        {"40 KiB/s", 40 << 10, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        std::string get = "GET /static/big.bin HTTP/1.0\r\n\r\n";
        ASSERT_EQ(send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
        // The rate is per clock second and therefore multiplied by the scale, while the limit is
        // divided by it: 70 clock seconds are 8.75 s here, enough to pass the minute.
        auto [taken, seconds] = read_at_rate(fd, c.rate * scale, std::chrono::milliseconds(static_cast<int>(70000 / scale)));
        // Empties the buffers without pacing, so that the end of a whole answer is not lost and a
        // cut one comes to its end.
        taken += read_all(fd, 3000ms);
        close(fd);
        EXPECT_TRUE(taken.starts_with("HTTP/1.0 200 OK")) << taken.substr(0, 100);
        EXPECT_EQ(body(taken).size() == size, c.whole) << body(taken).size() << " bytes after " << seconds * scale << " clock s\n" << log();
    }
    std::string cut = "answer not taken: connection cut (the client took too long)";
    EXPECT_NE(log().find(cut), std::string::npos) << log();
    // The first and the last match are the same, so the message was logged once, for the slow
    // reader and not for the quick one.
    EXPECT_EQ(log().find(cut), log().rfind(cut)) << "one answer was cut\n" << log();
}

// A body that keeps above the rate floor still has to be in within a
// minute. The clock runs 10 times as fast; the sender keeps 9000 B/s of
// clock time.
TEST_F(WebServer, ABodyTrickledAboveTheRateFloorIsCutWithinAMinute)
{
    constexpr double scale = 10;
    ASSERT_TRUE(start_web({}, {"PHONE_CLOCK_SCALE=10"}));
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    std::string head = "POST /cgi-bin/upload.csp HTTP/1.0\r\nAuthorization: Basic YWRtaW46MTIzNA==\r\n"
                       "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: 33000000\r\n\r\n"
                       "--XyZ\r\nContent-Disposition: form-data; name=\"image\"; filename=\"a.bin\"\r\n\r\n";
    ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    // 4500 bytes every 50 ms are 90000 a second, or 9000 in a clock second. The announced 33000000
    // bytes would take about an hour of clock time at that pace.
    const std::string piece(4500, 'd');  // every 50 ms
    auto start = std::chrono::steady_clock::now();
    // Stays negative if the server has not ended the connection after 9 s, 90 clock seconds, and
    // then fails the lower bound below.
    double ended = -1;
    std::string answer;
    // Once the server's answer head is in, the client reads it to the end.
    while (ended < 0 && std::chrono::steady_clock::now() - start < 9s) {
        pollfd p{fd, POLLIN, 0};
        bool gone = false;
        // This wait also paces the sending: a piece goes out only when 50 ms have passed with
        // nothing to read.
        if (poll(&p, 1, 50) == 1) {
            char buf[4096];
            ssize_t n = read(fd, buf, sizeof buf);
            gone = n <= 0;
            if (n > 0)
                answer.append(buf, static_cast<size_t>(n));
        } else if (answer.find("\r\n\r\n") == std::string::npos) {
            gone = send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(piece.size());
        }
        if (gone)
            ended = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * scale;
    }
    close(fd);
    // A cut for a low rate would come much earlier than the one for the minute, so the two bounds
    // together tell which rule applied.
    EXPECT_GT(ended, 20.0) << "clock seconds: the body was not cut for its rate\n" << log();
    EXPECT_LT(ended, 70.0) << "clock seconds";
    EXPECT_FALSE(fs::exists(root.at("/tmp/webcfgd/image.bin"))) << "the cut upload stored nothing";
    EXPECT_EQ(status_line(answer), "HTTP/1.0 500 Internal Server Error") << answer;
}

TEST_F(WebServer, FiveHundredConnectionsAtOnceLeaveTheServerServing)
{
    ASSERT_TRUE(start_web());
    std::vector<int> fds;
    // The sockets do not block, so the 500 connects are started without waiting for one another;
    // most results are not known yet when connect() returns.
    for (int i = 0; i < 500; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        fds.push_back(fd);
    }
    const std::string request = "GET /static/style.css HTTP/1.0\n\n";
    // Each connection sends its request once it is up (within 5 s).
    std::vector<pollfd> waiting;
    // A socket becomes writable when its connection is up, so POLLOUT stands for the end of the
    // connect. It also shows for a failed one, where the send then fails and is not counted.
    for (int fd : fds)
        waiting.push_back({fd, POLLOUT, 0});
    int sent = 0;
    auto until = std::chrono::steady_clock::now() + 5s;
    while (sent < static_cast<int>(fds.size()) && std::chrono::steady_clock::now() < until) {
        if (poll(waiting.data(), waiting.size(), 500) <= 0)
            continue;
        for (pollfd &p : waiting) {
            if (p.fd >= 0 && (p.revents & POLLOUT)) {
                if (send(p.fd, request.data(), request.size(), MSG_NOSIGNAL) > 0)
                    sent++;
                // Turns the descriptor negative. The extra 1 is for descriptor 0, whose negation
                // would still be 0; 7 becomes -8. The real number remains in `fds` for the closing
                // later.
                p.fd = -p.fd - 1;  // poll passes over it from now on
            }
        }
    }
    // A loose bound: the system may drop or delay connections in such a burst. The test is about
    // the server outliving it, not about serving all of them.
    EXPECT_GT(sent, 100);
    // Half go away without reading; the server answers the rest in turn.
    std::vector<pollfd> reading;
    for (size_t i = 0; i < fds.size(); i++) {
        // Closing with the answer unread makes the server write to clients that are gone.
        if (i % 2 == 0)
            close(fds[i]);
        else
            reading.push_back({fds[i], POLLIN, 0});
    }
    int answered = 0, ended = 0;
    until = std::chrono::steady_clock::now() + 10s;
    while (ended < static_cast<int>(reading.size()) && std::chrono::steady_clock::now() < until) {
        if (poll(reading.data(), reading.size(), 500) <= 0)
            continue;
        for (pollfd &p : reading) {
            // Passes over connections that are done, and takes hang-ups and errors too, or a
            // connection the server dropped would not be counted as ended.
            if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            ssize_t n = ::read(p.fd, buf, sizeof buf);
            // Just the first piece can hold the status line, so a connection counts once at most.
            if (n > 0 && std::string_view(buf, static_cast<size_t>(n)).starts_with("HTTP/1.0 200 OK"))
                answered++;
            // Drains what is there now. The sockets do not block, so the loop ends at the close or
            // when nothing more is waiting, and the connection is then given up.
            while (n > 0)
                n = ::read(p.fd, buf, sizeof buf);
            close(p.fd);
            p.fd = -1;
            ended++;
        }
    }
    // Closes those that had not ended when the 10 s ran out; the finished ones are already -1.
    for (pollfd &p : reading)
        if (p.fd >= 0)
            close(p.fd);
    EXPECT_GT(answered, 50);
    // Writing to a closed connection raises SIGPIPE, which ends a program that does not handle it,
    // so the process itself is checked before the last request.
    EXPECT_TRUE(web.running());
    EXPECT_EQ(status_line(curl("", port, "/static/style.css")), "HTTP/1.0 200 OK");
}

// Here supd starts the server with its own settings and not with those of start_web, so this
// checks the service as configured.
TEST_F(WebServer, SupdStartsTheServiceOnPort80)
{
    ASSERT_TRUE(root.wait_for("/tmp/svcctl"));
    {
        // Without O_NONBLOCK, opening a fifo for writing would hang if supd were not reading it;
        // this way the open fails at once.
        int fd = open(root.at("/tmp/svcctl").c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        std::string start = "start webcfgd\n";
        ASSERT_EQ(write(fd, start.data(), start.size()), ssize_t(start.size()));
        close(fd);
    }
    ASSERT_TRUE(harness::eventually([] { return port_open(80); }, 10000ms));
    EXPECT_EQ(status_line(curl("", 80, "/static/style.css")), "HTTP/1.0 200 OK");
    // 80 is the default port of HTTP, so the address in the redirect has none, unlike the 8088 in
    // the other tests.
    EXPECT_EQ(header(raw_request("GET / HTTP/1.0\n\n", 80), "Location"), "http://127.0.0.1/cgi-bin/index.csp");
    std::string page = curl(std::string("-u ") + right_login, 80, "/cgi-bin/index.csp");
    EXPECT_EQ(status_line(page), "HTTP/1.0 200 OK");
    EXPECT_NE(body(page).find("<H1>Phone</H1>"), std::string::npos) << page;

    // The server's sockets are closed on exec, so programs that pages
    // start never hold the port.
    std::string pid = run_output("ss -Hltnp 'sport = :80' | sed -n 's/.*pid=\\([0-9]*\\).*/\\1/p' | head -1");
    // Cuts the newline off. For an empty output find_last_not_of gives npos, which becomes 0 when
    // 1 is added, so the string stays empty and the check below reports it.
    pid.erase(pid.find_last_not_of("\n") + 1);
    ASSERT_FALSE(pid.empty());
    int sockets = 0;
    for (const auto &fd : fs::directory_iterator("/proc/" + pid + "/fd")) {
        // A descriptor can be closed while the directory is read. The error code makes the link
        // come back empty then, and it is skipped without an exception.
        std::error_code ec;
        if (fs::read_symlink(fd.path(), ec).string().starts_with("socket:")) {
            std::string info = read_text("/proc/" + pid + "/fdinfo/" + fd.path().filename().string());
            // The flags in fdinfo are octal, hence the base 8; the 6 is the length of `flags:`,
            // and stoul skips the blanks after it.
            unsigned long flags = std::stoul(info.substr(info.find("flags:") + 6), nullptr, 8);
            EXPECT_TRUE(flags & O_CLOEXEC) << info;
            sockets++;
        }
    }
    // Without a socket found the loop would have checked nothing; the listening one at least has
    // to be there.
    EXPECT_GE(sockets, 1);
}

} // namespace
