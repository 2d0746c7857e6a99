// Answers to received requests, the Contact and outbound-proxy Route
// helpers, and digest credentials.
#include "sipmsg/sipmsg.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include <sys/random.h>

#include "agent/agent.h"
#include "agent/alias.h"
#include "calls/call.h"
#include "runtime/digest.h"
#include "md5.h"
#include "calls/line.h"
#include "agent/phone.h"

namespace {

// Builds answers to received requests and the credentials for challenged ones. An answer starts in
// answer_base, which copies the identifying and routing headers of the request; the public
// builders add a Contact or Route and release the message from its guard. Routes come from the
// account whose number equals a user name. For a challenge, make_credentials produces the header
// text, and add_auth parses it into the message and may cache a copy on the call or number. The
// nonce and its use count live on the number, so requests answering the same nonce share one
// counter.
struct reason_row {
    int32_t code;
    const char *phrase;
};

// get_reason scans until it meets a null phrase, so the last row must stay last and new codes go
// above it.
const reason_row g_reason_map[] = {
    {100, "Trying"},
    {180, "Ringing"},
    {183, "Ringing"},
    {200, "OK"},
    {202, "Accepted"},
    {302, "Moved Temporarily"},
    {400, "Bad Request"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {408, "Request Timeout"},
    {480, "Temporarily Unavailable"},
    {481, "Call/Transaction Does Not Exist"},
    {486, "Busy Here"},
    {487, "Request Terminated"},
    {606, "Not Acceptable"},
    {0, nullptr},
};

const char kDefaultAgent[] = "ZOQ SIP";

// Hexadecimal MD5 of a message body (qop auth-int).
void digest_entity_hash(const char *body, size_t len, HASHHEX out)
{
    // The hex form takes 32 characters and a terminator, so `out` needs room for 33.
    HASH digest;
    MD5(body, static_cast<uint32_t>(len), digest);
    CvtHex(digest, out);
}

// Owns a message under construction: any early return frees it. release() empties the guard, so
// the destructor then leaves the message to the caller.
struct msg_guard {
    osip_message_t *msg = nullptr;
    ~msg_guard() { if (msg) osip_message_free(msg); }
    osip_message_t *release() { return std::exchange(msg, nullptr); }
};

// The answer's start line and the headers copied from the request
int answer_base(msg_guard &g, osip_message_t *request, int status, const char *agent)
{
    if (osip_message_init(&g.msg) != 0) {
        // Clears the pointer so that the guard does not free anything after a failed init.
        g.msg = nullptr;
        vlog("sip message init error!");
        return -1;
    }
    // osip keeps the version and reason pointers and frees them with the message, so both must be
    // heap copies from osip_strdup, never literals or the table's text.
    osip_message_set_version(g.msg, osip_strdup("SIP/2.0"));
    osip_message_set_status_code(g.msg, status);
    osip_message_set_reason_phrase(g.msg, osip_strdup(get_reason(status)));
    // A header the request lacks is skipped, but a failed clone fails the whole answer: the sender
    // matches an answer to its request by these fields.
    if ((request->to && osip_to_clone(request->to, &g.msg->to) != 0) ||
        (request->from && osip_from_clone(request->from, &g.msg->from) != 0) ||
        (request->call_id && osip_call_id_clone(request->call_id, &g.msg->call_id) != 0) ||
        (request->cseq && osip_cseq_clone(request->cseq, &g.msg->cseq) != 0)) {
        vlog("sip message init error!");
        return -1;
    }
    vias_copy(request, g.msg);
    // The default name applies for a null agent only; an empty string is passed on as it is.
    osip_message_set_user_agent(g.msg, agent ? agent : kDefaultAgent);
    osip_message_set_content_length(g.msg, "0");
    record_routes_copy(request, g.msg);
    return 0;
}

// The account of the first group that has a number equal to `user`
alias *alias_by_user(phone *ph, const char *user)
{
    if (!ph || agent_empty(user))
        return nullptr;
    // Two searches with the same key: the first finds the group that holds the number, the second
    // the account inside it. For "1001" a group with accounts 1000 and 1001 is found first, then
    // its account 1001.
    group *g = static_cast<group *>(klist_search_ex(&ph->groups, const_cast<char *>(user), group_search_by_alias));
    if (!g)
        return nullptr;
    return static_cast<alias *>(klist_search_ex(&g->aliases, const_cast<char *>(user), alias_cmp));
}

int route_for_user(osip_message_t *msg, phone *ph, const char *user)
{
    alias *a = alias_by_user(ph, user);
    // An account without a proxy counts as no match, which lets set_route go on to its next
    // candidate name.
    if (!a || agent_empty(a->s_outbound_proxy))
        return -1;
    if (set_route_by_alias(msg, a) != 0)
        return -1;
    vlog("ls_user_name:%s", user);
    return 0;
}

const char *uri_user(osip_uri_t *uri)
{
    return uri ? uri->username : nullptr;
}

// Random cnonce from the system's strong source: 16 lowercase hex digits.
std::string make_cnonce()
{
    unsigned char bytes[8];
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked; `got` makes the next round continue behind
    // those already filled.
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n <= 0)
            continue;
        got += static_cast<size_t>(n);
    }
    std::string out;
    // The two-digit format keeps leading zeros, so byte 10 gives "0a" and the length does not
    // vary.
    for (unsigned char b : bytes)
        out += strf("%02x", b);
    return out;
}

// The qop of the answer: the first entry of the challenge's list decides,
// taken whole ("authxyz" is not "auth").
std::string qop_of(const char *options)
{
    if (agent_empty(options))
        return "";
    const char *p = options;
    while (*p == ' ' || *p == '\t')
        ++p;
    // Measures the first entry up to a comma or blank: "auth-int,auth" gives n = 8 and "auth-int",
    // while "auth,auth-int" gives n = 4 and "auth".
    size_t n = strcspn(p, ", \t");
    if (n == 8 && strncasecmp(p, "auth-int", 8) == 0)
        return "auth-int";
    if (n == 4 && strncasecmp(p, "auth", 4) == 0)
        return "auth";
    // An empty result makes make_credentials leave out qop, cnonce and nc altogether.
    return "";
}

// A quoted-string of `text`: backslash before every '"' and '\'.
std::string quoted(const char *text)
{
    // The reverse of unq: the three characters a"b become "a\"b" with the outer quotes included.
    std::string out = "\"";
    for (const char *p = text; *p; ++p) {
        if (*p == '"' || *p == '\\')
            out += '\\';
        out += *p;
    }
    out += '"';
    return out;
}

// Holds the heap string of unq for one scope. It must not be copied, since both objects would free
// the same pointer.
struct unq_text {
    char *p;
    explicit unq_text(const char *t) : p(unq(t)) {}
    ~unq_text() { free(p); }
    const char *c_str() const { return p; }
};

} // namespace

const char *get_reason(int status)
{
    for (const reason_row *r = g_reason_map; r->phrase; r++)
        if (r->code == status)
            return r->phrase;
    return "Unknown";
}

int vias_copy(osip_message_t *request, osip_message_t *answer)
{
    int n = osip_list_size(&request->vias);
    for (int i = 0; i < n; i++) {
        osip_via_t *copy = nullptr;
        if (osip_via_clone(static_cast<osip_via_t *>(osip_list_get(&request->vias, i)), &copy) != 0)
            return -1;
        // Position -1 appends, which keeps the order of the request. Via order matters because the
        // answer travels back along that list from the top.
        osip_list_add(&answer->vias, copy, -1);
    }
    return 0;
}

int record_routes_copy(osip_message_t *request, osip_message_t *answer)
{
    int n = osip_list_size(&request->record_routes);
    for (int i = 0; i < n; i++) {
        osip_record_route_t *copy = nullptr;
        if (osip_record_route_clone(static_cast<osip_record_route_t *>(osip_list_get(&request->record_routes, i)),
                                    &copy) != 0)
            return -1;
        // The list now owns the copy. Order is kept here too, as the receiver derives the route
        // set of the dialog from it.
        osip_list_add(&answer->record_routes, copy, -1);
    }
    return 0;
}

int build_response_msg(osip_message_t **out, osip_message_t *request, phone *ph, int status)
{
    *out = nullptr;
    vlog("build response msg !!!!!!!!!!!!!!!!!!");
    msg_guard g;
    if (!request || answer_base(g, request, status, ph ? ph->user_agent : nullptr) != 0)
        return -1;
    // A Route is optional: without a matching account or proxy the failure is only logged and the
    // answer is still handed out.
    if (set_route2(g.msg, ph, request) != 0)
        vlog("set route fail!");
    *out = g.release();
    return 0;
}

int build_3xx_msg(osip_message_t **out, osip_message_t *request, alias *a, int status)
{
    *out = nullptr;
    phone *ph = a ? phone_of(a) : nullptr;
    msg_guard g;
    // The null checks stand before answer_base so that it never sees a null request, and a null
    // account fails before any message is made.
    if (!request || !a || answer_base(g, request, status, ph ? ph->user_agent : nullptr) != 0)
        return -1;
    // With s_forward_number 2002 and s_server pbx the Contact reads <sip:2002@pbx>; a null field
    // leaves its place empty.
    osip_message_set_contact(g.msg, strf("<sip:%s@%s>", a->s_forward_number ? a->s_forward_number : "",
                                         a->s_server ? a->s_server : "").c_str());
    // The result is not checked, because an account without an outbound proxy still gets its
    // redirect answer.
    set_route_by_alias(g.msg, a);
    *out = g.release();
    return 0;
}

// ---- Contact and Route ----

int set_contact_by_alias(osip_message_t *msg, alias *a)
{
    phone *ph = phone_of(a);
    // Without a current contact, or one without a number, the user part stays empty and the call
    // still returns 0.
    const char *number = a->cur_contact && a->cur_contact->number ? a->cur_contact->number : "";
    osip_message_set_contact(msg, strf("<sip:%s@%s>", number, ph && ph->public_addr ? ph->public_addr : "").c_str());
    return 0;
}

int set_contact(osip_message_t *msg, group *g)
{
    // The first account of the group stands for the whole group; an empty or null group gives -1
    // without touching the message.
    alias *a = g ? static_cast<alias *>(klist_first(&g->aliases)) : nullptr;
    if (!a)
        return -1;
    return set_contact_by_alias(msg, a);
}

int set_route_by_alias(osip_message_t *msg, alias *a)
{
    if (!a) {
        vlog("apst_alias is NULL");
        return -1;
    }
    if (!a->s_outbound_proxy) {
        vlog("apst_alias->s_outbound_proxy is NULL");
        return -1;
    }
    // An empty proxy fails like a missing one, but without a log line.
    if (!*a->s_outbound_proxy)
        return -1;
    osip_route_t *route = nullptr;
    // The lr parameter marks the proxy as a loose router, so the Request-URI keeps the real target
    // and the proxy is named in the Route alone. For s_outbound_proxy "proxy:5060" the text is
    // <sip:proxy:5060;lr>.
    if (osip_route_init(&route) != 0 ||
        osip_route_parse(route, strf("<sip:%s;lr>", a->s_outbound_proxy).c_str()) != 0) {
        osip_route_free(route);
        vlog("sip route init error!");
        return -1;
    }
    // Position 0 puts the proxy ahead of any Route already present, making it the first hop. The
    // list owns the route from here on.
    osip_list_add(&msg->routes, route, 0);
    return 0;
}

int set_route(osip_message_t *msg, phone *ph, osip_message_t *request)
{
    // The From user is tried first; a missing From, an unknown user or an account without a proxy
    // leads on to the Request-URI.
    osip_from_t *from = osip_message_get_from(msg);
    if (from && route_for_user(msg, ph, uri_user(from->url)) == 0)
        return 0;
    if (request)
        return route_for_user(msg, ph, uri_user(request->req_uri));
    return -1;
}

int set_route2(osip_message_t *msg, phone *ph, osip_message_t *request)
{
    return request ? route_for_user(msg, ph, uri_user(request->req_uri)) : -1;
}

// ---- digest credentials ----

char *unq(const char *text)
{
    // Null becomes an empty string, so callers can read the result of an absent parameter without
    // a check of their own.
    if (!text)
        return strdup("");
    const char *open = strchr(text, '"');
    // Tokens without quotes, such as MD5 for the algorithm, come back unchanged.
    if (!open)
        return strdup(text);
    // A quoted-string: up to the first '"' not escaped by a backslash, each
    // backslash standing for the character after it.
    std::string out;
    // Text before the first quote and after the closing one is dropped, and a missing closing
    // quote means reading to the end. The input "a\"b" with its outer quotes gives a"b. A lone
    // backslash at the very end is kept.
    for (const char *p = open + 1; *p && *p != '"'; ++p) {
        if (*p == '\\' && p[1])
            ++p;
        out += *p;
    }
    return strdup(out.c_str());
}

namespace {

// The comparison is case-sensitive, as SIP method names are.
bool call_request(const char *method)
{
    return strcmp(method, "INVITE") == 0 || strcmp(method, "BYE") == 0 || strcmp(method, "REFER") == 0;
}

// The credentials value; the digest URI is "sip:" and the account's server,
// or with `uri_from_to` the Request-URI as written for INVITE, BYE and
// REFER, the user and host of the To for the others.
int make_credentials(osip_www_authenticate_t *challenge, osip_message_t *msg, alias *a, bool uri_from_to,
                     contact *num, char **value)
{
    *value = nullptr;
    if (!challenge)
        return -1;
    // Only a Digest challenge with a nonce can be answered.
    const char *scheme = osip_www_authenticate_get_auth_type(challenge);
    const char *given_nonce = osip_www_authenticate_get_nonce(challenge);
    // Checked before anything is computed, so a refused challenge leaves the number's nonce and
    // count untouched.
    if (!scheme || strcasecmp(scheme, "Digest") != 0 || agent_empty(given_nonce)) {
        vlog("challenge %s%s cannot be answered", scheme ? scheme : "(none)",
             agent_empty(given_nonce) ? " without a nonce" : "");
        return -1;
    }
    // The digest is computed over the bare values without quotes or escapes; quoted() puts them
    // back when the header is written.
    unq_text algorithm(osip_www_authenticate_get_algorithm(challenge));
    unq_text qop_options(osip_www_authenticate_get_qop_options(challenge));
    unq_text nonce(osip_www_authenticate_get_nonce(challenge));
    unq_text opaque(osip_www_authenticate_get_opaque(challenge));
    unq_text realm(osip_www_authenticate_get_realm(challenge));
    std::string qop = qop_of(qop_options.c_str());
    // A missing number, login or password does not fail: the digest is computed with empty text in
    // its place.
    const char *user = num && num->s_login ? num->s_login : "";
    const char *password = num && num->s_passwd ? num->s_passwd : "";
    const char *method = msg->sip_method ? msg->sip_method : "";
    std::string uri;
    if (!uri_from_to) {
        // This form does not look at the message: with s_server "pbx" the digest URI is "sip:pbx"
        // for any method.
        uri = strf("sip:%s", a && a->s_server ? a->s_server : "");
    } else if (char *ruri = nullptr; call_request(method) && msg->req_uri &&
                                     osip_uri_to_str(msg->req_uri, &ruri) == 0 && ruri) {
        // Requests of calls: the Request-URI as the request writes it.
        uri = ruri;
        // osip_uri_to_str allocates the text with osip's allocator, so it goes back through
        // osip_free once `uri` holds a copy.
        osip_free(ruri);
    } else {
        // Also reached by a call request whose Request-URI is missing or cannot be written out. A
        // To with user 1001 and host pbx gives "sip:1001@pbx".
        osip_uri_t *to = msg->to ? msg->to->url : nullptr;
        uri = strf("sip:%s@%s", to && to->username ? to->username : "", to && to->host ? to->host : "");
    }
    // Both stay empty without a qop; the older digest form uses neither.
    std::string cnonce, nc;
    char entity[33] = "";
    if (!qop.empty()) {
        cnonce = make_cnonce();
        // The count runs per nonce: a new nonce starts again at 1.
        uint32_t count = 1;
        // Without a number there is nowhere to keep a count, so it stays 1. With one, two requests
        // under the same nonce get 1 and 2, and a third under another nonce gets 1.
        if (num) {
            if (!num->nonce || strcmp(num->nonce, nonce.c_str()) != 0) {
                agent_set_text(&num->nonce, nonce.c_str());
                num->nonce_count = 0;
            }
            count = ++num->nonce_count;
        }
        // nc must be exactly eight hex digits: count 1 gives 00000001 and count 10 gives 0000000a.
        nc = strf("%08x", count);
        if (qop == "auth-int") {
            // Only the first body enters the hash; a message without one is hashed as zero bytes.
            osip_body_t *body = static_cast<osip_body_t *>(osip_list_get(&msg->bodies, 0));
            digest_entity_hash(body && body->body ? body->body : "", body ? body->length : 0, entity);
        }
    }
    char ha1[33], response[33];
    // HA1 has to come first because the response is computed from it. The nonce, nc, cnonce, qop
    // and URI used here must equal those written to the header below, or the server computes a
    // different response.
    DigestCalcHA1(algorithm.c_str(), user, realm.c_str(), password, nonce.c_str(), cnonce.c_str(), ha1);
    DigestCalcResponse(ha1, nonce.c_str(), nc.c_str(), cnonce.c_str(), qop.c_str(), method, uri.c_str(), entity,
                       response);
    vlog("response computed for %s (not shown)", method);

    osip_authorization_t *auth = nullptr;
    if (osip_authorization_init(&auth) != 0)
        return -1;
    // The setters keep the pointers they get, so each value is an osip_strdup copy that
    // osip_authorization_free releases.
    osip_authorization_set_auth_type(auth, osip_strdup("Digest"));
    osip_authorization_set_username(auth, osip_strdup(quoted(user).c_str()));
    osip_authorization_set_realm(auth, osip_strdup(quoted(realm.c_str()).c_str()));
    osip_authorization_set_nonce(auth, osip_strdup(quoted(nonce.c_str()).c_str()));
    osip_authorization_set_uri(auth, osip_strdup(quoted(uri.c_str()).c_str()));
    osip_authorization_set_response(auth, osip_strdup(strf("\"%s\"", response).c_str()));
    // Algorithm, qop and nc are written without quotes, the other values with them. Algorithm and
    // opaque are echoed only when the challenge gave a non-empty one.
    if (*algorithm.c_str())
        osip_authorization_set_algorithm(auth, osip_strdup(algorithm.c_str()));
    if (!qop.empty()) {
        osip_authorization_set_message_qop(auth, osip_strdup(qop.c_str()));
        osip_authorization_set_cnonce(auth, osip_strdup(strf("\"%s\"", cnonce.c_str()).c_str()));
        osip_authorization_set_nonce_count(auth, osip_strdup(nc.c_str()));
    }
    if (*opaque.c_str())
        osip_authorization_set_opaque(auth, osip_strdup(quoted(opaque.c_str()).c_str()));
    // The text in `value` belongs to the caller and is released with osip_free; the header object
    // is needed only to produce it.
    int rc = osip_authorization_to_str(auth, value);
    osip_authorization_free(auth);
    return rc == 0 ? 0 : -1;
}

} // namespace

int create_auth(osip_www_authenticate_t *challenge, osip_message_t *msg, alias *a, call *c, contact *num,
                char **value)
{
    // A call switches the digest URI to the one of the request; without a call the account's
    // server is used.
    return make_credentials(challenge, msg, a, c != nullptr, num, value);
}

namespace {

// Puts the credentials first in `list`; returns the header put there.
osip_authorization_t *put_first(osip_list_t *list, const char *value)
{
    osip_authorization_t *auth = nullptr;
    if (osip_authorization_init(&auth) != 0)
        return nullptr;
    // Parsing the text gives the list a header of its own, independent of the string, which the
    // caller can free right away.
    if (osip_authorization_parse(auth, value) != 0) {
        osip_authorization_free(auth);
        return nullptr;
    }
    // The list owns the header now; the returned pointer is only borrowed and must not be freed.
    osip_list_add(list, auth, 0);
    return auth;
}

// Adds credentials for `challenge`; with `keep` a copy is cached on the
// call, else on the number.
int add_auth(osip_message_t *msg, alias *a, call *c, contact *num, osip_www_authenticate_t *challenge,
             bool proxy, bool keep, bool uri_from_to = false)
{
    char *value = nullptr;
    // A call forces the digest URI of the request even when `uri_from_to` is false, just as in
    // create_auth.
    if (make_credentials(challenge, msg, a, uri_from_to || c, num, &value) != 0) {
        vlog("create auth error!");
        return -1;
    }
    osip_authorization_t *put = put_first(proxy ? &msg->proxy_authorizations : &msg->authorizations, value);
    osip_free(value);
    if (!put)
        return -1;
    if (!keep)
        return 0;
    osip_authorization_t *copy = nullptr;
    // A failed copy is no error, since the message already carries its credentials; only the cache
    // keeps its former value.
    if (osip_authorization_clone(put, &copy) != 0)
        return 0;
    osip_authorization_t **slot = nullptr;
    // The call takes precedence: when both are given, the number's cached header is not changed.
    if (c)
        slot = proxy ? &c->proxy_auth_header : &c->auth_header;
    else if (num)
        slot = proxy ? &num->proxy_authorization : &num->www_authorization;
    // With neither a call nor a number there is no place for the copy, so it is released here.
    if (!slot) {
        osip_authorization_free(copy);
        return 0;
    }
    // The slot owns its header, so the former one is freed before the new one replaces it.
    if (*slot)
        osip_authorization_free(*slot);
    *slot = copy;
    return 0;
}

} // namespace

int add_www_auth(osip_message_t *msg, alias *a, call *c, contact *num, osip_www_authenticate_t *challenge)
{
    return add_auth(msg, a, c, num, challenge, false, true);
}

int add_proxy_auth(osip_message_t *msg, alias *a, call *c, contact *num, osip_proxy_authenticate_t *challenge)
{
    return add_auth(msg, a, c, num, challenge, true, true);
}

// Leaves the cached headers alone, but the nonce count on the number still advances when the
// challenge has a qop.
int add_www_auth2(osip_message_t *msg, alias *a, call *c, contact *num, osip_www_authenticate_t *challenge)
{
    return add_auth(msg, a, c, num, challenge, false, false);
}

int add_proxy_auth2(osip_message_t *msg, alias *a, call *c, contact *num, osip_proxy_authenticate_t *challenge)
{
    return add_auth(msg, a, c, num, challenge, true, false);
}

int add_challenge_answer(osip_message_t *msg, osip_message_t *answer, alias *a, call *c, contact *num)
{
    osip_proxy_authenticate_t *pa = nullptr;
    osip_www_authenticate_t *wa = nullptr;
    // Index 0 takes the first challenge of each kind; a kind the answer lacks leaves its pointer
    // null and is skipped.
    osip_message_get_proxy_authenticate(answer, 0, &pa);
    osip_message_get_www_authenticate(answer, 0, &wa);
    // Each challenge of the answer gets its own header.
    if (pa && add_auth(msg, a, c, num, pa, true, false, true) != 0) {
        vlog("add proxy auth error!");
        return -1;
    }
    // A failure here returns -1 although proxy credentials may already be in the message, so the
    // caller should discard it rather than send it.
    if (wa && add_auth(msg, a, c, num, wa, false, false, true) != 0) {
        vlog("add www auth error!");
        return -1;
    }
    return 0;
}

// ---- dialog ----

int sipmsg_dialog_update_tag_as_uac(osip_dialog_t *dlg, osip_message_t *answer)
{
    osip_generic_param_t *tag = nullptr;
    if (!answer->to || osip_to_get_tag(answer->to, &tag) != 0 || !tag || !tag->gvalue) {
        vlog("no tag in msg!");
        return 0;
    }
    // The dialog owns its tag, so the old one is freed and the new one copied; the answer can then
    // be freed independently.
    osip_free(dlg->remote_tag);
    dlg->remote_tag = osip_strdup(tag->gvalue);
    // The tag is stored twice, in remote_tag and as a parameter of remote_uri. Both must change
    // together, or requests built from the URI would carry a different tag than the dialog.
    if (dlg->remote_uri) {
        osip_generic_param_t *old = nullptr;
        osip_to_get_tag(dlg->remote_uri, &old);
        if (old && old->gname && strcmp(old->gname, "tag") == 0) {
            vlog("find tag in dialog->remote_uri");
            // Replaces the value inside the existing parameter, because adding another would leave
            // two tags in the URI.
            osip_free(old->gvalue);
            old->gvalue = osip_strdup(tag->gvalue);
        } else {
            vlog("tag not found! insert one");
            osip_to_set_tag(dlg->remote_uri, osip_strdup(tag->gvalue));
        }
    }
    return 0;
}
