// The module "syscfg": the pages' access to the configuration store.
#include "cspm.h"

#include "syscfg.h"

namespace {

// Each configuration entry can be read as a variable of this module; the store's pointer is passed
// on without a copy.
const char *syscfg_getvar(csp_page *, const char *name)
{
    return getsyscfg(name);
}

int syscfg_setvar(csp_page *, const char *name, const char *value)
{
    return setsyscfg(name, value) < 0 ? -1 : 0;
}

// Like the three methods after it, this turns any negative result of the store into -1 and
// everything else into 0.
int m_reset(csp_page *, char **)
{
    return syscfg_reset() < 0 ? -1 : 0;
}

int m_reload(csp_page *, char **)
{
    return syscfg_reload() < 0 ? -1 : 0;
}

int m_save(csp_page *, char **)
{
    return syscfg_save() < 0 ? -1 : 0;
}

int m_apply(csp_page *, char **)
{
    return syscfg_apply() < 0 ? -1 : 0;
}

// Gives an entry's value to the variable in the second argument, or writes it into the page when
// there is none. An unset entry counts as empty text.
int m_getcfg(csp_page *page, char **args)
{
    if (cspm_argc(args) < 1)
        return -1;
    const char *v = getsyscfg(args[0]);
    std::string value = v ? v : "";
    fprintf(stderr, "getcfg %s=%s\n", args[0], csp_log_value(args[0], value));
    return cspm_give(page, args[1], value);
}

int m_setcfg(csp_page *, char **args)
{
    if (cspm_argc(args) < 2)
        return -1;
    // The log line takes the value through csp_log_value, which is also given the entry's name.
    fprintf(stderr, "setcfg %s=%s\n", args[0], csp_log_value(args[0], args[1]));
    // The store's result is not passed on here, unlike in syscfg_setvar.
    setsyscfg(args[0], args[1]);
    return 0;
}

const csp_method syscfg_methods[] = {{"reset", m_reset},   {"reload", m_reload}, {"save", m_save},
                                     {"apply", m_apply},   {"getcfg", m_getcfg}, {"setcfg", m_setcfg},
                                     {nullptr, nullptr}};

int syscfg_init()
{
    return 0;
}

} // namespace

const csp_module cspm_syscfg = {"syscfg", syscfg_init, syscfg_getvar, syscfg_setvar, syscfg_methods};
