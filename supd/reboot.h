// The reboot service: runs the reboot init script, waits for it, stops the
// watchdog service and restarts the machine. Once started it cannot be
// called off.
#pragma once

#include "supervisor.h"

svcent *create_reboot_svcent(supd_service *slot, const std::string &name);
