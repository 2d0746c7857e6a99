// The SIP stack's send-message and kill-transaction callbacks, and the
// answer callbacks of non-INVITE client transactions.
#pragma once

#include <sys/time.h>

#include <osip2/osip.h>

struct app;
struct alias;

int send_msg(osip_transaction_t *tr, osip_message_t *msg, char *host, int port, int out_socket);
int msg_send(app *a, const char *data, int length, const char *host, int port);
int cal_message_len(osip_message_t *msg, char **text);
void kill_transaction(int kind, osip_transaction_t *tr);
void clear_alias_reg_trans(alias *a);
struct contact;
// A REGISTER attempt of number `c` ended without success: `status` is its
// last answer (0 none, or a challenge that could not be answered). Arms
// the retry and tells the lines as a transaction's end does.
void alias_register_failed(alias *a, contact *c, int status);

void nict_status_2xx_received(int type, osip_transaction_t *tr, osip_message_t *answer);
void nict_status_4xx_received(int type, osip_transaction_t *tr, osip_message_t *answer);
void nict_status_err_received(int type, osip_transaction_t *tr, osip_message_t *answer);
