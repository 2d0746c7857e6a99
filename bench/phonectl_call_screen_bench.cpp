// Incoming call to screen: the time from voipd's "ci(1234,Alice)" and
// "rg2" datagrams until dispd's frame of the incoming-call screen reaches
// devsim's display, with phonectl (the program) in between; beside it the
// time from the same screen text sent by a bare display client straight
// to dispd, measured the same way in the same run.
//
//   build/bench/phonectl_call_screen_bench [calls]   (100 by default)
#include "datagram_client.h"
#include "harness.h"
#include "store_stub.h"

#include "sock.h"
#include "ui_client.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

const char *const ringing_text = "disp\n<SAlice\n<S1234\n<LIncoming Call\n\nnotify\n<MPress SND to answer\n";
const char *const resting_text = "disp\n<MResting\n\nnotify\n<MSetup Menu: Press FCN 4\n";

// The display frame once it has stayed the same for a moment.
std::string settled_frame(harness::Devsim &devsim)
{
    std::string frame;
    harness::eventually([&] {
        long writes = devsim.count("glcd", "write");
        usleep(300000);
        frame = devsim.last("glcd", "write");
        return devsim.count("glcd", "write") == writes;
    }, 10000ms);
    return frame;
}

// Microseconds from `act` until devsim's display last shows `frame`.
double until_shown(harness::Devsim &devsim, const std::string &frame, const std::function<void()> &act)
{
    auto start = clock_type::now();
    act();
    while (devsim.last("glcd", "write") != frame) {
        if (clock_type::now() - start > 10s) {
            fprintf(stderr, "the screen did not come\n");
            exit(1);
        }
    }
    return std::chrono::duration<double, std::micro>(clock_type::now() - start).count();
}

// Waits until the display shows anything but `frame`.
void until_gone(harness::Devsim &devsim, const std::string &frame)
{
    harness::eventually([&] { return devsim.last("glcd", "write") != frame; }, 10000ms);
    settled_frame(devsim);
}

void report(const char *what, std::vector<double> us)
{
    std::sort(us.begin(), us.end());
    printf("%-44s median %8.1f us   p99 %8.1f us   max %8.1f us   (%zu)\n", what, us[us.size() / 2],
           us[us.size() * 99 / 100], us.back(), us.size());
}

} // namespace

int main(int argc, char **argv)
{
    int calls = argc > 1 ? atoi(argv[1]) : 100;
    if (calls < 1 || !harness::enter_network_namespace()) {
        fprintf(stderr, "usage: phonectl_call_screen_bench [calls] (needs a network namespace)\n");
        return 1;
    }
    harness::Root root;
    root.write_file("/usr/au/alarm1.au", std::string(8000, '\x55'));
    harness::StoreStub store(root, {{"ENDPOINT_TYPE", "SIP"}, {"LCD", "4"}, {"GK_REG", std::nullopt}});
    harness::Devsim devsim(root);
    harness::Process dispd = root.start({"dispd"});
    if (!devsim.ready() || !root.wait_for("/tmp/dispd.0")) {
        fprintf(stderr, "dispd did not start\n");
        return 1;
    }
    harness::Process phonectl = root.start({"phonectl"});
    if (!root.wait_for("/tmp/.phonectl")) {
        fprintf(stderr, "phonectl did not start\n");
        return 1;
    }
    harness::DatagramClient voipd(root, "/tmp/.phonectl");
    voipd.send("SVRD");  // registered: the idle screen takes calls
    settled_frame(devsim);

    // The first call shows the screen to wait for.
    voipd.send("ci(1234,Alice)");
    voipd.send("rg2");
    std::string ringing = settled_frame(devsim);
    std::vector<double> through_phonectl;
    for (int i = 0; i <= calls; i++) {
        // What voipd sends when the caller gives up: the ringing screen
        // leaves on the call record.
        voipd.send("ss");
        voipd.send("idle");
        voipd.send("CDR I 1234 \"Alice\" 0 0");
        until_gone(devsim, ringing);
        double us = until_shown(devsim, ringing, [&] {
            voipd.send("ci(1234,Alice)");
            voipd.send("rg2");
        });
        if (i > 0)
            through_phonectl.push_back(us);
    }
    phonectl.stop();

    harness::InRoot in(root);
    int client = unix_connect(-1, "/tmp/dispd.0");
    auto show = [&](const char *text) { ui_client_send_msg(client, 'T', text, strlen(text)); };
    show(ringing_text);
    std::string bare_ringing = settled_frame(devsim);
    std::vector<double> bare;
    for (int i = 0; i <= calls; i++) {
        show(resting_text);
        until_gone(devsim, bare_ringing);
        double us = until_shown(devsim, bare_ringing, [&] { show(ringing_text); });
        if (i > 0)
            bare.push_back(us);
    }
    close(client);

    report("ci(...) + rg2 to incoming-call frame", through_phonectl);
    report("same screen text from a bare display client", bare);
    std::sort(through_phonectl.begin(), through_phonectl.end());
    std::sort(bare.begin(), bare.end());
    printf("median through phonectl over the bare client's: ratio %.2f\n",
           through_phonectl[through_phonectl.size() / 2] / bare[bare.size() / 2]);
    if (bare_ringing.substr(18 * 160 * 6) != ringing.substr(18 * 160 * 6))
        printf("(the two screens differ below the title bar)\n");
    return 0;
}
