// SIP request builders of the phone agent.
#include "sipmsg/sipmsg.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "agent/agent.h"
#include "agent/alias.h"
#include "calls/call.h"
#include "calls/line.h"
#include "agent/phone.h"
#include "runtime/sipext.h"

namespace {

const char kDefaultAgent[] = "ZOQ SIP";
const char kAllow[] = "INVITE, ACK, BYE, CANCEL, OPTIONS, NOTIFY, REFER, REGISTER, MESSAGE, INFO, SUBSCRIBE";

// A message under construction: freed unless released to the caller.
struct msg_guard {
    // Null until new_request succeeds. A failed initialisation sets it back to null, so the
    // destructor frees only a message that was really set up.
    osip_message_t *msg = nullptr;
    ~msg_guard() { if (msg) osip_message_free(msg); }
    // Hands the message over and clears the member in one step. Without the clearing, the
    // destructor that runs at the builder's return would free what the caller now owns.
    osip_message_t *release() { return std::exchange(msg, nullptr); }
};

phone *alias_phone(alias *a)
{
    return a ? reinterpret_cast<phone *>(obj_find_parent(&a->header, "phone")) : nullptr;
}

const char *text_or_empty(const char *t) { return t ? t : ""; }

// Sets only the method and the version; Request-URI, To, From, Call-ID, CSeq and Via are left to
// the builder. The texts are duplicated because the stack's setters keep the pointer and free it
// with the message.
int new_request(msg_guard &g, const char *method)
{
    if (osip_message_init(&g.msg) != 0) {
        g.msg = nullptr;
        return -1;
    }
    osip_message_set_method(g.msg, osip_strdup(method));
    osip_message_set_version(g.msg, osip_strdup("SIP/2.0"));
    return 0;
}

// The message takes the URI only once it has parsed. A text that does not parse is freed here and
// leaves the message without a new Request-URI.
int set_request_uri(osip_message_t *msg, const std::string &text)
{
    osip_uri_t *uri = nullptr;
    if (osip_uri_init(&uri) != 0)
        return -1;
    if (osip_uri_parse(uri, text.c_str()) != 0) {
        osip_uri_free(uri);
        return -1;
    }
    osip_message_set_uri(msg, uri);
    return 0;
}

// Max-Forwards, Via and User-Agent shared by every request
void add_common(osip_message_t *msg, phone *ph, bool rport)
{
    osip_message_set_max_forwards(msg, strf("%d", ph->max_forwards).c_str());
    // The fixed start z9hG4bK marks the branch as unique for its transaction, and the random
    // number makes each request a new one. A CANCEL must therefore not come through here, because
    // it has to repeat the branch of its INVITE. With rport the far end is asked to answer to the
    // port the request came from.
    const char *fmt = rport ? "SIP/2.0/UDP %s;rport;branch=z9hG4bK%u" : "SIP/2.0/UDP %s;branch=z9hG4bK%u";
    osip_message_set_via(msg, strf(fmt, text_or_empty(ph->public_addr), osip_build_random_number()).c_str());
    osip_message_set_user_agent(msg, ph->user_agent ? ph->user_agent : kDefaultAgent);
}

void add_tag(osip_from_t *from)
{
    // The tag text comes from the stack's allocator and becomes the header's own, so it is not
    // freed here.
    osip_from_set_tag(from, osip_call_id_new_random());
}

const char *identity_host(alias *a)
{
    // The home domain goes before the server. When neither is set the result is an empty text, not
    // null, so it can go straight into a format.
    return agent_empty(a->s_home_domain) ? text_or_empty(a->s_server) : a->s_home_domain;
}

std::string own_identity(contact *c, const char *host)
{
    // The display name needs the form with angle brackets around the URI; without a name the bare
    // URI is enough. For number 200 at host H the second form gives sip:200@H.
    if (!agent_empty(c->s_display_name))
        return strf("\"%s\" <sip:%s@%s>", c->s_display_name, text_or_empty(c->number), host);
    return strf("sip:%s@%s", text_or_empty(c->number), host);
}

std::string own_identity(alias *a, contact *c) { return own_identity(c, identity_host(a)); }

std::string contact_uri(const char *user, phone *ph)
{
    // The angle brackets close the URI, so that text appended after them, such as the ";expires=0"
    // of a REGISTER, is read as a parameter of the Contact and not of the URI.
    return strf("<sip:%s@%s>", text_or_empty(user), text_or_empty(ph->public_addr));
}

// Call-ID of a request outside a call: the number's Call-ID text at the
// phone's address.
void set_number_call_id(osip_message_t *msg, contact *c, phone *ph)
{
    // The port is cut from the phone's address: Call-ID text 77 and address H:5060 give 77@H. The
    // result is the same for each request of a number while those two texts stay the same, so the
    // requests are told apart by the rising reg_cseq.
    osip_message_set_call_id(msg, strf("%s@%s", text_or_empty(c->call_id),
                                       get_client_ip(text_or_empty(ph->public_addr))).c_str());
}

void set_cseq(osip_message_t *msg, int number, const char *method)
{
    osip_message_set_cseq(msg, strf("%d %s", number, method).c_str());
}

// The server of requests outside a call: the account's, else the phone's.
const char *request_server(alias *a, phone *ph)
{
    if (!agent_empty(a->s_server))
        return a->s_server;
    if (ph && !agent_empty(ph->registrar))
        return ph->registrar;
    return nullptr;
}

// The start of a request outside a call: the message and the server the
// account uses (none, logged, when either cannot be had).
const char *outside_start(msg_guard &g, const char *method, alias *a, contact *num, phone *ph)
{
    // The message is created last, after the phone and the number are known to exist. When the
    // server turns out to be missing, the message is already in the guard and is freed when the
    // caller returns.
    if (!ph || !num || new_request(g, method) != 0) {
        vlog("sip message init error!");
        return nullptr;
    }
    const char *server = request_server(a, ph);
    if (!server)
        vlog("server not set!");
    // The text belongs to the account or the phone. The caller must not free it, and uses it only
    // while building.
    return server;
}

void add_mac_header(osip_message_t *msg)
{
    // The header is added only in the gi_fast_crypt mode, and left out when the setting has no
    // value, so no empty MAC header is sent.
    if (!gi_fast_crypt)
        return;
    const char *mac = getsyscfg("MAC0%-");
    if (!agent_empty(mac))
        osip_message_set_header(msg, "MAC", mac);
}

// Only the From can get a new tag here. A SUBSCRIBE passes false because it puts the tags kept
// with the account on both headers itself.
int set_to_from_text(osip_message_t *msg, const std::string &to, const std::string &from, bool tag)
{
    if (osip_message_set_to(msg, to.c_str()) != 0 || osip_message_set_from(msg, from.c_str()) != 0)
        return -1;
    if (tag)
        add_tag(osip_message_get_from(msg));
    return 0;
}

// Copies of the dialog's remote URI, local URI and Call-ID
int dialog_headers(osip_message_t *msg, osip_dialog_t *dlg)
{
    // The local side is the From because this side sends the request, whoever started the call.
    // The clones carry the tags that identify the dialog. They are written straight into the
    // message's fields, so the message must not have a To or From yet.
    if (osip_to_clone(dlg->remote_uri, &msg->to) != 0 || osip_from_clone(dlg->local_uri, &msg->from) != 0)
        return -1;
    return osip_message_set_call_id(msg, dlg->call_id);
}

// A body with its type and length; without one, Content-Length 0.
void put_body(osip_message_t *msg, const char *type, const char *body)
{
    // Only a null body takes this path. An empty text still gets its Content-Type, with a length
    // of 0.
    if (!body) {
        osip_message_set_content_length(msg, "0");
        return;
    }
    osip_message_set_content_length(msg, strf("%zu", strlen(body)).c_str());
    osip_message_set_content_type(msg, text_or_empty(type));
    osip_message_set_body(msg, body, strlen(body));
}

// A request inside the call's dialog: Request-URI, To, From and Call-ID
// from the dialog (no account: the remote Contact as it is).
int dialog_start(msg_guard &g, const char *method, call *c)
{
    // Leaves the CSeq, Via, Contact and routes to the caller. Once this has returned 0, the call
    // and its dialog are known not to be null.
    if (new_request(g, method) != 0) {
        vlog("sip message init error!");
        return -1;
    }
    if (!c || !c->dialog) {
        vlog("dialog is null!");
        return -1;
    }
    // The null account keeps gi_ignore_contact from having an effect, so the request goes to the
    // remote Contact even in that mode.
    if (request_fill_request_uri_from_dialog(nullptr, g.msg, c->dialog) != 0 ||
        dialog_headers(g.msg, c->dialog) != 0)
        return -1;
    return 0;
}

contact *first_contact(alias *a)
{
    // Null for a missing account as well as for one without numbers, so callers need a single
    // test.
    return a ? static_cast<contact *>(klist_first(&a->contacts)) : nullptr;
}

// CSeq rules of requests inside a dialog
int cseq_reinvite_rule(osip_dialog_t *dlg, contact *num)
{
    // -1 marks a dialog in which this side has no CSeq of its own yet. With a number whose counter
    // is 7, the request takes 8 and the dialog stays at -1, so the next one takes 9 by the same
    // path. Without a number the dialog's counter itself starts, at 0.
    if (dlg->local_cseq == -1) {
        if (!num)
            return ++dlg->local_cseq;
        return ++num->call_cseq;
    }
    // Once the dialog has its own count, that count leads and the number's counter is set to
    // follow: from 4, both become 5.
    int n = ++dlg->local_cseq;
    if (num)
        num->call_cseq = n;
    return n;
}

// NOTIFY, BYE and REFER: the first request of this side takes the number's
// counter (1 without a number); later ones the dialog's local one. The
// far end's CSeq is never touched. A NOTIFY sets the number's counter to
// the value, a BYE or REFER moves it on by one.
int cseq_dialog_rule(osip_dialog_t *dlg, contact *num, bool notify)
{
    if (dlg->local_cseq == -1) {
        if (num)
            return ++num->call_cseq;
        return 1;
    }
    // With the dialog at 4 and the number at 9, the request carries 5 in both cases. A NOTIFY then
    // leaves the number at 5, a BYE or REFER at 10.
    int n = ++dlg->local_cseq;
    if (num && notify)
        num->call_cseq = n;
    else if (num)
        num->call_cseq++;
    return n;
}

int cseq_notify_rule(osip_dialog_t *dlg, contact *num) { return cseq_dialog_rule(dlg, num, true); }
int cseq_bye_rule(osip_dialog_t *dlg, contact *num) { return cseq_dialog_rule(dlg, num, false); }

// The call and its dialog that a request inside a dialog needs; logs the
// builder's own text for what is missing.
bool call_has_dialog(call *c, const char *no_call, const char *no_dialog)
{
    if (!c) {
        vlog("%s", no_call);
        return false;
    }
    if (!c->dialog) {
        vlog("%s", no_dialog);
        return false;
    }
    return true;
}

// The result points into the message and lives as long as its From. It is null when the header,
// its URI or the user part is missing, which contact_uri turns into an empty user.
const char *from_user(osip_message_t *msg)
{
    osip_from_t *from = osip_message_get_from(msg);
    if (!from || !from->url)
        return nullptr;
    return from->url->username;
}

line *call_line(call *c)
{
    return c ? reinterpret_cast<line *>(obj_find_parent(&c->header, "line")) : nullptr;
}

// The line's account for a call request: its current one, else the
// group's registered one.
alias *line_alias(line *l)
{
    if (!l)
        return nullptr;
    // The current account is taken whatever its registration state; only the fallback looks at the
    // state. The result can still be null, and the builders for calls test for that.
    if (l->current_alias)
        return l->current_alias;
    return get_registered_alias(agent_group(l));
}

// A challenge repeat: the Request-URI, To, From and Call-ID of the request
// that was challenged.
int copy_sent_ids(osip_message_t *msg, osip_message_t *sent)
{
    // The same Call-ID and From tag tie the repeat to the request that was challenged. The CSeq
    // and the Via are left out on purpose: the repeat is a new transaction and needs its own.
    if (!sent->req_uri || osip_uri_clone(sent->req_uri, &msg->req_uri) != 0)
        return -1;
    if (osip_to_clone(sent->to, &msg->to) != 0 || osip_from_clone(sent->from, &msg->from) != 0 ||
        osip_call_id_clone(sent->call_id, &msg->call_id) != 0)
        return -1;
    return 0;
}

// Starts a non-INVITE client transaction with `msg`; the message is the
// transaction's afterwards.
int start_nict(phone *ph, osip_message_t *msg, osip_transaction_t **out)
{
    osip_transaction_t *tr = agent_transaction_start(ph, NICT, msg);
    if (!tr) {
        vlog("transaction init error!");
        return -1;
    }
    // A caller that does not need to follow the transaction passes null. On failure the caller's
    // pointer is left as it was, so one that must not keep an old transaction has to clear it
    // first.
    if (out)
        *out = tr;
    return 0;
}

} // namespace

// ---- helpers ----

int is_ipaddr(const char *text)
{
    // Returns 0 for a match and -1 otherwise, so callers compare with 0 rather than test for
    // truth. Exactly three separators count, dots or stars: 1*2*3*4 matches, 1.2.3 does not, and
    // null gives -1.
    if (!text)
        return -1;
    int dots = 0;
    for (const char *p = text; *p; p++)
        if (*p == '.' || *p == '*')
            dots++;
    return dots == 3 ? 0 : -1;
}

char *osip_call_id_new_random()
{
    // Allocated with the stack's allocator because it is handed to headers that free it that way.
    // A 32-bit number has at most 10 digits, so 33 bytes are ample. The result is null when memory
    // runs out.
    char *out = static_cast<char *>(osip_malloc(33));
    if (out)
        snprintf(out, 33, "%u", osip_build_random_number());
    return out;
}

const char *get_client_ip(const char *text)
{
    // One buffer serves all calls, so the result holds only until the next call. The callers here
    // format or duplicate it at once.
    static char buf[64];
    size_t n = 0;
    if (text)
        for (; text[n] && text[n] != ':' && n < sizeof buf - 1; n++)
            buf[n] = text[n];
    buf[n] = '\0';
    return buf;
}

void call_id_set_host(osip_call_id_t *call_id, phone *ph)
{
    // The host is duplicated because the Call-ID keeps the pointer, while get_client_ip returns
    // its shared buffer.
    osip_call_id_set_host(call_id, osip_strdup(get_client_ip(ph->public_addr)));
}

const char *get_dial_digits(alias *a)
{
    contact *c = first_contact(a);
    return c ? c->number : nullptr;
}

contact *get_contact_by_dial_digits(alias *a, const char *number)
{
    // A null or unknown number falls through to the account's first contact. The result is
    // therefore null only when the account is missing or has no contacts, and it does not prove
    // that the number matched.
    if (number)
        for (contact *c = first_contact(a); c; c = static_cast<contact *>(klist_next(&a->contacts, c)))
            if (c->number && strcmp(c->number, number) == 0)
                return c;
    return first_contact(a);
}

alias *get_registered_alias(group *g)
{
    if (!g)
        return nullptr;
    // The first registered account in list order wins.
    for (alias *a = static_cast<alias *>(klist_first(&g->aliases)); a;
         a = static_cast<alias *>(klist_next(&g->aliases, a)))
        if (a->i_state == ALIAS_REGISTERED)
            return a;
    // In this mode an unregistered account will do, so calls can be built without a registrar. The
    // list may still be empty, which gives null.
    if (gi_p2p == 2)
        return static_cast<alias *>(klist_first(&g->aliases));
    return nullptr;
}

int get_timezone()
{
    const char *tz = getsyscfg("TZ");
    if (!tz)
        return 0;
    const char *p = tz;
    // The prefix is skipped only when a sign follows it, since the sign is what the rest depends
    // on. GMT+8 gives 8, -5 gives -5, and a bare GMT or a zone name gives 0.
    if (strncmp(p, "GMT", 3) == 0 && (p[3] == '+' || p[3] == '-'))
        p += 3;
    if (*p != '+' && *p != '-')
        return 0;
    int sign = *p == '-' ? -1 : 1;
    int h = 0;
    // The bound of 1000 ends the loop long before a row of digits could overflow the int. Reading
    // also stops at the first other character, so +5:30 gives 5.
    for (p++; *p >= '0' && *p <= '9' && h < 1000; p++)
        h = h * 10 + (*p - '0');
    h *= sign;
    // A value out of range counts as no setting: 24 is kept, 25 becomes 0.
    return h < -24 || h > 24 ? 0 : h;
}

int request_fill_request_uri_from_dialog(alias *a, osip_message_t *msg, osip_dialog_t *dlg)
{
    // The remote Contact is where the far end asked to be reached inside the dialog. The remote
    // URI stands in when no Contact is known, and the target is null when neither is there.
    osip_uri_t *target = dlg->remote_contact_uri && dlg->remote_contact_uri->url
                             ? dlg->remote_contact_uri->url
                             : (dlg->remote_uri ? dlg->remote_uri->url : nullptr);
    // Keeps the user of the target but sends the request to the account's proxy. This works only
    // for callers that pass an account, here the BYE and the ACK; the others pass null and keep
    // the dialog's target.
    if (gi_ignore_contact && a) {
        const char *user = target ? target->username : nullptr;
        if (set_request_uri(msg, strf("sip:%s@%s", text_or_empty(user), text_or_empty(a->s_proxy))) != 0) {
            vlog("clone uri error!");
            return -1;
        }
        return 0;
    }
    osip_uri_t *copy = nullptr;
    if (!target || osip_uri_clone(target, &copy) != 0) {
        vlog("clone uri error!");
        return -1;
    }
    osip_message_set_uri(msg, copy);
    return 0;
}

int request_fill_route_from_dialog(osip_message_t *msg, osip_dialog_t *dlg)
{
    int n = osip_list_size(&dlg->route_set);
    for (int i = 0; i < n; i++) {
        osip_route_t *route = static_cast<osip_route_t *>(osip_list_get(&dlg->route_set, i));
        // Each route is cloned because the dialog and the message free their own lists. An empty
        // route set adds nothing and counts as success.
        osip_route_t *copy = nullptr;
        if (osip_route_clone(route, &copy) != 0) {
            vlog("clone route error!");
            return -1;
        }
        // The stack keeps a caller's route set already reversed from the
        // Record-Route of the answer, so both sides copy it in order.
        osip_list_add(&msg->routes, copy, -1);
    }
    return 0;
}

// Marks a request whose strict route was moved into its Request-URI: its
// retransmissions (and its CANCEL) go out as they are.
static char g_strict_routed;

// On success the host points into the message, so it must be used before the message is changed or
// freed. Finding the hop can rewrite the message, which is why it has to happen before the text is
// made. A response without a loose route returns 0 with host and port untouched, so the caller
// must set them beforehand.
int sipmsg_get_destination(osip_message_t *msg, char **host, int *port)
{
    vlog("sipmsg get destination...");
    int default_port = 5060;
    if (msg->req_uri && msg->req_uri->port)
        default_port = atoi(msg->req_uri->port);
    osip_route_t *route = nullptr;
    osip_message_get_route(msg, 0, &route);
    // The routes of such a message were already shifted, and its Request-URI is the next hop.
    // Shifting again for a retransmission would send it past that hop with a different
    // Request-URI.
    if (msg->application_data == &g_strict_routed) {
        default_port = 5060;
    } else if (route && route->url) {
        osip_uri_param_t *lr = nullptr;
        osip_uri_uparam_get_byname(route->url, const_cast<char *>("lr"), &lr);
        // The lr parameter marks a loose router: the message goes to the first route's host, while
        // the Request-URI and the Route headers stay as they are.
        if (lr) {
            *host = route->url->host;
            *port = route->url->port ? atoi(route->url->port) : 5060;
            return 0;
        }
        // strict routing: the first route becomes the Request-URI
        char *old_uri = nullptr;
        // The old Request-URI goes to the end of the routes, so the final target is not lost. With
        // Request-URI A and routes R1, R2, the message ends up with Request-URI R1 and routes R2,
        // A.
        if (!msg->req_uri || osip_uri_to_str(msg->req_uri, &old_uri) != 0 ||
            osip_message_set_route(msg, strf("<%s>", old_uri).c_str()) != 0) {
            osip_free(old_uri);
            vlog("set route error!");
            return -1;
        }
        osip_free(old_uri);
        osip_uri_t *copy = nullptr;
        // The copy is made before the old Request-URI is freed, so a failed clone still leaves the
        // message with a valid one.
        if (osip_uri_clone(route->url, &copy) != 0) {
            vlog("clone uri error!");
            return -1;
        }
        osip_uri_free(msg->req_uri);
        msg->req_uri = copy;
        // Removing only takes the entry off the list; the route itself has to be freed separately,
        // and only after its URI was copied.
        osip_list_remove(&msg->routes, 0);
        osip_route_free(route);
        // The stack keeps the serialised text of a message. These fields were changed directly, so
        // without this call the old text could be sent.
        osip_message_force_update(msg);
        // Only the address of the marker counts, not its content. The message's application_data
        // must therefore not be used for anything else while the message can still be sent or
        // cancelled.
        msg->application_data = &g_strict_routed;
        default_port = 5060;
    }
    if (MSG_IS_RESPONSE(msg)) {
        vlog("message is response!");
        return 0;
    }
    if (!msg->req_uri)
        return -1;
    *host = msg->req_uri->host;
    // In this mode a user part that has the form of an address is itself the host to send to, and
    // the URI's host is passed over. The port still comes from the URI.
    if (gi_p2p && is_ipaddr(msg->req_uri->username) == 0)
        *host = msg->req_uri->username;
    *port = msg->req_uri->port ? atoi(msg->req_uri->port) : default_port;
    return 0;
}

// ---- REGISTER ----

int build_register_msg(osip_message_t **out, alias *a, const char *contact_text, const char *number,
                       osip_from_t *from)
{
    *out = nullptr;
    phone *ph = alias_phone(a);
    msg_guard g;
    if (!ph || new_request(g, "REGISTER") != 0) {
        vlog("OSIP message init error!");
        return -1;
    }
    std::string given_host;
    // Only the host of this text is used. It replaces the configured server in the Request-URI and
    // the home domain in To and From.
    if (contact_text) {
        vlog("contact:%s", contact_text);
        osip_to_t *to = nullptr;
        if (osip_to_init(&to) != 0 || osip_to_parse(to, vsip_parser_text(contact_text).c_str()) != 0 || !to->url || !to->url->host) {
            osip_to_free(to);
            vlog("contact error!");
            return -1;
        }
        // Copied before the header is freed, because the host text belongs to it.
        given_host = to->url->host;
        osip_to_free(to);
    }
    const char *num_text = number ? number : get_dial_digits(a);
    // A number that no contact has is still the one put in the headers. The first contact then
    // supplies the display name, the Call-ID text and the CSeq counter.
    contact *c = get_contact_by_dial_digits(a, num_text);
    if (!c) {
        vlog("contact error!");
        return -1;
    }
    if (!num_text)
        num_text = "";
    const char *server = !given_host.empty() ? given_host.c_str() : request_server(a, ph);
    if (!server) {
        vlog("server not set!");
        return -1;
    }
    if (set_request_uri(g.msg, strf("sip:%s", server)) != 0) {
        vlog("server not set!");
        return -1;
    }
    std::string host = !given_host.empty() ? given_host : text_or_empty(a->s_home_domain);
    // Changes only the host in To and From; the Request-URI was already set from the server above.
    if (gi_reg_mode == 1)
        host = sdp_c_addr_text(ph, host.c_str(), a);
    std::string to = !agent_empty(c->s_display_name)
                         ? strf("\"%s\" <sip:%s@%s>", c->s_display_name, num_text, host.c_str())
                         : strf("sip:%s@%s", num_text, host.c_str());
    if (osip_message_set_to(g.msg, to.c_str()) != 0) {
        vlog("contact error!");
        return -1;
    }
    // A From given by the caller is cloned with its tag and gets no new one. Without it the From
    // is the To text with a fresh tag.
    if (from) {
        if (osip_from_clone(from, &g.msg->from) != 0)
            return -1;
    } else if (osip_message_set_from(g.msg, to.c_str()) != 0) {
        return -1;
    } else {
        add_tag(g.msg->from);
    }
    set_number_call_id(g.msg, c, ph);
    // The counter is shared with the account's SUBSCRIBE, MESSAGE, OPTIONS and NOTIFY outside a
    // dialog, which use the same Call-ID text. It moves only after the last step that can fail, so
    // a failed build leaves no gap.
    set_cseq(g.msg, ++c->reg_cseq, "REGISTER");
    add_common(g.msg, ph, false);
    if (gi_reg_send_star != 1) {
        std::string cu = contact_uri(num_text, ph);
        // Unregistering wins over the configured time: with 3600 set the Contact still says
        // expires=0. Otherwise 3600 is sent as it is, and a time of zero or less is left out so
        // that the server chooses.
        if (a->i_state == ALIAS_UNREGISTERING)
            cu += ";expires=0";
        else if (a->register_expires > 0)
            cu += strf(";expires=%d", a->register_expires);
        osip_message_set_contact(g.msg, cu.c_str());
        // The same time is repeated as a header of its own, by the same rule, unless gi_exp_mode
        // turns this off.
        if (gi_exp_mode == 0 && (a->register_expires > 0 || a->i_state == ALIAS_UNREGISTERING))
            osip_message_set_expires(g.msg, strf("%d", a->i_state == ALIAS_UNREGISTERING ? 0 : a->register_expires).c_str());
    }
    add_mac_header(g.msg);
    osip_message_set_content_length(g.msg, "0");
    set_route_by_alias(g.msg, a);
    *out = g.release();
    return 0;
}

// ---- INVITE ----

int build_invite_msg(osip_message_t **out, phone *ph, line *l, osip_to_t *target, osip_call_id_t *call_id,
                     osip_from_t *from, int anonymous)
{
    *out = nullptr;
    msg_guard g;
    if (new_request(g, "INVITE") != 0) {
        vlog("sip message init error!");
        return -1;
    }
    // The line's account comes first, then a registered one of the group. Only with gi_p2p set is
    // the group's first account taken without being registered.
    alias *a = line_alias(l);
    if (!a && gi_p2p)
        a = static_cast<alias *>(klist_first(&agent_group(l)->aliases));
    if (!a) {
        vlog("alias not found!");
        return -1;
    }
    if (!target || !target->url)
        return -1;
    osip_uri_t *turl = target->url;

    // To: the target's URI without display name, parameters or headers
    osip_to_t *to = nullptr;
    osip_uri_t *to_url = nullptr;
    if (osip_to_init(&to) != 0 || osip_uri_init(&to_url) != 0) {
        osip_to_free(to);
        return -1;
    }
    // The parts are duplicated because the target stays the caller's. Parts the target lacks are
    // handled by agent_strdup.
    to_url->scheme = agent_strdup(turl->scheme);
    to_url->username = agent_strdup(turl->username);
    to_url->password = agent_strdup(turl->password);
    to_url->host = agent_strdup(turl->host);
    to_url->port = agent_strdup(turl->port);
    to->url = to_url;
    // From here on the header belongs to the message, and the guard frees it on each later
    // failure.
    g.msg->to = to;

    // Replaces names the call that this INVITE takes over, as in an attended transfer, and has to
    // travel as a real header. Other headers in the target's URI are dropped.
    int n = osip_list_size(&turl->url_headers);
    for (int i = 0; i < n; i++) {
        osip_uri_header_t *h = static_cast<osip_uri_header_t *>(osip_list_get(&turl->url_headers, i));
        if (h->gname && osip_strcasecmp(h->gname, "replaces") == 0)
            osip_message_set_header(g.msg, h->gname, text_or_empty(h->gvalue));
    }

    const char *port = turl->port ? turl->port : "5060";
    // A target with a host always gets an explicit port: user 200 at H gives sip:200@H:5060. A
    // target without a host goes to the account's proxy, with no port added.
    std::string ruri = turl->host ? strf("sip:%s@%s:%s", text_or_empty(turl->username), turl->host, port)
                                  : strf("sip:%s@%s", text_or_empty(turl->username), text_or_empty(a->s_proxy));
    if (set_request_uri(g.msg, ruri) != 0)
        return -1;
    osip_uri_set_transport_udp(g.msg->req_uri);
    {
        char *s = nullptr;
        osip_uri_to_str(g.msg->req_uri, &s);
        vlog("Request-url:%s", text_or_empty(s));
        osip_free(s);
    }

    // The number that the current call was started with goes before the account's first. It
    // supplies the From text and the CSeq.
    contact *num = l->current_call && l->current_call->contact ? l->current_call->contact : first_contact(a);
    if (!num) {
        vlog("alias not found!");
        return -1;
    }
    // Dialled digits, when set, stand in for the number as the user part of From and Contact for
    // this one INVITE.
    const char *fuser = !agent_empty(gs_dial_digits) ? gs_dial_digits : text_or_empty(num->number);
    const char *domain = text_or_empty(a->s_home_domain);
    if (from) {
        if (osip_from_clone(from, &g.msg->from) != 0)
            return -1;
    } else {
        std::string ftext;
        // The order decides. A forwarded caller ID is shown even when the call is anonymous. For
        // an anonymous call gi_pmode 1 hides only the display name and keeps the user; otherwise
        // the user becomes anonymous too.
        if (l->rpid && gi_cid_fw_mode)
            ftext = strf("\"%s\" <sip:%s@%s:%s>", l->rpid, l->rpid, domain, port);
        else if (anonymous)
            ftext = gi_pmode == 1 ? strf("Anonymous <sip:%s@%s>", fuser, domain)
                                  : strf("Anonymous <sip:anonymous@%s>", domain);
        else if (agent_empty(num->s_display_name))
            ftext = strf("sip:%s@%s:%s;user=phone", fuser, domain, port);
        else
            ftext = strf("\"%s\" <sip:%s@%s:%s;user=phone>", num->s_display_name, fuser, domain, port);
        vlog("%s", ftext.c_str());
        if (osip_message_set_from(g.msg, ftext.c_str()) != 0)
            return -1;
        add_tag(g.msg->from);
    }
    // A Call-ID given by the caller is kept, host included. Otherwise a random number at the
    // phone's address, without its port, makes a new one.
    if (call_id) {
        if (osip_call_id_clone(call_id, &g.msg->call_id) != 0)
            return -1;
    } else {
        osip_call_id_t *cid = nullptr;
        if (osip_call_id_init(&cid) != 0)
            return -1;
        osip_call_id_set_number(cid, osip_call_id_new_random());
        call_id_set_host(cid, ph);
        g.msg->call_id = cid;
    }
    set_cseq(g.msg, ++num->call_cseq, "INVITE");
    add_common(g.msg, ph, true);
    if (l->rpid) {
        std::string rpid = strf("\"%s\" <sip:%s@%s>;party=calling;screen=no;privacy=off", l->rpid, l->rpid, domain);
        osip_message_set_header(g.msg, "Remote-Party-ID", rpid.substr(0, 127).c_str());
    }
    // The Contact names the same user as a From with forwarded caller ID does. In the anonymous
    // case it still carries the real user, since the far end sends its later requests there.
    osip_message_set_contact(g.msg, contact_uri(l->rpid && gi_cid_fw_mode ? l->rpid : fuser, ph).c_str());
    osip_message_set_allow(g.msg, kAllow);
    set_route_by_alias(g.msg, a);
    add_mac_header(g.msg);
    // The digits serve one INVITE only. They are dropped at the very end, so a build that failed
    // earlier leaves them for the next try. fuser may point at them and must not be used after
    // this.
    if (gs_dial_digits) {
        free(gs_dial_digits);
        gs_dial_digits = nullptr;
    }
    *out = g.release();
    return 0;
}

// ---- re-INVITE ----

static int build_reinvite(osip_message_t **out, phone *ph, call *c, alias *a, line *rpid_line)
{
    *out = nullptr;
    if (!call_has_dialog(c, "current call is empty!", "dialog is empty"))
        return -1;
    msg_guard g;
    if (new_request(g, "INVITE") != 0) {
        vlog("sip message init error!");
        return -1;
    }
    if (!a) {
        vlog("alias not found!");
        return -1;
    }
    contact *num = c->contact ? c->contact : first_contact(a);
    // No account is passed, so the re-INVITE goes to the remote Contact whatever gi_ignore_contact
    // says. The account is needed only for the number and the home domain.
    if (request_fill_request_uri_from_dialog(nullptr, g.msg, c->dialog) != 0)
        return -1;
    osip_uri_set_transport_udp(g.msg->req_uri);
    if (dialog_headers(g.msg, c->dialog) != 0)
        return -1;
    // Taken after the dialog's headers were copied, so that a failure there does not use up a
    // CSeq.
    set_cseq(g.msg, cseq_reinvite_rule(c->dialog, num), "INVITE");
    add_common(g.msg, ph, false);
    const char *number = num ? text_or_empty(num->number) : "";
    if (rpid_line && rpid_line->rpid) {
        std::string rpid = strf("\"%s\"<sip:%s@%s>;party=calling;screen=no;privacy=off", rpid_line->rpid, number,
                                text_or_empty(a->s_home_domain));
        osip_message_set_header(g.msg, "Remote-Party-ID", rpid.substr(0, 127).c_str());
    }
    // The transport stands inside the angle brackets, which makes it a parameter of the URI and
    // not of the Contact header.
    osip_message_set_contact(g.msg, strf("<sip:%s@%s; transport=udp>", number, text_or_empty(ph->public_addr)).c_str());
    add_mac_header(g.msg);
    request_fill_route_from_dialog(g.msg, c->dialog);
    *out = g.release();
    return 0;
}

int build_reinvite_msg(osip_message_t **out, phone *ph, line *l, alias *a)
{
    // The line supplies both its current call and, when it has one, the caller ID text for
    // Remote-Party-ID.
    return build_reinvite(out, ph, l ? l->current_call : nullptr, a, l);
}

int build_reinvite_msg2(osip_message_t **out, phone *ph, call *c, alias *a)
{
    // For a call that is not reached through a line; without a line no Remote-Party-ID is added.
    return build_reinvite(out, ph, c, a, nullptr);
}

// ---- REFER ----

int build_refer_msg(osip_message_t **out, phone *ph, call *c, const char *refer_to, const char *target)
{
    *out = nullptr;
    if (!call_has_dialog(c, "call is empty!", "dialog is empty"))
        return -1;
    msg_guard g;
    if (new_request(g, "REFER") != 0) {
        vlog("refer message init error!");
        return -1;
    }
    // An explicit target replaces the address of the remote Contact in the Request-URI, and
    // further down the To as well. From and Call-ID still come from the dialog.
    if (target) {
        if (set_request_uri(g.msg, strf("sip:%s", target)) != 0)
            return -1;
        vlog("Request-url:%s", target);
    } else if (request_fill_request_uri_from_dialog(nullptr, g.msg, c->dialog) != 0) {
        return -1;
    }
    if (dialog_headers(g.msg, c->dialog) != 0)
        return -1;
    if (target) {
        osip_generic_param_t *tag = nullptr;
        // The tag is read from the dialog's own remote URI, not from the copy that is freed next,
        // so it stays valid. Putting it on the new To lets the far end still find the dialog.
        osip_to_get_tag(c->dialog->remote_uri, &tag);
        osip_to_free(g.msg->to);
        // Cleared at once, so that the guard does not free the same header again if the new To
        // cannot be set.
        g.msg->to = nullptr;
        const char *host = agent_empty(ph->home_domain) ? target : ph->home_domain;
        if (osip_message_set_to(g.msg, strf("sip:%s", host).c_str()) != 0)
            return -1;
        if (tag && tag->gvalue)
            osip_to_set_tag(g.msg->to, osip_strdup(tag->gvalue));
    }
    contact *num = c->contact;
    set_cseq(g.msg, cseq_bye_rule(c->dialog, num), "REFER");
    add_common(g.msg, ph, false);
    request_fill_route_from_dialog(g.msg, c->dialog);
    // The user is read back from the From, so this has to come after the dialog's headers were
    // copied.
    osip_message_set_contact(g.msg, contact_uri(from_user(g.msg), ph).c_str());
    osip_message_set_header(g.msg, "Refer-to", text_or_empty(refer_to));
    char *from_url = nullptr;
    if (g.msg->from && g.msg->from->url && osip_uri_to_str(g.msg->from->url, &from_url) == 0) {
        osip_message_set_header(g.msg, "Referred-by", from_url);
        // The header keeps its own copy of the text, so the serialised URI is freed here.
        osip_free(from_url);
    }
    set_route(g.msg, ph, nullptr);
    *out = g.release();
    return 0;
}

int build_refer_msg_with_auth(osip_message_t *sent, osip_message_t *answer, contact *num, call *c)
{
    if (!c || !c->dialog) {
        vlog("dialog is empty");
        return -1;
    }
    phone *ph = phone_of(c);
    msg_guard g;
    if (!ph || new_request(g, "REFER") != 0) {
        vlog("refer message init error!");
        return -1;
    }
    if (copy_sent_ids(g.msg, sent) != 0)
        return -1;
    // The repeat needs a higher CSeq than the challenged REFER, because a server treats an equal
    // one as the same request.
    set_cseq(g.msg, cseq_bye_rule(c->dialog, num), "REFER");
    osip_message_set_contact(g.msg, contact_uri(from_user(g.msg), ph).c_str());
    add_common(g.msg, ph, false);
    osip_header_t *h = nullptr;
    // Refer-To and Referred-By come from the request that was sent, so the transfer target needs
    // no second source. A header that was not there is left out.
    if (osip_message_header_get_byname(sent, "Refer-to", 0, &h) >= 0 && h)
        osip_message_set_header(g.msg, "Refer-To", text_or_empty(h->hvalue));
    h = nullptr;
    if (osip_message_header_get_byname(sent, "Referred-by", 0, &h) >= 0 && h)
        osip_message_set_header(g.msg, "Referred-By", text_or_empty(h->hvalue));
    osip_message_set_supported(g.msg, "replaces");
    // The credentials are those of the account that owns the number. Without a number, the call's
    // own account is used.
    alias *a = num ? reinterpret_cast<alias *>(obj_find_parent(&num->header, "alias")) : c->alias;
    if (add_challenge_answer(g.msg, answer, a, c, num) != 0)
        return -1;
    // Up to here the guard frees the message on failure; from the release on it belongs to the
    // transaction.
    return start_nict(ph, g.release(), nullptr);
}

// ---- BYE ----

int build_bye_msg(osip_message_t **out, phone *ph, call *c)
{
    *out = nullptr;
    msg_guard g;
    if (new_request(g, "BYE") != 0) {
        vlog("sip msg init error!");
        return -1;
    }
    if (!call_has_dialog(c, "call is null!", "dialog is null!"))
        return -1;
    // The account is needed for its proxy, which request_fill_request_uri_from_dialog uses when
    // the remote Contact is ignored.
    alias *a = line_alias(call_line(c));
    if (!a) {
        vlog("alias not found!");
        return -1;
    }
    request_fill_request_uri_from_dialog(a, g.msg, c->dialog);
    // A missing Request-URI shows that filling it failed, so this one test covers both cases.
    if (!g.msg->req_uri || dialog_headers(g.msg, c->dialog) != 0)
        return -1;
    set_cseq(g.msg, cseq_bye_rule(c->dialog, c->contact), "BYE");
    add_common(g.msg, ph, false);
    osip_message_set_content_length(g.msg, "0");
    request_fill_route_from_dialog(g.msg, c->dialog);
    osip_message_set_contact(g.msg, contact_uri(from_user(g.msg), ph).c_str());
    set_route(g.msg, ph, nullptr);
    *out = g.release();
    return 0;
}

int build_bye_msg_with_auth(osip_message_t *sent, osip_message_t *answer, alias *a)
{
    contact *num = get_contact_from_msg(answer, a);
    if (!num)
        return -1;
    // Cleared before the steps that can fail, so the account does not go on pointing at the
    // challenged transaction. start_nict sets it again only when the new one has started.
    a->bye_trans = nullptr;
    phone *ph = alias_phone(a);
    msg_guard g;
    if (!ph || new_request(g, "BYE") != 0) {
        vlog("sip msg init error!");
        return -1;
    }
    if (copy_sent_ids(g.msg, sent) != 0)
        return -1;
    // No dialog is at hand here, so the CSeq is counted on from the challenged request: 5 is
    // followed by 6.
    set_cseq(g.msg, atoi(sent->cseq->number) + 1, "BYE");
    add_common(g.msg, ph, false);
    osip_message_set_content_length(g.msg, "0");
    osip_message_set_contact(g.msg, contact_uri(from_user(g.msg), ph).c_str());
    set_route(g.msg, ph, nullptr);
    if (add_challenge_answer(g.msg, answer, a, nullptr, num) != 0)
        return -1;
    return start_nict(ph, g.release(), &a->bye_trans);
}

// ---- ACK ----

int build_ack_msg(osip_message_t **out, phone *ph, call *c)
{
    *out = nullptr;
    vlog("build ack");
    msg_guard g;
    if (new_request(g, "ACK") != 0) {
        vlog("sip message init error!");
        return -1;
    }
    if (!c || !c->dialog) {
        vlog("dialog is null!");
        return -1;
    }
    alias *a = line_alias(call_line(c));
    if (!a) {
        vlog("alias not found!");
        return -1;
    }
    // As for the BYE, the account lets the proxy stand in for the remote Contact, and the
    // Request-URI is tested instead of the result.
    request_fill_request_uri_from_dialog(a, g.msg, c->dialog);
    if (!g.msg->req_uri || dialog_headers(g.msg, c->dialog) != 0)
        return -1;
    // An ACK repeats the CSeq number of the INVITE it confirms and does not advance a counter.
    // With ack_cseq 3 and the dialog already at 4, the ACK says 3. Zero means that none was noted,
    // and the value is cleared because it is good for one ACK.
    set_cseq(g.msg, c->ack_cseq ? c->ack_cseq : c->dialog->local_cseq, "ACK");
    c->ack_cseq = 0;
    add_common(g.msg, ph, true);
    osip_message_set_content_length(g.msg, "0");
    request_fill_route_from_dialog(g.msg, c->dialog);
    // An ACK gets no response, so a proxy cannot challenge it. Credentials kept with the call are
    // therefore sent along from the start.
    if (c->proxy_auth_header) {
        osip_proxy_authorization_t *copy = nullptr;
        if (osip_proxy_authorization_clone(c->proxy_auth_header, &copy) == 0)
            osip_list_add(&g.msg->proxy_authorizations, copy, -1);
    }
    osip_message_set_contact(g.msg, contact_uri(from_user(g.msg), ph).c_str());
    *out = g.release();
    return 0;
}

// ---- CANCEL ----

int build_cancel_msg(osip_message_t **out, phone *ph, call *c)
{
    *out = nullptr;
    if (!c) {
        vlog("call not exist");
        return -1;
    }
    msg_guard g;
    if (new_request(g, "CANCEL") != 0) {
        vlog("sip message init error!");
        return -1;
    }
    osip_message_t *invite = nullptr;
    // The open transaction's request is the first choice. The INVITE kept for a transfer serves
    // when there is no transaction, or when the transaction holds no request.
    if (c->invite_trans)
        invite = c->invite_trans->orig_request;
    else if (!c->transfer_invite) {
        vlog("invite transaction is null!");
        return -1;
    }
    if (!invite)
        invite = c->transfer_invite;
    if (!invite) {
        vlog("Cannot find orig sip msg!");
        return -1;
    }
    osip_via_t *via = nullptr;
    osip_message_get_via(invite, 0, &via);
    if (!via) {
        vlog("something wrong!");
        return -1;
    }
    // To, From, Request-URI, Call-ID and the CSeq number must equal those of the INVITE, or the
    // far end cannot match the CANCEL to it. The To is the one that was sent, without a tag from a
    // later answer.
    if (osip_to_clone(invite->to, &g.msg->to) != 0 || osip_from_clone(invite->from, &g.msg->from) != 0 ||
        osip_uri_clone(invite->req_uri, &g.msg->req_uri) != 0 ||
        osip_call_id_clone(invite->call_id, &g.msg->call_id) != 0)
        return -1;
    set_cseq(g.msg, atoi(invite->cseq->number), "CANCEL");
    osip_message_set_max_forwards(g.msg, strf("%d", ph->max_forwards).c_str());
    osip_via_t *via_copy = nullptr;
    // Only the topmost Via is copied, branch included, because the branch ties the CANCEL to the
    // INVITE's transaction. That is why add_common is not used, and Max-Forwards and User-Agent
    // are set here by hand.
    if (osip_via_clone(via, &via_copy) != 0)
        return -1;
    osip_list_add(&g.msg->vias, via_copy, -1);
    osip_message_set_user_agent(g.msg, ph->user_agent ? ph->user_agent : kDefaultAgent);
    osip_message_set_content_length(g.msg, "0");
    int n = osip_list_size(&invite->routes);
    for (int i = 0; i < n; i++) {
        osip_route_t *copy = nullptr;
        if (osip_route_clone(static_cast<osip_route_t *>(osip_list_get(&invite->routes, i)), &copy) == 0)
            osip_list_add(&g.msg->routes, copy, -1);
    }
    // the same hop as the INVITE, also after a strict route was taken
    if (invite->application_data == &g_strict_routed)
        g.msg->application_data = &g_strict_routed;
    *out = g.release();
    return 0;
}

// ---- SUBSCRIBE ----

std::string http_date(time_t t)
{
    // The names are fixed English text, as SIP dates require; names taken from the locale could
    // differ. Time 0 gives Thu, 01 Jan 1970 00:00:00 GMT.
    static const char days[][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char months[][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tm;
    gmtime_r(&t, &tm);
    return strf("%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

static void add_subscription_headers(osip_message_t *msg, alias *a, const char *event)
{
    osip_message_set_header(msg, "Event", event);
    osip_message_set_expires(msg, strf("%d", a->subscribe_expires).c_str());
    osip_message_set_accept(msg, "application/simple-message-summary");
    osip_message_set_content_length(msg, "0");
}

int build_subscribe_msg(osip_message_t **out, alias *a, const char *event)
{
    *out = nullptr;
    phone *ph = alias_phone(a);
    contact *num = first_contact(a);
    msg_guard g;
    const char *server = outside_start(g, "SUBSCRIBE", a, num, ph);
    if (!server)
        return -1;
    if (set_request_uri(g.msg, strf("sip:%s@%s", text_or_empty(num->number), server)) != 0)
        return -1;
    // To and From are both the account's own identity: it subscribes to its own message state.
    std::string id = own_identity(a, num);
    if (set_to_from_text(g.msg, id, id, false) != 0)
        return -1;
    // The To has a tag only when one is kept from an earlier answer. Without it the request starts
    // a new subscription. Both tags are cut to 32 characters.
    if (a->sub_tag)
        osip_to_set_tag(g.msg->to, osip_strdup(std::string(a->sub_tag).substr(0, 32).c_str()));
    // The From tag is made once and kept with the account, so that later SUBSCRIBEs carry the same
    // tag and belong to the same subscription.
    if (!a->sub_from_tag) {
        char *t = osip_call_id_new_random();
        agent_set_text(&a->sub_from_tag, t);
        osip_free(t);
    }
    osip_from_set_tag(g.msg->from, osip_strdup(std::string(a->sub_from_tag).substr(0, 32).c_str()));
    osip_message_set_date(g.msg, http_date(time(nullptr)).c_str());
    set_number_call_id(g.msg, num, ph);
    set_cseq(g.msg, ++num->reg_cseq, "SUBSCRIBE");
    add_common(g.msg, ph, false);
    osip_message_set_contact(g.msg, contact_uri(num->number, ph).c_str());
    add_subscription_headers(g.msg, a, event);
    set_route_by_alias(g.msg, a);
    *out = g.release();
    return 0;
}

int build_subscribe_msg_with_auth(osip_message_t *sent, osip_message_t *answer, alias *a)
{
    phone *ph = alias_phone(a);
    contact *num = first_contact(a);
    msg_guard g;
    if (!ph || !num || new_request(g, "SUBSCRIBE") != 0) {
        vlog("sip message init error!");
        return -1;
    }
    // The copy brings both tags along, so the stored ones are not needed here.
    if (copy_sent_ids(g.msg, sent) != 0)
        return -1;
    set_cseq(g.msg, ++num->reg_cseq, "SUBSCRIBE");
    add_common(g.msg, ph, false);
    osip_message_set_contact(g.msg, contact_uri(num->number, ph).c_str());
    add_subscription_headers(g.msg, a, "message-summary");
    set_route_by_alias(g.msg, a);
    if (add_challenge_answer(g.msg, answer, a, nullptr, num) != 0)
        return -1;
    // The account's sub_trans now points at the repeat. It keeps its previous value when the
    // transaction cannot be started.
    return start_nict(ph, g.release(), &a->sub_trans);
}

// ---- MESSAGE and NOTIFY outside a dialog ----

static int build_outside_request(msg_guard &g, const char *method, alias *a, contact *num, const char *user,
                                 bool to_is_own)
{
    // The Request-URI names the user at the server. The To is either that user, for a MESSAGE, or
    // the account itself, for a NOTIFY. Each request gets a new From tag, as it belongs to no
    // dialog.
    phone *ph = alias_phone(a);
    const char *server = outside_start(g, method, a, num, ph);
    if (!server)
        return -1;
    if (set_request_uri(g.msg, strf("sip:%s@%s", text_or_empty(user), server)) != 0)
        return -1;
    std::string id = own_identity(a, num);
    std::string to = to_is_own ? id : strf("sip:%s@%s", text_or_empty(user), identity_host(a));
    if (set_to_from_text(g.msg, to, id, true) != 0)
        return -1;
    set_number_call_id(g.msg, num, ph);
    set_cseq(g.msg, ++num->reg_cseq, method);
    add_common(g.msg, ph, false);
    osip_message_set_contact(g.msg, contact_uri(num->number, ph).c_str());
    set_route_by_alias(g.msg, a);
    return 0;
}

int build_message_msg(osip_message_t **out, alias *a, contact *num, const char *user, const char *text)
{
    *out = nullptr;
    msg_guard g;
    if (build_outside_request(g, "MESSAGE", a, num ? num : first_contact(a), user, false) != 0)
        return -1;
    std::string body = text_or_empty(text);
    // At most 1023 bytes of text are sent: of 2000, the first 1023. The cut comes before
    // Content-Length is set, so the length matches what is sent.
    if (body.size() > 1023)
        body.resize(1023);
    osip_message_set_content_type(g.msg, "text/plain");
    osip_message_set_body(g.msg, body.data(), body.size());
    osip_message_set_content_length(g.msg, strf("%zu", body.size()).c_str());
    *out = g.release();
    return 0;
}

int build_notify_msg2(osip_message_t **out, alias *a, contact *num, const char *user, const char *event,
                      const char *content_type, const char *body)
{
    *out = nullptr;
    msg_guard g;
    // Without a number the account's first is used. If it has none either, outside_start logs the
    // error and the build fails.
    if (build_outside_request(g, "NOTIFY", a, num ? num : first_contact(a), user, true) != 0)
        return -1;
    osip_message_set_header(g.msg, "Event", text_or_empty(event));
    put_body(g.msg, content_type, body);
    *out = g.release();
    return 0;
}

// ---- NOTIFY inside a dialog ----

int build_notify_msg(osip_message_t **out, phone *ph, call *c, const char *event, const char *state,
                     const char *body)
{
    *out = nullptr;
    msg_guard g;
    if (dialog_start(g, "NOTIFY", c) != 0)
        return -1;
    // By the NOTIFY rule the number's counter is set to the dialog's value when the dialog has its
    // own count.
    set_cseq(g.msg, cseq_notify_rule(c->dialog, c->contact), "NOTIFY");
    add_common(g.msg, ph, false);
    request_fill_route_from_dialog(g.msg, c->dialog);
    osip_message_set_contact(g.msg, contact_uri(from_user(g.msg), ph).c_str());
    osip_message_set_header(g.msg, "Event", text_or_empty(event));
    osip_message_set_header(g.msg, "Subscription-State", text_or_empty(state));
    // The body is a piece of a SIP message, the form in which the progress of a REFER is reported
    // to the side that asked for it.
    put_body(g.msg, "message/sipfrag", body);
    set_route(g.msg, ph, nullptr);
    *out = g.release();
    return 0;
}

// ---- INFO ----

int build_info_msg(osip_message_t **out, line *l, const char *content_type)
{
    *out = nullptr;
    phone *ph = phone_of(l);
    call *c = l ? l->current_call : nullptr;
    msg_guard g;
    // dialog_start also rejects a null call, so c can be used freely afterwards.
    if (!ph || dialog_start(g, "INFO", c) != 0)
        return -1;
    add_common(g.msg, ph, false);
    if (!g.msg->from->url) {
        vlog("no uri in msg");
        return -1;
    }
    const char *user = g.msg->from->url->username;
    if (!user) {
        vlog("user name not found!");
        return -1;
    }
    group *grp = agent_group(l);
    // The account is looked up by the user of the dialog's From, which is the identity the call
    // was made with. The line's current account is only the fallback, since it may have changed
    // during the call.
    alias *a = static_cast<alias *>(klist_search_ex(&grp->aliases, const_cast<char *>(user), alias_cmp));
    if (!a)
        a = l->current_alias;
    if (!a) {
        vlog("alias not found!");
        return -1;
    }
    contact *num = c->contact ? c->contact : first_contact(a);
    osip_message_set_contact(g.msg, contact_uri(num ? num->number : "", ph).c_str());
    set_cseq(g.msg, cseq_reinvite_rule(c->dialog, num), "INFO");
    // The body and its length are not set here; the caller adds them after the build. Key presses
    // are the default type.
    osip_message_set_content_type(g.msg, content_type ? content_type : "application/dtmf-relay");
    request_fill_route_from_dialog(g.msg, c->dialog);
    set_route(g.msg, ph, nullptr);
    *out = g.release();
    return 0;
}

// ---- OPTIONS ----

int build_options_msg(osip_message_t **out, alias *a, contact *num)
{
    *out = nullptr;
    phone *ph = alias_phone(a);
    msg_guard g;
    const char *server = outside_start(g, "OPTIONS", a, num, ph);
    if (!server)
        return -1;
    // For a link test the server itself is asked, so the Request-URI has no user part. Otherwise
    // the request goes to the account's own number at that server.
    std::string ruri = gi_link_test ? strf("sip:%s", server) : strf("sip:%s@%s", text_or_empty(num->number), server);
    if (set_request_uri(g.msg, ruri) != 0)
        return -1;
    std::string id = own_identity(a, num);
    if (set_to_from_text(g.msg, id, id, true) != 0)
        return -1;
    set_number_call_id(g.msg, num, ph);
    set_cseq(g.msg, ++num->reg_cseq, "OPTIONS");
    add_common(g.msg, ph, false);
    osip_message_set_contact(g.msg, contact_uri(num->number, ph).c_str());
    set_route_by_alias(g.msg, a);
    *out = g.release();
    return 0;
}
