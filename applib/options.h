// Program options from three sources, in this precedence: the command
// line, then the configuration files "$HOME/.<program>rc" and
// "/etc/<program>.conf" (lines "name = value"), then the configuration
// store (each row's store key). The values land in one process-wide store
// that the program reads with app_getopt, app_getoptv and app_opt_isset.
#pragma once

#include <cstdint>

// Option types; APP_OPT_LIST added to a flag, string or integer makes it
// repeatable (a counted flag, a list of strings, a list of integers).
enum {
    APP_OPT_FLAG = 0,
    APP_OPT_STRING = 1,
    APP_OPT_INT = 2,  // strtol base 0: decimal, 0x hexadecimal, 0 octal
    APP_OPT_LIST = 0x80,
    APP_OPT_CONFIG = 127,  // names the configuration file to read instead
};

// One row of a program's table; the row whose name is NULL ends the table
// and receives the plain arguments (by its type).
struct app_opt_def {
    const char *name;        // long name: "--name", config files, app_getopt
    int letter;              // short letter after one dash, or 0
    const char *syscfg_key;  // store variable supplying a default, or NULL
    int type;
    const char *help;        // one line; the library does not print it
};

// app_getopt flags.
enum {
    APP_GETOPT_INDEX = 1,  // `argument` is an element index
    APP_GETOPT_COUNT = 2,  // `argument` points to an int that gets the value count
};

// The option's value (a list's first element; a flag's is ""), or NULL
// when unset. With APP_GETOPT_INDEX, element `argument` of a list (NULL
// past the end; other options have only element 0). With APP_GETOPT_COUNT,
// the number of values (list elements, flag occurrences, 1 for another set
// option, 0 when unset) is stored at *(int *)argument.
const char *app_getopt(const char *name, int flags = 0, intptr_t argument = 0);

// The integer value: a long for an integer; for an integer list an array
// of the count followed by the values; for a counted flag the count (a
// long); for a list of strings its NULL-terminated array of texts. NULL
// when unset or the option has none.
void *app_getoptv(const char *name);

// 1 when the value is "true" (any case) or a number other than 0.
int app_opt_isset(const char *name);

// 0 when the whole command line was read; the index of the first argument
// that names no option (the rest is ignored); -1 on a missing or refused
// value (after a message on standard error).
int app_parse_cmdline(int argc, char **argv, const app_opt_def *table);

// Reads the configuration files of `program`.
void app_read_config_files(const app_opt_def *table, const char *program);
// Reads one configuration file; options that have a value keep it.
void app_parse_config_file(const app_opt_def *table, const char *file);
// Options still without a value take their store key's non-empty value.
void app_read_syscfg_options(const app_opt_def *table);

// Stores one value by the row's type: 0, or -1 when the value is refused.
int app_set_option(const app_opt_def *row, const char *value);

// All three sources in order, as app_init reads them: the command line's
// result (-1: the program ends with status 255), then files and store.
int app_load_options(int argc, char **argv, const app_opt_def *table, const char *program);

// Forgets every stored value (tests).
void app_opt_clear();
