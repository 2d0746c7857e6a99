// The NTP client: sets the clock from a time server with the simple client
// exchange (one 48-byte request, one 48-byte reply), resolving the server's
// name before every attempt, retrying every 5 s up to a probe count and
// synchronising again at a fixed interval. It marks the end of a
// synchronisation cycle by setting NTP_SYNC to "1".
#pragma once

#include "supervisor.h"

#include <cstdint>

#include <sys/time.h>

svcent *create_ntp_svcent(supd_service *slot, const std::string &name);

// An NTP timestamp as a time since 1970; seconds below 0x80000000 belong
// to the era that begins in 2036.
struct timeval NTP2Timeval(uint32_t seconds, uint32_t fraction);
