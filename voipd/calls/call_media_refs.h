// The calls' media operations and the acknowledgement of a 2xx, as the
// outgoing-call code uses them. They belong to the calls' media module;
// until it is linked in, the references stay empty and the callers fail
// soundly (no call is placed).
#pragma once

#include <osipparser2/sdp_message.h>

struct phone;
struct line;
struct call;

int phone_open_media(phone *ph, call *c) __attribute__((weak));
int phone_close_media(phone *ph, call *c) __attribute__((weak));
int phone_init_media(phone *ph, call *c, int use_local, int no_enable) __attribute__((weak));
int phone_init_t38_media(phone *ph, call *c, int from_local, int calling_side) __attribute__((weak));
int phone_set_channel_info(phone *ph, call *c) __attribute__((weak));
int phone_set_t38_channel_info(phone *ph, call *c, int calling_side) __attribute__((weak));
int phone_enable_media(phone *ph, call *c) __attribute__((weak));
int phone_disable_media(phone *ph, call *c) __attribute__((weak));
int phone_ack(phone *ph, call *c) __attribute__((weak));
sdp_message_t *line_create_sdp(line *l) __attribute__((weak));
