// Call-transfer sessions: the two calls of one transfer kept together
// after the line has moved on, with their own small state machine. A
// session of kind CT_KIND_REFER follows a REFER this phone sent (the
// transferor side); one of kind CT_KIND_INVITE follows the call this phone
// places because a far end asked it to by REFER (the transferee side).
#pragma once

#include <cstdint>

#include <sys/time.h>

#include <osip2/osip.h>

#include "runtime/klist.h"

struct phone;
struct line;
struct call;
struct state_handle;

enum { CT_KIND_REFER = 0, CT_KIND_INVITE = 1 };

// Session states (4 is not used).
enum {
    ct_finished = 1,
    ct_waiting_refer_response = 2,
    ct_waiting_notify = 3,
    ct_remote_ringing = 5,
    ct_connecting = 6,
};

// Session events.
enum {
    ct_ev_refer_success = 0,
    ct_ev_refer_failed = 1,
    ct_ev_remote_ringing = 2,
    ct_ev_remote_busy = 3,
    ct_ev_remote_answer = 4,
    ct_ev_first_call_end = 5,
    ct_ev_second_call_end = 6,
    ct_ev_notify_success = 7,
    ct_ev_notify_failed = 8,
};

struct ct_session {
    kobject header;
    int32_t kind;
    call *first_call;    // REFER: the call referred; INVITE: the call the REFER came on
    call *second_call;   // REFER: the consultation call named by Replaces; INVITE: the call to the target
    int32_t state;
};

extern const state_handle ct_session_state_handle;

int ct_session_init(ct_session *s, line *l);
ct_session *ct_session_create(line *l);
// The item destroy of a line's ct_sessions: the calls it still holds are
// destroyed with it.
int ct_session_destroy(void *s);
// The line that owns the session.
line *ct_session_line(ct_session *s);

// Posts a session event through the session table.
int ct_session_post(ct_session *s, int event);
// One-shot timer: ends the calls the session still holds (BYE) and
// removes the session from its line.
int ct_session_release_timer(void *s);
// Arms the release `ms` from now (in place of one pending).
void ct_session_release(ct_session *s, int ms);

// Session predicates (0 = match).
int ct_session_cmp_common(const void *item, const void *key);
int ct_session_cmp_trans(const void *item, const void *key);
int ct_session_cmp_dialog_uac(const void *item, const void *key);
int ct_session_cmp_dialog_uas(const void *item, const void *key);
int ct_session_cmp_call(const void *item, const void *key);

// Lookups over every line's sessions.
ct_session *phone_search_ct_session_by_transaction(phone *ph, osip_transaction_t *tr);
ct_session *phone_search_ct_session_by_dialog_uac(phone *ph, osip_message_t *msg);
ct_session *phone_search_ct_session_by_dialog_uas(phone *ph, osip_message_t *msg);
ct_session *phone_search_ct_session_by_call(phone *ph, call *c);

// The user hung up `c`: a session whose first call it is lets go of it
// and follows with ct_ev_first_call_end.
void ct_session_first_call_ended(phone *ph, call *c);
// A call is going away: the line's sessions let go of it.
void ct_sessions_forget_call(line *l, call *c);
// A transaction is going away: the sessions' calls let go of it.
void ct_sessions_forget_transaction(line *l, osip_transaction_t *tr);
