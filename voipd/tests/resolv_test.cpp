// The resolver against real name servers on loopback, in a network
// namespace of the test's own: dnsmasq, and a scripted server that shows
// which answers are taken.
#include "voipd_fixture.h"

#include <thread>

namespace {

using namespace vt;

// Checks how a host name given to transport_queue becomes an address: a known name sends the
// datagram at once, an unknown one leaves a waiter in the resolver until the answer to its DNS
// query arrives. The tests play the name server, with dnsmasq or with a Peer on port 53 that
// answers by hand. Name servers are bound before the program runs its loop, so no query is lost.
// run_until and run_for turn that loop and collect for the Peers passed to them, while
// waiters.count shows what is still pending.
class Resolver : public Runtime {
protected:
    void SetUp() override
    {
        if (!harness::enter_network_namespace())
            GTEST_SKIP() << "no network namespace here";
    }
    // Held by the fixture so that the servers live as long as the test.
    std::vector<harness::Process> servers;

    // dnsmasq on 127.0.0.<n>:53 answering sip.example.test, logging queries.
    void start_dnsmasq(int n)
    {
        // -k keeps dnsmasq in the foreground, so the Process is dnsmasq itself. --no-resolv and
        // --no-hosts shut out the machine's own files, and --bind-interfaces binds the one address
        // given, which lets two instances share port 53.
        servers.push_back(root.start({"/usr/sbin/dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv",
                                      "--no-hosts", "--listen-address=127.0.0." + std::to_string(n),
                                      "--bind-interfaces", "--port=53",
                                      "--address=/sip.example.test/127.0.0.9", "--log-queries",
                                      "--log-facility=" + query_log(n), "--user=root", "--pid-file="},
                                     {}, "dnsmasq" + std::to_string(n)));
        // The line in the log is taken as the sign that dnsmasq is up.
        ASSERT_TRUE(harness::eventually([&] { return read_file(query_log(n)).find("cleared cache") != std::string::npos; }));
    }
    std::string query_log(int n) const { return root.at("/var/log/dnsmasq" + std::to_string(n) + ".log"); }
    size_t queries(int n, const std::string &name) const
    {
        std::string log = read_file(query_log(n));
        // The space at the end keeps a longer name with the same beginning from being counted, and
        // [A] leaves other query types out.
        std::string mark = "query[A] " + name + " ";
        size_t count = 0;
        for (size_t pos = 0; (pos = log.find(mark, pos)) != std::string::npos; pos += mark.size())
            ++count;
        return count;
    }
};

TEST_F(Resolver, NamesGoOutAfterTheAnswerWithOneQueryPerServer)
{
    start_dnsmasq(1);
    start_dnsmasq(2);
    start({}, "nameserver 127.0.0.1\nnameserver 127.0.0.2\n", "127.0.0.8 pbx.local pbx\n");
    Peer by_dns("127.0.0.9"), by_hosts("127.0.0.8");
    ASSERT_EQ(transport_queue(&ast_app, "first", 5, "sip.example.test", by_dns.port()), 0);
    ASSERT_EQ(transport_queue(&ast_app, "hosts", 5, "pbx.local", by_hosts.port()), 0);
    EXPECT_EQ(ast_app.resolver.waiters.count, 1) << "the hosts name is known at once";
    ASSERT_TRUE(run_until([&] { return by_dns.got.size() == 1 && by_hosts.got.size() == 1; }, 3s,
                          {&by_dns, &by_hosts}));
    EXPECT_EQ(by_dns.got[0].data, "first");
    EXPECT_EQ(by_dns.got[0].from.sin_port, htons(port)) << "sent from the SIP socket";

    // The answer is cached: a second datagram asks nobody.
    transport_queue(&ast_app, "again", 5, "sip.example.test", by_dns.port());
    // The counts below, still 1 per server, are what prove that this datagram caused no second
    // query.
    ASSERT_TRUE(run_until([&] { return by_dns.got.size() == 2; }, 2s, {&by_dns}));
    for (int n : {1, 2}) {
        // dnsmasq logs a query after answering it: the slower server's line
        // may still be on its way.
        harness::eventually([&] { return queries(n, "sip.example.test") > 0; }, 2s);
        EXPECT_EQ(queries(n, "sip.example.test"), 1u) << "server " << n;
        EXPECT_EQ(queries(n, "pbx.local"), 0u) << "server " << n;
    }
}

// A DNS answer for `query` giving `addr`, with the query's id plus `id_delta`.
std::string answer_for(const std::string &query, const char *addr, int id_delta = 0)
{
    // Starts from the query, so header and question come back unchanged. The record is appended at
    // the end, which is right only for a query that ends with its question.
    std::string a = query;
    // The id is big-endian in the first two bytes. The cast wraps it, so ffff with a delta of 1
    // becomes 0.
    uint16_t id = uint16_t(((uint8_t(a[0]) << 8) | uint8_t(a[1])) + id_delta);
    a[0] = char(id >> 8);
    a[1] = char(id);
    // The flag bytes 81 80 mark a response with recursion desired and available and no error.
    a[2] = char(0x81);
    a[3] = char(0x80);
    a[7] = 1;  // one answer
    in_addr in;
    inet_pton(AF_INET, addr, &in);
    // c0 0c points back to the name at offset 12, just after the DNS header. Then come type A,
    // class IN, a lifetime of 0e10 hex, or 3600 s, and the length 4 of the address that follows.
    const char rr[] = {char(0xc0), 0x0c, 0, 1, 0, 1, 0, 0, 0x0e, 0x10, 0, 4};
    a.append(rr, sizeof rr);
    a.append(reinterpret_cast<const char *>(&in), 4);
    return a;
}

TEST_F(Resolver, AnswersAreTakenOnlyFromAQueriedServerWithTheQueryId)
{
    // quiet is a configured server that does not answer. wrong_port and stranger are not in the
    // configuration, and each differs from server in one respect, port or address.
    Peer server("127.0.0.3", 53), quiet("127.0.0.2", 53), wrong_port("127.0.0.3", 5353), stranger("127.0.0.4", 53);
    start({}, "nameserver 127.0.0.3\nnameserver 127.0.0.2\n");
    Peer sink("127.0.0.7");
    ASSERT_EQ(transport_queue(&ast_app, "hello", 5, "voip.example.test", sink.port()), 0);
    ASSERT_TRUE(run_until([&] { return server.got.size() == 1 && quiet.got.size() == 1; }, 2s, {&server, &quiet}));
    const std::string query = server.got[0].data;
    EXPECT_EQ(query, quiet.got[0].data) << "one query, to every server";
    sockaddr_in to = server.got[0].from;
    // Answers must go back to the port the query came from, which is the resolver's own socket.
    uint16_t resolver_port = ntohs(to.sin_port);

    // Each row changes one thing about an otherwise right answer, so a failure names the check
    // that let it through.
    struct cas {
        Peer *from;
        int id_delta;
        const char *what;
    } spoofs[] = {
        {&wrong_port, 0, "from the server's address but another port"},
        {&stranger, 0, "from an address that is no name server"},
        {&server, 1, "with another query id"},
    };
    for (const cas &c : spoofs) {
        c.from->send_to(resolver_port, answer_for(query, "127.0.0.7", c.id_delta));
        run_for(100ms, {&sink});
        EXPECT_TRUE(sink.got.empty()) << c.what;
        // A refused answer must leave the waiter in place, or the real one below would find
        // nobody.
        EXPECT_EQ(ast_app.resolver.waiters.count, 1) << c.what;
    }
    server.send_to(resolver_port, answer_for(query, "127.0.0.7"));
    ASSERT_TRUE(run_until([&] { return sink.got.size() == 1; }, 2s, {&sink}));
    // The lookup gives the address in network byte order, as inet_addr does, now without a query.
    EXPECT_EQ(resolver_lookup(&ast_app.resolver, "voip.example.test"), inet_addr("127.0.0.7"));
}

TEST_F(Resolver, EachAnswerServesTheWaiterOfItsQuery)
{
    Peer server("127.0.0.3", 53);
    start({}, "nameserver 127.0.0.3\n");
    Peer sink("127.0.0.7");
    // The same name twice before an answer gives two waiters and two queries, not one shared
    // query.
    transport_queue(&ast_app, "one", 3, "twice.example.test", sink.port());
    transport_queue(&ast_app, "two", 3, "twice.example.test", sink.port());
    ASSERT_TRUE(run_until([&] { return server.got.size() == 2; }, 2s, {&server}));
    ASSERT_NE(server.got[0].data.substr(0, 2), server.got[1].data.substr(0, 2)) << "two queries, two ids";
    uint16_t resolver_port = ntohs(server.got[0].from.sin_port);
    // The second query is answered first. Matching by name, or in order of arrival, would release
    // "one" here.
    server.send_to(resolver_port, answer_for(server.got[1].data, "127.0.0.7"));
    ASSERT_TRUE(run_until([&] { return sink.got.size() == 1; }, 2s, {&sink}));
    EXPECT_EQ(sink.got[0].data, "two");
    // The first datagram goes on waiting for its own answer, although the name has been resolved
    // by now.
    EXPECT_EQ(ast_app.resolver.waiters.count, 1);
    server.send_to(resolver_port, answer_for(server.got[0].data, "127.0.0.7"));
    ASSERT_TRUE(run_until([&] { return sink.got.size() == 2; }, 2s, {&sink}));
    EXPECT_EQ(sink.got[1].data, "one");
}

TEST_F(Resolver, QueryIdsAreNotSequential)
{
    Peer server("127.0.0.3", 53);
    start({}, "nameserver 127.0.0.3\n");
    Peer sink;
    for (int i = 0; i < 8; ++i)
        transport_queue(&ast_app, "x", 1, ("n" + std::to_string(i) + ".example.test").c_str(), sink.port());
    ASSERT_TRUE(run_until([&] { return server.got.size() == 8; }, 2s, {&server}));
    int steps_of_one = 0;
    for (size_t i = 1; i < server.got.size(); ++i) {
        auto id = [&](size_t k) { return (uint8_t(server.got[k].data[0]) << 8) | uint8_t(server.got[k].data[1]); };
        // The mask lets 65535 followed by 0 count as a step of one.
        steps_of_one += id(i) == ((id(i - 1) + 1) & 0xffff);
    }
    // A counter would give 7 steps for the 8 queries. One is allowed, because random ids can be
    // neighbours by chance.
    EXPECT_LT(steps_of_one, 2);
}

TEST_F(Resolver, WaitingDatagramIsDroppedAfterSixtySecondsAndWithItsSocket)
{
    Peer server("127.0.0.3", 53);
    start({}, "nameserver 127.0.0.3\n");
    Peer sink;
    transport_queue(&ast_app, "late", 4, "slow.example.test", sink.port());
    // Lets the query go out before the clock jumps, so that a waiter with a query under way is
    // what expires.
    run_for(50ms, {&server});
    ASSERT_EQ(server.got.size(), 1u);
    // Moves the program's clock 61 s on without waiting, just past the limit of sixty.
    app_clock_advance(61000);
    run_for(50ms, {&sink});
    EXPECT_EQ(ast_app.resolver.waiters.count, 0);
    EXPECT_TRUE(sink.got.empty());

    // A socket that goes away takes its waiting datagrams with it.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    // Registered without callbacks: the socket is needed just as the owner of a waiting datagram.
    ASSERT_EQ(ksock_register(&ast_app.sockets, fd, nullptr, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(ksock_dns_sendto(&ast_app.sockets, fd, "x", 1, "gone.example.test", 5060, &ast_app.resolver), 0);
    EXPECT_EQ(ast_app.resolver.waiters.count, 1);
    // The entry gives up the descriptor before it is closed, so the table does not hold a number
    // that a new socket could be given.
    ksock_find(&ast_app.sockets, fd)->fd = -1;
    close(fd);
    run_for(20ms, {&server});
    // The clock has not moved this time, so it is the missing socket and not the timeout that
    // removed the waiter.
    EXPECT_EQ(ast_app.resolver.waiters.count, 0);
    // Its query went out before; the answer now finds no waiter.
    ASSERT_EQ(server.got.size(), 2u);
    server.send_to(ntohs(server.got[1].from.sin_port), answer_for(server.got[1].data, "127.0.0.1"));
    // Nothing is asserted afterwards; the test is that the loop gets through a late answer.
    run_for(50ms);
}

TEST_F(Resolver, InstantLookupAnswersOrTimesOut)
{
    Peer server("127.0.0.3", 53);
    start({}, "nameserver 127.0.0.3\n");
    // resolver_instant_go blocks the calling thread, so the server's part needs a thread of its
    // own. It looks for the query for at most 200 × 5 ms = 1 s, within the limit of 2 passed
    // below.
    std::thread answerer([&] {
        for (int i = 0; i < 200 && server.got.empty(); ++i) {
            std::this_thread::sleep_for(5ms);
            server.collect();
        }
        if (!server.got.empty()) {
            // An unrelated datagram first, then the answer.
            server.send_to(ntohs(server.got[0].from.sin_port), "noise");
            server.send_to(ntohs(server.got[0].from.sin_port), answer_for(server.got[0].data, "127.0.0.5"));
        }
    });
    uint32_t addr = 0;
    EXPECT_EQ(resolver_instant_go(&ast_app.resolver, "media.example.test", &addr, 2), 0);
    // Joined before server is used or destroyed here. The check above is an EXPECT, which cannot
    // leave the test with the thread still running.
    answerer.join();
    EXPECT_EQ(addr, inet_addr("127.0.0.5"));

    auto begin = steady::now();
    // Nobody answers now, so the call returns 1 once its limit of one second is up, and addr is
    // not looked at.
    EXPECT_EQ(resolver_instant_go(&ast_app.resolver, "silent.example.test", &addr, 1), 1);
    EXPECT_NEAR(ms_between(begin, steady::now()), 1000, 150);
}

// Reading the configuration files needs no namespace.
TEST(ResolverFiles, ServersAndHostsAreReadAsWritten)
{
    harness::Root root;
    std::string conf;
    // The keyword is accepted in capitals too.
    conf += "NAMESERVER 10.0.0.1\n";
    conf += "nameserver " + std::string(120, '9') + "\n";  // too long: skipped
    conf += "search example.test\n";
    for (int i = 2; i <= 12; ++i)
        conf += "nameserver 10.0.0." + std::to_string(i) + "\n";
    root.write_file("/etc/resolv.conf", conf);
    // Covers a comment that contains an address and a name, a line with two names, and an address
    // without a name.
    root.write_file("/etc/hosts", "# comment 10.1.1.1 x\n10.1.1.2 first second\n127.0.0.1\n");
    resolver res;
    resolver_init(&res, nullptr);
    ASSERT_EQ(resolver_start(&res, root.at("/etc/resolv.conf").c_str(), root.at("/etc/hosts").c_str()), 0);
    for (int i = 0; i < RESOLVER_MAX_SERVERS; ++i) {
        EXPECT_EQ(res.servers[i].sin_addr.s_addr, inet_addr(("10.0.0." + std::to_string(i + 1)).c_str()));
        EXPECT_EQ(res.servers[i].sin_port, htons(53));
    }
    EXPECT_EQ(resolver_lookup(&res, "first"), inet_addr("10.1.1.2"));
    EXPECT_EQ(resolver_lookup(&res, "second"), 0u) << "only the first name of a line";
    EXPECT_EQ(resolver_lookup(&res, "x"), 0u);
    // Ten hours in milliseconds, 36,000,000. resolver_run then gets its chance to drop what is out
    // of date.
    app_clock_advance(10LL * 3600 * 1000);
    resolver_run(&res);
    EXPECT_EQ(resolver_lookup(&res, "first"), inet_addr("10.1.1.2")) << "hosts entries never expire";
    resolver_destroy(&res);
    // A missing resolv.conf fails the start even though the hosts file is there.
    EXPECT_EQ(resolver_start(&res, root.at("/etc/none").c_str(), root.at("/etc/hosts").c_str()), -1);
}

} // namespace
