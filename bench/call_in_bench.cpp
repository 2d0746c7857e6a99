// Calls into voipd from sipp (500 at 20 per second by default): the time
// from the INVITE to the 180 and to the 200 (p50, p99), CPU milliseconds
// per call and the resident size after one call and after all; a row with
// the stand-in vgw answering 20 ms late; and the same calls against
// baresip (answering by itself) as the yardstick. Runs in its own network
// namespace with the stand-in vgw and a front end that answers every ring.
//
//   build/bench/call_in_bench [calls]
#include "call_in_rig.h"
#include "harness.h"
#include "netns.h"
#include "store_stub.h"
#include "vgw_stub.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace std::chrono_literals;
using callin::percentile;

void print_row(const char *what, const callin::Run &r, long cpu, int calls)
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
    callin::Answerer front_end(root.at("/tmp/.phonectl0"), root.at("/tmp/.phonectl_cli0"));
    harness::Process registrar = callin::registrar(root);
    harness::eventually([] { return harness::udp_port_bound(5070); }, 10000ms);
    harness::Process voipd = root.start({"voipd", "-s", "127.0.0.1:5070", "-u", "1001", "-l", "1001"}, {});
    harness::eventually([] { return harness::udp_port_bound(5060); }, 10000ms);
    harness::eventually([&] { return vgw.requests(1).size() >= 1; }, 10000ms);

    printf("%-28s %11s %8s %8s %8s %8s %8s\n", "callee", "answered", "180 p50", "180 p99", "200 p50", "200 p99",
           "cpu ms");
    callin::Run first = callin::call(root, "127.0.0.1:5060", "127.0.0.1", "1001", 1, 20, "first");
    long rss_1 = callin::rss_kb(voipd.pid());
    long cpu0 = harness::cpu_ms(voipd.pid());
    callin::Run plain = callin::call(root, "127.0.0.1:5060", "127.0.0.1", "1001", calls, 20, "voipd");
    print_row("voipd, vgw at once", plain, harness::cpu_ms(voipd.pid()) - cpu0, calls);
    long rss_n = callin::rss_kb(voipd.pid());

    for (uint8_t op : {3, 5, 7, 9})
        vgw.fault(op, harness::VgwFault::stall, 20ms);
    cpu0 = harness::cpu_ms(voipd.pid());
    callin::Run slow = callin::call(root, "127.0.0.1:5060", "127.0.0.1", "1001", calls, 20, "voipd_slow");
    print_row("voipd, vgw 20 ms late", slow, harness::cpu_ms(voipd.pid()) - cpu0, calls);
    long rss_2n = callin::rss_kb(voipd.pid());

    if (std::unique_ptr<harness::Process> bob = callin::baresip(root)) {
        long bob0 = harness::cpu_ms(bob->pid());
        callin::Run far = callin::call(root, "10.9.0.2:5090", "10.9.0.1", "2002", calls, 20, "baresip");
        print_row("baresip 1.0 (auto answer)", far, harness::cpu_ms(bob->pid()) - bob0, calls);
    }
    printf("voipd RSS: %ld kB after 1 call (%d answered), %ld kB after %d more, %ld kB after the late row\n", rss_1,
           first.ok_calls, rss_n, calls, rss_2n);
    return 0;
}
