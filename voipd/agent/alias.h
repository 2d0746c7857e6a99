// SIP accounts (alias) and their numbers (contact), with registration.
#pragma once

#include <cstdint>
#include <ctime>

#include <netinet/in.h>
#include <sys/time.h>

#include <osip2/osip.h>

#include "runtime/klist.h"

struct group;
struct phone;
struct ktimer;
struct sdp_context;

// One number of an account; registers on its own with its own credentials.
struct contact {
    kobject header;
    int32_t id;               // slot 0 to 3 within the account
    char *number;             // SIP user part
    char *s_login;            // authentication user, may be empty
    char *s_passwd;           // never written to a log
    char *s_display_name;
    char *call_id;            // number part of the Call-ID of requests outside calls
    int32_t reg_cseq;         // CSeq of REGISTER, SUBSCRIBE, MESSAGE, NOTIFY, OPTIONS
    int32_t call_cseq;        // CSeq of INVITE and the first requests in answered dialogs
    int32_t retries;          // challenges answered in a row
    int32_t i_call;           // calls using this number
    int32_t i_registering;
    osip_from_t *from;        // From of the last challenge answer (keeps the tag)
    osip_www_authenticate_t *sip_www_authen;
    osip_proxy_authenticate_t *sip_proxy_authen;
    osip_authorization_t *www_authorization;
    osip_proxy_authorization_t *proxy_authorization;
    osip_transaction_t *reg_trans;
    uint32_t nonce_count;     // requests answered with the nonce below
    char *nonce;              // the nonce last answered
};

// One SIP identity at one registrar.
struct alias {
    kobject header;
    klist contacts;           // of contact, configuration order
    contact *cur_contact;
    char *s_server;
    char *s_proxy;
    char *s_home_domain;
    char *s_forward_number;
    char *s_outbound_proxy;
    int32_t i_forward_type;
    int32_t i_id;
    int32_t i_registering;
    int32_t i_state;          // ALIAS_UNREGISTERED, ALIAS_REGISTERED, ALIAS_UNREGISTERING
    int32_t real_expires;
    int32_t register_expires;
    int32_t min_expires;
    int32_t expiry_retries;   // 423 answers in a row
    int32_t subscribe_expires;
    int32_t subscribe_failures;
    int32_t i_call_wait;
    char *sub_tag;            // To tag of the message-waiting subscription
    char *sub_from_tag;       // From tag of that subscription, made once
    int32_t sub_challenges;   // challenges of the SUBSCRIBE answered in a row
    char *sub_nonce;          // the nonce last answered for it
    sdp_context *codecs;      // own codec list (option alias-codec)
    osip_transaction_t *sub_trans;
    osip_transaction_t *bye_trans;
    osip_transaction_t *inv_trans;
};

enum { ALIAS_UNREGISTERED = 0, ALIAS_REGISTERED = 1, ALIAS_UNREGISTERING = 3 };

int contact_init(contact *c, alias *owner);
contact *contact_create(alias *owner);
int contact_destroy(void *c);
int contact_cmp(const void *item, const void *key);          // key: number text
int contact_id_cmp(const void *item, const void *key);       // key: int32_t *
int contact_transaction_cmp(const void *item, const void *key);
void contact_clear_auth(contact *c);

int alias_init(alias *a, group *owner);
alias *alias_create(group *owner);
int alias_destroy(void *a);

// klist predicates over a group's accounts (0 = match)
int alias_cmp(const void *item, const void *key);            // key: number text
int alias_search_by_dial_digits(const void *item, const void *key);
int alias_forward_cmp(const void *item, const void *key);
int alias_id_cmp(const void *item, const void *key);         // key: int32_t *
int alias_transaction_cmp(const void *item, const void *key);
int alias_inv_transaction_cmp(const void *item, const void *key);
int alias_subtrans_cmp(const void *item, const void *key);
int alias_bye_transaction_cmp(const void *item, const void *key);
int alias_registered_count(void *item, void *counter);   // klist_do
contact *alias_get_contact_by_id(alias *a, int32_t id);

char *get_username_from_msg(osip_message_t *msg);
contact *get_contact_from_msg(osip_message_t *msg, alias *a);

// registration
int alias_register(void *a, void *timers);       // klist_do callback
int alias_unregister(void *a, void *timers);     // klist_do callback
int alias_register_timer(void *a);
int contact_register_timer(void *c);
int alias_register_send(alias *a, const char *registrar, contact *c);
int alias_options_timer(void *a);
int alias_options_send(alias *a, contact *c);
int get_expires_in_response(phone *ph, osip_message_t *answer, int requested);
void set_tz();
int alias_media_init(alias *a);

// REGISTER branches of the non-INVITE client answer callbacks
// 1 when `from` is one of the accounts' servers or proxies (or the
// phone's server): its requests are never dropped by the transport.
int alias_trusted_source(phone *ph, const sockaddr_in *from);
// 1 when `from` is the account's own server, proxy or outbound proxy.
int alias_is_source(alias *a, const sockaddr_in *from);
// 1 when `from` is the account's proxy or outbound proxy.
int alias_proxy_is_source(alias *a, const sockaddr_in *from);
// 1 when a new call from `from` may ring on `a`: the account has no server
// (calls from anyone, registered or not), or `from` has the address of
// its server, proxy or outbound proxy, or of the phone's server (from any
// port: a server may send from another port than it listens on).
int alias_takes_calls_from(alias *a, const sockaddr_in *from);
// 1 when the request `sent` went first (its first loose route, else its
// Request-URI) to the phone's server or to `a`'s server, proxy or outbound
// proxy: only such a hop gets an answer to its challenge with a's
// credentials.
int alias_first_hop_trusted(phone *ph, alias *a, osip_message_t *sent);
void alias_register_2xx(osip_transaction_t *tr, osip_message_t *answer);
void alias_register_4xx(osip_transaction_t *tr, osip_message_t *answer);

// The account's registration text for the UI link ("SVRD%d", "RSIP%d")
int alias_ui_index(alias *a, contact *c);
void alias_send_ui(alias *a, const char *text);
void alias_post_event(alias *a, int event);

// Reads an RFC 1123 date ("Sun, 06 Nov 1994 08:49:37 GMT") as UTC; false
// unless the whole text is one.
bool alias_parse_date(const char *text, time_t *out);
// Option update-systime: the clock from the Date of a registrar's 200.
void agent_update_systime(phone *ph, osip_message_t *answer);
