// Text messages and read reports: a MESSAGE for one of the phone's numbers
// becomes an "MSG" text for the front end; the front end's "MSG" and "NTF"
// commands send a MESSAGE and a "message-status" NOTIFY.
#pragma once

#include <string>

#include <osip2/osip.h>

struct app;
struct line;
struct alias;
struct contact;

// The value of the message's Message-ID header, or "0".
std::string get_mid(osip_message_t *msg);
// The account's number equal to the user of the message's To URI, or none.
contact *get_contact_from_received_msg(osip_message_t *msg, alias *a);
// The "MSG" text of an incoming MESSAGE (blanks and control characters of
// the sender and the id become '_'), at most 1023 characters.
std::string build_msg_text(int index, const char *sender, const char *mid, const char *text);
// An incoming MESSAGE: 0 shown and answered 200; -1 (the caller answers 400).
int message_process(app *a, osip_message_t *message, osip_transaction_t *tr);

// The front end's "MSG" ("[#n]destination\nbody") and "NTF"
// ("[#n]destination id") of a line: 0 sent, -1 not.
int alias_message(line *l, const char *text);
int alias_notify(line *l, const char *text);
// With option auth-mode, the number's cached credentials go into the request.
void alias_add_authorization(contact *num, osip_message_t *request);
