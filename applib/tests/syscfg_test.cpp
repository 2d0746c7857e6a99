/*
 * Tests the client calls that read, set and save configuration variables against a stub store
 * reached over Unix datagram sockets under the test's own root directory. The fixture starts the
 * stub with a fixed set of variables for each test, and the tests compare the results of the calls
 * with the requests the stub recorded. The stub can also delay its replies, fail a save or be
 * destroyed, which covers timeouts, stray replies and restarts. The last tests fork children to
 * see that processes do not share a socket and what becomes of its path.
 */
#include "syscfg.h"

#include "store_stub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <optional>
#include <string>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Each variable stands for a case of its own: empty against unset, read-only, integer, MAC address
// and not saved. SLOW is there so that one query can be delayed without holding up the others.
std::vector<harness::StoreVar> test_variables()
{
    return {
        {"SIP_PROXY", "10.0.0.1"},
        {"SIP_PORT", "5060", {.integer = true}},
        {"DISPLAY_NAME", ""},
        {"UNSET_VAR", std::nullopt},
        {"VERSION", "2.1", {.read_only = true}},
        {"MAC0", "00:11:22:aa:bb:cc", {.read_only = true, .mac = true}},
        {"@eth0_ip", "192.168.1.20"},
        {"TMP_STATE", "x", {.no_save = true}},
        {"SLOW", "slow"},
    };
}

class SyscfgClient : public testing::Test {
protected:
    // Cases that shorten the wait leave the default to the next one.
    void TearDown() override { syscfg_set_timeout(2000); }

    // Copies the result at once, so later calls cannot change what a test compares. A null result
    // becomes nullopt, while an empty string stays a value.
    std::optional<std::string> get(const char *name)
    {
        const char *v = getsyscfg(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    }

    // Members are built in this order and destroyed in reverse, so the stub is gone before the
    // root it lives in.
    harness::Root root;
    harness::InRoot in_root{root};
    // Optional, so that a test can end the stub halfway and start another.
    std::optional<harness::StoreStub> store{std::in_place, root, test_variables()};
};

struct QueryCase {
    const char *name;
    std::optional<std::string> expected;
};

TEST_F(SyscfgClient, QueriesGiveTheValueOrNone)
{
    // What follows the % replaces the colons of the MAC address: a dash in "MAC0%-", nothing in
    // "MAC0%". DISPLAY_NAME and UNSET_VAR check that an empty value is not reported as a missing
    // one.
    const QueryCase cases[] = {
        {"SIP_PROXY", "10.0.0.1"},
        {"DISPLAY_NAME", ""},
        {"NO_SUCH_VAR", std::nullopt},
        {"UNSET_VAR", std::nullopt},
        {"MAC0%-", "00-11-22-aa-bb-cc"},
        {"MAC0%", "001122aabbcc"},
        {"@eth0_ip", "192.168.1.20"},
        {"@eth9_ip", std::nullopt},
    };
    for (const QueryCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(get(c.name), c.expected);
        EXPECT_EQ(store->requests().back(), std::string("?") + c.name);  // no NUL, name unchanged
    }
}

struct SetCase {
    const char *name;
    const char *value;
    bool ok;
    const char *request;              // nullptr: nothing may be sent
    std::optional<std::string> after; // value in the store afterwards
};

TEST_F(SyscfgClient, SetsReportWhatTheStoreDid)
{
    // The rows share one store and build on each other: both refused DISPLAY_NAME rows expect the
    // value set by the row before them, so the order matters. A value with outer blanks is sent in
    // quotes. One that starts with a quote, or needs quoting and holds quotes itself, is refused
    // unsent, whereas a"b goes out as it is.
    const SetCase cases[] = {
        {"SIP_PROXY", "10.0.0.2", true, "SIP_PROXY=10.0.0.2", "10.0.0.2"},
        {"DISPLAY_NAME", "", true, "DISPLAY_NAME=", ""},
        {"DISPLAY_NAME", "  Front Desk ", true, "DISPLAY_NAME=\"  Front Desk \"", "  Front Desk "},
        {"DISPLAY_NAME", "\"quoted", false, nullptr, "  Front Desk "},
        {"DISPLAY_NAME", " say \"hi\"", false, nullptr, "  Front Desk "},
        {"DISPLAY_NAME", "a\"b", true, "DISPLAY_NAME=a\"b", "a\"b"},
        {"VERSION", "9.9", false, "VERSION=9.9", "2.1"},
        {"SIP_PORT", "fifty", false, "SIP_PORT=fifty", "5060"},
        {"NO_SUCH_VAR", "1", false, "NO_SUCH_VAR=1", std::nullopt},
        {"@eth0_ip", "1.2.3.4", false, "@eth0_ip=1.2.3.4", "192.168.1.20"},
        {"A=B", "1", false, nullptr, std::nullopt},
        {"", "1", false, nullptr, std::nullopt},
    };
    for (const SetCase &c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        // The count tells a refusal by the client, which sends nothing, from one by the store. It
        // is taken anew for each row because the read-back below sends a request too.
        size_t before = store->requests().size();
        int r = setsyscfg(c.name, c.value);
        if (c.ok)
            EXPECT_GE(r, 0);
        else
            EXPECT_LT(r, 0);
        std::vector<std::string> sent = store->requests();
        if (c.request) {
            ASSERT_EQ(sent.size(), before + 1);
            EXPECT_EQ(sent.back(), c.request);
        } else {
            EXPECT_EQ(sent.size(), before);
        }
        if (*c.name && !strchr(c.name, '=')) {
            EXPECT_EQ(get(c.name), c.after);
        }
    }
}

TEST_F(SyscfgClient, RequestsThatDoNotFitOneDatagramAreNotSent)
{
    // "SIP_PROXY=" takes 10 bytes, so the value has 1013 and the request exactly 1023. One more
    // byte must be refused before anything is sent.
    std::string fits(1023 - strlen("SIP_PROXY="), 'v');
    EXPECT_EQ(setsyscfg("SIP_PROXY", fits.c_str()), 0);
    EXPECT_EQ(get("SIP_PROXY"), fits);
    std::string too_long = fits + "v";
    size_t before = store->requests().size();
    EXPECT_LT(setsyscfg("SIP_PROXY", too_long.c_str()), 0);
    EXPECT_EQ(store->requests().size(), before);
    // The question mark before the 1023 letters makes 1024 bytes, so this query is over the limit
    // as well.
    EXPECT_EQ(get(std::string(1023, 'N').c_str()), std::nullopt);
    EXPECT_EQ(store->requests().size(), before);
}

TEST_F(SyscfgClient, AValueStaysValidThroughTwoFurtherCalls)
{
    // phonectl's pattern: read one variable, write it into another, save,
    // and go on using the first result.
    const char *proxy = getsyscfg("SIP_PROXY");
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(setsyscfg("DISPLAY_NAME", proxy), 0);
    EXPECT_EQ(syscfg_save(), 0);
    // Two more results are fetched while `proxy` is still held, so a single buffer reused for each
    // read would show in the comparisons below.
    const char *version = getsyscfg("VERSION");
    const char *mac = getsyscfg("MAC0");
    ASSERT_NE(version, nullptr);
    ASSERT_NE(mac, nullptr);
    EXPECT_STREQ(proxy, "10.0.0.1");
    EXPECT_STREQ(version, "2.1");
    EXPECT_STREQ(mac, "00:11:22:aa:bb:cc");
    // Comes last because it is a third further read, one more than the earlier result has to
    // survive.
    EXPECT_EQ(get("DISPLAY_NAME"), "10.0.0.1");
}

TEST_F(SyscfgClient, CommandsApplySaveReloadAndReset)
{
    ASSERT_EQ(setsyscfg("SIP_PROXY", "10.0.0.9"), 0);
    ASSERT_EQ(setsyscfg("TMP_STATE", "y"), 0);
    EXPECT_EQ(syscfg_apply(), 0);
    EXPECT_EQ(store->requests().back(), "%apply");
    EXPECT_EQ(store->applied(), (std::vector<std::string>{"SIP_PROXY", "TMP_STATE"}));

    EXPECT_EQ(syscfg_save(), 0);
    EXPECT_EQ(store->requests().back(), "%save");
    EXPECT_NE(store->saved().find("SIP_PROXY=\"10.0.0.9\"\n"), std::string::npos);
    // TMP_STATE was changed above but is marked no_save, so it must stay out of the saved text.
    EXPECT_EQ(store->saved().find("TMP_STATE"), std::string::npos);

    // This value is never saved, so the reload has to bring back 10.0.0.9.
    ASSERT_EQ(setsyscfg("SIP_PROXY", "10.0.0.10"), 0);
    EXPECT_EQ(syscfg_reload(), 0);
    EXPECT_EQ(store->requests().back(), "%reload");
    EXPECT_EQ(get("SIP_PROXY"), "10.0.0.9");

    // Reset goes back to the value the stub started with, not to the saved one.
    EXPECT_EQ(syscfg_reset(), 0);
    EXPECT_EQ(store->requests().back(), "%reset");
    EXPECT_EQ(get("SIP_PROXY"), "10.0.0.1");

    store->fail_save(true);
    EXPECT_LT(syscfg_save(), 0);
}

TEST_F(SyscfgClient, EveryCallFailsAtOnceWithoutAServer)
{
    // With the stub gone there is nobody to send to. A single full wait of 2000 ms would already
    // break the limit of 1 s below, so none of the calls may wait.
    store.reset();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(getsyscfg("SIP_PROXY"), nullptr);
    EXPECT_LT(setsyscfg("SIP_PROXY", "1"), 0);
    EXPECT_LT(setsyscfg2("NTP_SYNC", "1", 16), 0);
    EXPECT_LT(syscfg_apply(), 0);
    EXPECT_LT(syscfg_save(), 0);
    EXPECT_LT(syscfg_reload(), 0);
    EXPECT_LT(syscfg_reset(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(SyscfgClient, AServerThatDoesNotAnswerEndsTheWait)
{
    syscfg_set_timeout(150);
    // The negative delay means no reply at all, so both calls below end only when their wait runs
    // out.
    store->delay_replies("", -1ms);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(getsyscfg("SIP_PROXY"), nullptr);
    EXPECT_LT(syscfg_save(), 0);
    auto spent = std::chrono::steady_clock::now() - start;
    // Two waits of 150 ms make 300 ms; the lower bound leaves 20 ms for rounding.
    EXPECT_GE(spent, 280ms);
    EXPECT_LT(spent, 2s);
}

TEST_F(SyscfgClient, ALateReplyIsNotTakenForTheNextRequest)
{
    // The first wait ends 500 ms before the late reply, which comes 500 ms
    // into the next wait: margins a loaded machine does not eat up.
    syscfg_set_timeout(1000);
    store->delay_replies("?SLOW", 1500ms);
    EXPECT_EQ(getsyscfg("SLOW"), nullptr);
    // The store answers SLOW while this request waits.
    EXPECT_EQ(get("SIP_PROXY"), "10.0.0.1");
    // If the late reply had been taken for the previous query, the replies would now be one behind
    // and this one would get the wrong value.
    EXPECT_EQ(get("VERSION"), "2.1");
}

TEST_F(SyscfgClient, DatagramsFromAnyoneButTheServerAreNotTakenForReplies)
{
    // The first query makes the client bind its socket, and the stub then knows the path to check
    // and to forge replies to.
    ASSERT_TRUE(get("SIP_PROXY"));
    std::string client_path = store->last_peer();
    ASSERT_FALSE(client_path.empty());
    struct stat st {};
    ASSERT_EQ(stat(client_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // On Linux, sending to a socket path needs write permission, so mode 0600 keeps other users
    // out. The forger below runs as the same user, so against it only the sender's address helps.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    int forger = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(forger, 0);
    // The hook runs before the stub answers, so the forged datagram is first in the client's
    // queue.
    store->before_reply([&](const std::string &, const std::string &peer) {
        sockaddr_un to{};
        to.sun_family = AF_UNIX;
        strncpy(to.sun_path, peer.c_str(), sizeof to.sun_path - 1);
        sendto(forger, ">forged", 7, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    });
    EXPECT_EQ(get("SIP_PROXY"), "10.0.0.1");
    EXPECT_EQ(setsyscfg("SIP_PROXY", "10.0.0.3"), 0);
    close(forger);
}

TEST_F(SyscfgClient, Setsyscfg2DoesNotWaitAndItsReplyMeetsNoLaterCall)
{
    // A wait for the reply would take the whole delay; half of it leaves
    // room for a loaded machine.
    store->delay_replies("SIP_PROXY=", 1000ms);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(setsyscfg2("SIP_PROXY", "10.0.0.7", 16), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    // The store answers the set (late) before it reads this query.
    EXPECT_EQ(get("SIP_PROXY"), "10.0.0.7");
    // The set went out as an ordinary request, although its caller never sees the reply.
    EXPECT_EQ(store->requests().front(), "SIP_PROXY=10.0.0.7");
}

TEST_F(SyscfgClient, AFullServerQueueIsWaitedForExceptBySetsyscfg2)
{
    // Another client keeps the store busy and fills its queue.
    store->delay_replies("?SLOW", 1000ms);
    // This client has no path of its own and reads no replies; it only takes up the store's time
    // and queue.
    int other = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un server{};
    server.sun_family = AF_UNIX;
    std::string path = root.at("/tmp/.syscfg-server");
    memcpy(server.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(connect(other, reinterpret_cast<sockaddr *>(&server), sizeof server), 0);
    ASSERT_EQ(send(other, "?SLOW", 5, 0), 5);
    // Fill the queue only once the store is busy with the slow request, or
    // the slot it frees by taking that request would let the set through.
    ASSERT_TRUE(harness::eventually([&] {
        std::vector<std::string> seen = store->requests();
        return !seen.empty() && seen.back() == "?SLOW";
    }));
    int queued = 0;
    // MSG_DONTWAIT makes the send fail once the queue is full, which ends the loop. How many fit
    // depends on the system, so the test asks only for more than none.
    while (send(other, "?VERSION", 8, MSG_DONTWAIT) == 8)
        ++queued;
    ASSERT_GT(queued, 0);
    EXPECT_LT(setsyscfg2("SIP_PROXY", "10.0.0.8", 16), 0);  // the store's own loop must not wait
    // This query waits until the store has worked through the queue. The old value shows that the
    // refused set left no trace.
    EXPECT_EQ(get("SIP_PROXY"), "10.0.0.1");
    close(other);
}

TEST_F(SyscfgClient, ARestartedServerIsReachedAgain)
{
    EXPECT_EQ(get("SIP_PROXY"), "10.0.0.1");
    store.reset();
    store.emplace(root, std::vector<harness::StoreVar>{{"SIP_PROXY", "10.0.0.5"}});
    EXPECT_EQ(get("SIP_PROXY"), "10.0.0.5");
}

TEST_F(SyscfgClient, AForkedChildGetsItsOwnSocket)
{
    // The parent asks first, so that the child inherits a socket already in use.
    EXPECT_EQ(get("SIP_PROXY"), "10.0.0.1");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const char *v = getsyscfg("VERSION");
        // _exit skips the exit handlers and destructors inherited from the parent, and the status
        // carries the result back.
        _exit(v && strcmp(v, "2.1") == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(get("SIP_PROXY"), "10.0.0.1");
    EXPECT_EQ(get("MAC0%-"), "00-11-22-aa-bb-cc");
}

// The client socket paths in the root's /tmp of process `pid`.
int sockets_of(const harness::Root &root, pid_t pid)
{
    // The dot after the pid keeps process 12 from matching the paths of process 123.
    std::string prefix = ".syscfg-client." + std::to_string(pid) + ".";
    int n = 0;
    for (const auto &entry : std::filesystem::directory_iterator(root.at("/tmp")))
        n += entry.path().filename().string().rfind(prefix, 0) == 0;
    return n;
}

// A child that asks the store once and then waits to be ended.
pid_t asking_child()
{
    // Flushed before the fork, so that the child holds no copy of output still waiting to be
    // written.
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        if (!getsyscfg("VERSION"))
            _exit(1);
        for (;;)
            pause();
    }
    return child;
}

TEST_F(SyscfgClient, SocketsOfEndedProcessesDoNotStayBehind)
{
    // Ended by SIGTERM: the path goes, and the signal still ends it.
    pid_t termed = asking_child();
    ASSERT_GT(termed, 0);
    // The path appears only once the child has asked the store; a signal sent earlier would find
    // nothing to clean up.
    ASSERT_TRUE(harness::eventually([&] { return sockets_of(root, termed) == 1; }));
    kill(termed, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(termed, &status, 0), termed);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_EQ(sockets_of(root, termed), 0);

    // Killed outright, it leaves its path; the next process to bind one
    // removes it, but not the path of a process that still runs.
    pid_t killed = asking_child();
    ASSERT_GT(killed, 0);
    ASSERT_TRUE(harness::eventually([&] { return sockets_of(root, killed) == 1; }));
    kill(killed, SIGKILL);
    ASSERT_EQ(waitpid(killed, &status, 0), killed);
    EXPECT_EQ(sockets_of(root, killed), 1);
    pid_t running = asking_child();
    ASSERT_GT(running, 0);
    ASSERT_TRUE(harness::eventually([&] { return sockets_of(root, running) == 1; }));
    // A further process binds its socket while `running` is alive, to show that clearing out dead
    // paths spares live ones.
    pid_t next = fork();
    ASSERT_GE(next, 0);
    if (next == 0)
        _exit(getsyscfg("VERSION") ? 0 : 1);
    ASSERT_EQ(waitpid(next, &status, 0), next);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(sockets_of(root, killed), 0);
    EXPECT_EQ(sockets_of(root, running), 1);
    // This child would pause for good, so it is ended and reaped here.
    kill(running, SIGKILL);
    waitpid(running, &status, 0);
}

} // namespace
