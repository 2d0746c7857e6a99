// Groups: lines with the accounts they use.
#include "agent/phone.h"

#include <cstdlib>
#include <cstring>

#include "agent/agent.h"
#include "agent/alias.h"
#include "agent/message_waiting.h"
#include "calls/call.h"
#include "calls/line.h"
#include "links/uitrans.h"
#include "links/vgwtrans.h"

// The memset discards whatever the group held, so this is for fresh memory only; a group in use
// must go through group_destroy first.
int group_init(group *g, phone *owner)
{
    if (!g)
        return -1;
    memset(g, 0, sizeof *g);
    kobject_init(&g->header, "group", owner, group_destroy);
    klist_init(&g->lines, 0, line_destroy, nullptr);
    klist_init(&g->aliases, 0, alias_destroy, alias_cmp);
    return 0;
}

group *group_create(phone *owner)
{
    group *g = static_cast<group *>(malloc(sizeof(group)));
    if (!g)
        return nullptr;
    group_init(g, owner);
    // Set after group_init, which zeroes the structure. Without this mark group_destroy empties
    // the group but does not free it, as suits a group embedded in another object.
    g->header.magic = KOBJ_MAGIC_HEAP;
    return g;
}

int group_destroy(void *obj)
{
    group *g = static_cast<group *>(obj);
    if (!g)
        return -1;
    // The lines are destroyed while the accounts still exist.
    klist_destroy(&g->lines);
    klist_destroy(&g->aliases);
    if (g->header.magic == KOBJ_MAGIC_HEAP)
        free(g);
    return 0;
}

int group_connect_ui(void *obj, void *sockets)
{
    group *g = static_cast<group *>(obj);
    klist_do(&g->lines, sockets, line_connect_ui);
    return 0;
}

int group_connect_vgw(void *obj, void *timers)
{
    group *g = static_cast<group *>(obj);
    klist_do(&g->lines, timers, line_connect_vgw);
    return 0;
}

// With several servers every account registers. Otherwise only the first one starts, and
// alias_register_failed brings in the following ones as backups.
int group_register(void *obj, void *timers)
{
    group *g = static_cast<group *>(obj);
    if (gi_p2p == 2)
        return 0;
    if (gi_mul_svr) {
        klist_do(&g->aliases, timers, alias_register);
        return 0;
    }
    alias *a = static_cast<alias *>(klist_first(&g->aliases));
    if (!a)
        return 0;
    a->register_expires = a->real_expires;
    ktimer *t = static_cast<ktimer *>(timers);
    // A delay of 0 leaves the registration to the timer callback instead of running it inside this
    // call.
    ktimer_set(t, 0, alias_register_timer, a);
    if (gi_reg_mode)
        ktimer_set(t, 1000, alias_options_timer, a);
    return 0;
}

int group_subscriber(void *obj, void *timers)
{
    group *g = static_cast<group *>(obj);
    klist_do(&g->aliases, timers, alias_subscriber);
    return 0;
}

// Returns 0 for a match, as klist predicates do, so a phone's groups can be searched by number.
int group_search_by_alias(const void *obj, const void *number)
{
    group *g = as<group>(obj);
    return klist_search_ex(&g->aliases, number, alias_cmp) ? 0 : 1;
}

alias *group_get_alias_by_id(group *g, int32_t id)
{
    return static_cast<alias *>(klist_search_ex(&g->aliases, &id, alias_id_cmp));
}

// Goes line by line, trying the current call before the pending ones, and returns the first match
// or null.
call *group_search_call_by_replaces(group *g, const char *text)
{
    for (line *l = static_cast<line *>(klist_first(&g->lines)); l; l = static_cast<line *>(klist_next(&g->lines, l))) {
        call *c = l->current_call;
        if (call_named_by_replaces(c, text))
            return c;
        c = static_cast<call *>(klist_search_ex(&l->pending_calls, const_cast<char *>(text), line_search_replaces));
        if (c)
            return c;
    }
    return nullptr;
}
