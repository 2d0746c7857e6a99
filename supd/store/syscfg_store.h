// The configuration store of supd.
//
// Every setting of the system is a named, typed text variable. The store is
// filled from the definition file, the hardware information, the constant
// and default files and the saved configuration in the flash registry, and
// served over "/tmp/.syscfg-server" (syscfg_server.h).
//
//   syscfg *store = create_syscfg(link, on_change);
//   store->ops->init(store);  // definitions, values, then the socket,
//                             // registered with the loop (syscfg_recvCallback)
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>

struct syscfg;
struct syscfg_var;
struct syscfg_server;

// The supervisor's store link; the store only hands it back.
struct cfgdb;

// Receives the names of the variables that an apply hands over.
using syscfg_change_fn = void (*)(cfgdb *link, const char *const *names, int count);

// Variable flags.
enum : uint16_t {
    SYSCFG_NOSAVE = 0x0001,   // not written by a save
    SYSCFG_RDONLY = 0x0002,   // not writable over the protocol
    SYSCFG_CHANGED = 0x8000,  // changed since the last apply
};

// Value types: the rows of syscfg_type_tbl.
enum syscfg_type : uint16_t {
    SYSCFG_ALIAS,
    SYSCFG_STRING,
    SYSCFG_INTEGER,
    SYSCFG_BOOL,
    SYSCFG_CHOICE,
    SYSCFG_IP,
    SYSCFG_MAC,
    SYSCFG_DOMAIN,
    SYSCFG_URL,
    SYSCFG_SN,
};

// Results of a type's set.
enum {
    SYSCFG_EINVAL = -22,
    SYSCFG_ENOMEM = -12,
    SYSCFG_ENOENT = -2,
    SYSCFG_EPATTERN = -1,
};

// Longest name and value a value line carries.
constexpr size_t SYSCFG_NAME_MAX = 31;
constexpr size_t SYSCFG_VALUE_MAX = 1023;

// A pending "%wait": the wanted value, normalised by the variable's type,
// and where to answer.
struct syscfg_waiter {
    std::string value;
    sockaddr_un addr{};
    socklen_t addr_len = 0;
};

struct syscfg_var {
    uint16_t type = SYSCFG_STRING;
    uint16_t flags = 0;
    std::string name;
    int32_t size = 0;                  // longest string value, 0 no limit
    std::string pattern;               // string: basic regular expression or empty
    std::vector<std::string> members;  // choice members, alias alternative names
    std::optional<std::string> value;  // none: unset (reads as "")
    std::vector<syscfg_waiter> waiters;
};

struct syscfg_index_entry {
    std::string_view name;  // borrowed from the record
    uint32_t hash;
    syscfg_var *record;
};

struct syscfg_ops {
    int (*init)(syscfg *store);
    void (*release)(syscfg *store);
    const char *(*getvalue)(syscfg *store, const char *name);
};
extern const syscfg_ops gst_syscfg_ops;

// Size of the one buffer that value texts and the save text pass through.
constexpr size_t SYSCFG_TEXT_MAX = 30720;

struct syscfg {
    const syscfg_ops *ops = &gst_syscfg_ops;
    cfgdb *link = nullptr;
    syscfg_change_fn on_change = nullptr;
    int sock = -1;
    // Variables in the order they were added; the list order of the
    // protocol ("%list", save) is the reverse: most recently added first.
    std::vector<std::unique_ptr<syscfg_var>> vars;
    std::vector<std::unique_ptr<syscfg_var>> aliases;
    bool indexed = false;
    std::vector<syscfg_index_entry> var_index;
    std::vector<syscfg_index_entry> alias_index;
    std::string text;  // the shared value and save text buffer
    syscfg_server *server = nullptr;
};

// A new, empty store handing applied changes to `on_change(link, ...)`.
syscfg *create_syscfg(cfgdb *link, syscfg_change_fn on_change);
// Closes the socket and frees the store.
void destroy_syscfg(syscfg *store);

// The r5 hash of the names in the indexes.
uint32_t r5_hash(std::string_view name);

// The variable of `name` (alternative names allowed once indexed), or null.
syscfg_var *syscfg_find_var(syscfg *store, std::string_view name);

// The variable of exactly `name` in the index (no alternative names).
syscfg_var *syscfg_find_exact(syscfg *store, std::string_view name);

// The value text of `name`: the stored value, "" when unset, or the text
// that the type's format makes in `scratch`; null when `name` is unknown.
const char *syscfg_get_var(syscfg *store, std::string_view name, const char *format,
                           char *scratch, size_t scratch_size);

// Sets `name` through its type: 0 accepted, SYSCFG_ENOENT unknown name,
// other negative results as syscfg_set_value.
int syscfg_set_var(syscfg *store, std::string_view name, std::string_view text);

// Runs the type's set of `var` on `text` after the checks every writer
// shares (texts the saved configuration cannot carry, edition names):
// 0 accepted or unchanged, SYSCFG_EINVAL, SYSCFG_ENOMEM, SYSCFG_EPATTERN.
// A refused text leaves value and flags as they were.
int syscfg_set_value(syscfg *store, syscfg_var *var, std::string_view text);

// The type row of a type word beginning `text` (case ignored), or -1; the
// length of the word goes to `word_len`.
int syscfg_type_of(std::string_view text, size_t *word_len);

// Runs the argument parser of `var`'s type on the text after the type word.
int syscfg_parse_spec(syscfg_var *var, std::string_view args);

// Adds a variable (a later one of the same name takes the earlier one's
// place) or an alias record.
syscfg_var *add_var(syscfg *store, std::unique_ptr<syscfg_var> var);

// The names in `text`: its runs of letters, digits and '_' (every other
// character separates them).
std::vector<std::string_view> syscfg_name_runs(std::string_view text);

// Builds the hash indexes; from then on lookups use them.
void syscfg_build_index(syscfg *store);

// Calls `fn(var)` for every variable in list order (most recent first).
template <typename Fn>
void syscfg_for_each(syscfg *store, Fn fn)
{
    for (auto it = store->vars.rbegin(); it != store->vars.rend(); ++it)
        fn(it->get());
}

// 1 when `text` matches the wildcard `pattern` ('*' any run, '?' one
// character; the character after a '*' is compared literally), else 0.
int match_pattern(const char *pattern, const char *text);

// A computed value ("@" names without the "@") into `out`: 0, or -1.
int get_sysvar(syscfg *store, const char *name, char *out, size_t size);

// True for an edition name that may form a file name: letters, digits,
// '-' and '_', at most 31 of them.
bool syscfg_edition_name_ok(std::string_view name);
