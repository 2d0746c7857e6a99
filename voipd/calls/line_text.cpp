/*
 * Builds the texts that describe a line's calls and sends them in the dialect gi_old_ui selects.
 * Numbers and names are taken from the call's identity fields or its dialog, cleaned of control
 * characters, and then put into call records, connected texts and account reports. The record and
 * connected texts read l->current_call, so they must be produced before that call is released or
 * replaced.
 */
#include "calls/line_text.h"

#include <cstring>

#include "agent/agent.h"
#include "agent/alias.h"
#include "agent/phone.h"
#include "calls/call.h"
#include "calls/line.h"
#include "links/uitrans.h"

namespace {

constexpr size_t kNameMax = 255;

// Null and empty count alike as missing, so an empty identity field falls through to the next
// source.
bool known(const char *text)
{
    return text && *text;
}

// A far-end value as it may stand in a text: cut, no control characters,
// so it can neither end a text nor add a line to it.
std::string shown(const char *text)
{
    std::string out(text ? text : "");
    // The cut counts bytes, so a multi-byte character can be split at the end.
    if (out.size() > kNameMax)
        out.resize(kNameMax);
    // The cast matters: where char is signed, UTF-8 bytes of 0x80 and above would be negative and
    // be blanked as control characters.
    for (char &ch : out)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f)
            ch = ' ';
    return out;
}

std::string remote_user(call *c)
{
    osip_from_t *remote = c->dialog->remote_uri;
    return shown(remote && remote->url ? remote->url->username : nullptr);
}

// The quoted part of a display name, else the whole name.
std::string remote_name(call *c)
{
    osip_from_t *remote = c->dialog->remote_uri;
    const char *name = remote ? remote->displayname : nullptr;
    if (!name)
        return "";
    const char *quote = strchr(name, '"');
    if (!quote)
        return shown(name);
    const char *end = strchr(quote + 1, '"');
    // "Ann" in quotes gives Ann; without a closing quote everything after the opening one is kept.
    return shown(std::string(quote + 1, end ? end : quote + 1 + strlen(quote + 1)).c_str());
}

bool has_dialog(call *c)
{
    return c && c->dialog;
}

} // namespace

std::string line_get_user_name(line *l)
{
    call *c = l->current_call;
    // No dialog yet, as while dialing: what the user entered is the best number there is.
    if (!has_dialog(c))
        return shown(l->dial_number);
    if (known(c->pai_number))
        return shown(c->pai_number);
    if (known(c->rpid_text))
        return shown(c->rpid_text);
    return remote_user(c);
}

std::string line_get_display_name(line *l)
{
    call *c = l->current_call;
    if (!has_dialog(c))
        return "";
    if (known(c->pai_name))
        return shown(c->pai_name);
    return remote_name(c);
}

std::string call_get_user_name(call *c)
{
    return has_dialog(c) ? remote_user(c) : "";
}

std::string call_get_display_name(call *c)
{
    return has_dialog(c) ? remote_name(c) : "";
}

std::string ui_list_field(const std::string &value)
{
    std::string out = value;
    for (char &ch : out)
        if (ch == ',')
            ch = ' ';
    return out;
}

int get_line_id(line *l)
{
    // With gi_mul_svr set the gi_mul_num setting is not looked at, so -1 here is final.
    if (gi_mul_svr)
        return l->current_alias ? l->current_alias->i_id - 1 : -1;
    if (gi_mul_num)
        return l->current_call && l->current_call->contact ? l->current_call->contact->id + 1 : -1;
    return -1;
}

void report_used_alias_state(line *l, const char *word, const char *number)
{
    call *c = l->current_call;
    if (!c)
        return;
    // An account with i_id 3 is reported as LINE2, a number with id 2 as LINE3.
    if (gi_mul_svr && c->alias)
        line_ui_cmd(l, strf("LINE%d %s %s", c->alias->i_id - 1, word, number).c_str());
    else if (!gi_mul_svr && gi_mul_num && c->contact)
        line_ui_cmd(l, strf("LINE%d %s %s", c->contact->id + 1, word, number).c_str());
}

std::string build_cdr_1(line *l, const char *direction, const char *number, const char *name, long start,
                        long duration)
{
    // A double quote would end the quoted name early, so it becomes a single one.
    std::string quoted = name ? name : "";
    for (char &ch : quoted)
        if (ch == '"')
            ch = '\'';
    int id = get_line_id(l);
    // The id is joined to the number with no blank: id 2 and number 100 give "#2100".
    std::string prefix = id != -1 && (gi_mul_svr || gi_mul_num) ? strf("#%d", id) : "";
    return strf("CDR %s %s%s \"%s\" %ld %ld", direction, prefix.c_str(), number ? number : "", quoted.c_str(),
                start, duration);
}

const char *busy_display(line *l)
{
    static const struct {
        int status;
        const char *text;
    } ict_4xx_err[] = {{404, "VACANT NUMBER"}, {408, "NO ANSWER"}, {484, "PARTIAL DIAL"}, {0, nullptr}};
    for (auto *row = ict_4xx_err; row->status; row++)
        if (row->status == l->invite_status)
            return row->text;
    // Any status without a row, 486 included, reads as busy.
    return "LINE BUSY";
}

contact *get_contact_by_id(line *l)
{
    if (gi_mul_svr) {
        group *g = agent_group(l);
        // Undoes the shift in get_line_id: account i_id 3 is shown as 2, and pending_index 2 looks
        // up 3.
        int32_t index = l->pending_index + 1;
        alias *a = g ? static_cast<alias *>(klist_search_ex(&g->aliases, &index, alias_id_cmp)) : nullptr;
        return a ? static_cast<contact *>(klist_first(&a->contacts)) : nullptr;
    }
    return l->current_alias ? alias_get_contact_by_id(l->current_alias, l->pending_index - 1) : nullptr;
}

int pending_call_contact_cmp(const void *item, const void *key)
{
    // Compares pointers, so the key must be the very contact object, not an equal one.
    return as<call>(item)->contact == key ? 0 : 1;
}

bool call_is_incoming(call *c)
{
    return has_dialog(c) && c->dialog->type == CALLEE;
}

void line_call_record(line *l, bool incoming, long start, long duration)
{
    std::string number = line_get_user_name(l), name = line_get_display_name(l);
    // Both builders get the same values; only the direction words and the format differ.
    if (gi_old_ui == 0)
        line_ui_cmd(l, build_cdr_1(l, incoming ? "I" : "O", number.c_str(), name.c_str(), start, duration).c_str());
    else if (gi_old_ui == 2)
        line_ui_cmd(l, build_cdr(incoming ? "IN" : "OUT", number.c_str(), name.c_str(), start, duration).c_str());
}

void line_connected_texts(line *l, long seconds)
{
    std::string number = line_get_user_name(l), name = line_get_display_name(l);
    if (gi_old_ui == 0) {
        line_ui_cmd(l, "ss");
        line_ui_cmd(l, strf("callstate %s,%s,%ld", ui_list_field(number).c_str(), ui_list_field(name).c_str(),
                            seconds)
                           .c_str());
        line_show_pending_call(l);
    } else if (gi_old_ui == 2) {
        // The body must be filled before line_show_pending_call; snprintf cuts it to the buffer.
        snprintf(l->ccp_body, sizeof l->ccp_body, "number: %s\nname: %s\nduration: %ld\n", number.c_str(),
                 name.c_str(), seconds);
        line_show_pending_call(l);
    }
    // Outside the dialect branches, so the account report goes out in every dialect.
    report_used_alias_state(l, "USED", number.c_str());
}
