// TFTP downloads against tftpd-hpa and against small servers of the test
// that misbehave on purpose. Port 69 is bound inside the test's own network
// namespace.
#include "pullurl_run.h"

#include "harness.h"
#include "netns.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace pullurl_test;

namespace {

// Goes only into the child's environment: its 5 s wait for an answer then takes 100 ms.
constexpr const char *scaled_clock = "PHONE_CLOCK_SCALE=50";

// Counts matches that do not overlap. The text sought must not be empty, since the search moves on
// by its length.
int count(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        n++;
    return n;
}

struct sockaddr_in address(const char *ip, int port)
{
    struct sockaddr_in in {};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    inet_pton(AF_INET, ip, &in.sin_addr);
    return in;
}

// Port 0 lets the kernel pick a free one. The result is -1 when the address cannot be bound.
int udp_socket(const char *ip, int port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in in = address(ip, port);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&in), sizeof in) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Both numbers go high byte first, so packet(3, 1, "x") is the bytes 0, 3, 0, 1 and then x.
std::string packet(uint16_t opcode, uint16_t number, const std::string &payload = "")
{
    std::string p(4, '\0');
    p[0] = char(opcode >> 8);
    p[1] = char(opcode);
    p[2] = char(number >> 8);
    p[3] = char(number);
    return p + payload;
}

// A datagram with its sender, or an empty text after `ms` of silence.
std::string receive(int fd, struct sockaddr_in *from, int ms = 3000)
{
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0)
        return "";
    // Larger than the 516 bytes of a full DATA packet, so none is cut.
    char buf[600];
    socklen_t len = sizeof *from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<struct sockaddr *>(from), &len);
    return n > 0 ? std::string(buf, n) : "";
}

void send_to(int fd, const std::string &data, const struct sockaddr_in &to)
{
    sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const struct sockaddr *>(&to), sizeof to);
}

// A server on 127.0.0.1:69 run by `serve` in a thread of the test.
class FakeServer {
public:
    // The thread starts only if the port was bound; a test must check ok() before it relies on the
    // server.
    explicit FakeServer(std::function<void(int fd)> serve)
    {
        fd_ = udp_socket("127.0.0.1", 69);
        if (fd_ >= 0)
            thread_ = std::thread(serve, fd_);
    }
    ~FakeServer()
    {
        // Joins before closing, so serve never works on a closed descriptor. The join waits for
        // serve to return, which is why the servers here read with a time limit and end on
        // silence.
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
    std::thread thread_;
};

class Tftp : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!harness::enter_network_namespace())
            GTEST_SKIP() << "no network namespace";
    }
    TempDir dir;
};

TEST_F(Tftp, FilesFromTftpdHpaArriveIdentical)
{
    TempDir served;
    // The sizes cover the ways a transfer ends: 1024 is two full blocks and an empty third, 100 a
    // single short block, 70000 is 136 full blocks and one of 368 bytes, and 0 a lone empty block.
    const size_t sizes[] = {1024, 100, 70000, 0};
    for (size_t size : sizes)
        write_file(served.at("f" + std::to_string(size)), pattern(size));
    mkdir(served.at("dir").c_str(), 0755);
    write_file(served.at("dir/name"), "in a directory\n");
    harness::Root root;
    harness::Process tftpd = root.start(
        {"/usr/sbin/in.tftpd", "-L", "-u", "root", "-s", served.path(), "-a", ":69"});
    // A given address is looked up with AI_ADDRCONFIG, which a namespace with
    // only loopback fails: tftpd binds every address of the namespace.
    ASSERT_TRUE(harness::eventually([] { return harness::sh("ss -Hlun 'sport = :69' | grep -q 69"); }));

    for (size_t size : sizes) {
        std::string name = "f" + std::to_string(size);
        auto result = run({"-O", dir.at(name), "tftp://127.0.0.1/" + name}, dir.path());
        EXPECT_EQ(result.status, 0) << name << ": " << result.err;
        EXPECT_EQ(read_file(dir.at(name)), pattern(size)) << name;
    }

    // Here the error text comes from tftpd itself, while ErrorWithoutTextShowsTheTableText covers
    // the client's own.
    auto missing = run({"tftp://127.0.0.1/nothing-here"}, dir.path());
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("File not found\n"), std::string::npos) << missing.err;

    // Without -O a remote path with a directory part names the same local path.
    mkdir(dir.at("dir").c_str(), 0755);
    auto nested = run({"tftp://127.0.0.1/dir/name"}, dir.path());
    EXPECT_EQ(nested.status, 0) << nested.err;
    EXPECT_EQ(read_file(dir.at("dir/name")), "in a directory\n");
}

TEST_F(Tftp, ErrorWithoutTextShowsTheTableText)
{
    FakeServer server([](int fd) {
        struct sockaddr_in client;
        if (receive(fd, &client).empty())
            return;
        // A new socket gives the answer a port other than 69, as a real server does, and the
        // client must accept it.
        int transfer = udp_socket("127.0.0.1", 0);
        // Error 1 with nothing but the closing NUL as its text, so the client has to look the code
        // up.
        send_to(transfer, packet(5, 1, std::string(1, '\0')), client);
        close(transfer);
    });
    ASSERT_TRUE(server.ok());
    auto result = run({"-O", dir.at("out"), "tftp://127.0.0.1/x"}, dir.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "File not found\n");
}

TEST_F(Tftp, RepeatedBlockIsAcknowledgedAgainAndWrittenOnce)
{
    std::atomic<int> acks_of_1{0};
    // The first block is a full 512 bytes, so the client expects more; the 4 bytes of the last one
    // end the transfer.
    const std::string first(512, 'a'), last = "tail";
    FakeServer server([&](int fd) {
        struct sockaddr_in client;
        if (receive(fd, &client).empty())
            return;
        int transfer = udp_socket("127.0.0.1", 0);
        send_to(transfer, packet(3, 1, first), client);
        // Block 1 has already gone out once. The first pass takes its ACK and repeats the block;
        // the second takes the repeated ACK and sends block 2. Writing the repeat as well would
        // make the file 1028 bytes instead of 516.
        for (int sent = 1; sent <= 2; sent++) {
            if (receive(transfer, &client) == packet(4, 1))
                acks_of_1++;
            send_to(transfer, sent == 1 ? packet(3, 1, first) : packet(3, 2, last), client);
        }
        receive(transfer, &client);  // ACK 2
        close(transfer);
    });
    ASSERT_TRUE(server.ok());
    auto result = run({"-O", dir.at("out"), "tftp://127.0.0.1/x"}, dir.path());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(dir.at("out")), first + last);
    // Both ACKs were counted before block 2 was sent, and the client cannot succeed without that
    // block, so the count is final here.
    EXPECT_EQ(acks_of_1, 2);
}

TEST_F(Tftp, DataFromAnotherAddressIsRefusedAndNotWritten)
{
    std::string stranger_got;
    FakeServer server([&](int fd) {
        struct sockaddr_in client;
        if (receive(fd, &client).empty())
            return;
        int stranger = udp_socket("127.0.0.2", 0);
        send_to(stranger, packet(3, 1, "spoofed"), client);
        struct sockaddr_in from;
        stranger_got = receive(stranger, &from);
        close(stranger);
        int transfer = udp_socket("127.0.0.1", 0);
        send_to(transfer, packet(3, 1, "genuine"), client);
        receive(transfer, &from);
        close(transfer);
    });
    ASSERT_TRUE(server.ok());
    auto result = run({"-O", dir.at("out"), "tftp://127.0.0.1/x"}, dir.path());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(dir.at("out")), "genuine");
    // The refusal is error 5, and its text includes the closing NUL.
    EXPECT_EQ(stranger_got, packet(5, 5, std::string("Unknown transfer ID") + '\0'));
}

TEST_F(Tftp, SilentServerGivesUpAfterFiveTries)
{
    std::atomic<int> requests{0};
    FakeServer server([&](int fd) {
        struct sockaddr_in client;
        // Counts requests until 2 s pass in silence, far longer than the 100 ms between the
        // client's tries.
        while (!receive(fd, &client, 2000).empty())
            requests++;
    });
    ASSERT_TRUE(server.ok());
    auto started = std::chrono::steady_clock::now();
    auto result = run({"-O", dir.at("out"), "tftp://127.0.0.1/x"}, dir.path(), {scaled_clock});
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "timeout\ntimeout\ntimeout\ntimeout\ntimeout\nlast timeout\n");
    EXPECT_LT(took, std::chrono::seconds(5)) << "25 s of the clock at 50 times real speed";
    // Five waits of 100 ms make 500 ms; a shorter run would mean that a wait was skipped.
    EXPECT_GE(took, std::chrono::milliseconds(400));
    // Ending the server by hand joins its thread, so requests can no longer change when it is
    // compared.
    server.~FakeServer();
    // The destructor runs again when the scope ends and needs a live object, so a server that
    // returns at once is built in the same place.
    new (&server) FakeServer([](int) {});
    EXPECT_EQ(requests, 5);
}

TEST_F(Tftp, RemotePathsLeavingTheDirectoryAreRefusedWithoutO)
{
    std::atomic<int> requests{0};
    FakeServer server([&](int fd) {
        struct sockaddr_in client;
        while (!receive(fd, &client, 1500).empty())
            requests++;
    });
    ASSERT_TRUE(server.ok());
    TempDir root;
    mkdir(root.at("etc").c_str(), 0755);
    // A file with known content shows whether the absolute path was opened for writing, which
    // would have emptied it.
    write_file(root.at("etc/passwd"), "marker\n");
    mkdir(dir.at("sub").c_str(), 0755);
    const std::string env = "PHONE_ROOT=" + root.path();

    // The first slash ends the host, so the remote path is /etc/passwd with its leading slash.
    auto absolute = run({"tftp://127.0.0.1//etc/passwd"}, dir.at("sub"), {env});
    EXPECT_EQ(absolute.status, 255);
    EXPECT_EQ(read_file(root.at("etc/passwd")), "marker\n") << "nothing truncated";
    auto climbing = run({"tftp://127.0.0.1/../x"}, dir.at("sub"), {env});
    EXPECT_EQ(climbing.status, 255);
    EXPECT_FALSE(exists(dir.at("x")));
    // This path first goes down and then climbs out, so a look at its start alone would miss it.
    auto inner = run({"tftp://127.0.0.1/a/../../x"}, dir.at("sub"), {env});
    EXPECT_EQ(inner.status, 255);
    EXPECT_EQ(count(absolute.err + climbing.err + inner.err, "-O"), 3) << "each refusal says how to go on";
    // Gives a request that was sent after all time to reach the server's thread before the count
    // is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(requests, 0) << "nothing was asked of the server";
}

} // namespace
