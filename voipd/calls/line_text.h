// What the line handlers tell the front end about calls: the number and
// name shown for a call, call records, the connected texts, and the
// failure and account texts. Texts go out in the dialect chosen at
// start-up: short texts (default), a few of them (old), or a body for the
// next CCP STATE message and CCP INFO records.
#pragma once

#include <string>

struct line;
struct call;
struct contact;

// Far-end values come back cut to 255 bytes, control characters made
// blanks, in strings the caller owns.
// The number shown for the line's call: P-Asserted-Identity, else
// Remote-Party-ID, else the user of the remote URI; the line's dial_number
// without a call or dialog.
std::string line_get_user_name(line *l);
// The name shown for the line's call: P-Asserted-Identity's name, else the
// remote display name (the quoted part when it has a double quote).
std::string line_get_display_name(line *l);
// The same for any call, without the identity headers.
std::string call_get_user_name(call *c);
std::string call_get_display_name(call *c);

// A far-end value for a comma-separated text ("ci(", "callstate", "CONF("):
// a comma becomes a blank.
std::string ui_list_field(const std::string &value);

// The account (mul-svr: index - 1) or number (mul-num: index + 1) shown
// with a caller; -1 when neither applies or it is missing.
int get_line_id(line *l);
// mul-svr or mul-num: "LINE%d %s %s" for the account or number of the
// line's call.
void report_used_alias_state(line *l, const char *word, const char *number);
// "CDR <direction> [#<id>]<number> \"<name>\" <start> <duration>"
std::string build_cdr_1(line *l, const char *direction, const char *number, const char *name, long start,
                        long duration);
// The display text for the line's last INVITE failure.
const char *busy_display(line *l);
// The number that pending_index names (mul-svr: the first number of
// account pending_index + 1; else number pending_index - 1 of the line's
// account); none when there is none.
contact *get_contact_by_id(line *l);
// klist predicate: the pending call was placed through the number `key`.
int pending_call_contact_cmp(const void *item, const void *key);

// The call was created as the called party.
bool call_is_incoming(call *c);
// The call record of the line's call: default dialect the CDR text, CCP an
// INFO record, old dialect nothing.
void line_call_record(line *l, bool incoming, long start, long duration);
// The line's call is connected (again), `seconds` after its start.
void line_connected_texts(line *l, long seconds);
