// A side key in the handset's setup menu: the time from the key byte at
// devsim's keypad until dispd's redrawn menu frame reaches devsim, with
// phonectl's menu code answering the key (the front end's loop turned in
// this process); beside it, in the same run, a bare display client that
// answers each key with a ready-made menu frame. Also the store round trips
// that each menu key costs.
//
//   build/bench/phonectl_menu_bench [presses]   (1000 by default)
#include "menu.h"
#include "phonectl.h"

#include "dispframe.h"
#include "harness.h"
#include "loop.h"
#include "sock.h"
#include "store_stub.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;
constexpr int key_r = 113;  // the right side key

void report(const char *what, std::vector<double> us)
{
    std::sort(us.begin(), us.end());
    printf("%-40s p50 %8.1f us   p99 %8.1f us   (%zu)\n", what, us[us.size() / 2], us[us.size() * 99 / 100],
           us.size());
}

double elapsed_us(clock_type::time_point since)
{
    return std::chrono::duration<double, std::micro>(clock_type::now() - since).count();
}

bool start_dispd(harness::Root &root, harness::Devsim &devsim, harness::Process &dispd)
{
    dispd = root.start({"dispd"});
    return devsim.ready() && root.wait_for("/tmp/dispd.0") &&
           harness::eventually([&] { return devsim.clients("kbd") == 1; });
}

// The bare client: a menu of the setup menu's three rows, the next row
// selected on each key.
std::vector<double> bare_client(int presses)
{
    harness::Root root;
    harness::Devsim devsim(root);
    harness::Process dispd;
    if (!start_dispd(root, devsim, dispd)) {
        fprintf(stderr, "dispd did not start\n");
        exit(1);
    }
    harness::InRoot in_root(root);
    int client = unix_connect(-1, "/tmp/dispd.0");
    auto menu = [](int selected) {
        const char *items[] = {"1: User Configuration", "2: Admin Configuration", "3: Version Information"};
        std::string text = "CorVane Handset\nQ47290";
        for (int i = 0; i < 3; i++)
            text += std::string("\n") + (i == selected ? "<R<Z" : "<Z") + items[i];
        std::string frame;
        dispframe_pack('M', text, DISPFRAME_CLIENT_LIMIT, frame);
        return frame;
    };
    std::string page;
    dispframe_pack('w', "notify\n<MPress SND to select\n<MPress END to exit menu\n", DISPFRAME_CLIENT_LIMIT, page);
    dispframe_send(client, page + menu(1));
    harness::eventually([&] { return devsim.count("glcd", "write") >= 3; });
    std::vector<double> us;
    dispframe_reader reader(DISPFRAME_CLIENT_ACCEPT);
    for (int i = 0; i < presses; i++) {
        long before = devsim.count("glcd", "write");
        auto start = clock_type::now();
        devsim.key(key_r);
        dispframe frame;
        while (reader.next(frame) != 1)
            reader.read_from(client);
        dispframe_send(client, page + menu((i + 2) % 3));
        while (devsim.count("glcd", "write") <= before) {
        }
        us.push_back(elapsed_us(start));
    }
    close(client);
    return us;
}

} // namespace

int main(int argc, char **argv)
{
    int presses = argc > 1 ? atoi(argv[1]) : 1000;
    std::vector<double> bare = bare_client(presses);

    harness::Root root;
    harness::StoreStub store(root, {{"ENDPOINT_TYPE", "SIP"}, {"PBX_MODE", std::nullopt}});
    harness::Devsim devsim(root);
    harness::Process dispd;
    if (!start_dispd(root, devsim, dispd)) {
        fprintf(stderr, "dispd did not start\n");
        return 1;
    }
    harness::InRoot in(root);
    if (phonectl_init(&phonectl) < 0) {
        fprintf(stderr, "phonectl did not start\n");
        return 1;
    }
    // Its traces would time the terminal, not the menu.
    fflush(stdout);
    int out = dup(1), err = dup(2), null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    phonectl_main_menu(&phonectl);
    for (int i = 0; i < 20; i++)
        _app_schedule();
    size_t requests = store.requests().size();
    std::vector<double> menu_us;
    for (int i = 0; i < presses; i++) {
        long before = devsim.count("glcd", "write");
        auto start = clock_type::now();
        devsim.key(key_r);
        while (devsim.count("glcd", "write") <= before)
            _app_schedule();
        menu_us.push_back(elapsed_us(start));
    }
    size_t trips = store.requests().size() - requests;
    fflush(stdout);
    dup2(out, 1);
    dup2(err, 2);
    close(null);
    report("side key to redrawn menu (phonectl)", menu_us);
    report("side key to redrawn menu (bare client)", bare);
    printf("%-40s %8.2f\n", "store round trips per menu key", double(trips) / presses);
    return 0;
}
