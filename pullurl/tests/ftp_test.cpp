// FTP downloads against vsftpd and pyftpdlib (Debian) and against a small
// server of the test, all on loopback in the test's own network namespace.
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

// One line from the control connection, without CR LF.
std::string read_line(int fd)
{
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n')
        line += c;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

void say(int fd, const std::string &line)
{
    std::string text = line + "\r\n";
    send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

class Ftp : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!harness::enter_network_namespace())
            GTEST_SKIP() << "no network namespace";
    }
    TempDir dir, served;
    harness::Root root;
};

TEST_F(Ftp, AnonymousFromVsftpdWithAMultiLineBanner)
{
    write_file(served.at("big"), pattern(70000));
    write_file(served.at("empty"), "");
    TempDir etc;
    mkdir(etc.at("empty").c_str(), 0755);
    write_file(etc.at("banner"), "Welcome line one\nline two\n");
    write_file(etc.at("vsftpd.conf"),
               "listen=YES\nlisten_address=127.0.0.1\nlisten_port=2121\nbackground=NO\n"
               "anonymous_enable=YES\nlocal_enable=NO\nanon_root=" + served.path() + "\n"
               "run_as_launching_user=YES\nseccomp_sandbox=NO\nbanner_file=" + etc.at("banner") + "\n"
               "secure_chroot_dir=" + etc.at("empty") + "\n");
    harness::Process vsftpd = root.start({"/usr/sbin/vsftpd", etc.at("vsftpd.conf")});
    ASSERT_TRUE(harness::eventually([] { return harness::tcp_port_open("127.0.0.1", 2121); }));

    auto result = run({"ftp://127.0.0.1:2121/big"}, dir.path());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(dir.at("big")), pattern(70000));

    // A size of 0 is read to the end of the data and confirmed by 226.
    auto empty = run({"-O", "e", "ftp://127.0.0.1:2121/empty"}, dir.path());
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_TRUE(exists(dir.at("e")));

    auto no_name = run({"ftp://127.0.0.1:2121/pub/"}, dir.path());
    EXPECT_EQ(no_name.status, 255);
    EXPECT_EQ(no_name.err, "target file name not found\n");
}

class PyFtp : public Ftp {
protected:
    harness::Process start_server(bool with_size)
    {
        std::vector<std::string> argv = {"/usr/bin/python3", harness::source_path("pullurl/tests/data/ftp_server.py"),
                                         "2121", served.path(), "u:p"};
        if (!with_size)
            argv.push_back("--no-size");
        harness::Process server = root.start(argv);
        EXPECT_TRUE(harness::eventually([] { return harness::tcp_port_open("127.0.0.1", 2121); }, std::chrono::seconds(20)));
        return server;
    }
};

TEST_F(PyFtp, LoginWithUserAndPassword)
{
    write_file(served.at("file"), pattern(5000));
    harness::Process server = start_server(true);
    auto result = run({"ftp://u:p@127.0.0.1:2121/file"}, dir.path());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(dir.at("file")), pattern(5000));

    auto wrong = run({"-O", "wrong", "ftp://u:secret@127.0.0.1:2121/file"}, dir.path());
    EXPECT_EQ(wrong.status, 255);
    EXPECT_NE(wrong.err.find("ftp:do_ftp:240: ftp login: 530"), std::string::npos) << wrong.err;
    EXPECT_EQ(wrong.err.find("secret"), std::string::npos) << "the password is never shown";
    EXPECT_FALSE(exists(dir.at("wrong"))) << "the output file is removed";
}

TEST_F(PyFtp, ServerWithoutSizeIsReadToTheEnd)
{
    write_file(served.at("file"), pattern(3000));
    harness::Process server = start_server(false);
    auto result = run({"ftp://u:p@127.0.0.1:2121/file"}, dir.path());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(dir.at("file")), pattern(3000));
}

TEST_F(Ftp, DataCutShortKeepsWhatArrivedAndFails)
{
    int control = loopback_listener(2121), data = loopback_listener(0);
    ASSERT_GE(control, 0);
    std::vector<std::string> commands;
    std::thread server([&] {
        int c = accept(control, nullptr, nullptr);
        say(c, "220 ready");
        const std::pair<const char *, std::string> replies[] = {
            {"USER", "331 password"}, {"PASS", "230 in"}, {"TYPE", "200 binary"}, {"SIZE", "213 200"},
            {"PASV", "227 Entering Passive Mode (9,9,9,9," + std::to_string(local_port(data) / 256) + "," +
                         std::to_string(local_port(data) % 256) + ")"},
        };
        for (const auto &[verb, reply] : replies) {
            commands.push_back(read_line(c));
            say(c, reply);
        }
        int d = accept(data, nullptr, nullptr);
        commands.push_back(read_line(c));
        say(c, "150 sending");
        std::string half = pattern(100);
        send(d, half.data(), half.size(), MSG_NOSIGNAL);
        close(d);
        say(c, "226 done");
        read_line(c);
        close(c);
    });
    auto result = run({"ftp://127.0.0.1:2121/dir/file"}, dir.path());
    server.join();
    close(control);
    close(data);
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.err, "ftp:do_ftp:302: read error");
    EXPECT_EQ(read_file(dir.at("file")), pattern(100));
    const std::vector<std::string> expected = {"USER anonymous", "PASS fetcher@", "TYPE I", "SIZE dir/file", "PASV",
                                               "RETR dir/file"};
    EXPECT_EQ(commands, expected) << "the data address of PASV is not used, the control address is";
}

TEST_F(Ftp, AnonymousPasswordFromTheEnvironmentAndControlCharactersRefused)
{
    int control = loopback_listener(2121);
    ASSERT_GE(control, 0);
    std::atomic<int> connections{0};
    std::string pass_line;
    std::thread server([&] {
        struct pollfd p = {control, POLLIN, 0};
        while (poll(&p, 1, 3000) > 0) {
            int c = accept(control, nullptr, nullptr);
            if (connections++ == 0) {
                say(c, "220 ready");
                read_line(c);
                say(c, "331 password");
                pass_line = read_line(c);
                say(c, "530 no");
            }
            close(c);
        }
    });
    auto anonymous = run({"ftp://127.0.0.1:2121/f"}, dir.path(), {"PULLURL_FTP_PASSWORD=tester@example"});
    EXPECT_EQ(anonymous.status, 255);
    EXPECT_EQ(anonymous.err.find("tester@"), std::string::npos);

    auto injected = run({"ftp://u:p\r\nDELE f@127.0.0.1:2121/f"}, dir.path());
    EXPECT_EQ(injected.status, 255);
    server.join();
    close(control);
    EXPECT_EQ(pass_line, "PASS tester@example");
    EXPECT_EQ(connections, 1) << "the URL with CR LF made no connection";
    EXPECT_FALSE(exists(dir.at("f")));
}

} // namespace
