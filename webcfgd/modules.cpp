// The modules that pages call, in table order.
#include "cspm.h"

const csp_module *const csp_modules[] = {&cspm_utils, &cspm_syscfg, &cspm_httpd, &cspm_update,
                                         &cspm_tools, &cspm_system, &cspm_mdb, nullptr};
