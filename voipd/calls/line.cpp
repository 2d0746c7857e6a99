// Lines: the object, event posting and the search predicates.
#include "calls/line.h"

#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "agent/agent.h"
#include "agent/alias.h"
#include "calls/call.h"
#include "calls/state.h"
#include "links/uitrans.h"
#include "links/vgwtrans.h"
#include "agent/phone.h"

namespace {

bool idle(const line *l)
{
    return l->state == LS_IDLE || l->state == LS_IDLE_IN_HELD;
}

} // namespace

int line_init(line *l, group *owner)
{
    memset(l, 0, sizeof *l);
    kobject_init(&l->header, "line", owner, line_destroy);
    l->state = gi_old_ui == 2 && gi_omode == 2 ? LS_START_IN_PROGRESS : LS_IDLE_ERROR;
    l->ui_sock = -1;
    l->vgw_sock = -1;
    klist_init(&l->pending_calls, 0, call_destroy, call_cmp);
    klist_init(&l->ct_sessions, 0, nullptr, nullptr);
    return 0;
}

line *line_create(group *owner)
{
    line *l = static_cast<line *>(malloc(sizeof(line)));
    if (!l) {
        vlog("malloc fail: %m");
        exit(-1);
    }
    line_init(l, owner);
    l->header.magic = KOBJ_MAGIC_HEAP;
    return l;
}

int line_destroy(void *obj)
{
    line *l = static_cast<line *>(obj);
    if (!l)
        return -1;
    klist_destroy(&l->pending_calls);
    klist_destroy(&l->ct_sessions);
    if (l->current_call)
        call_destroy(l->current_call);
    line_release_vgw(l);
    if (l->ui_sock >= 0) {
        // The socket list lets go of the link first, so that nothing closes
        // it twice or calls back into the freed line.
        app *a = agent_app(l);
        if (a)
            ksock_unregister(&a->sockets, l->ui_sock);
        if (l->ui_addr)  // without an address the link is standard input
            close(l->ui_sock);
    }
    free(l->input);
    free(l->dial_number);
    free(l->blind_target);
    free(l->vgw_addr);
    free(l->ui_addr);
    free(l->ui_cli_addr);
    free(l->rpid);
    if (l->header.magic == KOBJ_MAGIC_HEAP)
        free(l);
    return 0;
}

void line_post_event(line *l, int event)
{
    state_proc_event(line_state_handle, event, &l->state, l);
}

int line_change_state(void *l, void *event)
{
    line_post_event(static_cast<line *>(l), *static_cast<int *>(event));
    return 0;
}

void line_forget_transaction(line *, osip_transaction_t *)
{
    // Transfer sessions hold their calls' transactions; they come with call
    // transfer.
}

int line_search_idle(const void *item, const void *)
{
    line *l = as<line>(item);
    return idle(l) || (gi_user_type == 2 && l->state == LS_DIAL) ? 0 : 1;
}

int line_search_default_and_idle(const void *item, const void *key)
{
    line *l = as<line>(item);
    return l->id == *as<int32_t>(key) && idle(l) ? 0 : 1;
}

int match_idle_line_by_id(const void *item, const void *key)
{
    return line_search_default_and_idle(item, key);
}

int line_search_error_idle(const void *item, const void *)
{
    line *l = as<line>(item);
    return l->state == LS_IDLE || l->state == LS_IDLE_ERROR ? 0 : 1;
}

int line_search_min_pending(void *item, void *best)
{
    line *l = as<line>(item);
    line **b = static_cast<line **>(best);
    if (!*b || l->pending_calls.count < (*b)->pending_calls.count)
        *b = l;
    return 0;
}

int line_search_dialog_uac(const void *item, const void *key)
{
    line *l = as<line>(item);
    return l->current_call && call_dialog_uac_cmp(l->current_call, key) == 0 ? 0 : 1;
}

int line_search_trans_cmp(const void *item, const void *key)
{
    line *l = as<line>(item);
    return l->current_call && l->current_call->invite_trans == key ? 0 : 1;
}

int line_search_replaces(const void *item, const void *key)
{
    call *c = as<call>(item);
    const char *text = as<const char>(key);
    if (!c->dialog || !c->dialog->call_id || !text)
        return 1;
    return strncmp(text, c->dialog->call_id, strlen(c->dialog->call_id)) == 0 ? 0 : 1;
}
