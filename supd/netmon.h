// The link monitor: watches the Ethernet link of one interface every second
// and turns link changes into service events, so that the services that
// depend on it start with the link and stop when it stays down.
#pragma once

#include "supervisor.h"

svcent *create_netmon_svcent(supd_service *slot, const std::string &name);
