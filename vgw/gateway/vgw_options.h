// vgw's option table: every option from the command line, else the files
// "$HOME/.vgwrc" and "/etc/vgw.conf", else the store key of its row.
#pragma once

#include "options.h"

extern const app_opt_def vgw_options[];

// Overwrites the values of the key options on the command line, so that
// other users do not read them in the process's arguments.
void scrub_secret_arguments(int argc, char **argv);
