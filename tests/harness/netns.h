// Network set-ups for tests: shell commands, and network namespaces held by
// child processes (for routers and far hosts on the other side of veth
// pairs). Call harness::enter_network_namespace() first, so nothing here
// touches the machine's own network.
//
//   harness::NetNamespace router;
//   ASSERT_TRUE(harness::sh("ip link add a0 type veth peer name r0 && ip link set r0 netns " +
//                           std::to_string(router.pid())));
//   ASSERT_TRUE(router.run("ip addr add 10.0.0.1/24 dev r0 && ip link set r0 up"));
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace harness {

// Runs `command` with /bin/sh; true when it exits with status 0 (else its
// output goes to the test's standard error).
bool sh(const std::string &command);
// The standard output of `command` run with /bin/sh ("" when it cannot
// start); its standard error goes to the test's.
std::string sh_output(const std::string &command);

// True when a UDP socket of this network namespace is bound to
// 127.0.0.1:port (a peer such as sipp is ready).
bool udp_port_bound(int port);

// The UDP ports that process `pid` has sockets bound to (in its network
// namespace), in order; empty when it has none or is gone.
std::vector<int> udp_ports_of(pid_t pid);

// A network namespace of its own, with loopback up, that lives as long as
// the object (and no longer than the test process).
class NetNamespace {
public:
    NetNamespace();
    ~NetNamespace();
    NetNamespace(const NetNamespace &) = delete;
    NetNamespace &operator=(const NetNamespace &) = delete;

    // The process that holds the namespace ("ip link set X netns PID").
    pid_t pid() const { return pid_; }
    bool ok() const { return pid_ > 0; }
    // Runs `command` with /bin/sh inside the namespace.
    bool run(const std::string &command) const;

private:
    pid_t pid_ = -1;
};

} // namespace harness
