// SIP request builders, answers, header helpers and digest credentials of
// the phone agent. Each builder returns 0 and hands a new message to the
// caller, or -1 (logged) with nothing made.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include <sys/time.h>

#include <osip2/osip.h>
#include <osip2/osip_dialog.h>

// Turns an account, a call or a received request into osip messages and completes their headers.
// An answer takes its status line and copied headers from the request first, then a Contact or
// Route from an account. Credentials are computed from the message they go into, so its method,
// To, Request-URI and, for auth-int, its body must be in place before the digest functions run.
// The builders named with_auth take the sent message and its answer instead of an out pointer. The
// agent's types appear only behind pointers, so forward declarations are enough here.
struct phone;
struct group;
struct line;
struct call;
struct alias;
struct contact;

int build_register_msg(osip_message_t **out, alias *a, const char *contact_text,
                       const char *number, osip_from_t *from);
int build_invite_msg(osip_message_t **out, phone *ph, line *l, osip_to_t *target,
                     osip_call_id_t *call_id, osip_from_t *from, int anonymous);
int build_reinvite_msg(osip_message_t **out, phone *ph, line *l, alias *a);
int build_reinvite_msg2(osip_message_t **out, phone *ph, call *c, alias *a);
int build_refer_msg(osip_message_t **out, phone *ph, call *c, const char *refer_to,
                    const char *target);
int build_refer_msg_with_auth(osip_message_t *sent, osip_message_t *answer, contact *num, call *c);
int build_bye_msg(osip_message_t **out, phone *ph, call *c);
int build_bye_msg_with_auth(osip_message_t *sent, osip_message_t *answer, alias *a);
int build_ack_msg(osip_message_t **out, phone *ph, call *c);
int build_cancel_msg(osip_message_t **out, phone *ph, call *c);
int build_subscribe_msg(osip_message_t **out, alias *a, const char *event);
int build_subscribe_msg_with_auth(osip_message_t *sent, osip_message_t *answer, alias *a);
int build_message_msg(osip_message_t **out, alias *a, contact *num, const char *user,
                      const char *text);
int build_notify_msg(osip_message_t **out, phone *ph, call *c, const char *event,
                     const char *state, const char *body);
int build_notify_msg2(osip_message_t **out, alias *a, contact *num, const char *user,
                      const char *event, const char *content_type, const char *body);
int build_info_msg(osip_message_t **out, line *l, const char *content_type);
int build_options_msg(osip_message_t **out, alias *a, contact *num);

int sipmsg_get_destination(osip_message_t *msg, char **host, int *port);
int is_ipaddr(const char *text);
int request_fill_request_uri_from_dialog(alias *a, osip_message_t *msg, osip_dialog_t *dlg);
int request_fill_route_from_dialog(osip_message_t *msg, osip_dialog_t *dlg);
char *osip_call_id_new_random();
void call_id_set_host(osip_call_id_t *call_id, phone *ph);
const char *get_client_ip(const char *text);
const char *get_dial_digits(alias *a);
contact *get_contact_by_dial_digits(alias *a, const char *number);
int get_timezone();
// An RFC 1123 date in GMT ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string http_date(time_t t);
alias *get_registered_alias(group *g);

// answers
int build_response_msg(osip_message_t **out, osip_message_t *request, phone *ph, int status);
// Sends the caller elsewhere: the Contact is made of the account's s_forward_number and s_server,
// so both need their values before this call.
int build_3xx_msg(osip_message_t **out, osip_message_t *request, alias *a, int status);
// The result is static text that must not be freed; it is never null, as an unlisted status gives
// "Unknown".
const char *get_reason(int status);
// Appends deep copies, so the request may be freed afterwards. On -1 the copies made before the
// failing one stay in the answer.
int vias_copy(osip_message_t *request, osip_message_t *answer);
int record_routes_copy(osip_message_t *request, osip_message_t *answer);

// Contact and Route
int set_contact(osip_message_t *msg, group *g);
int set_contact_by_alias(osip_message_t *msg, alias *a);
// Returns -1 and leaves the message unchanged when there is no account or it has no outbound
// proxy.
int set_route_by_alias(osip_message_t *msg, alias *a);
// Unlike set_route2, this tries the From user of `msg` before the Request-URI user of `request`.
int set_route(osip_message_t *msg, phone *ph, osip_message_t *request);
int set_route2(osip_message_t *msg, phone *ph, osip_message_t *request);

// digest credentials
int create_auth(osip_www_authenticate_t *challenge, osip_message_t *msg, alias *a, call *c,
                contact *num, char **value);
// The www functions fill Authorization, the proxy ones Proxy-Authorization. Those without a 2 also
// cache a copy of the header on the call or, without a call, on the number.
int add_www_auth(osip_message_t *msg, alias *a, call *c, contact *num,
                 osip_www_authenticate_t *challenge);
int add_proxy_auth(osip_message_t *msg, alias *a, call *c, contact *num,
                   osip_proxy_authenticate_t *challenge);
int add_www_auth2(osip_message_t *msg, alias *a, call *c, contact *num,
                  osip_www_authenticate_t *challenge);
int add_proxy_auth2(osip_message_t *msg, alias *a, call *c, contact *num,
                    osip_proxy_authenticate_t *challenge);
// The caller releases the result with free(), not osip_free().
char *unq(const char *text);
// The repeat of a challenged BYE, REFER or SUBSCRIBE: credentials for the
// answer's Proxy-Authenticate, else its WWW-Authenticate (none: nothing),
// with the digest URI taken from the To; nothing is kept.
int add_challenge_answer(osip_message_t *msg, osip_message_t *answer, alias *a, call *c, contact *num);

// Returns 0 even when the answer has no To tag; the dialog is then left as it was.
int sipmsg_dialog_update_tag_as_uac(osip_dialog_t *dlg, osip_message_t *answer);
