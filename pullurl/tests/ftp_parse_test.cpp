// Parsing of FTP URLs and replies.
#include "ftp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

struct UrlCase {
    std::string url;
    int result;
    std::string host, path, user_info;
    int port;
};

std::string text(const char *p)
{
    return p ? p : "(none)";
}

TEST(FtpUrl, SplitsUserHostPortAndPath)
{
    const UrlCase cases[] = {
        {"ftp://host/file", 0, "host", "file", "(none)", 21},
        {"FTP://host", 0, "host", "(none)", "(none)", 21},
        {"ftp://u:p@host:2121/dir/file", 0, "host", "dir/file", "u:p", 2121},
        {"ftp://a@b:pw@host/f", 0, "host", "f", "a@b:pw", 21},  // the last '@' ends the user part
        {"ftp://host:21/a/b/", 0, "host", "a/b/", "(none)", 21},
        {"http://host/file", -1, "", "", "", 0},
        {"ftp://u:p\r\nDELE x@host/f", -1, "", "", "", 0},      // control characters refused
        {"ftp://host:0/f", -1, "", "", "", 0},
        {"ftp://host:65536/f", -1, "", "", "", 0},
        {"ftp://host:21x/f", -1, "", "", "", 0},
    };
    for (const UrlCase &c : cases) {
        std::string copy = c.url;
        ftp_url url;
        testing::internal::CaptureStderr();
        int result = parse_url(copy.data(), &url);
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(result, c.result) << c.url;
        if (result < 0) {
            EXPECT_EQ(err.find("\r"), std::string::npos) << "no URL part is echoed raw";
            EXPECT_EQ(err.find(":p"), std::string::npos) << "the password is not shown";
            continue;
        }
        EXPECT_EQ(text(url.host), c.host) << c.url;
        EXPECT_EQ(text(url.path), c.path) << c.url;
        EXPECT_EQ(text(url.user_info), c.user_info) << c.url;
        EXPECT_EQ(ntohs(url.port), c.port) << c.url;
        EXPECT_EQ(url.is_ftp, 1);
    }
}

TEST(FtpReply, PassivePortFromTheLastTwoNumbers)
{
    EXPECT_EQ(pasv_port("227 Entering Passive Mode (10,1,2,3,19,137)."), 5001);
    EXPECT_EQ(pasv_port("227 Entering Passive Mode (127,0,0,1,0,21)"), 21);
    EXPECT_EQ(pasv_port("227 =127,0,0,1,4,1"), 1025);
    EXPECT_EQ(pasv_port("227 Entering Passive Mode"), -1);
    EXPECT_EQ(pasv_port("227 (1,2,3,4,256,1)"), -1);
    EXPECT_EQ(pasv_port("227 (1,2,3,4,,1)"), -1);
    EXPECT_EQ(pasv_port("227 (1,2,3,4,0,0)"), -1);
}

TEST(FtpReply, MultiLineRepliesEndAtTheCodeFollowedByABlank)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    std::string replies = "220-Welcome\r\n220-second line\r\n 220 not a final line\r\n220 ready\r\n"
                          "331 password please\r\n"
                          "230" + std::string(600, 'x') + "\r\n230 logged in\r\n";
    ASSERT_EQ(write(pair[1], replies.data(), replies.size()), ssize_t(replies.size()));
    char buf[512];
    EXPECT_EQ(ftpcmd(nullptr, nullptr, pair[0], buf), 220);
    EXPECT_STREQ(buf, "220 ready");
    EXPECT_EQ(ftpcmd("USER ", "u", pair[0], buf), 331);
    EXPECT_EQ(ftpcmd("PASS ", "p", pair[0], buf), 230);
    EXPECT_STREQ(buf, "230 logged in") << "a long line is cut, not taken as several";
    char sent[64] = {};
    EXPECT_EQ(read(pair[1], sent, sizeof sent - 1), 16);
    EXPECT_STREQ(sent, "USER u\r\nPASS p\r\n");

    close(pair[1]);  // the end of the connection before a final line
    testing::internal::CaptureStderr();
    EXPECT_EQ(ftpcmd("TYPE I", nullptr, pair[0], buf), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("ftp:ftpcmd:116: "), std::string::npos);
    close(pair[0]);
}

} // namespace
