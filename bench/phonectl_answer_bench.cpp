// Answering from the keypad: sipp calls the phone (vgw, voipd, dispd and
// phonectl under supd on devsim; a plain sipp registrar) one call at a
// time; once it rings, the raw SND code goes to devsim's keypad, and the
// time from the key to the 200 at sipp is taken (p50, p99). In the same
// run phonectl is stopped and a bare datagram client on voipd's UI link
// answers each ring with "hd": its time from the "hd" to the 200 is the
// yardstick. The store saves phonectl asks for are counted per call and
// over an idle stretch (as saves per hour).
//
//   build/bench/phonectl_answer_bench [calls [idle seconds]]   (200, 60)
#include "datagram_client.h"
#include "handset_rig.h"
#include "harness.h"
#include "netns.h"
#include "sip_check.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <csignal>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Now as sipp stamps its message log: seconds of the local day.
double seconds_of_day()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    localtime_r(&tv.tv_sec, &tm);
    return tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec + tv.tv_usec / 1e6;
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

int count(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

struct Bench {
    harness::Root root{true};
    std::unique_ptr<harness::Devsim> devsim;
    harness::Process supd, registrar;

    std::string log() { return root.read_file("/tmp/log/supd.test.log"); }

    // One call; `answer` is called once it rings and returns when it
    // answered (seconds of the day). The ms from then to the 200.
    template <typename Answer>
    double call(int n, Answer answer)
    {
        std::string msg = root.at("/tmp/call" + std::to_string(n) + ".msg");
        harness::Process sipp = root.start({"/usr/bin/sipp", "-sf", harness::source_path("bench/data/call_in_caller.xml"),
                                            "127.0.0.1:5060", "-i", "127.0.0.1", "-p", "5080", "-s", "1001", "-m", "1",
                                            "-nostdin", "-trace_msg", "-message_file", msg},
                                           {}, "sipp");
        double at = answer();
        sipp.wait(15000ms);
        double ms = -1;
        for (const sipcheck::logged &m : sipcheck::read_sipp_log(msg))
            if (m.received && sipcheck::start_line(m.text).rfind("SIP/2.0 200", 0) == 0 &&
                sipcheck::header(m.text, "CSeq").find("INVITE") != std::string::npos && at > 0) {
                ms = (m.time - at) * 1000;
                break;
            }
        unlink(msg.c_str());
        return ms;
    }
};

void row(const char *what, const std::vector<double> &ms, int calls)
{
    printf("%-34s %5zu/%-5d %8.2f %8.2f\n", what, ms.size(), calls, percentile(ms, 0.5), percentile(ms, 0.99));
}

} // namespace

int main(int argc, char **argv)
{
    int calls = argc > 1 ? atoi(argv[1]) : 200;
    int idle_s = argc > 2 ? atoi(argv[2]) : 60;
    if (!harness::enter_network_namespace()) {
        fprintf(stderr, "phonectl_answer_bench: no network namespace\n");
        return 1;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);  // each row as soon as it is measured, also into a pipe
    Bench b;
    b.root.write_file("/etc/resolv.conf", "");
    b.root.write_file("/etc/hosts", "127.0.0.1 localhost\n");
    b.root.write_file("/etc/test-svc.conf", handset::services);
    harness::sh("mkdir -p " + b.root.at("/usr/au") + " && sox -n -r 8000 -c 1 -e a-law " + b.root.at("/usr/au/alarm2.au") +
                " synth 0.4 sine 620");
    b.devsim = std::make_unique<harness::Devsim>(b.root);
    b.registrar = b.root.start({"/usr/bin/sipp", "-sf", harness::source_path("bench/data/registrar_lasting.xml"), "-i",
                                "127.0.0.1", "-p", "5070", "-m", "1000", "-nostdin"},
                               {}, "registrar");
    b.supd = b.root.start({"supd", "/etc/test-svc.conf"});
    if (!b.root.wait_for("/tmp/svcctl") || !harness::svcctl(b.root, "start dispd phonectl vgw voipd\n") ||
        !harness::eventually([&] {
            std::string text = b.log();
            size_t linked = text.rfind("voipd: vgw: simple vgw");
            return linked != std::string::npos && linked > text.rfind("voipd: number:1001");
        }, 40000ms)) {
        fprintf(stderr, "phonectl_answer_bench: the phone did not come up\n%s", b.log().c_str());
        return 1;
    }
    // voipd registers again once phonectl's link is there.
    harness::DatagramClient store(b.root, "/tmp/.syscfg-server");
    b.root.wait_for("/tmp/.phonectl", 10000ms);
    kill(harness::find_program("voipd", b.root.path()), SIGKILL);
    if (!harness::eventually([&] { return store.request("?GK_REG", 500ms) == ">REGISTERED"; }, 30000ms)) {
        fprintf(stderr, "phonectl_answer_bench: not registered\n%s", b.log().c_str());
        return 1;
    }
    harness::eventually([] { return false; }, 2000ms);
    harness::Devsim &devsim = *b.devsim;

    printf("%-34s %11s %8s %8s\n", "answered by", "calls", "p50 ms", "p99 ms");
    int saves0 = count(b.log(), "save_volume_and_gray()") + count(b.log(), "Update uptime");
    std::vector<double> keyed;
    for (int i = 0; i < calls; i++) {
        long rings = devsim.count("vpdsp0", "open");
        double ms = b.call(i, [&] {
            // The ring sound opens the voice node: the phone rings.
            if (!harness::eventually([&] { return devsim.count("vpdsp0", "open") > rings; }, 10000ms))
                return -1.0;
            double at = seconds_of_day();
            devsim.key(17);
            devsim.key(145);
            return at;
        });
        if (ms >= 0)
            keyed.push_back(ms);
        else if (i == 0)
            fprintf(stderr, "phonectl_answer_bench: the first call was not answered:\n%s\n",
                    b.log().c_str());
        // The far end's BYE leaves the call-ended screen: END takes it home.
        devsim.key(1);
        devsim.key(129);
        harness::eventually([&] { return false; }, 300ms);
    }
    std::string text = b.log();
    int saves = count(text, "save_volume_and_gray()") + count(text, "Update uptime") - saves0;
    row("SND at the keypad (phonectl)", keyed, calls);

    // Idle: the saves phonectl asks for with nothing happening.
    harness::eventually([] { return false; }, std::chrono::milliseconds(idle_s * 1000));
    text = b.log();
    int idle = count(text, "save_volume_and_gray()") + count(text, "Update uptime") - saves0 - saves;

    // The yardstick: "hd" straight to voipd's UI link.
    harness::svcctl(b.root, "stop phonectl\n");
    harness::eventually([&] { return harness::find_program("phonectl", b.root.path()) < 0; }, 10000ms);
    int ui = harness::unix_dgram_socket(b.root.at("/tmp/.phonectl"), true);
    std::vector<double> bare;
    for (int i = 0; i < calls && ui >= 0; i++) {
        double ms = b.call(calls + i, [&] {
            double deadline = seconds_of_day() + 10;
            char buf[2048];
            while (seconds_of_day() < deadline) {
                pollfd p{ui, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0)
                    continue;
                sockaddr_un from{};
                socklen_t len = sizeof from;
                ssize_t n = recvfrom(ui, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
                if (n >= 2 && buf[0] == 'b' && buf[1] == 'z')  // the last call ended: hang up too
                    sendto(ui, "hu\n", 3, 0, reinterpret_cast<sockaddr *>(&from), len);
                if (n >= 2 && buf[0] == 'r' && buf[1] == 'g') {
                    double at = seconds_of_day();
                    sendto(ui, "hd\n", 3, 0, reinterpret_cast<sockaddr *>(&from), len);
                    return at;
                }
            }
            return -1.0;
        });
        if (ms >= 0)
            bare.push_back(ms);
    }
    row("\"hd\" from a bare datagram client", bare, calls);
    if (!keyed.empty() && !bare.empty())
        printf("p50 by the keypad over the bare client's: ratio %.2f\n", percentile(keyed, 0.5) / percentile(bare, 0.5));
    printf("store saves: %.2f per call, %.1f per idle hour (%d in %d s idle)\n", calls ? double(saves) / calls : 0.0,
           idle * 3600.0 / idle_s, idle, idle_s);
    if (ui >= 0)
        close(ui);
    return 0;
}
