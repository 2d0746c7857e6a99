// CPU time per received SIP message through voipd's receive path (no
// datagram scheme; spam filter off and on; resend and re-receive checks
// with records in place), with and without the bound on open server
// transactions, for requests the bound drops, and with the fast, rc4 and
// vos schemes decoding, beside libosip2's bare osip_message_parse of the
// same messages in the same run.
//
//   build/bin/voipd_recv_bench [rounds]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <algorithm>
#include <utility>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "runtime/app.h"
#include "runtime/cmdline.h"
#include "runtime/sipext.h"
#include "runtime/vlog.h"
#include "links/schemes.h"
#include "sip_data.h"

namespace {

using vt::data_path;
using vt::read_file;

// Placeholders of the test data, as the benchmark fills them in. The ACK
// belongs to another dialog than the 200 kept for repeating, so that the
// first ACK does not remove the record that every message is checked
// against.
const std::map<std::string, std::string> bench_vars = {
    {"SINK_PORT", "5062"}, {"VOIPD_PORT", "5060"}, {"N", "1"}, {"TO_TAG", "t-other"}};

double cpu_now()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Typical traffic of a desk phone.
std::vector<std::string> base_messages()
{
    std::vector<std::string> out;
    for (const char *name : {"invite", "ringing", "options", "options_ok", "bye_plain", "trying", "register",
                             "ack_in", "ok_in", "invite_in"})
        out.push_back(vt::sip_message(name, bench_vars));
    for (const char *name : {"wsinv", "esc01", "lwsdisp", "longreq", "semiuri", "transports", "mime01",
                             "unreason", "noreason", "cparam01", "regescrt", "zeromf"})
        out.push_back(read_file(data_path("rfc4475/" + std::string(name) + ".dat")));
    return out;
}

// Copies whose branches differ, so that each opens its own transaction.
std::vector<std::string> variants(const std::vector<std::string> &base, int count)
{
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        std::string tag = "b";
        tag += std::to_string(i);
        tag += '-';
        for (const std::string &m : base) {
            std::string v = m;
            size_t p = v.find("z9hG4bK");
            if (p != std::string::npos)
                v.insert(p + 7, tag);
            out.push_back(v);
        }
    }
    return out;
}

void drop_transactions(app *a)
{
    for (osip_list_t *live : {&a->osip->osip_ict_transactions, &a->osip->osip_ist_transactions,
                              &a->osip->osip_nict_transactions, &a->osip->osip_nist_transactions})
        while (!osip_list_eol(live, 0)) {
            auto *tr = static_cast<osip_transaction_t *>(osip_list_get(live, 0));
            transport_transaction_ended(a, tr);
            osip_remove_transaction(a->osip, tr);
            osip_transaction_free(tr);
        }
}

// Messages as they come from one source: the transport's noted source.
void from_one_source(app *a, uint16_t port)
{
    auto *sin = reinterpret_cast<sockaddr_in *>(&a->transport.from);
    *sin = {};
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
}

// Requests beyond one source's bound: each is parsed, checked and dropped.
double dropped_path(app *a, const std::vector<std::string> &msgs)
{
    from_one_source(a, 5999);
    auto send = [&](const std::string &m) {
        memcpy(gs_buffer, m.data(), m.size());
        transport_process(a, gs_buffer, int(m.size()));
    };
    for (std::string m : variants({vt::sip_message("options", bench_vars)}, SRVTRANS_PER_SOURCE)) {
        m.insert(m.find("z9hG4bK") + 7, "fill");
        send(m);
    }
    int64_t before = srvtrans_dropped(a->transport.servers);
    double t0 = cpu_now();
    for (const std::string &m : msgs)
        send(m);
    double spent = cpu_now() - t0;
    if (srvtrans_dropped(a->transport.servers) == before)
        fprintf(stderr, "nothing was dropped\n");
    drop_transactions(a);
    return spent;
}

double bare_parse(const std::vector<std::string> &msgs)
{
    double t0 = cpu_now();
    for (const std::string &m : msgs) {
        osip_message_t *sip;
        osip_message_init(&sip);
        osip_message_parse(sip, m.data(), m.size());
        osip_message_free(sip);
    }
    return cpu_now() - t0;
}

// The receive path; transactions opened are dropped between batches,
// outside the measured time, so the stack's lists stay short as in use.
double receive_path(app *a, const std::vector<std::string> &msgs, int batch)
{
    double spent = 0;
    for (size_t i = 0; i < msgs.size(); i += size_t(batch)) {
        double t0 = cpu_now();
        for (size_t k = i; k < msgs.size() && k < i + size_t(batch); ++k) {
            memcpy(gs_buffer, msgs[k].data(), msgs[k].size());
            transport_process(a, gs_buffer, int(msgs[k].size()));
        }
        spent += cpu_now() - t0;
        drop_transactions(a);
    }
    return spent;
}

// The same with the read: datagrams are sent to the SIP socket (not
// measured), then each is read and processed by the socket's callback.
double socket_path(app *a, const std::vector<std::string> &msgs, int batch)
{
    int sip_fd = transport_open(a, "127.0.0.1", 0);
    sockaddr_in to{};
    socklen_t len = sizeof to;
    getsockname(sip_fd, reinterpret_cast<sockaddr *>(&to), &len);
    int out = socket(AF_INET, SOCK_DGRAM, 0);
    ksock *sock = ksock_find(&a->sockets, sip_fd);
    double spent = 0;
    for (size_t i = 0; i < msgs.size(); i += size_t(batch)) {
        size_t end = std::min(msgs.size(), i + size_t(batch));
        for (size_t k = i; k < end; ++k)
            sendto(out, msgs[k].data(), msgs[k].size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        double t0 = cpu_now();
        for (size_t k = i; k < end; ++k)
            transport_recv(sock);
        spent += cpu_now() - t0;
        drop_transactions(a);
    }
    close(out);
    return spent;
}

// The receive path with one scheme on: the messages are encoded first
// (not measured), then each is decoded and processed.
double scheme_path(app *a, const std::vector<std::string> &msgs, int *flag)
{
    *flag = 1;
    const transport_scheme *slot = scheme_slot();
    std::vector<std::string> frames;
    std::vector<char> out(GS_BUFFER_SIZE);
    for (const std::string &m : msgs) {
        int n = slot->encode(m.data(), int(m.size()), out.data(), int(out.size()));
        frames.push_back(n > 0 ? std::string(out.data(), size_t(n)) : m);
    }
    a->transport.scheme = slot;
    double spent = receive_path(a, frames, 100);
    a->transport.scheme = nullptr;
    *flag = 0;
    return spent;
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = argc > 1 ? atoi(argv[1]) : 200;
    std::vector<std::string> msgs = variants(base_messages(), rounds);
    gi_log_quiet = 1;
    cmdline_reset_settings();
    if (app_init_runtime(&ast_app, "/dev/null", "/dev/null") != 0) {
        fprintf(stderr, "runtime init failed\n");
        return 1;
    }
    // A few records in place, as during calls: the checks walk them.
    for (const char *name : {"invite_in", "ok_in"}) {
        std::string t = vt::sip_message(name, bench_vars);
        osip_message_t *m = nullptr;
        vsip_message_parse(&m, t.data(), t.size());
        transport_add_rerecv(&ast_app, m, "127.0.0.1", 5062);
        transport_add_resend(&ast_app, m, "127.0.0.1", 5062, 500, 3600000);
        osip_message_free(m);
    }

    bare_parse(msgs);  // warm up
    double bare = bare_parse(msgs);
    gi_spam_filter = 0;
    from_one_source(&ast_app, 5062);
    srvtrans_guard *servers = std::exchange(ast_app.transport.servers, nullptr);
    double unbounded = receive_path(&ast_app, msgs, 100);
    ast_app.transport.servers = servers;
    double path_off = receive_path(&ast_app, msgs, 100);
    gi_spam_filter = 1;
    double path_on = receive_path(&ast_app, msgs, 100);
    gi_spam_filter = 0;
    double with_read = socket_path(&ast_app, msgs, 50);
    double dropped = dropped_path(&ast_app, msgs);
    from_one_source(&ast_app, 5062);
    gs_rc4_key = "bench-key";
    get_vos_passwd_by_id = [](const char *) -> const char * { return "bench-password"; };
    double fast = scheme_path(&ast_app, msgs, &gi_fast_crypt);
    double rc4 = scheme_path(&ast_app, msgs, &gi_rc4_crypt);
    double vos = scheme_path(&ast_app, msgs, &gi_vos_crypt);
    double n = double(msgs.size());
    printf("messages: %zu (%d rounds of %zu)\n", msgs.size(), rounds, msgs.size() / size_t(rounds));
    printf("%-44s %8.2f us/msg\n", "libosip2 osip_message_parse (bare)", bare / n * 1e6);
    printf("%-44s %8.2f us/msg  (%.2fx bare)\n", "receive path without the bound, filter off", unbounded / n * 1e6,
           unbounded / bare);
    printf("%-44s %8.2f us/msg  (%.2fx bare)\n", "receive path, spam filter off", path_off / n * 1e6, path_off / bare);
    printf("%-44s %8.2f us/msg  (%.2fx bare)\n", "receive path, spam filter on", path_on / n * 1e6, path_on / bare);
    printf("%-44s %8.2f us/msg  (%.2fx bare)\n", "recvfrom + receive path, spam filter off", with_read / n * 1e6,
           with_read / bare);
    printf("%-44s %8.2f us/msg  (%.2fx bare)\n", "receive path, one source beyond its bound", dropped / n * 1e6,
           dropped / bare);
    printf("%-44s %8.2f us/msg  (%.2fx bare)\n", "receive path, fast scheme", fast / n * 1e6, fast / bare);
    printf("%-44s %8.2f us/msg  (%.2fx bare)\n", "receive path, rc4 scheme", rc4 / n * 1e6, rc4 / bare);
    printf("%-44s %8.2f us/msg  (%.2fx bare)\n", "receive path, vos scheme", vos / n * 1e6, vos / bare);
    app_destroy(&ast_app);
    return 0;
}
