// Incoming INVITE and re-INVITE, and the answers to the phone's own
// re-INVITEs.
#include "calls/call_sip.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <strings.h>

#include "agent/agent.h"
#include "agent/alias.h"
#include "agent/phone.h"
#include "calls/call.h"
#include "calls/call_request.h"
#include "calls/challenge.h"
#include "calls/line.h"
#include "calls/line_text.h"
#include "calls/line_timer.h"
#include "calls/media.h"
#include "calls/sdp.h"
#include "calls/state.h"
#include "links/uitrans.h"
#include "links/vgwtrans.h"
#include "runtime/srvtrans.h"
#include "runtime/transport.h"
#include "sipmsg/sipmsg.h"

namespace {

// The busy test in invite_process compares a line's pending count with this value less one, so
// with 2 a line keeps one waiting call, and the next INVITE gets 486 once even the least loaded
// line has one.
constexpr int kMaxPendingCalls = 2;  // gi_max_pending_call

// Null covers a missing To, a missing tag and a tag without value alike. The text still belongs to
// the message, so it must be copied if it is needed after the message is gone.
const char *to_tag_of(osip_message_t *msg)
{
    osip_generic_param_t *tag = nullptr;
    return msg->to && osip_to_get_tag(msg->to, &tag) == 0 && tag && tag->gvalue ? tag->gvalue : nullptr;
}

// Reads the first header of that name and returns a copy cut to 127 characters. An absent header
// and one without a value both give an empty string, which callers take as not sent.
std::string header_value(osip_message_t *msg, const char *name)
{
    osip_header_t *h = nullptr;
    if (osip_message_header_get_byname(msg, name, 0, &h) < 0 || !h || !h->hvalue)
        return "";
    return std::string(h->hvalue).substr(0, 127);
}

// The text between the first two double quotes, leading blanks skipped.
char *quoted_text(const std::string &value)
{
    // With fewer than two quotes the result is null, while an empty pair of quotes gives an empty
    // string. For example, "  Desk" in quotes becomes Desk. The result is a strdup copy that the
    // caller has to free.
    size_t a = value.find('"');
    size_t b = a == std::string::npos ? a : value.find('"', a + 1);
    if (b == std::string::npos)
        return nullptr;
    std::string text = value.substr(a + 1, b - a - 1);
    // Text made up of blanks only has no first non-blank, so the whole of it is erased; passing
    // npos as a position would not express that.
    text.erase(0, text.find_first_not_of(' ') == std::string::npos ? text.size() : text.find_first_not_of(' '));
    return strdup(text.c_str());
}

// Judges by the sender address kept in the shared transport, not by a transaction, so the result
// holds for whatever sender is recorded there when this is called. Without an app it is false.
bool from_trusted_source(phone *ph)
{
    app *a = agent_app(ph);
    return a && alias_trusted_source(ph, reinterpret_cast<const sockaddr_in *>(&a->transport.from));
}

// With the called account registered at a server, a new call is taken
// only from the addresses of its server, proxy or outbound proxy; without
// one (peer to peer) from anyone.
bool source_takes_new_calls(phone *ph, group *g, osip_transaction_t *tr, const char *user)
{
    auto *a = static_cast<alias *>(klist_search_ex(&g->aliases, const_cast<char *>(user), alias_cmp));
    if (!a)
        return true;
    // The address stored for the transaction is preferred. The transport's last sender is used
    // when the transaction has none, and if neither exists the address is left all zero for the
    // alias check.
    sockaddr_in from{};
    app *owner = agent_app(ph);
    if (!srvtrans_source(tr, &from) && owner)
        from = *reinterpret_cast<const sockaddr_in *>(&owner->transport.from);
    return alias_takes_calls_from(a, &from) != 0;
}

// Identity headers count only when the INVITE came from the account's
// server, proxy or outbound proxy.
void read_identity(phone *ph, osip_message_t *inv, call *c)
{
    if (!from_trusted_source(ph))
        return;
    // Runs for the first INVITE and again for each re-INVITE that gets that far, so the old
    // strings are freed before they are replaced. A header that is absent leaves the earlier value
    // in place.
    std::string rpid = header_value(inv, "remote-party-id");
    if (!rpid.empty()) {
        free(c->rpid_text);
        c->rpid_text = quoted_text(rpid);
    }
    std::string pai = header_value(inv, "p-asserted-identity");
    if (pai.empty())
        return;
    free(c->pai_number);
    free(c->pai_name);
    // Cleared because the parsing below may assign nothing; otherwise the call would keep a
    // pointer to freed memory and free it again on the next re-INVITE.
    c->pai_number = nullptr;
    size_t sip = pai.find("<sip:");
    if (sip != std::string::npos) {
        // Skips the five characters of "<sip:" and takes the text up to the @, so <sip:204@host>
        // gives 204. Another URI scheme, or a URI without a user part, leaves the number null.
        size_t start = pai.find_first_not_of(' ', sip + 5);
        size_t at = start == std::string::npos ? start : pai.find('@', start);
        if (at != std::string::npos)
            c->pai_number = strdup(pai.substr(start, at - start).c_str());
    }
    c->pai_name = quoted_text(pai);
}

void read_dtmf_mode(osip_message_t *inv, call *c)
{
    // Index 1 is the second Accept entry. With just one entry nothing changes. With two or more
    // the UI command is sent whatever the second one says, but dtmf_mode becomes 2 only for
    // application/dtmf-relay, and nothing here sets it back.
    osip_accept_t *second = nullptr;
    if (osip_message_get_accept(inv, 1, &second) < 0 || !second)
        return;
    if (second->type && second->subtype && strcasecmp(second->type, "application") == 0 &&
        strcasecmp(second->subtype, "dtmf-relay") == 0)
        c->dtmf_mode = 2;
    line_ui_cmd(call_get_line(c), "T_OB_DTMF 1");
}

int ring_type_of(osip_message_t *inv)
{
    osip_alert_info_t *ai = nullptr;
    char *value = nullptr;
    if (osip_message_get_alert_info(inv, 0, &ai) < 0 || !ai || osip_call_info_to_str(ai, &value) != 0 || !value)
        return 1;
    std::string text = value;
    osip_free(value);
    vlog("alert info: %s", text.c_str());
    // The number is read right after the first angle bracket, so <3> gives ring type 3. A URL or
    // other text makes atoi return 0, which falls back to type 1, the same as having no
    // Alert-Info.
    size_t lt = text.find('<');
    if (lt != std::string::npos)
        text = text.substr(lt + 1);
    int n = atoi(text.c_str());
    return n == 0 ? 1 : n;
}

group *first_group(phone *ph) { return static_cast<group *>(klist_first(&ph->groups)); }

bool p2p_mode() { return gi_p2p || gi_gateway; }

// The line named by the Request-URI's port, option df-line, or the first
// idle one; *refused when the port names no idle line.
line *choose_line(group *g, osip_message_t *inv, bool *refused)
{
    *refused = false;
    osip_uri_param_t *port = nullptr;
    if (inv->req_uri && osip_uri_uparam_get_byname(inv->req_uri, const_cast<char *>("port"), &port) == 0 && port) {
        if (!port->gvalue)
            return nullptr;
        int32_t id = static_cast<int32_t>(strtol(port->gvalue, nullptr, 0));
        line *l = static_cast<line *>(klist_search_ex(&g->lines, &id, match_idle_line_by_id));
        *refused = !l;
        return l;
    }
    if (gi_default_line) {
        // The default line is a preference: if it is not idle the search below still looks for
        // another idle line, unlike a line named by the port option, which is refused.
        int32_t id = gi_default_line;
        if (line *l = static_cast<line *>(klist_search_ex(&g->lines, &id, match_idle_line_by_id)))
            return l;
    }
    return static_cast<line *>(klist_search_ex(&g->lines, nullptr, line_search_idle));
}

void destroy_new_call(call *c)
{
    call_close_media(c);
    // The line is looked up and its pointer to the call cleared before the call is destroyed, so
    // the line is not left pointing at freed memory.
    line *l = call_get_line(c);
    if (l && l->current_call == c)
        l->current_call = nullptr;
    call_destroy(c);
}

// Of the statuses call_create_local_sdp can return, 488 alone goes out as it is; every other
// failure is answered 500.
int refuse_offer(int status)
{
    return status == 488 ? 488 : 500;
}

// What is answered for a call that cannot be made (the status, the
// call gone again).
int fail_call(call *c, int status)
{
    destroy_new_call(c);
    return status;
}

int send_provisional(phone *ph, osip_transaction_t *tr, osip_message_t *inv, call *c)
{
    answer_extra x;
    // The provisional answer must carry the dialog's own tag, so the dialog has to be set up
    // before this is called. A -1 from here ends the call without a further answer.
    x.to_tag = c->dialog->local_tag;
    x.contact = c->alias;
    if (gi_early_media)
        x.sdp = c->local_sdp;
    osip_message_t *ringing = call_make_answer(ph, inv, gi_early_media ? 183 : 180, x);
    if (!ringing)
        return -1;
    if (call_send_answer(tr, ringing) != 0)
        return -1;
    // Media starts once the 183 is on its way. If it fails to start, the call still rings and
    // early_media just stays unset.
    if (gi_early_media && phone_init_media(ph, c, 1, 0) == 0)
        c->early_media = 1;
    return 0;
}

bool is_current_call(group *g, const call *c)
{
    // Looks at the current call of each line and not at pending_calls, which is how replaces_check
    // tells a call in progress from one that is still waiting.
    for (line *l = static_cast<line *>(klist_first(&g->lines)); l; l = static_cast<line *>(klist_next(&g->lines, l)))
        if (l->current_call == c)
            return true;
    return false;
}

bool early_only(const std::string &value)
{
    // Walks the parameters from one semicolon to the next. For id;to-tag=1;from-tag=2;early-only
    // it compares to-tag=1, from-tag=2 and then early-only. For the last one no semicolon follows,
    // the length becomes very large and substr stops at the end of the text.
    for (size_t at = value.find(';'); at != std::string::npos; at = value.find(';', at + 1)) {
        std::string param = value.substr(at + 1, value.find(';', at + 1) - at - 1);
        while (!param.empty() && (param.back() == ' ' || param.back() == '\t'))
            param.pop_back();
        if (strcasecmp(param.c_str(), "early-only") == 0)
            return true;
    }
    return false;
}

// An INVITE with Replaces (RFC 3891) must name a dialog of this phone
// exactly: a confirmed one, or the early dialog of the phone's own call
// (481 otherwise); one naming a call still ringing or waiting, or a
// confirmed dialog with early-only, is refused busy. A call named so is
// taken over (*takeover) only when the INVITE came from the account's
// server, proxy or outbound proxy; from anyone else it rings as a new call.
int replaces_check(phone *ph, group *g, osip_message_t *inv, call **takeover)
{
    *takeover = nullptr;
    osip_header_t *h = nullptr;
    if (osip_message_header_get_byname(inv, "replaces", 0, &h) < 0 || !h)
        return 0;
    std::string value = h->hvalue ? h->hvalue : "";
    call *named = group_search_call_by_replaces(g, value.c_str());
    if (!named || !named->dialog) {
        vlog("Replaces names no dialog of this phone");
        return 481;
    }
    if (!is_current_call(g, named)) {
        vlog("Replaces names a call still ringing");
        return 486;
    }
    bool confirmed = named->dialog->state == DIALOG_CONFIRMED;
    if (!confirmed && named->dialog->type != CALLER) {
        vlog("Replaces names an early dialog the phone did not start");
        return 481;
    }
    if (confirmed && early_only(value)) {
        vlog("Replaces with early-only names a confirmed dialog");
        return 486;
    }
    // Comes after the checks above, so a Replaces that names nothing usable is answered 481 or 486
    // whoever sent it. Returning 0 with *takeover null lets the INVITE go on as an ordinary call.
    if (!from_trusted_source(ph)) {
        vlog("Replaces from a host that is not the account's server: a new call");
        return 0;
    }
    vlog("call exist!");
    *takeover = named;
    return 0;
}

// The new call `c` takes the place of `old`, its line's current call: the
// old call is ended (BYE, or CANCEL for the phone's own call not yet
// answered) and the new one is answered at once.
void take_over(phone *ph, line *l, call *c, call *old)
{
    bool early = old->dialog->state != DIALOG_CONFIRMED;
    if (early) {
        // The timer belongs to the line and not to the call, so if it were left armed it would run
        // on after the new call has taken the line.
        line_timer_cancel(l, lne_caller_drop_call_timer);
        phone_cancel(ph, old);
    } else {
        if (call_bye(ph, old) != 0)
            vlog("bye not sent");
        line_release_call(l, old);
    }
    // phone_connect is given the line and not the call, so the new call has to be the line's
    // current one before the answer is sent.
    l->current_call = c;
    if (c->alias && c->contact)
        c->alias->cur_contact = c->contact;
    if (phone_connect(ph, l) != 0)
        vlog("replacing call not answered");
    c->start_time = time(nullptr);
    if (l->state == LS_CONNECTED) {
        line_post_event(l, lne_refresh);
        return;
    }
    // An attempt, or a call the far end held: the line is in a call now.
    l->state = LS_CONNECTED;
    line_connected_texts(l, 0);
    if (gi_old_ui == 0)
        line_ui_cmd(l, "CONNECTED");
}

// A caller at the phone's own public address: the channel is opened while
// the phone's local address holds 0.0.0.0.
int open_call_media(phone *ph, call *c, sdp_message_t *offer)
{
    // A missing link is logged only; the media is opened all the same.
    if (line *l = call_get_line(c); l && !line_vgw_link_up(l))
        vlog("line %d has no vgw link", l->id);
    if (!call_offer_is_local(ph, offer)) {
        vlog("call opening media...");
        return call_open_media(c);
    }
    vlog("Is is local address");
    // local_addr is shared by the whole phone, so it is changed just for the one open and put back
    // whether the open succeeded or not.
    in_addr saved = ph->local_addr.sin_addr;
    ph->local_addr.sin_addr.s_addr = htonl(INADDR_ANY);
    int rc = call_open_media(c);
    ph->local_addr.sin_addr = saved;
    return rc;
}

// A positive result is the status that ist_invite_received still has to send. Zero means the
// INVITE has been dealt with, and a negative result means nothing more is sent. The checks run in
// order, so an unknown user is refused before any line, media slot or call is touched.
int invite_process(phone *ph, osip_transaction_t *tr, osip_message_t *inv)
{
    const char *user = inv->req_uri ? inv->req_uri->username : nullptr;
    if (agent_empty(user)) {
        vlog("user name not found!");
        return 400;
    }
    group *g = static_cast<group *>(klist_search_ex(&ph->groups, const_cast<char *>(user), group_search_by_alias));
    if (!g && p2p_mode())
        g = first_group(ph);
    if (!g) {
        vlog("no group match the user name!");
        return 404;
    }
    if (!source_takes_new_calls(ph, g, tr, user)) {
        vlog("new call from a host that is not the account's server: refused");
        return 403;
    }
    call *replaced = nullptr;
    if (int status = replaces_check(ph, g, inv, &replaced))
        return status;
    bool refused = false;
    // The line is chosen before forwarding is looked at, because forwarding on busy depends on
    // whether an idle line was found.
    line *l = choose_line(g, inv, &refused);
    if (refused)
        return 403;
    alias *a = static_cast<alias *>(klist_search_ex(&g->aliases, const_cast<char *>(user), alias_cmp));
    if (a && l)
        l->current_alias = a;
    // Type 1 forwards at once, types 2 and 4 only when there is no idle line; other types pass
    // through here. A forward that fails returns -1, so the INVITE is not answered a second time.
    if (a && a->i_forward_type != 0 && !agent_empty(a->s_forward_number)) {
        if (a->i_forward_type == 1) {
            vlog("unconditional forward!");
            return forward_process(tr, a, inv) == 0 ? 0 : -1;
        }
        if (!l && (a->i_forward_type == 2 || a->i_forward_type == 4)) {
            vlog(" busy forward!");
            return forward_process(tr, a, inv) == 0 ? 0 : -1;
        }
    }
    // The replaced call's line is used even if an idle one was found, and having a line also skips
    // the busy and call waiting tests below. An unconditional forward has already returned by now,
    // so it wins over Replaces.
    if (replaced)
        l = call_get_line(replaced);
    if (!l && p2p_mode())
        l = static_cast<line *>(klist_search_ex(&g->lines, nullptr, line_search_error_idle));
    bool waiting = false;
    if (!l) {
        vlog("all lines are busy!");
        if (gi_omode == 5) {
            vlog("operation mode 5 do not support call wait!");
            return RESP_RINGING_THEN_BUSY;
        }
        // A matched account decides by its own call waiting setting; the global one counts only
        // when no account matched.
        if ((a && !a->i_call_wait) || (!a && !gi_is_waiting)) {
            vlog("no call waiting send busy!");
            return 486;
        }
        // Visits every line and leaves in l the one with the fewest waiting calls, so if even that
        // line is full, all are.
        klist_do(&g->lines, &l, line_search_min_pending);
        if (!l || l->pending_calls.count >= kMaxPendingCalls - 1)
            return 486;
        waiting = true;
    }

    sdp_message_t *offer = nullptr;
    // A negative result is a body that could not be read, answered 400. No body at all is not an
    // error: offer stays null and the phone makes the offer itself further down.
    int sdp_state = get_sdp(inv, &offer);
    if (sdp_state < 0)
        return 400;
    if (offer) {
        // The far end's address must be known now: no lookup blocks here.
        sdp_media_choice where;
        in_addr addr{};
        // An offer from which no media can be chosen passes this test and is judged by
        // call_create_local_sdp. The offer does not belong to a call yet, so each return up to the
        // point where it is stored in the call has to free it.
        if (sdp_choose_media(offer, &where) == 0 && sdp_c_addr_resolver(ph, where.addr.c_str(), &addr) != 0) {
            vlog("sdp connection address %s unknown", where.addr.c_str());
            sdp_message_free(offer);
            return 488;
        }
    }

    call *c = call_create(l);
    if (!c) {
        vlog("call create error!");
        sdp_message_free(offer);
        return -1;
    }
    // The key is the first character of the Call-ID, so a Call-ID starting with A gives 65. The
    // unsigned cast keeps bytes above 127 from becoming negative keys.
    if (gi_vos_crypt && inv->call_id && inv->call_id->number)
        c->vos_key = static_cast<unsigned char>(inv->call_id->number[0]);
    read_identity(ph, inv, c);
    read_dtmf_mode(inv, c);
    // Set this late, the first account stands in for calls that matched none. Forwarding and call
    // waiting above were therefore decided without an account.
    if (!a && p2p_mode()) {
        a = static_cast<alias *>(klist_first(&g->aliases));
        l->current_alias = a;
    }
    contact *num = nullptr;
    if (a) {
        num = static_cast<contact *>(klist_search_ex(&a->contacts, const_cast<char *>(user), contact_cmp));
        if (!num)
            num = static_cast<contact *>(klist_first(&a->contacts));
    }
    c->alias = a;
    c->contact = num;
    // Counted before the test for a second waiting call below, so a count of 1 there is this call
    // itself and only a higher one means another.
    if (num)
        num->i_call++;
    // Keeps the dialled user when it is not the contact's own number: an INVITE for 205 that fell
    // back to contact 200 stores 205.
    if (gi_gateway && num && num->number && strcmp(user, num->number) != 0)
        c->forward_target = strdup(user);

    if (open_call_media(ph, c, offer) != 0) {
        sdp_message_free(offer);
        return fail_call(c, 503);
    }
    if (offer) {
        vlog("INVITE have SDP");
        int te = get_sdp_payload_type(offer, "audio", "telephone-event");
        if (te >= 0)
            c->dtmf_pt = te;
        // From here the call holds the offer, so the failure returns below no longer free it
        // themselves.
        c->remote_sdp = offer;
        c->i_sdp_flag = 1;
        int status = call_create_local_sdp(c, offer, &c->local_sdp);
        if (status != 0) {
            vlog("create local sdp error!");
            return fail_call(c, refuse_offer(status));
        }
    } else {
        vlog("INVITE non SDP");
        // Without an offer the phone's own SDP becomes the offer, and the telephone-event payload
        // type is taken from it instead of from the far end.
        c->local_sdp = line_create_sdp_with_call(l, c);
        if (!c->local_sdp)
            return fail_call(c, 500);
        int te = get_sdp_payload_type(c->local_sdp, "audio", "telephone-event");
        if (te >= 0)
            c->dtmf_pt = te;
    }

    answer_extra x;
    x.contact = a;
    // The dialog is built from the INVITE and this 100, so the 100 is made first, then the dialog,
    // and only then is anything sent: send_provisional reads the dialog's local tag.
    osip_message_t *trying = call_make_answer(ph, inv, 100, x);
    if (!trying || osip_dialog_init_as_uas(&c->dialog, inv, trying) != 0) {
        vlog("dialog init error!");
        osip_message_free(trying);
        return fail_call(c, -1);
    }
    if (call_send_answer(tr, trying) != 0 || send_provisional(ph, tr, inv, c) != 0)
        return fail_call(c, -1);
    // Set once the provisional answer is out, so a call that failed earlier is destroyed without a
    // transaction attached.
    c->invite_trans = tr;
    // The value for a call that takes over or waits; a call that rings on an idle line gets its
    // type from Alert-Info below.
    l->ring_type = 1;

    if (replaced) {
        take_over(ph, l, c, replaced);
        return 0;
    }
    if (waiting) {
        vlog("number=%s i_call=%d", num && num->number ? num->number : "", num ? num->i_call : 0);
        // With this option on, a contact may have one call waiting on the line. A second one gets
        // 486 with the tag already sent in the 180 or 183, so the caller sees one dialog, and 0 is
        // returned because the answer has gone out.
        if (gi_pending_lbc && num && num->i_call > 1 && klist_search_ex(&l->pending_calls, num, call_contact_cmp)) {
            answer_extra busy;
            busy.to_tag = c->dialog->local_tag;
            call_answer(ph, tr, inv, 486, busy);
            destroy_new_call(c);
            return 0;
        }
        c->status = CALL_WAITING;
        klist_push_back(&l->pending_calls, c);
        line_timer_arm(l, line_waiting_call_timeout, unanswer_exp);
        // The account index is sent counting from 0 and runs straight into the caller: account id
        // 1 and user 204 give PEND0204.
        if (gi_dispatch && a)
            line_ui_cmd(l, strf("PEND%d%s", a->i_id - 1, call_get_user_name(c).c_str()).c_str());
        else
            line_post_event(l, lne_refresh);
        return 0;
    }
    // The ring type, current call and contact are stored before lne_call_in is posted, since the
    // event carries just the line.
    l->ring_type = ring_type_of(inv);
    l->current_call = c;
    if (l->current_alias && num)
        l->current_alias->cur_contact = num;
    line_post_event(l, lne_call_in);
    return 0;
}

// A far-end re-INVITE on a call that is current or waiting on its line.
int reinvite_process(phone *ph, call *c, osip_transaction_t *tr, osip_message_t *inv)
{
    line *l = call_get_line(c);
    read_dtmf_mode(inv, c);
    // A call that is not current can be re-invited only if its line has no current call and the
    // call is among the waiting ones. It is then moved out of pending_calls and becomes the
    // current call, so it is never in both places.
    if (l->current_call != c) {
        if (l->current_call) {
            vlog("can not reinvite pending call!");
            return 403;
        }
        if (!klist_search_ex(&l->pending_calls, c, call_simple_cmp))
            return 403;
        vlog("have pending call");
        klist_remove_get(&l->pending_calls, c, call_simple_cmp);
        l->current_call = c;
    }
    c->invite_trans = tr;
    sdp_message_t *offer = nullptr;
    int sdp_state = get_sdp(inv, &offer);
    if (sdp_state < 0) {
        line_post_event(l, lne_retrieve_fail);
        return 400;
    }
    answer_extra x;
    x.contact = c->alias;
    // The To of a re-INVITE already carries the dialog's tag, and adding a new one would make the
    // answer belong to another dialog.
    x.add_tag = false;
    if (call_answer(ph, tr, inv, 100, x) != 0) {
        sdp_message_free(offer);
        return -2;
    }
    read_identity(ph, inv, c);

    // The new SDP is built apart from the call's own, so that a refused offer leaves the stored
    // session as it was.
    sdp_message_t *local = nullptr;
    bool hold = false, t38 = false;
    if (!offer) {
        local = line_create_sdp_with_call(l, c);
        if (!local) {
            line_post_event(l, lne_retrieve_fail);
            return 500;
        }
    } else {
        t38 = is_t38(l, offer) != 0;
        hold = sdp_is_hold(offer);
        int status = call_create_local_sdp(c, offer, &local);
        if (status != 0) {
            // The call goes on with the session it had.
            sdp_message_free(offer);
            return refuse_offer(status);
        }
    }
    // Must come before the old local SDP is freed, because the new version is derived from it.
    sdp_follow_version(local, c->local_sdp);
    if (c->local_sdp)
        sdp_message_free(c->local_sdp);
    c->local_sdp = local;
    if (offer) {
        if (c->remote_sdp)
            sdp_message_free(c->remote_sdp);
        c->remote_sdp = offer;
        c->i_sdp_flag = 1;
    } else {
        if (c->remote_sdp)
            sdp_message_free(c->remote_sdp);
        c->remote_sdp = nullptr;
        // call_ack_state reports this flag as offer_in_invite, so it has to follow each re-INVITE
        // and not just the first INVITE.
        c->i_sdp_flag = 0;
    }

    if (hold) {
        vlog("SDP has hold message");
        line_post_event(l, lne_held);
    } else if (l->state == LS_HOLDING || l->state == LS_HELD || l->state == LS_HELD_ON_DIALING ||
               l->state == LS_IDLE) {
        line_post_event(l, lne_retrieve);
    } else if (l->state == LS_DIAL) {
        phone_enable_media(ph, c);
        line_post_event(l, lne_retrieve);
    } else if (l->state == LS_CONNECTED && offer) {
        vlog("nm_state=%d", l->state);
        // Media is stopped while the session changes. A T.38 offer gets a newly opened channel,
        // other offers restart media on the existing one. A re-INVITE without an offer on a
        // connected line skips this branch and leaves media alone.
        phone_disable_media(ph, c);
        if (t38) {
            call_close_media(c);
            if (call_open_media(c) != 0 || phone_set_t38_channel_info(ph, c, 1) != 0) {
                line_post_event(l, lne_retrieve_fail);
                return 500;
            }
            line_ui_cmd(l, "T38");
            phone_enable_media(ph, c);
        } else {
            phone_init_media(ph, c, 1, 0);
        }
        line_post_event(l, lne_refresh);
    }
    // The line's handlers may have ended the call.
    call *now = l->current_call;
    answer_extra ok;
    ok.contact = c->alias;
    ok.add_tag = false;
    // The 200 carries the SDP of whatever call the line has now and goes without a body if there
    // is none. In link test mode a re-INVITE without an offer also gets no body.
    ok.sdp = now && !(gi_link_test && !offer) ? now->local_sdp : nullptr;
    if (call_answer(ph, tr, inv, 200, ok) != 0)
        return -2;
    transport_add_rerecv(agent_app(ph), inv, nullptr, 0);
    if (l->state == LS_HELD_ON_REMOTE_RINGING)
        line_post_event(l, lne_retrieve);
    return 0;
}

// Incompatible media is explained with warning code 305, and a call for which no media could be
// opened asks the caller to try again in 5 seconds. Other statuses go out with no extra header.
void answer_refusal(phone *ph, osip_transaction_t *tr, osip_message_t *inv, int status)
{
    answer_extra x;
    if (status == 488) {
        x.header = "Warning";
        x.value = "305 - \"Incompatible media format\"";
    } else if (status == 503) {
        x.header = "Retry-After";
        x.value = "5";
    }
    call_answer(ph, tr, inv, status, x);
}

// The far end took the phone's T.38 offer: a fresh session carries the
// fax. Without an SDP in the answer the channel stays off.
void fax_answered(phone *ph, call *c)
{
    // Relies on ict_reinvite_answer having stored the SDP of the answer just before; an answer
    // without a body can leave remote_sdp null.
    if (!c->remote_sdp || !is_t38(call_get_line(c), c->remote_sdp)) {
        vlog("FUNCTION FAILED");
        return;
    }
    call_close_media(c);
    if (call_open_media(c) != 0) {
        vlog("FUNCTION FAILED");
        return;
    }
    // The last argument is 0 for a switch this phone offered and 1 in reinvite_process, where the
    // far end offered it. If setting it fails the new channel is closed again, so no half set up
    // session remains.
    if (phone_set_t38_channel_info(ph, c, 0) != 0) {
        vlog("FUNCTION FAILED");
        call_close_media(c);
        return;
    }
    phone_enable_media(ph, c);
}

} // namespace

void ist_invite_received(int, osip_transaction_t *tr, osip_message_t *inv)
{
    phone *ph = phone_of(osip_transaction_get_your_instance(tr));
    if (!ph || !inv)
        return;
    int result;
    // The dialog search comes first. A request with a To tag that matches no call belongs to a
    // dialog the phone does not have and gets 481; without a tag it is a new call.
    if (call *c = phone_search_call_by_dialog_uas(ph, inv))
        result = reinvite_process(ph, c, tr, inv);
    else if (to_tag_of(inv))
        result = 481;
    else
        result = invite_process(ph, tr, inv);
    if (result <= 0)
        return;
    if (result == RESP_RINGING_THEN_BUSY) {
        answer_extra x;
        x.to_tag = nullptr;
        osip_message_t *ringing = call_make_answer(ph, inv, 180, x);
        if (!ringing)
            return;
        // The 180 and the 486 must carry the same tag. It is copied before sending because the
        // message is handed to call_send_answer, and the copy has to outlive call_answer, which
        // reads it through x.
        std::string tag = to_tag_of(ringing) ? to_tag_of(ringing) : "";
        call_send_answer(tr, ringing);
        x.to_tag = tag.c_str();
        call_answer(ph, tr, inv, 486, x);
        return;
    }
    answer_refusal(ph, tr, inv, result);
}

void ict_reinvite_answer(int, osip_transaction_t *tr, osip_message_t *answer)
{
    phone *ph = phone_of(osip_transaction_get_your_instance(tr));
    // Registered for every final INVITE answer, so answers to transactions that are no call's
    // re-INVITE are dropped here.
    call *c = ph ? phone_search_call_by_reinv_trans(ph, tr) : nullptr;
    if (!c || !answer)
        return;
    int status = osip_message_get_status_code(answer);
    line *l = call_get_line(c);
    if (status >= 200 && status < 300) {
        // The ACK for a 2xx is not sent by the transaction layer, and the far end repeats its 2xx
        // until it arrives, so it goes out before the media work.
        phone_ack(ph, c, answer);
        sdp_message_t *sdp = nullptr;
        if (get_sdp(answer, &sdp) == 0) {
            if (c->remote_sdp)
                sdp_message_free(c->remote_sdp);
            c->remote_sdp = sdp;
        }
        // The order matters: a hold stops media even in a conference. A conference call whose
        // media fails to start falls through to the fax or plain voice case.
        if (c->reinvite_hold)
            phone_disable_media(ph, c);
        else if (c->status == CALL_CONFERENCE && phone_init_media(ph, c, 0, 1) == 0)
            phone_enable_media_conf(ph, c);
        else if (c->t38_pending)
            fax_answered(ph, c);
        else
            phone_init_media(ph, c, 0, 0);
        c->reinvite_active = 0;
        c->reinvite_retried = 0;
        return;
    }
    if (status == 401 || status == 407) {
        // The repeat keeps the body (a hold stays a hold) and the flags.
        if (osip_transaction_t *next = challenge_resend(ph, tr, answer, call_account(c), c)) {
            c->reinvite_trans = next;
            return;
        }
    }
    c->reinvite_active = 0;
    // A 491 is kept out of this branch so that the fax offer stays pending for the retry. If no
    // voice SDP can be made, the old local one stays and the media is still enabled.
    if (c->t38_pending && status != 491 && l) {
        // The fax switch refused: the call goes on with its voice channel.
        c->t38_pending = 0;
        if (sdp_message_t *voice = line_create_sdp_with_call(l, c)) {
            sdp_follow_version(voice, c->local_sdp);
            sdp_message_free(c->local_sdp);
            c->local_sdp = voice;
        }
        phone_enable_media(ph, c);
        return;
    }
    if (status == 491 && !c->reinvite_retried && l) {
        // Glare (RFC 3261 14.1): once more after 2.1 to 4 s when this
        // phone chose the Call-ID, else after up to 2 s.
        bool owner = c->dialog && c->dialog->type == CALLER;
        // The delay is in milliseconds, in steps of 10: rand() % 190 * 10 adds 0 to 1890, giving
        // 2100 to 3990 for the Call-ID owner, and the other side waits 0 to 1990. The ranges do
        // not overlap, so the two ends do not retry together.
        int delay = owner ? 2100 + rand() % 190 * 10 : rand() % 200 * 10;
        c->reinvite_retry = static_cast<int8_t>(c->reinvite_hold ? 0 : 1);
        line_timer_arm(l, call_reinvite_retry_timer, delay);
        return;
    }
    c->reinvite_retried = 0;
    if (!l)
        return;
    // A failed resume is reported only while the call is still its line's current one; otherwise
    // the event would reach a different call.
    if (!c->reinvite_hold) {
        if (l->current_call == c)
            line_post_event(l, lne_reinvite_fail);
    } else if (!l->current_call || l->current_call == c) {
        // The hold was refused: the far end goes on sending, so the call
        // gets back the channel it gave up when the hold was sent, unless
        // another call has taken the line meanwhile.
        phone_enable_media(ph, c);
    }
}

void call_register_callbacks(osip_t *o)
{
    osip_set_message_callback(o, OSIP_IST_INVITE_RECEIVED, ist_invite_received);
    osip_set_message_callback(o, OSIP_NIST_BYE_RECEIVED, nist_bye_received);
    osip_set_message_callback(o, OSIP_NIST_CANCEL_RECEIVED, nist_cancel_received);
    osip_set_message_callback(o, OSIP_NIST_INFO_RECEIVED, nist_info_received);
    osip_set_message_callback(o, OSIP_NIST_OPTIONS_RECEIVED, nist_options_received);
    osip_set_message_callback(o, OSIP_NIST_NOTIFY_RECEIVED, nist_notify_received);
    osip_set_message_callback(o, OSIP_NIST_UNKNOWN_REQUEST_RECEIVED, nist_unknown_request_received);
    // All five classes of final answer share one handler, which sorts them by status code.
    // Provisional answers are not registered here.
    for (auto kind : {OSIP_ICT_STATUS_2XX_RECEIVED, OSIP_ICT_STATUS_3XX_RECEIVED, OSIP_ICT_STATUS_4XX_RECEIVED,
                      OSIP_ICT_STATUS_5XX_RECEIVED, OSIP_ICT_STATUS_6XX_RECEIVED})
        osip_set_message_callback(o, kind, ict_reinvite_answer);
}

bool call_offer_is_local(phone *ph, sdp_message_t *offer)
{
    // Looks at the session level connection line only, so an offer that gives its address just
    // under the media counts as not local.
    const char *addr = offer && offer->c_connection ? offer->c_connection->c_addr : nullptr;
    if (!ph || agent_empty(addr) || agent_empty(ph->public_addr))
        return false;
    std::string host = ph->public_addr;
    // Cuts off the port: host:5060 becomes host, and a value without a colon is kept whole. The
    // comparison is on text, so a name does not match the address it resolves to.
    host = host.substr(0, host.find(':'));
    return host == addr;
}

int call_ack_state(phone *, call *c, call_ack_info *info)
{
    line *l = call_get_line(c);
    // A call without a line is reported as neither current nor held.
    info->is_current = l && l->current_call == c;
    info->offer_in_invite = c->i_sdp_flag;
    info->line_held = l && l->state == LS_HELD;
    return 0;
}

// The call takes over sdp, and null clears the stored one. It must not be the SDP the call already
// holds, since that one is freed first.
int call_set_remote_sdp(phone *, call *c, sdp_message_t *sdp)
{
    if (c->remote_sdp)
        sdp_message_free(c->remote_sdp);
    c->remote_sdp = sdp;
    return 0;
}
