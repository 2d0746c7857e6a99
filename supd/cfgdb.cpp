// The store link: how the supervisor and its services read the store, and
// how the store's applies reach the supervisor.
#include "supd_log.h"
#include "supervisor.h"
#include "syscfg_store.h"

#include <vector>

struct cfgdb {
    supd *sup = nullptr;
    syscfg *store = nullptr;
};

namespace {

constexpr size_t NAME_MAX_CHARS = 255;

// The store calls this with the names it changed; they are copied into strings for the
// supervisor's interface.
void applied(cfgdb *db, const char *const *names, int count)
{
    std::vector<std::string> changed(names, names + count);
    cfgdb_processSyscfgChange(db, changed);
}

} // namespace

cfgdb *create_cfgdb(supd *sup)
{
    auto *db = new cfgdb;
    db->sup = sup;
    return db;
}

// After a failure the db still has to go through cfgdb_release, which frees whatever store was
// made.
int cfgdb_init(cfgdb *db)
{
    db->store = create_syscfg(db, applied);
    if (!db->store || db->store->ops->init(db->store) != 0)
        return -1;
    return 0;
}

// A plain name and one with the prefix syscfg: read the same value, so "syscfg:TZ" and "TZ" are
// alike. An env: name has no value here, and another prefix is logged as a failure. The result is
// a copy, independent of the store's memory.
std::optional<std::string> cfgdb_getSyscfg(cfgdb *db, std::string_view name)
{
    // The limit of 255 characters counts the prefix too.
    name = name.substr(0, NAME_MAX_CHARS);
    size_t colon = name.find(':');
    if (colon != std::string_view::npos) {
        std::string_view prefix = name.substr(0, colon);
        if (prefix == "env")
            return std::nullopt;
        if (prefix != "syscfg") {
            supd_log_failed();
            return std::nullopt;
        }
        name.remove_prefix(colon + 1);
    }
    if (!db || !db->store)
        return std::nullopt;
    // A string_view need not end in NUL, so a temporary string supplies one for the call.
    const char *value = db->store->ops->getvalue(db->store, std::string(name).c_str());
    if (!value)
        return std::nullopt;
    return std::string(value);
}

void cfgdb_processSyscfgChange(cfgdb *db, std::span<const std::string> names)
{
    supd_log_info("supd: %p", static_cast<void *>(db->sup));
    supd_processSyscfgChange(db->sup, names);
}

void cfgdb_release(cfgdb *db)
{
    if (db->store)
        db->store->ops->release(db->store);
    destroy_syscfg(db->store);
    delete db;
}
