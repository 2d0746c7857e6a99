/*
 * Builds the application object, tears it down, and drives the SIP stack, resolver, timers and
 * sockets from one loop. app_init_runtime sets up the parts that need no call control, and
 * app_init adds the phone agent, the relay and the SIP socket. Each turn of app_run_once runs the
 * transactions, works out how long it may wait, serves the sockets and then fires the timers.
 * Transactions that end are queued by a callback and freed in a later step. The two operation
 * tables and the saved kill callbacks are file-wide, so all app objects share them.
 */
#include "runtime/app.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <unistd.h>

#include "clock.h"
#include "runtime/cmdline.h"
#include "root.h"
#include "runtime/sipext.h"
#include "runtime/vlog.h"

app ast_app;

static phone_ops g_ops;
static relay_ops g_relay;

// The table is copied, so the registrant's own need not outlive the call; null empties all
// entries.
void app_set_phone_ops(const phone_ops *ops) { g_ops = ops ? *ops : phone_ops{}; }
const phone_ops &app_phone_ops() { return g_ops; }
void app_set_relay_ops(const relay_ops *ops) { g_relay = ops ? *ops : relay_ops{}; }
const relay_ops &app_relay_ops() { return g_relay; }

relay_sock *app_relay_of(app *a, int fd)
{
    return a->relay && g_relay.relay_socket_no && g_relay.relay_socket_no(a->relay) == fd ? a->relay : nullptr;
}

static app *owner_of(osip_transaction_t *tr)
{
    // A transaction without an instance of its own is taken to belong to the global ast_app.
    auto *a = static_cast<app *>(osip_transaction_get_your_instance(tr));
    return a ? a : &ast_app;
}

// The stack has ended a transaction; it is freed from the loop, outside
// the stack's own walk.
static void transaction_ended(int, osip_transaction_t *tr)
{
    app *a = owner_of(tr);
    // Unlinked at once, so the stack does not execute it again while it waits in the finished
    // list.
    osip_remove_transaction(a->osip, tr);
    if (klist_push_back(&a->finished, tr) != 0)
        vlog("cannot keep ended transaction %d", tr->transactionid);
}

static int free_transaction(void *tr)
{
    osip_transaction_free(static_cast<osip_transaction_t *>(tr));
    return 0;
}

// Whoever installs the stack's kill callbacks (the runtime, or the agent
// in its place), the transport hears of every ended transaction first.
static osip_kill_transaction_cb_t g_next_kill[OSIP_KILL_CALLBACK_COUNT];

static void noted_kill(int kind, osip_transaction_t *tr)
{
    // The transport goes first because the next callback may free tr.
    transport_transaction_ended(owner_of(tr), tr);
    if (kind >= 0 && kind < OSIP_KILL_CALLBACK_COUNT && g_next_kill[kind])
        g_next_kill[kind](kind, tr);
}

static void watch_kills(app *a)
{
    for (int kind = 0; kind < OSIP_KILL_CALLBACK_COUNT; ++kind) {
        osip_kill_transaction_cb_t cb = a->osip->kill_callbacks[kind];
        // Makes the function repeatable: saving noted_kill as its own successor would have it call
        // itself without end.
        if (cb == noted_kill)
            continue;
        g_next_kill[kind] = cb;
        osip_set_kill_transaction_callback(a->osip, kind, noted_kill);
    }
}

static void start_sip_stack(app *a)
{
    osip_set_application_context(a->osip, a);
    osip_set_cb_send_message(a->osip, transport_osip_send);
    osip_set_kill_transaction_callback(a->osip, OSIP_ICT_KILL_TRANSACTION, transaction_ended);
    osip_set_kill_transaction_callback(a->osip, OSIP_IST_KILL_TRANSACTION, transaction_ended);
    osip_set_kill_transaction_callback(a->osip, OSIP_NICT_KILL_TRANSACTION, transaction_ended);
    osip_set_kill_transaction_callback(a->osip, OSIP_NIST_KILL_TRANSACTION, transaction_ended);
    // Has to follow the registrations above, so that transaction_ended is what gets saved as the
    // next callback.
    watch_kills(a);
}

int app_init_runtime(app *a, const char *resolv_conf, const char *hosts)
{
    *a = {};
    kobject_init(&a->obj, "app", nullptr, nullptr);
    transport_init(&a->transport);
    // Ready before the stack starts, because transaction_ended appends to it.
    klist_init(&a->finished, KLIST_UNSORTED, free_transaction, nullptr);
    resolver_init(&a->resolver, a);
    if (ksock_list_init(&a->sockets) != 0) {
        vlog("klist init error!");
        return -1;
    }
    if (resolver_start(&a->resolver, resolv_conf, hosts) != 0) {
        vlog("resolver start error!");
        return -1;
    }
    if (ktimer_init(&a->timers, nullptr) != 0) {
        vlog("timer init error!");
        return -1;
    }
    if (osip_init(&a->osip) != 0) {
        vlog("sip stack init error!");
        return -1;
    }
    start_sip_stack(a);
    if (resolver_register(&a->resolver, &a->sockets) != 0)
        return -1;
    transport_compile_spam(&a->transport, gs_spam_pattern);
    return 0;
}

void app_destroy(app *a)
{
    // The phone goes first, while the transport, timers and stack around it still exist.
    if (g_ops.phone_destroy && a->phone)
        g_ops.phone_destroy(a->phone);
    a->phone = nullptr;
    transport_destroy(&a->transport);
    ktimer_destroy(&a->timers);
    klist_destroy(&a->finished);
    if (a->osip) {
        // Only live transactions are on these lists. Those ended through transaction_ended were
        // unlinked before they were queued, so none is freed twice.
        for (osip_list_t *live : {&a->osip->osip_ict_transactions, &a->osip->osip_ist_transactions,
                                  &a->osip->osip_nict_transactions, &a->osip->osip_nist_transactions}) {
            // Removing an entry moves the others up, so the first one is taken until none is left.
            while (!osip_list_eol(live, 0)) {
                auto *tr = static_cast<osip_transaction_t *>(osip_list_get(live, 0));
                osip_remove_transaction(a->osip, tr);
                osip_transaction_free(tr);
            }
        }
        osip_release(a->osip);
    }
    a->osip = nullptr;
    for (klist_item *n = a->sockets.head; n; n = n->next) {
        auto *sock = static_cast<ksock *>(n->item);
        // The resolver's descriptor is passed over here, since the resolver is destroyed
        // separately below.
        if (sock->fd >= 0 && sock->fd != a->resolver.fd)
            close(sock->fd);
    }
    klist_destroy(&a->sockets);
    // The socket list is gone by now, so the resolver must not reach it through its old pointer.
    a->resolver.sockets = nullptr;
    resolver_destroy(&a->resolver);
}

static void log_settings(const app_options *opt)
{
    // Options that were not given are null, which %s must not receive.
    auto text = [](const char *s) { return s ? s : ""; };
    vlog("server:%s domain:%s proxy:%s stun:%s", text(opt->server), text(opt->domain), text(opt->proxy),
         text(opt->stun));
    vlog("number:%s ui:%s vgw:%s login:%s display name:%s", text(opt->numbers[0]), text(opt->ui),
         text(opt->vgw), text(opt->logins[0]), text(opt->display_names[0]));
}

int get_next_relay_server_addr(char **cursor, sockaddr_in *addr, resolver *res)
{
    if (!cursor || !*cursor)
        return 0;
    char *entry = *cursor;
    // The cursor moves on before anything can fail. With "a:1,b" it is left at "b", and the entry
    // "a:1" is then cut into host "a" and port 1.
    char *comma = strchr(entry, ',');
    if (comma) {
        *comma = 0;
        *cursor = comma + 1;
    } else {
        *cursor = nullptr;
    }
    char *colon = strchr(entry, ':');
    if (colon) {
        *colon = 0;
        // Written only when the entry names a port; otherwise the port the caller put there
        // beforehand stands.
        addr->sin_port = htons(uint16_t(atoi(colon + 1)));
    }
    // The name is looked up inside the root (hosts file, then the name
    // servers), never through the machine's own files.
    uint32_t ip = 0;
    in_addr dotted;
    if (inet_pton(AF_INET, entry, &dotted) == 1)
        ip = dotted.s_addr;
    else if (!(ip = resolver_lookup(res, entry)) && resolver_instant_go(res, entry, &ip, 5) != 0)
        ip = 0;
    if (!ip) {
        vlog("cannot relove relay server name");
        return -1;
    }
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = ip;
    return 1;
}

// Binds a relay socket with one of the listed servers; exits with 255
// when none can be bound.
static int choose_relay(app *a, const app_options *opt)
{
    vlog("use relay server");
    // A private copy, because the parser writes zeros into the list; the option text stays whole.
    std::string list = opt->relay_servers;
    char *cursor = list.data();
    for (;;) {
        sockaddr_in server{};
        // Preset on every round, so an entry without a port gets the common one and not that of
        // the entry before.
        server.sin_port = htons(uint16_t(opt->relay_port));
        int rc = get_next_relay_server_addr(&cursor, &server, &a->resolver);
        if (rc == 0)
            break;
        // The cursor is already past the bad entry, so this goes on to the next server.
        if (rc < 0)
            continue;
        char host[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &server.sin_addr, host, sizeof host);
        vlog("trying relay server: %s:%d", host, ntohs(server.sin_port));
        // Each server gets up to five fresh sockets, and only a timeout gives it up sooner.
        // Without a registered relay_socket no attempt is made, and the function ends in the exit
        // below.
        for (int attempt = 0; attempt < 5 && g_relay.relay_socket; ++attempt) {
            relay_sock *sock = g_relay.relay_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
            if (!sock) {
                vlog("cannot create relay socket");
                return -1;
            }
            int encrypt = opt->relay_encrypt;
            g_relay.relay_setopt(sock, 3, &server);
            g_relay.relay_setopt(sock, 4, opt->relay_user);
            g_relay.relay_setopt(sock, 5, opt->relay_passwd);
            g_relay.relay_setopt(sock, 6, &encrypt);
            sockaddr_in any{};
            any.sin_family = AF_INET;
            if (g_relay.relay_bind(sock, reinterpret_cast<sockaddr *>(&any), sizeof any) == 0) {
                a->relay = sock;
                return 0;
            }
            // The error is kept by the socket, so it has to be read before the close.
            int err = g_relay.relay_get_last_error(sock);
            g_relay.relay_close(sock);
            if (err == ETIMEDOUT)
                break;
        }
    }
    vlog("cannot bind relay socket!");
    exit(255);
}

static int learn_address(app *a)
{
    if (!g_ops.phone_set_addr)
        return 0;
    // There is no limit on the retries: start-up stays here until the address is set or the agent
    // answers -2.
    for (;;) {
        int rc = g_ops.phone_set_addr(a->phone, &a->resolver);
        if (rc >= 0)
            return 0;
        vlog("set addr error!");
        if (rc == -2)
            return -1;
        sleep(2);
    }
}

int app_init(app *a, app_options *opt)
{
    if (app_init_runtime(a, phone_path("/etc/resolv.conf").c_str(), phone_path("/etc/hosts").c_str()) != 0)
        return -1;
    if (g_ops.phone_init && g_ops.phone_init(&a->phone, a) != 0) {
        vlog("phone init error!");
        return -1;
    }
    if (opt->relay_servers && *opt->relay_servers && choose_relay(a, opt) != 0)
        return -1;
    // A nonzero gi_syscfg_type takes the configuration from the store, zero takes it from the
    // options; never both. An entry that is not registered counts as success.
    auto set_config = gi_syscfg_type ? g_ops.phone_set_config_from_syscfg : nullptr;
    if ((set_config && set_config(a->phone) != 0) ||
        (!gi_syscfg_type && g_ops.phone_set_config && g_ops.phone_set_config(a->phone, opt) != 0)) {
        vlog("app init error!");
        return -1;
    }
    if (learn_address(a) != 0)
        return -1;
    log_settings(opt);
    // An agent with this entry opens its sockets itself; otherwise the transport opens one on the
    // configured port.
    if (g_ops.phone_create_socket) {
        if (g_ops.phone_create_socket(a->phone, &a->sockets) != 0)
            return -1;
    } else if (transport_open(a, nullptr, atoi(opt->lport)) < 0) {
        return -1;
    }
    if (g_ops.phone_set_timer && g_ops.phone_set_timer(a->phone, &a->timers) != 0)
        return -1;
    if (gi_p2p == 2 && g_ops.p2p_send_dumy_login_state)
        g_ops.p2p_send_dumy_login_state(a);
    // The agent may have installed its own kill callbacks in the steps above; this puts the
    // transport in front of them again.
    watch_kills(a);
    return 0;
}

void osip_transaction_loop(osip_t *osip)
{
    osip_ict_execute(osip);
    osip_nict_execute(osip);
    osip_ist_execute(osip);
    osip_nist_execute(osip);
}

static int waiter_timeout_ms(resolver *res)
{
    int64_t earliest = INT64_MAX;
    for (klist_item *n = res->waiters.head; n; n = n->next)
        earliest = std::min(earliest, static_cast<wait_item *>(n->item)->expiry_s);
    if (earliest == INT64_MAX)
        return -1;
    // Expiry is kept in whole seconds, and the added one lets that second pass completely. Expiry
    // 10 at clock 9500 gives 11000 - 9500 = 1500 ms; a moment already past gives 0.
    int64_t ms = (earliest + 1) * 1000 - app_clock_ms();
    return ms < 0 ? 0 : ms > INT_MAX ? INT_MAX : int(ms);
}

int app_timeout(app *a)
{
    int wait = vsip_timers_gettimeout(a->osip);
    int64_t servers = transport_servers_due(a);
    int servers_ms = servers < 0 ? -1 : servers > INT_MAX ? INT_MAX : int(servers);
    // Our timers and the resolver's waiters run on the scalable clock.
    for (int own : {ktimer_get_timeout(&a->timers), waiter_timeout_ms(&a->resolver), servers_ms}) {
        // A negative value means that this source has nothing due and must not shorten the wait.
        // The comparison is made in real time, the unit of the stack's own timeout.
        if (own >= 0) {
            int real = app_clock_real_ms(own);
            if (real < wait)
                wait = real;
        }
    }
    return wait;
}

// Transactions ended under the runtime's kill callbacks are freed here;
// an agent that installs its own frees its own in phone_trans_remove.
static void trans_remove(app *a)
{
    if (g_ops.phone_trans_remove)
        g_ops.phone_trans_remove(a->phone);
    if (auto *tr = static_cast<osip_transaction_t *>(klist_pop(&a->finished)))
        free_transaction(tr);
}

void app_run_once(app *a, int max_wait_ms)
{
    // Repeated each turn, because an agent may replace the callbacks while the loop runs.
    watch_kills(a);
    transport_expire_servers(a);
    osip_transaction_loop(a->osip);
    // Taken after the transactions have run, since they may have started timers that shorten the
    // wait.
    int wait = app_timeout(a);
    if (max_wait_ms >= 0 && max_wait_ms < wait)
        wait = max_wait_ms;
    resolver_run(&a->resolver);
    trans_remove(a);
    // Written out before the wait, so that held log lines do not sit through it.
    vlog_flush();
    ksock_run(&a->sockets, wait);
    // These only queue timeout events for the transactions; osip_transaction_loop acts on them in
    // the next turn.
    osip_timers_ict_execute(a->osip);
    osip_timers_ist_execute(a->osip);
    osip_timers_nict_execute(a->osip);
    osip_timers_nist_execute(a->osip);
    ktimer_run(&a->timers);
}

void app_run(app *a)
{
    vlog_hold(true);
    for (;;)
        app_run_once(a);
}

void loop()
{
    // With no descriptors and no time limit, poll comes back only when a signal interrupts it, and
    // the loop then waits again.
    for (;;)
        poll(nullptr, 0, -1);
}
