// The module "httpd" run as pages: request variables, challenges,
// redirects, body lines, multipart uploads and files sent back.
#include "page_fixture.h"

#include "syscfg.h"

#include <filesystem>

#include <sys/stat.h>

namespace {

using cspmtest::ModulePage;
using cspmtest::Part;

class HttpdModule : public ModulePage {
public:
    // The user and password match the login header below, and LANG "en" has no charset of its own,
    // so pages report iso-8859-1.
    HttpdModule() : ModulePage({{"ADMIN_PASSWORD", "1234"}, {"WEB_USER", "admin"}, {"LANG", "en"}}) {}
};

// Ends with its own line break, so a request needs just one more "\n" after it to close the
// headers.
const char login[] = "Authorization: Basic YWRtaW46MTIzNA==\n";  // admin:1234

TEST_F(HttpdModule, RequestVariablesAndTheResponse)
{
    std::string request = std::string("POST /cgi/x.csp?q=%3Cb%3E HTTP/1.0\nHost: 10.0.0.2:8080\n") + login +
                          "Content-Type: text/plain\nContent-Length: 11\n\nline1\r\nl2\n";
    cspmtest::PageRun r = run("$(httpd.requestMethod)|$(httpd.contentLength)|$(httpd.contentType)|$(httpd.host)|"
                              "$(httpd.requestPath)|$(httpd.authUser)|$(httpd.clientAddr)|[$(httpd.userAgent)]|"
                              "$(httpd.charset)<%local a><%local b><%local c><%call httpd.readLine: a, b, c>"
                              "|$(a)|$(b)|[$(c)]<%output html-safe>|<%call httpd.getVar: q>|<%call httpd.getVar: none>",
                              request);
    // The third readLine variable stays empty because the body has two lines, whose CR LF and LF
    // endings are both removed. The query's %3Cb%3E is decoded to <b> and then escaped by
    // html-safe output. An unknown variable prints nothing and does not fail the page.
    EXPECT_EQ(r.body, "POST|11|text/plain|10.0.0.2:8080|/cgi/x.csp|admin|127.0.0.1|[]|iso-8859-1|line1|l2|[]|&lt;b&gt;|");
    r = run("<%local a><%call httpd.readLine: a>[$(a)]",
            "POST /x HTTP/1.0\nContent-Type: application/x-www-form-urlencoded\nContent-Length: 3\n\na=1");
    // A form body gives readLine nothing, unlike the text/plain body above.
    EXPECT_EQ(r.body, "[]");

    r = run("<%set httpd.contentType := text/plain><%call httpd.setResponse: '202 Accepted'>"
            "<%call httpd.addHeader: 'X-Test: 1'>ok");
    EXPECT_TRUE(r.head.starts_with("HTTP/1.0 202 Accepted\n")) << r.head;
    EXPECT_NE(r.head.find("Content-Type: text/plain\n"), std::string::npos) << r.head;
    EXPECT_NE(r.head.find("X-Test: 1\n"), std::string::npos) << r.head;
    // Header texts with line breaks are refused and fail the page.
    for (const char *page : {"<%call httpd.addHeader: $(h)>", "<%call httpd.setResponse: $(h)>",
                             "<%set httpd.contentType := $(h)>", "<%call httpd.redirect: $(h)>",
                             "<%call httpd.relativeRedirect: $(h)>"}) {
        // The %0d%0a in the query becomes a real CR LF in $(h). If it were copied into the head,
        // the rest would stand there as a Set-Cookie header of its own.
        r = run(page, "GET /p.csp?h=x%0d%0aSet-Cookie:%20a=b HTTP/1.0\n\n");
        EXPECT_EQ(r.result, -1) << page;
        EXPECT_EQ(r.head.find("Set-Cookie"), std::string::npos) << page << r.head;
    }
}

TEST_F(HttpdModule, ChallengesAndRedirects)
{
    cspmtest::PageRun r = run("<%call httpd.authenticate>after");
    // Result 1 marks a page that ended early with a finished response, in contrast to 0 for a full
    // run and -1 for a failure.
    EXPECT_EQ(r.result, 1);
    EXPECT_NE(r.head.find("401"), std::string::npos) << r.head;
    EXPECT_NE(r.head.find("WWW-Authenticate: Basic realm=\"Login\""), std::string::npos) << r.head;
    EXPECT_EQ(r.body.find("after"), std::string::npos);
    r = run("<%call httpd.authenticate: 'Phone'>after",
            "GET /p.csp HTTP/1.0\nAuthorization: Basic YWRtaW46d3Jvbmc=\n\n");  // admin:wrong
    // A wrong password is answered like a missing one, with a new challenge. The operand replaces
    // the default realm "Login".
    EXPECT_EQ(r.result, 1);
    EXPECT_NE(r.head.find("realm=\"Phone\""), std::string::npos) << r.head;
    r = run("<%call httpd.authenticate>after", std::string("GET /p.csp HTTP/1.0\n") + login + "\n");
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.body, "after");
    // Challenges even a correct login, where plain authenticate lets the page go on.
    r = run("<%call httpd.forceAuthenticate>after", std::string("GET /p.csp HTTP/1.0\n") + login + "\n");
    EXPECT_EQ(r.result, 1);
    EXPECT_NE(r.head.find("401"), std::string::npos);

    // The target replaces the last part of the request path, so /cgi/save.csp leads to
    // /cgi/done.csp. The Host header supplies the server part, port included, but one with
    // characters such as "/" or "?" is dropped and the location is the bare path.
    const struct {
        const char *request, *location;
    } cases[] = {
        {"GET /cgi/save.csp HTTP/1.0\nHost: 192.168.1.10\n\n", "http://192.168.1.10/cgi/done.csp"},
        {"GET /save.csp HTTP/1.0\nHost: phone:8080\n\n", "http://phone:8080/done.csp"},
        {"GET /cgi/save.csp HTTP/1.0\nHost: evil/x?\n\n", "/cgi/done.csp"},
    };
    for (const auto &c : cases) {
        r = run("<%call httpd.relativeRedirect: done.csp>after", c.request);
        EXPECT_EQ(r.result, 1);
        EXPECT_TRUE(r.head.starts_with("HTTP/1.0 303 See Other\n")) << r.head;
        // Finding the expected text is not enough for the last case, since "/cgi/done.csp" would
        // also match at the end of a full address; the check for "evil" rules that out.
        EXPECT_TRUE(r.head.find("Location: ") != std::string::npos && r.head.find(c.location) != std::string::npos &&
                    r.head.find("evil") == std::string::npos)
            << r.head;
    }
    r = run("<%call httpd.redirect: 'http://a.example/x'>after");
    EXPECT_NE(r.head.find("Location: http://a.example/x\n"), std::string::npos);
    // The body repeats the target as a refresh and a link for clients that do not follow the
    // Location header. Nothing after the call is output.
    EXPECT_EQ(r.body, "<HTML>\n<HEAD>\n<META HTTP-EQUIV=\"refresh\" CONTENT=\"0; URL=http://a.example/x\">\n</HEAD>\n"
                      "<BODY><a href=\"http://a.example/x\">Click here</a></BODY>\n</HTML>\n");
}

TEST_F(HttpdModule, MultipartFieldsAndFiles)
{
    // The data imitates delimiters: bare dashes, lines that begin like a boundary, and a final CR
    // that runs directly into the CR LF of the real delimiter. All of it has to be stored
    // unchanged, so a partial match must be given back as data.
    std::string blob = "first\r\nsecond\r\n--\r\n--XyZzY12\r\n--other\r\nend\r";
    // A text field without a type, then a file. The page reads the first part's data into a
    // variable, but leaves out that operand for the second so that savePart finds the data still
    // unread.
    std::string request = cspmtest::multipart_request({{"user", "", "alice"}, {"fw", "application/octet-stream", blob}});
    cspmtest::PageRun r = run("<%local n><%local t><%local d>"
                              "<%call httpd.getNextPart: n, t, d>$(n)|$(t)|$(d)|"
                              "<%call httpd.getNextPart: n, t>$(n)|$(t)|"
                              "<%call httpd.savePart: '/tmp/webcfgd/fw.bin'>saved|"
                              "<%call httpd.getNextPart: n>after",
                              request);
    EXPECT_EQ(r.body, "user||alice|fw|application/octet-stream|saved|");
    // The failure comes from the last getNextPart, which finds no third part and stops the page
    // before "after". Both earlier parts were handled by then.
    EXPECT_EQ(r.result, -1);
    EXPECT_NE(r.err.find("get part failed!\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("part stored: " + std::to_string(blob.size()) + " bytes"), std::string::npos) << r.err;
    EXPECT_EQ(root.read_file("/tmp/webcfgd/fw.bin"), blob);
    // The stored file is readable by everyone, but the directory's 0700 admits only its owner.
    struct stat st;
    ASSERT_EQ(stat(root.at("/tmp/webcfgd/fw.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(stat(root.at("/tmp/webcfgd").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // saveToFile reads the next part's headers itself.
    r = run("<%call httpd.saveToFile: '/tmp/webcfgd/first'>ok",
            cspmtest::multipart_request({{"f", "text/plain", "abc"}, {"g", "", "x"}}));
    // Two parts were sent, and the first one alone ends up in the file.
    EXPECT_EQ(r.body, "ok");
    EXPECT_EQ(root.read_file("/tmp/webcfgd/first"), "abc");
    // Data skipped on the way to the next part stays out of the log.
    r = run("<%local n><%call httpd.getNextPart: n><%call httpd.getNextPart: n>$(n)",
            cspmtest::multipart_request({{"f", "text/plain", "line one\r\nsecret words\r\n"}, {"g", "", "x"}}));
    // The second call has to skip the first part's unread data to reach "g".
    EXPECT_EQ(r.body, "g");
    EXPECT_EQ(r.err.find("secret words"), std::string::npos) << r.err;
    // Without a multipart content type there is no boundary to split the body by, so the call
    // fails at once.
    r = run("<%call httpd.getNextPart: n>", "POST /x HTTP/1.0\nContent-Type: text/plain\nContent-Length: 1\n\nx");
    EXPECT_EQ(r.result, -1);
    EXPECT_NE(r.err.find("get boundary failed!\n"), std::string::npos);
}

TEST_F(HttpdModule, UploadsLandOnlyInTheUploadDirectory)
{
    root.write_file("/etc/x", "old");
    // The link itself lies in the upload directory, so a check of the path text alone would accept
    // it and the write would change /etc/x.
    std::filesystem::create_symlink(root.at("/etc/x"), root.at("/tmp/webcfgd/link"));
    // Paths that climb out, lie elsewhere or pass through a link, then the directory itself and a
    // subdirectory. A plain file name directly under /tmp/webcfgd is what the other tests store
    // successfully.
    for (const char *target : {"../../etc/x", "/etc/passwd", "/tmp/webcfgd/link", "/tmp/webcfgd/../x",
                               "/www/up.csp", "/tmp/webcfgd/", "/tmp/webcfgd/a/b"}) {
        // The content is page code: stored under /www as up.csp, it could be requested and run.
        std::string request = cspmtest::multipart_request({{"f", "text/plain", "<%call system.reboot>"}});
        cspmtest::PageRun r = run(std::string("<%local n><%call httpd.getNextPart: n><%call httpd.savePart: '") +
                                      target + "'>saved",
                                  request);
        EXPECT_EQ(r.result, -1) << target;
        EXPECT_NE(r.err.find("cannot open/create file"), std::string::npos) << target;
        // The same targets again through saveToFile, which must apply the same restriction as
        // savePart.
        r = run(std::string("<%call httpd.saveToFile: '") + target + "'>saved", request);
        EXPECT_EQ(r.result, -1) << target;
    }
    // Still "old", so neither the link nor the ../../etc/x path reached the file.
    EXPECT_EQ(root.read_file("/etc/x"), "old");
    EXPECT_FALSE(std::filesystem::exists(root.at("/www/up.csp")));
    EXPECT_FALSE(std::filesystem::exists(root.at("/x")));
    EXPECT_FALSE(std::filesystem::exists(root.at("/etc/passwd")));
}

TEST_F(HttpdModule, SendFileReadsOnlyTheSiteAndTheUploads)
{
    root.write_file("/www/static/a.txt", "site file");
    root.write_file("/tmp/webcfgd/up.txt", "uploaded");
    root.write_file("/etc/shadow", "root:secret");
    std::filesystem::create_symlink(root.at("/etc/shadow"), root.at("/www/static/shadow"));
    // A relative path is taken from /www, so static/a.txt and /www/static/a.txt give the same
    // file. The secret is tried directly, through ".." and through the link, and each failure must
    // leave the body empty.
    const struct {
        const char *path;
        int result;
        const char *body;
    } cases[] = {
        {"/www/static/a.txt", 0, "site file"},
        {"static/a.txt", 0, "site file"},
        {"/tmp/webcfgd/up.txt", 0, "uploaded"},
        {"/etc/shadow", -1, ""},
        {"/www/../etc/shadow", -1, ""},
        {"/www/static/shadow", -1, ""},
        {"/www/static/none", -1, ""},
    };
    for (const auto &c : cases) {
        cspmtest::PageRun r = run(std::string("<%call httpd.sendFile: '") + c.path + "'>");
        EXPECT_EQ(r.result, c.result) << c.path;
        EXPECT_EQ(r.body, c.body) << c.path;
    }
}

TEST_F(HttpdModule, CharsetOfTheStoresLanguage)
{
    // Only the first line counts, without its trailing blanks, so the page must report plain
    // "utf-8".
    root.write_file("/usr/share/locale/xx/HTTP_CHARSET", "utf-8  \nsecond\n");
    // "de" has no charset file and "../../etc" is not a usable language name, so both fall back to
    // iso-8859-1. zh_TW comes up a second time to show that the answer follows the current setting
    // and not an earlier one.
    const struct {
        const char *lang, *charset;
    } cases[] = {{"zh_TW", "big5"}, {"zh_CN", "gb2312"}, {"xx", "utf-8"}, {"de", "iso-8859-1"},
                 {"../../etc", "iso-8859-1"}, {"zh_TW", "big5"}};
    for (const auto &c : cases) {
        ASSERT_EQ(setsyscfg("LANG", c.lang), 0);
        EXPECT_EQ(run("$(httpd.charset)").body, c.charset) << c.lang;
    }
}

} // namespace
