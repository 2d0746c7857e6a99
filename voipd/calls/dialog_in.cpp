// Requests inside calls and towards the phone's numbers: BYE, CANCEL,
// INFO, OPTIONS, REFER, NOTIFY and MESSAGE; the methods not handled yet
// are refused.
#include "calls/call_sip.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <strings.h>

#include "agent/agent.h"
#include "agent/alias.h"
#include "agent/message_waiting.h"
#include "agent/phone.h"
#include "agent/text_message.h"
#include "calls/call.h"
#include "calls/line.h"
#include "calls/line_timer.h"
#include "calls/line_text.h"
#include "calls/media.h"
#include "calls/transfer_request.h"
#include "links/uitrans.h"

namespace {

// The agent object is stored in the transaction as its instance. The handlers below leave the
// request alone when no phone is found through it.
phone *phone_of_tr(osip_transaction_t *tr) { return phone_of(osip_transaction_get_your_instance(tr)); }

bool is_pending(line *l, call *c) { return klist_search_ex(&l->pending_calls, c, call_simple_cmp) != nullptr; }

void take_pending(line *l, call *c) { klist_remove_get(&l->pending_calls, c, call_simple_cmp); }

// A final response is any status from 200 up, so a call that has only sent 180 is still
// unanswered. A call without an INVITE transaction counts as answered, which is why callers may
// use invite_trans freely once this returned false.
bool invite_answered(call *c)
{
    osip_transaction_t *tr = c->invite_trans;
    if (!tr)
        return true;
    return tr->last_response && osip_message_get_status_code(tr->last_response) >= 200;
}

// A waiting call that ended unanswered: reported as missed and taken off
// the line.
void drop_missed_waiting_call(line *l, call *c)
{
    // Start time and duration are both 0 in the record because nobody talked. Only the dialects 0
    // and 2 take call records; any other value of gi_old_ui gets no text here.
    if (gi_old_ui == 0) {
        std::string number = call_get_user_name(c), name = call_get_display_name(c);
        line_ui_cmd(l, build_cdr_1(l, "I", number.c_str(), name.c_str(), 0, 0).c_str());
    } else if (gi_old_ui == 2) {
        line_ui_cmd(l, build_cdr("IN", call_get_user_name(c).c_str(), call_get_display_name(c).c_str(), 0, 0).c_str());
    }
    // The call leaves the list before it is destroyed, so the list never holds a freed call. The
    // refresh comes last, when the line's handler sees the list as it now is.
    call_close_media(c);
    take_pending(l, c);
    call_destroy(c);
    line_post_event(l, lne_refresh);
}

// "signal=" and its kin in an INFO body: the first line naming one acts.
void parse_sip_body(const char *body, line *l)
{
    // Rows end at a CR. With "Signal=5\r\nDuration=160\r\n" the first row is "Signal=5", the UI
    // gets "DTMF 5" and the second row is never read. Text after the last CR is left out unless
    // the body has no CR at all, in which case the whole body is one row. The body must end in a
    // zero byte.
    const char *p = body;
    bool first = true;
    while (*p) {
        const char *cr = strchr(p, '\r');
        if (!cr && !first)
            break;
        std::string row = cr ? std::string(p, size_t(cr - p)) : std::string(p);
        first = false;
        auto after = [&](char sep) {
            // Takes what follows the separator and drops leading spaces: "signal= 7" gives "7".
            // Without the separator, or with nothing but spaces after it, the result is empty; the
            // min turns the npos of find_first_not_of into the full length.
            size_t at = row.find(sep);
            std::string v = at == std::string::npos ? "" : row.substr(at + 1);
            v.erase(0, std::min(v.size(), v.find_first_not_of(' ')));
            return v;
        };
        if (strncasecmp(row.c_str(), "signal", 6) == 0) {
            line_ui_cmd(l, strf("DTMF %s", after('=').c_str()).c_str());
            return;
        }
        if (strncasecmp(row.c_str(), "calling-number", 14) == 0) {
            line_ui_cmd(l, strf("SCRI %s pending", after(':').c_str()).c_str());
            return;
        }
        if (strncasecmp(row.c_str(), "stop CallWaitingTone", 20) == 0) {
            line_ui_cmd(l, "SCRI");
            return;
        }
        if (!cr)
            break;
        // The LF is optional, so rows split by a bare CR are read as well as those split by CR LF.
        p = cr + 1;
        if (*p == '\n')
            ++p;
    }
}

bool content_type_is(osip_message_t *msg, const char *type, const char *subtype_prefix)
{
    // The type has to match in full and the subtype only at its start, both without regard to
    // case.
    osip_content_type_t *ct = msg->content_type;
    return ct && ct->type && ct->subtype && strcasecmp(ct->type, type) == 0 &&
           strncasecmp(ct->subtype, subtype_prefix, strlen(subtype_prefix)) == 0;
}

// The call a request belongs to; without one the request is answered
// `none_status` and none is returned.
call *call_of_request(phone *ph, osip_transaction_t *tr, osip_message_t *req, int none_status)
{
    // When no call is found the request has already been answered here, so a caller that gets none
    // must return without answering again.
    call *c = phone_search_call_by_dialog_uas(ph, req);
    if (!c)
        call_answer(ph, tr, req, none_status);
    return c;
}

} // namespace

void nist_bye_received(int, osip_transaction_t *tr, osip_message_t *req)
{
    // Transfers see the BYE first. When they claim it, this handler neither answers it nor touches
    // a line.
    phone *ph = phone_of_tr(tr);
    if (!ph || transfer_bye_received(ph, tr, req))
        return;
    // In mode 1 a BYE for an unknown call is confirmed with 200, as if the call had just ended; in
    // the other modes it gets 481.
    call *c = call_of_request(ph, tr, req, gi_pmode == 1 ? 200 : 481);
    if (!c)
        return;
    // The answer goes out before the line hears of the end, because the line's handlers release
    // the call.
    call_answer(ph, tr, req, 200);
    line *l = call_get_line(c);
    if (l->current_call == c) {
        line_post_event(l, lne_call_end);
        // After the event the call may be gone, so its pointer is compared with current_call
        // before anything is done with it. If it is still current, its entry in the pending list
        // is removed and the display updated.
        if (l->current_call == c && is_pending(l, c)) {
            take_pending(l, c);
            line_show_pending_call(l);
        }
        return;
    }
    call_close_media(c);
    // In HOLDING the call stays on the list with its mark, because on_holding_lne_refresh still
    // needs it for the texts and the call record. In the other states nothing more is reported, so
    // it can go at once.
    if (l->state == LS_HOLDING) {
        // The held call is ended by the line's refresh in HOLDING.
        c->ended = 1;
    } else {
        take_pending(l, c);
        call_destroy(c);
    }
    line_post_event(l, lne_refresh);
}

void nist_cancel_received(int, osip_transaction_t *tr, osip_message_t *req)
{
    phone *ph = phone_of_tr(tr);
    if (!ph)
        return;
    call *c = call_of_request(ph, tr, req, 481);
    if (!c)
        return;
    // Two transactions are answered: the CANCEL itself with 200 and then the INVITE it aims at
    // with 487. If the INVITE already has a final response the CANCEL comes too late, and the call
    // goes on untouched.
    call_answer(ph, tr, req, 200);
    if (invite_answered(c))
        return;
    answer_extra x;
    // The 487 is given the dialog's own local tag, if there is a dialog, so that it matches the
    // earlier responses to the same INVITE.
    x.to_tag = c->dialog ? c->dialog->local_tag : nullptr;
    if (call_answer(ph, c->invite_trans, c->invite_trans->orig_request, 487, x) != 0)
        vlog("build_response 487 error!");
    line *l = call_get_line(c);
    if (l->current_call == c) {
        line_post_event(l, lne_call_end);
        // The line's handler releases the call; one that refused leaves it.
        if (l->current_call == c)
            line_release_call(l, c);
        return;
    }
    // A call that is not current was waiting beside another one, so it is dropped as missed while
    // the current call carries on.
    if (is_pending(l, c))
        drop_missed_waiting_call(l, c);
}

// A waiting call still unanswered after the line's ring time-out: its
// caller is taken to be gone (no CANCEL came) and it is refused.
int line_waiting_call_timeout(void *obj)
{
    line *l = static_cast<line *>(obj);
    // The due calls are collected first because drop_missed_waiting_call unlinks and destroys each
    // of them, and klist_next could not continue from a destroyed call.
    std::vector<call *> due;
    for (call *c = static_cast<call *>(klist_first(&l->pending_calls)); c;
         c = static_cast<call *>(klist_next(&l->pending_calls, c)))
        if (c->status == CALL_WAITING && !invite_answered(c))
            due.push_back(c);
    for (call *c : due) {
        vlog("waiting call not answered: 408");
        answer_extra x;
        x.to_tag = c->dialog ? c->dialog->local_tag : nullptr;
        // The 408 has to precede the drop, which destroys the call that leads to the INVITE
        // transaction. That transaction exists here, since invite_answered returned false for this
        // call.
        call_answer(phone_of(l), c->invite_trans, c->invite_trans->orig_request, 408, x);
        drop_missed_waiting_call(l, c);
    }
    return 0;
}

void nist_info_received(int, osip_transaction_t *tr, osip_message_t *req)
{
    phone *ph = phone_of_tr(tr);
    if (!ph)
        return;
    call *c = call_of_request(ph, tr, req, 481);
    if (!c)
        return;
    line *l = call_get_line(c);
    osip_body_t *body = nullptr;
    osip_message_get_body(req, 0, &body);
    if (content_type_is(req, "audio", "telephone-event")) {
        // RFC 4733 event: the key is its first byte.
        static const char keys[] = "0123456789*#ABCD";
        if (body && body->body && body->length >= 1) {
            // The byte is an index into keys: 5 gives "5", 10 gives "*", 11 gives "#" and 15 gives
            // "D". Values from 16 up send nothing to the UI, yet the INFO is still answered with
            // 200.
            unsigned event = static_cast<unsigned char>(body->body[0]);
            if (event < 16)
                line_ui_cmd(l, strf("DTMF %c", keys[event]).c_str());
        }
    } else if (body && body->body) {
        parse_sip_body(body->body, l);
    }
    answer_extra x;
    // The INFO was matched to a dialog that already has its tags, so no new one is asked for.
    x.add_tag = false;
    call_answer(ph, tr, req, 200, x);
}

void nist_options_received(int, osip_transaction_t *tr, osip_message_t *req)
{
    phone *ph = phone_of_tr(tr);
    if (!ph)
        return;
    const char *user = req->req_uri ? req->req_uri->username : nullptr;
    if (!req->req_uri)
        vlog("no uri in message!");
    // A Request-URI that is missing or has no user part gives 400. A user that belongs to no
    // group, or to a group without lines, gives 404, since no line could take a call for it.
    if (agent_empty(user)) {
        call_answer(ph, tr, req, 400);
        return;
    }
    group *g = static_cast<group *>(klist_search_ex(&ph->groups, const_cast<char *>(user), group_search_by_alias));
    if (!g || g->lines.count == 0) {
        call_answer(ph, tr, req, 404);
        return;
    }
    answer_extra x;
    x.contact = static_cast<alias *>(klist_search_ex(&g->aliases, const_cast<char *>(user), alias_cmp));
    x.header = "Allow";
    // This is a fixed text; whoever adds or removes a method handler has to change it by hand.
    x.value = "INVITE, ACK, BYE, CANCEL, OPTIONS, NOTIFY, REFER, REGISTER, MESSAGE, INFO, SUBSCRIBE";
    call_answer(ph, tr, req, 200, x);
}

int get_header_byname(osip_message_t *msg, const char *name)
{
    osip_header_t *h = nullptr;
    if (osip_message_header_get_byname(msg, name, 0, &h) < 0 || !h || !h->hvalue)
        return EVENT_NONE;
    // A prefix is enough here because the value may carry an id, as in "refer;id=2". The
    // comparison with message-summary below takes the whole value.
    if (strncasecmp(h->hvalue, "refer", 5) == 0)
        return EVENT_REFER;
    if (strcasecmp(h->hvalue, "message-summary") == 0)
        return EVENT_MESSAGE_SUMMARY;
    return EVENT_NONE;
}

void nist_notify_received(int, osip_transaction_t *tr, osip_message_t *req)
{
    phone *ph = phone_of_tr(tr);
    if (!ph)
        return;
    // A NOTIFY without an Event header also gives EVENT_NONE and ends in the 489 of the default
    // case.
    switch (get_header_byname(req, "Event")) {
    case EVENT_MESSAGE_SUMMARY:
        notify_message_summary_received(ph, tr, req);
        return;
    case EVENT_REFER:
        // The progress of the phone's own REFERs.
        transfer_notify_received(ph, tr, req);
        return;
    default:
        // An event the phone never subscribes to.
        call_answer(ph, tr, req, 489);
        return;
    }
}

void nist_unknown_request_received(int, osip_transaction_t *tr, osip_message_t *req)
{
    phone *ph = phone_of_tr(tr);
    if (!ph || !req->sip_method)
        return;
    if (strncmp(req->sip_method, "MESSAGE", 7) == 0) {
        // A negative result means that the request was not answered yet, so the 400 is sent here;
        // otherwise the answer is left to message_process. REFER below follows the same rule.
        if (message_process(agent_app(ph), req, tr) < 0)
            call_answer(ph, tr, req, 400);
        return;
    }
    if (strncmp(req->sip_method, "REFER", 5) == 0) {
        answer_extra x;
        x.header = "Content-Length";
        x.value = "0";
        if (refer_process(ph, tr, req) < 0)
            call_answer(ph, tr, req, 400, x);
        return;
    }
}
