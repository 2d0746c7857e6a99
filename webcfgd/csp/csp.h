// The page language of the web configuration pages. A page is copied to
// the answer line by line; "$(" expression ")" writes a value and
// "<%" tag ">" branches, loops, declares and sets variables, includes other
// pages, changes the output mode and calls module methods.
#pragma once

#include "csp_input.h"
#include "httpd.h"

#include <optional>
#include <string>

constexpr int CSP_MAX_CTRL = 16;
constexpr int CSP_MAX_LOCALS = 128;
constexpr size_t CSP_NAME_LEN = 32;    // a local's name holds one less
constexpr size_t CSP_VALUE_LEN = 256;  // values hold one less where a limit applies
constexpr int CSP_MAX_INCLUDE = 16;
constexpr int CSP_MAX_ARGS = 10;

struct csp_page;

enum csp_ctrl_kind { CSP_CTRL_IF = 1, CSP_CTRL_FOR = 2 };

struct csp_local {
    std::string name;
    std::string value;
};

struct csp_ctrl_entry {
    int kind = 0;
    int value = 0;   // if: -1 inside a skipped branch, 0 no branch taken yet, 1 taken; for: the counter
    int end = 0;
    int step = 0;
    int var = -1;    // the loop variable: index of a local
    long pos = 0;    // the input position where the loop body starts
    int line = 0;    // the line number there
};

typedef std::string (*csp_filter)(csp_page *page, const std::string &text);

struct csp_page {
    csp_input *input = nullptr;
    bool nocache = false;
    bool skip = false;
    bool outputDisabled = false;
    csp_filter filter = nullptr;
    httpd_server *server = nullptr;
    csp_ctrl_entry ctrl[CSP_MAX_CTRL];
    int depth = 0;           // open control entries
    size_t cursor = 0;       // in the current line: just after the tag being run
    size_t lineLength = 0;
    csp_local locals[CSP_MAX_LOCALS];
    int nlocals = 0;
    int includeDepth = 0;
};

struct csp_method {
    const char *name;
    int (*function)(csp_page *page, char **args);  // at most 10 texts, then NULL
};

struct csp_module {
    const char *name;
    int (*init)();
    // The value of a module variable, or NULL; the text stays valid until
    // the module's next call.
    const char *(*getvar)(csp_page *page, const char *name);
    int (*setvar)(csp_page *page, const char *name, const char *value);
    const csp_method *methods;  // ended by a row without name
};

// The program's modules in table order, ended by NULL.
extern const csp_module *const csp_modules[];

// Translation of double-quoted texts; identity until a module sets one.
typedef std::string (*csp_translator)(const std::string &text);
void csp_set_translator(csp_translator translate);
std::string csp_translate(const std::string &text);

int csp_init();
int csp_page_init(csp_page *page, httpd_server *server, csp_input *input);
// 0 at the end of the input, 1 when the page ended itself, -1 on an error.
int csp_page_exec(csp_page *page);
void csp_page_release(csp_page *page);
void csp_write(csp_page *page, const char *buf, int size);
// Sends what the page has written so far, before it makes the client wait.
void csp_flush(csp_page *page);

std::optional<std::string> csp_getvar(csp_page *page, const std::string &name);
int csp_setvar(csp_page *page, const std::string &name, const std::string &value);
int csp_call_method(csp_page *page, const std::string &name, char **args);
int process_ctrl_tag(csp_page *page, const std::string &tag);

std::optional<std::string> csp_eval_expression(csp_page *page, const std::string &text);
bool csp_eval_condition(csp_page *page, const std::string &text);
// Truth of a value: a number when not 0, any other text when not empty.
bool csp_truth(const std::string &text);

std::string xml_escape(csp_page *page, const std::string &text);
std::string url_encode(csp_page *page, const std::string &text);
int dsp_gain_setting(const std::string &identifier, const std::string &value);
std::string chop(const std::string &text);

// A value for the logs: "***" for the names of secrets.
const char *csp_log_value(const std::string &name, const std::string &value);
