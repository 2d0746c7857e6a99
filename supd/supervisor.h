// The service supervisor: the service slots read from the service files,
// their running entries, dependencies, conditions, watch patterns and
// restarts, and the store link through which services read the store.
#pragma once

#include "svcfile.h"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct supd;
struct supd_service;
struct svcent;
struct svcctl;
struct cfgdb;
struct timer;

constexpr int SUPD_MAX_SERVICES = 32;

using svcent_args = std::span<const std::string>;

// Operations of a service kind. start gets the "exec" tokens (program word
// first), stop and reload the arguments of the service's last "stop" or
// "reload" command (method word first; empty without one). release gives
// the entry up: the kind ends what it still holds and frees it.
struct svcent_ops {
    int (*start)(svcent *e, svcent_args argv);
    int (*stop)(svcent *e, svcent_args args);
    int (*reload)(svcent *e, svcent_args args);
    void (*release)(svcent *e);
};

enum svcent_state { SVCENT_CREATED = 0, SVCENT_RUNNING = 1, SVCENT_STOPPED = 2 };

// Events a kind reports to the supervisor. DOWN: the service went down
// (its entry stopped) but watches for its own return, which it reports as
// STARTED; its dependents stop and wait for that, and it is not restarted
// meanwhile.
enum { SVC_EVENT_STARTED = 1, SVC_EVENT_STOPPED = 2, SVC_EVENT_DOWN = 3 };

// Common head of every kind's entry; the kinds add their fields after it.
struct svcent {
    const svcent_ops *ops = nullptr;
    std::string name;
    int state = SVCENT_CREATED;
    supd_service *slot = nullptr;
};

// A new entry of kind `Entry` (the head and the kind's fields after it).
template <typename Entry>
Entry *svcent_new(const svcent_ops *ops, supd_service *slot, const std::string &name)
{
    auto *e = new Entry;
    e->ops = ops;
    e->name = name;
    e->slot = slot;
    return e;
}

struct supd_service {
    std::string name;
    supd *owner = nullptr;
    std::unique_ptr<svcfg> cfg;
    svcent *entry = nullptr;
    timer *restart_timer = nullptr;
    bool stopping = false;  // a stop of this slot is under way (dependency cycles)
};

struct supd {
    supd_service slots[SUPD_MAX_SERVICES];
    cfgdb *db = nullptr;
    svcctl *fifo = nullptr;
};

// A factory of one kind: an entry for the slot, or none when the program
// word is not this kind's.
using svcent_factory = svcent *(*)(supd_service *slot, const std::string &name, const std::string &program);

supd *supd_create();
// Reads the service files, brings up the store and opens the command fifo.
int supd_init(supd *sup, std::string_view file_list);
// Gives up everything the supervisor holds (a start-up that failed).
void supd_release(supd *sup);

// The end of supd: stops every requested service as a fifo "stop" would
// (dependents first) and waits for their processes, killing the ones that
// outlast the grace time, so none is left behind.
void supd_shutdown(supd *sup);

supd_service *supd_find_service(supd *sup, std::string_view name);
void supd_start_service(supd *sup, std::string_view name);
void supd_stop_service(supd *sup, std::string_view name);
void supd_processSyscfgChange(supd *sup, std::span<const std::string> names);

// Called back by the kinds.
void supd_processServiceCallback(supd_service *slot, int event);
std::optional<std::string> svcent_getSyscfg(svcent *e, std::string_view name);

// Store link.
cfgdb *create_cfgdb(supd *sup);
int cfgdb_init(cfgdb *db);
std::optional<std::string> cfgdb_getSyscfg(cfgdb *db, std::string_view name);
void cfgdb_processSyscfgChange(cfgdb *db, std::span<const std::string> names);
void cfgdb_release(cfgdb *db);
