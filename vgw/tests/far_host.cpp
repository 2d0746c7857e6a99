#include "far_host.h"

namespace vgwtest {

bool far_host::make()
{
    ns = std::make_unique<harness::NetNamespace>();
    return ns->ok() &&
           harness::sh("ip link add fh0 type veth peer name fh1 && ip link set fh1 netns " + std::to_string(ns->pid()) +
                       " && ip addr add 10.99.0.1/24 dev fh0 && ip link set fh0 up") &&
           ns->run("ip addr add 10.99.0.2/24 dev fh1 && ip link set fh1 up");
}

harness::Process far_host::start(const harness::Root &root, std::vector<std::string> argv, const std::string &log) const
{
    if (argv[0].find('/') == std::string::npos)
        argv[0] = harness::program(argv[0]);
    argv.insert(argv.begin(), {"/usr/bin/nsenter", "--net=/proc/" + std::to_string(ns->pid()) + "/ns/net", "--"});
    return root.start(argv, {}, log);
}

bool far_host::bound(const std::string &proto, int port) const
{
    return ns->run("ss -lnH" + std::string(proto == "tcp" ? "t" : "u") + " sport = :" + std::to_string(port) +
                   " | grep -q .");
}

bool far_relay::start(const far_host &host, const std::vector<std::string> &extra)
{
    std::vector<std::string> argv = {"relaysim", "--listen", "10.99.0.2:1080", "--record", root.at("/tmp/relay.log"),
                                     "--user",   "u",        "--password", "p"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process = host.start(root, argv);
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

bool far_relay::recorded(const std::string &line, int times, void (*turn)()) const
{
    return harness::eventually([&] {
        if (turn)
            turn();
        return count(line) >= times;
    });
}

}  // namespace vgwtest
