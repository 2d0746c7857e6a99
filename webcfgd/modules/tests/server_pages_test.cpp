// webcfgd with its modules and the real supd in a fresh root, driven by
// curl: settings that reach the store and outlive supd's restart, texts
// translated from msgfmt catalogues, uploads stored byte for byte, the
// update, reboot, reset and listed programs, and what pages may not do.
#include "harness.h"
#include "netns.h"
#include "syscfg.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <memory>
#include <random>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {


// Binary mode keeps every byte as it is. A file that cannot be opened gives an empty string, not
// an error.
std::string read_text(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A TCP connection to the loopback port, or -1.
int connect_loopback(int port)
{
    // On success the caller owns the descriptor and has to close it; on failure it is closed here.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
        return fd;
    close(fd);
    return -1;
}

// Probes by connecting and hanging up at once, so the server sees a connection without a request
// for each successful probe.
bool port_open(int port)
{
    int fd = connect_loopback(port);
    if (fd >= 0)
        close(fd);
    return fd >= 0;
}

// Members are destroyed in reverse order, so the root is declared first and outlives both
// processes and in_root. Each test calls start_web itself, after it has put its own files in
// place, while supd already runs when the test body begins.
class ServerPages : public ::testing::Test {
protected:
    harness::Root root{true};
    harness::Process supd;
    harness::Process web;
    std::unique_ptr<harness::InRoot> in_root;
    int port = 8088;

    void SetUp() override
    {
        // Ports belong to the network namespace, so 8088 and 80 cannot collide with servers of the
        // host. The skip comes before anything is written or started.
        if (!harness::enter_network_namespace())
            GTEST_SKIP() << "no network namespace";
        fs::path site = harness::source_path("webcfgd/modules/tests/data/site");
        // Paths below the site directory are kept: cgi-bin/index.csp there becomes
        // /www/cgi-bin/index.csp in the root.
        for (const auto &entry : fs::recursive_directory_iterator(site))
            if (entry.is_regular_file())
                root.write_file("/www/" + fs::relative(entry.path(), site).string(), read_text(entry.path()));
        root.write_file("/etc/modules.def", read_text(harness::source_path("webcfgd/modules/tests/data/modules.def")));
        // The root's own definitions are kept and the modules' are added by an include line. Both
        // files must be in place before supd starts below.
        root.write_file("/etc/syscfg.def", root.read_file("/etc/syscfg.def") + "%include /etc/modules.def\n");
        in_root = std::make_unique<harness::InRoot>(root);
        start_supd();
        // This is the password that curl() logs in with. It is saved as well, so that it is still
        // there after restart_supd.
        ASSERT_EQ(setsyscfg("ADMIN_PASSWORD", "1234"), 0);
        ASSERT_EQ(syscfg_save(), 0);
    }

    void start_supd()
    {
        // The probing set has an effect of its own: after every start or restart LANG is "C" in
        // the store. A test that needs another language has to set it afterwards.
        supd = root.start({"supd"});
        // The store answers once a set is taken.
        ASSERT_TRUE(harness::eventually([&] { return root.wait_for("/tmp/.syscfg-server", 100ms) && setsyscfg("LANG", "C") == 0; }));
    }

    void restart_supd()
    {
        supd.stop();
        // A file left by the stopped supd would satisfy the wait in start_supd before the new
        // process is ready. Removing one that is already gone is no error.
        fs::remove(root.at("/tmp/.syscfg-server"));
        start_supd();
    }

    // webcfgd with the shipped site; the harness empties LANG, so the store's language rules.
    void start_web(int on_port = 8088)
    {
        // The port is kept because curl() and the tests' own connections read it from here.
        port = on_port;
        web = root.start({"webcfgd", "-p", std::to_string(port), "-r", "/www", "-i", "/www/cgi-bin/index.csp"});
        ASSERT_TRUE(harness::eventually([&] { return port_open(port); }));
    }

    // The body (or with "-i" the whole answer) of a curl request as admin.
    std::string curl(const std::string &args, const std::string &path)
    {
        // The path stands in single quotes, so the ? and & of a query pass the shell untouched; it
        // must not hold a single quote itself. The arguments are not quoted here and bring their
        // own quotes where they need them.
        return harness::sh_output("curl -s --max-time 10 -u admin:1234 " + args + " 'http://127.0.0.1:" + std::to_string(port) +
                          path + "'");
    }

    std::string log() const { return root.read_file("/tmp/log/webcfgd.test.log"); }
};

TEST_F(ServerPages, SettingsPageSavesIntoSupdsStoreThatKeepsThemOverARestart)
{
    // Each value is checked twice, in the page's answer and by getsyscfg from the test's own
    // process, so a page that merely echoes its input would not pass.
    start_web();
    std::string page = curl("", "/cgi-bin/index.csp");
    EXPECT_NE(page.find("<INPUT ID=\"TZ\" NAME=\"TZ\" VALUE=\"\">"), std::string::npos) << page;
    EXPECT_EQ(page.find("ID=\"saved\""), std::string::npos);
    // The plus has to be encoded: a bare + in a form body stands for a blank, and "+5:30" would
    // arrive as " 5:30".
    page = curl("--data-urlencode 'TZ=+5:30'", "/cgi-bin/index.csp");
    EXPECT_NE(page.find("ID=\"saved\""), std::string::npos) << page;
    EXPECT_NE(page.find("VALUE=\"+5:30\""), std::string::npos) << page;
    EXPECT_STREQ(getsyscfg("TZ"), "+5:30");
    // A GET changes nothing, whatever it carries.
    curl("", "/cgi-bin/index.csp?TZ=-3");
    EXPECT_STREQ(getsyscfg("TZ"), "+5:30");
    // Markup in a value comes back escaped.
    page = curl("--data-urlencode 'TZ=<b>x'", "/cgi-bin/index.csp");
    EXPECT_NE(page.find("VALUE=\"&lt;b&gt;x\""), std::string::npos) << page;
    curl("--data-urlencode 'TZ=+8'", "/cgi-bin/index.csp");
    EXPECT_NE(log().find("setcfg TZ=+8"), std::string::npos);
    // Only supd is restarted. The same webcfgd goes on, so the request below also shows that it
    // finds the new supd.
    restart_supd();
    EXPECT_STREQ(getsyscfg("TZ"), "+8");
    EXPECT_NE(curl("", "/cgi-bin/index.csp").find("VALUE=\"+8\""), std::string::npos);
}

TEST_F(ServerPages, SettingsChangeOnlyWhatAPostCarriesAndARefusedValueIsReported)
{
    start_web();
    // A known value, neither empty nor one that is posted, so that both a cleared and a changed
    // setting would be noticed.
    ASSERT_EQ(setsyscfg("TZ", "+3"), 0);
    const struct {
        const char *args, *status;
    } posts[] = {
        {"-X POST", "HTTP/1.0 200 OK"},
        {"--data XX=+7", "HTTP/1.0 200 OK"},
        {"-H 'Transfer-Encoding: chunked' --data-binary TZ=+7", "HTTP/1.0 411 Length Required"},
    };
    // None of the three may touch TZ: no body at all, a body with another name, and a chunked
    // body, which is turned away for its missing length although it names TZ.
    for (const auto &c : posts) {
        std::string answer = curl(std::string("-i ") + c.args, "/cgi-bin/index.csp");
        EXPECT_EQ(answer.substr(0, answer.find('\r')), c.status) << c.args;
        EXPECT_EQ(answer.find("ID=\"saved\""), std::string::npos) << c.args;
        EXPECT_STREQ(getsyscfg("TZ"), "+3") << c.args;
    }
    // A double quote in the value is refused. The page reports this in its own text, so the
    // "refused" mark is checked and not the status.
    std::string refused = curl("--data-urlencode 'TZ=+5\"'", "/cgi-bin/index.csp");
    EXPECT_NE(refused.find("ID=\"refused\""), std::string::npos) << refused;
    EXPECT_EQ(refused.find("ID=\"saved\""), std::string::npos);
    EXPECT_STREQ(getsyscfg("TZ"), "+3");
    // The same number written another way is another value.
    EXPECT_NE(curl("--data TZ=3", "/cgi-bin/index.csp").find("ID=\"saved\""), std::string::npos);
    EXPECT_STREQ(getsyscfg("TZ"), "3");
}

TEST_F(ServerPages, AnUploadReplacesTheKeptFileOnlyWhenItIsComplete)
{
    start_web();
    root.write_file("/tmp/webcfgd/image.bin", "kept");
    // Builds the body up to the end of the data and then adds `end`, which is either the closing
    // boundary or, for a body cut short, nothing.
    auto part = [](const std::string &disposition, const std::string &data, const std::string &end) {
        return "--XyZ\r\nContent-Disposition: form-data; " + disposition +
               "\r\nContent-Type: application/octet-stream\r\n\r\n" + data + end;
    };
    // The line break before a boundary belongs to the boundary and not to the data. That is why
    // `close` starts with one and "one" is expected back without it.
    const std::string file = "name=\"image\"; filename=\"a.bin\"", close = "\r\n--XyZ--\r\n";
    const struct {
        const char *what, *type;
        std::string body;
        const char *stored;  // nullptr: refused, the kept file stays
    } uploads[] = {
        {"no file chosen", "boundary=XyZ", part("name=\"image\"; filename=\"\"", "", close), nullptr},
        {"no closing boundary", "boundary=XyZ", part(file, "cut short", ""), nullptr},
        {"a quoted boundary", "boundary=\"XyZ\"", part(file, "one", close), "one"},
        {"a parameter after the boundary", "boundary=XyZ; charset=utf-8", part(file, "two", close), "two"},
        {"the parameter's name in capitals", "BOUNDARY=XyZ", part(file, "three", close), "three"},
        {"a line in the data that begins like the boundary", "boundary=XyZ", part(file, "a\r\n--XyZx\r\nb", close),
         "a\r\n--XyZx\r\nb"},
    };
    for (const auto &c : uploads) {
        SCOPED_TRACE(c.what);
        // Read anew for each case, since an accepted upload changes what a later refusal would
        // have to leave alone. For the two refused cases at the start it is "kept".
        std::string before = root.read_file("/tmp/webcfgd/image.bin");
        // The body lies outside /tmp/webcfgd, so it does not disturb the count of files there at
        // the end.
        root.write_file("/tmp/upload.body", c.body);
        // --data-binary sends the file as it is, while --data would strip its line breaks and so
        // ruin the multipart framing. The header given by hand replaces curl's own content type
        // for posted data.
        std::string answer = curl("-i --data-binary @" + root.at("/tmp/upload.body") +
                                      " -H 'Content-Type: multipart/form-data; " + c.type + "'",
                                  "/cgi-bin/upload.csp");
        EXPECT_EQ(answer.substr(0, answer.find('\r')), c.stored ? "HTTP/1.0 200 OK" : "HTTP/1.0 500 Internal Server Error");
        EXPECT_EQ(answer.find("ID=\"uploaded\"") != std::string::npos, c.stored != nullptr) << answer;
        EXPECT_EQ(root.read_file("/tmp/webcfgd/image.bin"), c.stored ? std::string(c.stored) : before);
    }
    // The directory holds a single entry, image.bin. A temporary file left by one of the refused
    // uploads would make it two.
    EXPECT_EQ(std::distance(fs::directory_iterator(root.at("/tmp/webcfgd")), fs::directory_iterator()), 1)
        << "no part file left behind";
}

TEST_F(ServerPages, DoubleQuotedTextsComeFromTheCatalogueOfTheStoresLanguage)
{
    std::string dir = root.at("/usr/share/locale/zh_TW/LC_MESSAGES");
    fs::create_directories(dir);
    ASSERT_EQ(system(("msgfmt -o " + dir + "/messages.mo " +
                      harness::source_path("webcfgd/modules/tests/data/zh_TW.po")).c_str()), 0);
    std::string de = root.at("/usr/share/locale/de_DE.UTF-8");
    fs::create_directories(de + "/LC_MESSAGES");
    ASSERT_EQ(system(("msgfmt -o " + de + "/LC_MESSAGES/messages.mo " +
                      harness::source_path("webcfgd/modules/tests/data/de.po")).c_str()), 0);
    // Here only the German locale is given a charset file. The other two cases expect big5 and
    // iso-8859-1 without one.
    root.write_file("/usr/share/locale/de_DE.UTF-8/HTTP_CHARSET", "utf-8\n");
    start_web();
    // The page prints four fields: "Save" in double quotes, which is translated, 'Save' in single
    // quotes, which stays as it is, the charset, and 'Time zone' through utils.gettext, which is
    // translated although its quotes are single.
    const struct {
        const char *lang, *body;
    } cases[] = {
        {"zh_TW", "儲存|Save|big5|時區\n"},
        {"de_DE.UTF-8", "Speichern|Save|utf-8|Zeitzone\n"},
        {"C", "Save|Save|iso-8859-1|Time zone\n"},
    };
    for (const auto &c : cases) {
        // The language changes in the store while webcfgd runs, and the very next request has to
        // follow it without a restart.
        ASSERT_EQ(setsyscfg("LANG", c.lang), 0);
        EXPECT_EQ(curl("", "/cgi-bin/t_text.csp"), c.body) << c.lang;
    }
}

TEST_F(ServerPages, UploadsAreStoredByteForByte)
{
    start_web();
    // Line ends, a boundary's dashes and a line like curl's boundaries.
    std::string blob = "head\r\n\r\n--\r\n------------------------0123456789abcdef\r\n--\r\n";
    // With a fixed seed the generator gives the same bytes in every run, so a failure can be
    // repeated.
    std::mt19937 rng(7);
    for (int i = 0; i < 200000; i++)
        blob += static_cast<char>(rng() & 0xff);
    // The data ends in a line break of its own, directly followed by the one that belongs to the
    // boundary. Just the second may be cut off.
    blob += "\r\n--tail\r\n";
    root.write_file("/tmp/blob", blob);
    auto start = std::chrono::steady_clock::now();
    std::string answer = curl("-F 'fw=@" + root.at("/tmp/blob") + ";type=application/octet-stream'",
                              "/cgi-bin/t_upload.csp?to=/tmp/webcfgd/fw.bin");
    // The page stops at the second part, which is not there, without waiting.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(answer, "fw application/octet-stream saved ");
    // cmp prints nothing when the files are equal and the echo runs only then, so the output
    // "same" stands for equality. A missing file gives no "same" either.
    EXPECT_EQ(harness::sh_output("cmp " + root.at("/tmp/blob") + " " + root.at("/tmp/webcfgd/fw.bin") + " && echo same"), "same\n");
    EXPECT_NE(log().find("get part failed!"), std::string::npos);
    EXPECT_NE(log().find("part stored: " + std::to_string(blob.size()) + " bytes"), std::string::npos);

    // Refused targets: nothing written, the server goes on.
    root.write_file("/etc/x", "old");
    fs::create_symlink(root.at("/etc/x"), root.at("/tmp/webcfgd/planted"));
    // Four ways out of the upload directory: climbing from /tmp/webcfgd with "..", an absolute
    // path elsewhere, a link inside the directory that points outside, and the site's own pages.
    // The first and third both lead to /etc/x, whose "old" must survive.
    for (const char *to : {"../../etc/x", "/etc/passwd", "/tmp/webcfgd/planted", "/www/cgi-bin/new.csp"}) {
        answer = curl("-F 'fw=@" + root.at("/tmp/blob") + "'", std::string("/cgi-bin/t_upload.csp?to=") + to);
        EXPECT_EQ(answer.find("saved"), std::string::npos) << to;
    }
    EXPECT_EQ(root.read_file("/etc/x"), "old");
    EXPECT_FALSE(fs::exists(root.at("/etc/passwd")));
    EXPECT_FALSE(fs::exists(root.at("/www/cgi-bin/new.csp")));
    EXPECT_TRUE(web.running());
}

TEST_F(ServerPages, RebootResetUpdateAndProgramsThroughSupd)
{
    // What t_act.csp answers when its action went through, and when it failed.
    const std::string done = "\nok\n";
    const std::string failed = "<HTML><HEAD><TITLE>500 Internal Server Error</TITLE></HEAD>\n"
                               "<BODY><H1>The page could not be completed.</H1>\n</BODY></HTML>\n";
    start_web();
    ASSERT_TRUE(root.wait_for("/tmp/svcctl"));
    // The shipped page asks only on POST.
    EXPECT_EQ(curl("", "/cgi-bin/reboot.csp").find("rebooting"), std::string::npos);
    // The log may not exist yet, and that is fine here; it just must not name a reboot after the
    // GET.
    EXPECT_FALSE(fs::exists(root.at("/var/log/platform.log")) &&
                 root.read_file("/var/log/platform.log").find("reboot") != std::string::npos);
    EXPECT_NE(curl("-X POST", "/cgi-bin/reboot.csp").find("ID=\"rebooting\""), std::string::npos);
    // The page answers before the reboot is carried out, so the log is polled for up to 10
    // seconds.
    EXPECT_TRUE(harness::eventually([&] {
        return root.read_file("/var/log/platform.log").find("supd: reboot restart") != std::string::npos;
    }, 10000ms)) << root.read_file("/var/log/platform.log");

    // Reset: the partitions are cleared, the counters outlive supd's restart.
    ASSERT_EQ(setsyscfg("UPTIME_COUNTER", "4711"), 0);
    // TZ stands for an ordinary setting. All three values are saved before the reset, so the
    // counters' survival and the loss of TZ come from the reset itself and not from an unsaved
    // store.
    ASSERT_EQ(setsyscfg("BOOT_CYCLE_COUNTER", "42"), 0);
    ASSERT_EQ(setsyscfg("TZ", "+3"), 0);
    ASSERT_EQ(syscfg_save(), 0);
    EXPECT_EQ(curl("", "/cgi-bin/t_act.csp?a=reset"), done);
    // A flash partition counts as cleared when all its bytes are zero. The expected string is
    // built with a length, as a literal would end at its first zero.
    for (const char *partition : {"/dev/fla5", "/dev/fla6", "/dev/fla7"})
        EXPECT_EQ(root.read_file(partition), std::string(harness::flash_partition_size, '\0')) << partition;
    restart_supd();
    EXPECT_STREQ(getsyscfg("UPTIME_COUNTER"), "4711");
    EXPECT_STREQ(getsyscfg("BOOT_CYCLE_COUNTER"), "42");
    EXPECT_STREQ(getsyscfg("TZ"), "");
    // The settings are gone after the reset, so the password has to be set again before curl can
    // log in.
    ASSERT_EQ(setsyscfg("ADMIN_PASSWORD", "1234"), 0);

    // The update: only /usr/bin/update, only with an uploaded image.
    root.write_file("/tmp/update", "#!/bin/sh\ntouch " + root.at("/tmp/planted-ran") + "\n");
    chmod(root.at("/tmp/update").c_str(), 0755);
    root.write_file("/tmp/fw.img", "image");
    // The image exists but lies outside /tmp/webcfgd, which is enough for the upgrade to be
    // refused.
    EXPECT_EQ(curl("", "/cgi-bin/t_act.csp?a=upgrade&p=/tmp/fw.img"), failed);
    EXPECT_EQ(getsyscfg("UPGRD_STAGE%s") ? std::string(getsyscfg("UPGRD_STAGE%s")) : "", "");
    root.write_file("/tmp/webcfgd/fw.img", "image");
    // While this file exists the update does not end, so the second request below meets one that
    // is still running. It is answered with ok all the same.
    root.write_file("/tmp/update.hold", "");
    EXPECT_EQ(curl("", "/cgi-bin/t_act.csp?a=upgrade&p=/tmp/webcfgd/fw.img"), done);
    EXPECT_EQ(curl("", "/cgi-bin/t_act.csp?a=upgrade&p=/tmp/webcfgd/fw.img"), done);
    EXPECT_STREQ(getsyscfg("UPGRD_STAGE"), "STARTING");
    // The update must have written its record before the hold is lifted, which shows that it
    // really ran.
    EXPECT_TRUE(harness::eventually([&] { return fs::exists(root.at("/var/log/update.record")); }));
    fs::remove(root.at("/tmp/update.hold"));
    // The ended update leaves the stage "STARTING": the next look stops it.
    root.write_file("/www/cgi-bin/t_started.csp", "$(update.already_started)");
    // Asking is what changes the stage: the page answers "0" once the update is over, and
    // ERRORSTOP can be expected only after that answer.
    EXPECT_TRUE(harness::eventually([&] { return curl("", "/cgi-bin/t_started.csp") == "0"; }));
    EXPECT_STREQ(getsyscfg("UPGRD_STAGE"), "ERRORSTOP");
    // One line, although the upgrade was asked for twice: the second request started nothing.
    EXPECT_EQ(root.read_file("/var/log/update.record"), "update /tmp/webcfgd/fw.img | /dev/null /dev/null /dev/null\n");
    EXPECT_FALSE(fs::exists(root.at("/tmp/planted-ran")));

    // Programs and fifos: only listed ones.
    fs::create_directories(root.at("/bin"));
    fs::copy_file("/bin/false", root.at("/bin/false"));
    fs::copy_file("/bin/true", root.at("/bin/true"));
    root.write_file("/usr/bin/open", "#!/bin/sh\n");
    // Set by chmod, which the umask does not narrow. Everyone may write to this program, and it is
    // refused below although it is listed.
    chmod(root.at("/usr/bin/open").c_str(), 0777);
    root.write_file("/etc/webcfgd.allow", "exec /bin/true\nexec /bin/false\nexec /bin/missing\nexec /usr/bin/open\n"
                                          "fifo /tmp/nobody\nfifo /tmp/plain\n");
    // A fifo that no one reads, a plain file listed as a fifo, and a fifo that is not listed: each
    // has to fail for its own reason.
    mkfifo(root.at("/tmp/nobody").c_str(), 0600);
    root.write_file("/tmp/plain", "");
    mkfifo(root.at("/tmp/unlisted").c_str(), 0600);
    // /bin/false counts as done, since a program's exit status does not fail the page; one that is
    // missing does. Sending a page gives its source, with the tags unexecuted, followed by the
    // action's own line break and ok.
    const struct {
        const char *query;
        std::string body;
    } cases[] = {
        {"a=exec&p=/bin/true", done},
        {"a=exec&p=/bin/false", done},
        {"a=exec&p=/bin/missing", failed},
        {"a=exec&p=/usr/bin/open", failed},
        {"a=exec&p=/bin/sh", failed},
        {"a=fifo&p=/tmp/nobody", failed},
        {"a=fifo&p=/tmp/plain", failed},
        {"a=fifo&p=/tmp/unlisted", failed},
        {"a=send&p=/etc/shadow", failed},
        {"a=send&p=/www/cgi-bin/t_text.csp", "$(\"Save\")|$('Save')|$(httpd.charset)|<%call utils.gettext: 'Time zone'>\n\nok\n"},
    };
    // The file exists and has content, so the refusal of a=send does not come from a missing file.
    root.write_file("/etc/shadow", "root:secret");
    for (const auto &c : cases) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(curl("", std::string("/cgi-bin/t_act.csp?") + c.query), c.body) << c.query;
        // Opening a fifo for writing normally blocks until someone reads it. The limit catches a
        // page that would wait on /tmp/nobody.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << c.query;
    }
    EXPECT_EQ(root.read_file("/tmp/plain"), "");
    // The target decodes to /x, a line break and a Set-Cookie line. The redirect is dropped as a
    // whole, so there is no Location header either.
    std::string redirect = curl("-i", "/cgi-bin/t_act.csp?a=redirect&p=/x%0d%0aSet-Cookie:%20a=b");
    EXPECT_EQ(redirect.find("Set-Cookie"), std::string::npos) << redirect;
    EXPECT_EQ(redirect.find("Location"), std::string::npos) << redirect;
    EXPECT_TRUE(web.running());
    EXPECT_EQ(curl("", "/cgi-bin/t_act.csp?a=none"), "ok\n");
}

// A page that runs a program has sent what it wrote before the program
// while the program still runs; the rest follows once it ends.
TEST_F(ServerPages, TextBeforeAProgramReachesTheClientWhileItRuns)
{
    std::string release = root.at("/tmp/release");
    ASSERT_EQ(mkfifo(release.c_str(), 0600), 0);
    // cat blocks while opening the fifo until a writer appears, which lets the test decide when
    // the program ends.
    root.write_file("/usr/bin/hold", "#!/bin/sh\ncat " + release + " > /dev/null\n");
    chmod(root.at("/usr/bin/hold").c_str(), 0755);
    root.write_file("/etc/webcfgd.allow", "exec /usr/bin/hold\n");
    root.write_file("/www/cgi-bin/t_hold.csp", "before\n<%call system.exec: '/usr/bin/hold'>after\n");
    start_web();

    // A plain socket instead of curl, so that the test can look at a half-finished answer.
    int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    std::string request = "GET /cgi-bin/t_hold.csp HTTP/1.0\r\nAuthorization: Basic YWRtaW46MTIzNA==\r\n\r\n";
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    // Reads what comes within `ms`, up to the end of the answer.
    std::string answer;
    // Returns at the end of the answer, when nothing comes for `ms`, or as soon as "before" is
    // there without "after". The time limit applies to each wait, not to the whole call. Text is
    // added to `answer`, so a second call continues the first.
    auto read_for = [&](int ms) {
        char buf[4096];
        pollfd p{fd, POLLIN, 0};
        while (poll(&p, 1, ms) == 1) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                return;
            answer.append(buf, static_cast<size_t>(n));
            if (answer.find("before\n") != std::string::npos && answer.find("after") == std::string::npos)
                return;
        }
    };
    read_for(5000);
    EXPECT_NE(answer.find("\r\n\r\nbefore\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("after"), std::string::npos) << answer;
    // The program ends once the fifo has a writer.
    int writer = open(release.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    close(writer);
    read_for(5000);
    EXPECT_TRUE(answer.ends_with("before\nafter\n")) << answer;
    close(fd);
}

// The shipped site on port 80 in Chromium, driven by selenium: the login
// from the URL's credentials, a setting changed, an image uploaded and a
// reboot asked for.
TEST_F(ServerPages, BrowserLogsInChangesASettingUploadsAndReboots)
{
    if (access("/usr/bin/chromium", X_OK) != 0 || access("/usr/bin/chromedriver", X_OK) != 0)
        GTEST_SKIP() << "chromium and chromium-driver are not installed (scripts/setup)";
    ASSERT_EQ(setsyscfg("TZ", "+1"), 0);
    // On port 80 the URLs carry no port, as in the Location expected below.
    start_web(80);
    // "/" sends the browser to the settings page, which asks for the login.
    std::string root_answer = harness::sh_output("curl -s -i --max-time 10 http://127.0.0.1/");
    EXPECT_NE(root_answer.find("Location: http://127.0.0.1/cgi-bin/index.csp"), std::string::npos) << root_answer;
    std::string challenge = harness::sh_output("curl -s -i --max-time 10 http://127.0.0.1/cgi-bin/index.csp");
    EXPECT_TRUE(challenge.starts_with("HTTP/1.0 401")) << challenge;

    std::string image = root.at("/tmp/picture.img");
    // Line breaks and dashes in the image resemble a boundary, and the file must still arrive
    // unchanged.
    root.write_file("/tmp/picture.img", std::string("IMG\r\n--\r\n") + std::string(5000, '\x5a') + "\r\n");
    fs::path shots = fs::path(PHONE_BINARY_DIR) / "screenshots";
    fs::create_directories(shots);
    std::string shot = (shots / "settings.png").string();
    // The screenshot lies in the build directory, outside the root, and one from an earlier run
    // would make the check for it worthless.
    fs::remove(shot);
    // The script reports on stdout as name=value lines. Its stderr goes to a file, which is shown
    // if no such line came.
    std::string out = harness::sh_output("/usr/bin/python3 " + harness::source_path("webcfgd/modules/tests/data/browser.py") +
                                 " http://127.0.0.1 1234 +9 " + image + " " + shot + " " + root.at("/tmp/chromium") +
                                 " 2>" + root.at("/tmp/log/browser.err"));
    std::map<std::string, std::string> seen;
    std::istringstream lines(out);
    // Split at the first '=', so a value may contain more of them; lines without one are passed
    // over.
    for (std::string line; std::getline(lines, line);)
        if (size_t eq = line.find('='); eq != std::string::npos)
            seen[line.substr(0, eq)] = line.substr(eq + 1);
    ASSERT_FALSE(seen.empty()) << root.read_file("/tmp/log/browser.err");
    // Looking up a name that was not reported gives an empty string, so a script that stopped
    // halfway fails these comparisons one by one.
    EXPECT_EQ(seen["root_url"], "http://127.0.0.1/cgi-bin/index.csp");
    EXPECT_EQ(seen["root_form"], "False");
    EXPECT_EQ(seen["wrong_form"], "False");
    EXPECT_EQ(seen["form"], "True");
    EXPECT_EQ(seen["tz_shown"], "+1");
    EXPECT_EQ(seen["saved"], "True");
    EXPECT_EQ(seen["tz_after"], "+9");
    EXPECT_EQ(seen["uploaded"], "True");
    EXPECT_EQ(seen["rebooting"], "True");
    EXPECT_TRUE(fs::exists(shot));
    EXPECT_EQ(root.read_file("/tmp/webcfgd/image.bin"), root.read_file("/tmp/picture.img"));
    // Chromium's first POST came without credentials: refused, nothing
    // changed; its second carried them.
    std::string access_log = log();
    EXPECT_NE(access_log.find("POST \"/cgi-bin/index.csp\" 401"), std::string::npos) << access_log;
    EXPECT_NE(access_log.find("POST \"/cgi-bin/index.csp\" 200"), std::string::npos) << access_log;
    EXPECT_STREQ(getsyscfg("TZ"), "+9");
    EXPECT_TRUE(harness::eventually([&] {
        return root.read_file("/var/log/platform.log").find("supd: reboot restart") != std::string::npos;
    }, 10000ms));
    // The test itself never saves +9, so its survival shows that the page did.
    restart_supd();
    EXPECT_STREQ(getsyscfg("TZ"), "+9");
}

} // namespace
