// Start-up, reload, save and reset of the store from its files and the
// flash registry.
#pragma once

#include "syscfg_store.h"

// Start-up: definitions, hardware information, index, constants, defaults,
// saved configuration, then the server socket. 0, or -1 when the
// definitions cannot be read or the socket cannot be bound.
int syscfg_init(syscfg *store);

// Reads one definition file and its includes: 0, or -1 when it cannot be
// opened.
int parse_definition(syscfg *store, const char *path);

// A new variable for a definition line, or null when the line is invalid.
std::unique_ptr<syscfg_var> parse_var_spec(const char *line);

// Splits a value line NAME=VALUE or NAME="VALUE": 0, or -1 when it is not
// one (no '=', an open quote, a name over 31 or a value over 1023 chars).
int parse_line(std::string_view line, std::string *name, std::string *value);

// Loads a value text (complete lines only). `flags` are the loader's
// flags; `new_type` a type for unknown names, or 0 to skip them.
int load_config(syscfg *store, std::string_view text, uint16_t flags, int new_type);

// Constants, defaults and the saved configuration again: the saved
// configuration's length, or negative when it could not be read.
int reload_syscfg(syscfg *store);

// Applies, then writes the saved configuration: bytes written, or -1.
int save_syscfg(syscfg *store);

// Makes the default files the saved configuration and reloads: 0, or -1.
int reset_syscfg(syscfg *store);

// Hands every changed variable to the supervisor and clears the marks.
int apply_syscfg(syscfg *store);
// Hands the changed variables among `names` (runs of letters, digits and
// '_') to the supervisor; their marks stay.
int apply_syscfg_list(syscfg *store, std::string_view names);
