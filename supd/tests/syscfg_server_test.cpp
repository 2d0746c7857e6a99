// The server's hand-over to the supervisor, driven in this process.
#include "syscfg_files.h"
#include "syscfg_server.h"
#include "syscfg_store.h"

#include "datagram_client.h"
#include "harness.h"
#include "loop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

// What the supervisor would have been handed.
struct Handovers {
    std::vector<Names> calls;
};

void record(cfgdb *link, const char *const *names, int count)
{
    reinterpret_cast<Handovers *>(link)->calls.emplace_back(names, names + count);
}

class SyscfgServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string def = "A string\nB string\nNUM integer\nA alias ALT\n";
        for (int i = 0; i < 300; ++i)
            def += "M" + std::to_string(i) + " integer\n";
        root.write_file("/etc/syscfg.def", def);
        store = create_syscfg(reinterpret_cast<cfgdb *>(&handovers), record);
        ASSERT_EQ(syscfg_init(store), 0);
        handovers.calls.clear();  // the start-up's own save
    }
    void TearDown() override { destroy_syscfg(store); }

    // Sends a request and serves it; the reply, or "<none>".
    std::string request(const std::string &text, harness::DatagramClient *from = nullptr)
    {
        harness::DatagramClient &c = from ? *from : client;
        EXPECT_TRUE(c.send(text));
        syscfg_recvCallback(store, SOCK_EVENT_READ, store->sock);
        return c.receive(100ms).value_or("<none>");
    }

    harness::Root root;
    harness::InRoot in_root{root};
    Handovers handovers;
    syscfg *store = nullptr;
    harness::DatagramClient client{root, "/tmp/.syscfg-server"};
};

TEST_F(SyscfgServer, ApplyHandsOverChangedVariables)
{
    EXPECT_EQ(request("%apply"), "!OK");
    ASSERT_EQ(handovers.calls.size(), 1u);
    EXPECT_TRUE(handovers.calls[0].empty());  // called also with nothing changed

    ASSERT_EQ(request("B=1"), "!OK");
    EXPECT_EQ(request("%apply:A,B ALT"), "!OK");
    EXPECT_EQ(handovers.calls.back(), Names{"B"});
    EXPECT_EQ(request("%apply:A"), "!OK");  // nothing changed among them: no call
    EXPECT_EQ(handovers.calls.size(), 2u);
    EXPECT_EQ(request("%apply"), "!OK");
    EXPECT_EQ(handovers.calls.back(), Names{"B"});  // the named apply left the mark
    EXPECT_EQ(request("%apply"), "!OK");
    EXPECT_TRUE(handovers.calls.back().empty());

    ASSERT_EQ(request("ALT=x"), "!OK");
    EXPECT_EQ(request("%save"), "!OK");
    EXPECT_EQ(handovers.calls.back(), Names{"A"});
}

TEST_F(SyscfgServer, EveryChangedVariableIsHandedOver)
{
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(syscfg_set_var(store, "M" + std::to_string(i), "1"), 0);
    EXPECT_EQ(request("%apply"), "!OK");
    ASSERT_EQ(handovers.calls.size(), 1u);
    EXPECT_EQ(handovers.calls[0].size(), 300u);
}

TEST_F(SyscfgServer, RewritingTheValueWakesOnlyWhileTheChangeIsUnapplied)
{
    harness::DatagramClient waiter(root, "/tmp/.syscfg-server");
    ASSERT_EQ(request("NUM=0x10"), "!OK");
    EXPECT_EQ(request("%wait NUM=16", &waiter), "<none>");  // 16 is not the text 0x10
    EXPECT_EQ(request("NUM=16"), "!OK");                    // same number, change unapplied
    EXPECT_EQ(waiter.receive(100ms), "!OK");

    ASSERT_EQ(request("NUM=0x10"), "!OK");
    ASSERT_EQ(request("%apply"), "!OK");
    EXPECT_EQ(request("%wait NUM=16", &waiter), "<none>");
    EXPECT_EQ(request("NUM=16"), "!OK");  // same number, nothing to apply: no wake-up
    EXPECT_EQ(waiter.receive(100ms), std::nullopt);
    EXPECT_EQ(syscfg_waiter_count(store), 1u);
}

} // namespace
