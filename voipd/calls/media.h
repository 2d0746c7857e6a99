// The media path of a call: one session with one channel on the line's
// vgw, set from the SDPs, switched on and off, closed when the call ends.
// Every operation returns 0, or -1 (logged) when the call, its line or the
// line's vgw client is missing or vgw refuses.
#pragma once

#include <netinet/in.h>

#include <osipparser2/sdp_message.h>

struct phone;
struct call;
struct line;
struct alias;
struct channel_info;

// The channel record as the line's client keeps it, or none.
const channel_info *call_get_channel_info(call *c);

int phone_open_media(phone *ph, call *c);
int call_open_media(call *c);
int phone_set_channel_info(phone *ph, call *c);
int phone_init_media(phone *ph, call *c, int use_local, int no_enable);
// phone_init_media with the local SDP and enable, for a caller that does
// not look at the result: the requests go to vgw at once and its replies
// are read before the session's next exchange (a refusal is logged then).
void phone_start_media(phone *ph, call *c);
int phone_set_rfc2833_channel_info(phone *ph, call *c);
int phone_set_t38_channel_info(phone *ph, call *c, int calling_side);
int phone_enable_media(phone *ph, call *c);
int phone_disable_media(phone *ph, call *c);
// The call's channel joins the line's local conference (switched off,
// then on in conference mode).
int phone_enable_media_conf(phone *ph, call *c);
int phone_close_channel(phone *ph, call *c);
int phone_close_media(phone *ph, call *c);
int call_close_media(call *c);

// The IPv4 address of an SDP connection address: dotted, or from the
// resolver's cache; never a blocking lookup. -1 when neither gives one.
int sdp_c_addr_resolver(phone *ph, const char *host, in_addr *addr);

// SDPs for a call from its channel: the offer placed in a 2xx, and the
// answer to `offer` (0, or the status to refuse the offer with). The codec
// list is the account's with option alias-codec, else the line's.
sdp_message_t *line_create_sdp_with_call(line *l, call *c);
int call_create_local_sdp(call *c, sdp_message_t *offer, sdp_message_t **answer);
// The T.38 offer of the call's fax re-INVITE (the call's T.38 flag set).
sdp_message_t *call_create_t38_sdp(call *c);
