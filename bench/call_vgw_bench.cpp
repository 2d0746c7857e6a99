// Calls into the phone as shipped (a root with the phone's files, supd
// starting vgw and voipd on devsim, registered at a sipp registrar; a
// front end that answers every ring) and into baresip answering by itself,
// in the same run: INVITE to 180 and to 200 (p50) at 1, 5 and 20 calls per
// second with the ratio to baresip, CPU milliseconds per answered call
// (voipd and vgw together) and the growth of the resident size over the
// 20 per second row (1000 calls by default).
//
//   build/bench/call_vgw_bench [calls at 20/s [seconds at 1/s and 5/s]]   (1000, 20)
#include "call_in_rig.h"
#include "harness.h"
#include "netns.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using callin::percentile;

const char services[] = R"(service vgw
exec vgw

service voipd
exec voipd --no-ui --ui /tmp/.phonectl --vgw /tmp/vgw0 -s 127.0.0.1:5070 -u 1001 -l 1001 -p secret -e 60
)";

struct Row {
    int calls = 0;
    callin::Run run;
    long cpu_ms = 0;
    long rss_before_kb = 0, rss_after_kb = 0;
};

// `calls` calls at `rate` into `target`; `pids` are the callee's processes.
Row measure(const harness::Root &root, const std::string &target, const std::string &local_ip,
            const std::string &service, int calls, int rate, const std::vector<pid_t> &pids, const std::string &name)
{
    Row row;
    row.calls = calls;
    long cpu0 = 0;
    for (pid_t p : pids)
        cpu0 += harness::cpu_ms(p);
    row.rss_before_kb = callin::rss_kb(pids[0]);
    row.run = callin::call(root, target, local_ip, service, calls, rate, name);
    for (pid_t p : pids)
        row.cpu_ms += harness::cpu_ms(p);
    row.cpu_ms -= cpu0;
    row.rss_after_kb = callin::rss_kb(pids[0]);
    return row;
}

double cpu_per_call(const Row &r) { return r.run.ok_calls ? double(r.cpu_ms) / r.run.ok_calls : -1; }

void print_pair(int rate, const Row &phone, const Row &bob)
{
    double p180 = percentile(phone.run.to_180_ms, 0.5), b180 = percentile(bob.run.to_180_ms, 0.5);
    double p200 = percentile(phone.run.to_200_ms, 0.5), b200 = percentile(bob.run.to_200_ms, 0.5);
    printf("%2d/s  phone %5d/%-5d baresip %5d/%-5d  180 p50 %6.3f / %6.3f ms ratio %5.2f   200 p50 %6.3f / %6.3f ms "
           "ratio %5.2f   cpu/call %6.3f / %6.3f ms ratio %5.2f\n",
           rate, phone.run.ok_calls, phone.calls, bob.run.ok_calls, bob.calls, p180, b180, p180 / b180, p200, b200,
           p200 / b200, cpu_per_call(phone), cpu_per_call(bob), cpu_per_call(phone) / cpu_per_call(bob));
}

} // namespace

int main(int argc, char **argv)
{
    int many = argc > 1 ? atoi(argv[1]) : 1000;
    int seconds = argc > 2 ? atoi(argv[2]) : 20;
    if (!harness::enter_network_namespace()) {
        fprintf(stderr, "call_vgw_bench: no network namespace\n");
        return 1;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    harness::Root root(true);
    root.write_file("/etc/resolv.conf", "");
    root.write_file("/etc/hosts", "127.0.0.1 localhost\n");
    root.write_file("/etc/bench-svc.conf", services);
    harness::Devsim devsim(root);
    harness::Process registrar = callin::registrar(root);
    harness::eventually([] { return harness::udp_port_bound(5070); }, 10000ms);
    callin::Answerer front_end(root.at("/tmp/.phonectl"), root.at("/tmp/.phonectl_cli0"));
    harness::Process supd = root.start({"supd", "/etc/bench-svc.conf"});
    if (!root.wait_for("/tmp/svcctl") || !harness::svcctl(root, "start vgw voipd\n") ||
        !harness::eventually([] { return harness::udp_port_bound(5060); }, 10000ms)) {
        fprintf(stderr, "call_vgw_bench: the phone did not come up\n%s",
                root.read_file("/tmp/log/supd.test.log").c_str());
        return 1;
    }
    pid_t voipd = harness::find_program("voipd", root.path()), vgw = harness::find_program("vgw", root.path());
    // The first call finds the phone linked to vgw.
    if (!harness::eventually([&] {
            return callin::call(root, "127.0.0.1:5060", "127.0.0.1", "1001", 1, 1, "first").ok_calls == 1;
        }, 30000ms)) {
        fprintf(stderr, "call_vgw_bench: the phone does not answer\n");
        return 1;
    }
    std::unique_ptr<harness::Process> bob = callin::baresip(root);
    if (!bob) {
        fprintf(stderr, "call_vgw_bench: no veth pair for baresip\n");
        return 1;
    }
    callin::call(root, "10.9.0.2:5090", "10.9.0.1", "2002", 1, 1, "bob_first");

    printf("INVITE to 180 and to 200 at sipp, p50, phone (voipd + vgw) / baresip 1.0, same run\n");
    Row phone_many, bob_many;
    for (int rate : {1, 5, 20}) {
        int calls = rate == 20 ? many : rate * seconds;
        Row phone = measure(root, "127.0.0.1:5060", "127.0.0.1", "1001", calls, rate, {voipd, vgw},
                            "phone" + std::to_string(rate));
        Row far = measure(root, "10.9.0.2:5090", "10.9.0.1", "2002", calls, rate, {bob->pid()},
                          "baresip" + std::to_string(rate));
        print_pair(rate, phone, far);
        if (rate == 20) {
            phone_many = phone;
            bob_many = far;
        }
    }
    long phone_growth = phone_many.rss_after_kb - phone_many.rss_before_kb;
    long bob_growth = bob_many.rss_after_kb - bob_many.rss_before_kb;
    printf("RSS over %d calls at 20/s: voipd %ld -> %ld kB (+%ld), baresip %ld -> %ld kB (+%ld), ratio %.2f\n", many,
           phone_many.rss_before_kb, phone_many.rss_after_kb, phone_growth, bob_many.rss_before_kb,
           bob_many.rss_after_kb, bob_growth, bob_growth > 0 ? double(phone_growth) / double(bob_growth) : -1.0);
    return 0;
}
