// The handset's ring writer at devsim's voice node: frames per second and
// the gaps between ticks while the loop also takes 50 UI texts and 10 keys
// a second, beside a bare 40 ms loop-timer writer to the same node in the
// same run; and the store round trips each UI text costs.
//
//   build/bench/phonectl_ring_bench [seconds]   (60 by default)
#include "audio_path.h"
#include "display_stub.h"
#include "phonectl.h"

#include "clock.h"
#include "datagram_client.h"
#include "device.h"
#include "harness.h"
#include "loop.h"
#include "store_stub.h"
#include "timer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

struct Figures {
    double frames_per_s;
    long p99_gap_ms, max_gap_ms;
};

// Tick gaps from devsim's frame times: a tick is 8 frames.
Figures figures(const std::vector<long> &times, double seconds)
{
    std::vector<long> gaps;
    for (size_t i = 8; i < times.size(); i += 8)
        gaps.push_back(times[i] - times[i - 8]);
    std::sort(gaps.begin(), gaps.end());
    Figures f{times.size() / seconds, 0, 0};
    if (!gaps.empty()) {
        f.p99_gap_ms = gaps[std::min(gaps.size() - 1, gaps.size() * 99 / 100)];
        f.max_gap_ms = gaps.back();
    }
    return f;
}

struct Bare {
    int fd;
    int64_t due;
    struct timer *t;
};

void bare_tick(void *context)
{
    auto *b = static_cast<Bare *>(context);
    uint8_t frame[128] = {1, 0, 20};
    for (int i = 0; i < 8; i++)
        device_write(b->fd, frame, sizeof frame);
    b->due += 40;
    set_timer_interval(b->t, uint32_t(std::max<int64_t>(0, b->due - app_clock_ms())));
    start_timer(b->t, 1);
}

// Runs the loop for `seconds`, sending UI texts and keys when asked.
long run_loop(double seconds, harness::DatagramClient *voipd, DisplayStub *display)
{
    int64_t end = app_clock_ms() + int64_t(seconds * 1000);
    int64_t next_text = app_clock_ms(), next_key = app_clock_ms();
    long texts = 0;
    while (app_clock_ms() < end) {
        int64_t now = app_clock_ms();
        if (voipd && now >= next_text) {
            voipd->send(texts % 2 ? "SCRI Alice 1234" : "MWI 1");
            texts++;
            next_text += 20;
        }
        // "#" goes the whole way through the key path but starts no
        // hands-free dialling, which would end the ring.
        if (display && now >= next_key) {
            display->send('K', "#", 0);
            next_key += 100;
        }
        _app_schedule();
        usleep(1000);
    }
    return texts;
}

} // namespace

int main(int argc, char **argv)
{
    double seconds = argc > 1 ? atof(argv[1]) : 60;
    if (!harness::enter_network_namespace()) {
        fprintf(stderr, "no network namespace\n");
        return 1;
    }
    harness::Root root;
    std::string data(8000, '\x55');
    root.write_file("/usr/au/alarm1.au", data);
    harness::StoreStub store(root, {{"ENDPOINT_TYPE", "SIP"}, {"SAVERG_VOL", "3"}, {"LCD", "4"}});
    harness::Devsim devsim(root, {"/dev/vpdsp0:/dev/vpdsp", "/dev/vpdspctl0:/dev/vpdspctl"});
    harness::InRoot in(root);
    DisplayStub display;
    if (phonectl_init(&phonectl) < 0 || open_audio(&phonectl) < 0) {
        fprintf(stderr, "phonectl did not start\n");
        return 1;
    }
    harness::DatagramClient voipd(root, "/tmp/.phonectl");
    load_idle(&phonectl, -1);

    devsim.command("reset vpdsp0");
    size_t requests = store.requests().size();
    phonectl.audio->ops->play_music(phonectl.audio, "alarm1");
    long texts = run_loop(seconds, &voipd, &display);
    phonectl.audio->ops->stop_music(phonectl.audio);
    size_t store_trips = store.requests().size() - requests;
    Figures ring = figures(devsim.times("vpdsp0", "frame"), seconds);

    devsim.command("reset vpdsp0");
    Bare bare{device_open("/dev/vpdsp", O_RDWR | O_NONBLOCK), app_clock_ms(), nullptr};
    bare.t = create_timer(40, &bare, bare_tick);
    bare_tick(&bare);
    run_loop(seconds, nullptr, nullptr);
    stop_timer(bare.t);
    usleep(200000);
    Figures plain = figures(devsim.times("vpdsp0", "frame"), seconds);

    printf("ring writer over %.0f s with 50 texts/s and 10 keys/s: %.1f frames/s, tick gap p99 %ld ms, max %ld ms\n",
           seconds, ring.frames_per_s, ring.p99_gap_ms, ring.max_gap_ms);
    printf("bare 40 ms timer writer:                      %.1f frames/s, tick gap p99 %ld ms, max %ld ms\n",
           plain.frames_per_s, plain.p99_gap_ms, plain.max_gap_ms);
    printf("ring writer frames/s over the bare writer's: ratio %.2f\n",
           plain.frames_per_s > 0 ? ring.frames_per_s / plain.frames_per_s : 0.0);
    printf("store round trips per UI text: %.2f (%zu for %ld texts, ring start included)\n",
           texts ? double(store_trips) / double(texts) : 0.0, store_trips, texts);
    return 0;
}
