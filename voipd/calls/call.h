// One SIP call on a line: dialog, transactions, SDPs, credentials, media slot.
#pragma once

#include <cstdint>
#include <ctime>

#include <sys/time.h>

#include <osip2/osip.h>
#include <osip2/osip_dialog.h>
#include <osipparser2/sdp_message.h>

#include "runtime/klist.h"

struct line;
struct alias;
struct contact;

enum {
    CALL_ACTIVE = 0,
    CALL_WAITING = 1,     // incoming, in pending_calls, not yet answered
    CALL_HELD = 2,        // held by this phone
    CALL_CONFERENCE = 4,  // joined in the local conference
};

struct call {
    kobject header;
    osip_dialog_t *dialog;
    osip_transaction_t *invite_trans;
    osip_transaction_t *reinvite_trans;
    osip_message_t *transfer_invite;
    sdp_message_t *remote_sdp;
    sdp_message_t *local_sdp;
    osip_authorization_t *auth_header;
    osip_proxy_authorization_t *proxy_auth_header;
    struct alias *alias;
    struct contact *contact;
    int32_t session;          // media session slot, -1 for none
    int32_t channel;
    int32_t dtmf_pt;
    int32_t status;
    time_t start_time;
    time_t end_time;
    int32_t auth_count;
    int32_t i_sdp_flag;
    int32_t early_media;
    int32_t t38_pending;
    int32_t dtmf_mode;
    int32_t vos_key;
    int32_t ack_cseq;         // CSeq for the next ACK; 0: the dialog's own
    char *rpid_text;
    char *pai_number;
    char *pai_name;
    char *forward_target;
    uint8_t reinvite_hold;
    uint8_t reinvite_active;
    uint8_t ended;            // a held call that its far end ended (BYE while HOLDING)
};

int call_init(call *c, line *owner);
call *call_create(line *owner);
int call_destroy(void *c);

// klist predicates (0 = match)
int call_simple_cmp(const void *item, const void *key);
int call_search_inv_trans_cmp(const void *item, const void *key);
int call_search_reinv_trans_cmp(const void *item, const void *key);
int call_dialog_uas_cmp(const void *item, const void *key);
int call_dialog_uac_cmp(const void *item, const void *key);
int call_contact_cmp(const void *item, const void *key);
int call_cmp(const void *item, const void *key);

int call_add_authorization(call *c, osip_message_t *request);
// The line that owns the call, or none.
line *call_get_line(call *c);
