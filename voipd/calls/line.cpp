// Lines: the object, event posting and the search predicates.
#include "calls/line.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>

#include <unistd.h>

#include "agent/agent.h"
#include "agent/alias.h"
#include "calls/call.h"
#include "calls/transfer_session.h"
#include "calls/line_timer.h"
#include "calls/sdp.h"
#include "calls/state.h"
#include "links/uitrans.h"
#include "links/vgwtrans.h"
#include "agent/phone.h"

namespace {

// LS_IDLE_ERROR does not count as idle: a line in that state is not offered a call by the searches
// built on this.
bool idle(const line *l)
{
    return l->state == LS_IDLE || l->state == LS_IDLE_IN_HELD;
}

// Indexed by the LS_ numbers of line.h, so entry 12 is HOLDING. A new state needs its name at the
// same position, or the later names shift.
const char *const kStateNames[] = {
    "IDLE", "idle_in_held", "IDLE-ERROR", "DIAL", "DIAL-ERROR", "DIALING", "REMOTE-BUSY",
    "REMOTE-RINGING", "REMOTE-IN-PROG", "CONNECTED", "CALL-END", "RINGING", "HOLDING", "HELD",
    "CT-DIAL", "CT-WAITING", "CONF-WAITING", "CT-FAILED", "LOCAL-CONF", "LOGOUT", "refer",
    "RETRIEVING", "START-IN-PROGRESS", "REGISTRY-FAIL", "held_on_dialing", "held_on_remote_ringing",
    "hw_fail",
};

// Indexed by the event numbers of line.h. The null entries at 9, 29, 30, 34, 35 and 37 stand for
// numbers without an event and keep the later names in place.
const char *const kEventNames[] = {
    "lue_hook_on", "lue_hook_off", "lue_hook_flash", "lue_hold", "lue_transfer", "lue_transfer_ex",
    "lue_blind_transfer", "lue_input", "lue_conf", nullptr, "lue_login", "lue_logout", "lue_t38",
    "lue_keep_hold", "lue_keep_reject", "lue_keep_wait", "lue_drop_answer", "lue_hold_answer",
    "lue_retrieve", "lue_dnd", "lue_hw_fail", "lue_hw_ok", "lne_timeout", "lne_refresh", "lne_connect",
    "lne_disconnect", "lne_call_in", "lne_call_end", "lne_remote_busy", nullptr, nullptr,
    "lne_remote_ringing", "lne_remote_in_prog", "lne_remote_answer", nullptr, nullptr, "lne_held",
    nullptr, "lne_retrieve", "lne_retrieve_fail", "lne_reinvite_fail", "lne_ct_wt_timeout",
    "lne_local_ring", "lne_local_timeout", "lne_conf_success", "lne_conf_fail", "lne_auth",
    "lne_reauth", "lne_errid", "invite_fail", "lne_caller_drop_timeout", "lne_registry_fail",
    "lne_noanswer_forward",
};

// One row pairs a state number with its CCP name. The row with state -1 ends the table and must
// stay last.
struct state_cmd {
    int32_t state;
    const char *name;
};

// The states a CCP front end knows, in the order they are looked up.
const state_cmd line_state_cmd_array[] = {
    {LS_START_IN_PROGRESS, "START-IN-PROGRESS"}, {LS_REGISTRY_FAIL, "REGISTRY-FAIL"},
    {LS_IDLE, "IDLE"}, {LS_IDLE_ERROR, "IDLE-ERROR"}, {LS_DIAL, "DIAL"}, {LS_DIAL_ERROR, "DIAL-ERROR"},
    {LS_DIALING, "DIALING"}, {LS_REMOTE_BUSY, "REMOTE-BUSY"}, {LS_REMOTE_RINGING, "REMOTE-RINGING"},
    {LS_REMOTE_IN_PROG, "REMOTE-IN-PROG"}, {LS_CONNECTED, "CONNECTED"}, {LS_CALL_END, "CALL-END"},
    {LS_RINGING, "RINGING"}, {LS_RETRIEVING, "RETRIEVING"}, {LS_HOLDING, "HOLDING"}, {LS_HELD, "HELD"},
    {LS_CT_DIAL, "CT-DIAL"}, {LS_CT_WAITING, "CT-WAITING"}, {LS_CONF_WAITING, "CONF-WAITING"},
    {LS_CT_FAILED, "CT-FAILED"}, {LS_LOCAL_CONF, "LOCAL-CONF"}, {LS_LOGOUT, "LOGOUT"},
    {-1, nullptr},
};

template <size_t N>
const char *name_of(const char *const (&names)[N], int n)
{
    // The bound comes from the array itself, so a longer table needs no change here. A gap in the
    // table and a number outside it both give null, which callers have to expect.
    return n >= 0 && static_cast<size_t>(n) < N ? names[n] : nullptr;
}

} // namespace

int line_init(line *l, group *owner)
{
    // Zeroing makes each pointer null, so line_destroy can free them whether they were set or not.
    // The sockets need -1 as well, because 0 is a valid descriptor.
    memset(l, 0, sizeof *l);
    kobject_init(&l->header, "line", owner, line_destroy);
    l->state = gi_old_ui == 2 && gi_omode == 2 ? LS_START_IN_PROGRESS : LS_IDLE_ERROR;
    l->ui_sock = -1;
    l->vgw_sock = -1;
    // Both lists are given a destructor for their items, which is how klist_destroy in
    // line_destroy also gets rid of the calls and sessions still on them.
    klist_init(&l->pending_calls, 0, call_destroy, call_cmp);
    klist_init(&l->ct_sessions, 0, ct_session_destroy, ct_session_cmp_common);
    return 0;
}

line *line_create(group *owner)
{
    // Running out of memory ends the process, so callers need not test the result for null.
    line *l = static_cast<line *>(malloc(sizeof(line)));
    if (!l) {
        vlog("malloc fail: %m");
        exit(-1);
    }
    line_init(l, owner);
    // Set after line_init, which zeroes the whole object. The mark tells line_destroy that the
    // memory came from malloc; a line set up by line_init alone is cleared but not freed.
    l->header.magic = KOBJ_MAGIC_HEAP;
    return l;
}

int line_destroy(void *obj)
{
    line *l = static_cast<line *>(obj);
    if (!l)
        return -1;
    // Timers go first, since they carry the line's pointer and must not fire while it is being
    // taken apart.
    line_timer_cancel_all(l);
    klist_destroy(&l->pending_calls);
    klist_destroy(&l->ct_sessions);
    if (l->current_call)
        call_destroy(l->current_call);
    line_release_vgw(l);
    sdp_context_destroy(l->sdp_ctx);
    if (l->ui_sock >= 0) {
        // The socket list lets go of the link first, so that nothing closes
        // it twice or calls back into the freed line.
        app *a = agent_app(l);
        if (a)
            ksock_unregister(&a->sockets, l->ui_sock);
        // ui_addr tells a link with an address of its own, which is closed, from the console,
        // whose descriptor stays open. It is read here and so must not be freed earlier.
        if (l->ui_addr)
            close(l->ui_sock);
        else if (a)  // the console: standard output and input
            ksock_unregister(&a->sockets, STDIN_FILENO);
    }
    free(l->input);
    free(l->dial_number);
    free(l->dtmf_keys);
    free(l->blind_target);
    free(l->vgw_addr);
    free(l->ui_addr);
    free(l->ui_cli_addr);
    free(l->rpid);
    if (l->header.magic == KOBJ_MAGIC_HEAP)
        free(l);
    return 0;
}

void line_post_event(line *l, int event)
{
    if (l->in_step) {
        const char *name = line_event_name(event);
        // There is room for eight events; a ninth posted in the same step is logged and lost.
        // Handlers should therefore not post in a loop.
        if (l->deferred_count == static_cast<int32_t>(sizeof l->deferred / sizeof l->deferred[0])) {
            vlog("line %d: event %s dropped, too many deferred", l->id, name ? name : "?");
            return;
        }
        vlog("line %d: event %s posted inside a step, deferred", l->id, name ? name : "?");
        l->deferred[l->deferred_count++] = event;
        // Only the first deferred event arms the timer. Those that follow wait in the same array
        // and are posted by the same run.
        if (l->deferred_count == 1)
            line_timer_arm(l, line_deferred_event_timer, 0);
        return;
    }
    // The line must outlive its step, because in_step is cleared in the object after the handler
    // has returned. A handler must therefore not destroy the line.
    l->in_step = 1;
    state_proc_event(line_state_handle, event, &l->state, l);
    l->in_step = 0;
}

int line_deferred_event_timer(void *obj)
{
    line *l = static_cast<line *>(obj);
    // Events deferred by these steps arm the timer again for themselves.
    int32_t events[sizeof l->deferred / sizeof l->deferred[0]];
    int n = l->deferred_count;
    // The events are copied and the count reset before anything is posted, as a step may defer new
    // ones into the same array. If two events wait and the first step defers a third, that one
    // goes into slot 0 while the second is still posted from the copy, so the order holds.
    memcpy(events, l->deferred, sizeof events);
    l->deferred_count = 0;
    for (int i = 0; i < n; i++)
        line_post_event(l, events[i]);
    return 0;
}

const char *line_state_name(int state) { return name_of(kStateNames, state); }
const char *line_event_name(int event) { return name_of(kEventNames, event); }

const char *line_ccp_state_name(int state)
{
    // States such as LS_IDLE_IN_HELD, LS_REFER and LS_HW_FAIL have no row and end in "UNKNOWN".
    for (const state_cmd *c = line_state_cmd_array; c->state != -1; c++)
        if (c->state == state)
            return c->name;
    return "UNKNOWN";
}

void line_send_state(void *obj)
{
    line *l = static_cast<line *>(obj);
    if (gi_old_ui != 2)
        return;
    // Handlers fill ccp_body during the step and this sends it along with the new state. It is
    // cleared afterwards so that the next STATE message does not repeat old details.
    std::string text = build_state_message(line_ccp_state_name(l->state), l->ccp_body);
    memset(l->ccp_body, 0, sizeof l->ccp_body);
    line_ui_cmd(l, text.c_str());
}

int line_change_state(void *l, void *event)
{
    line_post_event(static_cast<line *>(l), *static_cast<int *>(event));
    return 0;
}

void line_forget_transaction(line *l, osip_transaction_t *tr)
{
    ct_sessions_forget_transaction(l, tr);
}

int line_search_idle(const void *item, const void *)
{
    line *l = as<line>(item);
    // As in a comparison function, 0 means found. With gi_user_type 2 a line in DIAL, where no
    // call has been started yet, is free too.
    return idle(l) || (gi_user_type == 2 && l->state == LS_DIAL) ? 0 : 1;
}

int line_search_default_and_idle(const void *item, const void *key)
{
    line *l = as<line>(item);
    // The key points to an int32_t line id; the line must have that id and be idle as well.
    return l->id == *as<int32_t>(key) && idle(l) ? 0 : 1;
}

int match_idle_line_by_id(const void *item, const void *key)
{
    return line_search_default_and_idle(item, key);
}

int line_search_error_idle(const void *item, const void *)
{
    line *l = as<line>(item);
    // Accepts a line in LS_IDLE_ERROR but not one in LS_IDLE_IN_HELD, the reverse of what idle()
    // does with these two.
    return l->state == LS_IDLE || l->state == LS_IDLE_ERROR ? 0 : 1;
}

int line_search_min_pending(void *item, void *best)
{
    line *l = as<line>(item);
    // The caller starts with a null pointer in best. Only a strictly smaller count replaces it, so
    // the first of equal lines wins: with 2, 1 and 1 pending calls the second line is kept.
    line **b = static_cast<line **>(best);
    if (!*b || l->pending_calls.count < (*b)->pending_calls.count)
        *b = l;
    return 0;
}

int line_search_dialog_uac(const void *item, const void *key)
{
    line *l = as<line>(item);
    // Looks at the current call only; calls on the pending list are not found this way.
    return l->current_call && call_dialog_uac_cmp(l->current_call, key) == 0 ? 0 : 1;
}

int line_search_trans_cmp(const void *item, const void *key)
{
    line *l = as<line>(item);
    // Transactions are compared by address. The key must not be null, as it would match a current
    // call that has no INVITE transaction.
    return l->current_call && l->current_call->invite_trans == key ? 0 : 1;
}

namespace {

std::string trim_right(std::string v)
{
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
        v.pop_back();
    return v;
}

// The value of the ";name=" parameter of a Replaces value, "" if absent.
std::string replaces_param(const std::string &text, const char *name)
{
    // The semicolon and the equals sign belong to the pattern, so a name is matched whole. In
    // "abc@h;to-tag=7;from-tag=9" a search for from-tag passes the semicolon at 5, matches at 14
    // and returns "9". Parameter names are compared without regard to case.
    std::string want = std::string(";") + name + "=";
    size_t at = 0;
    while ((at = text.find(';', at)) != std::string::npos) {
        if (strncasecmp(text.c_str() + at, want.c_str(), want.size()) == 0) {
            size_t start = at + want.size();
            size_t end = text.find(';', start);
            return trim_right(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        }
        at++;
    }
    return "";
}

bool same(const char *mine, const std::string &theirs)
{
    // An empty value never matches, so a tag left out of the header cannot equal an empty tag of
    // ours.
    return mine && !theirs.empty() && theirs == mine;
}

} // namespace

// A Replaces value names a dialog by its Call-ID (exact) and the tags as
// the sender sees them: its to-tag is our local tag, its from-tag our
// remote one.
bool call_named_by_replaces(const call *c, const char *text)
{
    if (!c || !c->dialog || !text)
        return false;
    std::string value = text;
    size_t semi = value.find(';');
    // Without a semicolon the whole value is taken as the Call-ID. Both tags are then empty and no
    // call is named.
    std::string call_id = trim_right(value.substr(0, semi));
    return same(c->dialog->call_id, call_id) && same(c->dialog->local_tag, replaces_param(value, "to-tag")) &&
           same(c->dialog->remote_tag, replaces_param(value, "from-tag"));
}

int line_search_replaces(const void *item, const void *key)
{
    return call_named_by_replaces(as<call>(item), as<const char>(key)) ? 0 : 1;
}
