// Registered sockets: one poll per pass, callbacks in their order, one
// queued datagram per writable event, dropped sockets one per pass.
#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "runtime/ksock.h"

namespace {

// What the callbacks did, in order. SetUp clears it for each test.
std::vector<std::string> calls;

int on_recv(ksock *s)
{
    char buf[64];
    // A failed read is logged as "recv " with no text, so an unexpected call still shows up in the
    // comparison.
    ssize_t n = recv(s->fd, buf, sizeof buf, MSG_DONTWAIT);
    calls.push_back("recv " + std::string(buf, n > 0 ? size_t(n) : 0));
    return 0;
}
int on_send(ksock *s)
{
    // Popping takes the buffer off the queue, so this callback has to destroy it. "send none"
    // would show a call made with nothing queued.
    auto *buf = static_cast<send_buf *>(klist_pop(&s->send_queue));
    calls.push_back(buf ? "send " + std::string(buf->data, size_t(buf->len)) : "send none");
    if (buf) {
        send(s->fd, buf->data, buf->len, 0);
        send_buf_destroy(buf);
    }
    return 0;
}
int on_error(ksock *) { calls.push_back("error"); return 0; }

// Each test gets an empty socket list and a set of descriptors to close at the end.
struct Sockets : testing::Test {
    klist list;
    std::vector<int> fds;
    void SetUp() override
    {
        calls.clear();
        ksock_list_init(&list);
    }
    void TearDown() override
    {
        // The list goes while the descriptors are still open. A test that sets a ksock's fd to -1
        // only marks it closed; the real descriptor is still in fds and is closed here.
        klist_destroy(&list);
        for (int fd : fds)
            close(fd);
    }
    // A datagram socket pair; the first end is registered.
    std::pair<int, int> pair()
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, sv), 0);
        fds.push_back(sv[0]);
        fds.push_back(sv[1]);
        EXPECT_EQ(ksock_register(&list, sv[0], on_send, on_recv, on_error, nullptr), 0);
        return {sv[0], sv[1]};
    }
};

TEST_F(Sockets, EmptyQueueNeverReachesTheSendCallbackAndEachPassSendsOne)
{
    auto [mine, peer] = pair();
    ksock_run(&list, 0);
    EXPECT_TRUE(calls.empty()) << "writable, but nothing queued";
    ASSERT_EQ(ksock_send(&list, mine, "one", 3), 0);
    ASSERT_EQ(ksock_send(&list, mine, "two", 3), 0);
    ksock_run(&list, 0);
    ksock_run(&list, 0);
    // Two datagrams and three passes: the third finds the queue empty again and must add nothing
    // to calls.
    ksock_run(&list, 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"send one", "send two"}));
    char buf[8];
    // on_send really sends, so the peer reads "one" as a datagram of 3 bytes.
    EXPECT_EQ(recv(peer, buf, sizeof buf, 0), 3);
}

TEST_F(Sockets, QueueingOnAnUnregisteredDescriptorFails)
{
    // Keeps the list from being empty, so the lookup of 999 has to pass over a socket that does
    // not match.
    pair();
    EXPECT_EQ(ksock_send(&list, 999, "x", 1), -1);
    sockaddr_storage addr{};
    EXPECT_EQ(ksock_sendto(&list, 999, "x", 1, reinterpret_cast<sockaddr *>(&addr), sizeof addr), -1);
}

// Setting fd to -1 is how an owner marks its socket closed, so the dispatcher must look at fd
// again before the error callback.
int recv_and_close(ksock *s)
{
    on_recv(s);
    s->fd = -1;
    return 0;
}

TEST_F(Sockets, ReadableAndHungUpGiveReceiveThenError)
{
    struct cas {
        ksock_cb recv;
        std::vector<std::string> want;
    } table[] = {
        {on_recv, {"recv bye", "error"}},
        {recv_and_close, {"recv bye"}},  // closed by its owner: nothing more
    };
    for (const cas &c : table) {
        calls.clear();
        int sv[2];
        // A stream pair, so that closing the peer raises a hang-up while "bye" is still there to
        // read.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
        fds.push_back(sv[0]);
        ksock_register(&list, sv[0], on_send, c.recv, on_error, nullptr);
        send(sv[1], "bye", 3, 0);
        close(sv[1]);
        ksock_run(&list, 0);
        EXPECT_EQ(calls, c.want);
        // Drops this case's socket, or the next case would poll it again and log its calls too.
        klist_empty(&list);
    }
}

// A callback that closes another socket, later in the walk, before its turn.
ksock *victim;
int recv_and_close_victim(ksock *s)
{
    on_recv(s);
    victim->fd = -1;
    return 0;
}

TEST_F(Sockets, SocketClosedDuringDispatchGetsNoCallbacks)
{
    auto [first, peer1] = pair();
    auto [second, peer2] = pair();
    // Both sockets are readable in the same poll. The first one's callback marks the second closed
    // before its turn, so "recv two" must not appear.
    ksock_find(&list, first)->recv_cb = recv_and_close_victim;
    victim = ksock_find(&list, second);
    send(peer1, "one", 3, 0);
    send(peer2, "two", 3, 0);
    ksock_run(&list, 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"recv one"}));
}

TEST_F(Sockets, ClosedSocketsLeaveOnePerPass)
{
    auto [a, pa] = pair();
    auto [b, pb] = pair();
    // Both are marked closed before the pass, yet the count goes from 2 to 1 to 0 over two passes.
    ksock_find(&list, a)->fd = -1;
    ksock_find(&list, b)->fd = -1;
    ksock_run(&list, 0);
    EXPECT_EQ(list.count, 1);
    ksock_run(&list, 0);
    EXPECT_EQ(list.count, 0);
}

// Globals, because a callback is given only its ksock and needs the list and the descriptor to
// register.
klist *registry;
int late_fd = -1;
int register_another(ksock *s)
{
    on_recv(s);
    ksock_register(registry, late_fd, on_send, on_recv, on_error, nullptr);
    return 0;
}

TEST_F(Sockets, SocketRegisteredDuringDispatchIsPolledFromTheNextPass)
{
    int sv[2], lv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, sv), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, lv), 0);
    for (int fd : {sv[0], sv[1], lv[0], lv[1]})
        fds.push_back(fd);
    // The new socket sorts after the one whose callback registers it, so
    // the same walk reaches it.
    registry = &list;
    late_fd = lv[0];
    ksock_register(&list, sv[0], nullptr, register_another, nullptr, nullptr);
    // "early" is waiting before the first pass, so only the missing poll result keeps its callback
    // from running in that pass.
    send(lv[1], "early", 5, 0);
    send(sv[1], "go", 2, 0);
    ksock_run(&list, 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"recv go"}));
    ksock_run(&list, 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"recv go", "recv early"}));
}

TEST_F(Sockets, RegisteringTwiceKeepsBothAndUnregisterDropsOne)
{
    auto [a, pa] = pair();
    // A second entry for the same descriptor; unregistering takes away one of the two, not both.
    ASSERT_EQ(ksock_register(&list, a, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(list.count, 2);
    EXPECT_EQ(ksock_unregister(&list, a), 0);
    EXPECT_EQ(list.count, 1);
}

int console_reads;
int read_console(ksock *s)
{
    char buf[16];
    ++console_reads;
    // The result is ignored: the callback does nothing about the end of input itself, so the
    // runtime has to drop the socket.
    ksock_read(s, buf, sizeof buf);
    return 0;
}

TEST_F(Sockets, InputAtItsEndIsNoLongerPolled)
{
    // Standard input on /dev/null: readable for ever, every read at its end.
    int in = open("/dev/null", O_RDONLY);
    ASSERT_GE(in, 0);
    fds.push_back(in);
    console_reads = 0;
    ksock_register(&list, in, nullptr, read_console, nullptr, nullptr);
    for (int i = 0; i < 5; ++i)
        ksock_run(&list, 0);
    // Five passes but one read; a socket still polled after its end would be read in each of them.
    EXPECT_EQ(console_reads, 1);
    EXPECT_EQ(list.count, 0);
}

} // namespace
