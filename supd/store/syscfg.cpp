// The store object: creation, its operations and the hand-over of changes.
#include "syscfg_files.h"
#include "applog.h"
#include "syscfg_server.h"


namespace {

// Frees nothing: destroy_syscfg closes the server and deletes the store.
void syscfg_release(syscfg *)
{
}

const char *syscfg_getvalue(syscfg *store, const char *name)
{
    return syscfg_get_var(store, name, nullptr, nullptr, 0);
}

void hand_over(syscfg *store, const std::vector<const char *> &names)
{
    if (store->on_change)
        store->on_change(store->link, names.data(), static_cast<int>(names.size()));
}

} // namespace

const syscfg_ops gst_syscfg_ops = {syscfg_init, syscfg_release, syscfg_getvalue};

syscfg *create_syscfg(cfgdb *link, syscfg_change_fn on_change)
{
    syscfg *store = new syscfg;
    store->link = link;
    store->on_change = on_change;
    store->text.reserve(SYSCFG_TEXT_MAX);
    return store;
}

void destroy_syscfg(syscfg *store)
{
    if (!store)
        return;
    // The server's timers and its socket registration hold `store` as their context, so they must
    // go before it is deleted.
    syscfg_server_close(store);
    delete store;
}

int apply_syscfg(syscfg *store)
{
    std::vector<const char *> names;
    syscfg_for_each(store, [&names](syscfg_var *var) {
        if (var->flags & SYSCFG_CHANGED) {
            // The pointers lead into the variables' own names, so they are valid only while those
            // variables exist and keep their names.
            names.push_back(var->name.c_str());
            // Cleared before the hand-over, so a change made during the callback is marked afresh
            // and kept for the next apply.
            var->flags &= static_cast<uint16_t>(~SYSCFG_CHANGED);
        }
    });
    hand_over(store, names);
    return 0;
}

int apply_syscfg_list(syscfg *store, std::string_view text)
{
    std::vector<const char *> names;
    for (std::string_view name : syscfg_name_runs(text)) {
        syscfg_var *var = syscfg_find_exact(store, name);
        if (var && (var->flags & SYSCFG_CHANGED))
            names.push_back(var->name.c_str());
    }
    // An empty selection makes no call, whereas apply_syscfg calls on_change even with no names.
    if (!names.empty())
        hand_over(store, names);
    return 0;
}
