// supd's built-in service kinds, chosen by the program word of a service's
// "exec" line.
#pragma once

#include "supervisor.h"

svcent *create_builtin_svcent(supd_service *slot, const std::string &name, const std::string &program);
