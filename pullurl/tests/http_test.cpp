// HTTP and HTTPS downloads as a user runs them: against nginx with
// certificates of a test CA installed as the root's CA file, openssl
// s_server set up wrongly on purpose, and small servers of the test that
// hold, cut or never answer. Ports 80 and 443 are bound inside the test's
// own network namespace.
#include "pki.h"
#include "pullurl_run.h"

#include "harness.h"
#include "nginx.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace pullurl_test;

namespace {

// Answers one connection with `answer`, then keeps it open for `hold_ms`.
std::thread answer_once(int fd, std::string answer, int hold_ms)
{
    return std::thread([fd, answer, hold_ms] {
        int c = accept(fd, nullptr, nullptr);
        char buf[2048];
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0)
                break;
            head.append(buf, n);
        }
        send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
        close(c);
    });
}

class Http : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!harness::enter_network_namespace())
            GTEST_SKIP() << "no network namespace";
        ASSERT_TRUE(pki.ok());
        ASSERT_TRUE(pki.server("web", "DNS:localhost"));
        harness::sh("mkdir -p " + root.at("/usr/etc") + " && cp " + pki.at("ca.pem") + " " +
                    root.at("/usr/etc/ca-cert.pem"));
        write_file(docs.at("big"), pattern(70000));
    }

    std::unique_ptr<harness::Nginx> nginx()
    {
        std::string tls = "  server {\n    listen 127.0.0.1:443 ssl;\n    server_name localhost;\n"
                          "    ssl_certificate " + pki.at("web.pem") + ";\n    ssl_certificate_key " +
                          pki.at("web.key") + ";\n    root " + docs.path() + ";\n"
                          "    location = /loop { return 302 https://localhost/loop; }\n"
                          "    location = /down { return 302 http://localhost:8080/big; }\n  }\n";
        auto web = std::make_unique<harness::Nginx>(root, docs.path(),
                                                    "    location = /up { return 302 https://localhost/big; }\n", tls);
        EXPECT_TRUE(web->ready());
        EXPECT_TRUE(harness::eventually([] { return harness::tcp_port_open("127.0.0.1", 443); }));
        return web;
    }

    Result pullurl(const std::vector<std::string> &args, const std::vector<std::string> &env = {})
    {
        std::vector<std::string> all = {"PHONE_ROOT=" + root.path()};
        all.insert(all.end(), env.begin(), env.end());
        return run(args, dir.path(), all);
    }

    Pki pki;
    harness::Root root;
    TempDir dir, docs;
};

TEST_F(Http, DownloadsFromNginxOverHttpAndVerifiedHttps)
{
    auto web = nginx();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string saved;  // the file expected in the working directory, or ""
    } cases[] = {
        {{"http://127.0.0.1/big"}, 0, "big"},
        {{"-O", "s", "https://localhost/big"}, 0, "s"},
        {{"-O", "up", "http://127.0.0.1/up"}, 0, "up"},  // http redirected to https
        {{"-O", "loop", "https://localhost/loop"}, 6, ""},
        {{"-O", "down", "https://localhost/down"}, 6, ""},  // https redirected to plain http
        {{"-O", "n", "http://127.0.0.1:8080/big"}, 0, "n"},
    };
    for (const Case &c : cases) {
        auto result = pullurl(c.args);
        EXPECT_EQ(result.status, c.status) << c.args.back() << "\n" << result.err.substr(0, 2000);
        if (!c.saved.empty()) {
            EXPECT_EQ(read_file(dir.at(c.saved)), pattern(70000)) << c.args.back();
        }
    }
    EXPECT_FALSE(exists(dir.at("loop")));
    EXPECT_FALSE(exists(dir.at("down")));

    // Quiet: a 404 leaves only the path line and the client's traces.
    auto quiet = pullurl({"-q", "http://127.0.0.1/missing"});
    EXPECT_EQ(quiet.status, 6);
    EXPECT_NE(quiet.err.find("path=/missing\n"), std::string::npos);
    EXPECT_EQ(quiet.err.find("bad response"), std::string::npos);
    EXPECT_EQ(quiet.err.find("checkpoint"), std::string::npos);
    EXPECT_EQ(quiet.err.find("_httpc_read_char"), std::string::npos) << "no line per character of the head";
    auto loud = pullurl({"http://127.0.0.1/missing"});
    EXPECT_NE(loud.err.find("bad response: 404"), std::string::npos) << loud.err;
    EXPECT_NE(loud.err.find("pullurl:http_download:109: checkpoint\n"), std::string::npos);

    // Quiet over TLS: the body is saved whole without a line per read.
    auto quiet_tls = pullurl({"-q", "-O", "qs", "https://localhost/big"});
    EXPECT_EQ(quiet_tls.status, 0) << quiet_tls.err.substr(0, 2000);
    EXPECT_EQ(read_file(dir.at("qs")), pattern(70000));
    EXPECT_EQ(quiet_tls.err.find("rlen="), std::string::npos) << quiet_tls.err.substr(0, 2000);
    EXPECT_EQ(quiet_tls.err.find("cyassl_client_read"), std::string::npos);
    auto loud_tls = pullurl({"-O", "ls", "https://localhost/big"});
    EXPECT_NE(loud_tls.err.find("rlen="), std::string::npos);
    EXPECT_NE(loud_tls.err.find("sslcli:cyassl_client_read:160: CHECKPOINT\n"), std::string::npos);

    // No CA file: no TLS client, so no client at all.
    unlink(root.at("/usr/etc/ca-cert.pem").c_str());
    auto no_ca = pullurl({"-O", "x", "https://localhost/big"});
    EXPECT_EQ(no_ca.status, 3);
    EXPECT_NE(no_ca.err.find("pullurl: cannot create http connection\n"), std::string::npos);
}

TEST_F(Http, ServersThatCannotBeTrustedAreNotReached)
{
    ASSERT_TRUE(pki.server("other", "DNS:other.test"));
    ASSERT_TRUE(pki.server("self", "DNS:localhost", true));
    const std::vector<std::vector<std::string>> setups = {
        {"other", ""}, {"self", ""}, {"web", "-tls1"},
    };
    for (const auto &setup : setups) {
        std::vector<std::string> argv = {"/usr/bin/openssl", "s_server", "-quiet", "-accept", "127.0.0.1:4433",
                                         "-cert", pki.at(setup[0] + ".pem"), "-key", pki.at(setup[0] + ".key"), "-www"};
        if (!setup[1].empty())
            argv.insert(argv.end(), {setup[1], "-cipher", "DEFAULT@SECLEVEL=0"});
        harness::Process server = root.start(argv, {}, "s_server-" + setup[0]);
        ASSERT_TRUE(harness::eventually([] { return harness::tcp_port_open("127.0.0.1", 4433); }));
        auto result = pullurl({"-O", "x", "https://localhost:4433/"}, {"PHONE_CLOCK_SCALE=20"});
        EXPECT_EQ(result.status, 5) << setup[0] << setup[1];
        EXPECT_NE(result.err.find("cannot send request\n"), std::string::npos);
        EXPECT_FALSE(exists(dir.at("x")));
    }
}

TEST_F(Http, HeldCutSilentAndUnacceptedServers)
{
    const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n";
    {
        // The whole body, then the connection kept open: done at once.
        int fd = loopback_listener(80);
        std::thread server = answer_once(fd, head + pattern(1000), 3000);
        auto started = std::chrono::steady_clock::now();
        auto held = pullurl({"-O", "held", "http://127.0.0.1/f"});
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
        server.join();
        close(fd);
        EXPECT_EQ(held.status, 0) << held.err.substr(0, 2000);
        EXPECT_EQ(read_file(dir.at("held")), pattern(1000));
    }
    {
        // More than the Content-Length: what follows the body is not saved.
        int fd = loopback_listener(80);
        std::thread server = answer_once(fd, head + pattern(1500), 0);
        auto longer = pullurl({"-O", "longer", "http://127.0.0.1/f"});
        server.join();
        close(fd);
        EXPECT_EQ(longer.status, 0) << longer.err.substr(0, 2000);
        EXPECT_EQ(read_file(dir.at("longer")), pattern(1000));
    }
    {
        // Half the body, then the connection closed: a failed read.
        int fd = loopback_listener(80);
        std::thread server = answer_once(fd, head + pattern(500), 0);
        auto cut = pullurl({"-O", "cut", "http://127.0.0.1/f"});
        server.join();
        close(fd);
        EXPECT_EQ(cut.status, 7);
        EXPECT_NE(cut.err.find("read response error\n"), std::string::npos);
        EXPECT_EQ(read_file(dir.at("cut")), pattern(500)) << "what arrived stays";
    }
    {
        // A TLS server that never answers the handshake: five attempts of
        // 10 s each (the clock runs 50 times faster), then status 5.
        int fd = loopback_listener(443, 16);
        auto started = std::chrono::steady_clock::now();
        auto silent = pullurl({"-O", "s", "https://localhost/f"}, {"PHONE_CLOCK_SCALE=50"});
        auto took = std::chrono::steady_clock::now() - started;
        close(fd);
        EXPECT_EQ(silent.status, 5);
        EXPECT_LT(took, std::chrono::seconds(8));
    }
    {
        // A listener that accepts nothing and whose queue is full.
        int fd = loopback_listener(80, 0);
        std::vector<int> fillers;
        for (int i = 0; i < 4; i++) {
            fillers.push_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
            struct sockaddr_in in {};
            in.sin_family = AF_INET;
            in.sin_port = htons(80);
            in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            connect(fillers.back(), reinterpret_cast<struct sockaddr *>(&in), sizeof in);
        }
        auto full = pullurl({"-O", "q", "http://127.0.0.1/f"}, {"PHONE_CLOCK_SCALE=50"});
        for (int f : fillers)
            close(f);
        close(fd);
        EXPECT_EQ(full.status, 5);
        EXPECT_NE(full.err.find("timed_connect(): 0\n"), std::string::npos);
    }
}

// openssl s_server passes its standard input to the client in records of
// 16 KB: a body of many records that arrive together, then the connection
// held open, is saved whole at once.
TEST_F(Http, TlsBodyOfManyRecordsThenTheConnectionHeld)
{
    const size_t size = 200000;
    write_file(docs.at("answer"), "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
                                      pattern(size));
    harness::Process server = root.start(
        {"/bin/sh", "-c",
         "(cat " + docs.at("answer") + "; sleep 20) | /usr/bin/openssl s_server -quiet -accept 127.0.0.1:4433 -cert " +
             pki.at("web.pem") + " -key " + pki.at("web.key") + " >/dev/null"});
    ASSERT_TRUE(harness::eventually([] { return harness::sh("ss -Hltn 'sport = :4433' | grep -q 4433"); }));
    auto started = std::chrono::steady_clock::now();
    auto held = pullurl({"-q", "-O", "held", "https://localhost:4433/f"});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(held.status, 0) << held.err.substr(0, 2000);
    EXPECT_EQ(read_file(dir.at("held")), pattern(size));
}

// A Content-Length that cannot be read is no length: the body is read to
// the end of the connection, and what the server sent is saved whole.
TEST_F(Http, UnreadableLengthsReadTheBodyToItsEnd)
{
    const std::string lengths[] = {"99999999999999999999", "-5", "+50", "50x", "", "4294967346"};
    for (const std::string &length : lengths) {
        int fd = loopback_listener(80);
        std::thread server = answer_once(fd, "HTTP/1.0 200 OK\r\nContent-Length: " + length + "\r\n\r\n" + pattern(50), 0);
        auto result = pullurl({"-q", "-O", "f", "http://127.0.0.1/f"});
        server.join();
        close(fd);
        EXPECT_EQ(result.status, 0) << length << "\n" << result.err.substr(0, 2000);
        EXPECT_EQ(read_file(dir.at("f")), pattern(50)) << length;
    }
}

TEST_F(Http, UrlsThatCannotBeTakenWhole)
{
    auto long_url = pullurl({"http://127.0.0.1/" + std::string(4000, 'a')});
    EXPECT_EQ(long_url.status, 2);
    EXPECT_NE(long_url.err.find("pullurl: invalid url: "), std::string::npos);
    auto capital = pullurl({"HTTP://127.0.0.1/x"});
    EXPECT_EQ(capital.status, 3);
    auto bad_port = pullurl({"http://127.0.0.1:99999/x"});
    EXPECT_EQ(bad_port.status, 2);
}

} // namespace
