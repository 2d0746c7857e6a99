/*
 * Turns fifo commands, store changes, reports from the service kinds and restart timers into
 * start, stop and reload calls on the slots' entries. An entry is made at the first start and
 * marks the service as requested; it outlives crashes and unmet conditions until a releasing stop
 * or supd_release. Starts run down the dependencies and stops run up the dependents. A start that
 * is held back is tried again when an event or a changed name calls for it.
 */
#include "supervisor.h"

#include "builtin.h"
#include "procsvc.h"
#include "supd_log.h"
#include "timer.h"
#include "svcctl.h"
#include "syscfg_store.h"

#include <cstdio>

namespace {

constexpr int RESTART_DELAY_MS = 2000;
// How long the services may take to end with supd before they are killed.
constexpr int SHUTDOWN_GRACE_MS = 3000;

svcent_factory const gst_svcent_factories[] = {create_builtin_svcent, create_process_svcent};

svcent *create_entry(supd_service *slot)
{
    const svcfg *cfg = slot->cfg.get();
    std::string program = cfg->argv.empty() ? std::string() : cfg->argv.front();
    for (svcent_factory factory : gst_svcent_factories)
        if (svcent *e = factory(slot, slot->name, program))
            return e;
    return nullptr;
}

// A condition without a value blocks nothing here; it only triggers starts in react_to_conditions.
// With "wan=up" the store must give exactly "up", and a name the store cannot give counts as
// unmet.
bool conditions_hold(supd_service *slot)
{
    for (const svcfg_cond &cond : slot->cfg->conds) {
        if (!cond.value)
            continue;
        std::optional<std::string> value = cfgdb_getSyscfg(slot->owner->db, cond.name);
        if (!value) {
            supd_log_failed();
            return false;
        }
        if (*value != *cond.value)
            return false;
    }
    return true;
}

void supd_do_start(supd_service *slot);

// Starts the dependencies that were never requested; true when all of them
// are present so the service itself may start now. A dependency that has
// stopped holds the service back until it reports that it runs again (its
// start event starts the service then), so a chain that stopped together
// comes back in order whichever restart fires first. One still in its first
// start counts as present: some kinds never report that they run.
bool dependencies_present(supd_service *slot)
{
    bool present = true;
    for (const svcfg_link &dep : slot->cfg->depends) {
        if (!dep.slot)
            break;
        if (dep.slot->entry) {
            present = present && dep.slot->entry->state != SVCENT_STOPPED;
            continue;
        }
        supd_log_info("start service : %s", dep.slot->name.c_str());
        supd_do_start(dep.slot);
        // Not present even if that start succeeded: the dependency's started event finds this
        // service's entry created or stopped and starts it then.
        present = false;
    }
    return present;
}

void supd_do_start(supd_service *slot)
{
    if (!slot->cfg) {
        supd_log_failed();
        return;
    }
    if (!slot->entry) {
        // Set before the dependencies are walked, which ends cycles. If A needs B and B needs A,
        // starting A makes A's entry and then starts B, which finds that entry in its created
        // state and does not start A again.
        slot->entry = create_entry(slot);
        if (!slot->entry) {
            supd_log_failed();
            return;
        }
    }
    // The entry stays when the start is held back, so a later event or store change finds the
    // service requested and tries again.
    if (!dependencies_present(slot) || !conditions_hold(slot))
        return;
    svcent *e = slot->entry;
    if (e->ops->start(e, slot->cfg->argv) < 0)
        supd_log_failed();
}

void supd_do_stop(supd_service *slot, bool release);

// Every requested dependent, also one whose start is still under way (a link
// monitor that has not reported yet), which would otherwise come up after
// this service stopped.
void stop_dependents(supd_service *slot, bool release)
{
    for (const svcfg_link &dep : slot->cfg->dependents)
        if (dep.slot && dep.slot->entry)
            supd_do_stop(dep.slot, release);
}

// With release the entry goes too, so neither events nor store changes start the service until it
// is requested anew. Without it the entry is kept for a later start.
void supd_do_stop(supd_service *slot, bool release)
{
    if (!slot->cfg || !slot->entry) {
        supd_log_failed();
        return;
    }
    // In a cycle the walk over the dependents comes back to a slot that is already being stopped;
    // without this return it would recurse without end.
    if (slot->stopping)
        return;
    slot->stopping = true;
    stop_dependents(slot, release);
    supd_log_info("stop service : %s", slot->name.c_str());
    std::vector<std::string> args = svcfg_lastCmdArgs(slot->cfg.get(), "stop");
    svcent *e = slot->entry;
    e->ops->stop(e, args);
    if (release) {
        if (slot->restart_timer) {
            destroy_timer(slot->restart_timer);
            slot->restart_timer = nullptr;
        }
        // Cleared first, so that code reached from the kind's release finds no entry to work on.
        slot->entry = nullptr;
        e->ops->release(e);
    }
    slot->stopping = false;
}

void supd_do_reload(supd_service *slot)
{
    if (!slot->cfg || !slot->entry) {
        supd_log_failed();
        return;
    }
    std::vector<std::string> args = svcfg_lastCmdArgs(slot->cfg.get(), "reload");
    slot->entry->ops->reload(slot->entry, args);
}

void supd_restart_service(void *context)
{
    auto *slot = static_cast<supd_service *>(context);
    if (!slot->entry) {
        supd_log_failed();
        return;
    }
    supd_log_info("restart service: %s", slot->name.c_str());
    supd_do_start(slot);
}

void schedule_restart(supd_service *slot)
{
    supd_log_info("service %s stopped, schedule to restart", slot->name.c_str());
    if (!slot->restart_timer)
        slot->restart_timer = create_timer(RESTART_DELAY_MS, slot, supd_restart_service);
    if (slot->restart_timer)
        start_timer(slot->restart_timer, 1);
}

// The parser fills the slots from the front without gaps, so the first one without a configuration
// ends the walk.
template <typename Fn>
void for_each_configured(supd *sup, Fn fn)
{
    for (supd_service &slot : sup->slots) {
        if (!slot.cfg)
            break;
        fn(slot);
    }
}

// Acts on requested services only. With "wan=up", a change to "down" stops the service but keeps
// its entry, and a change back to "up" tries a start, which checks all its conditions. A condition
// without a value makes any change of its name a start attempt.
void react_to_conditions(supd_service &slot, std::span<const std::string> names)
{
    if (!slot.entry)
        return;
    for (const svcfg_cond &cond : slot.cfg->conds) {
        for (const std::string &name : names) {
            if (name != cond.name)
                continue;
            if (!cond.value) {
                supd_do_start(&slot);
                break;
            }
            std::optional<std::string> value = cfgdb_getSyscfg(slot.owner->db, cond.name);
            if (!value)
                continue;
            if (*value != *cond.value)
                supd_do_stop(&slot, false);
            else
                supd_do_start(&slot);
            break;
        }
        if (!slot.entry)
            return;
    }
}

void supd_reload_service(supd_service &slot, std::span<const std::string> names)
{
    supd_log_info("processing service %s", slot.name.c_str());
    // The first match ends the search, so one set of changed names reloads a service at most once.
    for (const std::string &pattern : slot.cfg->patterns) {
        for (const std::string &name : names) {
            if (!match_pattern(pattern.c_str(), name.c_str()))
                continue;
            supd_log_info("%s/%s changed, reload %s", pattern.c_str(), name.c_str(), slot.name.c_str());
            supd_do_reload(&slot);
            return;
        }
    }
}

} // namespace

supd *supd_create()
{
    supd_log_info("Create supd");
    return new supd;
}

void supd_release(supd *sup)
{
    // Entries go before the store, which the kinds can read through svcent_getSyscfg. The null
    // checks let this run after a supd_init that stopped halfway.
    for (supd_service &slot : sup->slots) {
        if (slot.restart_timer)
            destroy_timer(slot.restart_timer);
        if (slot.entry)
            slot.entry->ops->release(slot.entry);
    }
    if (sup->fifo)
        svcctl_close(sup->fifo);
    if (sup->db)
        cfgdb_release(sup->db);
    delete sup;
}

// On failure, what was built so far stays in place for supd_release. The fifo comes last, so
// commands find the slots filled and the store ready.
int supd_init(supd *sup, std::string_view file_list)
{
    if (supd_init_service_infos(sup, file_list) < 0) {
        app_log(2, "FAILED: service files");
        return -1;
    }
    // Children are reaped from now on, whatever kind started them.
    if (proc_svcent_signal_init() < 0) {
        app_log(2, "FAILED: child exits");
        return -1;
    }
    sup->db = create_cfgdb(sup);
    if (cfgdb_init(sup->db) < 0) {
        app_log(2, "FAILED: configuration store");
        return -1;
    }
    sup->fifo = svcctl_open(sup);
    if (!sup->fifo) {
        app_log(2, "FAILED: command fifo");
        return -1;
    }
    return 0;
}

void supd_start_service(supd *sup, std::string_view name)
{
    supd_service *slot = supd_find_service(sup, name);
    if (!slot)
        return;
    fprintf(stderr, "start service: %s\n", slot->name.c_str());
    supd_do_start(slot);
}

void supd_stop_service(supd *sup, std::string_view name)
{
    // Services that share a name are all stopped, while a start takes just the first.
    for_each_configured(sup, [&](supd_service &slot) {
        if (slot.name == name)
            supd_do_stop(&slot, true);
    });
}

void supd_shutdown(supd *sup)
{
    for (int i = SUPD_MAX_SERVICES - 1; i >= 0; --i) {
        supd_service &slot = sup->slots[i];
        if (slot.cfg && slot.entry)
            supd_do_stop(&slot, true);
    }
    proc_end_children(SHUTDOWN_GRACE_MS);
}

void supd_processServiceCallback(supd_service *slot, int event)
{
    supd_log_info("SERVICE: %s callback", slot->name.c_str());
    switch (event) {
    case SVC_EVENT_STARTED:
        for (const svcfg_link &dep : slot->cfg->dependents) {
            if (!dep.slot)
                continue;
            supd_log_info("depended service: %s", dep.slot->name.c_str());
            svcent *e = dep.slot->entry;
            if (e && (e->state == SVCENT_CREATED || e->state == SVCENT_STOPPED))
                supd_do_start(dep.slot);
        }
        break;
    case SVC_EVENT_STOPPED:
        // The stop still runs for a service that ended by itself: it takes the dependents down and
        // gives the kind its stop arguments. The entry is kept for the restart after 2000 ms,
        // whose started event brings the dependents back.
        supd_do_stop(slot, false);
        schedule_restart(slot);
        break;
    case SVC_EVENT_DOWN:
        stop_dependents(slot, false);
        break;
    default:
        supd_log_failed();
    }
}

void supd_processSyscfgChange(supd *sup, std::span<const std::string> names)
{
    for_each_configured(sup, [&](supd_service &slot) { react_to_conditions(slot, names); });
    for_each_configured(sup, [&](supd_service &slot) { supd_reload_service(slot, names); });
}

std::optional<std::string> svcent_getSyscfg(svcent *e, std::string_view name)
{
    return cfgdb_getSyscfg(e->slot->owner->db, name);
}
