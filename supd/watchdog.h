// The hardware watchdog kicker: writes to the watchdog device (or toggles a
// general-purpose output) at the interval WD_TIMER of the store.
#pragma once

#include "supervisor.h"

svcent *create_watchdog_svcent(supd_service *slot, const std::string &name);
