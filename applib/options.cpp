/*
 * Gathers option values from the command line, configuration files and the configuration store
 * into one process-wide store with at most one entry per option name. All sources pass through
 * app_set_option, which converts the text by the row's type; app_getopt, app_getoptv and
 * app_opt_isset then look entries up by name. Precedence rests on call order: app_load_options
 * reads the command line first, and the later sources skip options that already have a value.
 * Nothing locks the store, so threads must not fill it while others read.
 */
#include "options.h"

#include "root.h"
#include "syscfg.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace {

// One option that received a value.
struct app_opt_value {
    const char *name = nullptr;  // the row's pointer, shared with the table
    // Copied from the row so that the readers need no table.
    int type = 0;
    // Stays false when an integer list's first value was refused; app_getopt then reports the
    // option as unset.
    bool has_string = false;
    std::string text;                 // flag "", string, integer's text
    std::deque<std::string> items;    // list elements
    std::vector<const char *> array;  // items as a NULL-terminated array
    long number = 0;                  // integer, or a counted flag's count
    std::vector<long> numbers;        // integer list: count, then values
};

// Newest first, never shrunk: texts handed out stay where they are.
std::deque<app_opt_value> &values()
{
    static std::deque<app_opt_value> v;
    return v;
}

bool same_name(const char *a, const char *b)
{
    // Comparing the pointers first lets two NULL names match. Plain arguments are stored under the
    // end row's NULL name, and app_getopt(NULL) reads them.
    return a == b || (a && b && strcmp(a, b) == 0);
}

app_opt_value *find_value(const char *name)
{
    for (app_opt_value &v : values())
        if (same_name(v.name, name))
            return &v;
    return nullptr;
}

app_opt_value &value_for(const app_opt_def *row)
{
    if (app_opt_value *v = find_value(row->name))
        return *v;
    // Adding at the front of a deque leaves references to its other elements valid, so pointers
    // handed out earlier survive a new option.
    app_opt_value &v = values().emplace_front();
    v.name = row->name;
    v.type = row->type;
    return v;
}

bool is_flag(int type)
{
    // Removing the list bit makes a counted flag a flag too; APP_OPT_CONFIG (127) lacks that bit
    // and stays distinct.
    return (type & ~APP_OPT_LIST) == APP_OPT_FLAG;
}

// Also true for a counted flag, which keeps no items, so a caller about to read items must rule
// flags out as well.
bool is_list(int type)
{
    return type != APP_OPT_CONFIG && (type & APP_OPT_LIST);
}

std::string_view trim(std::string_view s)
{
    // isspace is undefined for negative values, hence the cast for bytes above 127.
    while (!s.empty() && isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

// A whole number by strtol base 0 (leading blanks allowed).
bool parse_number(const std::string &text, long &out)
{
    char *end = nullptr;
    // strtol sets errno only on overflow and never clears it, so an old ERANGE would refuse a good
    // number.
    errno = 0;
    long n = strtol(text.c_str(), &end, 0);
    // The whole text must be used up: "0x1F" gives 31 and "010" gives 8, while "", "12 " and "5x"
    // are refused. `out` is written only on success.
    if (end == text.c_str() || *end != '\0' || errno == ERANGE)
        return false;
    out = n;
    return true;
}

// Gives at least one piece and keeps empty ones: "" yields one empty piece, "a,,b" yields "a", ""
// and "b". The pieces point into the caller's text, which must outlive them.
std::vector<std::string_view> split_commas(std::string_view s)
{
    std::vector<std::string_view> pieces;
    for (;;) {
        size_t comma = s.find(',');
        pieces.push_back(s.substr(0, comma));
        if (comma == std::string_view::npos)
            return pieces;
        s.remove_prefix(comma + 1);
    }
}

void append_item(app_opt_value &v, std::string_view item)
{
    // A deque does not move its strings when one is added, so texts from app_getopt stay valid.
    // The pointer array is rebuilt and may move, so an array from app_getoptv must not be kept
    // across another value.
    v.items.emplace_back(item);
    v.array.clear();
    for (const std::string &i : v.items)
        v.array.push_back(i.c_str());
    v.array.push_back(nullptr);
    v.has_string = true;
}

// "4, 0x10" leaves the items "4" and "0x10" and the numbers 2, 4, 16. A bad piece ends the call
// with -1, but the pieces before it stay stored.
int append_numbers(app_opt_value &v, const char *value)
{
    for (std::string_view piece : split_commas(value)) {
        std::string_view p = trim(piece);
        long n;
        if (p.empty() || p.size() > 19 || !parse_number(std::string(p), n))
            return -1;
        append_item(v, p);
        // Element 0 is reserved for the count before the first value goes in.
        if (v.numbers.empty())
            v.numbers.push_back(0);
        v.numbers.push_back(n);
        v.numbers[0] = static_cast<long>(v.numbers.size() - 1);
    }
    return 0;
}

// Names must match in full, with no abbreviations. The end row is never returned, so plain
// arguments cannot be set by name.
const app_opt_def *find_long(const app_opt_def *table, std::string_view name)
{
    for (const app_opt_def *row = table; row->name; ++row)
        if (name == row->name)
            return row;
    return nullptr;
}

const app_opt_def *find_letter(const app_opt_def *table, char letter)
{
    // A letter of 0 means the row has no short form.
    for (const app_opt_def *row = table; row->name; ++row)
        if (row->letter && row->letter == letter)
            return row;
    return nullptr;
}

const app_opt_def *end_row(const app_opt_def *table)
{
    const app_opt_def *row = table;
    while (row->name)
        ++row;
    return row;
}

bool takes_value(const app_opt_def *row)
{
    return !is_flag(row->type);
}

// "-x" followed by something: looks like an option, not a value.
bool looks_like_option(const char *arg)
{
    // A lone "-" is not an option and may serve as a value or a plain argument.
    return arg[0] == '-' && arg[1] != '\0';
}

// The end row's type decides what happens: a string keeps the last plain argument, a string list
// collects them, and a flag warns and drops the text.
int plain_argument(const app_opt_def *table, const char *arg)
{
    const app_opt_def *end = end_row(table);
    if (end->type == APP_OPT_FLAG)
        fprintf(stderr, "Warning: no argument needed!\n");
    return app_set_option(end, arg);
}

// One "--name[=value]" argument; returns the next index, or -1.
int long_option(const app_opt_def *table, int argc, char **argv, int i, bool &unknown)
{
    const char *arg = argv[i] + 2;
    const char *eq = strchr(arg, '=');
    const app_opt_def *row = find_long(table, eq ? std::string_view(arg, eq - arg) : std::string_view(arg));
    if (!row) {
        unknown = true;
        return i;
    }
    if (eq) {
        // The flag is still set; only the text after "=" is dropped.
        if (!takes_value(row)) {
            fprintf(stderr, "Warning: option \"--%s\" should not have an argument\n", row->name);
            return app_set_option(row, "") < 0 ? -1 : i + 1;
        }
        return app_set_option(row, eq + 1) < 0 ? -1 : i + 1;
    }
    if (!takes_value(row))
        return app_set_option(row, "") < 0 ? -1 : i + 1;
    // A separate value may not begin with a dash, so a negative number has to be written as
    // "--name=-5".
    if (i + 1 >= argc || looks_like_option(argv[i + 1])) {
        fprintf(stderr, "option \"%s\" require an argument\n", argv[i]);
        return -1;
    }
    return app_set_option(row, argv[i + 1]) < 0 ? -1 : i + 2;
}

// One "-abc" argument; returns the next index, or -1.
int short_options(const app_opt_def *table, int argc, char **argv, int i, bool &unknown)
{
    for (const char *p = argv[i] + 1; *p; ++p) {
        const app_opt_def *row = find_letter(table, *p);
        // Letters before the unknown one have already been stored.
        if (!row) {
            unknown = true;
            return i;
        }
        if (!takes_value(row)) {
            if (app_set_option(row, "") < 0)
                return -1;
            continue;
        }
        // An option with a value must be the last letter, and its value is the next argument: "-vo
        // out" works, "-oout" is refused. Unlike the long form, the value may begin with a dash.
        if (p[1] != '\0' || i + 1 >= argc) {
            fprintf(stderr, "option \"-%c\" require an argument\n", *p);
            return -1;
        }
        return app_set_option(row, argv[i + 1]) < 0 ? -1 : i + 2;
    }
    return i + 1;
}

bool has_value(const app_opt_def *row)
{
    return find_value(row->name) != nullptr;
}

} // namespace

int app_set_option(const app_opt_def *row, const char *value)
{
    if (!value)
        value = "";
    switch (row->type) {
    case APP_OPT_FLAG: {
        // Being present is the flag's whole value: the text stays empty whatever was passed, and a
        // non-NULL app_getopt result marks it as set.
        app_opt_value &v = value_for(row);
        v.text.clear();
        v.has_string = true;
        return 0;
    }
    case APP_OPT_STRING:
    case APP_OPT_CONFIG: {
        app_opt_value &v = value_for(row);
        v.text = value;
        v.has_string = true;
        return 0;
    }
    case APP_OPT_INT: {
        long n;
        // Parsed before value_for, so a refused number neither creates an entry nor disturbs an
        // earlier value.
        if (!parse_number(value, n))
            return -1;
        app_opt_value &v = value_for(row);
        v.text = value;
        v.number = n;
        v.has_string = true;
        return 0;
    }
    case APP_OPT_FLAG | APP_OPT_LIST: {
        app_opt_value &v = value_for(row);
        // Each occurrence adds one, so "-vvv" and "-v -v -v" both count 3.
        ++v.number;
        v.has_string = true;
        return 0;
    }
    case APP_OPT_STRING | APP_OPT_LIST: {
        app_opt_value &v = value_for(row);
        for (std::string_view piece : split_commas(value))
            append_item(v, piece);
        return 0;
    }
    case APP_OPT_INT | APP_OPT_LIST:
        return append_numbers(value_for(row), value);
    default:
        return -1;
    }
}

int app_parse_cmdline(int argc, char **argv, const app_opt_def *table)
{
    int i = 1;
    while (i < argc) {
        const char *arg = argv[i];
        bool unknown = false;
        int next;
        // Tested before the long form, which it would also match. Only the one argument after "--"
        // is forced to be plain; parsing then goes on as before, so in "-- -x -y" the "-y" is an
        // option again.
        if (strcmp(arg, "--") == 0) {
            if (i + 1 >= argc)
                return 0;
            next = plain_argument(table, argv[i + 1]) < 0 ? -1 : i + 2;
        } else if (arg[0] == '-' && arg[1] == '-') {
            next = long_option(table, argc, argv, i, unknown);
        } else if (looks_like_option(arg)) {
            next = short_options(table, argc, argv, i, unknown);
        } else {
            next = plain_argument(table, arg) < 0 ? -1 : i + 1;
        }
        // Checked before `next`, which holds the same index here. The index is at least 1, so it
        // cannot be mistaken for the 0 of success.
        if (unknown)
            return i;
        if (next < 0)
            return -1;
        i = next;
    }
    return 0;
}

void app_parse_config_file(const app_opt_def *table, const char *file)
{
    FILE *f = fopen(phone_path(file).c_str(), "r");
    if (!f)
        return;
    char buf[1023];
    int line_number = 0;
    while (fgets(buf, sizeof buf, f)) {
        ++line_number;
        std::string_view line = buf;
        while (!line.empty() && isspace(static_cast<unsigned char>(line.front())))
            line.remove_prefix(1);
        if (line.empty() || line.front() == '#')
            continue;
        while (!line.empty() && isspace(static_cast<unsigned char>(line.back())))
            line.remove_suffix(1);
        size_t eq = line.find('=');
        // Without "=" the position is npos, and the name is the whole line.
        std::string_view name = line.substr(0, eq);
        while (!name.empty() && isspace(static_cast<unsigned char>(name.back())))
            name.remove_suffix(1);
        const app_opt_def *row = find_long(table, name);
        if (!row) {
            fprintf(stderr, "invalid line %d\n", line_number);
            continue;
        }
        // Applies within one file too: the first line for an option wins, so a list must stand on
        // one line, separated by commas.
        if (has_value(row))
            continue;
        // A bare name sets a flag; for other types the line has no effect.
        if (eq == std::string_view::npos) {
            if (is_flag(row->type))
                app_set_option(row, "");
            continue;
        }
        // The view is not NUL-terminated, so it is copied into a string that lives until the call
        // returns.
        app_set_option(row, std::string(line.substr(eq + 1)).c_str());  // refused values are ignored
    }
    fclose(f);
}

void app_read_config_files(const app_opt_def *table, const char *program)
{
    for (const app_opt_def *row = table; row->name; ++row) {
        if (row->type == APP_OPT_CONFIG) {
            // The first configuration option with a value replaces both default files.
            if (const char *file = app_getopt(row->name)) {
                app_parse_config_file(table, file);
                return;
            }
        }
    }
    const size_t max_path = 127;
    if (const char *home = getenv("HOME")) {
        std::string user = std::string(home) + "/." + program + "rc";
        // The user's file is read before the system one so that its values win. A path over 127
        // characters is skipped without a message.
        if (user.size() <= max_path)
            app_parse_config_file(table, user.c_str());
    }
    std::string system_file = std::string("/etc/") + program + ".conf";
    if (system_file.size() <= max_path)
        app_parse_config_file(table, system_file.c_str());
}

void app_read_syscfg_options(const app_opt_def *table)
{
    for (const app_opt_def *row = table; row->name; ++row) {
        if (!row->syscfg_key)
            continue;
        const char *value = getsyscfg(row->syscfg_key);
        if (!value || !*value)
            continue;
        const app_opt_value *v = find_value(row->name);
        // Testing has_string as well gives an integer list whose first value was refused another
        // chance here.
        if (!v || !v->has_string)
            app_set_option(row, value);
    }
}

int app_load_options(int argc, char **argv, const app_opt_def *table, const char *program)
{
    int result = app_parse_cmdline(argc, argv, table);
    // Only a negative result stops the loading; after an unknown option the files and the store
    // are still read.
    if (result < 0)
        return result;
    app_read_config_files(table, program);
    app_read_syscfg_options(table);
    return result;
}

const char *app_getopt(const char *name, int flags, intptr_t argument)
{
    const app_opt_value *v = find_value(name);
    // The count is written even when the option is unset and NULL is returned. `argument` is a
    // pointer here but a number for APP_GETOPT_INDEX, so the two flags must not be combined.
    if (flags & APP_GETOPT_COUNT) {
        int count = 0;
        if (v && v->type == (APP_OPT_FLAG | APP_OPT_LIST))
            count = static_cast<int>(v->number);
        else if (v && is_list(v->type))
            count = static_cast<int>(v->items.size());
        else if (v)
            count = 1;
        *reinterpret_cast<int *>(argument) = count;
    }
    if (!v || !v->has_string)
        return nullptr;
    size_t index = (flags & APP_GETOPT_INDEX) ? static_cast<size_t>(argument) : 0;
    // A negative index turns into a huge size_t and gives NULL like one past the end. A counted
    // flag goes on to the line below and returns its empty text.
    if (is_list(v->type) && !is_flag(v->type))
        return index < v->items.size() ? v->items[index].c_str() : nullptr;
    return index == 0 ? v->text.c_str() : nullptr;
}

// The result points into the stored entry, so it is not the caller's to free. Plain flags, strings
// and configuration options give NULL even when set.
void *app_getoptv(const char *name)
{
    app_opt_value *v = find_value(name);
    if (!v)
        return nullptr;
    switch (v->type) {
    case APP_OPT_INT:
    case APP_OPT_FLAG | APP_OPT_LIST:
        return &v->number;
    case APP_OPT_INT | APP_OPT_LIST:
        return v->numbers.empty() ? nullptr : v->numbers.data();
    case APP_OPT_STRING | APP_OPT_LIST:
        return v->array.empty() ? nullptr : v->array.data();
    default:
        return nullptr;
    }
}

int app_opt_isset(const char *name)
{
    const char *value = app_getopt(name);
    if (!value)
        return 0;
    if (strcasecmp(value, "true") == 0)
        return 1;
    char *end = nullptr;
    long n = strtol(value, &end, 0);
    // Leading digits are enough: "5x" gives 1, while "0", "yes" and an empty text give 0. For a
    // list the first element decides.
    return end != value && n != 0 ? 1 : 0;
}

void app_opt_clear()
{
    // Destroys the entries, so every pointer obtained from app_getopt or app_getoptv becomes
    // invalid.
    values().clear();
}
