// Pieces shared by voipd's tests with peers in a network namespace of
// their own: the phone's root with the line sockets voipd needs, programs
// started in the far namespace, its bound ports, and counting lines of a
// peer's record.
#pragma once

#include "harness.h"
#include "netns.h"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

namespace vt {

// The phone's root with empty name service files and the sockets of the
// line's front end and vgw, which a line needs to exist.
class PhoneRoot {
public:
    PhoneRoot()
    {
        root.write_file("/etc/resolv.conf", "");
        root.write_file("/etc/hosts", "127.0.0.1 localhost\n");
        ui = harness::unix_dgram_socket(root.at("/tmp/.phonectl0"), true);
        vgw = harness::unix_dgram_socket(root.at("/tmp/vgw0"), true);
    }
    ~PhoneRoot()
    {
        for (int fd : {ui, vgw})
            if (fd >= 0)
                close(fd);
    }
    std::string log(const std::string &name) const { return root.read_file("/tmp/log/" + name + ".test.log"); }

    harness::Root root;
    int ui = -1, vgw = -1;
};

// `argv` started from `root` inside the namespace `ns`, logged as `name`.
inline harness::Process start_in(const harness::Root &root, const harness::NetNamespace &ns,
                                 std::vector<std::string> argv, const std::string &name)
{
    argv.insert(argv.begin(), {"/usr/bin/nsenter", "--net=/proc/" + std::to_string(ns.pid()) + "/ns/net", "--"});
    return root.start(argv, {}, name);
}

// A socket of `table` ("udp", "tcp") is bound to `port` in `ns`.
inline bool bound_in(const harness::NetNamespace &ns, const char *table, int port)
{
    char wanted[8];
    snprintf(wanted, sizeof wanted, ":%04X ", port);
    std::ifstream in("/proc/" + std::to_string(ns.pid()) + "/net/" + table);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.find(wanted) != std::string::npos;
}

// How many whole lines of `text` are `line`.
inline int count_lines(const std::string &text, const std::string &line)
{
    std::string all = "\n" + text;
    int n = 0;
    for (size_t at = 0; (at = all.find("\n" + line + "\n", at)) != std::string::npos; at++)
        n++;
    return n;
}

} // namespace vt
