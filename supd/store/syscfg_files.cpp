// The definition file, the value texts and the saved configuration.
#include "syscfg_files.h"
#include "applog.h"
#include "syscfg_server.h"

#include "registry.h"
#include "root.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

using std::string_view;

// The top file has depth 0, so a chain of eight includes below it is read and a ninth is refused.
// This also ends a file that includes itself.
constexpr int max_include_depth = 8;

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

string_view skip_blanks(string_view s)
{
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
    return s;
}

string_view trim_end(string_view s)
{
    // The cast matters: std::isspace is undefined for negative values, which a plain char above
    // 127 can have. Unlike skip_blanks this also removes the line end.
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

bool is_name_char(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Appends the bytes of `path` to `text`, up to its capacity; false when the
// file cannot be opened.
bool append_file(std::string &text, const std::string &path)
{
    FILE *f = std::fopen(phone_path(path).c_str(), "rb");
    if (!f)
        return false;
    char buf[4096];
    size_t n;
    // The read size shrinks to the room that is left, so text that is already there, such as a
    // base file before its edition file, counts towards the same limit.
    while (text.size() < SYSCFG_TEXT_MAX && (n = std::fread(buf, 1, std::min(sizeof buf, SYSCFG_TEXT_MAX - text.size()), f)) > 0)
        text.append(buf, n);
    std::fclose(f);
    return true;
}

// A base value file and its edition file ("%s.VENID") into the store's text.
size_t read_value_files(syscfg *store, const std::string &base)
{
    store->text.clear();
    if (!append_file(store->text, base))
        return 0;
    // Looked up at each call, not once: a VENID set by the constants already chooses the edition
    // file of the defaults, which are read after them.
    syscfg_var *venid = syscfg_find_var(store, "VENID");
    if (venid && venid->value && !venid->value->empty()) {
        // The value becomes part of a file name, so it is checked before it is appended to the
        // path.
        if (syscfg_edition_name_ok(*venid->value))
            append_file(store->text, base + "." + *venid->value);
        else
            app_log(4, "VENID is not an edition name: edition files not read");
    }
    return store->text.size();
}

int parse_definition_at(syscfg *store, const std::string &path, int depth);

void parse_definition_line(syscfg *store, string_view line, int depth)
{
    line = skip_blanks(trim_end(line));
    if (line.empty() || line.front() == '#')
        return;
    if (line.front() == '%') {
        constexpr string_view include = "%include";
        // The blank after the word is required, so "%includes x" is no include; like other '%'
        // lines it is skipped without a message.
        if (line.substr(0, include.size()) == include && line.size() > include.size() &&
            is_blank(line[include.size()])) {
            std::string path(skip_blanks(line.substr(include.size())));
            if (depth >= max_include_depth)
                app_log(4, "%%include nested too deep: %s", path.c_str());
            else
                parse_definition_at(store, path, depth + 1);
        }
        return;
    }
    // parse_var_spec takes a C string, and the view, with its end trimmed, is not terminated where
    // it ends.
    std::string copy(line);
    if (std::unique_ptr<syscfg_var> var = parse_var_spec(copy.c_str()))
        add_var(store, std::move(var));
    else
        app_log(4, "invalid line: %s", copy.c_str());
}

int parse_definition_at(syscfg *store, const std::string &path, int depth)
{
    FILE *f = std::fopen(phone_path(path).c_str(), "r");
    if (!f) {
        app_log(4, "cannot open: %s", path.c_str());
        return -1;
    }
    char line[256];
    while (std::fgets(line, sizeof line, f))
        parse_definition_line(store, line, depth);
    std::fclose(f);
    return 0;
}

std::string save_text(syscfg *store)
{
    std::string text;
    syscfg_for_each(store, [&text](syscfg_var *var) {
        // Variables without a value and those marked SYSCFG_NOSAVE, such as constants and hardware
        // information, stay out of the saved text. Each line has the form NAME="VALUE", which
        // parse_line reads back.
        if (var->value && !(var->flags & SYSCFG_NOSAVE))
            text += var->name + "=\"" + *var->value + "\"\n";
    });
    return text;
}

} // namespace

// Reads the name, then any options, then the type word, and leaves what follows the type to
// syscfg_parse_spec. The variable is owned by the local pointer until the end, so an early return
// frees it.
std::unique_ptr<syscfg_var> parse_var_spec(const char *text)
{
    string_view line = skip_blanks(text);
    auto var = std::make_unique<syscfg_var>();
    size_t n = 0;
    while (n < line.size() && is_name_char(line[n]))
        ++n;
    // A name alone on its line is refused too, since at least a type has to follow it.
    if (n == 0 || n >= line.size() || !is_blank(line[n])) {
        app_log(4, "space after name needed");
        return nullptr;
    }
    var->name = std::string(line.substr(0, n));
    line = skip_blanks(line.substr(n));
    while (!line.empty() && line.front() == '-') {
        char option = line.size() > 1 ? line[1] : '\0';
        if (option == 'n')
            var->flags |= SYSCFG_NOSAVE;
        else if (option == 'r')
            var->flags |= SYSCFG_NOSAVE | SYSCFG_RDONLY;
        else
            app_log(4, "unkown option: -%c", option);
        // Each option takes two characters, with or without a blank after it; the minimum covers a
        // lone '-' at the end of the line. An unknown option is logged and skipped, not fatal.
        line = skip_blanks(line.substr(std::min<size_t>(2, line.size())));
    }
    size_t word_len;
    int type = syscfg_type_of(line, &word_len);
    if (type < 0) {
        app_log(4, "invalid type: %.*s", static_cast<int>(line.size()), line.data());
        return nullptr;
    }
    var->type = static_cast<uint16_t>(type);
    if (syscfg_parse_spec(var.get(), line.substr(word_len)) != 0)
        return nullptr;
    return var;
}

int parse_definition(syscfg *store, const char *path)
{
    return parse_definition_at(store, path, 0);
}

int parse_line(std::string_view line, std::string *name, std::string *value)
{
    line = skip_blanks(line);
    size_t eq = line.find('=');
    if (eq == string_view::npos)
        return -1;
    string_view n = trim_end(line.substr(0, eq));
    string_view v = skip_blanks(line.substr(eq + 1));
    // Quotes keep blanks at both ends and drop what follows the closing quote: for A = " x " y the
    // name is A and the value is x with one blank on each side. Without quotes the end is trimmed.
    if (!v.empty() && v.front() == '"') {
        size_t close = v.find('"', 1);
        if (close == string_view::npos)
            return -1;
        v = v.substr(1, close - 1);
    } else {
        v = trim_end(v);
    }
    // Longer names and values are refused, not cut: a cut name would
    // name another variable.
    if (n.size() > SYSCFG_NAME_MAX || v.size() > SYSCFG_VALUE_MAX)
        return -1;
    *name = std::string(n);
    *value = std::string(v);
    return 0;
}

int load_config(syscfg *store, std::string_view text, uint16_t flags, int new_type)
{
    fprintf(stderr, "load syscfg: %zu\n", text.size());
    int line_no = 0;
    // The remaining text is cut from the front after every line, also on `continue`, because that
    // happens in the loop's step. A last piece without a newline ends the loop unread.
    for (size_t nl; (nl = text.find('\n')) != string_view::npos; text.remove_prefix(nl + 1)) {
        string_view line = text.substr(0, nl);
        ++line_no;
        std::string name, value;
        if (parse_line(line, &name, &value) != 0) {
            fprintf(stderr, "invalid syscfg line: %d\n", line_no);
            continue;
        }
        syscfg_var *var = syscfg_find_var(store, name);
        if (!var) {
            if (new_type == 0) {
                fprintf(stderr, "no var definition for %s\n", name.c_str());
                continue;
            }
            auto created = std::make_unique<syscfg_var>();
            created->type = static_cast<uint16_t>(new_type);
            created->name = name;
            created->flags = flags;
            var = add_var(store, std::move(created));
            app_log(4, "add var: %s", name.c_str());
        } else {
            app_log(4, "var %s exist: flags=%x", name.c_str(), var->flags);
            // Only a loader that itself passes SYSCFG_RDONLY may set a read-only variable. This is
            // how constants and hardware information win over the defaults and the saved
            // configuration, although those are loaded later.
            if ((var->flags & SYSCFG_RDONLY) && !(flags & SYSCFG_RDONLY)) {
                app_log(4, "cannot change existing var: %s", name.c_str());
                continue;
            }
            // The loader's flags are added only when the variable gets its first value. A variable
            // that has a value keeps the flags it has.
            if (!var->value)
                var->flags |= flags;
        }
        if (syscfg_set_value(store, var, value) != 0)
            app_log(4, "%s: invalid value", name.c_str());
        else
            app_log(4, "set var: %s", name.c_str());
    }
    return 0;
}

// Loads in rising order of precedence: constants, defaults, then the saved configuration, whose
// values replace the defaults. A missing constant or default file is logged and the loading goes
// on.
int reload_syscfg(syscfg *store)
{
    if (read_value_files(store, "/usr/etc/syscfg.constant") > 0)
        load_config(store, store->text, SYSCFG_NOSAVE | SYSCFG_RDONLY, 0);
    else
        fprintf(stderr, "cannot open default syscfg\n");
    if (read_value_files(store, "/usr/etc/syscfg.default") > 0)
        load_config(store, store->text, 0, 0);
    else
        fprintf(stderr, "cannot open default syscfg\n");

    // read_registry writes straight into the string's storage, so the string is first made as long
    // as the limit and then cut to the length that was read, or to nothing on failure.
    store->text.resize(SYSCFG_TEXT_MAX);
    int n = read_registry("syscfg", store->text.data(), static_cast<int>(SYSCFG_TEXT_MAX));
    store->text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    if (n > 0) {
        load_config(store, store->text, 0, 0);
        return n;
    }
    // Only a registry without a header (erased flash) or an empty slot is
    // (re)initialised; a damaged or unreadable one keeps what it holds.
    registry_state state = registry_probe("/dev/syscfg", 0);
    if (n < 0 && state != REGISTRY_ERASED) {
        fprintf(stderr, "saved configuration cannot be read (%s): running on defaults, flash left as it is\n",
                state == REGISTRY_DAMAGED ? "registry damaged" : "device unreadable");
        return -1;
    }
    fprintf(stderr, "failed to read syscfg, using default...\n");
    // Reached with an empty slot, or with a failed read of an erased registry: the values loaded
    // so far become the saved configuration.
    save_syscfg(store);
    return n;
}

int save_syscfg(syscfg *store)
{
    // Before the write, so the changes are handed over and their marks cleared even when saving
    // fails afterwards.
    apply_syscfg(store);
    store->text = save_text(store);
    // reload_syscfg reads at most SYSCFG_TEXT_MAX bytes, so a longer text could not be read back
    // whole; it is refused rather than cut.
    int n = store->text.size() > SYSCFG_TEXT_MAX
                ? -1
                : write_registry("syscfg", store->text.data(), static_cast<int>(store->text.size()));
    if (n < 0) {
        fprintf(stderr, "failed to save syscfg\n");
        return -1;
    }
    return n;
}

int reset_syscfg(syscfg *store)
{
    // A missing and an empty default file both give 0 here, and the registry then keeps its
    // contents.
    if (read_value_files(store, "/usr/etc/syscfg.default") == 0)
        return -1;
    // The default text is written as it stands, without going through the variables; the reload
    // below then reads it as the saved configuration.
    if (write_registry("syscfg", store->text.data(), static_cast<int>(store->text.size())) < 0)
        return -1;
    return reload_syscfg(store) < 0 ? -1 : 0;
}

int syscfg_init(syscfg *store)
{
    if (parse_definition(store, "/etc/syscfg.def") != 0) {
        fprintf(stderr, "cannot load syscfg definition!\n");
        return -1;
    }
    store->text.resize(4096);
    int n = read_hwinfo(store->text.data(), 4096);
    store->text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    if (n < 0) {
        fprintf(stderr, "failed to read hwinfo\n");
        fprintf(stderr, "load hwinfo failed\n");
    } else {
        // Hardware information may bring names that the definitions lack; these become read-only
        // string variables that are not saved. The other loads pass 0 as the type and skip unknown
        // names.
        load_config(store, store->text, SYSCFG_NOSAVE | SYSCFG_RDONLY, SYSCFG_STRING);
    }
    // Built after the hardware information, the last load that can add variables.
    syscfg_build_index(store);
    // A failed reload is logged but does not stop the start: the store then serves the values that
    // were loaded.
    if (reload_syscfg(store) < 0)
        fprintf(stderr, "load syscfg failed\n");
    // Values set while loading are not changes; a mark left here would be handed over by the next
    // apply.
    for (auto &var : store->vars)
        var->flags &= static_cast<uint16_t>(~SYSCFG_CHANGED);
    return syscfg_server_open(store);
}
