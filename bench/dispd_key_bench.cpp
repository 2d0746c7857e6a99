// Key to screen: the time from a key byte written to devsim's keypad until
// dispd's redrawn frame reaches devsim, on a menu page whose client (played
// here, as the front end does) answers each key with the menu's next row
// selected; beside it the time of one bare 61440-byte write to the same
// display node, measured the same way in the same run, and the processor
// time of one full-screen redraw inside this process.
//
//   build/bench/dispd_key_bench [presses]
#include "harness.h"

#include "device.h"
#include "dispframe.h"
#include "render.h"
#include "sock.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

const char *const items[] = {"Phone book", "Call lists", "Settings", "Tools", "Network", "Status", "About"};

std::string menu(int selected)
{
    std::string text = "Menu";
    for (int i = 0; i < 7; i++)
        text += std::string("\n") + (i == selected ? "<R<Z" : "<Z") + items[i];
    std::string frame;
    dispframe_pack('M', text, DISPFRAME_CLIENT_LIMIT, frame);
    return frame;
}

void send_all(int fd, const std::string &bytes)
{
    if (dispframe_send(fd, bytes) < 0) {
        perror("send");
        exit(1);
    }
}

// Waits for devsim to count one more display write than `before`.
void await_write(harness::Devsim &devsim, long before)
{
    while (devsim.count("glcd", "write") <= before) {
    }
}

void report(const char *what, std::vector<double> us)
{
    std::sort(us.begin(), us.end());
    printf("%-34s median %8.1f us   p99 %8.1f us   (%zu)\n", what, us[us.size() / 2], us[us.size() * 99 / 100],
           us.size());
}

double elapsed_us(clock_type::time_point since)
{
    return std::chrono::duration<double, std::micro>(clock_type::now() - since).count();
}

} // namespace

int main(int argc, char **argv)
{
    int presses = argc > 1 ? atoi(argv[1]) : 1000;
    harness::Root root;
    harness::Devsim devsim(root);
    harness::Process dispd = root.start({"dispd"});
    if (!devsim.ready() || !root.wait_for("/tmp/dispd.0") ||
        !harness::eventually([&] { return devsim.clients("kbd") == 1; })) {
        fprintf(stderr, "dispd did not start\n");
        return 1;
    }
    harness::InRoot in_root(root);
    int client = unix_connect(-1, "/tmp/dispd.0");
    std::string page;
    dispframe_pack('w', "notify\n<MPress SND to select\n<MPress END to exit menu\n", DISPFRAME_CLIENT_LIMIT, page);
    send_all(client, page + menu(0));
    harness::eventually([&] { return devsim.count("glcd", "write") >= 3; });

    std::vector<double> key_us;
    dispframe_reader reader(DISPFRAME_CLIENT_ACCEPT);
    for (int i = 0; i < presses; i++) {
        long before = devsim.count("glcd", "write");
        auto start = clock_type::now();
        devsim.key(0x53);  // the key 1
        dispframe frame;
        while (reader.next(frame) != 1)
            reader.read_from(client);
        send_all(client, menu((i + 1) % 7));
        await_write(devsim, before);
        key_us.push_back(elapsed_us(start));
    }

    int glcd = device_open("/dev/glcd", O_RDWR);
    std::vector<uint8_t> bytes(FRAME_BYTES, 0x15);
    std::vector<double> write_us;
    for (int i = 0; i < presses; i++) {
        long before = devsim.count("glcd", "write");
        auto start = clock_type::now();
        device_write(glcd, bytes.data(), bytes.size());
        await_write(devsim, before);
        write_us.push_back(elapsed_us(start));
    }
    device_close(glcd);

    // One full-screen redraw of a page text with eight middle-font lines
    // and a notification, drawn in this process without pushing.
    ac_windows_init();
    std::string text = "disp\n";
    for (int i = 0; i < 8; i++)
        text += "<MLine " + std::to_string(i) + " of text\n";
    text += "notify\n<MPress SND to select\n<MPress END to exit\n";
    timespec t0, t1;
    const int rounds = 2000;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t0);
    for (int i = 0; i < rounds; i++)
        show_string(text, nullptr, true);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t1);
    render_shutdown();
    double redraw_us = ((t1.tv_sec - t0.tv_sec) * 1e9 + (t1.tv_nsec - t0.tv_nsec)) / 1e3 / rounds;

    report("key byte to redrawn frame", key_us);
    report("bare 61440-byte display write", write_us);
    printf("%-34s %8.1f us of processor time\n", "full-screen redraw", redraw_us);
    std::sort(key_us.begin(), key_us.end());
    std::sort(write_us.begin(), write_us.end());
    printf("key median over the bare write's: ratio %.2f\n", key_us[key_us.size() / 2] / write_us[write_us.size() / 2]);
    close(client);
    return 0;
}
