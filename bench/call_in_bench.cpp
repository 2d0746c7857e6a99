// Calls into voipd from sipp (500 at 20 per second by default): the time
// from the INVITE to the 180 and to the 200 (p50, p99), CPU milliseconds
// per call and the resident size after one call and after all; a row with
// the stand-in vgw answering 20 ms late; and the same calls against
// baresip (answering by itself) as the yardstick. Runs in its own network
// namespace with the stand-in vgw and a front end that answers every ring.
//
//   build/bench/call_in_bench [calls]
#include "harness.h"
#include "netns.h"
#include "sip_check.h"
#include "store_stub.h"
#include "vgw_stub.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// The front end of line 1: answers every ring ("rg": "hd") and hangs up
// when the far end has ("bz": "hu").
class Answerer {
public:
    explicit Answerer(const harness::Root &root)
        : fd_(harness::unix_dgram_socket(root.at("/tmp/.phonectl0"), true)), cli_(root.at("/tmp/.phonectl_cli0"))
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

std::string source_text(const std::string &relative)
{
    std::ifstream in(harness::source_path(relative));
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

long rss_kb(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return atol(line.c_str() + 6);
    return -1;
}

double percentile(std::vector<double> v, double p)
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

// sipp calls `target` `calls` times at 20 per second; the delays from its
// message log.
Run call(const harness::Root &root, const std::string &target, const std::string &local_ip, int calls,
         const std::string &name)
{
    std::string log = root.at("/tmp/" + name + ".msg");
    harness::Process sipp = root.start({"/usr/bin/sipp", "-sf", harness::source_path("bench/data/call_in_caller.xml"),
                                        target, "-i", local_ip, "-p", "5080", "-s", target.substr(0, 4) == "10.9" ? "2002" : "1001",
                                        "-m", std::to_string(calls), "-r", "20", "-l", "1", "-nostdin", "-trace_msg",
                                        "-message_file", log},
                                       {}, name);
    sipp.wait(std::chrono::milliseconds(calls * 200 + 20000));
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
    return run;
}

void print_row(const char *what, const Run &r, long cpu, int calls)
{
    printf("%-28s %5d/%-5d %8.2f %8.2f %8.2f %8.2f %8.3f\n", what, r.ok_calls, calls, percentile(r.to_180_ms, 0.5),
           percentile(r.to_180_ms, 0.99), percentile(r.to_200_ms, 0.5), percentile(r.to_200_ms, 0.99),
           calls ? double(cpu) / calls : 0.0);
}

} // namespace

int main(int argc, char **argv)
{
    int calls = argc > 1 ? atoi(argv[1]) : 500;
    if (!harness::enter_network_namespace()) {
        fprintf(stderr, "call_in_bench: no network namespace\n");
        return 1;
    }
    harness::Root root;
    root.write_file("/etc/resolv.conf", "");
    root.write_file("/etc/hosts", "127.0.0.1 localhost\n");
    harness::StoreStub store(root, {});
    harness::VgwStub vgw(root.at("/tmp/vgw0"));
    Answerer front_end(root);
    harness::Process registrar = root.start({"/usr/bin/sipp", "-sf", harness::source_path("voipd/tests/data/registrar_plain.xml"),
                                             "-i", "127.0.0.1", "-p", "5070", "-m", "1", "-nostdin"},
                                            {}, "registrar");
    harness::eventually([] { return harness::udp_port_bound(5070); }, 10000ms);
    harness::Process voipd = root.start({"voipd", "-s", "127.0.0.1:5070", "-u", "1001", "-l", "1001"}, {});
    harness::eventually([] { return harness::udp_port_bound(5060); }, 10000ms);
    harness::eventually([&] { return vgw.requests(1).size() >= 1; }, 10000ms);

    printf("%-28s %11s %8s %8s %8s %8s %8s\n", "callee", "answered", "180 p50", "180 p99", "200 p50", "200 p99",
           "cpu ms");
    Run first = call(root, "127.0.0.1:5060", "127.0.0.1", 1, "first");
    long rss_1 = rss_kb(voipd.pid());
    long cpu0 = harness::cpu_ms(voipd.pid());
    Run plain = call(root, "127.0.0.1:5060", "127.0.0.1", calls, "voipd");
    print_row("voipd, vgw at once", plain, harness::cpu_ms(voipd.pid()) - cpu0, calls);
    long rss_n = rss_kb(voipd.pid());

    for (uint8_t op : {3, 5, 7, 9})
        vgw.fault(op, harness::VgwFault::stall, 20ms);
    cpu0 = harness::cpu_ms(voipd.pid());
    Run slow = call(root, "127.0.0.1:5060", "127.0.0.1", calls, "voipd_slow");
    print_row("voipd, vgw 20 ms late", slow, harness::cpu_ms(voipd.pid()) - cpu0, calls);
    long rss_2n = rss_kb(voipd.pid());

    if (harness::sh("ip link add b0 type veth peer name b1 && ip addr add 10.9.0.1/24 dev b0 && "
                    "ip addr add 10.9.0.2/24 dev b1 && ip link set b0 up && ip link set b1 up")) {
        root.write_file("/tmp/baresip/config", source_text("voipd/tests/data/baresip/config"));
        root.write_file("/tmp/baresip/accounts", source_text("bench/data/baresip_accounts"));
        harness::Process bob = root.start({"/usr/bin/baresip", "-f", root.at("/tmp/baresip")}, {}, "baresip");
        harness::eventually([] { return false; }, 1000ms);
        long bob0 = harness::cpu_ms(bob.pid());
        Run far = call(root, "10.9.0.2:5090", "10.9.0.1", calls, "baresip");
        print_row("baresip 1.0 (auto answer)", far, harness::cpu_ms(bob.pid()) - bob0, calls);
    }
    printf("voipd RSS: %ld kB after 1 call (%d answered), %ld kB after %d more, %ld kB after the late row\n", rss_1,
           first.ok_calls, rss_n, calls, rss_2n);
    return 0;
}
