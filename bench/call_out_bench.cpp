// Calls out of voipd to sipp answering at once (200 by default, one after
// the other): the time from the front end's dialled number to the INVITE
// on the wire and from the 200 to the ACK (p50, p99), and voipd's CPU
// milliseconds per call; beside it baresip dialling the same callee
// through its command link. Runs in its own network namespace with the
// stand-in vgw.
//
//   build/bench/call_out_bench [calls]
#include "baresip_control.h"
#include "call_in_rig.h"
#include "front_end_peer.h"
#include "harness.h"
#include "netns.h"
#include "sip_check.h"
#include "sip_data.h"
#include "vgw_stub.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <sys/time.h>
#include <unistd.h>

#include <ctime>

namespace {

using namespace std::chrono_literals;

// Seconds since local midnight, as sipp's message log stamps them.
double wall_now()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    tm local;
    localtime_r(&tv.tv_sec, &local);
    // At 01:02:03.5 local time this gives 3600 + 120 + 3 + 0.5 = 3723.5, so it can be subtracted
    // directly from the times in the callee's log.
    return local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec + tv.tv_usec / 1e6;
}

using callin::percentile;

// Delays in milliseconds. The two lists are filled separately, so they can differ in length, and
// entry i of one need not belong to the same call as entry i of the other.
struct Run {
    std::vector<double> to_invite_ms, to_ack_ms;
};

// The callee on 127.0.0.1:5072 for `calls` calls, logging what it sees.
harness::Process callee(const harness::Root &root, int calls, const std::string &name)
{
    harness::Process p = root.start({"/usr/bin/sipp", "-sf", harness::source_path("bench/data/call_out_callee.xml"), "-i",
                                     "127.0.0.1", "-p", "5072", "-m", std::to_string(calls), "-nostdin", "-trace_msg",
                                     "-message_file", root.at("/tmp/" + name + ".msg")},
                                    {}, name);
    // The callee must hold its port before the first call is dialled, or the first INVITE would
    // find nobody there and its delay would include a retransmission.
    harness::eventually([] { return harness::udp_port_bound(5072); }, 10000ms);
    return p;
}

// The delays of each call from the callee's log: `dialled_at` are the wall
// times the calls were dialled, in order.
Run delays(const harness::Root &root, const std::string &name, const std::vector<double> &dialled_at)
{
    std::map<std::string, double> invite_at, ok_at;
    std::vector<std::string> order;
    Run run;
    for (const sipcheck::logged &m : sipcheck::read_sipp_log(root.at("/tmp/" + name + ".msg"))) {
        std::string id = sipcheck::header(m.text, "Call-ID"), line = sipcheck::start_line(m.text);
        if (m.received && line.rfind("INVITE ", 0) == 0 && !invite_at.count(id)) {
            // Only the first INVITE of a Call-ID sets the time, so a retransmission does not make
            // the delay look shorter. The map sorts by Call-ID, hence the separate list in order
            // of arrival.
            invite_at[id] = m.time;
            order.push_back(id);
        } else if (!m.received && line.rfind("SIP/2.0 200", 0) == 0 &&
                   sipcheck::header(m.text, "CSeq").find("INVITE") != std::string::npos && !ok_at.count(id)) {
            // The CSeq test leaves out the 200 that answers a BYE, which has the same start line.
            // The first 200 of a call sets the time.
            ok_at[id] = m.time;
        } else if (m.received && line.rfind("ACK ", 0) == 0 && ok_at.count(id)) {
            // A 200 sent at 3723.500 with its ACK received at 3723.502 gives 2 ms.
            run.to_ack_ms.push_back((m.time - ok_at[id]) * 1000);
            ok_at[id] = 1e300;  // a repeated ACK is not counted
        }
    }
    // The dialling side knows no Call-ID, so the i-th INVITE is paired with the i-th dialled time.
    // This holds because calls run one at a time and the loops in main stop at the first call that
    // does not connect: a missing INVITE can only be the last one. With 3 times and 2 INVITEs, two
    // delays come out.
    for (size_t i = 0; i < order.size() && i < dialled_at.size(); i++)
        run.to_invite_ms.push_back((invite_at[order[i]] - dialled_at[i]) * 1000);
    return run;
}

void print_row(const char *what, const Run &r, long cpu, int calls)
{
    // With 200 delays the p50 is the sorted entry 100 and the p99 entry 198; an empty list prints
    // -1.00. CPU time is divided by the calls asked for: 300 ms over 200 calls is 1.500.
    printf("%-28s %5zu/%-5d %9.2f %9.2f %9.2f %9.2f %8.3f\n", what, r.to_ack_ms.size(), calls,
           percentile(r.to_invite_ms, 0.5), percentile(r.to_invite_ms, 0.99), percentile(r.to_ack_ms, 0.5),
           percentile(r.to_ack_ms, 0.99), calls ? double(cpu) / calls : 0.0);
}

// How many of the front end's texts are `text`.
size_t texts(UnixPeer &ui, const char *text)
{
    // Compares whole texts. The same texts come back in every call, so callers keep an earlier
    // count and wait for it to grow.
    const std::vector<std::string> &all = ui.texts();
    return size_t(std::count(all.begin(), all.end(), std::string(text)));
}

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    // Moving on by one character counts overlapping matches too: "aa" occurs twice in "aaa".
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at++)
        n++;
    return n;
}

} // namespace

int main(int argc, char **argv)
{
    int calls = argc > 1 ? atoi(argv[1]) : 200;
    // Comes first so that the sockets, the started programs and the veth pair below all belong to
    // the new namespace and its fixed ports and addresses are free.
    if (!harness::enter_network_namespace()) {
        fprintf(stderr, "call_out_bench: no network namespace\n");
        return 1;
    }
    harness::Root root;
    root.write_file("/etc/resolv.conf", "");
    root.write_file("/etc/hosts", "127.0.0.1 localhost\n");
    harness::VgwStub vgw(root.at("/tmp/vgw0"));
    UnixPeer ui(root.at("/tmp/.phonectl0"));
    // The block below ends the voipd run, its registrar and its callee before the baresip run
    // starts a second callee on the same port 5072.
    std::string cli = root.at("/tmp/.phonectl_cli0");
    {
        // The registrar grants every refresh while the calls go to the callee's own port.
        harness::Process registrar = callin::registrar(root);
        harness::eventually([] { return harness::udp_port_bound(5070); }, 10000ms);
        harness::Process voipd = root.start(
            {"voipd", "-s", "127.0.0.1:5070", "--proxy", "127.0.0.1:5072", "-u", "1001", "-l", "1001"}, {});
        if (!harness::eventually([&] { return ui.got("SVRD0"); }, 10000ms)) {
            fprintf(stderr, "call_out_bench: voipd did not register\n");
            return 1;
        }
        harness::eventually([&] { return vgw.requests(1).size() >= 1; }, 10000ms);

        printf("%-28s %11s %9s %9s %9s %9s %8s\n", "caller", "acked", "INVITE p50", "p99", "ACK p50", "p99", "cpu ms");
        harness::Process far = callee(root, calls, "voipd");
        std::vector<double> dialled_at;
        // Read after registration, so voipd's start-up is not charged to the calls.
        long cpu0 = harness::cpu_ms(voipd.pid());
        for (int i = 0; i < calls; i++) {
            // Both counts are taken before "hd" goes out; taken later, they could already include
            // the reply and the wait would miss it.
            size_t idle = texts(ui, "idle"), dial = texts(ui, "dl");
            ui.send_to(cli, "hd\n");
            if (!harness::eventually([&] { return texts(ui, "dl") > dial; }, 5000ms))
                break;
            // Stamped just before the number is sent: the delay includes the trip over the socket
            // to voipd, but not the exchange of "hd" and "dl".
            dialled_at.push_back(wall_now());
            ui.send_to(cli, "1002 \n");
            size_t connected = texts(ui, "CONNECTED");
            if (!harness::eventually([&] { return texts(ui, "CONNECTED") > connected; }, 5000ms))
                break;
            ui.send_to(cli, "hu\n");
            // The next "hd" should find the line idle again. A timeout here does not end the loop.
            harness::eventually([&] { return texts(ui, "idle") > idle; }, 5000ms);
        }
        long cpu = harness::cpu_ms(voipd.pid()) - cpu0;
        // sipp exits after its -m calls, and its log is read only then. The limit matters after an
        // early break, when that number is never reached.
        far.wait(10000ms);
        print_row("voipd (front end dials)", delays(root, "voipd", dialled_at), cpu, calls);
    }

    // If a step of the chain fails, the baresip row is left out and the program still returns 0.
    if (harness::sh("ip link add b0 type veth peer name b1 && ip addr add 10.9.0.1/24 dev b0 && "
                    "ip addr add 10.9.0.2/24 dev b1 && ip link set b0 up && ip link set b1 up")) {
        root.write_file("/tmp/baresip/config", vt::read_file(harness::source_path("voipd/tests/data/baresip/config")));
        root.write_file("/tmp/baresip/accounts", vt::read_file(harness::source_path("voipd/tests/data/baresip/accounts")));
        harness::Process bob = root.start({"/usr/bin/baresip", "-f", root.at("/tmp/baresip")}, {}, "baresip");
        BaresipControl control;
        if (!control.connect_to(4444)) {
            fprintf(stderr, "call_out_bench: no baresip command link\n");
            return 1;
        }
        harness::Process far = callee(root, calls, "baresip");
        std::vector<double> dialled_at;
        long cpu0 = harness::cpu_ms(bob.pid());
        for (int i = 0; i < calls; i++) {
            // The comma operator drops the result of saw and keeps the count, so saw is called
            // only for its effect before seen() is read. The waits below do the same on each try.
            size_t closed = (control.saw(""), count(control.seen(), "CALL_CLOSED"));
            // Stamped before the command is written, so the trip over the command link counts, as
            // the socket trip does for voipd.
            dialled_at.push_back(wall_now());
            control.command("dial", "sip:1002@127.0.0.1:5072");
            size_t established = count(control.seen(), "CALL_ESTABLISHED");
            if (!harness::eventually([&] { return control.saw(""), count(control.seen(), "CALL_ESTABLISHED") > established; },
                                     5000ms))
                break;
            control.command("hangup");
            // Waiting for the close keeps the calls one after the other, which the pairing in
            // delays relies on.
            harness::eventually([&] { return control.saw(""), count(control.seen(), "CALL_CLOSED") > closed; }, 5000ms);
        }
        long cpu = harness::cpu_ms(bob.pid()) - cpu0;
        far.wait(10000ms);
        print_row("baresip 1.0 (ctrl_tcp dials)", delays(root, "baresip", dialled_at), cpu, calls);
    }
    return 0;
}
