// The phone agent: root of call control, owner of the SIP stack instance,
// the groups (lines and accounts), the SIP socket and the addresses.
#pragma once

#include <cstdint>
#include <ctime>

#include <netinet/in.h>
#include <sys/time.h>

#include <osip2/osip.h>

#include "runtime/klist.h"

struct app;
struct app_options;
struct phone_ops;
struct relay_sock;
struct resolver;
struct ktimer;
struct line;
struct alias;
struct call;
struct ct_session;

struct phone {
    kobject header;
    osip_t *osip;
    klist finished_trans;     // transactions to remove from the stack and free
    klist groups;             // of group
    int32_t line_count;
    sockaddr_in server_addr;
    sockaddr_in local_addr;
    int32_t sip_fd;
    struct relay_sock *relay_sock;  // the runtime's relay socket, when one is used
    char *registrar;
    char *home_domain;
    char *sip_proxy;
    char *public_addr;
    char *stun_server;
    unsigned char stun_tid[16];
    char *outbound_proxy;
    int32_t sip_port;
    int32_t portfwd_on;
    int32_t max_forwards;
    int32_t mwi_on;
    time_t last_traffic;
    char *user_agent;
    // The resend and re-receive records live in the runtime's transport.
};

// A set of lines with the accounts they use.
struct group {
    kobject header;
    klist lines;              // of line
    klist aliases;            // of alias
};

int phone_init(phone *ph, app *owner);
int phone_destroy(void *ph);
void phone_set_callback(phone *ph);
int phone_set_addr(phone *ph, resolver *res);
int phone_create_socket(phone *ph, klist *sockets);
int phone_set_timer(phone *ph, ktimer *timers);
void phone_keepalive(phone *ph);
int phone_trans_remove(phone *ph);
int trans_destroy(void *tr);
// Hands a transaction that the phone is done with to finished_trans,
// once, after every line, call, account and number let go of it.
void phone_trans_finish(phone *ph, osip_transaction_t *tr);
int phone_check_keepalive(void *ph);
// Timer callback while a relay is used: its keepalive; exits with 255 when
// the relay stopped answering.
int phone_relay(void *ph);

int group_init(group *g, phone *owner);
group *group_create(phone *owner);
int group_destroy(void *g);

void agent_toupper(char *text);
int parse_sockaddr_in(const char *text, sockaddr_in *addr);

// lookups
line *phone_search_line_by_transaction(phone *ph, osip_transaction_t *tr);
alias *phone_search_alias_by_transaction(phone *ph, osip_transaction_t *tr);
alias *phone_search_alias_by_inv_transaction(phone *ph, osip_transaction_t *tr);
alias *phone_search_alias_by_sub_trans(phone *ph, osip_transaction_t *tr);
alias *phone_search_alias_by_bye_transaction(phone *ph, osip_transaction_t *tr);
call *phone_search_call_by_inv_trans(phone *ph, osip_transaction_t *tr);
call *phone_search_call_by_reinv_trans(phone *ph, osip_transaction_t *tr);
call *phone_search_call_by_dialog_uas(phone *ph, osip_message_t *msg);
call *phone_search_call_by_dialog_uac(phone *ph, osip_message_t *msg);

// group walks (klist_do callbacks; each returns 0)
int group_connect_ui(void *g, void *sockets);
int group_connect_vgw(void *g, void *timers);
int group_register(void *g, void *timers);
int group_subscriber(void *g, void *timers);
int group_search_by_alias(const void *g, const void *number);
alias *group_get_alias_by_id(group *g, int32_t id);
call *group_search_call_by_replaces(group *g, const char *text);

// configuration
const char *getcfg(const char *name);
int phone_set_config(phone *ph, const app_options *opts);
int phone_set_config_from_syscfg(phone *ph);

// The phone above any object of the tree (or of the application object).
phone *phone_of(void *obj);

// The entry points through which the runtime drives the phone agent.
const phone_ops *phone_agent_ops();

// Option update-systime: whether the datagram being handled came from the
// phone's server, and the clock change itself.
bool agent_answer_from_server(phone *ph);
void agent_set_clock(time_t t);
