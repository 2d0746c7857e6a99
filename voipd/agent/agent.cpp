/*
 * Common helpers of the phone agent: formatted text, two ways of copying strings, climbs from an
 * object to the application or group above it, and the start of a client transaction. The climbs
 * rest on obj_find_parent and give none for a null object, so timers and transactions depend on
 * the object being linked below an application. agent_strdup allocates for the SIP stack and
 * agent_set_text with malloc, so the two kinds of string must be released differently.
 */
#include "agent/agent.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent/phone.h"

char *gs_dial_digits = nullptr;

std::string strf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    va_list copy;
    // The first vsnprintf only measures and uses up its argument list, so the second, which writes
    // the text, needs a list of its own.
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out(n > 0 ? n : 0, '\0');
    if (n > 0)
        vsnprintf(out.data(), n + 1, fmt, ap);
    va_end(ap);
    return out;
}

char *agent_strdup(const char *text)
{
    return text ? osip_strdup(text) : nullptr;
}

void agent_set_text(char **slot, const char *text)
{
    free(*slot);
    *slot = text ? strdup(text) : nullptr;
}

bool agent_empty(const char *text)
{
    return !text || !*text;
}

int agent_same_object(const void *item, const void *key)
{
    return item == key ? 0 : 1;
}

app *agent_app(void *obj)
{
    return obj ? reinterpret_cast<app *>(obj_find_parent(obj, "app")) : nullptr;
}

group *agent_group(void *obj)
{
    return obj ? reinterpret_cast<group *>(obj_find_parent(obj, "group")) : nullptr;
}

ktimer *agent_timers(void *obj)
{
    app *a = agent_app(obj);
    return a ? &a->timers : nullptr;
}

osip_transaction_t *agent_transaction_start(phone *ph, osip_fsm_type_t type, osip_message_t *msg)
{
    app *a = agent_app(ph);
    osip_transaction_t *tr = nullptr;
    if (!a || vsip_transaction_init(&tr, type, a->osip, msg) != 0) {
        osip_message_free(msg);
        return nullptr;
    }
    // Answer handlers such as alias_register_2xx get back to the phone through this instance.
    osip_transaction_set_your_instance(tr, a);
    osip_event_t *evt = osip_new_outgoing_sipmessage(msg);
    if (!evt) {
        // The transaction takes the message only with its first event.
        osip_transaction_free(tr);
        osip_message_free(msg);
        return nullptr;
    }
    evt->transactionid = tr->transactionid;
    osip_transaction_add_event(tr, evt);
    return tr;
}
