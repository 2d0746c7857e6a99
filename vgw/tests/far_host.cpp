/*
 * Builds small networks from kernel namespaces and runs test programs inside them: one distant
 * host, or a NAT router with a host beyond it. make must succeed before programs are started or
 * ports checked, because it creates the namespaces they use. far_relay runs a relay simulator on
 * the distant host and follows it through the record file it writes.
 */
#include "far_host.h"

namespace vgwtest {

namespace {

harness::Process start_in(const harness::NetNamespace &ns, const harness::Root &root, std::vector<std::string> argv,
                          const std::string &log)
{
    // A bare name is resolved while it is still the first word, before nsenter goes in front. Only
    // the network namespace is entered, so files stay shared with the test, and "--" keeps the
    // program's options away from nsenter.
    if (argv[0].find('/') == std::string::npos)
        argv[0] = harness::program(argv[0]);
    argv.insert(argv.begin(), {"/usr/bin/nsenter", "--net=/proc/" + std::to_string(ns.pid()) + "/ns/net", "--"});
    return root.start(argv, {}, log);
}

bool bound_in(const harness::NetNamespace &ns, const std::string &proto, int port)
{
    // -H drops the header line, which would otherwise satisfy grep with no socket bound.
    return ns.run("ss -lnH" + std::string(proto == "tcp" ? "t" : "u") + " sport = :" + std::to_string(port) +
                  " | grep -q .");
}

}  // namespace

bool far_host::make()
{
    ns = std::make_unique<harness::NetNamespace>();
    // The far end gets its address only after the move, because changing namespace clears an
    // interface's addresses.
    return ns->ok() &&
           harness::sh("ip link add fh0 type veth peer name fh1 && ip link set fh1 netns " + std::to_string(ns->pid()) +
                       " && ip addr add 10.99.0.1/24 dev fh0 && ip link set fh0 up") &&
           ns->run("ip addr add 10.99.0.2/24 dev fh1 && ip link set fh1 up");
}

harness::Process far_host::start(const harness::Root &root, std::vector<std::string> argv, const std::string &log) const
{
    return start_in(*ns, root, std::move(argv), log);
}

bool far_host::bound(const std::string &proto, int port) const { return bound_in(*ns, proto, port); }

bool nat_router::make()
{
    router = std::make_unique<harness::NetNamespace>();
    outside = std::make_unique<harness::NetNamespace>();
    if (!router->ok() || !outside->ok())
        return false;
    std::string rp = std::to_string(router->pid()), op = std::to_string(outside->pid());
    return harness::sh("ip link add ph0 type veth peer name ri0 && ip link set ri0 netns " + rp +
                       " && ip addr add 10.98.1.1/24 dev ph0 && ip link set ph0 up"
                       " && ip route add default via 10.98.1.254") &&
           router->run("ip addr add 10.98.1.254/24 dev ri0 && ip link set ri0 up"
                       " && ip link add ro0 type veth peer name so0 && ip link set so0 netns " + op +
                       " && ip addr add 10.98.2.254/24 dev ro0 && ip link set ro0 up"
                       " && sysctl -qw net.ipv4.ip_forward=1"
                       " && nft add table ip nat"
                       " && nft add chain ip nat post { type nat hook postrouting priority 100 \\; }"
                       " && nft add rule ip nat post oifname ro0 masquerade") &&
           outside->run("ip addr add 10.98.2.1/24 dev so0 && ip addr add 10.98.2.2/24 dev so0 && ip link set so0 up");
}

harness::Process nat_router::start_outside(const harness::Root &root, std::vector<std::string> argv,
                                           const std::string &log) const
{
    return start_in(*outside, root, std::move(argv), log);
}

bool nat_router::bound_outside(const std::string &proto, int port) const { return bound_in(*outside, proto, port); }

bool far_relay::start(const far_host &host, const std::vector<std::string> &extra)
{
    std::vector<std::string> argv = {"relaysim", "--listen", "10.99.0.2:1080", "--record", root.at("/tmp/relay.log"),
                                     "--user",   "u",        "--password", "p"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process = host.start(root, argv);
    // Waiting for this line means that a true result comes only once the relay has reported that
    // it listens.
    return recorded("listening 10.99.0.2:1080");
}

int far_relay::count(const std::string &line) const
{
    std::string all = "\n" + root.read_file("/tmp/relay.log");
    int n = 0;
    for (size_t at = 0; (at = all.find("\n" + line, at)) != std::string::npos; at++)
        n++;
    return n;
}

// `times` is a minimum. `turn`, when given, runs before each check, so a test can drive its own
// work while it waits.
bool far_relay::recorded(const std::string &line, int times, void (*turn)()) const
{
    return harness::eventually([&] {
        if (turn)
            turn();
        return count(line) >= times;
    });
}

}  // namespace vgwtest
