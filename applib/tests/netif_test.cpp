/*
 * Tests how network interfaces are listed, scored against a destination and chosen by route, and
 * how a socket's local address is worked out. The Interfaces fixture builds real links, addresses
 * and routes in a private network namespace, while RouteTable feeds hand-written route files to
 * findsaddr through a temporary root. The remaining tests use a bare namespace or plain address
 * structures. Entries from get_ifi_info and ifi_select form lists linked by ifi_next, which the
 * tests release with free_ifi_info.
 */
#include "netif.h"

#include "harness.h"
#include "inet_test_util.h"
#include "netns.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const sockaddr *sa(const sockaddr_in &a)
{
    return reinterpret_cast<const sockaddr *>(&a);
}

// Gives the address as a word in network byte order, the form that findsaddr and is_lan_addr take.
uint32_t addr_of(const char *text)
{
    return ipv4(text).sin_addr.s_addr;
}

// Without an address the socket stays unbound; port 0 lets the kernel pick one. A failed bind
// closes the descriptor, so callers see -1 for either failure and nothing leaks.
int udp_socket(const char *address = nullptr, int port = 0)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd >= 0 && address) {
        sockaddr_in a = ipv4(address, port);
        if (bind(fd, sa(a), sizeof a) != 0) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

// Inside a network namespace of the test's own:
//   lo, v0 10.20.0.5/24 (alias v0:1 10.20.0.6), v1 192.168.50.2/24, v2 up
//   without an address; default route via 10.20.0.1, 172.16.0.0/16 via
//   192.168.50.1. The root's /proc is the real one.
class Interfaces : public testing::Test {
protected:
    void SetUp() override
    {
        // This must come before the ip commands, which would otherwise change the host's own
        // network. Skipping here also keeps the test body from running.
        if (!harness::enter_network_namespace())
            GTEST_SKIP() << "network namespaces are not available";
        ASSERT_TRUE(harness::sh(
            "ip link add v0 type veth peer name v0p && ip link add v1 type veth peer name v1p && "
            "ip link add v2 type veth peer name v2p && "
            "for l in v0 v0p v1 v1p v2 v2p; do ip link set $l up; done && "
            "ip addr add 10.20.0.5/24 brd + dev v0 && ip addr add 10.20.0.6/24 dev v0 label v0:1 && "
            "ip addr add 192.168.50.2/24 brd + dev v1 && "
            "ip route add default via 10.20.0.1 && ip route add 172.16.0.0/16 via 192.168.50.1"));
        // findsaddr reads /proc/net/route inside the root, so this link lets it see the routes
        // just added.
        std::filesystem::create_symlink("/proc", root.at("/proc"));
    }
    // Also runs after a failed assertion, so a USE_INTERFACE left set cannot steer later tests.
    void TearDown() override { unsetenv("USE_INTERFACE"); }

    // Must be declared before in_root, which is built from it and destroyed first.
    harness::Root root;
    harness::InRoot in_root{root};
};

struct ListCase {
    int flags;
    std::set<std::string> names;
};

// Loopback and alias entries appear only when their flag is given. v2 is up but has no address, so
// it is in none of the expected sets. Sets are compared, so the order of the list does not matter.
TEST_F(Interfaces, ListsTheInterfacesThatAreUpByFlags)
{
    const ListCase cases[] = {
        {IFI_LOOPBACK | IFI_NETMASK, {"lo", "v0", "v1"}},
        {0, {"v0", "v1"}},
        {IFI_ALIAS, {"v0", "v0:1", "v1"}},
    };
    int fd = udp_socket();
    for (const ListCase &c : cases) {
        SCOPED_TRACE(c.flags);
        ifi_info *list = get_ifi_info(fd, c.flags);
        std::set<std::string> names;
        for (ifi_info *e = list; e; e = e->ifi_next) {
            names.insert(e->ifi_name);
            EXPECT_TRUE(e->ifi_flags & IFF_UP);
            // The netmask pointer is set exactly when it was asked for, so users of an entry must
            // check it for null.
            EXPECT_EQ(e->ifi_netmask != nullptr, (c.flags & IFI_NETMASK) != 0);
            // No case passes IFI_BROADCAST, so this pointer stays null.
            EXPECT_EQ(e->ifi_brdaddr, nullptr);
            if (std::string(e->ifi_name) == "v1") {
                // The port is 0 because the socket was never bound.
                EXPECT_EQ(text_of(e->ifi_addr), "192.168.50.2:0");
                if (e->ifi_netmask) {
                    EXPECT_EQ(text_of(e->ifi_netmask), "255.255.255.0:0");
                }
            }
        }
        EXPECT_EQ(names, c.names);
        free_ifi_info(list);
    }
    // With only this flag, lo and the alias are left out, so an entry that is not v0 must be v1.
    ifi_info *list = get_ifi_info(fd, IFI_BROADCAST);
    for (ifi_info *e = list; e; e = e->ifi_next)
        EXPECT_EQ(text_of(e->ifi_brdaddr), std::string(e->ifi_name) == "v0" ? "10.20.0.255:0" : "192.168.50.255:0");
    free_ifi_info(list);
    free_ifi_info(nullptr);
    close(fd);
}

TEST_F(Interfaces, TheSocketsAddressSelectsAndItsPortIsCarried)
{
    int any = udp_socket("0.0.0.0", 7078);
    ASSERT_GE(any, 0);
    ifi_info *list = get_ifi_info(any, IFI_LOOPBACK);
    int count = 0;
    for (ifi_info *e = list; e; e = e->ifi_next, ++count)
        EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in *>(e->ifi_addr)->sin_port), 7078) << e->ifi_name;
    // These are lo, v0 and v1; the alias was not asked for.
    EXPECT_EQ(count, 3);
    free_ifi_info(list);
    close(any);

    int one = udp_socket("10.20.0.6", 7080);
    ASSERT_GE(one, 0);
    list = get_ifi_info(one, IFI_ALIAS | IFI_LOOPBACK);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->ifi_name, "v0:1");
    EXPECT_EQ(text_of(list->ifi_addr), "10.20.0.6:7080");
    EXPECT_EQ(list->ifi_next, nullptr);
    free_ifi_info(list);
    close(one);
}

struct RouteCase {
    const char *destination;
    const char *iface;
};

TEST_F(Interfaces, RoutesSelectTheInterfaceAndItsAddress)
{
    const RouteCase cases[] = {
        {"172.16.3.4", "v1"}, {"192.168.50.9", "v1"}, {"10.20.0.77", "v0"}, {"8.8.8.8", "v0"},
    };
    int fd = udp_socket("0.0.0.0", 6000);
    for (const RouteCase &c : cases) {
        SCOPED_TRACE(c.destination);
        const char *name = findsaddr(addr_of(c.destination));
        // A null result is turned into "-", so a missing route fails the comparison instead of
        // crashing the test.
        EXPECT_EQ(name ? std::string(name) : "-", c.iface);
        sockaddr_in dest = ipv4(c.destination, 5060);
        ifi_info *chosen = ifi_select(fd, sa(dest));
        ASSERT_NE(chosen, nullptr);
        EXPECT_STREQ(chosen->ifi_name, c.iface);
        EXPECT_EQ(text_of(chosen->ifi_addr), std::string(c.iface) == "v1" ? "192.168.50.2:6000" : "10.20.0.5:6000");
        EXPECT_EQ(chosen->ifi_next, nullptr);
        EXPECT_EQ(chosen->ifi_netmask, nullptr);
        free_ifi_info(chosen);
    }
    // A destination that is not IPv4 has no route to follow and gives null.
    sockaddr_un unix_dest{};
    unix_dest.sun_family = AF_UNIX;
    EXPECT_EQ(ifi_select(fd, reinterpret_cast<sockaddr *>(&unix_dest)), nullptr);
    close(fd);
}

// getsockifaddr uses its address argument both ways: on entry it may hold a destination, on return
// it holds the local address. That is why out and len are set again before the calls that follow.
TEST_F(Interfaces, LocalAddressOfASocket)
{
    // Bound to one address: that address.
    int bound = udp_socket("192.168.50.2", 6002);
    sockaddr_in out{};
    socklen_t len = sizeof out;
    ASSERT_EQ(getsockifaddr(bound, reinterpret_cast<sockaddr *>(&out), &len), 0);
    EXPECT_EQ(text_of(sa(out)), "192.168.50.2:6002");
    EXPECT_EQ(len, 16u);
    close(bound);

    // Bound to the any-address: the interface that routes to the destination.
    int any = udp_socket("0.0.0.0", 6004);
    out = ipv4("172.16.9.9", 5060);
    len = sizeof out;
    ASSERT_EQ(getsockifaddr(any, reinterpret_cast<sockaddr *>(&out), &len), 0);
    EXPECT_EQ(text_of(sa(out)), "192.168.50.2:6004");
    // No destination: the default route's interface.
    out = {};
    len = sizeof out;
    ASSERT_EQ(getsockifaddr(any, reinterpret_cast<sockaddr *>(&out), &len), 0);
    EXPECT_EQ(text_of(sa(out)), "10.20.0.5:6004");
    // USE_INTERFACE names the interface.
    setenv("USE_INTERFACE", "v1", 1);
    out = ipv4("8.8.8.8");
    len = sizeof out;
    ASSERT_EQ(getsockifaddr(any, reinterpret_cast<sockaddr *>(&out), &len), 0);
    EXPECT_EQ(text_of(sa(out)), "192.168.50.2:6004");
    unsetenv("USE_INTERFACE");
    close(any);

    // A socket of another family is refused, whatever the buffer holds.
    int unix_fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    len = sizeof out;
    EXPECT_EQ(getsockifaddr(unix_fd, reinterpret_cast<sockaddr *>(&out), &len), -1);
    close(unix_fd);
}

TEST_F(Interfaces, AddressOfANamedInterface)
{
    sockaddr_in out = ipv4("1.1.1.1", 9);
    socklen_t len = sizeof out;
    EXPECT_EQ(getifaddr("v0", reinterpret_cast<sockaddr *>(&out), &len), 0);
    // v0 carries two addresses and the primary one is returned, with the port cleared to 0.
    EXPECT_EQ(text_of(sa(out)), "10.20.0.5:0");
    out = ipv4("1.1.1.1", 9);
    // The call reports success although v2 has no address, so a caller cannot learn that from the
    // result; only an unknown name gives -1.
    EXPECT_EQ(getifaddr("v2", reinterpret_cast<sockaddr *>(&out), &len), 0);
    EXPECT_EQ(text_of(sa(out)), "1.1.1.1:9");  // no address: nothing copied
    EXPECT_EQ(getifaddr("nosuch0", reinterpret_cast<sockaddr *>(&out), &len), -1);
}

TEST_F(Interfaces, BroadcastReachesEveryBroadcastAddress)
{
    int receiver = udp_socket("0.0.0.0", 9999);
    ASSERT_GE(receiver, 0);
    int sender = udp_socket("0.0.0.0", 0);
    // The result is the length of the message, 5, not the sum over the two interfaces it goes out
    // on.
    EXPECT_EQ(broadcast(sender, "hello", 5, 0, 9999), 5);
    // Each broadcast comes back to this host's own socket once.
    int copies = 0;
    pollfd p{receiver, POLLIN, 0};
    // The loop ends once 300 ms pass without a datagram, so an extra copy would still be counted.
    while (poll(&p, 1, 300) > 0) {
        char buf[16];
        ASSERT_EQ(recv(receiver, buf, sizeof buf, 0), 5);
        EXPECT_EQ(std::string(buf, 5), "hello");
        ++copies;
    }
    EXPECT_EQ(copies, 2);
    close(receiver);
    close(sender);
}

// No links are added here, so the namespace has no broadcast address to send to and the call must
// fail instead of reporting 0 bytes.
TEST(InterfacesAlone, BroadcastWithoutABroadcastAddressFails)
{
    if (!harness::enter_network_namespace())
        GTEST_SKIP() << "network namespaces are not available";
    int fd = udp_socket("0.0.0.0", 0);
    EXPECT_EQ(broadcast(fd, "x", 1, 0, 9999), -1);
    close(fd);
}

TEST(InterfacesAlone, PointToPointLinksGiveTheirPeer)
{
    if (!harness::enter_network_namespace())
        GTEST_SKIP() << "network namespaces are not available";
    // A tun device may be unavailable even where namespaces work, so this is a second reason to
    // skip.
    if (!harness::sh("ip tuntap add dev tun0 mode tun"))
        GTEST_SKIP() << "no tun device here";
    ASSERT_TRUE(harness::sh("ip addr add 10.9.0.1 peer 10.9.0.2 dev tun0 && ip link set tun0 up"));
    int fd = udp_socket();
    // The peer address is filled in only when IFI_DSTADDR is asked for, although the interface is
    // flagged point-to-point either way.
    for (int flags : {0, int(IFI_DSTADDR)}) {
        SCOPED_TRACE(flags);
        ifi_info *list = get_ifi_info(fd, flags);
        ASSERT_NE(list, nullptr);
        EXPECT_STREQ(list->ifi_name, "tun0");
        EXPECT_TRUE(list->ifi_flags & IFF_POINTOPOINT);
        EXPECT_EQ(text_of(list->ifi_dstaddr), flags ? "10.9.0.2:0" : "-");
        EXPECT_EQ(list->ifi_next, nullptr);
        free_ifi_info(list);
    }
    close(fd);
}

// Route tables written into the root.
class RouteTable : public testing::Test {
protected:
    // Builds the text anew from the column header and the given lines, so a lookup depends only on
    // the routes passed in the latest call.
    void table(const std::vector<std::string> &lines)
    {
        std::string text = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
        for (const std::string &l : lines)
            text += l + "\n";
        root.write_file("/proc/net/route", text);
    }
    // Maps the null that findsaddr returns for no route to "-", which keeps comparisons on
    // strings.
    std::string lookup(const char *destination)
    {
        const char *name = findsaddr(addr_of(destination));
        return name ? name : "-";
    }

    harness::Root root;
    harness::InRoot in_root{root};
};

// Lines in the kernel's form: addresses as the native word of network order.
const char *default_eth0 = "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0";
const char *lan_eth1 = "eth1\t00010A0A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0";
const char *via_gateway_eth1 = "eth1\t00010A0A\t01010A0A\t0003\t0\t0\t0\t00FFFFFF\t0\t0\t0";
// A zero mask matches any destination, which makes this a default route, here with no gateway.
const char *default_ppp0 = "ppp0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0";
const char *wide_eth2 = "eth2\t00000A0A\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0";

TEST_F(RouteTable, TheMostSpecificRouteWinsInAnyOrder)
{
    // Both orders are tried so that neither taking the first match nor taking the last could pass.
    for (const auto &lines : {std::vector<std::string>{default_eth0, lan_eth1},
                              std::vector<std::string>{lan_eth1, default_eth0}}) {
        table(lines);
        EXPECT_EQ(lookup("10.10.1.7"), "eth1");
        EXPECT_EQ(lookup("8.8.4.4"), "eth0");
    }
    // A /24 behind a gateway beats a default route without one, and a /24
    // beats a /16 on the same kind of link.
    for (const auto &lines : {std::vector<std::string>{default_ppp0, via_gateway_eth1, wide_eth2},
                              std::vector<std::string>{wide_eth2, via_gateway_eth1, default_ppp0}}) {
        table(lines);
        EXPECT_EQ(lookup("10.10.1.7"), "eth1");
        EXPECT_EQ(lookup("10.10.9.9"), "eth2");
        EXPECT_EQ(lookup("1.2.3.4"), "ppp0");
    }
    // Equal routes: the lower metric.
    table({"eth0\t00000000\t0101A8C0\t0003\t0\t0\t20\t00000000\t0\t0\t0",
           "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t10\t00000000\t0\t0\t0", "broken line"});
    // Metric 10 beats 20, and the malformed last line must be skipped without spoiling the result.
    EXPECT_EQ(lookup("1.2.3.4"), "wlan0");
}

TEST_F(RouteTable, NoMatchingRouteOrNoTableGivesNone)
{
    table({lan_eth1});
    EXPECT_EQ(lookup("10.10.2.1"), "-");
    // A table that cannot be opened gives the same answer as no route, even for an address that
    // matched before.
    std::filesystem::remove(root.at("/proc/net/route"));
    EXPECT_EQ(lookup("10.10.1.1"), "-");
}

TEST(AddressTests, LanAddressesAndMatches)
{
    for (const char *lan : {"10.1.2.3", "127.0.0.1", "192.168.0.5"})
        EXPECT_EQ(is_lan_addr(addr_of(lan)), 1) << lan;
    for (const char *wan : {"172.16.0.1", "192.169.0.1", "11.0.0.1"})
        EXPECT_EQ(is_lan_addr(addr_of(wan)), 0) << wan;

    sockaddr_in any = ipv4("0.0.0.0"), a = ipv4("10.0.0.1", 5), b = ipv4("10.0.0.2");
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    EXPECT_EQ(ifaddr_match(sa(any), sa(b)), 1);
    EXPECT_EQ(ifaddr_match(sa(a), sa(a)), 1);
    EXPECT_EQ(ifaddr_match(sa(a), sa(b)), 0);
    EXPECT_EQ(ifaddr_match(sa(any), reinterpret_cast<sockaddr *>(&u)), 0);
}

struct ScoreCase {
    const char *iface;
    const char *mask;  // nullptr: none
    const char *destination;
    int score;
};

TEST(AddressTests, InterfaceScoresForADestination)
{
    const ScoreCase cases[] = {
        {"192.168.1.2", "255.255.255.0", "192.168.1.77", 5},
        {"192.168.1.2", nullptr, "192.168.1.77", 3},
        {"192.168.1.2", "255.255.255.0", "192.168.2.77", 2},
        {"10.0.0.1", "255.0.0.0", "11.0.0.1", 0},
        {"60.1.2.3", "255.255.255.0", "60.1.9.9", 4},
        {"60.1.2.3", "255.255.255.0", "61.1.9.9", 2},
    };
    for (const ScoreCase &c : cases) {
        SCOPED_TRACE(std::string(c.iface) + " -> " + c.destination);
        // The entry only points at these structures, so they must live until the call is done.
        sockaddr_in addr = ipv4(c.iface), mask = c.mask ? ipv4(c.mask) : sockaddr_in{}, dest = ipv4(c.destination);
        ifi_info e{};
        e.ifi_addr = reinterpret_cast<sockaddr *>(&addr);
        e.ifi_netmask = c.mask ? reinterpret_cast<sockaddr *>(&mask) : nullptr;
        EXPECT_EQ(ifi_dest_match(&e, sa(dest)), c.score);
    }
    sockaddr_in addr = ipv4("10.0.0.1");
    ifi_info e{};
    e.ifi_addr = reinterpret_cast<sockaddr *>(&addr);
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    // -1 marks a destination of another family and ranks below the lowest real score, 0.
    EXPECT_EQ(ifi_dest_match(&e, reinterpret_cast<sockaddr *>(&u)), -1);
}

TEST(AddressTests, PrintsAnEntry)
{
    sockaddr_in addr = ipv4("10.0.0.5", 7078), brd = ipv4("10.0.0.255"), mask = ipv4("255.255.255.0");
    ifi_info e{};
    // Five bytes take in the terminating NUL.
    memcpy(e.ifi_name, "eth0", 5);
    e.ifi_flags = IFF_UP | IFF_BROADCAST | IFF_MULTICAST;
    e.ifi_addr = reinterpret_cast<sockaddr *>(&addr);
    e.ifi_brdaddr = reinterpret_cast<sockaddr *>(&brd);
    e.ifi_netmask = reinterpret_cast<sockaddr *>(&mask);
    testing::internal::CaptureStdout();
    print_ifi_info(&e);
    fflush(stdout);
    // The port appears only on the IP address line, and the flags print in a fixed short form.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "eth0: < UP BCAST MCAST >\n\tIP addr: 10.0.0.5:7078\n\tBroadcast addr: 10.0.0.255\n"
              "\tSubnet mask: 255.255.255.0\n");
}

} // namespace
