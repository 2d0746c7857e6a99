// A host beyond a veth pair for the tests: this namespace gets 10.99.0.1,
// the far one 10.99.0.2, and programs run there through nsenter.
#pragma once

#include "harness.h"
#include "netns.h"

#include <memory>
#include <string>
#include <vector>

namespace vgwtest {

struct far_host {
    std::unique_ptr<harness::NetNamespace> ns;
    // False when the namespace or the link cannot be made.
    bool make();
    // `argv[0]` is a program of build/bin or a path.
    harness::Process start(const harness::Root &root, std::vector<std::string> argv, const std::string &log = "") const;
    // Whether a socket of the far host is bound to `port` ("tcp" or "udp").
    bool bound(const std::string &proto, int port) const;
};

// The phone behind a masquerading router: this namespace gets 10.98.1.1
// with the router at 10.98.1.254 as its default route; the router's
// outside address 10.98.2.254 hides it from an outside host with
// 10.98.2.1 and 10.98.2.2.
struct nat_router {
    std::unique_ptr<harness::NetNamespace> router, outside;
    // False when the namespaces or the links cannot be made.
    bool make();
    // Runs a program of build/bin or a path on the outside host.
    harness::Process start_outside(const harness::Root &root, std::vector<std::string> argv,
                                   const std::string &log = "") const;
    // Whether an outside socket is bound to `port` ("tcp" or "udp").
    bool bound_outside(const std::string &proto, int port) const;
};

// relaysim on a far host at 10.99.0.2:1080 (user "u", password "p"),
// writing its record to "/tmp/relay.log" of the root.
struct far_relay {
    const harness::Root &root;
    harness::Process process;
    explicit far_relay(const harness::Root &r) : root(r) {}
    // True once it listens.
    bool start(const far_host &host, const std::vector<std::string> &extra = {});
    // Lines of the record that start with `line`.
    int count(const std::string &line) const;
    // Waits for `times` such lines; `turn` runs at every look (the event
    // loop of the code under test).
    bool recorded(const std::string &line, int times = 1, void (*turn)() = nullptr) const;
};

}  // namespace vgwtest
