// The site file's lines, the default page and the administrator's login.
#include "site.h"

#include "harness.h"
#include "store_stub.h"

#include <gtest/gtest.h>

namespace {

// The fields must come in the order type, localonly, and the second takes just yes or no in lower
// case. A leading space and a trailing CR LF are accepted, staticfiles counts as static, and an
// unknown type still succeeds with no flag set.
TEST(SiteFile, DirectoryLinesParseIntoFlags)
{
    const struct {
        const char *text;
        int result, flags;
    } cases[] = {
        {" type=static localonly=no", 0, SITE_STATIC},
        {"type=dynamic localonly=no", 0, SITE_DYNAMIC},
        {"type=dynamic localonly=yes", 0, SITE_DYNAMIC | SITE_LOCAL_ONLY},
        {"type=staticfiles localonly=yes\r\n", 0, SITE_STATIC | SITE_LOCAL_ONLY},
        {"type=other localonly=no", 0, 0},
        {"type=dynamic", -1, 0},
        {"type=dynamic localonly", -1, 0},
        {"localonly=no type=dynamic", -1, 0},
        {"type dynamic localonly=no", -1, 0},
        {"type=dynamic localonly=Yes", -1, 0},
        {"type=dynamic localonly=1", -1, 0},
        {"type=dynamic localonly=", -1, 0},
    };
    for (const auto &c : cases) {
        // No case expects -1, so a successful parse that leaves flags unwritten fails the
        // comparison below.
        int flags = -1;
        testing::internal::CaptureStderr();
        EXPECT_EQ(auth_httpd_dir(c.text, &flags), c.result) << c.text;
        testing::internal::GetCapturedStderr();
        // For a refused line the flags are not compared; the 0 in those rows is filler.
        if (c.result == 0) {
            EXPECT_EQ(flags, c.flags) << c.text;
        }
    }
}

TEST(SiteFile, DefaultPageLosesALeadingDocumentRoot)
{
    harness::Root root;
    harness::InRoot in_root(root);
    set_document_root(root.at("/www"));
    // The root is stripped both as the plain /www and as the full path under the test's root.
    // /wwwx stays whole, so a match must end at a path separator.
    const struct {
        std::string page, stored;
    } cases[] = {
        {"index.html", "index.html"},
        {"/www/setup.csp", "/setup.csp"},
        {root.at("/www/setup.csp"), "/setup.csp"},
        {"/wwwx/setup.csp", "/wwwx/setup.csp"},
        {"/cgi-bin/index.csp", "/cgi-bin/index.csp"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(set_default_page(c.page.c_str()), 0) << c.page;
        EXPECT_EQ(default_page(), c.stored) << c.page;
    }
    // The limit is 127 characters: one more is refused.
    EXPECT_EQ(set_default_page(std::string(128, 'p').c_str()), -1);
    EXPECT_EQ(set_default_page(std::string(127, 'p').c_str()), 0);
    // The document root outlives this test's objects, so it is emptied for the tests that follow.
    set_document_root("");
}

TEST(SiteLogin, OnlyTheStoredUserAndPasswordByteForByte)
{
    harness::Root root;
    harness::StoreStub store(root, {{"WEB_USER", "admin"}, {"ADMIN_PASSWORD", "1234"}});
    harness::InRoot in_root(root);
    // Read as numbers, +1234, 0x4d2 and " 1234" would all equal 1234; 12345 and 123 would pass a
    // comparison of a common prefix.
    const struct {
        const char *user, *password;
        int admitted;
    } cases[] = {
        {"admin", "1234", 1}, {"admin", "+1234", 0}, {"admin", "0x4d2", 0}, {"admin", " 1234", 0},
        {"admin", "12345", 0}, {"admin", "123", 0}, {"admin", "", 0}, {"Admin", "1234", 0}, {"", "1234", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(web_login_check(c.user, c.password), c.admitted) << c.user << ":" << c.password;
}

TEST(SiteLogin, AnUnsetOrEmptyPasswordAdmitsNobody)
{
    // The first round stores an empty password, the second leaves the variable out altogether.
    for (bool defined : {true, false}) {
        harness::Root root;
        std::vector<harness::StoreVar> vars = {{"WEB_USER", "boss"}};
        if (defined)
            vars.push_back({"ADMIN_PASSWORD", ""});
        harness::StoreStub store(root, vars);
        harness::InRoot in_root(root);
        // The user matches the stored one here, so the refusal can come from the password alone.
        EXPECT_EQ(web_login_check("boss", ""), 0) << defined;
        EXPECT_EQ(web_login_check("admin", ""), 0) << defined;
    }
}

} // namespace
