// webcfgd's modules at work, with the real supd: a 4 MB upload through
// savePart (time, and the server's write(2) calls counted by strace -c -f),
// and a page of 150 store lookups (p50 and p99 over the requests, and the
// store datagrams each page sends).
//
//   build/bench/webcfgd_pages_bench [requests]
// Runs in a network namespace of its own (port 8088 there).
#include "harness.h"
#include "netns.h"

#include "syscfg.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

using clock_type = std::chrono::steady_clock;
constexpr int port = 8088;
constexpr int lookups = 150;

bool port_open()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// The call count of `name` in strace -c's table.
long strace_calls(const std::string &table, const std::string &name)
{
    size_t at = table.find(" " + name + "\n");
    if (at == std::string::npos)
        return 0;
    size_t line = table.rfind('\n', at) + 1;
    double pct, seconds;
    long usecs, calls;
    if (sscanf(table.c_str() + line, "%lf %lf %ld %ld", &pct, &seconds, &usecs, &calls) == 4)
        return calls;
    return -1;
}

harness::Process start_plain(const harness::Root &root)
{
    harness::Process p = root.start({"webcfgd", "-p", std::to_string(port), "-r", "/www", "-i", "/www/cgi-bin/index.csp"},
                                    {"LANG="});
    harness::eventually([] { return port_open(); }, 10000ms);
    return p;
}

// Fetches `page` `requests` times: the times in ms, sorted. The time is
// curl's own, from its connect to the answer's end, so the start of the
// shell and of curl is not counted.
std::vector<double> fetch_times(const std::string &page, int requests, size_t expected)
{
    std::vector<double> times;
    for (int i = 0; i < requests; i++) {
        std::string body =
            harness::sh_output("curl -s -u admin:1234 -w '\\n%{time_total}' http://127.0.0.1:8088/cgi-bin/" + page);
        size_t cut = body.rfind('\n');
        if (cut == std::string::npos)
            cut = 0;
        times.push_back(atof(body.c_str() + cut + 1) * 1000);
        body.resize(cut);
        if (body.size() != expected)
            fprintf(stderr, "unexpected page (%zu bytes): %s\n", body.size(), body.substr(0, 80).c_str());
    }
    std::sort(times.begin(), times.end());
    return times;
}

harness::Process start_traced(const harness::Root &root, const std::string &syscalls, const std::string &out)
{
    harness::Process p = root.start({"/usr/bin/strace", "-f", "-c", "-o", out, "-e", "trace=" + syscalls,
                                     harness::program("webcfgd"), "-p", std::to_string(port), "-r", "/www", "-i",
                                     "/www/cgi-bin/index.csp"},
                                    {"LANG="});
    harness::eventually([] { return port_open(); }, 10000ms);
    return p;
}

} // namespace

using namespace std::chrono_literals;

int main(int argc, char **argv)
{
    int requests = argc > 1 ? atoi(argv[1]) : 300;
    if (!harness::enter_network_namespace()) {
        fprintf(stderr, "no network namespace\n");
        return 1;
    }
    harness::Root root(true);
    root.write_file("/etc/bench.def", "ADMIN_PASSWORD string\n");
    root.write_file("/etc/syscfg.def", root.read_file("/etc/syscfg.def") + "%include /etc/bench.def\n");
    harness::Process supd = root.start({"supd"});
    harness::InRoot in_root(root);
    harness::eventually([] { return setsyscfg("ADMIN_PASSWORD", "1234") == 0; });
    setsyscfg("TZ", "+8");
    root.write_file("/www/cgi-bin/up.csp",
                    "<%local n><%call httpd.getNextPart: n><%call httpd.savePart: '/tmp/webcfgd/big.bin'>saved");
    std::string lookups_page;
    for (int i = 0; i < lookups; i++)
        lookups_page += "$(syscfg.TZ)\n";  // a line each: page lines are cut at 1023 characters
    root.write_file("/www/cgi-bin/lookups.csp", lookups_page);
    std::string plain;
    for (int i = 0; i < lookups; i++)
        plain += "+8\n";
    root.write_file("/www/cgi-bin/plain.csp", plain);
    std::string blob(4 << 20, '\0');
    std::mt19937 rng(1);
    for (char &c : blob)
        c = static_cast<char>(rng() & 0xff);
    root.write_file("/tmp/big.bin", blob);

    std::string upload_trace = root.at("/tmp/upload.strace");
    {
        harness::Process web = start_traced(root, "write", upload_trace);
        auto start = clock_type::now();
        std::string answer = harness::sh_output("curl -s -u admin:1234 -F 'f=@" + root.at("/tmp/big.bin") +
                                        "' http://127.0.0.1:8088/cgi-bin/up.csp");
        double ms = std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
        bool same = root.read_file("/tmp/webcfgd/big.bin") == blob;
        web.stop();
        harness::eventually([&] { return root.read_file("/tmp/upload.strace").find("total") != std::string::npos; });
        printf("4 MB upload through savePart: %.1f ms, %s, %ld write(2) calls by the server\n", ms,
               same && answer == "saved" ? "stored whole" : "NOT STORED", strace_calls(root.read_file("/tmp/upload.strace"), "write"));
    }

    std::string page_trace = root.at("/tmp/page.strace");
    {
        harness::Process web = start_traced(root, "sendto,sendmsg,send", page_trace);
        std::vector<double> times = fetch_times("lookups.csp", requests, 3 * lookups);
        web.stop();
        harness::eventually([&] { return root.read_file("/tmp/page.strace").find("total") != std::string::npos; });
        std::string table = root.read_file("/tmp/page.strace");
        // Each page also sends its answer; the store's datagrams are sendto calls
        // without the connection's writes (LANG and the login are looked up too).
        long datagrams = strace_calls(table, "sendto");
        printf("page of %d store lookups (curl, under strace): p50 %.2f ms, p99 %.2f ms, %.1f sendto calls per page\n",
               lookups, times[times.size() / 2], times[times.size() * 99 / 100], double(datagrams) / requests);
    }
    {
        harness::Process web = start_plain(root);
        std::vector<double> with = fetch_times("lookups.csp", requests, 3 * lookups);
        std::vector<double> without = fetch_times("plain.csp", requests, 3 * lookups);
        double a = with[with.size() / 2], b = without[without.size() / 2];
        printf("page of %d store lookups (curl): p50 %.2f ms; same-length page without lookups p50 %.2f ms; "
               "ratio %.2f, %.1f us per lookup\n",
               lookups, a, b, a / b, (a - b) * 1000 / lookups);
    }
    return 0;
}
