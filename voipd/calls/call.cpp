// Calls: the object, its predicates and its cached credentials.
#include "calls/call.h"

#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>

#include "agent/agent.h"
#include "agent/alias.h"
#include "calls/line.h"
#include "calls/media.h"
#include "calls/transfer_session.h"
#include "links/uitrans.h"

int call_init(call *c, line *owner)
{
    // Must come before the other assignments, which it would wipe. The null pointers it leaves let
    // call_destroy run on a call that never got a dialog, SDP or credentials.
    memset(c, 0, sizeof *c);
    kobject_init(&c->header, "call", owner, call_destroy);
    c->dtmf_pt = gi_dtmf_pt;
    c->session = -1;
    c->reinvite_retry = -1;
    return 0;
}

call *call_create(line *owner)
{
    call *c = static_cast<call *>(malloc(sizeof(call)));
    if (!c)
        return nullptr;
    call_init(c, owner);
    // Set after call_init, whose memset would clear it. This mark is what makes call_destroy free
    // the memory itself.
    c->header.magic = KOBJ_MAGIC_HEAP;
    if (owner)
        line_ui_cmd(owner, "T_OB_DTMF 0");
    return c;
}

// The line's references and the media go first, while the call's fields are still intact; then
// what the call owns, and the object itself last.
int call_destroy(void *obj)
{
    call *c = static_cast<call *>(obj);
    if (!c)
        return -1;
    // A call without a line skips the line's cleanup but still releases its own fields.
    line *l = reinterpret_cast<line *>(obj_find_parent(&c->header, "line"));
    if (l) {
        // Whatever path ends the call, its vgw session and channels go too.
        call_close_media(c);
        free(l->rpid);
        l->rpid = nullptr;
        // Another call may be the current one by now, and it must stay so.
        if (l->current_call == c)
            l->current_call = nullptr;
        ct_sessions_forget_call(l, c);
    }
    free(c->pai_number);
    free(c->pai_name);
    free(c->rpid_text);
    free(c->forward_target);
    // The contact is not owned, only counted; the test keeps its count from going below zero.
    if (c->contact && c->contact->i_call > 0)
        c->contact->i_call--;
    if (c->dialog)
        osip_dialog_free(c->dialog);
    if (c->remote_sdp)
        sdp_message_free(c->remote_sdp);
    if (c->local_sdp)
        sdp_message_free(c->local_sdp);
    if (c->transfer_invite)
        osip_message_free(c->transfer_invite);
    osip_authorization_free(c->auth_header);
    osip_proxy_authorization_free(c->proxy_auth_header);
    // A call set up by call_init alone lives in memory owned by someone else, so only its contents
    // are released.
    if (c->header.magic == KOBJ_MAGIC_HEAP)
        free(c);
    return 0;
}

// Like the other search functions here, 0 means a match; this one compares addresses, not
// contents.
int call_simple_cmp(const void *item, const void *key)
{
    return item == key ? 0 : 1;
}

int call_search_inv_trans_cmp(const void *item, const void *key)
{
    call *c = as<call>(item);
    if (c->invite_trans != key)
        return 1;
    vlog("match a call %p to %p", item, key);
    return 0;
}

int call_search_reinv_trans_cmp(const void *item, const void *key)
{
    call *c = as<call>(item);
    if (c->reinvite_trans != key)
        return 1;
    vlog("match a call %p to %p", item, key);
    return 0;
}

int call_dialog_uas_cmp(const void *item, const void *key)
{
    call *c = as<call>(item);
    // Without a dialog there is nothing to match, so such a call is passed over.
    return c->dialog && osip_dialog_match_as_uas(c->dialog, as<osip_message_t>(key)) == 0 ? 0 : 1;
}

int call_dialog_uac_cmp(const void *item, const void *key)
{
    call *c = as<call>(item);
    return c->dialog && osip_dialog_match_as_uac(c->dialog, as<osip_message_t>(key)) == 0 ? 0 : 1;
}

int call_contact_cmp(const void *item, const void *key)
{
    return as<call>(item)->contact == key ? 0 : 1;
}

// Orders calls by Call-ID. A missing call, dialog or id counts as an empty text, so two calls
// without dialogs compare equal.
int call_cmp(const void *item, const void *key)
{
    call *a = as<call>(item);
    call *b = as<call>(key);
    const char *x = a && a->dialog && a->dialog->call_id ? a->dialog->call_id : "";
    const char *y = b && b->dialog && b->dialog->call_id ? b->dialog->call_id : "";
    int r = strcmp(x, y);
    // strcmp promises only the sign of its result, so it is reduced to -1, 0 or 1.
    return r > 0 ? 1 : (r < 0 ? -1 : 0);
}

// The request frees its headers along with itself, so it gets clones; the call keeps its own set
// for later requests until call_destroy. A failed clone just leaves the header out, and the result
// is still 0.
int call_add_authorization(call *c, osip_message_t *request)
{
    if (!gi_auth_mode)
        return 0;
    osip_authorization_t *copy = nullptr;
    if (c->proxy_auth_header) {
        if (osip_proxy_authorization_clone(c->proxy_auth_header, &copy) == 0)
            osip_list_add(&request->proxy_authorizations, copy, -1);
    } else if (c->auth_header) {
        if (osip_authorization_clone(c->auth_header, &copy) == 0)
            osip_list_add(&request->authorizations, copy, -1);
    }
    return 0;
}

// ---- SDP connection addresses ----

std::string sdp_c_addr_text(phone *ph, const char *host, alias *a)
{
    in_addr addr{};
    app *ap = agent_app(ph);
    resolver *res = ap ? &ap->resolver : nullptr;
    // A dotted address is taken as it is. A name goes to resolver_lookup, then to
    // resolver_instant_go if that gave 0, and last to the account's s_proxy.
    if (host && inet_pton(AF_INET, host, &addr) != 1) {
        addr.s_addr = res ? resolver_lookup(res, host) : 0;
        if (addr.s_addr == 0 && res && resolver_instant_go(res, host, &addr.s_addr, 5) != 0) {
            vlog("get server domain %s error!", host);
            addr.s_addr = 0;
            // A numeric s_proxy is written to addr by inet_pton itself, so the lookup runs only
            // when it is a name.
            if (a && a->s_proxy && inet_pton(AF_INET, a->s_proxy, &addr) != 1 && res)
                addr.s_addr = resolver_lookup(res, a->s_proxy);
        }
    }
    char text[INET_ADDRSTRLEN] = "0.0.0.0";
    inet_ntop(AF_INET, &addr, text, sizeof text);
    return text;
}

line *call_get_line(call *c)
{
    return c ? reinterpret_cast<line *>(obj_find_parent(&c->header, "line")) : nullptr;
}
