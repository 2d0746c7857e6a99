// What the call-in benchmarks share: a front end that answers every ring,
// sipp calling a callee at a given rate with the delays read from its
// message log, baresip as the yardstick callee on a veth pair, and the
// figures of a process (resident size).
#pragma once

#include "harness.h"
#include "netns.h"
#include "sip_check.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace callin {

// The front end of a line: answers every ring ("rg": "hd") and hangs up
// when the far end has ("bz": "hu"). `ui` is the socket it binds, `cli`
// voipd's side of the link.
class Answerer {
public:
    Answerer(const std::string &ui, const std::string &cli) : fd_(harness::unix_dgram_socket(ui, true)), cli_(cli)
    {
        thread_ = std::thread([this] { run(); });
    }
    ~Answerer()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
    }

private:
    void run()
    {
        sockaddr_un to{};
        to.sun_family = AF_UNIX;
        snprintf(to.sun_path, sizeof to.sun_path, "%s", cli_.c_str());
        char buf[2048];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            ssize_t n;
            while ((n = recv(fd_, buf, sizeof buf, 0)) > 0)
                if (n >= 2 && (buf[0] == 'r' || buf[0] == 'b') && buf[1] == (buf[0] == 'r' ? 'g' : 'z'))
                    sendto(fd_, buf[0] == 'r' ? "hd" : "hu", 2, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        }
    }
    int fd_;
    std::string cli_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

inline std::string source_text(const std::string &relative)
{
    std::ifstream in(harness::source_path(relative));
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline long rss_kb(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return atol(line.c_str() + 6);
    return -1;
}

inline double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

struct Run {
    int ok_calls = 0;
    std::vector<double> to_180_ms, to_200_ms;
};

// The phone's registrar on 127.0.0.1:5070: grants every REGISTER and
// refresh for the whole run.
inline harness::Process registrar(const harness::Root &root)
{
    return root.start({"/usr/bin/sipp", "-sf", harness::source_path("bench/data/registrar_lasting.xml"), "-i",
                       "127.0.0.1", "-p", "5070", "-m", "100000", "-nostdin"},
                      {}, "registrar");
}

// sipp calls `target` (as `service`) `calls` times at `rate` per second;
// the delays from its message log.
inline Run call(const harness::Root &root, const std::string &target, const std::string &local_ip,
                const std::string &service, int calls, int rate, const std::string &name)
{
    std::string log = root.at("/tmp/" + name + ".msg");
    harness::Process sipp = root.start({"/usr/bin/sipp", "-sf", harness::source_path("bench/data/call_in_caller.xml"),
                                        target, "-i", local_ip, "-p", "5080", "-s", service, "-m",
                                        std::to_string(calls), "-r", std::to_string(rate), "-l", "1", "-nostdin",
                                        "-trace_msg", "-message_file", log},
                                       {}, name);
    sipp.wait(std::chrono::milliseconds(calls * 1000 / rate + 20000));
    std::map<std::string, double> invite_at;
    Run run;
    for (const sipcheck::logged &m : sipcheck::read_sipp_log(log)) {
        std::string id = sipcheck::header(m.text, "Call-ID"), line = sipcheck::start_line(m.text),
                    cseq = sipcheck::header(m.text, "CSeq");
        if (!m.received && line.rfind("INVITE ", 0) == 0 && !invite_at.count(id))
            invite_at[id] = m.time;
        if (!m.received || !invite_at.count(id) || cseq.find("INVITE") == std::string::npos)
            continue;
        double ms = (m.time - invite_at[id]) * 1000;
        if (line.rfind("SIP/2.0 180", 0) == 0)
            run.to_180_ms.push_back(ms);
        if (line.rfind("SIP/2.0 200", 0) == 0) {
            run.to_200_ms.push_back(ms);
            run.ok_calls++;
        }
    }
    unlink(log.c_str());
    return run;
}

// baresip (answering by itself) on 10.9.0.2:5090, the far side of a veth
// pair whose near side, 10.9.0.1, is the caller's; none without the pair.
inline std::unique_ptr<harness::Process> baresip(const harness::Root &root)
{
    if (!harness::sh("ip link add b0 type veth peer name b1 && ip addr add 10.9.0.1/24 dev b0 && "
                     "ip addr add 10.9.0.2/24 dev b1 && ip link set b0 up && ip link set b1 up"))
        return nullptr;
    root.write_file("/tmp/baresip/config", source_text("voipd/tests/data/baresip/config"));
    root.write_file("/tmp/baresip/accounts", source_text("bench/data/baresip_accounts"));
    auto bob = std::make_unique<harness::Process>(root.start({"/usr/bin/baresip", "-f", root.at("/tmp/baresip")}, {},
                                                             "baresip"));
    harness::eventually([] { return false; }, std::chrono::milliseconds(1000));  // its modules loaded
    return bob;
}

} // namespace callin
