/*
 * Runs the factory reset and the reboot request against files below a harness root. The reset test
 * fills the partitions with 0xAB, puts the counters into a store stub, calls factory::reset() and
 * reads the partitions and the registry slot back. The reboot tests look at the request from both
 * ends: first the bytes that arrive in the fifo, then the line supd logs once it has them.
 */
#include "factory_reset.h"
#include "reboot_request.h"

#include "harness.h"
#include "registry.h"
#include "store_stub.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

constexpr size_t partition = 3 * 4096 + 100;  // the last block is short

// The size is compared as well, since an empty or shortened file would pass the search for a wrong
// character.
bool all(const std::string &bytes, char c, size_t size)
{
    return bytes.size() == size && bytes.find_first_not_of(c) == std::string::npos;
}

TEST(FactoryReset, WipesEachPartitionToItsEndAndKeepsTheCounters)
{
    // Without /dev/fla6 the reset stops before /dev/fla7, which must keep its 0xAB; without the
    // registry the result is -1 but all three partitions are still zeroed.
    struct Case {
        const char *what;
        bool fla6, registry, counters;
        int result;
        bool fla7_zeroed;
    } cases[] = {
        {"all there", true, true, true, 0, true},
        {"counters unset", true, true, false, 0, true},
        {"no /dev/fla6", false, true, true, -1, false},
        {"no registry", true, false, true, -1, true},
    };
    for (const Case &c : cases) {
        harness::Root root;
        for (const char *p : {"/dev/fla5", "/dev/fla6", "/dev/fla7"})
            if (c.fla6 || std::string(p) != "/dev/fla6")
                root.make_device(p, partition, 0xAB);
        if (!c.registry)
            std::remove(root.at("/dev/syscfg").c_str());
        std::vector<harness::StoreVar> vars;
        if (c.counters)
            vars = {{"UPTIME_COUNTER", "1234"}, {"BOOT_CYCLE_COUNTER", "56"}};
        harness::StoreStub store(root, vars);
        harness::InRoot in_root(root);

        EXPECT_EQ(factory::reset(), c.result) << c.what;
        EXPECT_TRUE(all(root.read_file("/dev/fla5"), '\0', partition)) << c.what;
        if (c.fla6) {
            EXPECT_TRUE(all(root.read_file("/dev/fla6"), '\0', partition)) << c.what;
        }
        EXPECT_TRUE(all(root.read_file("/dev/fla7"), c.fla7_zeroed ? '\0' : '\xAB', partition)) << c.what;
        if (c.registry) {
            char slot[1024] = "";
            int n = read_registry("syscfg", slot, sizeof slot - 1);
            ASSERT_GT(n, 0) << c.what;
            EXPECT_EQ(std::string(slot, static_cast<size_t>(n)),
                      c.counters ? "UPTIME_COUNTER=\"1234\"\nBOOT_CYCLE_COUNTER=\"56\"\n"
                                 : "UPTIME_COUNTER=\"\"\nBOOT_CYCLE_COUNTER=\"\"\n")
                << c.what;
        }
    }
}

TEST(RebootRequest, WritesTheTwelveBytesOnlyToAReader)
{
    harness::Root root;
    harness::InRoot in_root(root);
    // Both refused calls must also stay silent, which the empty capture shows.
    testing::internal::CaptureStdout();
    EXPECT_EQ(reboot_device(), -1) << "no fifo";
    std::string fifo = root.at("/tmp/svcctl");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(reboot_device(), -1) << "no reader";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // O_NONBLOCK lets the read end open at once; a blocking open would wait for a writer.
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(reboot_device(), 0);
    char buf[64];
    ssize_t n = read(reader, buf, sizeof buf);
    close(reader);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "start reboot");
}

TEST(RebootRequest, SupdRebootsOnIt)
{
    harness::Root root(true);
    root.write_file("/etc/svc.conf", "service reboot\nexec reboot\n");
    harness::Process supd = root.start({"supd"}, {"PHONE_CLOCK_SCALE=20"});
    ASSERT_TRUE(root.wait_for("/tmp/svcctl"));
    harness::InRoot in_root(root);
    // The fifo can exist before supd reads from it, and reboot_device() returns -1 until then, so
    // the request is repeated.
    ASSERT_TRUE(harness::eventually([] { return reboot_device() == 0; }));
    EXPECT_TRUE(harness::eventually([&] {
        return root.read_file("/var/log/platform.log").find("supd: reboot") != std::string::npos;
    }, 20s)) << root.read_file("/tmp/log/supd.test.log");
}

} // namespace
