// The HTTP core: request reading, variables, credentials, refusals, path
// clean-up, answers and the login check.
#include "web_test.h"

#include "clock.h"
#include "harness.h"

#include <map>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

using Values = std::map<std::string, std::vector<std::string>>;

// Repeated names hang together through nextValue, in the order they were sent. An unknown name
// gives an empty vector, which is how a row states that a variable must not exist.
std::vector<std::string> values_of(httpd_server *server, const std::string &name)
{
    std::vector<std::string> out;
    for (httpd_var *v = httpdGetVariableByName(server, name.c_str()); v; v = v->nextValue)
        out.push_back(v->value);
    return out;
}

// Only the names listed in `vars` are looked up, so an additional variable goes unnoticed unless a
// row lists it with no values. The members after `vars` have defaults that describe a request
// without credentials, Host or date.
struct RequestCase {
    const char *what;
    std::string raw;
    std::string path;
    Values vars;
    std::string user = "", password = "";
    bool credentials = false;
    std::string host = "", if_modified = "";
};

TEST(HttpCoreRequest, HeadersVariablesAndCredentialsAreRead)
{
    // Decoding turns "+" into a blank and "%21" into "!", while incomplete or invalid escapes such
    // as "%4" and "%zz" stay as they are. The form lengths are exact: "user.name=joe&z=%4" has 13
    // + 1 + 4 = 18 bytes, so a changed body needs a new Content-Length.
    const RequestCase cases[] = {
        {"query with repeated names and decoding", "GET /cgi/a.csp?x=1&y=a+b%21&x=2 HTTP/1.0\n\n", "/cgi/a.csp",
         {{"x", {"1", "2"}}, {"y", {"a b!"}}}},
        {"form field with a dot",
         "POST /f HTTP/1.0\nContent-Type: application/x-www-form-urlencoded\nContent-Length: 18\n\nuser.name=joe&z=%4", "/f",
         {{"user_dot_name", {"joe"}}, {"z", {"%4"}}}},
        {"Content-Length without a blank", "POST /f HTTP/1.0\nContent-Type: application/x-www-form-urlencoded\nContent-Length:13\n\na=12345678901",
         "/f", {{"a", {"12345678901"}}}},
        {"cookies, blanks dropped from names", "GET /c HTTP/1.0\nCookie: a=1; b=2\n\n", "/c", {{"a", {"1"}}, {"b", {"2"}}}},
        {"a cookie piece without '=' ends the cookie", "GET /c HTTP/1.0\nCookie: a=1; b; c=3\n\n", "/c", {{"a", {"1"}}, {"c", {}}}},
        {"piece without '=' and empty query", "GET /q?flag&n=%zz HTTP/1.0\n\n", "/q", {{"flag", {""}}, {"n", {"%zz"}}}},
        {"an empty query is one variable with an empty name", "GET /q? HTTP/1.0\n\n", "/q", {{"", {""}}}},
        {"names hold 49 characters", "GET /q?" + std::string(60, 'n') + "=1 HTTP/1.0\n\n", "/q", {{std::string(49, 'n'), {"1"}}}},
        {"the query keeps its slashes", "GET /a/../b?u=http://h//x/../y HTTP/1.0\n\n", "/b", {{"u", {"http://h//x/../y"}}}},
        {"Basic user and password", "GET / HTTP/1.0\nAuthorization: Basic YWUkaM59x0YpbvG0\n\n", "/", {}, "admin", "secret", true},
        {"Basic \"user:\"", "GET / HTTP/1.0\nAuthorization: Basic YWRtaW46\n\n", "/", {}, "admin", "", true},
        {"Basic without ':'", "GET / HTTP/1.0\nAuthorization: Basic YWRtaW4=\n\n", "/", {}, "admin", "", true},
        {"Base64 skips other bytes", "GET / HTTP/1.0\nAuthorization: Basic YW*Rt aW46c2V!jcmV0\n\n", "/", {}, "admin", "secret", true},
        {"other schemes carry no credentials", "GET / HTTP/1.0\nAuthorization: Digest YWRtaW46\n\n", "/", {}, "", "", false},
        {"lower-case method, CR dropped, header names in any case",
         "get /x HTTP/1.0\r\nhOsT: phone:80\r\nIf-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT; length=3\r\n\r\n",
         "/x", {}, "", "", false, "phone:80", "Sat, 01 Jan 2000 00:00:00 GMT"},
        {"the path is cleaned", "GET /a//b/./c HTTP/1.0\n\n", "/a/b/c", {}},
        {"HEAD, no version, an empty line before", "\r\nHEAD /h?x=1\n\n", "/h", {{"x", {"1"}}}},
        {"no request line", "", "", {}},
    };
    for (const RequestCase &c : cases) {
        SCOPED_TRACE(c.what);
        // A connection of its own for each row keeps variables and credentials of one request out
        // of the next.
        webtest::Connection conn;
        conn.send_request(c.raw);
        EXPECT_EQ(httpdReadRequest(conn.server), 0);
        const httpd_request &req = conn.server->request;
        EXPECT_EQ(req.path, c.path);
        for (const auto &[name, values] : c.vars)
            EXPECT_EQ(values_of(conn.server, name), values) << name;
        EXPECT_EQ(req.authUser, c.user);
        EXPECT_EQ(req.authPassword, c.password);
        // The length tells an empty password that was sent from no credentials at all; the texts
        // alone could not, as both leave the password empty.
        EXPECT_EQ(req.authLength > 0, c.credentials);
        EXPECT_EQ(req.host, c.host);
        EXPECT_EQ(req.ifModified, c.if_modified);
        EXPECT_EQ(conn.answer(), "") << "a readable request is not answered yet";
    }
}

TEST(HttpCoreRequest, BadRequestsAreAnsweredAndNotDispatched)
{
    // The text stops before the empty line that ends the head, so that a row can add its own
    // headers.
    const std::string form = "POST /f HTTP/1.0\nContent-Type: application/x-www-form-urlencoded\n";
    std::string big_head = "GET / HTTP/1.0\n";
    // Each line has 10 + 1000 + 1 = 1011 bytes, 40440 in all. No single line comes near the 20000
    // characters of the long-header row, so it is the sum that is refused here.
    for (int i = 0; i < 40; i++)
        big_head += "X-Filler: " + std::string(1000, 'f') + "\n";
    // The row with the NUL gives its length, 37, because a string built from the bare literal
    // would end at the NUL after 21 characters. The 64 MiB row sends no body at all: the declared
    // length is enough for the refusal. An empty `body` means that the answer's body is not
    // compared.
    const struct {
        const char *what;
        std::string raw, status, body;
    } cases[] = {
        {"unsupported method", "PUT / HTTP/1.0\n\n", "HTTP/1.0 501 Not Implemented",
         "\n<B>ERROR : Method Not Implemented</B>\n\nPUT"},
        {"a 20000-character header", "GET / HTTP/1.0\nX-Long: " + std::string(20000, 'a') + "\n\n", "HTTP/1.0 400 Bad Request", ""},
        {"a 40 KiB head", big_head + "\n", "HTTP/1.0 400 Bad Request", ""},
        {"signed Content-Length", "POST / HTTP/1.0\nContent-Length: +5\n\nabcde", "HTTP/1.0 400 Bad Request", ""},
        {"hexadecimal Content-Length", "POST / HTTP/1.0\nContent-Length: 0x10\n\n", "HTTP/1.0 400 Bad Request", ""},
        {"negative Content-Length", "POST / HTTP/1.0\nContent-Length: -1\n\n", "HTTP/1.0 400 Bad Request", ""},
        {"two Content-Lengths", "POST / HTTP/1.0\nContent-Length: 1\nContent-Length: 2\n\nab", "HTTP/1.0 400 Bad Request", ""},
        {"a 20000-byte form", form + "Content-Length: 20000\n\n" + std::string(20000, 'a'), "HTTP/1.0 413 Request Entity Too Large", ""},
        {"a 64 MiB body", "POST /up HTTP/1.0\nContent-Type: text/plain\nContent-Length: 67108864\n\n",
         "HTTP/1.0 413 Request Entity Too Large", ""},
        {"a method glued to a sign", "GET= /static/style.css HTTP/1.0\n\n", "HTTP/1.0 400 Bad Request", ""},
        {"a NUL in the path", std::string("GET /static/style.css\0.png HTTP/1.0\n\n", 37), "HTTP/1.0 400 Bad Request", ""},
        {"a path without its slash", "GET static/style.css HTTP/1.0\n\n", "HTTP/1.0 400 Bad Request", ""},
        {"a method alone", "GET\n\n", "HTTP/1.0 400 Bad Request", ""},
        {"words after the version", "GET / HTTP/1.0 x\n\n", "HTTP/1.0 400 Bad Request", ""},
        {"a version of another protocol", "GET / HTTX/1.0\n\n", "HTTP/1.0 400 Bad Request", ""},
        {"a chunked body", form + "Transfer-Encoding: chunked\n\n5\r\nTZ=+7\r\n0\r\n\r\n", "HTTP/1.0 411 Length Required", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        webtest::Connection conn;
        conn.send_request(c.raw);
        // The result -1 tells the caller that the request was already answered, so it must not be
        // dispatched.
        EXPECT_EQ(httpdReadRequest(conn.server), -1);
        std::string answer = conn.answer();
        EXPECT_EQ(webtest::status_of(answer), c.status);
        if (!c.body.empty()) {
            EXPECT_EQ(webtest::body_of(answer), c.body);
        }
    }
}

TEST(HttpCoreRequest, OtherBodiesStayUnreadForThePage)
{
    webtest::Connection conn;
    conn.send_request("POST /up HTTP/1.0\nContent-Type: text/plain\nContent-Length: 10\n\nabcdefghij");
    EXPECT_EQ(httpdReadRequest(conn.server), 0);
    EXPECT_EQ(conn.server->request.contentLength, 10);
    // Part of the body may have arrived in the buffer along with the head, so neither count is
    // certain alone. Only their sum must be the full 10 bytes.
    EXPECT_EQ(conn.server->contentRemain + conn.server->readBufRemain, 10);
    // A text/plain body is not parsed into variables, even though the request is a POST.
    EXPECT_EQ(conn.server->variables, nullptr);
}

TEST(HttpCorePath, SanitiserRemovesDotSegmentsWithinTheRoot)
{
    // A ".." at the top stays at the top, so "/../../../x" becomes "/x". `bad` is expected when
    // the path ends in a dot segment: "/static/.." is cleaned to "/" but still reported, while
    // "/a/./b/../c/" is not. Names that merely begin with dots, such as "..b", are kept.
    const struct {
        const char *in, *out;
        bool bad;
    } cases[] = {
        {"/a//b/./c", "/a/b/c", false},
        {"/cgi/../x", "/x", false},
        {"/a/b/../../c", "/c", false},
        {"/static/../../etc/passwd", "/etc/passwd", false},
        {"/../../../x", "/x", false},
        {"//etc/x", "/etc/x", false},
        {"/a/./b/../c/", "/a/c/", false},
        {"/a/.hidden/..b", "/a/.hidden/..b", false},
        {"/static/..", "/", true},
        {"/static/.", "/static/", true},
        {"/..", "/", true},
        {"/", "/", false},
        {"noslash", "noslash", false},
    };
    for (const auto &c : cases) {
        // Starting from the opposite value proves that the function writes the flag in both cases
        // and does not merely leave it alone.
        bool bad = !c.bad;
        EXPECT_EQ(httpd_sanitise_path(c.in, bad), c.out) << c.in;
        EXPECT_EQ(bad, c.bad) << c.in;
    }
}

TEST(HttpCoreAnswer, StatusAndHeaderTextsMustBeOneLine)
{
    // One connection serves all rows, so the accepted headers gather on it and the answer at the
    // end shows whether anything of a refused text got through.
    webtest::Connection conn;
    const struct {
        const char *text;
        int result;
    } cases[] = {
        {"X-One: 1", 0},
        {"X-Two: 2\n", 0},
        {"X-Bad: 1\r\nSet-Cookie: a=b", -1},
        {"X-Bad: 1\nLocation: http://evil/", -1},
        {"X-Bad: \r", -1},
    };
    // Header and status follow the same rule: a single newline at the very end is accepted, while
    // a carriage return, or a newline with text after it, is refused.
    for (const auto &c : cases) {
        EXPECT_EQ(httpdAddHeader(conn.server, c.text), c.result) << c.text;
        EXPECT_EQ(httpdSetResponse(conn.server, c.text), c.result) << c.text;
    }
    EXPECT_EQ(httpdAddHeader(conn.server, std::string(1100, 'h').c_str()), -1) << "headers fit 1024 bytes";
    // The loop left an accepted header text as the status. This call replaces it, which also shows
    // that the last accepted status wins.
    httpdSetResponse(conn.server, "299 Fine");
    httpdOutput(conn.server, "body");
    std::string answer = conn.answer();
    std::string head = webtest::head_of(answer);
    // The 34 characters are 18 for the status line, 9 for the first header and 7 for the start of
    // the second. They show that the headers keep their order and that no empty line slips in
    // between.
    EXPECT_EQ(head.substr(0, 34), "HTTP/1.0 299 Fine\nX-One: 1\nX-Two: ") << answer;
    // Only the end of the head is compared here, so headers between the added ones and these two
    // are left open.
    EXPECT_TRUE(head.ends_with("\nConnection: close\nContent-Type: text/html\n")) << answer;
    EXPECT_EQ(webtest::body_of(answer), "body");
    EXPECT_EQ(answer.find("evil"), std::string::npos);
    EXPECT_EQ(answer.find("Content-Length"), std::string::npos) << "page output has no known length";
}

// Writes the path into the body, so a row sees both which handler ran and what path it was given.
void record_path(httpd_server *server)
{
    httpdPrintf(server, "handler %s", server->request.path.c_str());
}

void other_handler(httpd_server *server)
{
    httpdOutput(server, "other");
}

TEST(HttpCoreDispatch, EntriesFilesAndLinksAnswerAsRegistered)
{
    harness::Root root;
    root.write_file("/www/static/a.txt", "alpha");
    root.write_file("/outside/secret", "marker-outside");
    // The link lies in the served directory but points outside it. Its target holds a marker that
    // no answer may contain, whatever the status.
    ASSERT_EQ(symlink(root.at("/outside/secret").c_str(), root.at("/www/static/link").c_str()), 0);
    // Opening a FIFO for reading normally waits for a writer, so a server that simply opened it
    // would hang here instead of answering 404.
    ASSERT_EQ(mkfifo(root.at("/www/static/fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(root.at("/www/static/dir").c_str(), 0755), 0);
    const struct {
        std::string path;
        std::string status, body;
    } cases[] = {
        {"/", "200 OK", "handler /"},
        {"/index.html", "200 OK", "handler /index.html"},
        {"/other", "404 Not Found", ""},
        {"/c/x", "200 OK", "other"},
        {"/c/sub/x", "404 Not Found", ""},
        {"/static/a.txt", "200 OK", "alpha"},
        {"/static/link", "404 Not Found", ""},
        {"/static/fifo", "404 Not Found", ""},
        {"/static/dir", "404 Not Found", ""},
        {"/static/..", "404 Not Found", ""},
        {"/static/" + std::string(300, 'n'), "404 Not Found", ""},
    };
    // The entries are registered anew for each row because they belong to the connection's server.
    // "/c/x" and "/c/sub/x" show that a wildcard entry covers names directly in its directory, not
    // those further down.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        webtest::Connection conn;
        httpdSetFileBase(conn.server, root.at("/www").c_str());
        httpdAddCContent(conn.server, "/", "index.html", 1, nullptr, record_path);
        httpdAddCWildcardContent(conn.server, "/c", nullptr, record_path);
        httpdAddCWildcardContent(conn.server, "/c", nullptr, other_handler);  // found first
        httpdAddWildcardContent(conn.server, "/static", nullptr, "static");
        conn.send_request("GET " + c.path + " HTTP/1.0\n\n");
        ASSERT_EQ(httpdReadRequest(conn.server), 0);
        httpdProcessRequest(conn.server);
        std::string answer = conn.answer();
        if (c.status.empty()) {
            EXPECT_EQ(answer, "");
            continue;
        }
        EXPECT_EQ(webtest::status_of(answer), "HTTP/1.0 " + c.status);
        // An empty body in a row means that it is not compared here; for a 404 the fixed page is
        // checked below instead.
        if (!c.body.empty()) {
            EXPECT_EQ(webtest::body_of(answer), c.body);
        }
        if (c.status.starts_with("404")) {
            EXPECT_EQ(webtest::body_of(answer), "<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD>\n"
                                                "<BODY><H1>The request URL was not found!</H1>\n</BODY></HTML>\n");
        }
        EXPECT_EQ(answer.find("marker-outside"), std::string::npos);
    }
}

// Compares with fixed texts and reads no settings, so the login tests depend on the core alone.
int admit_secret(const char *user, const char *password)
{
    return std::string(user) == "admin" && std::string(password) == "secret";
}

// Makes one login attempt on a new connection and sums up the outcome as a text: "pass", or the
// status line with " challenge" when the realm is named. As the connection ends with each call,
// failures can only add up if the core keeps them elsewhere. Null credentials leave the
// Authorization line out.
std::string auth_status(const char *credentials, const char *addr = "127.0.0.1")
{
    webtest::Connection conn;
    httpdSetLoginCheck(conn.server, admit_secret);
    // The address is replaced before the request is read, so one process can play several clients.
    strcpy(conn.server->clientAddr, addr);
    conn.send_request(std::string("GET /p HTTP/1.0\n") +
                      (credentials ? std::string("Authorization: Basic ") + credentials + "\n" : "") + "\n");
    EXPECT_EQ(httpdReadRequest(conn.server), 0);
    int ok = httpdAuthenticate(conn.server, "Login");
    std::string answer = conn.answer();
    // An admitted request must not have been answered yet, since the answer is the handler's task;
    // output at this point gives a different text and fails the comparison.
    if (ok)
        return answer.empty() ? "pass" : "pass with an answer";
    return webtest::status_of(answer) +
           (webtest::head_of(answer).find("\nWWW-Authenticate: Basic realm=\"Login\"\n") != std::string::npos ? " challenge" : "");
}

TEST(HttpCoreLogin, FiveFailuresLockTheAddressOutForAMinute)
{
    // With the clock frozen, time moves only by app_clock_advance, in milliseconds, so the minute
    // passes without waiting and the limits can be met exactly.
    app_clock_freeze(true);
    const char *right = "YWUkaM59x0YpbvG0";  // admin:secret
    const char *wrong = "YWRtaW46d3Jvbmc=";  // admin:wrong
    const std::string refused = "HTTP/1.0 401 Please Authenticate challenge";
    EXPECT_EQ(auth_status(nullptr, "10.0.0.1"), refused);
    EXPECT_EQ(auth_status(right, "10.0.0.1"), "pass");
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(auth_status(wrong, "10.0.0.1"), refused) << i;
    // The credentials are the ones that passed before, so the refusal comes from the five failures
    // alone. It looks the same as the answer to a wrong password.
    EXPECT_EQ(auth_status(right, "10.0.0.1"), refused) << "locked out: not even checked";
    EXPECT_EQ(auth_status(right, "10.0.0.2"), "pass") << "other addresses go on";
    // After 59 seconds the lock still holds, and one more second makes 60 and opens it. The
    // attempt refused in between did not prolong it.
    app_clock_advance(59000);
    EXPECT_EQ(auth_status(right, "10.0.0.1"), refused);
    app_clock_advance(1000);
    EXPECT_EQ(auth_status(right, "10.0.0.1"), "pass");

    // Failures spread over more than a minute do not add up.
    for (int i = 0; i < 4; i++)
        auth_status(wrong, "10.0.0.3");
    app_clock_advance(61000);
    for (int i = 0; i < 4; i++)
        auth_status(wrong, "10.0.0.3");
    EXPECT_EQ(auth_status(right, "10.0.0.3"), "pass");
    // The frozen clock would otherwise stay in force for later tests in the same process.
    app_clock_freeze(false);
}

TEST(HttpCoreLogin, WithoutALoginCheckNobodyIsAdmitted)
{
    // These are the credentials that pass in the test above; the only difference is that
    // httpdSetLoginCheck is not called. A server without a check therefore refuses rather than
    // admits.
    webtest::Connection conn;
    conn.send_request("GET /p HTTP/1.0\nAuthorization: Basic YWUkaM59x0YpbvG0\n\n");
    ASSERT_EQ(httpdReadRequest(conn.server), 0);
    EXPECT_EQ(httpdAuthenticate(conn.server, "Login"), 0);
    EXPECT_EQ(webtest::status_of(conn.answer()), "HTTP/1.0 401 Please Authenticate");
}

} // namespace
