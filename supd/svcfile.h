// Service files ("svc.conf"): the services supd may run.
//
// Each section starts with "service NAME" and may hold an "exec" line (the
// program or built-in kind and its arguments), a "depends" line (services it
// needs and NAME=VALUE conditions on configuration variables), a "syscfg"
// line (variable patterns whose change reloads the service) and command
// lines such as "stop -kill SIGUSR1". The sections of all files fill the
// supervisor's service slots in file order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct supd;
struct supd_service;

constexpr size_t SVCFG_NAME_MAX = 31;
constexpr size_t SVCFG_ACTION_MAX = 63;
constexpr size_t SVCFG_MAX_ARGS = 16;
constexpr size_t SVCFG_MAX_DEPENDS = 16;
constexpr size_t SVCFG_MAX_CONDS = 32;
constexpr size_t SVCFG_MAX_PATTERNS = 32;
constexpr size_t SVCFG_MAX_CMDS = 8;

// A condition NAME=VALUE; no value makes a condition that always holds.
struct svcfg_cond {
    bool mark = false;  // the name was written with a leading '~'
    std::string name;
    std::optional<std::string> value;
};

struct svcfg_link {
    std::string name;
    supd_service *slot = nullptr;  // none when no service has that name
};

// A command line: its action and method arguments ("stop -kill SIGUSR1"
// gives action "stop" and arguments "kill", "SIGUSR1").
struct svcfg_cmd {
    std::string action;
    std::vector<std::string> argv;
};

struct svcfg {
    std::string name;
    int argc = 0;
    std::vector<std::string> argv;  // "exec" tokens, program word first
    std::vector<svcfg_cond> conds;
    std::vector<std::string> patterns;
    std::vector<svcfg_link> depends;
    std::vector<svcfg_link> dependents;
    std::vector<svcfg_cmd> cmds;
    supd *owner = nullptr;
    int slotno = -1;
};

// Reads every file of the colon-separated `file_list` and resolves the
// names; 0, or -1 when no service file could be read.
int supd_init_service_infos(supd *sup, std::string_view file_list);
// Reads one file into the slots after `last_slot`; the number of the last
// slot filled (`last_slot` when none), or -1 when the file cannot be opened.
int supd_parse_conf(supd *sup, const std::string &path, int last_slot);
svcfg *create_service_cfg(supd *sup, int slotno);

void svcfg_parseServiceLine(svcfg *cfg, std::string_view line);
void svcfg_parseExecLine(svcfg *cfg, std::string_view line);
void svcfg_parseDependsLine(svcfg *cfg, std::string_view line);
void svcfg_parseSyscfgLine(svcfg *cfg, std::string_view line);
void svcfg_parseCmdLine(svcfg *cfg, std::string_view line);

supd_service *svcfg_getDependService(const svcfg *cfg, size_t index);
supd_service *svcfg_getDependedService(const svcfg *cfg, size_t index);
const svcfg_cmd *svcfg_getCmd(const svcfg *cfg, size_t index);
const svcfg_cond *svcfg_getDependSyscfg(const svcfg *cfg, size_t index);
const std::string *svcfg_getSyscfg(const svcfg *cfg, size_t index);
// The arguments of the last command named `action`; empty when none.
std::vector<std::string> svcfg_lastCmdArgs(const svcfg *cfg, std::string_view action);
