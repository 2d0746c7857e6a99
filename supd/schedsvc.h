// The scheduler: runs a program every N seconds, or once a day at a local
// time of day, the time taken from the service file or from a setting.
#pragma once

#include "supervisor.h"

#include <cstdint>
#include <ctime>

svcent *create_sched_svcent(supd_service *slot, const std::string &name);

// Hours, minutes and seconds of "H:M:S": 0, or -1 when a number is missing
// or ends with a character other than ':' or the end of the text.
int parse_hms(const char *text, uint8_t hms[3]);

// Seconds from `now` until the next occurrence of that local time of day;
// a time equal to `now` is the next day's.
int calc_timeout(int hours, int minutes, int seconds, time_t now);
