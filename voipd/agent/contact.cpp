// The numbers of an account.
#include "agent/alias.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent/agent.h"

int contact_init(contact *c, alias *owner)
{
    memset(c, 0, sizeof *c);
    kobject_init(&c->header, "contact", owner, contact_destroy);
    c->reg_cseq = 1;
    c->call_cseq = 1;
    return 0;
}

contact *contact_create(alias *owner)
{
    contact *c = static_cast<contact *>(malloc(sizeof(contact)));
    if (!c) {
        vlog("malloc fail: %m");
        return nullptr;
    }
    contact_init(c, owner);
    c->header.magic = KOBJ_MAGIC_HEAP;
    return c;
}

// Drops the number's challenges and the credentials built for them. The
// nonce count stays with its nonce: a challenge that brings the same nonce
// again goes on counting (a count used twice reads as a replay).
void contact_clear_auth(contact *c)
{
    osip_www_authenticate_free(c->sip_www_authen);
    osip_proxy_authenticate_free(c->sip_proxy_authen);
    osip_authorization_free(c->www_authorization);
    osip_proxy_authorization_free(c->proxy_authorization);
    c->sip_www_authen = nullptr;
    c->sip_proxy_authen = nullptr;
    c->www_authorization = nullptr;
    c->proxy_authorization = nullptr;
}

int contact_destroy(void *obj)
{
    contact *c = static_cast<contact *>(obj);
    if (!c)
        return -1;
    free(c->number);
    free(c->s_login);
    if (c->s_passwd) {
        explicit_bzero(c->s_passwd, strlen(c->s_passwd));
        free(c->s_passwd);
    }
    free(c->s_display_name);
    free(c->call_id);
    osip_from_free(c->from);
    contact_clear_auth(c);
    free(c->nonce);
    if (c->header.magic == KOBJ_MAGIC_HEAP)
        free(c);
    return 0;
}

int contact_cmp(const void *item, const void *key)
{
    const contact *c = as<const contact>(item);
    const char *number = as<const char>(key);
    if (!c->number || !number)
        return c->number == number ? 0 : (c->number ? 1 : -1);
    int r = strcmp(c->number, number);
    return r > 0 ? 1 : (r < 0 ? -1 : 0);
}

int contact_id_cmp(const void *item, const void *key)
{
    return as<contact>(item)->id == *as<int32_t>(key) ? 0 : 1;
}

int contact_transaction_cmp(const void *item, const void *key)
{
    return as<contact>(item)->reg_trans == key ? 0 : 1;
}
