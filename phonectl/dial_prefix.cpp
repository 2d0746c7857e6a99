// How a dialled number is shaped before it goes to voipd: the dial mode and
// prefix from the store, the national/international prefix rewrite and the
// IP-address form.
#include "phonectl.h"

#include "syscfg.h"

#include <cstdio>
#include <cstring>

void init_vgw_prefix(struct phonectl_struct *ctx)
{
    ctx->dial_mode = 2;
    const char *mode = getsyscfg("ENDPOINT_MODE");
    if (!mode)
        return;
    if (strcmp(mode, "AS_DEFAULT_VOICE_GW") == 0) {
        ctx->dial_mode = 0;
    } else if (strcmp(mode, "AS_LAN_PHONE") == 0) {
        ctx->dial_mode = 1;
        const char *subnet = getsyscfg("LAN_PHONE_SUBNET");
        snprintf(ctx->prefix, sizeof ctx->prefix, "%s", subnet ? subnet : "");
    }
}

void prefix_conver(const char *number, char *out)
{
    if (strncmp(number, "00", 2) == 0)
        snprintf(out, 128, "%s", number + 2);
    else if (number[0] == '0')
        snprintf(out, 128, "86%s", number + 1);
    else
        snprintf(out, 128, "%s", number);
}

int is_ipaddr(const char *text)
{
    int marks = 0;
    for (const char *p = text; *p; p++)
        marks += *p == '.' || *p == '*';
    return marks == 3;
}

void conver_ipaddr(const char *text, char *out)
{
    size_t i = 0;
    for (; text[i] && i < 31; i++)
        out[i] = text[i] == '*' ? '.' : text[i];
    out[i] = 0;
}
