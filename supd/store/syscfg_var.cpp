// Variables, their value types and the name indexes.
#include "syscfg_store.h"
#include "applog.h"
#include "urlenc.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <regex.h>

namespace {

using std::string_view;

bool iequal(string_view a, string_view b)
{
    // The sizes are compared first because std::equal would otherwise read past the end of a
    // shorter `b`.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool is_name_char(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Stores `text` as the new value, marking the variable changed when it differs.
void store_value(syscfg_var *var, string_view text)
{
    // Storing an equal text leaves the flag alone; it does not clear a change that an apply has
    // yet to pick up.
    if (!var->value || *var->value != text)
        var->flags |= SYSCFG_CHANGED;
    var->value = std::string(text);
}

// Unset differs from holding an empty text: an unset variable gets no save line. Clearing one that
// is already unset does not count as a change.
void clear_value(syscfg_var *var)
{
    if (var->value)
        var->flags |= SYSCFG_CHANGED;
    var->value.reset();
}

// Parsers of the text after the type word -----------------------------------

int parse_string_spec(syscfg_var *var, string_view args)
{
    // "(16) [0-9]*" gives size 16 and pattern "[0-9]*". The '(' has to be the very first character
    // of `args`; otherwise the whole text is taken as the pattern.
    if (!args.empty() && args.front() == '(') {
        size_t close = args.find(')');
        if (close == string_view::npos) {
            app_log(4, "missing ')' after the size");
            return -1;
        }
        // A size that does not read as a number becomes 0, which means no limit.
        var->size = std::atoi(std::string(args.substr(1, close - 1)).c_str());
        args.remove_prefix(close + 1);
    }
    while (!args.empty() && std::isblank(static_cast<unsigned char>(args.front())))
        args.remove_prefix(1);
    while (!args.empty() && std::isspace(static_cast<unsigned char>(args.back())))
        args.remove_suffix(1);
    var->pattern = std::string(args);
    return 0;
}

// Serves both choices and aliases. The checks come before any assignment, so a refused list leaves
// `var` as it was.
int parse_choice_spec(syscfg_var *var, string_view args)
{
    std::vector<string_view> runs = syscfg_name_runs(args);
    if (runs.size() > 16) {
        app_log(4, "too many choice");
        return -1;
    }
    // The runs only view `args`, so they are copied into strings that the record can keep.
    std::vector<std::string> names(runs.begin(), runs.end());
    if (names.empty()) {
        app_log(4, "empty choice list");
        return -1;
    }
    var->members = std::move(names);
    // A choice starts out as its first member, without being marked changed.
    var->value = var->members.front();
    return 0;
}

int parse_any_spec(syscfg_var *, string_view)
{
    return 0;
}

// Set rules ------------------------------------------------------------------

int set_string(syscfg *, syscfg_var *var, string_view text)
{
    // An empty text unsets the variable before the size and pattern are looked at, so it is
    // accepted even where the pattern would not match it.
    if (text.empty()) {
        clear_value(var);
        return 0;
    }
    // The limit counts bytes, not characters.
    if (var->size > 0 && text.size() > static_cast<size_t>(var->size))
        return SYSCFG_EINVAL;
    // The current value is accepted again without compiling the pattern, and without touching the
    // flags.
    if (var->value && *var->value == text)
        return 0;
    if (!var->pattern.empty()) {
        regex_t re;
        if (regcomp(&re, var->pattern.c_str(), 0) != 0)
            return SYSCFG_EPATTERN;
        std::string s(text);
        regmatch_t m;
        // A match somewhere in the text is not enough; it must span all of it. Pattern "[0-9]*" on
        // "12a" matches from 0 to 2, but the size is 3, so the text is refused.
        bool whole = regexec(&re, s.c_str(), 1, &m, 0) == 0 && m.rm_so == 0 &&
                     static_cast<size_t>(m.rm_eo) == s.size();
        regfree(&re);
        if (!whole)
            return SYSCFG_EINVAL;
    }
    store_value(var, text);
    return 0;
}

// The number of an integer text, as far as it reads as one.
bool read_integer(string_view text, long *out)
{
    // Stored texts are at most 19 characters; the number must fit the
    // int that formatted reads print.
    if (text.empty() || text.size() > 19)
        return false;
    std::string s(text);
    char *end = nullptr;
    errno = 0;
    // Base 0 lets the prefix choose the base: "0x10" reads as 16 and "010" as 8.
    long n = std::strtol(s.c_str(), &end, 0);
    // ERANGE catches overflow where long is no wider than int; the comparisons with INT_MIN and
    // INT_MAX catch it where long is wider.
    if (errno == ERANGE || *end != '\0' || end == s.c_str() || n < INT_MIN || n > INT_MAX)
        return false;
    *out = n;
    return true;
}

int set_integer(syscfg *, syscfg_var *var, string_view text)
{
    if (text.empty()) {
        clear_value(var);
        return 0;
    }
    long n;
    if (!read_integer(text, &n))
        return SYSCFG_EINVAL;
    long old;
    // Numbers are compared, not texts, and `old` is read only after read_integer has filled it.
    // Going from "16" to "0x10" stores the new spelling but does not mark the variable changed.
    bool changed = !var->value || !read_integer(*var->value, &old) || old != n;
    if (changed) {
        app_log(4, "%s changed", var->name.c_str());
        var->flags |= SYSCFG_CHANGED;
    }
    var->value = std::string(text);
    return 0;
}

// The result is normalised to "0" or "1". A text starting with either digit is decided by that
// character alone, while the words must match entirely, in any case. Empty text is refused, so a
// bool cannot be unset this way.
int set_bool(syscfg *, syscfg_var *var, string_view text)
{
    char digit;
    if (!text.empty() && (text[0] == '0' || text[0] == '1'))
        digit = text[0];
    else if (iequal(text, "true"))
        digit = '1';
    else if (iequal(text, "false"))
        digit = '0';
    else
        return SYSCFG_EINVAL;
    store_value(var, string_view(&digit, 1));
    return 0;
}

// Returns the member as it was defined, so set_choice stores that spelling whatever case the
// request used. The pointer is into `members` and lasts only as long as they stay unchanged.
const std::string *find_member(const syscfg_var *var, string_view text)
{
    for (const std::string &m : var->members)
        if (iequal(m, text))
            return &m;
    return nullptr;
}

syscfg_var *find_in_index(const std::vector<syscfg_index_entry> &index, string_view name);

int set_choice(syscfg *store, syscfg_var *var, string_view text)
{
    const std::string *member = find_member(var, text);
    // A text that is no member may be an alternative name. If an alias record "static" lists
    // "fixed", setting "fixed" looks up that record and stores the member "static". The
    // alternative must match in case, and this step works only once the indexes are built.
    if (!member && store->indexed) {
        if (syscfg_var *alias = find_in_index(store->alias_index, text))
            member = find_member(var, alias->name);
    }
    if (!member)
        return SYSCFG_EINVAL;
    store_value(var, *member);
    return 0;
}

int set_ip(syscfg *, syscfg_var *var, string_view text)
{
    if (text.empty()) {
        clear_value(var);
        return 0;
    }
    in_addr addr;
    if (!inet_aton(std::string(text).c_str(), &addr))
        return SYSCFG_EINVAL;
    in_addr old;
    // Addresses are compared as numbers, so another spelling of the current one is not a change.
    if (var->value && inet_aton(var->value->c_str(), &old) && old.s_addr == addr.s_addr)
        return 0;
    char dotted[INET_ADDRSTRLEN];
    // s_addr is in network byte order, so its bytes in memory are already in dotted order on any
    // machine.
    const unsigned char *b = reinterpret_cast<const unsigned char *>(&addr.s_addr);
    snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    store_value(var, dotted);
    return 0;
}

// Six pairs of hex digits, with at most one separating character after each, become upper case
// joined by ':'. Both "001122aabbcc" and "00-11-22-aa-bb-cc" are stored as "00:11:22:AA:BB:CC".
int set_mac(syscfg *, syscfg_var *var, string_view text)
{
    if (text.empty()) {
        clear_value(var);
        return 0;
    }
    std::string mac;
    size_t i = 0;
    for (int pair = 0; pair < 6; ++pair) {
        // The length test must come first, as it guards the two reads that follow. Two separators
        // in a row fail here, because the next pair would begin with the second.
        if (i + 2 > text.size() || !std::isxdigit(static_cast<unsigned char>(text[i])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 1])))
            return SYSCFG_EINVAL;
        if (pair)
            mac += ':';
        mac += static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
        mac += static_cast<char>(std::toupper(static_cast<unsigned char>(text[i + 1])));
        i += 2;
        if (i < text.size() && !std::isxdigit(static_cast<unsigned char>(text[i])))
            ++i;
    }
    store_value(var, mac);
    return 0;
}

int set_sn(syscfg *, syscfg_var *var, string_view text)
{
    // White space is dropped anywhere in the text, not just at its ends. Unlike the other setters,
    // this one marks the variable changed without comparing, and an empty text is stored as an
    // empty value rather than unset.
    std::string sn;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c)))
            sn += c;
    var->value = std::move(sn);
    var->flags |= SYSCFG_CHANGED;
    return 0;
}

// Get rules ------------------------------------------------------------------

const char *plain_value(const syscfg_var *var)
{
    // The pointer is into the record itself and goes stale when the value is next set or cleared.
    return var->value ? var->value->c_str() : "";
}

// Only the format "url", in any case, makes text in `buf`. In all other cases the result points at
// the stored value, so a caller must use the returned pointer and not assume `buf` was filled.
const char *get_string(syscfg_var *var, const char *format, char *buf, size_t size)
{
    if (!format || !var->value || !iequal(format, "url"))
        return plain_value(var);
    std::memset(buf, 0, size);
    _encode_string(var->value->c_str(), buf, size);  // as much as fits
    return buf;
}

// True for a single printf conversion of an int: flags, width, precision
// (each number at most 3 digits) and one of d i o u x X c.
bool is_int_conversion(const char *format)
{
    // The format arrives without its '%'. It ends up as a printf format given exactly one int, so
    // anything that would consume another type or more arguments has to fail: "08x" passes; "s",
    // "ld" and "*d" do not.
    const char *p = format;
    // strchr also finds the terminating NUL, so without the `*p` test the loop would run past the
    // end of the string. The last check needs it for the same reason.
    while (*p && std::strchr("-+ #0", *p))
        ++p;
    auto digits = [&p] {
        int n = 0;
        while (std::isdigit(static_cast<unsigned char>(*p))) {
            ++p;
            ++n;
        }
        return n;
    };
    if (digits() > 3)
        return false;
    if (*p == '.') {
        ++p;
        if (digits() > 3)
            return false;
    }
    return *p && std::strchr("diouxXc", *p) && p[1] == '\0' && std::strlen(format) <= 15;
}

// Value "26" with format "04X" gives "001A". A missing or unsuitable format, or a value that does
// not read as an integer, falls back to the stored text.
const char *get_integer(syscfg_var *var, const char *format, char *buf, size_t size)
{
    long n;
    if (!format || !var->value || !is_int_conversion(format) || !read_integer(*var->value, &n))
        return plain_value(var);
    std::string conversion = std::string("%") + format;
    snprintf(buf, size, conversion.c_str(), static_cast<int>(n));
    return buf;
}

const char *get_bool(syscfg_var *var, const char *format, char *buf, size_t size)
{
    // The format holds two texts split at its first colon, the one for 0 and then the one for 1:
    // "off:on" reads "on" for a value of "1". Without a colon the stored digit is returned.
    const char *colon = format ? std::strchr(format, ':') : nullptr;
    if (!colon || !var->value)
        return plain_value(var);
    if (std::atoi(var->value->c_str()) != 0)
        snprintf(buf, size, "%s", colon + 1);
    else
        snprintf(buf, size, "%.*s", static_cast<int>(colon - format), format);
    return buf;
}

// The first character of the format replaces each ':', so "-" gives "00-11-22-AA-BB-CC". An empty
// format removes the colons, and a null one leaves the value as stored.
const char *get_mac(syscfg_var *var, const char *format, char *buf, size_t size)
{
    if (!format || !var->value || format[0] == ':')
        return plain_value(var);
    std::string out;
    for (char c : *var->value) {
        if (c != ':')
            out += c;
        else if (format[0])
            out += format[0];
    }
    snprintf(buf, size, "%s", out.c_str());
    return buf;
}

// A null `set` makes every write to the type fail, and a null `get` means reads return the stored
// text and ignore the format.
struct syscfg_type_row {
    const char *word;
    int (*parse)(syscfg_var *var, string_view args);
    int (*set)(syscfg *store, syscfg_var *var, string_view text);
    const char *(*get)(syscfg_var *var, const char *format, char *buf, size_t size);
};

// Rows are indexed directly by syscfg_type, so their order must follow the enum. The null row at
// the end stops the search in syscfg_type_of.
const syscfg_type_row syscfg_type_tbl[] = {
    {"alias", parse_choice_spec, nullptr, nullptr},
    {"string", parse_string_spec, set_string, get_string},
    {"integer", parse_any_spec, set_integer, get_integer},
    {"bool", parse_any_spec, set_bool, get_bool},
    {"choice", parse_choice_spec, set_choice, nullptr},
    {"ip", parse_any_spec, set_ip, nullptr},
    {"mac", parse_any_spec, set_mac, get_mac},
    {"domain", parse_any_spec, set_string, nullptr},
    {"url", parse_any_spec, set_string, nullptr},
    {"sn", parse_any_spec, set_sn, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

// Index ----------------------------------------------------------------------

bool entry_less(const syscfg_index_entry &a, const syscfg_index_entry &b)
{
    return a.hash < b.hash;
}

// The index must be sorted by hash. Different names can share a hash, so the search starts at the
// first entry with that hash and compares names until the hash changes.
syscfg_var *find_in_index(const std::vector<syscfg_index_entry> &index, string_view name)
{
    syscfg_index_entry key{name, r5_hash(name), nullptr};
    auto it = std::lower_bound(index.begin(), index.end(), key, entry_less);
    for (; it != index.end() && it->hash == key.hash; ++it)
        if (it->name == name)
            return it->record;
    return nullptr;
}

void index_insert(std::vector<syscfg_index_entry> &index, string_view name, syscfg_var *record)
{
    // The entry keeps a view of the name, not a copy, so `name` must belong to a record that
    // outlives the entry. Inserting at the upper bound keeps the index sorted without another
    // sort.
    syscfg_index_entry entry{name, r5_hash(name), record};
    index.insert(std::upper_bound(index.begin(), index.end(), entry, entry_less), entry);
}

void index_alias(syscfg *store, syscfg_var *alias)
{
    for (const std::string &alt : alias->members)
        index_insert(store->alias_index, alt, alias);
}

// Texts that a save line ("NAME=\"VALUE\"\n") cannot carry.
bool storable_text(string_view text)
{
    // The explicit length of 4 makes the NUL part of the searched set; taken as a plain C string,
    // the literal would end before it.
    return text.find_first_of(std::string_view("\"\r\n\0", 4)) == string_view::npos;
}

} // namespace

// "auto, ppp-oe" gives "auto", "ppp" and "oe". The views borrow from `text` and must not outlive
// it.
std::vector<std::string_view> syscfg_name_runs(std::string_view text)
{
    std::vector<std::string_view> runs;
    for (size_t i = 0; i < text.size();) {
        if (!is_name_char(text[i])) {
            ++i;
            continue;
        }
        size_t start = i;
        while (i < text.size() && is_name_char(text[i]))
            ++i;
        runs.push_back(text.substr(start, i - start));
    }
    return runs;
}

uint32_t r5_hash(std::string_view name)
{
    uint32_t h = 0;
    for (char ch : name) {
        // The cast to signed char gives bytes above 127 the same hash on machines where plain char
        // is unsigned. The sum is unsigned and wraps at 32 bits. For "a", 97 * 16 + 6 is 1558,
        // times 11 is 17138.
        int32_t c = static_cast<signed char>(ch);
        h = (h + static_cast<uint32_t>(c * 16) + static_cast<uint32_t>(c >> 4)) * 11u;
    }
    return h;
}

syscfg_var *syscfg_find_var(syscfg *store, std::string_view name)
{
    // Before the indexes exist, the list is scanned from the most recently added variable, and
    // alternative names are unknown.
    if (!store->indexed) {
        for (auto it = store->vars.rbegin(); it != store->vars.rend(); ++it)
            if ((*it)->name == name)
                return it->get();
        return nullptr;
    }
    if (syscfg_var *var = find_in_index(store->var_index, name))
        return var;
    // A variable's own name wins over an alternative name. An alias is followed one step only: its
    // record's name must itself be a variable.
    if (syscfg_var *alias = find_in_index(store->alias_index, name))
        return find_in_index(store->var_index, alias->name);
    return nullptr;
}

syscfg_var *syscfg_find_exact(syscfg *store, std::string_view name)
{
    // Until the index has been built it is empty, so each lookup gives null.
    return find_in_index(store->var_index, name);
}

const char *syscfg_get_var(syscfg *store, std::string_view name, const char *format, char *scratch,
                           size_t scratch_size)
{
    // The result may point into the variable or into `scratch`, depending on type and format, so
    // it is valid only until either one changes.
    syscfg_var *var = syscfg_find_var(store, name);
    if (!var)
        return nullptr;
    const syscfg_type_row &row = syscfg_type_tbl[var->type];
    if (!row.get)
        return plain_value(var);
    return row.get(var, format, scratch, scratch_size);
}

bool syscfg_edition_name_ok(std::string_view name)
{
    if (name.empty() || name.size() > SYSCFG_NAME_MAX)
        return false;
    // Dots and slashes are excluded, so the name can neither carry a suffix nor lead to another
    // directory.
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    });
}

namespace {

// Bytes of the save line of `var` ("NAME=\"VALUE\"\n"), 0 when not saved.
size_t save_line_size(const syscfg_var &var)
{
    // The 4 extra bytes are '=', two quotes and the newline: a name of 4 and a value of 2
    // characters make 10. An empty value still has a line, an unset one has none.
    return var.value && !(var.flags & SYSCFG_NOSAVE) ? var.name.size() + var.value->size() + 4 : 0;
}

size_t save_text_size(syscfg *store)
{
    size_t total = 0;
    for (const auto &var : store->vars)
        total += save_line_size(*var);
    return total;
}

} // namespace

int syscfg_set_value(syscfg *store, syscfg_var *var, std::string_view text)
{
    const syscfg_type_row &row = syscfg_type_tbl[var->type];
    if (!row.set || !storable_text(text))
        return SYSCFG_EINVAL;
    // VENID names the edition files: it must stay a plain file-name part.
    if (var->name == "VENID" && !text.empty() && !syscfg_edition_name_ok(text))
        return SYSCFG_EINVAL;
    // Value, flags and line size are taken before the setter runs, because the size of the new
    // text is known only after the type has normalised it.
    std::optional<std::string> old_value = var->value;
    uint16_t old_flags = var->flags;
    size_t old_line = save_line_size(*var);
    int rc = row.set(store, var, text);
    // A value that would make the save text outgrow its registry slot
    // cannot be stored: it is refused, and the store stays saveable.
    if (rc == 0 && save_line_size(*var) > old_line && syscfg_find_var(store, var->name) == var &&
        save_text_size(store) > SYSCFG_TEXT_MAX) {
        // The flags go back with the value, or the refused text would still be reported as a
        // change.
        var->value = std::move(old_value);
        var->flags = old_flags;
        return SYSCFG_EINVAL;
    }
    return rc;
}

int syscfg_set_var(syscfg *store, std::string_view name, std::string_view text)
{
    // Once indexed, an alternative name leads to the real variable, which then takes the value.
    syscfg_var *var = syscfg_find_var(store, name);
    if (!var)
        return SYSCFG_ENOENT;
    return syscfg_set_value(store, var, text);
}

int syscfg_type_of(std::string_view text, size_t *word_len)
{
    for (int i = 0; syscfg_type_tbl[i].word; ++i) {
        string_view word = syscfg_type_tbl[i].word;
        // Only the beginning of `text` is compared, and the first row that fits wins: "string(16)"
        // gives row 1 and length 6, leaving "(16)" for the parser. A new type word must therefore
        // not begin with the word of an earlier row. When nothing fits, `word_len` is not written.
        if (text.size() >= word.size() && iequal(text.substr(0, word.size()), word)) {
            *word_len = word.size();
            return i;
        }
    }
    return -1;
}

int syscfg_parse_spec(syscfg_var *var, std::string_view args)
{
    // The type must already be set, as it selects the parser.
    return syscfg_type_tbl[var->type].parse(var, args);
}

syscfg_var *add_var(syscfg *store, std::unique_ptr<syscfg_var> var)
{
    syscfg_var *record = var.get();
    // Aliases live in their own list and are indexed by their alternative names, so `members` must
    // be filled before the record is added to an indexed store.
    if (record->type == SYSCFG_ALIAS) {
        store->aliases.push_back(std::move(var));
        if (store->indexed)
            index_alias(store, record);
        return record;
    }
    // A variable with a size limit starts as an empty text rather than unset, so it has a save
    // line from the beginning.
    if (record->size > 0)
        record->value.emplace();
    for (auto &slot : store->vars) {
        if (slot->name != record->name)
            continue;
        // The index entries of the old record are redirected before it is destroyed. The name view
        // has to move too, as it borrows from the old record; the hash stays right because the
        // names are equal.
        for (syscfg_index_entry &e : store->var_index)
            if (e.record == slot.get())
                e = {record->name, e.hash, record};
        // This frees the old record, so pointers to it are dead from here on. The new one takes
        // over its place in the list order.
        slot = std::move(var);
        return record;
    }
    store->vars.push_back(std::move(var));
    if (store->indexed)
        index_insert(store->var_index, record->name, record);
    return record;
}

void syscfg_build_index(syscfg *store)
{
    store->var_index.clear();
    store->alias_index.clear();
    // Filling from the most recent record backwards, then sorting stably, keeps newer entries
    // ahead among equal hashes. If two aliases list the same alternative name, the one added later
    // is found. The views stay valid as the lists grow, because each record is allocated
    // separately and does not move.
    for (auto it = store->vars.rbegin(); it != store->vars.rend(); ++it)
        store->var_index.push_back({(*it)->name, r5_hash((*it)->name), it->get()});
    for (auto it = store->aliases.rbegin(); it != store->aliases.rend(); ++it)
        for (const std::string &alt : (*it)->members)
            store->alias_index.push_back({alt, r5_hash(alt), it->get()});
    std::stable_sort(store->var_index.begin(), store->var_index.end(), entry_less);
    std::stable_sort(store->alias_index.begin(), store->alias_index.end(), entry_less);
    store->indexed = true;
}
