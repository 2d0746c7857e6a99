/*
 * Exercises the socket helpers against the real kernel: binding, connecting and listening for UDP,
 * TCP and Unix sockets, waiting with a timeout, passing descriptors, and host lookup. Most TCP
 * cases first obtain a loopback port from the kernel and then connect to it while it is listening,
 * closed or congested. Failure cases compare the number of open descriptors before and after, so a
 * helper that leaks a socket on an error path is caught. The Unix socket cases run inside a
 * temporary root, so their paths don't touch the real /tmp.
 */
#include "sock.h"

#include "harness.h"
#include "sockaddr.h"

#include "inet_record.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Asks the kernel for the bound address, which shows the real port where a bind asked for port 0.
struct sockaddr_in local_name(int fd)
{
    struct sockaddr_in in;
    socklen_t len = sizeof in;
    getsockname(fd, sa(&in), &len);
    return in;
}

// Counts the entries apart from "." and "..". The descriptor opendir() uses is counted as well, so
// the result is meaningful when compared with another call, not as an absolute number.
int open_descriptors()
{
    int n = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (struct dirent *e = readdir(dir))
        n += e->d_name[0] != '.';
    closedir(dir);
    return n;
}

// A TCP listener on a loopback port that the kernel picks.
int loopback_listener(struct sockaddr_in *addr)
{
    *addr = inet("127.0.0.1", 0);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    bind(fd, sa(addr), sizeof *addr);
    listen(fd, 4);
    *addr = local_name(fd);
    return fd;
}

TEST(UdpBind, PortZeroPicksARandomPortOf5000OrAbove)
{
    for (int round = 0; round < 20; round++) {
        struct sockaddr_in addr = inet("0.0.0.0", 0);
        int fd = udp_bind(-1, sa(&addr), sizeof addr);
        ASSERT_GE(fd, 0) << strerror(errno);
        int port = ntohs(addr.sin_port);
        EXPECT_GE(port, 5000);
        EXPECT_EQ(ntohs(local_name(fd).sin_port), port) << "the record carries the bound port";
        close(fd);
    }
}

TEST(UdpBind, FixedPortOnAGivenSocketAndReuse)
{
    // The first bind writes the picked port back into addr, so the copy made for the second socket
    // asks for a fixed port that is already in use.
    struct sockaddr_in addr = inet("127.0.0.1", 0);
    int first = udp_bind(0, sa(&addr), 0);
    ASSERT_GE(first, 0);
    int given = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in same = addr;
    // SO_REUSEADDR lets a second UDP socket bind the same port.
    EXPECT_EQ(udp_bind(given, sa(&same), sizeof same), given);
    EXPECT_EQ(local_name(given).sin_port, addr.sin_port);
    close(given);
    close(first);
}

TEST(UdpBind, RefusesAddressesThatAreNotIpv4)
{
    // Two kinds of refusal: a wrong family with a full length, and a right family with length 15,
    // one byte short of the 16 of a sockaddr_in.
    struct sockaddr_in bad = inet("127.0.0.1", 5000);
    bad.sin_family = AF_UNIX;
    int before = open_descriptors();
    EXPECT_EQ(udp_bind(-1, sa(&bad), sizeof bad), -1);
    struct sockaddr_in good = inet("127.0.0.1", 0);
    EXPECT_EQ(udp_bind(-1, sa(&good), 15), -1);
    EXPECT_EQ(tcp_connect(-1, sa(&good), 15), -1);
    EXPECT_EQ(tcp_listen(-1, sa(&bad), 16), -1);
    EXPECT_EQ(udp_connect(-1, sa(&bad), 16), -1);
    EXPECT_EQ(open_descriptors(), before);
}

TEST(UdpBind, MulticastGroupBindsAnyAddressAndJoins)
{
    // The test changes the routes of the loopback device, so it needs a network namespace of its
    // own and is skipped without one.
    if (!harness::enter_network_namespace())
        GTEST_SKIP() << "no network namespace";
    ASSERT_EQ(std::system("ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo"), 0);

    struct sockaddr_in group = inet("239.1.2.3", 5004);
    int fd = udp_bind(-1, sa(&group), sizeof group);
    ASSERT_GE(fd, 0) << strerror(errno);
    struct sockaddr_in bound = local_name(fd);
    // The group address is replaced by the wildcard for the bind while the port stays 5004. That
    // the join took place is shown by the datagram received below.
    EXPECT_EQ(bound.sin_addr.s_addr, htonl(INADDR_ANY));
    EXPECT_EQ(ntohs(bound.sin_port), 5004);

    int sender = socket(AF_INET, SOCK_DGRAM, 0);
    // Sender and receiver share a host, so the multicast must be looped back to arrive.
    unsigned char loop = 1;
    setsockopt(sender, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    ASSERT_EQ(sendto(sender, "tone", 4, 0, sa(&group), sizeof group), 4);
    ASSERT_GT(wait_socket(fd, POLLIN, 2000), 0);
    // Zero-filled so that the four bytes of "tone" end in a terminator for the string comparison.
    char got[8] = {};
    EXPECT_EQ(recv(fd, got, sizeof got, 0), 4);
    EXPECT_STREQ(got, "tone");
    close(sender);
    close(fd);
}

TEST(TcpHelpers, ConnectAndListenOverLoopback)
{
    struct sockaddr_in addr = inet("127.0.0.1", 0);
    // Bound just to learn a free port, then closed, because tcp_listen() has to bind that port
    // itself.
    int bound = tcp_bind(-1, sa(&addr), sizeof addr);
    ASSERT_GE(bound, 0);
    addr = local_name(bound);
    close(bound);

    int listener = tcp_listen(-1, sa(&addr), sizeof addr);
    ASSERT_GE(listener, 0) << strerror(errno);
    struct linger lg;
    socklen_t len = sizeof lg;
    getsockopt(listener, SOL_SOCKET, SO_LINGER, &lg, &len);
    // Linger is switched on with a limit of 5 seconds.
    EXPECT_EQ(lg.l_onoff, 1);
    EXPECT_EQ(lg.l_linger, 5);

    // Descriptor 0 means "make a new socket" for the TCP helpers.
    int client = tcp_connect(0, sa(&addr), sizeof addr);
    ASSERT_GT(client, 0);
    int server = accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);
    EXPECT_EQ(write(client, "hi", 2), 2);
    char got[2];
    EXPECT_EQ(read(server, got, 2), 2);
    close(server);
    close(client);
    close(listener);
}

TEST(TcpHelpers, FailedListenLeavesNoSocketOpen)
{
    struct sockaddr_in addr;
    // This listener keeps the port occupied, so the bind inside tcp_listen() must fail. The errno
    // check also shows that cleaning up the new socket doesn't overwrite the error.
    int taken = loopback_listener(&addr);
    int before = open_descriptors();
    EXPECT_EQ(tcp_listen(-1, sa(&addr), sizeof addr), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_EQ(open_descriptors(), before);

    // A descriptor the caller gave is left open on failure.
    int given = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(tcp_listen(given, sa(&addr), sizeof addr), -1);
    EXPECT_GE(fcntl(given, F_GETFD), 0);
    close(given);
    close(taken);
}

TEST(TcpHelpers, RefusedConnectReportsTheErrorThroughGetsockerr)
{
    struct sockaddr_in addr;
    int taken = loopback_listener(&addr);
    close(taken);  // nobody listens on that port now

    int before = open_descriptors();
    EXPECT_EQ(tcp_connect(-1, sa(&addr), sizeof addr), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(open_descriptors(), before);

    // Nonblocking, so that the refusal stays pending on the socket for getsockerr() rather than
    // being returned, and cleared, by connect().
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(fd, sa(&addr), sizeof addr);
    int events = wait_socket(fd, POLLOUT, 2000);
    EXPECT_GT(events, 0);
    EXPECT_EQ(getsockerr(fd), ECONNREFUSED);
    EXPECT_EQ(getsockerr(fd), 0) << "reading the error clears it";
    close(fd);
    EXPECT_EQ(getsockerr(fd), -1);
}

TEST(TimedConnect, ConnectsRefusesAndTimesOutKeepingTheFlags)
{
    struct sockaddr_in addr;
    int listener = loopback_listener(&addr);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The three results are 1 for connected, 0 for timed out and -1 for an error with errno set.
    EXPECT_EQ(timed_connect(fd, sa(&addr), sizeof addr, 2000), 1);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "blocking again after the attempt";
    close(fd);
    close(listener);

    // A refused loopback connect shows POLLOUT together with POLLERR.
    fd = socket(AF_INET, SOCK_STREAM, 0);
    // The listener was closed above, so the same address now refuses.
    EXPECT_EQ(timed_connect(fd, sa(&addr), sizeof addr, 2000), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    close(fd);

    // A listener that never accepts: once its queue is full, SYNs are
    // dropped and the connect times out.
    int full = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in any = inet("127.0.0.1", 0);
    bind(full, sa(&any), sizeof any);
    listen(full, 0);
    addr = local_name(full);
    // The clients stay open until the end so that the queue stays full. The loop stops at the
    // first result other than 1, and 16 attempts bound it if the queue never fills.
    std::vector<int> clients;
    int result = 1;
    for (int i = 0; i < 16 && result == 1; i++) {
        clients.push_back(socket(AF_INET, SOCK_STREAM, 0));
        result = timed_connect(clients.back(), sa(&addr), sizeof addr, 200);
    }
    EXPECT_EQ(result, 0);
    for (int c : clients)
        close(c);
    close(full);
}

TEST(WaitSocket, TimesOutAndReportsEvents)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    EXPECT_EQ(wait_socket(pair[0], POLLIN, 20), 0);
    EXPECT_EQ(write(pair[1], "x", 1), 1);
    EXPECT_EQ(wait_socket(pair[0], POLLIN, 1000), POLLIN);
    close(pair[1]);
    // The "x" is still unread and the peer has gone, so data, hangup or both may be reported.
    EXPECT_NE(wait_socket(pair[0], POLLIN, 1000) & (POLLIN | POLLHUP), 0);
    close(pair[0]);
}

class UnixHelpers : public ::testing::Test {
protected:
    // Must be declared before in_root, which is built from it; members are constructed in order
    // and destroyed in reverse.
    harness::Root root;
    harness::InRoot in_root{root};
};

TEST_F(UnixHelpers, ListenInsideTheRootReplacingAStaleFile)
{
    // A plain bind() to an existing path fails with EADDRINUSE, so success shows that the old file
    // was removed first.
    root.write_file("/tmp/dispd.0", "stale");
    int listener = unix_listen(-1, "/tmp/dispd.0");
    ASSERT_GE(listener, 0) << strerror(errno);
    struct stat st;
    ASSERT_EQ(stat(root.at("/tmp/dispd.0").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The socket file is open to its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    int client = unix_connect(-1, "/tmp/dispd.0");
    ASSERT_GE(client, 0) << strerror(errno);
    int server = accept(listener, nullptr, nullptr);
    EXPECT_GE(server, 0);
    close(server);
    close(client);
    close(listener);
}

TEST_F(UnixHelpers, ConnectUsesDescriptorZeroWhenGiven)
{
    int listener = unix_listen(-1, "/tmp/vgw0");
    ASSERT_GE(listener, 0);
    // Frees descriptor 0 so that the next socket() gets it, since the kernel hands out the lowest
    // free number. Standard input is put back afterwards for the tests that follow.
    int saved_stdin = dup(0);
    close(0);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(fd, 0);
    // The 0 returned is the descriptor itself. Unlike the TCP helpers, unix_connect() takes 0 as a
    // given socket and not as a request for a new one.
    EXPECT_EQ(unix_connect(0, "/tmp/vgw0"), 0);
    close(0);
    dup2(saved_stdin, 0);
    close(saved_stdin);
    close(listener);
}

TEST_F(UnixHelpers, ConnectWithoutListenerAndTooLongPathsFail)
{
    int before = open_descriptors();
    EXPECT_EQ(unix_connect(-1, "/tmp/nobody"), -1);
    EXPECT_EQ(errno, ENOENT);
    // 125 characters, more than the 108 bytes that a Unix socket address holds on Linux.
    std::string long_path = "/tmp/" + std::string(120, 'p');
    EXPECT_EQ(unix_listen(-1, long_path.c_str()), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(unix_connect(-1, long_path.c_str()), -1);
    EXPECT_EQ(open_descriptors(), before);
}

TEST(CtlMsg, PassesNameDataAndDescriptors)
{
    int pair[2], pipe_fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
    ASSERT_EQ(pipe(pipe_fds), 0);

    struct ctlmsg out = {};
    std::strcpy(out.name, "audio");
    out.fds = &pipe_fds[1];
    out.count = 1;
    char data[] = "payload";
    out.data = data;
    out.length = 7;
    // The name travels with its terminator: 6 bytes for "audio" and 7 of data make 13.
    EXPECT_EQ(send_ctlmsg(pair[0], &out), 6 + 7);

    struct ctlmsg in = {};
    // The -2 marks slots that were never written, so the -1 expected in the second slot must come
    // from recv_ctlmsg() filling the unused room.
    int received[2] = {-2, -2};
    char buffer[64] = {};
    in.fds = received;
    in.count = 2;
    in.data = buffer;
    in.length = sizeof buffer;
    EXPECT_EQ(recv_ctlmsg(pair[1], &in), 13);
    EXPECT_STREQ(in.name, "audio");
    // On entry length is the room in the buffer, 64 here; on return it is the size of the data
    // received.
    EXPECT_EQ(in.length, 7);
    EXPECT_STREQ(buffer, "payload");
    ASSERT_GE(received[0], 0);
    EXPECT_EQ(received[1], -1);
    EXPECT_EQ(write(received[0], "z", 1), 1) << "the received descriptor is the pipe";
    char z;
    EXPECT_EQ(read(pipe_fds[0], &z, 1), 1);
    close(received[0]);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    close(pair[0]);
    close(pair[1]);
}

TEST(CtlMsg, WithoutRoomDescriptorsAreDroppedAndDataIsBounded)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
    int sent = open("/dev/null", O_RDONLY);
    struct ctlmsg out = {};
    std::strcpy(out.name, "n");
    out.fds = &sent;
    out.count = 1;
    char data[] = "0123456789";
    out.data = data;
    out.length = 10;
    ASSERT_EQ(send_ctlmsg(pair[0], &out), 12);
    close(sent);

    // Counted after sent is closed, so a descriptor installed by the receive would raise the
    // number. in.count stays 0, which offers no room for one.
    int before = open_descriptors();
    struct ctlmsg in = {};
    char buffer[4] = {};
    in.data = buffer;
    in.length = 4;
    // The return value is the size of the whole message, 2 for the name and 10 of data, although
    // the buffer took just 4 bytes.
    EXPECT_EQ(recv_ctlmsg(pair[1], &in), 12);
    EXPECT_STREQ(in.name, "n");
    EXPECT_EQ(in.length, 4);
    EXPECT_EQ(std::string(buffer, 4), "0123");
    EXPECT_EQ(open_descriptors(), before) << "no descriptor was installed";

    // A name alone: nothing follows the terminator.
    out.count = 0;
    out.length = 0;
    ASSERT_EQ(send_ctlmsg(pair[0], &out), 2);
    // Must be set again before each receive, because the previous one overwrote the capacity with
    // its result.
    in.length = 4;
    EXPECT_EQ(recv_ctlmsg(pair[1], &in), 2);
    EXPECT_EQ(in.length, 0);
    close(pair[0]);
    close(pair[1]);
}

TEST(HostLookup, ResolvesNamesAndKeepsThePort)
{
    struct sockaddr_in addr = inet("0.0.0.0", 4242);
    // Cleared so that the check below proves the lookup fills in the family, while the port in the
    // same record must survive.
    addr.sin_family = 0;
    ASSERT_EQ(gethostaddr("localhost", sa(&addr), sizeof addr), 0);
    EXPECT_EQ(addr.sin_family, AF_INET);
    EXPECT_EQ(addr.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(ntohs(addr.sin_port), 4242);

    ASSERT_EQ(gethostaddr("10.20.30.40", sa(&addr), sizeof addr), 0);
    EXPECT_STREQ(sock_ntop_host(sa(&addr), sizeof addr), "10.20.30.40:4242");

    char *own = get_hostname();
    ASSERT_NE(own, nullptr);
    char expected[256];
    gethostname(expected, sizeof expected);
    EXPECT_STREQ(own, expected);

    // The own name resolves as the system's lookup resolves it.
    struct addrinfo hints = {}, *found = nullptr;
    hints.ai_family = AF_INET;
    bool resolvable = getaddrinfo(expected, nullptr, &hints, &found) == 0;
    // A null name stands for this host. Whether its name resolves depends on the machine, so the
    // expected result comes from getaddrinfo() instead of being fixed.
    int result = gethostaddr(nullptr, sa(&addr), sizeof addr);
    EXPECT_EQ(result, resolvable ? 0 : -1);
    // found holds a list just when the lookup succeeded, so it is read and freed inside this
    // branch.
    if (resolvable) {
        EXPECT_EQ(addr.sin_addr.s_addr, reinterpret_cast<struct sockaddr_in *>(found->ai_addr)->sin_addr.s_addr);
        freeaddrinfo(found);
    }
}

} // namespace
