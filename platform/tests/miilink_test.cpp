// The link state of interfaces without MII: a veth pair in the test's own
// network namespace answers with its carrier, but only with a root set.
#include "miilink.h"

#include "harness.h"
#include "netns.h"
#include "root.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace std::chrono_literals;

TEST(MiiLink, VethCarrierWithRootSet)
{
    if (!harness::enter_network_namespace())
        GTEST_SKIP() << "no network namespace";
    ASSERT_TRUE(harness::sh("ip link add m0 type veth peer name m1 && ip link set m0 up"));
    struct Case {
        const char *peer;  // state of the peer m1, which gives m0 its carrier
        bool with_root;
        const char *ifname;
        int expected;
    } cases[] = {
        {"down", true, "m0", 0},
        {"up", true, "m0", 1},
        {"up", false, "m0", -1},  // the board has no such fallback
        {"up", true, "nosuch0", -1},
    };
    harness::Root root;
    for (const Case &c : cases) {
        ASSERT_TRUE(harness::sh(std::string("ip link set m1 ") + c.peer));
        std::string what = std::string(c.ifname) + " peer " + c.peer + (c.with_root ? " with root" : "");
        if (c.with_root)
            setenv("PHONE_ROOT", root.path().c_str(), 1);
        else
            unsetenv("PHONE_ROOT");
        phone_root_reload();
        // The carrier follows the peer a moment later.
        EXPECT_TRUE(harness::eventually([&] { return mii_link_up(c.ifname, 0) == c.expected; }, 2000ms)) << what;
    }
    unsetenv("PHONE_ROOT");
    phone_root_reload();
}

} // namespace
