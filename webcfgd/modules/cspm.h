// The modules that pages call ("utils", "syscfg", "httpd", "update",
// "tools", "system", "mdb"), and what they share.
#pragma once

#include "csp.h"

#include <string>

extern const csp_module cspm_utils;
extern const csp_module cspm_syscfg;
extern const csp_module cspm_httpd;
extern const csp_module cspm_update;
extern const csp_module cspm_tools;
extern const csp_module cspm_system;
extern const csp_module cspm_mdb;

// The record database's TZ offset in seconds, and how a record field is
// given to a variable ("name", "name%d", "name%t<strftime format>").
long get_timezone2(const char *tz);
int cspm_mdb_set_field(csp_page *page, const char *variable, const std::string &field);

// The number of texts in a method's argument list.
int cspm_argc(char **args);
// Writes a text into the page.
void cspm_write(csp_page *page, const std::string &text);
// Sets `variable` when given, else writes `value` into the page.
int cspm_give(csp_page *page, const char *variable, const std::string &value);
