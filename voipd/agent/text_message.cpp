// Text messages (MESSAGE) both ways, and the read reports the front end
// sends back ("message-status" NOTIFY).
#include "agent/text_message.h"

#include <cctype>
#include <cstring>

#include "agent/agent.h"
#include "agent/alias.h"
#include "agent/phone.h"
#include "calls/call_sip.h"
#include "calls/line.h"
#include "links/uitrans.h"
#include "sipmsg/sipmsg.h"

namespace {

// The cap applies to the finished text, so the "MSG" word, sender and id count towards it and the
// end of the message body is what gets cut.
constexpr size_t kMostText = 1023;
constexpr size_t kMostReadReport = 63;

// A field of a blank-separated text: blanks and control characters would
// shift the fields after it.
std::string one_field(const char *text)
{
    std::string out = text ? text : "";
    // The casts matter for text outside ASCII: where char is signed such bytes are negative, and
    // isspace and iscntrl are undefined for negative values other than EOF.
    for (char &c : out)
        if (std::isspace(static_cast<unsigned char>(c)) || std::iscntrl(static_cast<unsigned char>(c)))
            c = '_';
    return out;
}

// The sender of a front-end "MSG" or "NTF": an optional "#" and digit n
// picks the account (mul-svr) or the number (mul-num); the destination
// follows.
struct sender {
    // Null means that no sender was found, and send_from then gives up before building anything.
    alias *account = nullptr;
    // Stays null unless mul-num picked a number; the request is then built for the account alone
    // and gets no cached credentials.
    contact *number = nullptr;
    std::string destination;
};

// Only one digit is read: "#1200" gives n = 1 and destination "200". With mul-svr that selects the
// account with id 2, with mul-num the first account's number with id 0. These offsets undo the
// ones in message_process, so a reply can carry the index its "MSG#n" came with. With neither
// option the prefix is still removed, and the registered account sends.
sender choose_sender(line *l, const std::string &target)
{
    sender s;
    group *g = agent_group(l);
    if (!g)
        return s;
    s.destination = target;
    // The size test comes first so that target[1] exists. A "#" without a digit after it stays
    // part of the destination.
    if (target.size() >= 2 && target[0] == '#' && std::isdigit(static_cast<unsigned char>(target[1]))) {
        int n = target[1] - '0';
        s.destination = target.substr(2);
        if (gi_mul_svr) {
            s.account = group_get_alias_by_id(g, n + 1);
            return s;
        }
        if (gi_mul_num) {
            s.account = static_cast<alias *>(klist_first(&g->aliases));
            // An id that matches no number leaves only s.number null; the account is still set, so
            // the message goes out without a number.
            s.number = s.account ? alias_get_contact_by_id(s.account, n - 1) : nullptr;
            return s;
        }
    }
    s.account = get_registered_alias(g);
    return s;
}

// The credentials have to be in the request before the transaction starts, because starting it
// hands the message over for sending.
int send_outside(alias *a, contact *num, osip_message_t *msg)
{
    if (num)
        alias_add_authorization(num, msg);
    if (!agent_transaction_start(phone_of(a), NICT, msg)) {
        vlog("transaction init error!");
        return -1;
    }
    return 0;
}

} // namespace

std::string get_mid(osip_message_t *msg)
{
    osip_header_t *h = nullptr;
    // The lookup returns the header's position, so 0 is a hit and only a negative result means
    // that there is none.
    if (msg && osip_message_header_get_byname(msg, "Message-ID", 0, &h) >= 0 && h && h->hvalue)
        return h->hvalue;
    return "0";
}

contact *get_contact_from_received_msg(osip_message_t *msg, alias *a)
{
    const char *user = msg && msg->to && msg->to->url ? msg->to->url->username : nullptr;
    return user ? static_cast<contact *>(klist_search_ex(&a->contacts, const_cast<char *>(user), contact_cmp))
                : nullptr;
}

// A negative index leaves out the "#n" part. Index 1, sender "bob", id "a b" and text "see you"
// give "MSG#1 bob a_b see you". The text may keep its blanks because it is the last field.
std::string build_msg_text(int index, const char *sender, const char *mid, const char *text)
{
    std::string who = one_field(sender), id = one_field(mid);
    std::string out = index < 0 ? strf("MSG %s %s %s", who.c_str(), id.c_str(), text ? text : "")
                                : strf("MSG#%d %s %s %s", index, who.c_str(), id.c_str(), text ? text : "");
    if (out.size() > kMostText)
        out.resize(kMostText);
    return out;
}

// Everything that can fail is checked before the front end sees the text, so a message refused
// with -1 is never shown. The 200 goes out last, after the text has been handed to the line.
int message_process(app *owner, osip_message_t *message, osip_transaction_t *tr)
{
    phone *ph = phone_of(owner);
    if (!ph || !message)
        return -1;
    std::string mid = get_mid(message);
    const char *user = message->req_uri ? message->req_uri->username : nullptr;
    if (agent_empty(user)) {
        vlog("user name not found!");
        return -1;
    }
    group *g = static_cast<group *>(klist_search_ex(&ph->groups, const_cast<char *>(user), group_search_by_alias));
    if (!g) {
        vlog("no group match the user name!");
        return -1;
    }
    line *first = static_cast<line *>(klist_first(&g->lines));
    if (!first) {
        vlog("no line found!");
        return -1;
    }
    osip_body_t *body = nullptr;
    osip_message_get_body(message, 0, &body);
    if (!body || !body->body)
        return -1;
    // The same user that found the group now looks for the account. No match is not an error here:
    // it only affects the index.
    alias *a = static_cast<alias *>(klist_search_ex(&g->aliases, const_cast<char *>(user), alias_cmp));
    int index = -1;
    if (gi_mul_svr && a) {
        index = a->i_id - 1;
    } else if (gi_mul_num) {
        contact *called = a ? get_contact_from_received_msg(message, a) : nullptr;
        // The number comes from the To URI, not from the request URI. Id 0 is shown as 1, and an
        // unmatched number is shown as 1 too.
        index = called ? called->id + 1 : 1;
    }
    // The body is copied by its stated length, but it is passed on as a C string, so a zero byte
    // inside it ends the shown text.
    std::string text(body->body, body->length);
    line_ui_cmd(first, build_msg_text(index, get_username_from_msg(message), mid.c_str(), text.c_str()).c_str());
    call_answer(ph, tr, message, 200);
    return 0;
}

namespace {

// Sends what `build` makes from the sender that `target` names.
template <typename Build>
int send_from(line *l, const std::string &target, Build build)
{
    // The sender is settled first because the builder needs its account, number and stripped
    // destination.
    sender s = choose_sender(l, target);
    if (!s.account)
        return -1;
    osip_message_t *msg = nullptr;
    if (build(s, &msg) != 0) {
        vlog("build message message error!");
        return -1;
    }
    return send_outside(s.account, s.number, msg);
}

} // namespace

int alias_message(line *l, const char *text)
{
    // Only the first newline separates; later ones belong to the body. The builder gets a pointer
    // into the caller's text, which holds because send_from runs it before returning.
    const char *lf = text ? strchr(text, '\n') : nullptr;
    if (!lf)
        return -1;
    return send_from(l, std::string(text, size_t(lf - text)), [&](const sender &s, osip_message_t **msg) {
        return build_message_msg(msg, s.account, s.number, s.destination.c_str(), lf + 1);
    });
}

int alias_notify(line *l, const char *text)
{
    const char *blank = text ? strchr(text, ' ') : nullptr;
    if (!blank)
        return -1;
    // The front end ends its texts with a blank.
    std::string id = blank + 1;
    // For an id of blanks only, find_last_not_of returns npos, and npos + 1 wraps to 0, so the
    // whole id is erased.
    id.erase(id.find_last_not_of(" \t\r\n") + 1);
    std::string body = strf("Messages-Read: yes\r\nMessage-ID: %s", id.c_str());
    // The fixed part takes 32 characters, 20 for the first line with its CRLF and 12 for
    // "Message-ID: ", which leaves 31 for the id.
    if (body.size() > kMostReadReport)
        body.resize(kMostReadReport);
    return send_from(l, std::string(text, size_t(blank - text)), [&](const sender &s, osip_message_t **msg) {
        return build_notify_msg2(msg, s.account, s.number, s.destination.c_str(), "message-status",
                                 "application/simple-message-status", body.c_str());
    });
}

// Proxy credentials win when both kinds are cached, so a request gets at most one of them here.
void alias_add_authorization(contact *num, osip_message_t *request)
{
    if (!gi_auth_mode || !num || !request)
        return;
    // Starts as null because osip_free below runs even when neither branch has produced a text.
    // The setters parse the text into a header of their own, so it can be freed afterwards.
    char *value = nullptr;
    if (num->proxy_authorization) {
        if (osip_proxy_authorization_to_str(num->proxy_authorization, &value) == 0 && value)
            osip_message_set_proxy_authorization(request, value);
    } else if (num->www_authorization) {
        if (osip_authorization_to_str(num->www_authorization, &value) == 0 && value)
            osip_message_set_authorization(request, value);
    }
    osip_free(value);
}
