// The TLS client against openssl s_server with certificates made by the
// test: it reaches only a server whose certificate chains to the root's CA
// file and names the host, over TLS 1.2 or later.
#include "sslcli.h"

#include "pki.h"
#include "pullurl_run.h"

#include "clock.h"
#include "harness.h"
#include "nginx.h"
#include "netns.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace pullurl_test;

namespace {

// Each test gets a fresh certificate authority and a file root whose CA file the client is to
// trust. A test makes its server certificates first, then starts s_server, then connects.
class TlsClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!harness::enter_network_namespace())
            GTEST_SKIP() << "no network namespace";
        // GTEST_SKIP has left SetUp before this point when there is no namespace, so in_root may
        // still be null at the end of a skipped test.
        ASSERT_TRUE(pki.ok());
        mkdir(root.at("/usr").c_str(), 0755);
        mkdir(root.at("/usr/etc").c_str(), 0755);
        harness::sh("cp " + pki.at("ca.pem") + " " + root.at("/usr/etc/ca-cert.pem"));
        in_root = std::make_unique<harness::InRoot>(root);
    }

    // Every server listens on port 4433, so a test can have only one running at a time. The wait
    // for the open port matters: without it the first connect could come too early and look like a
    // refused certificate.
    harness::Process s_server(const std::string &name, const std::vector<std::string> &extra = {})
    {
        // With -www s_server answers a GET with a status page, which gives fetch a known first
        // line to read.
        std::vector<std::string> argv = {"/usr/bin/openssl", "s_server", "-quiet", "-accept", "127.0.0.1:4433",
                                         "-cert", pki.at(name + ".pem"), "-key", pki.at(name + ".key"), "-www"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        harness::Process p = root.start(argv, {}, "s_server-" + name);
        EXPECT_TRUE(harness::eventually([] { return harness::tcp_port_open("127.0.0.1", 4433); }));
        return p;
    }

    // Connects and fetches s_server's status page; the first line, or "".
    std::string fetch(const std::string &host)
    {
        cyassl_client *client = create_cyassl_client();
        // A text of its own, because the tests expect "" for a failed handshake and a missing
        // client must not pass as one.
        if (!client)
            return "(no client)";
        std::string line;
        if (client->ops->connect(client, host.c_str(), 4433) >= 0) {
            const char request[] = "GET / HTTP/1.0\r\n\r\n";
            client->ops->write(client, request, sizeof request - 1);
            char buf[256] = {};
            int n = client->ops->read(client, buf, sizeof buf - 1);
            // Cuts at the first carriage return: "HTTP/1.0 200 ok\r\n..." gives the 15 characters
            // before it.
            line = n > 0 ? std::string(buf, n).substr(0, std::string(buf, n).find('\r')) : "";
        }
        // Close notify goes out before the socket is closed.
        int sock = client->sock;
        client->ops->release(client);
        if (sock >= 0)
            close(sock);
        return line;
    }

    // Members are destroyed in reverse order, so in_root goes before the root it was made from.
    Pki pki;
    harness::Root root;
    std::unique_ptr<harness::InRoot> in_root;
};

TEST_F(TlsClient, VerifiedServerNamedByHostOrAddress)
{
    ASSERT_TRUE(pki.server("good", "DNS:localhost,IP:127.0.0.1"));
    harness::Process server = s_server("good");
    EXPECT_EQ(fetch("localhost"), "HTTP/1.0 200 ok");
    EXPECT_EQ(fetch("127.0.0.1"), "HTTP/1.0 200 ok");
}

// Each bad server has one defect: a name other than localhost, no chain to the CA, or a version
// that is too old. The servers sit in blocks of their own because they share the port.
TEST_F(TlsClient, WrongNameSelfSignedAndOldVersionsFail)
{
    ASSERT_TRUE(pki.server("other", "DNS:other.test"));
    ASSERT_TRUE(pki.server("self", "DNS:localhost", true));
    ASSERT_TRUE(pki.server("good", "DNS:localhost"));
    {
        harness::Process server = s_server("other");
        EXPECT_EQ(fetch("localhost"), "");
    }
    {
        harness::Process server = s_server("self");
        EXPECT_EQ(fetch("localhost"), "");
    }
    {
        // The lowered security level lets newer OpenSSL really offer TLS 1.0; otherwise the server
        // itself could refuse and the client's check would go untested.
        harness::Process server = s_server("good", {"-tls1", "-cipher", "DEFAULT@SECLEVEL=0"});
        EXPECT_EQ(fetch("localhost"), "");
    }
    // A failed handshake leaves nothing that spoils the next attempt.
    harness::Process server = s_server("good");
    // One client is used for both attempts, so state left by the failed one would show in the
    // second.
    cyassl_client *client = create_cyassl_client();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->ops->connect(client, "127.0.0.1", 4433), -1) << "certificate names only localhost";
    int sock = client->ops->connect(client, "localhost", 4433);
    EXPECT_GE(sock, 0);
    client->ops->release(client);
    close(sock);
}

TEST_F(TlsClient, NoCaFileMakesNoClient)
{
    unlink(root.at("/usr/etc/ca-cert.pem").c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(create_cyassl_client(), nullptr);
    // The whole line is compared, number included, so a change to that message must be made here
    // too.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("sslcli:create_cyassl_client:78: FUNCTION FAILED!\n"),
              std::string::npos);
}

TEST_F(TlsClient, SilentHandshakeAndFullBacklogEndWithinTheirBounds)
{
    // The clock reads the variable on reload, so each change of it is followed by one. The pair at
    // the end returns later tests in this process to the normal clock.
    setenv("PHONE_CLOCK_SCALE", "20", 1);
    app_clock_reload();
    int silent = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in in {};
    in.sin_family = AF_INET;
    in.sin_port = htons(4433);
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(silent, reinterpret_cast<struct sockaddr *>(&in), sizeof in), 0);
    listen(silent, 0);

    // The first connection is queued and its handshake gets no answer; the
    // next ones find the queue full and are never accepted.
    for (int attempt = 0; attempt < 3; attempt++) {
        cyassl_client *client = create_cyassl_client();
        ASSERT_NE(client, nullptr);
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(client->ops->connect(client, "localhost", 4433), -1);
        auto took = std::chrono::steady_clock::now() - started;
        EXPECT_LT(took, std::chrono::milliseconds(1500)) << "10 s of the clock at 20 times real speed";
        // 10 s at 20 times real speed is 500 ms. The lower bound shows that connect really waited
        // instead of failing at once.
        EXPECT_GT(took, std::chrono::milliseconds(300));
        client->ops->release(client);
    }
    close(silent);
    unsetenv("PHONE_CLOCK_SCALE");
    app_clock_reload();
}

} // namespace
