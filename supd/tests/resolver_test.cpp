// supd's resolver in this process, on the loop with a frozen clock, against
// a name server played by the test on 127.0.0.1:53 of its own network
// namespace.
#include "resolver.h"

#include "clock.h"
#include "harness.h"
#include "loop.h"
#include "timer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using bytes = std::string;

// Opens a UDP socket bound to `address` and `port`, the port in host order. Failure to open or to
// bind gives -1, and the caller owns the descriptor otherwise.
int udp_socket(const char *address, uint16_t port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Network byte order, high byte first: 0x8180 becomes 81 80.
bytes u16(uint16_t v)
{
    return bytes{char(v >> 8), char(v & 0xff)};
}

// A resource record: owner (already encoded), type, class IN, TTL, data.
bytes record(const bytes &owner, uint16_t type, const bytes &data)
{
    // The TTL bytes 00 00 00 3c are 60 seconds. The length field follows the size of `data`, so a
    // record with three bytes of address is consistent in itself and wrong just for its type.
    return owner + u16(type) + u16(1) + bytes("\0\0\0\x3c", 4) + u16(uint16_t(data.size())) + data;
}

// The two top bits mark a compression pointer and the rest is an offset from the start of the
// message: 0x0c = 12, directly after the DNS header.
const bytes to_question = "\xc0\x0c";  // a pointer to the question's name
const bytes a_record_data = bytes("\x7f\x00\x00\x09", 4);  // 127.0.0.9

// Plays both name servers with plain sockets while the resolver runs on the loop in this process.
// Nothing happens in the resolver between calls: a test sends a datagram or advances the clock,
// then runs turns of the loop, then looks at `completions` and `result`.
class SupdResolver : public testing::Test {
protected:
    void SetUp() override
    {
        // Port 53 and the fixed loopback addresses are bound in a namespace of the test's own,
        // away from the host's name service.
        if (!harness::enter_network_namespace())
            GTEST_SKIP() << "no network namespace";
        // The lines differ on purpose: leading blanks, a tab, a trailing comment and a keyword
        // that names no server. Two servers must come out of it.
        root.write_file("/etc/resolv.conf", "# test\n  nameserver\t127.0.0.1\nnameserver 127.0.0.2 # second\nsearch test\n");
        server = udp_socket("127.0.0.1", 53);
        second = udp_socket("127.0.0.2", 53);
        ASSERT_GE(server, 0);
        ASSERT_GE(second, 0);
        // With the clock frozen, resends and the final failure come when a test advances the time,
        // however slow the machine is.
        app_clock_freeze(true);
        ASSERT_EQ(_resolver_init(), 2);
        ASSERT_EQ(resolver_init(&ctx, RESOLVER_TYPE_A, RESOLVER_CLASS_IN), 0);
        // The lambda captures nothing; the fixture travels as the context pointer. The result is
        // fetched inside the callback and replaced on each completion, with an empty string
        // standing for a failed one.
        resolver_setcallback(&ctx, this, [](void *self, resolver *r, int error) {
            auto *t = static_cast<SupdResolver *>(self);
            t->completions.push_back(error);
            uint8_t buf[RESOLVER_RESULT_MAX + 1];
            int n = resolver_getresult(r, buf, sizeof buf);
            t->result = n < 0 ? "" : bytes(reinterpret_cast<char *>(buf), size_t(n));
        });
    }
    void TearDown() override
    {
        resolver_close(&ctx);
        app_clock_freeze(false);
        for (int fd : {server, second})
            if (fd >= 0)
                close(fd);
    }

    // Several turns by default, to leave room for work that one turn puts off to the next.
    void turns(int n = 3)
    {
        for (int i = 0; i < n; ++i)
            _app_schedule();
    }

    // The next query that reached the server, with its sender; empty when
    // none is waiting.
    bytes receive(int fd, sockaddr_in *from = nullptr, int timeout_ms = 0)
    {
        // With the default timeout of 0 the poll returns at once, so an empty string means that
        // nothing is queued now.
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1)
            return {};
        char buf[600];
        sockaddr_in peer = {};
        socklen_t len = sizeof peer;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&peer), &len);
        if (from)
            *from = peer;
        return n < 0 ? bytes() : bytes(buf, size_t(n));
    }

    // An answer to `query`: header flags 0x8180, its question, the records.
    static bytes answer(const bytes &query, const std::vector<bytes> &records, uint16_t flags = 0x8180)
    {
        // Copies the id from the query and takes everything after the 12 header bytes as the
        // question, which works because the query holds nothing behind it. The counts are one
        // question, the given records, and zero for the two other sections.
        return query.substr(0, 2) + u16(flags) + u16(1) + u16(uint16_t(records.size())) + u16(0) + u16(0) +
               query.substr(12) + [&] { bytes all; for (const bytes &r : records) all += r; return all; }();
    }

    void send_from(int fd, const bytes &msg)
    {
        // `client` is filled in by start_query, which has to run before the first send.
        sockaddr_in to = client;
        ASSERT_EQ(sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to), ssize_t(msg.size()));
    }

    // Starts a query for `name` and returns it as the first server saw it.
    bytes start_query(const char *name)
    {
        EXPECT_EQ(resolver_query(&ctx, name), 0);
        // Waits up to a second of real time and keeps the sender's address for the answers.
        bytes q = receive(server, &client, 1000);
        EXPECT_FALSE(q.empty());
        EXPECT_FALSE(receive(second).empty());  // every server is asked
        return q;
    }

    harness::Root root;
    harness::InRoot in_root{root};
    int server = -1, second = -1;
    sockaddr_in client = {};
    resolver ctx;
    std::vector<int> completions;
    bytes result;
};

TEST_F(SupdResolver, QueryCarriesTheNameAsLabels)
{
    bytes q = start_query("time.Test.");
    // The header has 12 bytes, the name 1 + 4 + 1 + 4 + 1 = 11, type and class 4. The dot at the
    // end of "time.Test." adds no label, and the letter case is kept.
    ASSERT_EQ(q.size(), 12u + 11 + 4);
    EXPECT_EQ(q.substr(2, 10), bytes("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    EXPECT_EQ(q.substr(12), bytes("\x04time\x04Test\x00\x00\x01\x00\x01", 15));
    // Names that cannot be asked: a label over 63 bytes, 256 characters.
    EXPECT_EQ(resolver_query(&ctx, (std::string(64, 'a') + ".test").c_str()), -1);
    // This name breaks the 63-byte label limit as well as the limit on the whole name.
    EXPECT_EQ(resolver_query(&ctx, std::string(256, 'a').c_str()), -1);
}

TEST_F(SupdResolver, AnswersThatDoNotMatchAreIgnoredUntilOneDoes)
{
    const bytes good_a = record(to_question, 1, a_record_data);
    struct Case {
        const char *what;
        std::function<bytes(const bytes &query)> make;
        int from = 0;  // 0 the server, 1 another port, 2 a server that was not asked
        bool accepted = false;
    } cases[] = {
        {"compressed A record", [&](const bytes &q) { return answer(q, {good_a}); }, 0, true},
        {"CNAME, then A, both compressed",
         [&](const bytes &q) {
             // time.test CNAME ntp.test (ntp + pointer to "test"), then ntp.test A.
             bytes cname = record(to_question, 5, bytes("\x03ntp\xc0\x11", 6));
             // The CNAME record starts at 12 + 15 = 27 and its data 12 bytes later, at 39 = 0x27,
             // so c0 27 names ntp.test. Inside that data c0 11 points to 17, the "test" label of
             // the question: 12 + 1 + 4.
             return answer(q, {cname, record("\xc0\x27", 1, a_record_data)});
         },
         0, true},
        {"question in other letter case",
         [&](const bytes &q) { bytes a = answer(q, {good_a}); a[13] = 'T'; return a; }, 0, true},
        {"another id", [&](const bytes &q) { bytes a = answer(q, {good_a}); a[0] ^= 1; return a; }},
        {"another source port", [&](const bytes &q) { return answer(q, {good_a}); }, 1},
        {"a server never asked", [&](const bytes &q) { return answer(q, {good_a}); }, 2},
        {"response code set", [&](const bytes &q) { return answer(q, {good_a}, 0x8183); }},
        {"not a response", [&](const bytes &q) { return answer(q, {good_a}, 0x0180); }},
        {"no answer records", [&](const bytes &q) { return answer(q, {}); }},
        {"no record of the type", [&](const bytes &q) { return answer(q, {record(to_question, 5, "\x03ntp\xc0\x11")}); }},
        {"another question", [&](const bytes &q) { bytes a = answer(q, {good_a}); a[14] = 'x'; return a; }},
        {"short A record", [&](const bytes &q) { return answer(q, {record(to_question, 1, "\x7f\x00\x00")}); }},
        {"pointer loop", [&](const bytes &q) {
             // The answer without records has 27 bytes, so the owner name of an added record
             // starts at 27 and c0 1b points to itself. Following it without a limit would not
             // end.
             bytes a = answer(q, {});
             return answer(q, {record(u16(uint16_t(0xc000 | a.size())), 1, a_record_data)});
         }},
        {"forward pointer", [&](const bytes &q) {
             // The pointer at 27 leads to 29, the zero byte right behind it. That is a readable
             // root name, but it lies ahead of the pointer, and the answer must be ignored.
             bytes a = answer(q, {});
             return answer(q, {record(u16(uint16_t(0xc000 | (a.size() + 2))) + bytes(1, '\0'), 1, a_record_data)});
         }},
        {"label over 63 bytes", [&](const bytes &q) { return answer(q, {record("\x40" + bytes(64, 'a') + bytes(1, '\0'), 1, a_record_data)}); }},
        {"record data past the end",
         [&](const bytes &q) { bytes a = answer(q, {good_a}); a.resize(a.size() - 1); return a; }},
        {"truncated header", [&](const bytes &q) { return q.substr(0, 11); }},
    };
    // The address of the first server with a different port: the sender has to match in both.
    int other_port = udp_socket("127.0.0.1", 5353);
    ASSERT_GE(other_port, 0);
    for (const Case &c : cases) {
        completions.clear();
        // Each case gets a query of its own on the same `ctx`, so the id and the client address
        // are taken afresh.
        bytes q = start_query("time.test");
        ASSERT_EQ(q.size(), 12u + 11 + 4) << c.what;
        send_from(c.from == 0 ? server : c.from == 1 ? other_port : udp_socket("127.0.0.3", 53), c.make(q));
        turns();
        if (c.accepted) {
            EXPECT_EQ(completions, std::vector<int>{0}) << c.what;
            EXPECT_EQ(result, a_record_data) << c.what;
            continue;
        }
        // An ignored answer must not report an error either; that too would leave an entry here.
        EXPECT_TRUE(completions.empty()) << c.what;
        // The query still waits: the right answer completes it.
        send_from(server, answer(q, {good_a}));
        turns();
        EXPECT_EQ(completions, std::vector<int>{0}) << c.what;
        EXPECT_EQ(result, a_record_data) << c.what;
    }
    close(other_port);
}

TEST_F(SupdResolver, UnansweredQueryIsSentFiveTimesThenFailsOnce)
{
    for (int round = 0; round < 2; ++round) {  // every query gets its five sends
        completions.clear();
        bytes first = start_query("nx.test");
        // The send at 0 is the one that start_query has already received.
        std::vector<int64_t> sent_at = {0};
        for (int ms = 100; ms <= 16000; ms += 100) {
            app_clock_advance(100);
            turns(1);
            bytes again = receive(server);
            // The second server's copies are drained as well; left over, they would satisfy the
            // check in the next start_query even if nothing new was sent.
            receive(second);
            if (!again.empty()) {
                EXPECT_EQ(again, first);  // the same id and question
                sent_at.push_back(ms);
            }
            if (!completions.empty()) {
                // The waits grow by a second each: 1 + 2 + 3 + 4 seconds lead to the fifth send at
                // 10000, and 5 more to the failure at 15000. The loop runs on to 16000 so that a
                // late failure is caught.
                EXPECT_EQ(ms, 15000);
                break;
            }
        }
        EXPECT_EQ(sent_at, (std::vector<int64_t>{0, 1000, 3000, 6000, 10000})) << "round " << round;
        EXPECT_EQ(completions, std::vector<int>{RESOLVER_ERROR});
        // A late answer completes nothing a second time.
        send_from(server, answer(first, {record(to_question, 1, a_record_data)}));
        turns();
        EXPECT_EQ(completions.size(), 1u);
    }
}

TEST_F(SupdResolver, DottedAddressIsAnsweredWithoutQuery)
{
    struct Case {
        const char *name;
        bool queried;
    } cases[] = {
        {"1.2.3.4", false},
        {"1.2.3.4.5", true},
        {"1.2.3.4.", true},
        {"1.2.3", true},
    };
    for (const Case &c : cases) {
        completions.clear();
        ASSERT_EQ(resolver_query(&ctx, c.name), 0) << c.name;
        // Even an address that needs no server completes later, so the callback does not run
        // inside resolver_query.
        EXPECT_TRUE(completions.empty()) << c.name;  // completed from the loop
        turns();
        EXPECT_EQ(!receive(server).empty(), c.queried) << c.name;
        // Empties the second socket for the next case. Queried names stay unanswered here; the
        // following resolver_query on the same `ctx` takes over.
        receive(second);
        if (!c.queried) {
            EXPECT_EQ(completions, std::vector<int>{0}) << c.name;
            EXPECT_EQ(result, bytes("\x01\x02\x03\x04", 4)) << c.name;
        }
    }
    // Closed before the loop runs: no completion at all.
    completions.clear();
    ASSERT_EQ(resolver_query(&ctx, "10.0.0.1"), 0);
    // Closing has to cancel a completion that is already due. TearDown closes the same `ctx`
    // again, so a second close must be harmless.
    resolver_close(&ctx);
    turns();
    EXPECT_TRUE(completions.empty());
}

TEST_F(SupdResolver, ServerListIsReadAfresh)
{
    // SetUp has read the file once already; the count is still 2, not 4, so a new read replaces
    // the list.
    EXPECT_EQ(_resolver_init(), 2);
    std::string many;
    for (int i = 1; i <= 20; ++i)
        many += "nameserver 10.0.0." + std::to_string(i) + "\n";
    root.write_file("/etc/resolv.conf", many + "nameserver 10.0.0\nnameservers 10.0.0.1\n");
    // Twenty valid lines are cut to 16 servers.
    EXPECT_EQ(_resolver_init(), 16);
}

// Uses no fixture, as the conversion needs neither sockets nor a namespace.
TEST(SupdResolverAddress, DottedForms)
{
    struct Case {
        const char *text;
        int result;
        const char *address;
    } cases[] = {
        {"10.0.0.1", 0, "\x0a\x00\x00\x01"},
        {"255.255.255.255", 0, "\xff\xff\xff\xff"},
        {"1.2.3.4 # comment", 0, "\x01\x02\x03\x04"},
        {"1.2.3.4.5", 0, "\x01\x02\x03\x04"},
        {"10.0.0", -1, nullptr},
        {"256.1.1.1", -1, nullptr},
        {"1..2.3", -1, nullptr},
        {"1.2.3.", -1, nullptr},
        {"a.b.c.d", -1, nullptr},
        {"", -1, nullptr},
    };
    for (const Case &c : cases) {
        // No expected address holds a 9, so output left unwritten cannot pass for a result. After
        // a failure the contents are not compared.
        uint8_t out[4] = {9, 9, 9, 9};
        EXPECT_EQ(resolver_aton4_s(c.text, out), c.result) << c.text;
        if (c.address) {
            // memcmp, because the addresses may contain zero bytes. Text after the fourth number
            // is accepted here, as in "1.2.3.4.5", although resolver_query treats that text as a
            // name to ask for.
            EXPECT_EQ(memcmp(out, c.address, 4), 0) << c.text;
        }
    }
}

} // namespace
