// The modules that pages call, in table order.
#include "csp.h"

const csp_module *const csp_modules[] = {nullptr};
