// Small routines several screens share: the flash erase, the auto-dial time
// and a bounded read of one store value.
#include "phonectl.h"

#include "factory_reset.h"
#include "syscfg.h"

#include <cstdio>
#include <cstdlib>

int reset()
{
    return factory::reset();
}

int get_auto_dial_timer()
{
    const char *v = getsyscfg("AUTO_DIAL_TIME");
    int seconds = v ? atoi(v) : 0;
    return seconds < 1 ? 5 : seconds;
}

void get_memorydial_record(const char *name, char *buffer, size_t size)
{
    const char *v = getsyscfg(name);
    if (v && size > 0)
        snprintf(buffer, size, "%s", v);
}
