// Dialling latency through the whole handset: from the SND key's release
// at devsim's keypad to the INVITE at the sipp called party behind
// Kamailio, beside the same dial string sent straight to voipd's UI link
// by a bare datagram client (phonectl stopped) in the same run.
//
//   build/bench/phonectl_dial_bench [calls]   (200 by default)
#include "dialling_rig.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

using namespace dialling_rig;

double wall_now()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return double(tv.tv_sec) + double(tv.tv_usec) / 1e6;
}

// Prints the row; returns its p50 (0 without calls).
double report(const char *what, std::vector<double> ms)
{
    if (ms.empty()) {
        printf("%-34s no calls\n", what);
        return 0;
    }
    std::sort(ms.begin(), ms.end());
    auto at = [&](size_t pct) { return ms[std::min(ms.size() - 1, ms.size() * pct / 100)]; };
    printf("%-34s calls %4zu  p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms\n", what, ms.size(), at(50), at(99),
           ms.back());
    return at(50);
}

// The keypad: the number typed, SND pressed; its release is the start.
// Keys come as a user's do: the release follows the press by a tenth of a
// second, once the typed number is on the screen, so the figure is the
// release's own and not that of keys still queued before it.
std::vector<double> through_keypad(DiallingRig &rig, int calls)
{
    std::vector<double> ms;
    for (int i = 0; i < calls; i++) {
        size_t seen = rig.invites().size();
        if (!rig.dial("101") || !rig.settled())
            break;
        rig.press(key_snd);
        usleep(100 * 1000);
        double t0 = wall_now();
        rig.press(key_snd_up);
        auto invite = rig.next_invite(seen);
        if (!invite || !rig.end_call())
            break;
        ms.push_back((invite->at - t0) * 1000);
    }
    return ms;
}

// A bare client in phonectl's place on "/tmp/.phonectl": voipd's address
// from its first text, then "hd" and the dial string per call.
std::vector<double> through_bare_link(DiallingRig &rig, int calls)
{
    std::vector<double> ms;
    if (!harness::svcctl(*rig.root, "stop phonectl\n") ||
        !harness::eventually([&] { return harness::find_program("phonectl", rig.root->path()) < 0; }))
        return rig.fail("phonectl not stopped"), ms;
    int fd = harness::unix_dgram_socket(rig.root->at("/tmp/.phonectl"));
    pid_t voipd = harness::find_program("voipd", rig.root->path());
    if (fd < 0 || voipd <= 0 || kill(voipd, SIGTERM) != 0)
        return rig.fail("no socket or voipd"), ms;
    struct sockaddr_storage from;
    socklen_t len = 0;
    auto next_text = [&](int timeout_ms) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return std::string();
        char buf[1024];
        len = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
        return n > 0 ? std::string(buf, size_t(n)) : std::string();
    };
    auto wait_for = [&](const std::string &prefix, int timeout_ms) {
        for (int64_t end = int64_t(wall_now() * 1000) + timeout_ms; int64_t(wall_now() * 1000) < end;)
            if (next_text(100).rfind(prefix, 0) == 0)
                return true;
        return false;
    };
    auto send = [&](const std::string &text) {
        return sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&from), len) ==
               ssize_t(text.size());
    };
    if (!wait_for("SVRD", 40000))
        return rig.fail("voipd sent no SVRD"), ms;
    // voipd places calls once it has its media gateway again.
    if (!harness::eventually([&] {
            std::string text = rig.log();
            size_t linked = text.rfind("voipd: vgw: simple vgw");
            return linked != std::string::npos && linked > text.rfind("voipd: number:1001");
        }, 20000ms))
        return rig.fail("voipd without vgw"), ms;
    for (int i = 0; i < calls; i++) {
        size_t seen = rig.invites().size();
        double t0 = wall_now();
        if (!send("hd\n") || !send(std::string("101\0\n", 5)))
            break;
        auto invite = rig.next_invite(seen);
        if (!invite || !send("hu\n")) {
            rig.fail("no INVITE from the bare client's dial");
            break;
        }
        ms.push_back((invite->at - t0) * 1000);
        wait_for("idle", 5000);
    }
    close(fd);
    return ms;
}

} // namespace

int main(int argc, char **argv)
{
    int calls = argc > 1 ? atoi(argv[1]) : 200;
    if (!harness::enter_network_namespace()) {
        fprintf(stderr, "phonectl_dial_bench: no network namespace\n");
        return 1;
    }
    DiallingRig rig;
    if (!rig.start()) {
        fprintf(stderr, "phonectl_dial_bench: %s\n", rig.failure.c_str());
        return 1;
    }
    double keypad = report("SND release -> INVITE at sipp", through_keypad(rig, calls));
    double bare = report("bare UI datagram -> INVITE at sipp", through_bare_link(rig, calls));
    if (keypad > 0 && bare > 0)
        printf("keypad p50 over the bare datagram's: ratio %.2f\n", keypad / bare);
    if (!rig.failure.empty())
        fprintf(stderr, "phonectl_dial_bench: stopped early: %s\n", rig.failure.substr(0, 200).c_str());
    return 0;
}
