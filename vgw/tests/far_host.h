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

}  // namespace vgwtest
