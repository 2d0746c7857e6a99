// supd's log lines, through the library's levelled debug log.
#pragma once

#include "applog.h"

#define supd_log_syserr() app_log(1, "SYS ERROR: %m")
#define supd_log_failed() app_log(2, "FAILED")
#define supd_log_info(...) app_log(4, __VA_ARGS__)
