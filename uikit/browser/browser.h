// The page browser: XML pages fetched over HTTP and run as handset
// screens (menus, displays, edit forms) with the actions they carry.
//
// The browser is a display client: its first member is the ui_client head,
// so the state handlers of its screens receive the browser. A program
// makes one browser (browser_create), shows it with a page (browser_show),
// and runs its event loop; key events then load pages, go back through
// the history, or end the browsing.
//
// Pages from another server than 127.0.0.1 may show screens and follow
// links, but their actions that touch the phone (send, write and the
// methods of modules) are refused, logged once per page.
#pragma once

#include "bstack.h"
#include "httpc.h"
#include "ui_client.h"

#include <mxml.h>

#include <vector>

constexpr int BROWSER_ITEMS = 102;
constexpr int BROWSER_BINDINGS = 8;
constexpr int BROWSER_MENU_ITEMS = 100;
constexpr int BROWSER_FIELDS = 49;

struct browser_binding {
    char event[32];
    mxml_node_t *document;
    int local;  // the document came from 127.0.0.1
};

struct browser {
    struct ui_client head;  // first: state handlers receive the browser
    int filter_exit;
    int visible;
    int connected;
    int exit_code;
    int timeout;
    char id[32];
    char url_params[64];
    char page_vars[128];
    char action[128];
    char *items[BROWSER_ITEMS];
    char default_page[128];
    char base_dir[128];
    struct browser_binding events[BROWSER_BINDINGS + 1];
    mxml_node_t *tree;
    mxml_node_t *prev_tree;
    mxml_node_t *page;
    mxml_node_t *prev_page_node;
    bstack *history;
    httpc_client *client;

    // The name of the loaded state (the state keeps a pointer to it).
    char state_name[160];
    // Origin of the document being run, and whether a refused action of
    // it was logged already.
    int local_page;
    int refusal_logged;
    // Document walks under way, and whether one of them ended the
    // browsing: documents are then freed only when the walks are over.
    int walking;
    int ended;
    std::vector<mxml_node_t *> *retired;
};

// The element kinds of a page.
enum {
    KIND_NONE = -1,
    KIND_TEXT_NODE = 0,
    KIND_ITEM = 1,
    KIND_MENU,
    KIND_DISPLAY,
    KIND_EDIT,
    KIND_HIDDEN,
    KIND_INPUT,
    KIND_PASSWD,
    KIND_SEND,
    KIND_EXT,
    KIND_WRITE,
    KIND_EXIT,
    KIND_CLOSE,
    KIND_TEXT,
    KIND_OTHER = 14,
    KIND_UNKNOWN_NODE = 15,
};

// Lifecycle.
struct browser *browser_create(const char *host, int port, const char *url);
int browser_filter_exit(struct browser *b);
int browser_show(struct browser *b, const char *url);
int browser_open(struct browser *b, const char *url);
int browser_close(struct browser *b);
int browser_exit(struct browser *b);

// Page model.
int mxmltree_type(mxml_node_t *node);
const char *mxmltree_getname(mxml_node_t *node);
// The joined words of an element's text nodes.
int mxmltree_gettext(mxml_node_t *node, char *out, size_t size);
// The element's text, joined and expanded (blank, @(name), escapes).
int mxmltree_gettext2(struct browser *b, mxml_node_t *node, char *out, size_t size);
const char *browser_attr(mxml_node_t *node, const char *name);
// The first element of a node (its second child) and the one after
// `element` (the sibling after next).
mxml_node_t *browser_first_element(mxml_node_t *node);
mxml_node_t *browser_next_element(mxml_node_t *element);
// Frees the screen texts.
void browser_free_items(struct browser *b);
// A new text of `size` bytes holding `text` (cut), stored as items[i].
int browser_set_item(struct browser *b, int i, const char *text, size_t size);
// Deletes a document now, or after the walks under way.
void browser_drop_document(struct browser *b, mxml_node_t *document);
// A walk over a document ends: documents dropped while walks ran are
// deleted once none is left.
void browser_end_walk(struct browser *b);
// Loads a state whose name is `name` (copied), when visible.
void browser_load_state(struct browser *b, const char *name, const struct ui_state_row *table, int timeout);
// Failure line: "file:function:line N:recv error:text".
void browser_log(const char *file, const char *function, int line, const char *text);
#define BROWSER_FAIL(text) browser_log(__FILE_NAME__, __func__, __LINE__, (text))

// Loading and running.
int browser_get_page(struct browser *b, const char *url, int mode);
int browser_post_page(struct browser *b, const char *url, int mode);
int browser_exec_buf(struct browser *b, const char *text, int mode);
int browser_load_buf(struct browser *b, const char *text, int mode);
mxml_node_t *mxmltree_load_buf(struct browser *b, const char *url, int *local);
int browser_error_page(struct browser *b);
void browser_free_bindings(struct browser *b);

// History.
int browser_prev_page(struct browser *b, int mode);
int browser_default_page(struct browser *b);

// Screens.
int parse_common_header(struct browser *b, mxml_node_t *element);
int process_menu(struct browser *b, mxml_node_t *element);
int process_display(struct browser *b, mxml_node_t *element);
int process_edit(struct browser *b, mxml_node_t *element);
// Handler helpers shared by the screens: run the binding of an event (true
// when it ended the browsing), load a URL, restart the state's time-out,
// the hook-flash and menu-key handling, the speaker key (ignored).
bool browser_binding_ended(struct browser *b, const char *event);
int browser_load_url(struct browser *b, const char *url);
void browser_rearm(struct browser *b, const struct ui_state_row *table);
int browser_hookflash(struct browser *b, void *data);
int browser_menu_key(struct browser *b, const struct ui_state_row *table);
int speaker_key_press(struct ui_client *head, const char *event, void *data);
extern const struct ui_state_row error_state[];
extern const struct ui_state_row close_state[];
extern const struct ui_state_row exit_state[];

// Actions.
struct ext_method {
    const char *name;  // NULL ends the table
    int (*function)(struct browser *b, mxml_node_t *element);
};
struct ext_module {
    const char *name;
    const struct ext_method *methods;  // the first is the initialisation
};
int process_hidden(struct browser *b, mxml_node_t *element);
int process_send(struct browser *b, mxml_node_t *element);
int process_write(struct browser *b, mxml_node_t *element);
int process_exit(struct browser *b, mxml_node_t *element);
int process_close(struct browser *b, mxml_node_t *element);
int process_ext(struct browser *b, mxml_node_t *element, int lines);
int process_cmd(struct browser *b, mxml_node_t *element);
int process_exec(struct browser *b, const char *event);
int process_common(struct browser *b, mxml_node_t *document);
// Runs an action element of any kind found outside a screen's own
// elements (hidden, send, write, exit, close, ext, other). 1 when it
// ended the walk (exit, close), 0 ran, -1 failed.
int browser_run_action(struct browser *b, mxml_node_t *element, int kind);
void browser_init_exts();
int browser_register_ext(struct browser *b, const struct ext_module *module);
int ext_call_method(struct browser *b, const char *module_name, const char *method_name, mxml_node_t *element);
int browser_send_msg(const char *destination, const char *data, size_t length);
// The directories whose files pages may write (inside the phone's root).
extern const char *const browser_write_dirs[];
