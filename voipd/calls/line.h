// A handset position: UI link, vgw link, current and pending calls.
#pragma once

#include <cstdint>

#include <sys/time.h>

#include <osip2/osip.h>

#include "runtime/klist.h"

struct group;
struct call;
struct alias;
struct sdp_context;
struct vgwcli;
struct media_gateway_info;

// Line states
enum {
    LS_IDLE = 0, LS_IDLE_IN_HELD = 1, LS_IDLE_ERROR = 2, LS_DIAL = 3, LS_DIAL_ERROR = 4,
    LS_DIALING = 5, LS_REMOTE_BUSY = 6, LS_REMOTE_RINGING = 7, LS_REMOTE_IN_PROG = 8,
    LS_CONNECTED = 9, LS_CALL_END = 10, LS_RINGING = 11, LS_HOLDING = 12, LS_HELD = 13,
    LS_CT_DIAL = 14, LS_CT_WAITING = 15, LS_CONF_WAITING = 16, LS_CT_FAILED = 17,
    LS_LOCAL_CONF = 18, LS_LOGOUT = 19, LS_REFER = 20, LS_RETRIEVING = 21,
    LS_START_IN_PROGRESS = 22, LS_REGISTRY_FAIL = 23, LS_HELD_ON_DIALING = 24,
    LS_HELD_ON_REMOTE_RINGING = 25, LS_HW_FAIL = 26,
};

// Line events
enum {
    lue_hook_on = 0, lue_hook_off = 1, lue_hook_flash = 2, lue_hold = 3, lue_transfer = 4,
    lue_transfer_ex = 5, lue_blind_transfer = 6, lue_input = 7, lue_conf = 8,
    lue_login = 10, lue_logout = 11, lue_t38 = 12, lue_keep_hold = 13, lue_keep_reject = 14,
    lue_keep_wait = 15, lue_drop_answer = 16, lue_hold_answer = 17, lue_retrieve = 18,
    lue_dnd = 19, lue_hw_fail = 20, lue_hw_ok = 21,
    lne_timeout = 22, lne_refresh = 23, lne_connect = 24, lne_disconnect = 25,
    lne_call_in = 26, lne_call_end = 27, lne_remote_busy = 28, lne_remote_ringing = 31,
    lne_remote_in_prog = 32, lne_remote_answer = 33, lne_held = 36, lne_retrieve = 38,
    lne_retrieve_fail = 39, lne_reinvite_fail = 40, lne_ct_wt_timeout = 41,
    lne_local_ring = 42, lne_local_timeout = 43, lne_conf_success = 44, lne_conf_fail = 45,
    lne_auth = 46, lne_reauth = 47, lne_errid = 48, invite_fail = 49,
    lne_caller_drop_timeout = 50, lne_registry_fail = 51, lne_noanswer_forward = 52,
};

struct line {
    kobject header;
    call *current_call;
    alias *current_alias;
    int32_t state;
    int32_t ct_mode;
    int32_t ring_type;
    int32_t ui_sock;
    int32_t vgw_sock;
    int32_t pending_index;
    int32_t invite_status;
    sdp_context *sdp_ctx;
    char *input;
    char *dial_number;
    char *dtmf_keys;          // keys typed in a call, kept apart from dial_number
    char *blind_target;
    char *vgw_addr;
    char *ui_addr;
    char *ui_cli_addr;
    char *rpid;
    struct vgwcli *vgwcli;
    media_gateway_info *gw_info;
    klist pending_calls;      // of call
    klist ct_sessions;        // of ct_session
    char ccp_body[512];
    int32_t t38;
    int32_t id;
    // Events posted to the line while its own step runs wait here for a
    // 0 ms timer, so that a step never runs inside another.
    int32_t in_step;
    int32_t deferred_count;
    int32_t deferred[8];
};

int line_init(line *l, group *owner);
line *line_create(group *owner);
int line_destroy(void *l);

// klist_do callback: posts *(int *)event to the line
int line_change_state(void *l, void *event);
// Posts one event to the line through line_state_handle. Posted from
// inside the line's own step, the event is deferred (and logged) to a 0 ms
// timer that posts it once the step has finished.
void line_post_event(line *l, int event);
// The 0 ms timer that posts the deferred events in order.
int line_deferred_event_timer(void *l);

// Names of states and events as the tables and the logs give them;
// none for a number that names nothing.
const char *line_state_name(int state);
const char *line_event_name(int event);
// The CCP name of a state ("UNKNOWN" for a state without one).
const char *line_ccp_state_name(int state);

// search predicates (0 = match)
int line_search_idle(const void *item, const void *key);
int line_search_default_and_idle(const void *item, const void *key);
int match_idle_line_by_id(const void *item, const void *key);
int line_search_error_idle(const void *item, const void *key);
int line_search_min_pending(void *item, void *best);
int line_search_dialog_uac(const void *item, const void *key);
int line_search_trans_cmp(const void *item, const void *key);
int line_search_replaces(const void *item, const void *key);
// Whether the Replaces header value names the call's dialog exactly.
bool call_named_by_replaces(const call *c, const char *text);

// The tables every line runs (chosen once at start-up).
struct state_handle;
extern const state_handle *line_state_handle;
extern const state_handle default_line_state_handle;
// The handle a mode runs (1 to 5, line_modes.cpp); the default handle for
// any other number.
const state_handle *line_handle_for_mode(int mode);
// The rows of a state in the default tables, or none.
struct state_op;
const state_op *line_default_ops(int32_t state);
// Handlers of the idle and failed line (line_table.cpp), also in the
// modes' tables.
int on_idle_lne_disconnect(void *l);
int on_idle_error_lne_connect(void *l);
int on_idle_lne_connect(void *l);
int on_idle_error_lne_auth(void *l);
int on_idle_error_lne_reauth(void *l);
int on_idle_error_lne_errid(void *l);
int on_registry_fail(void *l);
int on_idle_lue_logout(void *l);
int on_logout_lue_login(void *l);
int on_hw_fail(void *l);
// Notify of every line handle: in the CCP dialect, the STATE message of
// the line's new state with its ccp_body, which is then cleared.
void line_send_state(void *l);

// Drops what the line's transfer sessions hold of a finished transaction.
void line_forget_transaction(line *l, osip_transaction_t *tr);
