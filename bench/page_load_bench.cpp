// Time to load and show a phone-book menu page (request, parse, dispd's
// redraw, the first frame at devsim's display), beside fetching the same
// page with curl from the same nginx in the same run.
//
//   build/bench/page_load_bench [rounds]
//
// Menus take at most 100 items: the 100-entry page is shown, the
// 200-entry page is fetched and parsed and then refused ("File.xml Error").
// Needs root (a network namespace for nginx on port 80).
#include "browser.h"

#include "clock.h"
#include "harness.h"
#include "loop.h"
#include "nginx.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

std::string book(int entries, const std::string &title = "Phone Book")
{
    std::string page = "<?xml version=\"1.0\"?>\n<menu title=\"" + title + "\" action=\"/bench/dial.xml\">\n";
    for (int i = 1; i <= entries; ++i)
        page += "  <item id=\"entry\" href=\"/bench/dial.xml\">Entry " + std::to_string(i) + " 555" +
                std::to_string(1000 + i) + "</item>\n";
    return page + "</menu>\n";
}

void report(const char *what, std::vector<double> us)
{
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))]; };
    std::printf("%-46s n=%zu  p50 %8.0f us  p90 %8.0f us  max %8.0f us\n", what, us.size(), at(0.5), at(0.9),
                us.back());
}

double curl_once(const std::string &url, bool transfer_only)
{
    int out[2];
    if (pipe(out) != 0)
        return -1;
    auto t0 = clock_type::now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        execlp("curl", "curl", "-s", "-0", "-o", "/dev/null", "-w", "%{time_total}", url.c_str(), (char *)nullptr);
        _exit(127);
    }
    close(out[1]);
    char buf[64] = "";
    ssize_t n = read(out[0], buf, sizeof buf - 1);
    close(out[0]);
    int st;
    waitpid(pid, &st, 0);
    double whole = std::chrono::duration<double, std::micro>(clock_type::now() - t0).count();
    return transfer_only ? (n > 0 ? std::atof(buf) * 1e6 : -1) : whole;
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
    if (!harness::enter_network_namespace()) {
        std::fprintf(stderr, "page_load_bench: no network namespace (run as root)\n");
        return 1;
    }
    harness::Root root;
    harness::InRoot in_root(root);
    std::system(("mkdir -p " + root.at("/www/bench")).c_str());
    std::ofstream(root.at("/www/bench/book100.xml")) << book(100);
    std::ofstream(root.at("/www/bench/book100b.xml")) << book(100, "Phone Book B");
    std::ofstream(root.at("/www/bench/book200.xml")) << book(200);
    harness::Nginx web(root, root.at("/www"));
    if (!web.ready()) {
        std::fprintf(stderr, "page_load_bench: nginx did not start\n");
        return 1;
    }
    harness::Devsim devsim(root, {"/dev/glcd", "/dev/kbd"});
    harness::Process display = root.start({"dispd"});
    if (!devsim.ready() || !root.wait_for("/tmp/dispd.0")) {
        std::fprintf(stderr, "page_load_bench: dispd did not start\n");
        return 1;
    }
    ui_client_set_variant(UI_CLIENT_VIEWER);
    // The page engine writes its traces to standard error: keep them out
    // of the figures.
    if (!std::freopen("/dev/null", "w", stderr))
        return 1;
    struct browser *b = browser_create("127.0.0.1", 80, "/bench/book100.xml");
    if (b)
        browser_filter_exit(b);
    if (!b || browser_show(b, "/bench/book100.xml") < 0)
        return 1;
    // The time until devsim has taken one more frame of the display.
    auto until_frame = [&](const char *page) {
        long before = devsim.count("/dev/glcd", "write");
        auto t0 = clock_type::now();
        browser_get_page(b, page, 1);
        while (devsim.count("/dev/glcd", "write") == before) {
            _app_schedule();
            if (clock_type::now() - t0 > std::chrono::seconds(5))
                return -1.0;
        }
        return std::chrono::duration<double, std::micro>(clock_type::now() - t0).count();
    };
    until_frame("/bench/book100.xml");

    std::vector<double> menu, refused, curl_whole, curl_transfer;
    for (int i = 0; i < rounds; ++i) {
        double t = until_frame(i % 2 ? "/bench/book100.xml" : "/bench/book100b.xml");
        if (t < 0)
            return 1;
        menu.push_back(t);
    }
    for (int i = 0; i < std::max(10, rounds / 4); ++i) {
        curl_whole.push_back(curl_once("http://127.0.0.1/bench/book100.xml", false));
        curl_transfer.push_back(curl_once("http://127.0.0.1/bench/book100.xml", true));
    }
    std::printf("page sizes: 100 entries %zu bytes, 200 entries %zu bytes\n", book(100).size(), book(200).size());
    // The 200-entry page is refused after its parse: timed to the return.
    for (int i = 0; i < rounds; ++i) {
        auto t0 = clock_type::now();
        browser_get_page(b, "/bench/book200.xml", 1);
        refused.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
    }
    report("browser: 100-entry menu to devsim's frame", menu);
    report("browser: 200-entry page, request to refusal", refused);
    report("curl: 100-entry page, process start to exit", curl_whole);
    report("curl: 100-entry page, its own transfer time", curl_transfer);
    return 0;
}
