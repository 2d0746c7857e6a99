/*
 * Reads the service files into the supervisor's slots and links the services to each other. Each
 * line is cleaned and given to the parser its first word selects, which fills the configuration of
 * the latest "service" line. Slots are filled from the front without gaps, across all files, and
 * the loops over them rely on that. Names are resolved to slots only after the last file, so a
 * service may depend on one that is defined later or in another file.
 */
#include "svcfile.h"

#include "root.h"
#include "supd_log.h"
#include "supervisor.h"

#include <cstdio>
#include <fstream>
#include <memory>

namespace {

constexpr size_t LINE_MAX_CHARS = 511;
constexpr size_t FILE_PATH_MAX = 127;

// A plain prefix test with no word boundary; substr shortens itself for a line shorter than the
// prefix.
bool starts_with(std::string_view s, std::string_view prefix)
{
    return s.substr(0, prefix.size()) == prefix;
}

std::string_view skip_blanks(std::string_view s)
{
    size_t i = s.find_first_not_of(" \t");
    return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

// Unlike skip_blanks this leaves tabs alone, so in split_items a tab is part of an item.
std::string_view skip_spaces(std::string_view s)
{
    size_t i = s.find_first_not_of(' ');
    return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

// The line as the parser sees it: at most 511 characters, leading blanks
// gone, cut at the first carriage return (else newline), no trailing blanks.
std::string_view clean_line(std::string_view raw)
{
    // Cut before the leading blanks are dropped, so those count towards the 511 characters.
    raw = raw.substr(0, LINE_MAX_CHARS);
    raw = skip_blanks(raw);
    size_t cut = raw.find('\r');
    if (cut == std::string_view::npos)
        cut = raw.find('\n');
    if (cut != std::string_view::npos)
        raw = raw.substr(0, cut);
    size_t end = raw.find_last_not_of(" \t");
    return end == std::string_view::npos ? std::string_view() : raw.substr(0, end + 1);
}

// Splits `text` into items separated by space characters. A quoted item
// runs to the next double quote and keeps both quotes; text right after the
// closing quote starts the next item. An unmatched quote is reported and the
// item runs to the next space; a final unmatched item is dropped.
std::vector<std::string> split_items(std::string_view text)
{
    // For example, a "b c"d gives the three items a, "b c" and d. With the closing quote missing,
    // "ab cd gives "ab and cd, while "ab alone gives nothing. No item is ever empty, which lets
    // callers use front() at once.
    std::vector<std::string> items;
    for (text = skip_spaces(text); !text.empty(); text = skip_spaces(text)) {
        if (text.front() == '"') {
            size_t close = text.find('"', 1);
            if (close != std::string_view::npos) {
                items.emplace_back(text.substr(0, close + 1));
                text.remove_prefix(close + 1);
                continue;
            }
            supd_log_info("Missed matched '\"'!\n");
            size_t space = text.find(' ');
            if (space == std::string_view::npos)
                break;
            items.emplace_back(text.substr(0, space));
            text.remove_prefix(space);
            continue;
        }
        size_t space = text.find(' ');
        items.emplace_back(text.substr(0, space));
        text.remove_prefix(space == std::string_view::npos ? text.size() : space);
    }
    return items;
}

// The line must begin with the keyword; substr throws if the line is shorter than it.
std::string_view after_keyword(std::string_view line, std::string_view keyword)
{
    return skip_spaces(line.substr(keyword.size()));
}

// The first pass builds the reverse links: if b depends on a, b is added to a's dependents. The
// second turns names into slot pointers, which stay valid because the slots are a fixed array
// inside supd. A name without a service keeps a null pointer, so users of the links must test for
// it.
void resolve_names(supd *sup)
{
    for (supd_service &a : sup->slots) {
        if (!a.cfg)
            break;
        for (supd_service &b : sup->slots) {
            if (!b.cfg)
                break;
            for (const svcfg_link &dep : b.cfg->depends) {
                if (dep.name != a.name)
                    continue;
                if (a.cfg->dependents.size() < SVCFG_MAX_DEPENDS)
                    a.cfg->dependents.push_back({b.name, nullptr});
                else
                    supd_log_info("%s: too many dependents, %s left out", a.name.c_str(), b.name.c_str());
            }
        }
    }
    for (supd_service &s : sup->slots) {
        if (!s.cfg)
            break;
        for (svcfg_link &l : s.cfg->depends)
            l.slot = supd_find_service(sup, l.name);
        for (svcfg_link &l : s.cfg->dependents)
            l.slot = supd_find_service(sup, l.name);
    }
}

} // namespace

// With duplicate names the first slot wins.
supd_service *supd_find_service(supd *sup, std::string_view name)
{
    for (supd_service &slot : sup->slots) {
        if (!slot.cfg)
            break;
        if (slot.name == name)
            return &slot;
    }
    return nullptr;
}

// The caller owns the result; supd_parse_conf hands it to the slot's unique_ptr.
svcfg *create_service_cfg(supd *sup, int slotno)
{
    auto *cfg = new svcfg;
    cfg->owner = sup;
    cfg->slotno = slotno;
    return cfg;
}

// The name is the whole rest of the line, inner spaces included, cut to SVCFG_NAME_MAX characters.
void svcfg_parseServiceLine(svcfg *cfg, std::string_view line)
{
    cfg->name = std::string(after_keyword(line, "service").substr(0, SVCFG_NAME_MAX));
}

void svcfg_parseExecLine(svcfg *cfg, std::string_view line)
{
    std::vector<std::string> tokens = split_items(after_keyword(line, "exec"));
    // A later exec line replaces an earlier one rather than adding to it.
    cfg->argv.clear();
    for (std::string &t : tokens) {
        if (cfg->argv.size() == SVCFG_MAX_ARGS) {
            supd_log_info("%s: more than %zu exec tokens, the rest left out", cfg->name.c_str(), SVCFG_MAX_ARGS);
            break;
        }
        // Only what follows the first '=' is kept: path=/bin/x becomes /bin/x and a=b=c becomes
        // b=c. A token that opens with a quote is left whole, quotes included.
        size_t eq = t.find('=');
        if (t.front() != '"' && eq != std::string::npos)
            t.erase(0, eq + 1);
        cfg->argv.push_back(std::move(t));
    }
    cfg->argc = int(cfg->argv.size());
}

// Sorts the items into services and store conditions: net ~wan=up lan='' gives the dependency net,
// a marked condition wan with the value up, and a condition lan without a value. A later depends
// line replaces both lists. The items are views into a vector that lives only as long as the loop,
// so what is kept is copied.
void svcfg_parseDependsLine(svcfg *cfg, std::string_view line)
{
    cfg->depends.clear();
    cfg->conds.clear();
    for (std::string_view item : split_items(after_keyword(line, "depends"))) {
        size_t eq = item.find('=');
        if (eq == std::string_view::npos) {
            if (cfg->depends.size() < SVCFG_MAX_DEPENDS)
                cfg->depends.push_back({std::string(item), nullptr});
            else
                supd_log_info("%s: too many dependencies, %.*s left out", cfg->name.c_str(), int(item.size()), item.data());
            continue;
        }
        if (cfg->conds.size() == SVCFG_MAX_CONDS) {
            supd_log_info("%s: too many conditions, %.*s left out", cfg->name.c_str(), int(item.size()), item.data());
            continue;
        }
        svcfg_cond cond;
        std::string_view name = item.substr(0, eq), value = item.substr(eq + 1);
        // The '~' is kept as a flag and taken off, so the store is asked for the bare name.
        if (!name.empty() && name.front() == '~') {
            cond.mark = true;
            name.remove_prefix(1);
        }
        cond.name = name;
        if (!starts_with(value, "''") && !starts_with(value, "\"\""))
            cond.value = std::string(value);
        cfg->conds.push_back(std::move(cond));
    }
}

void svcfg_parseSyscfgLine(svcfg *cfg, std::string_view line)
{
    cfg->patterns.clear();
    // Skips the keyword, which the caller has already matched. Quotes have no meaning in this
    // list.
    std::string_view rest = skip_blanks(line.substr(6));
    while (!rest.empty()) {
        size_t space = rest.find(' ');
        std::string_view piece = rest.substr(0, space);
        // Two spaces in a row give an empty piece, which is passed over.
        if (!piece.empty()) {
            if (cfg->patterns.size() < SVCFG_MAX_PATTERNS)
                cfg->patterns.emplace_back(piece);
            else
                supd_log_info("%s: too many watch patterns", cfg->name.c_str());
        }
        if (space == std::string_view::npos)
            break;
        rest.remove_prefix(space + 1);
    }
}

// Takes each line that no keyword claims; its first word is the action. Every item with a leading
// '-' opens a new command, and the items after it are its arguments: stop -kill now -x adds {kill,
// now} and {x}, both under stop. An action alone on its line becomes its own method word.
void svcfg_parseCmdLine(svcfg *cfg, std::string_view line)
{
    size_t space = line.find(' ');
    std::string action(line.substr(0, std::min(space, SVCFG_ACTION_MAX)));
    if (space == std::string_view::npos) {
        if (cfg->cmds.size() < SVCFG_MAX_CMDS)
            cfg->cmds.push_back({action, {action}});
        else
            supd_log_info("%s: too many commands, %s left out", cfg->name.c_str(), action.c_str());
        return;
    }
    svcfg_cmd *target = cfg->cmds.empty() ? nullptr : &cfg->cmds.front();
    for (std::string &item : split_items(line.substr(space))) {
        if (item.size() > 1 && item.front() == '-') {
            if (cfg->cmds.size() == SVCFG_MAX_CMDS) {
                supd_log_info("%s: too many commands, %s left out", cfg->name.c_str(), action.c_str());
                return;
            }
            cfg->cmds.push_back({action, {item.substr(1)}});
            // Taken anew after each push_back, which may move the commands and leave the old
            // pointer dangling.
            target = &cfg->cmds.back();
        } else if (item == "-") {
            continue;
        } else if (!target) {
            supd_log_info("%s: no command for the argument %s", cfg->name.c_str(), item.c_str());
        } else if (target->argv.size() < SVCFG_MAX_ARGS) {
            target->argv.push_back(std::move(item));
        }
    }
}

// Takes the index of the last slot in use, -1 for none, and returns the new one. A file that opens
// but defines no service returns the index it was given.
int supd_parse_conf(supd *sup, const std::string &path, int last_slot)
{
    std::ifstream in(phone_path(path));
    if (!in) {
        supd_log_info("cannot open: %s", path.c_str());
        return -1;
    }
    svcfg *cfg = nullptr;
    std::string raw;
    while (std::getline(in, raw)) {
        std::string_view line = clean_line(raw);
        if (starts_with(line, "service")) {
            // With 32 slots the last index is 31, so a further service ends the reading of this
            // file.
            if (last_slot + 1 >= SUPD_MAX_SERVICES) {
                supd_log_info("%s: more than %d services, the rest left out", path.c_str(), SUPD_MAX_SERVICES);
                break;
            }
            supd_service &slot = sup->slots[++last_slot];
            cfg = create_service_cfg(sup, last_slot);
            svcfg_parseServiceLine(cfg, line);
            slot.name = cfg->name;
            slot.owner = sup;
            // The slot owns the configuration from here on; cfg remains as a plain pointer for the
            // lines that follow.
            slot.cfg.reset(cfg);
            continue;
        }
        if (line.empty() || line.front() == '#')
            continue;
        if (!cfg) {
            supd_log_info("%s: line outside a service section: %.*s", path.c_str(), int(line.size()), line.data());
            continue;
        }
        if (starts_with(line, "exec"))
            svcfg_parseExecLine(cfg, line);
        else if (starts_with(line, "depends"))
            svcfg_parseDependsLine(cfg, line);
        else if (starts_with(line, "syscfg"))
            svcfg_parseSyscfgLine(cfg, line);
        else
            svcfg_parseCmdLine(cfg, line);
    }
    return last_slot;
}

// Paths are separated by colons; empty ones and those over 127 characters are skipped. If the
// first file fills slots 0 to 2, the next one starts at slot 3.
int supd_init_service_infos(supd *sup, std::string_view file_list)
{
    int last = -1, result = -1;
    while (true) {
        size_t colon = file_list.find(':');
        std::string_view piece = file_list.substr(0, colon);
        if (piece.size() <= FILE_PATH_MAX && !piece.empty()) {
            result = supd_parse_conf(sup, std::string(piece), last);
            // A file that cannot be opened leaves the index alone, so the next file continues
            // after the services read so far.
            if (result >= 0)
                last = result;
        }
        if (colon == std::string_view::npos)
            break;
        file_list.remove_prefix(colon + 1);
    }
    // One loaded service is enough for success, even if other files failed.
    if (result < 0 && last < 0)
        return -1;
    resolve_names(sup);
    return 0;
}

// Null means either an index past the end or a name that matched no service.
supd_service *svcfg_getDependService(const svcfg *cfg, size_t index)
{
    return index < cfg->depends.size() ? cfg->depends[index].slot : nullptr;
}

supd_service *svcfg_getDependedService(const svcfg *cfg, size_t index)
{
    return index < cfg->dependents.size() ? cfg->dependents[index].slot : nullptr;
}

// The pointer leads into the configuration and is good only while its command list is unchanged.
const svcfg_cmd *svcfg_getCmd(const svcfg *cfg, size_t index)
{
    return index < cfg->cmds.size() ? &cfg->cmds[index] : nullptr;
}

const svcfg_cond *svcfg_getDependSyscfg(const svcfg *cfg, size_t index)
{
    return index < cfg->conds.size() ? &cfg->conds[index] : nullptr;
}

const std::string *svcfg_getSyscfg(const svcfg *cfg, size_t index)
{
    return index < cfg->patterns.size() ? &cfg->patterns[index] : nullptr;
}

// Searches from the back, so the latest command of an action wins: after stop -kill now -x the
// result is {x}. The result is a copy, and it is empty when the service has no such command.
std::vector<std::string> svcfg_lastCmdArgs(const svcfg *cfg, std::string_view action)
{
    for (auto it = cfg->cmds.rbegin(); it != cfg->cmds.rend(); ++it)
        if (it->action == action)
            return it->argv;
    return {};
}
