/*
 * Turns a program word into a service entry by looking it up in a fixed table and passing slot and
 * name on to the create function found there; an unknown word gives null.
 */
#include "builtin.h"

#include "netmon.h"
#include "ntp.h"
#include "reboot.h"
#include "schedsvc.h"
#include "supd_log.h"
#include "watchdog.h"

#include <string_view>

namespace {

struct builtin_factory {
    std::string_view program;
    svcent *(*create)(supd_service *slot, const std::string &name);
};

// A new kind needs a row here, and its word must match exactly.
const builtin_factory gst_builtin_service_factories[] = {
    {"watchdog", create_watchdog_svcent},
    {"reboot", create_reboot_svcent},
    {"netmon", create_netmon_svcent},
    {"ntp", create_ntp_svcent},
    {"sched", create_sched_svcent},
};

} // namespace

svcent *create_builtin_svcent(supd_service *slot, const std::string &name, const std::string &program)
{
    supd_log_info("create %s svcent", program.c_str());
    for (const builtin_factory &f : gst_builtin_service_factories)
        if (f.program == program)
            return f.create(slot, name);
    return nullptr;
}
