// Variables (locals, module variables, the store, request variables and
// the environment), module calls, module set-up and translation.
#include "csp_private.h"

#include "syscfg.h"

#include <clocale>
#include <cstdlib>
#include <cstring>

namespace {

// Null until csp_set_translator gives one; csp_translate then hands texts back unchanged.
csp_translator translator;

// Compares just the characters of the prefix, so a shortened module name also matches; where
// several names begin with it, the first in table order wins. Method calls go through
// module_named, which needs the whole name.
const csp_module *module_for_prefix(std::string_view prefix)
{
    for (const csp_module *const *m = csp_modules; *m; m++)
        if (strncmp((*m)->name, std::string(prefix).c_str(), prefix.size()) == 0)
            return *m;
    return nullptr;
}

const csp_module *module_named(std::string_view name)
{
    for (const csp_module *const *m = csp_modules; *m; m++)
        if (name == (*m)->name)
            return *m;
    return nullptr;
}

// The name is cut to CSP_NAME_LEN characters before the search, so two longer names that agree up
// to there reach the same local.
csp_local *find_local(csp_page *page, const std::string &name)
{
    std::string key = name.substr(0, CSP_NAME_LEN);
    for (int i = 0; i < page->nlocals; i++)
        if (page->locals[i].name == key)
            return &page->locals[i];
    return nullptr;
}

} // namespace

// The result may point into value, so it must be used while that string still lives, as in a log
// call's argument list.
const char *csp_log_value(const std::string &name, const std::string &value)
{
    return httpd_secret_name(name) ? "***" : value.c_str();
}

void csp_set_translator(csp_translator translate)
{
    translator = translate;
}

std::string csp_translate(const std::string &text)
{
    return translator ? translator(text) : text;
}

int csp_init()
{
    // The table ends with a null pointer. The first module whose init returns a negative number
    // stops the loop, and those set up before it stay as they are.
    for (const csp_module *const *m = csp_modules; *m; m++) {
        if ((*m)->init && (*m)->init() < 0) {
            fprintf(stderr, "cannot init module: %s\n", (*m)->name);
            return -1;
        }
    }
    return 0;
}

std::optional<std::string> csp_getvar(csp_page *page, const std::string &name)
{
    // The '@' stays part of the name asked of the store, and such a name is looked up nowhere
    // else.
    if (name.starts_with("@")) {
        const char *v = getsyscfg(name.c_str());
        return v ? std::optional<std::string>(v) : std::nullopt;
    }
    size_t dot = name.find('.');
    if (dot != std::string::npos) {
        const csp_module *m = module_for_prefix(std::string_view(name).substr(0, dot));
        if (!m) {
            CSP_MSG("can not find module: %s\n", name.c_str());
            return std::nullopt;
        }
        // The module sees what follows the first dot, so "httpd.host" asks for "host". The answer
        // is copied at once because a module may return a buffer that it reuses for its next
        // answer.
        const char *v = m->getvar ? m->getvar(page, name.c_str() + dot + 1) : nullptr;
        return v ? std::optional<std::string>(v) : std::nullopt;
    }
    if (csp_local *local = find_local(page, name))
        return local->value;
    // A store name is never shadowed by what a request carries.
    if (const char *v = getsyscfg(name.c_str()))
        return std::string(v);
    if (page->server)
        if (httpd_var *var = httpdGetVariableByName(page->server, name.c_str()))
            return var->value;
    if (const char *v = getenv(name.c_str())) {
        CSP_MSG("get env %s=%s\n", name.c_str(), csp_log_value(name, v));
        return std::string(v);
    }
    return std::nullopt;
}

int csp_setvar(csp_page *page, const std::string &name, const std::string &value)
{
    if (name.starts_with("@"))
        return -1;
    size_t dot = name.find('.');
    if (dot != std::string::npos) {
        const csp_module *m = module_for_prefix(std::string_view(name).substr(0, dot));
        if (!m) {
            CSP_MSG("can not find module: %s", name.c_str());
            return -1;
        }
        return m->setvar ? m->setvar(page, name.c_str() + dot + 1, value.c_str()) : -1;
    }
    // An existing local takes the value; any other plain name goes to the store, so this function
    // never creates a local. The cut to CSP_VALUE_LEN - 1 characters applies to locals alone.
    if (csp_local *local = find_local(page, name)) {
        local->value = value.substr(0, CSP_VALUE_LEN - 1);
        return 0;
    }
    // A new LANG takes effect in the running process too, but not when the store refused it.
    if (setsyscfg(name.c_str(), value.c_str()) < 0)
        CSP_MSG("cannot set syscfg: %s=%s\n", name.c_str(), csp_log_value(name, value));
    else if (name == "LANG")
        setlocale(LC_ALL, value.c_str());
    return 0;
}

int csp_call_method(csp_page *page, const std::string &name, char **args)
{
    size_t dot = name.find('.');
    if (dot == std::string::npos) {
        CSP_MSG("no module name: %s", name.c_str());
        return -1;
    }
    std::string module = name.substr(0, dot), method = name.substr(dot + 1);
    const csp_module *m = module_named(module);
    if (!m) {
        CSP_MSG("no module name: %s", name.c_str());
        return -1;
    }
    // A row with a null name ends the table. The method's result is passed on as it is, so a
    // positive one reaches the caller and just negative ones are logged as failures.
    for (const csp_method *row = m->methods; row && row->name; row++) {
        if (method == row->name) {
            int r = row->function(page, args);
            if (r < 0)
                CSP_MSG("function call %s.%s failed!\n", module.c_str(), method.c_str());
            return r;
        }
    }
    CSP_MSG("no method name \"%s\" in module \"%s\"", method.c_str(), module.c_str());
    return -1;
}
