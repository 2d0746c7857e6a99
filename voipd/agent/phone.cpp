// The phone agent: start-up steps, SIP stack callbacks, keep-alive,
// finished transactions and the lookups of the SIP handlers.
#include "agent/phone.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "agent/agent.h"
#include "clock.h"
#include "sysaction.h"
#include "agent/alias.h"
#include "calls/call.h"
#include "agent/callback.h"
#include "agent/text_message.h"
#include "calls/call_request.h"
#include "calls/call_sip.h"
#include "calls/challenge.h"
#include "calls/media.h"
#include "calls/line.h"
#include "links/relay.h"
#include "links/schemes.h"
#include "links/stun_client.h"
#include "links/uitrans.h"

namespace {

// Whole seconds of the application clock, rounded down: 1999 ms gives 1. The last_traffic stamps
// and the keep-alive comparison both use this scale, so they can be subtracted directly.
int64_t now_seconds()
{
    return app_clock_ms() / 1000;
}

// The list hands out untyped pointers, so the cast to group lives here and the loop macro stays
// readable.
group *next_group(phone *ph, group *g)
{
    return static_cast<group *>(klist_next(&ph->groups, g));
}

// The step to the next group is taken from g after the body has run, so a body must not unlink or
// destroy g. A break inside leaves only the innermost loop.
#define FOR_GROUPS(ph, g) \
    for (group *g = static_cast<group *>(klist_first(&(ph)->groups)); g; g = next_group(ph, g))

// The element type is deduced from item, so the caller must pass an item whose type really is what
// the list holds; nothing checks it.
template <typename T>
T *next_in(klist *l, T *item)
{
    return static_cast<T *>(klist_next(l, item));
}

} // namespace

// Cuts at the first colon: "host1:5080" gives "host1" and 5080, and "host1" alone gives
// default_port. Null text yields an empty host with default_port. The form suits names and IPv4
// addresses, not IPv6 literals.
void split_host_port(const char *text, std::string &host, int &port, int default_port)
{
    std::string t = text ? text : "";
    size_t colon = t.find(':');
    host = t.substr(0, colon);
    port = colon == std::string::npos ? default_port : atoi(t.c_str() + colon + 1);
}

namespace {

// Returns the first match in group order. What counts as a match is decided by cmp, so one walk
// serves all the transaction lookups below; a miss is logged as well as returned as null.
alias *search_alias(phone *ph, void *key, klist_cmp_fn cmp)
{
    FOR_GROUPS(ph, g) {
        alias *a = static_cast<alias *>(klist_search_ex(&g->aliases, key, cmp));
        if (a)
            return a;
    }
    vlog("alias not found!");
    return nullptr;
}

// The calls of every line: current call first, then the pending ones.
call *search_call(phone *ph, void *key, klist_cmp_fn cmp)
{
    FOR_GROUPS(ph, g) {
        for (line *l = static_cast<line *>(klist_first(&g->lines)); l; l = next_in(&g->lines, l)) {
            // The current call hangs off the line outside pending_calls, so the list search would
            // miss it. The comparator is therefore called by hand, item first and key second, with
            // 0 meaning a match.
            if (l->current_call && cmp(l->current_call, key) == 0)
                return l->current_call;
            call *c = static_cast<call *>(klist_search_ex(&l->pending_calls, key, cmp));
            if (c)
                return c;
        }
    }
    return nullptr;
}

// Both fields are tested, since either may hold the transaction. A pointer left behind would
// dangle once the transaction is freed, and could later match a new one allocated at the same
// address.
void forget_call_transaction(call *c, osip_transaction_t *tr)
{
    if (c->invite_trans == tr)
        c->invite_trans = nullptr;
    if (c->reinvite_trans == tr)
        c->reinvite_trans = nullptr;
}

// Clears every reference that lines, calls, accounts and numbers hold to
// a transaction that is about to be freed.
void forget_transaction(phone *ph, osip_transaction_t *tr)
{
    // The challenge records are told separately because they are not part of the group tree walked
    // below.
    challenge_forget(tr);
    FOR_GROUPS(ph, g) {
        for (line *l = static_cast<line *>(klist_first(&g->lines)); l; l = next_in(&g->lines, l)) {
            if (l->current_call)
                forget_call_transaction(l->current_call, tr);
            for (call *c = static_cast<call *>(klist_first(&l->pending_calls)); c; c = next_in(&l->pending_calls, c))
                forget_call_transaction(c, tr);
            line_forget_transaction(l, tr);
        }
        for (alias *a = static_cast<alias *>(klist_first(&g->aliases)); a; a = next_in(&g->aliases, a)) {
            if (a->sub_trans == tr)
                a->sub_trans = nullptr;
            if (a->bye_trans == tr)
                a->bye_trans = nullptr;
            if (a->inv_trans == tr)
                a->inv_trans = nullptr;
            // Registration transactions belong to the contacts, not to the account, so each
            // contact of the account has to be visited too.
            for (contact *c = static_cast<contact *>(klist_first(&a->contacts)); c; c = next_in(&a->contacts, c))
                if (c->reg_trans == tr)
                    c->reg_trans = nullptr;
        }
    }
}

void send_keepalive(phone *ph, const char *server)
{
    static const char crlf[3] = {'\r', '\n', '\0'};
    std::string host;
    int port;
    split_host_port(server, host, port);
    // The send function works on the application object, which is found by climbing from the
    // phone's header to its parent named "app".
    msg_send(reinterpret_cast<app *>(obj_find_parent(&ph->header, "app")), crlf, sizeof crlf, host.c_str(), port);
}

} // namespace

// ---- objects ----

int phone_init(phone *ph, app *owner)
{
    // Zeroing makes every text pointer null, so the later setters and the destroy function never
    // meet an uninitialised one. It must stay ahead of the other assignments, which it would wipe.
    memset(ph, 0, sizeof *ph);
    kobject_init(&ph->header, "phone", &owner->obj, phone_destroy);
    ph->max_forwards = 30;
    // Counting from start-up keeps the first keep-alive check from seeing an idle time measured
    // from zero.
    ph->last_traffic = now_seconds();
    // Zero is a valid descriptor, so "no socket yet" needs an explicit -1 after the memset.
    ph->sip_fd = -1;
    // The item destructor of this list does nothing; its transactions are released by
    // phone_trans_remove. The groups list, in contrast, destroys its items.
    klist_init(&ph->finished_trans, 0, trans_destroy, nullptr);
    klist_init(&ph->groups, 0, group_destroy, nullptr);
    // One SIP stack per process: the runtime's.
    ph->osip = owner ? owner->osip : nullptr;
    // Without a stack there is nothing to register callbacks on, so this has to be checked before
    // phone_set_callback.
    if (!ph->osip)
        return -1;
    phone_set_callback(ph);
    return 0;
}

// The objects that refer to transactions go first and the finished transactions are freed after
// them. Whatever the teardown of the groups adds to finished_trans is thereby freed in the same
// pass.
int phone_destroy(void *obj)
{
    phone *ph = static_cast<phone *>(obj);
    if (!ph)
        return -1;
    cancelled_calls_drop();
    challenge_drop_all();
    klist_destroy(&ph->groups);
    phone_trans_remove(ph);
    for (char **text : {&ph->registrar, &ph->home_domain, &ph->sip_proxy, &ph->public_addr, &ph->stun_server,
                        &ph->outbound_proxy, &ph->user_agent})
        agent_set_text(text, nullptr);
    // Only a phone that agent_phone_init allocated carries this mark. One set up by phone_init in
    // storage of another owner is emptied here but not freed.
    if (ph->header.magic == KOBJ_MAGIC_HEAP)
        free(ph);
    return 0;
}

// The callbacks are set on the osip instance and not per transaction, so each handler has to find
// its line, call or account through the lookups further down.
void phone_set_callback(phone *ph)
{
    osip_t *o = ph->osip;
    osip_set_cb_send_message(o, send_msg);
    osip_set_kill_transaction_callback(o, OSIP_ICT_KILL_TRANSACTION, kill_transaction);
    osip_set_kill_transaction_callback(o, OSIP_IST_KILL_TRANSACTION, kill_transaction);
    osip_set_kill_transaction_callback(o, OSIP_NICT_KILL_TRANSACTION, kill_transaction);
    osip_set_kill_transaction_callback(o, OSIP_NIST_KILL_TRANSACTION, kill_transaction);
    osip_set_message_callback(o, OSIP_NICT_STATUS_2XX_RECEIVED, nict_status_2xx_received);
    osip_set_message_callback(o, OSIP_NICT_STATUS_4XX_RECEIVED, nict_status_4xx_received);
    osip_set_message_callback(o, OSIP_NICT_STATUS_5XX_RECEIVED, nict_status_err_received);
    osip_set_message_callback(o, OSIP_NICT_STATUS_6XX_RECEIVED, nict_status_err_received);
    // The stack keeps one function per event and a later registration replaces an earlier one.
    // Should this call set any of the INVITE answer events, the assignments below still win, so
    // keep this order.
    call_register_callbacks(o);
    ui_messages = {alias_message, alias_notify};
    // The answers to INVITEs: own calls first, then re-INVITEs.
    osip_set_message_callback(o, OSIP_ICT_STATUS_1XX_RECEIVED, ict_status_1xx_received);
    osip_set_message_callback(o, OSIP_ICT_STATUS_2XX_RECEIVED, ict_status_2xx_received);
    osip_set_message_callback(o, OSIP_ICT_STATUS_3XX_RECEIVED, ict_status_3xx_received);
    osip_set_message_callback(o, OSIP_ICT_STATUS_4XX_RECEIVED, ict_status_4xx_received);
    osip_set_message_callback(o, OSIP_ICT_STATUS_5XX_RECEIVED, ict_status_err_received);
    osip_set_message_callback(o, OSIP_ICT_STATUS_6XX_RECEIVED, ict_status_err_received);
}

// Deliberately empty as a list destructor: freeing a transaction here as well as in
// phone_trans_remove would free it twice.
int trans_destroy(void *)
{
    return 0;
}

// Works in place and accepts null. The cast to unsigned char is needed because toupper is
// undefined for negative values other than EOF, which bytes above 127 become where char is signed.
void agent_toupper(char *text)
{
    for (; text && *text; text++)
        *text = static_cast<char>(toupper(static_cast<unsigned char>(*text)));
}

int parse_sockaddr_in(const char *text, sockaddr_in *addr)
{
    std::string t = text ? text : "";
    size_t colon = t.find(':');
    int port = colon == std::string::npos ? 5060 : atoi(t.c_str() + colon + 1);
    addr->sin_port = htons(static_cast<uint16_t>(port % 65536));
    in_addr ip;
    if (inet_pton(AF_INET, t.substr(0, colon).c_str(), &ip) != 1)
        return -1;
    addr->sin_addr = ip;
    addr->sin_family = AF_INET;
    return 0;
}

// ---- start-up ----

int phone_set_addr(phone *ph, resolver *res)
{
    // The outbound proxy wins over the registrar; with neither, the first account that has a
    // server supplies it. Finding none gives -2, which tells missing configuration from the
    // network failures that give -1.
    const char *server = ph->outbound_proxy ? ph->outbound_proxy : ph->registrar;
    if (!server) {
        FOR_GROUPS(ph, g) {
            for (alias *a = static_cast<alias *>(klist_first(&g->aliases)); a && !server; a = next_in(&g->aliases, a))
                if (!agent_empty(a->s_server))
                    server = a->s_server;
            if (server)
                break;
        }
    }
    if (!server) {
        vlog("no proxy or server set");
        return -2;
    }
    vlog("server: %s", server);
    std::string host;
    int port;
    split_host_port(server, host, port);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Three attempts, each made only when the one before failed: a literal address, what the
    // resolver already has, then an immediate resolution. All of them leave s_addr in network byte
    // order.
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 &&
        (addr.sin_addr.s_addr = resolver_lookup(res, host.c_str())) == 0 &&
        resolver_instant_go(res, host.c_str(), &addr.sin_addr.s_addr, 10) != 0) {
        vlog("get server domain %s error!", host.c_str());
        return -1;
    }
    // This socket only finds the local address. Connecting a UDP socket sends nothing but makes
    // the kernel pick a route and a source address, which getsockname then reads; the SIP socket
    // is made later.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        vlog("socket create error:%s", strerror(errno));
        return -1;
    }
    int prio = 7;
    setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &prio, sizeof prio);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        vlog("connect error:%s", strerror(errno));
        close(fd);
        return -1;
    }
    // Kept in network byte order, port included, because agent_answer_from_server compares it
    // field by field with a datagram's source.
    ph->server_addr = addr;
    sockaddr_in local = {};
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) != 0) {
        vlog("get sock error:%s", strerror(errno));
        close(fd);
        return -1;
    }
    close(fd);
    // The probe socket got an arbitrary port from the kernel; the configured SIP port replaces it,
    // since phone_create_socket binds to this address.
    local.sin_port = htons(static_cast<uint16_t>(ph->sip_port));
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &local.sin_addr, ip, sizeof ip);
    if (!ph->portfwd_on && !ph->public_addr)
        agent_set_text(&ph->public_addr, strf("%s:%d", ip, ph->sip_port).c_str());
    ph->local_addr = local;
    return 0;
}

// The relay's datagram socket becomes the SIP socket, and the address the
// relay bound for it the public one.
static int use_relay_socket(phone *ph, relay_sock *relay)
{
    ph->relay_sock = relay;
    ph->sip_fd = relay_socket_no(relay);
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (relay_getsockname(relay, reinterpret_cast<sockaddr *>(&bound), &len) != 0)
        return -1;
    // The relay chose address and port, so both replace the values found by phone_set_addr, and
    // public_addr is rebuilt from them even if it was already set.
    ph->local_addr = bound;
    ph->sip_port = ntohs(bound.sin_port);
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &bound.sin_addr, ip, sizeof ip);
    agent_set_text(&ph->public_addr, strf("%s:%d", ip, ph->sip_port).c_str());
    return 0;
}

int phone_create_socket(phone *ph, klist *sockets)
{
    agent_app(ph)->transport.scheme = scheme_slot();
    // With a relay there is no socket to create or bind here: the relay's descriptor is adopted,
    // and then the same steps follow as for an own socket.
    if (relay_sock *relay = agent_app(ph)->relay) {
        if (use_relay_socket(ph, relay) != 0)
            return -1;
        // Zero means that the type of service is left at the system default.
        if (gi_tos) {
            int tos = gi_tos;
            setsockopt(ph->sip_fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
        }
        transport_attach(agent_app(ph), ph->sip_fd);
        klist_do(&ph->groups, sockets, group_connect_ui);
        return 0;
    }
    // Non-blocking, so that a read without a waiting datagram returns at once; close-on-exec, so
    // that programs started by the process do not inherit the SIP port.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        vlog("socket create error:%s", strerror(errno));
        return -1;
    }
    int prio = 6;
    setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &prio, sizeof prio);
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &ph->local_addr.sin_addr, ip, sizeof ip);
    vlog("%s:%d", ip, ntohs(ph->local_addr.sin_port));
    // Depends on local_addr as filled by phone_set_addr, which therefore has to have run before.
    if (bind(fd, reinterpret_cast<sockaddr *>(&ph->local_addr), sizeof ph->local_addr) != 0) {
        vlog("socket bind error:%s", strerror(errno));
        close(fd);
        return -1;
    }
    if (gi_tos) {
        int tos = gi_tos;
        setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
    }
    // Stored only after the bind succeeded, so the error paths above leave sip_fd at its earlier
    // value and not at a closed descriptor.
    ph->sip_fd = fd;
    transport_attach(agent_app(ph), fd);
    klist_do(&ph->groups, sockets, group_connect_ui);
    return 0;
}

int phone_set_timer(phone *ph, ktimer *timers)
{
    // The interval is held in seconds and the timer takes milliseconds: 30 becomes 30000.
    if (ktimer_set(timers, keepalive_exp * 1000, phone_check_keepalive, ph) != 0) {
        vlog("set timer error!");
        return -1;
    }
    if (ph->stun_server) {
        // the first STUN answer starts the rest
        if (ktimer_set(timers, 3000, phone_stun, ph) != 0) {
            vlog("set timer error!");
            return -1;
        }
    } else {
        // Without STUN the public address needs no discovery, so gateway links, registrations and,
        // if message waiting is on, subscriptions are armed right away.
        klist_do(&ph->groups, timers, group_connect_vgw);
        klist_do(&ph->groups, timers, group_register);
        if (ph->mwi_on)
            klist_do(&ph->groups, timers, group_subscriber);
    }
    if (ph->relay_sock && ktimer_set(timers, 30000, phone_relay, ph) != 0) {
        vlog("set timer error!");
        return -1;
    }
    return 0;
}

int phone_relay(void *obj)
{
    auto *ph = static_cast<phone *>(obj);
    if (relay_keepalive(ph->relay_sock) != 0) {
        vlog("relay server does not answer");
        exit(255);
    }
    return 1;
}

int phone_check_keepalive(void *obj)
{
    phone *ph = static_cast<phone *>(obj);
    if (gi_no_keepalive) {
        vlog("no keepalive!");
        return 1;
    }
    // Recent traffic makes a packet needless. With an interval of 30 and last traffic at second
    // 100, a check at 129 skips and one at 130 sends.
    if (now_seconds() - ph->last_traffic < keepalive_exp) {
        vlog("no need to keepalive!");
        return 1;
    }
    vlog("UDP keepalive!");
    // The walk goes by account and not by distinct server, so two accounts on one server send to
    // it twice.
    FOR_GROUPS(ph, g)
        for (alias *a = static_cast<alias *>(klist_first(&g->aliases)); a; a = next_in(&g->aliases, a))
            if (!agent_empty(a->s_server))
                send_keepalive(ph, a->s_server);
    // The packets just sent count as traffic, so the next idle period is measured from here.
    phone_keepalive(ph);
    return 1;
}

// Sends nothing; it only moves the idle clock. The runtime reaches it through the operations
// table.
void phone_keepalive(phone *ph)
{
    ph->last_traffic = now_seconds();
}

void phone_trans_finish(phone *ph, osip_transaction_t *tr)
{
    // Handing the same transaction over twice is harmless because of this search; a second entry
    // would lead to a double free.
    if (!tr || klist_search_ex(&ph->finished_trans, tr, agent_same_object))
        return;
    // References are dropped before queueing, so no lookup can find the transaction any more. The
    // free waits for phone_trans_remove, which lets a stack callback still working on the
    // transaction finish with it.
    forget_transaction(ph, tr);
    klist_push_back(&ph->finished_trans, tr);
}

int phone_trans_remove(phone *ph)
{
    // Popping before freeing means the list never holds a freed transaction, and an empty list
    // ends the loop at once.
    while (osip_transaction_t *tr = static_cast<osip_transaction_t *>(klist_pop(&ph->finished_trans)))
        osip_transaction_free(tr);
    return 0;
}

// ---- lookups ----

line *phone_search_line_by_transaction(phone *ph, osip_transaction_t *tr)
{
    FOR_GROUPS(ph, g) {
        line *l = static_cast<line *>(klist_search_ex(&g->lines, tr, line_search_trans_cmp));
        if (l)
            return l;
    }
    return nullptr;
}

alias *phone_search_alias_by_transaction(phone *ph, osip_transaction_t *tr)
{
    // This and the next three lookups differ only in the comparator, which decides which of the
    // account's transaction references is tested.
    return search_alias(ph, tr, alias_transaction_cmp);
}

alias *phone_search_alias_by_inv_transaction(phone *ph, osip_transaction_t *tr)
{
    return search_alias(ph, tr, alias_inv_transaction_cmp);
}

alias *phone_search_alias_by_sub_trans(phone *ph, osip_transaction_t *tr)
{
    return search_alias(ph, tr, alias_subtrans_cmp);
}

alias *phone_search_alias_by_bye_transaction(phone *ph, osip_transaction_t *tr)
{
    return search_alias(ph, tr, alias_bye_transaction_cmp);
}

call *phone_search_call_by_inv_trans(phone *ph, osip_transaction_t *tr)
{
    return search_call(ph, tr, call_search_inv_trans_cmp);
}

call *phone_search_call_by_reinv_trans(phone *ph, osip_transaction_t *tr)
{
    return search_call(ph, tr, call_search_reinv_trans_cmp);
}

// Here the key is the message itself, not a transaction: the comparator matches it to a call's
// dialog seen from the answering side. The next function does the same from the calling side.
call *phone_search_call_by_dialog_uas(phone *ph, osip_message_t *msg)
{
    return search_call(ph, msg, call_dialog_uas_cmp);
}

call *phone_search_call_by_dialog_uac(phone *ph, osip_message_t *msg)
{
    return search_call(ph, msg, call_dialog_uac_cmp);
}

phone *phone_of(void *obj)
{
    if (!obj)
        return nullptr;
    kobject *o = static_cast<kobject *>(obj);
    // The application object lies above the phone, so climbing from it would not reach one; its
    // own phone pointer is used instead.
    if (strcasecmp(o->name, "app") == 0)
        return static_cast<app *>(obj)->phone;
    return reinterpret_cast<phone *>(obj_find_parent(o, "phone"));
}

// ---- the runtime's entry points ----

namespace {

int agent_phone_init(phone **out, app *a)
{
    phone *ph = static_cast<phone *>(malloc(sizeof(phone)));
    if (!ph || phone_init(ph, a) != 0) {
        free(ph);
        return -1;
    }
    // Set only after phone_init, whose memset would clear it. From here on phone_destroy also
    // frees the memory.
    ph->header.magic = KOBJ_MAGIC_HEAP;
    *out = ph;
    return 0;
}

// The table passes a phone pointer, while phone_destroy takes void * because it also serves as the
// object's destructor.
int agent_phone_destroy(phone *ph) { return phone_destroy(ph); }

int agent_phone_keepalive(phone *ph)
{
    phone_keepalive(ph);
    return 0;
}

void agent_p2p_login_state(app *a)
{
    // Each step tolerates a missing phone, group or line, so the call does nothing before the
    // configuration has produced a line. Only the first line of the first group is told.
    group *g = a->phone ? static_cast<group *>(klist_first(&a->phone->groups)) : nullptr;
    line *l = g ? static_cast<line *>(klist_first(&g->lines)) : nullptr;
    if (l)
        line_ui_cmd(l, "SVRD2");
}

// Designated initialisers have to follow the declaration order of phone_ops, so a new entry goes
// where the struct has it.
const phone_ops kAgentOps = {
    .phone_init = agent_phone_init,
    .phone_set_config = phone_set_config,
    .phone_set_config_from_syscfg = phone_set_config_from_syscfg,
    .phone_set_addr = phone_set_addr,
    .phone_create_socket = phone_create_socket,
    .phone_set_timer = phone_set_timer,
    .p2p_send_dumy_login_state = agent_p2p_login_state,
    .phone_destroy = agent_phone_destroy,
    .phone_trans_remove = phone_trans_remove,
    .phone_keepalive = agent_phone_keepalive,
    .phone_search_call_by_dialog_uas = phone_search_call_by_dialog_uas,
    .call_ack_state = call_ack_state,
    .call_set_remote_sdp = call_set_remote_sdp,
    .phone_init_media = phone_init_media,
    .stun_filter = phone_stun_filter,
    .phone_sent = nullptr,
    .phone_trusted_source = alias_trusted_source,
};

} // namespace

// The table is constant and lives as long as the process, so callers may keep the pointer and must
// not free it.
const phone_ops *phone_agent_ops()
{
    return &kAgentOps;
}

// Whether the datagram being processed came from the phone's server.
bool agent_answer_from_server(phone *ph)
{
    app *a = agent_app(ph);
    if (!a)
        return false;
    // Address and port are both compared in network byte order. A datagram from the right host but
    // another port does not count.
    auto *from = reinterpret_cast<const sockaddr_in *>(&a->transport.from);
    return from->sin_family == AF_INET && from->sin_addr.s_addr == ph->server_addr.sin_addr.s_addr &&
           from->sin_port == ph->server_addr.sin_port;
}

void agent_set_clock(time_t t)
{
    // Only whole seconds are given, so the microseconds are set to 0. A failure is logged and the
    // old time stays.
    timeval tv{t, 0};
    if (sysaction_settimeofday(&tv) != 0)
        vlog("update-systime: cannot set the clock");
}
