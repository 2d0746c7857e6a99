/*
 * Reads UDP socket tables from /proc, runs shell commands through popen, and holds network
 * namespaces open with forked children. A namespace object forks a child that unshares, brings
 * loopback up, reports one byte over a pipe and then sleeps; run() enters that child's namespace
 * with nsenter by way of sh(). The destructor kills and reaps the child.
 */
#include "netns.h"

#include "harness.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harness {

bool udp_port_bound(int port)
{
    std::ifstream in("/proc/self/net/udp");
    char wanted[16];
    snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    std::string line;
    std::getline(in, line);  // the column titles
    while (std::getline(in, line)) {
        char slot[16], local[32];
        if (sscanf(line.c_str(), "%15s %31s", slot, local) == 2 && wanted == std::string(local))
            return true;
    }
    return false;
}

std::vector<int> udp_ports_of(pid_t pid)
{
    // Sockets are matched by inode: the fd links name the sockets the process holds, and the UDP
    // table gives the port for each inode.
    std::set<unsigned long> inodes;
    std::error_code ec;
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto &e : std::filesystem::directory_iterator(fds, ec)) {
        std::string link = std::filesystem::read_symlink(e.path(), ec).string();
        // For a link such as "socket:[12345]", stoul starts after the eight-character prefix and
        // stops at the bracket.
        if (link.rfind("socket:[", 0) == 0)
            inodes.insert(std::stoul(link.substr(8)));
    }
    std::vector<int> ports;
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/udp");
    std::string line;
    std::getline(in, line);  // the column titles
    while (std::getline(in, line)) {
        unsigned address, port, uid;
        unsigned long inode;
        // sl local rem st tx:rx tr:tm retrnsmt uid timeout inode
        if (sscanf(line.c_str(), "%*s %x:%x %*s %*s %*s %*s %*s %u %*s %lu", &address, &port, &uid, &inode) == 4 &&
            inodes.count(inode))
            ports.push_back(int(port));
    }
    std::sort(ports.begin(), ports.end());
    return ports;
}

std::string sh_output(const std::string &command)
{
    std::string output;
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return output;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p))
        output.append(buf, n);
    pclose(p);
    return output;
}

bool sh(const std::string &command)
{
    // The braces make 2>&1 cover the whole command list, not just its last command.
    FILE *p = popen(("{ " + command + " ; } 2>&1").c_str(), "r");
    if (!p)
        return false;
    std::string output;
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, p))
        output.append(buf, n);
    int status = pclose(p);
    if (status != 0)
        fprintf(stderr, "command failed (%d): %s\n%s", status, command.c_str(), output.c_str());
    return status == 0;
}

NetNamespace::NetNamespace()
{
    int ready[2];
    if (pipe(ready) != 0)
        return;
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        end_with_parent(parent);
        close(ready[0]);
        char ok = unshare(CLONE_NEWNET) == 0 && system("ip link set lo up") == 0 ? 1 : 0;
        if (write(ready[1], &ok, 1) != 1)
            _exit(1);
        for (;;)
            pause();
    }
    // With the parent's write end closed, read() returns 0 if the child dies before reporting,
    // instead of blocking.
    close(ready[1]);
    char ok = 0;
    if (pid > 0 && read(ready[0], &ok, 1) == 1 && ok)
        pid_ = pid;
    else if (pid > 0) {
        // A child whose set-up failed still sits in its pause loop, so waitpid would hang without
        // the kill.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    close(ready[0]);
}

NetNamespace::~NetNamespace()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool NetNamespace::run(const std::string &command) const
{
    return sh("nsenter -t " + std::to_string(pid_) + " -n sh -c '" + command + "'");
}

} // namespace harness
