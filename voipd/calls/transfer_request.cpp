// The SIP side of call transfer: REFER both ways, the NOTIFY reports, the
// answers to a transfer call's INVITE and the BYE on a call a transfer
// holds.
#include "calls/transfer_request.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include <strings.h>

#include "agent/agent.h"
#include "agent/alias.h"
#include "agent/phone.h"
#include "calls/call.h"
#include "calls/challenge.h"
#include "calls/call_request.h"
#include "calls/call_sip.h"
#include "calls/line.h"
#include "calls/media.h"
#include "calls/transfer_session.h"
#include "sipmsg/sipmsg.h"
#include "runtime/sipext.h"

namespace {

bool method_is(osip_message_t *msg, const char *method)
{
    return msg && msg->sip_method && strcasecmp(msg->sip_method, method) == 0;
}

// A header by its full or compact name.
const char *header_value(osip_message_t *msg, const char *name, const char *compact)
{
    osip_header_t *h = nullptr;
    if (osip_message_header_get_byname(msg, name, 0, &h) >= 0 && h && h->hvalue)
        return h->hvalue;
    h = nullptr;
    if (compact && osip_message_header_get_byname(msg, compact, 0, &h) >= 0 && h && h->hvalue)
        return h->hvalue;
    return nullptr;
}

std::string trimmed(const char *text)
{
    std::string s = text ? text : "";
    // For text made only of blanks find_first_not_of returns npos; the min turns that into the
    // full length, so the string becomes empty.
    s.erase(0, std::min(s.size(), s.find_first_not_of(" \t")));
    while (!s.empty() && isspace(static_cast<unsigned char>(s.back())))
        s.pop_back();
    return s;
}

// The call's own account wins, then the one chosen on the line, then a registered one of the
// line's group. The result is null when the call has no line either.
alias *account_of(call *c)
{
    if (c->alias)
        return c->alias;
    line *l = call_get_line(c);
    return l ? (l->current_alias ? l->current_alias : get_registered_alias(agent_group(l))) : nullptr;
}

void drop_uri_headers(osip_uri_t *url, bool keep_replaces)
{
    // Walks from the end because removing an entry shifts those behind it. osip_list_remove only
    // unlinks the entry, so the header is freed separately.
    for (int i = osip_list_size(&url->url_headers) - 1; i >= 0; i--) {
        auto *h = static_cast<osip_uri_header_t *>(osip_list_get(&url->url_headers, i));
        if (keep_replaces && h->gname && strcasecmp(h->gname, "replaces") == 0)
            continue;
        osip_list_remove(&url->url_headers, i);
        osip_uri_header_free(h);
    }
}

// The status of a message/sipfrag body ("SIP/2.0 200 OK"); -1 unreadable.
int sipfrag_status(const char *body)
{
    if (!body || strncasecmp(body, "SIP/2.0 ", 8) != 0 || !isdigit(static_cast<unsigned char>(body[8])))
        return -1;
    // The prefix "SIP/2.0 " is 8 characters long, so the number starts at index 8: "SIP/2.0 200
    // OK" gives 200.
    return atoi(body + 8);
}

// The account keeps a pointer to its INVITE transaction; it is cleared once that transaction is
// finished, so nothing uses it afterwards.
void forget_inv_trans(phone *ph, osip_transaction_t *tr)
{
    if (alias *a = phone_search_alias_by_inv_transaction(ph, tr))
        a->inv_trans = nullptr;
}

// A challenge to the session's REFER is answered on the REFER's own dialog
// by the rules of challenge_resend (first hop, answers in a row, nonce).
bool answer_refer_challenge(phone *ph, ct_session *s, osip_transaction_t *tr, osip_message_t *answer)
{
    call *c = s->first_call;
    alias *a = c ? account_of(c) : nullptr;
    return a && challenge_resend(ph, tr, answer, a, c) != nullptr;
}

// Media is closed first because that step still needs the call object, which call_destroy ends.
void call_release(call *c)
{
    call_close_media(c);
    call_destroy(c);
}

} // namespace

std::string uri_escape_value(const std::string &text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Everything but letters, digits, '-' and '.' is written as % and two hex digits. The ';' and
    // '=' inside a Replaces value become %3B and %3D, so they cannot be read as part of the URI
    // around it.
    for (unsigned char ch : text) {
        if (isalnum(ch) || ch == '-' || ch == '.') {
            out += static_cast<char>(ch);
        } else {
            out += '%';
            out += hex[ch >> 4];
            out += hex[ch & 15];
        }
    }
    return out;
}

// Empty when the call has no dialog yet. The tags are named from the view of the party that will
// receive the Replaces: its own tag is this side's remote tag, hence to-tag takes remote_tag.
std::string call_replaces_value(const call *c)
{
    if (!c || !c->dialog || !c->dialog->call_id)
        return "";
    std::string value = strf("%s;to-tag=%s;from-tag=%s", c->dialog->call_id,
                             c->dialog->remote_tag ? c->dialog->remote_tag : "",
                             c->dialog->local_tag ? c->dialog->local_tag : "");
    vlog("replaces: %s", value.c_str());
    return uri_escape_value(value);
}

// Sends a REFER within the dialog of c. The replaces text is inserted as it is, so it must already
// be escaped, as call_replaces_value does. Returns 0 once the request has been started, not when
// it is accepted.
int phone_refer(phone *ph, call *c, const char *target, const char *replaces, const char *request_target)
{
    if (!ph || !c || !target)
        return -1;
    std::string text = trimmed(target);
    alias *a = account_of(c);
    osip_to_t *probe = nullptr;
    // Tells a complete address from a dialled number. The probe is used only for this test and
    // freed at once.
    bool is_to = osip_to_init(&probe) == 0 && osip_to_parse(probe, text.c_str()) == 0 && probe->url &&
                 probe->url->host;
    osip_to_free(probe);
    // With several servers or numbers configured, a dialled text may begin with '#' and a digit
    // from 1 to 9; these two characters are dropped, so "#1200" is referred to as "200". Full
    // addresses are left alone.
    if (!is_to && (gi_mul_svr || gi_mul_num) && text.size() > 2 && text[0] == '#' && text[1] >= '1' &&
        text[1] <= '9')
        text.erase(0, 2);
    osip_to_t *to = dial_target(text, a ? a->s_proxy : nullptr);
    if (!to)
        return -1;
    // Header parts of the target are removed so that the only one in Refer-To is the Replaces
    // added below.
    drop_uri_headers(to->url, false);
    char *uri = nullptr;
    int rc = osip_uri_to_str(to->url, &uri);
    osip_to_free(to);
    if (rc != 0 || !uri)
        return -1;
    std::string refer_to = std::string("<") + uri;
    osip_free(uri);
    // Replaces goes inside the angle brackets as a URI header, giving <sip:200@host?Replaces=...>.
    // Outside them it would be a parameter of Refer-To, not of the target.
    if (replaces && *replaces)
        refer_to += std::string("?Replaces=") + replaces;
    refer_to += ">";
    vlog("url=%s", refer_to.c_str());
    osip_message_t *msg = nullptr;
    if (build_refer_msg(&msg, ph, c, refer_to.c_str(), request_target) != 0) {
        vlog("build refer message error!");
        return -1;
    }
    call_add_authorization(c, msg);
    return call_start_in_dialog(ph, c, NICT, msg) ? 0 : -1;
}

// Calls the target of a received REFER and ties both calls together in a session. Returns 0 when
// the INVITE is out, -3 when the target is not a sip URI, which refer_process answers with 403,
// and -1 for other failures.
int phone_transfer_invite(phone *ph, line *l, const char *refer_to)
{
    if (!ph || !l || !l->current_call || !refer_to)
        return -1;
    osip_to_t *to = nullptr;
    if (osip_to_init(&to) != 0 || osip_to_parse(to, vsip_parser_text(refer_to).c_str()) != 0 || !to->url) {
        osip_to_free(to);
        // A target of another scheme may not even parse as a To value.
        return strncasecmp(trimmed(refer_to).c_str(), "<sip:", 5) == 0 ||
                       strncasecmp(trimmed(refer_to).c_str(), "sip:", 4) == 0
                   ? -1
                   : -3;
    }
    osip_uri_t *url = to->url;
    if (!url->scheme || strcasecmp(url->scheme, "sip") != 0 || !url->host) {
        bool sip = url->scheme && strcasecmp(url->scheme, "sip") == 0;
        osip_to_free(to);
        return sip ? -1 : -3;
    }
    // The far end names whom to call, never what else goes in the INVITE.
    drop_uri_headers(url, true);
    alias *a = l->current_alias ? l->current_alias : get_registered_alias(agent_group(l));
    if (!a) {
        osip_to_free(to);
        return -1;
    }
    // A URI such as sip:200 parses with "200" as host and no user. The host pointer is moved to
    // the user name, and the host gets a fresh copy of the registrar, so the two fields never
    // share one string.
    if (agent_empty(url->username)) {
        vlog("no host");
        url->username = url->host;
        url->host = agent_strdup(agent_empty(ph->registrar) ? "" : ph->registrar);
    }
    vlog("user = %s", url->username);
    vlog("host = %s", url->host);
    if (!agent_empty(a->s_proxy)) {
        // Whatever host the far end named, the call goes through the
        // account's proxy.
        std::string host;
        // 5060 is the standard SIP port.
        int port = 5060;
        split_host_port(a->s_proxy, host, port);
        osip_free(url->host);
        osip_free(url->port);
        url->host = agent_strdup(host.c_str());
        url->port = agent_strdup(std::to_string(port).c_str());
    }
    call *first = l->current_call;
    call *c = call_create(l);
    if (!c) {
        osip_to_free(to);
        return -1;
    }
    // The new call goes out through the account picked above, and its contact, the current one or
    // else the first in the list, counts one more call.
    c->alias = a;
    c->contact = a->cur_contact ? a->cur_contact : static_cast<contact *>(klist_first(&a->contacts));
    if (c->contact)
        c->contact->i_call++;
    vlog("create call addr:%p", static_cast<void *>(c));
    int rc = call_send_invite(ph, l, c, to, false);
    osip_to_free(to);
    if (rc != 0)
        return -1;
    // The INVITE is already under way at this point, so when no session can be made it has to be
    // cancelled.
    ct_session *s = ct_session_create(l);
    if (!s) {
        phone_cancel(ph, c);
        return -1;
    }
    // The fields are filled before the session enters the line's list, where the searches by call,
    // dialog and transaction look for it.
    s->kind = CT_KIND_INVITE;
    s->first_call = first;
    s->second_call = c;
    s->state = ct_connecting;
    klist_push(&l->ct_sessions, s);
    // Comes last, so that none of the failures above cuts the media of the call that is still
    // going on.
    phone_disable_media(ph, first);
    return 0;
}

// Reports a hook flash to the server as an INFO within the current call. The body is 17 bytes
// including its line end, and Content-Length is taken from the same string.
int phone_flashhook(phone *ph, line *l)
{
    osip_message_t *msg = nullptr;
    if (!l || !l->current_call || build_info_msg(&msg, l, "application/broadsoft") != 0) {
        vlog("build info msg error!");
        return -1;
    }
    static const char body[] = "event flashhook\r\n";
    osip_message_set_body(msg, body, strlen(body));
    osip_message_set_content_length(msg, std::to_string(strlen(body)).c_str());
    vlog("INFO: flashhook");
    return call_start_in_dialog(ph, l->current_call, NICT, msg) ? 0 : -1;
}

// Each report is sent with subscription state "terminated", so it tells the far end that no
// further NOTIFY follows for this REFER.
int transfer_notify(phone *ph, call *c, const char *sipfrag)
{
    osip_message_t *msg = nullptr;
    if (!ph || !c || build_notify_msg(&msg, ph, c, "refer", "terminated", sipfrag) != 0) {
        vlog("build notify message error!");
        return -1;
    }
    if (!call_start_in_dialog(ph, c, NICT, msg)) {
        vlog("transaction init error!");
        return -1;
    }
    return 0;
}

// Returns 0 when the REFER has been answered here. On -1 no answer has been sent and the caller
// has to refuse it.
int refer_process(phone *ph, osip_transaction_t *tr, osip_message_t *refer)
{
    call *c = phone_search_call_by_dialog_uas(ph, refer);
    if (!c) {
        vlog("no call found, reject it!");
        return -1;
    }
    line *l = call_get_line(c);
    // Only the line's current call can be transferred, because phone_transfer_invite takes that
    // call as the first one of the session.
    if (!l || !l->current_call || l->current_call != c) {
        vlog("Bad, not for current call. reject it!");
        return -1;
    }
    // A repeated REFER would otherwise start a second INVITE and a second session for the same
    // call.
    if (phone_search_ct_session_by_call(ph, c)) {
        vlog("a transfer of this call is under way, reject it!");
        return -1;
    }
    const char *target = header_value(refer, "refer-to", "r");
    if (!target)
        return -1;
    // The INVITE is started before the REFER is answered, since only its outcome tells whether 202
    // or a refusal is right.
    int rc = phone_transfer_invite(ph, l, target);
    if (rc == -3) {
        vlog("refer target is not a sip uri, refused");
        call_answer(ph, tr, refer, 403);
        return 0;
    }
    if (rc != 0) {
        vlog("build transfer invite error!");
        return -1;
    }
    answer_extra x;
    x.header = "Content-Length";
    x.value = "0";
    call_answer(ph, tr, refer, 202, x);
    return 0;
}

bool transfer_notify_received(phone *ph, osip_transaction_t *tr, osip_message_t *notify)
{
    const char *event = header_value(notify, "event", "o");
    // False leaves the NOTIFY to other handlers. From here on the request is answered and true
    // returned, even when no session fits it.
    if (!event || strncasecmp(trimmed(event).c_str(), "refer", 5) != 0)
        return false;
    call_answer(ph, tr, notify, 200);
    // The event type, without parameters such as the id of the REFER.
    std::string type = trimmed(event);
    // "refer;id=93" is cut at the semicolon to "refer". When there is none, find gives npos and
    // the whole text stays. A longer type such as "referral" passed the prefix test above and is
    // dropped here.
    type = trimmed(type.substr(0, type.find(';')).c_str());
    if (strcasecmp(type.c_str(), "refer") != 0) {
        vlog("event is not refer");
        return true;
    }
    ct_session *s = phone_search_ct_session_by_dialog_uas(ph, notify);
    // The report must belong to a session this side started with a REFER, and to its first call,
    // the dialog on which that REFER was sent.
    if (!s || s->kind != CT_KIND_REFER || !s->first_call || call_dialog_uas_cmp(s->first_call, notify) != 0) {
        vlog("no transfer session found!");
        return true;
    }
    osip_body_t *body = nullptr;
    osip_message_get_body(notify, 0, &body);
    if (!body || !body->body) {
        vlog("no body!");
        return true;
    }
    int status = sipfrag_status(body->body);
    // A provisional report such as 180 posts nothing, so the session goes on waiting for the final
    // one.
    if (status == 200) {
        vlog("status code is 200! transfer success!");
        ct_session_post(s, ct_ev_notify_success);
    } else if (status >= 400 && status <= 699) {
        // A final refusal of any class ends the transfer; the call comes
        // back to the line.
        ct_session_post(s, ct_ev_notify_failed);
    }
    return true;
}

// Handles any answer to a REFER and returns false only for other requests or a missing answer.
bool transfer_refer_answer(phone *ph, osip_transaction_t *tr, osip_message_t *answer)
{
    if (!method_is(tr->orig_request, "REFER") || !answer)
        return false;
    int status = osip_message_get_status_code(answer);
    ct_session *s = phone_search_ct_session_by_dialog_uac(ph, answer);
    bool ours = s && s->kind == CT_KIND_REFER && s->first_call && call_dialog_uac_cmp(s->first_call, answer) == 0;
    // When the request could be sent again with credentials the session keeps waiting for the next
    // answer. Otherwise the 401 or 407 falls through and counts as a failed REFER.
    if (s && (status == 401 || status == 407) && answer_refer_challenge(ph, s, tr, answer))
        return true;
    bool success = status >= 200 && status < 300;
    if (s) {
        if (ours) {
            vlog(success ? "refer successful!" : "refer fail!");
            ct_session_post(s, success ? ct_ev_refer_success : ct_ev_refer_failed);
        }
        return true;
    }
    if (success)
        vlog("no transfer session found for refer response!");
    // Without a session the REFER was not part of a transfer, and its result goes to the line as
    // the outcome of a conference. This happens only while the call is still the line's current
    // one.
    call *c = phone_search_call_by_dialog_uac(ph, answer);
    line *l = c ? call_get_line(c) : nullptr;
    if (l && l->current_call == c)
        line_post_event(l, success ? lne_conf_success : lne_conf_fail);
    else
        vlog("not current call!");
    return true;
}

// Takes over answers to the INVITE of a transfer target. The transaction must be the one the
// second call currently waits for, so an answer to an older INVITE is left to others.
bool transfer_invite_answer(phone *ph, osip_transaction_t *tr, osip_message_t *answer)
{
    ct_session *s = phone_search_ct_session_by_transaction(ph, tr);
    if (!s || s->kind != CT_KIND_INVITE || !s->second_call || s->second_call->invite_trans != tr || !answer)
        return false;
    call *c = s->second_call;
    int status = osip_message_get_status_code(answer);
    if (status < 200) {
        // A plain 100 only says that the request arrived; 101 to 199 also set up the early dialog
        // and report ringing to the session.
        if (status > 100) {
            if (!c->dialog)
                vlog("init dialog!");
            call_dialog_from_answer(c, answer, false);
            ct_session_post(s, ct_ev_remote_ringing);
        }
        return true;
    }
    // The call goes on under a new INVITE with credentials, so neither the session nor the call is
    // touched. If that is not possible the challenge is handled as a refusal.
    if ((status == 401 || status == 407) && call_resend_challenged(ph, c, tr, answer))
        return true;
    bool refused = status >= 300;
    if (!refused) {
        call_dialog_from_answer(c, answer, true);
        sdp_message_t *sdp = nullptr;
        // A 2xx is of use only with a dialog and an SDP to send media to; without either it is
        // turned into a refusal.
        refused = !c->dialog || get_sdp(answer, &sdp) != 0;
        // The INVITE is finished, and with this cleared transfer_invite_ended no longer takes the
        // transaction for an unanswered one.
        c->invite_trans = nullptr;
        if (refused) {
            // Nothing to talk to: acknowledged and ended at once.
            vlog("no body!");
            call_ack_and_bye(ph, c, answer);
        } else {
            // The call owns its remote SDP, so an earlier one is freed before the new one takes
            // its place.
            if (c->remote_sdp)
                sdp_message_free(c->remote_sdp);
            c->remote_sdp = sdp;
            // Acknowledged before anything else, so that no later step
            // can leave the target's 2xx unanswered.
            if (phone_ack(ph, c, answer) != 0)
                vlog("phone ack error!");
            ct_session_post(s, ct_ev_remote_answer);
        }
    }
    forget_inv_trans(ph, tr);
    if (refused) {
        ct_session_post(s, ct_ev_remote_busy);
        // Handling the event may already have detached the call. It is released only while the
        // session still points to it, and unlinked first so that no pointer to it remains.
        if (s->second_call == c) {
            s->second_call = nullptr;
            call_release(c);
        }
    }
    return true;
}

bool transfer_invite_ended(phone *ph, osip_transaction_t *tr)
{
    ct_session *s = phone_search_ct_session_by_transaction(ph, tr);
    if (!s || s->kind != CT_KIND_INVITE || !s->second_call || s->second_call->invite_trans != tr)
        return false;
    // No final answer came: the target is taken as refusing.
    call *c = s->second_call;
    // Cleared before the event is posted, so that its handling does not find a transaction that
    // has already ended.
    c->invite_trans = nullptr;
    ct_session_post(s, ct_ev_remote_busy);
    if (s->second_call == c) {
        s->second_call = nullptr;
        call_release(c);
    }
    return true;
}

// Returns false when no session has this dialog, leaving the BYE to the normal call handling.
// Otherwise it is answered with 200 first, whatever becomes of the two calls.
bool transfer_bye_received(phone *ph, osip_transaction_t *tr, osip_message_t *bye)
{
    ct_session *s = phone_search_ct_session_by_dialog_uas(ph, bye);
    if (!s)
        return false;
    call_answer(ph, tr, bye, 200);
    if (s->first_call && call_dialog_uas_cmp(s->first_call, bye) == 0) {
        // The pointer is saved before the event is posted, because its handling may change the
        // session's fields while the call still has to be ended below.
        call *c = s->first_call;
        ct_session_post(s, ct_ev_first_call_end);
        if (s->first_call == c)
            s->first_call = nullptr;
        line *l = call_get_line(c);
        if (l && l->current_call == c) {
            // The transferor hung up before the target answered: the line
            // ends the call as any call its far end ends.
            line_post_event(l, lne_call_end);
            // Asked again after the event, since the line may have let go of the call by then and
            // must not release it twice.
            if (l->current_call == c)
                line_release_call(l, c);
        } else {
            // A call that is no longer the line's current one gets no line event; its media and
            // the object are ended directly.
            call_release(c);
        }
        return true;
    }
    // A dialog of this session that is not the first call's is taken as the target's, so the
    // second call has ended.
    call *c = s->second_call;
    ct_session_post(s, ct_ev_second_call_end);
    if (c && s->second_call == c) {
        s->second_call = nullptr;
        call_release(c);
    }
    return true;
}
