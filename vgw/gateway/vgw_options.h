// vgw's option table: every option from the command line, else the files
// "$HOME/.vgwrc" and "/etc/vgw.conf", else the store key of its row.
#pragma once

#include "options.h"

extern const app_opt_def vgw_options[];
