/*
 * Creates, opens and tears down the browser, and gives the other code its view of the XML tree and
 * of the screen texts. browser_create comes first; browser_show then connects to the display and
 * hands over to browser_open, which splits the URL into the browser's fields before the page is
 * fetched. browser_close empties the browser but leaves it ready for another browser_show, while
 * browser_exit frees it and ends the process. Element text is expanded from the URL's parameters
 * and the page variables. Documents are released through one function, which holds them back while
 * a walk is under way.
 */
#include "browser.h"

#include "applog.h"
#include "params.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

// A tag that is not listed becomes KIND_OTHER, which the actions treat as a method name. Adding a
// tag here therefore takes it away from the "command" module.
const struct {
    const char *name;
    int kind;
} element_kinds[] = {
    {"item", KIND_ITEM},     {"menu", KIND_MENU},   {"display", KIND_DISPLAY}, {"edit", KIND_EDIT},
    {"hidden", KIND_HIDDEN}, {"input", KIND_INPUT}, {"passwd", KIND_PASSWD},   {"send", KIND_SEND},
    {"ext", KIND_EXT},       {"write", KIND_WRITE}, {"exit", KIND_EXIT},       {"close", KIND_CLOSE},
    {"text", KIND_TEXT},
};

void mxml_error(const char *message)
{
    browser_log("mxml", "load", 0, message);
}

// The value of variable `name`: from url_params, else page_vars.
std::string variable(struct browser *b, const std::string &name)
{
    char value[64] = "";
    // The || gives url_params precedence: page_vars is asked only when the first lookup fails.
    // Values are cut to 63 characters, and an unknown name expands to nothing.
    if (url_get_param(b->url_params, name.c_str(), value, sizeof value) == 0 ||
        url_get_param(b->page_vars, name.c_str(), value, sizeof value) == 0)
        return value;
    return "";
}

void close_display(struct browser *b)
{
    // Clearing both flags makes a second call harmless, so closing twice does not close the client
    // twice.
    if (b->visible || b->connected) {
        ui_client_close(&b->head);
        b->connected = 0;
        b->visible = 0;
    }
}

void free_documents(struct browser *b)
{
    browser_drop_document(b, b->tree);
    browser_drop_document(b, b->prev_tree);
    // Cleared together with the node pointers below, so that none stays behind for a document that
    // is deleted now or later.
    b->tree = b->prev_tree = nullptr;
    b->page = b->prev_page_node = nullptr;
}

} // namespace

void browser_log(const char *file, const char *function, int line, const char *text)
{
    std::fprintf(stderr, "%s:%s:line %d:recv error:%s\n", file, function, line, text);
}

int mxmltree_type(mxml_node_t *node)
{
    if (!node) {
        BROWSER_FAIL("no node");
        return KIND_NONE;
    }
    switch (mxmlGetType(node)) {
    case MXML_TEXT:
    case MXML_OPAQUE:
        return KIND_TEXT_NODE;
    case MXML_ELEMENT:
        for (const auto &k : element_kinds)
            if (std::strcmp(mxmlGetElement(node), k.name) == 0)
                return k.kind;
        return KIND_OTHER;
    default:
        BROWSER_FAIL("node of another type");
        return KIND_UNKNOWN_NODE;
    }
}

const char *mxmltree_getname(mxml_node_t *node)
{
    if (!node) {
        BROWSER_FAIL("no node");
        return nullptr;
    }
    return mxmlGetType(node) == MXML_ELEMENT ? mxmlGetElement(node) : nullptr;
}

// Accepts a null node and nodes that are not elements, so callers need not test first. The string
// belongs to the tree and is valid only as long as the document.
const char *browser_attr(mxml_node_t *node, const char *name)
{
    return node && mxmlGetType(node) == MXML_ELEMENT ? mxmlElementGetAttr(node, name) : nullptr;
}

// Counts on a text node, usually white space, before every element: in text, item, text, item the
// elements are children 2 and 4. Types are not tested here, so callers look at the kind of what
// they get.
mxml_node_t *browser_first_element(mxml_node_t *node)
{
    mxml_node_t *first = node ? mxmlGetFirstChild(node) : nullptr;
    return first ? mxmlGetNextSibling(first) : nullptr;
}

mxml_node_t *browser_next_element(mxml_node_t *element)
{
    mxml_node_t *next = mxmlGetNextSibling(element);
    return next ? mxmlGetNextSibling(next) : nullptr;
}

int mxmltree_gettext(mxml_node_t *node, char *out, size_t size)
{
    std::string text;
    for (mxml_node_t *c = node ? mxmlGetFirstChild(node) : nullptr; c; c = mxmlGetNextSibling(c)) {
        // Mini-XML splits text into one node per word. Empty words are skipped, so line breaks and
        // indentation in the page add no blanks.
        if (mxmlGetType(c) != MXML_TEXT)
            continue;
        const char *word = mxmlGetText(c, nullptr);
        if (word && *word)
            text += std::string(text.empty() ? "" : " ") + word;
    }
    std::snprintf(out, size, "%s", text.c_str());
    return 0;
}

int mxmltree_gettext2(struct browser *b, mxml_node_t *node, char *out, size_t size)
{
    char joined[1024];
    mxmltree_gettext(node, joined, sizeof joined);
    std::string text;
    // The count is clamped to 0..size: "-3" adds nothing, and a huge number cannot make the string
    // grow without bound.
    if (const char *blank = browser_attr(node, "blank"))
        text.append(static_cast<size_t>(std::max(0, std::min(std::atoi(blank), static_cast<int>(size)))), ' ');
    for (const char *p = joined; *p; ++p) {
        if (p[0] == '@' && p[1] == '(') {
            const char *close = std::strchr(p + 2, ')');
            // Without a closing parenthesis the "@" is ordinary text and is copied below.
            if (close) {
                std::string name(p + 2, static_cast<size_t>(close - p - 2));
                // An empty name, or one of 32 or more characters, is not looked up, but the
                // reference still vanishes from the text.
                if (!name.empty() && name.size() < 32)
                    text += variable(b, name);
                p = close;
                continue;
            }
        } else if (p[0] == '\\' && (p[1] == 'r' || p[1] == 'n' || p[1] == 't')) {
            // The page holds a backslash and a letter as two characters. They become one control
            // character, and the extra step skips the letter.
            text += p[1] == 'r' ? '\r' : p[1] == 'n' ? '\n' : '\t';
            ++p;
            continue;
        }
        text += *p;
    }
    std::snprintf(out, size, "%s", text.c_str());
    return 0;
}

void browser_free_items(struct browser *b)
{
    for (char *&item : b->items) {
        std::free(item);
        // Nulled so that browser_set_item and a second call here free nothing twice.
        item = nullptr;
    }
}

int browser_set_item(struct browser *b, int i, const char *text, size_t size)
{
    // The last slot, items[101], cannot be set through this function.
    if (i < 0 || i >= BROWSER_ITEMS - 1)
        return -1;
    // The new text is complete before the old one is freed: on a memory failure the old text
    // stays, and `text` may be the old item itself.
    char *item = static_cast<char *>(std::calloc(1, size));
    if (!item) {
        BROWSER_FAIL("no memory for a screen text");
        return -1;
    }
    std::snprintf(item, size, "%s", text);
    std::free(b->items[i]);
    b->items[i] = item;
    return 0;
}

void browser_drop_document(struct browser *b, mxml_node_t *document)
{
    if (!document)
        return;
    if (b->walking > 0)
        b->retired->push_back(document);
    else
        mxmlDelete(document);
}

void browser_load_state(struct browser *b, const char *name, const struct ui_state_row *table, int timeout)
{
    if (!b->visible)
        return;
    // Callers may pass b->state_name itself to reload the state. Printing a buffer into itself is
    // undefined, so the copy is skipped then.
    if (name != b->state_name)
        std::snprintf(b->state_name, sizeof b->state_name, "%s", name ? name : "");
    ui_client_load_state(&b->head, b->state_name, table, timeout);
}

struct browser *browser_create(const char *host, int port, const char *url)
{
    // The parentheses zero the members, and later code counts on it: null trees and items, no
    // connection, empty strings.
    struct browser *b = new (std::nothrow) browser();
    if (!b) {
        BROWSER_FAIL("no memory");
        return nullptr;
    }
    // Zero is a valid descriptor, so "none open" has to be -1.
    b->head.fd = b->head.fd2 = -1;
    uint16_t server_port = static_cast<uint16_t>(port & 0xffff);
    std::fprintf(stderr, "create uri=(%s)\n", url ? url : "");
    if (url) {
        url_decode(url, b->default_page, sizeof b->default_page);
        std::snprintf(b->action, sizeof b->action, "%s", b->default_page);
    }
    // Port 0 means the default 6900. As only the low 16 bits are kept, 65536 also ends up there.
    b->client = httpcOpenClient(host ? host : "127.0.0.1", server_port ? server_port : 6900);
    b->timeout = 15;
    b->history = bstack_create(16, 1024);
    b->retired = new (std::nothrow) std::vector<mxml_node_t *>;
    if (!b->client || !b->history || !b->retired) {
        BROWSER_FAIL("cannot make the HTTP client or the history");
        httpcCloseClient(b->client);
        if (b->history)
            bstack_free(b->history);
        delete b->retired;
        delete b;
        return nullptr;
    }
    mxmlSetErrorCallback(mxml_error);
    // Clears the module table, so it has to run before the "command" module is registered.
    browser_init_exts();
    extern const struct ext_module ext_command;
    browser_register_ext(b, &ext_command);
    return b;
}

// Turns later browser_exit calls into browser_close, so that a page's exit element does not end
// the whole program.
int browser_filter_exit(struct browser *b)
{
    b->filter_exit = 1;
    return 0;
}

int browser_show(struct browser *b, const char *url)
{
    // Closing also drops the display connection, so the block below connects anew.
    if (b->connected)
        browser_close(b);
    b->visible = 1;
    // Must follow the close above, which sets the flag; left set, it would stop process_common
    // before its first element.
    b->ended = 0;
    if (!b->connected) {
        ui_client_init(&b->head);
        if (ui_client_open(&b->head) < 0) {
            // Without dispd nothing can be shown: the page is not opened.
            BROWSER_FAIL("no display server");
            b->visible = 0;
            return -1;
        }
        b->connected = 1;
    }
    if (browser_open(b, url) < 0) {
        BROWSER_FAIL("cannot open the page");
        return -1;
    }
    return 0;
}

int browser_open(struct browser *b, const char *url)
{
    app_log(4, "default-page=(%s) browser-open=(%s)\n", b->default_page, url ? url : "");
    b->url_params[0] = '\0';
    b->action[0] = '\0';
    char target[128] = "";
    if (url)
        url_decode(url, target, sizeof target);
    else
        std::snprintf(target, sizeof target, "%s", b->default_page);
    if (!target[0]) {
        std::fprintf(stderr, "No Specified URL to Open\n");
        return -1;
    }
    std::string action = target;
    if (size_t q = action.find('?'); q != std::string::npos) {
        // For "menu?id=3" the parameters become "id=3" and the action keeps "menu".
        std::snprintf(b->url_params, sizeof b->url_params, "%s", action.c_str() + q + 1);
        action.resize(q);
    }
    // A bare file name is looked for beside the default page: with "/cfg/main.xml" as default,
    // "menu" becomes "/cfg/menu". Without a directory to borrow, the open fails.
    if (action.find('/') == std::string::npos) {
        const char *slash = std::strrchr(b->default_page, '/');
        if (!b->default_page[0] || !slash) {
            std::fprintf(stderr, b->default_page[0] ? "No Specified Path for File\n" : "No Path for the Openning File\n");
            return -1;
        }
        action = std::string(b->default_page, static_cast<size_t>(slash - b->default_page)) + "/" + action;
    }
    if (strrncmp(action.c_str(), ".xml", 4) != 0)
        action += ".xml";
    std::snprintf(b->action, sizeof b->action, "%s", action.c_str());
    std::string dir = b->action;
    // The directory is kept without its last slash: "/cfg/menu.xml" gives "/cfg", and a file
    // directly below the root gives an empty string.
    dir.resize(dir.rfind('/') == std::string::npos ? 0 : dir.rfind('/'));
    std::snprintf(b->base_dir, sizeof b->base_dir, "%s", dir.c_str());
    if (browser_get_page(b, nullptr, 1) < 0) {
        BROWSER_FAIL("cannot load the page");
        browser_close(b);
        return -1;
    }
    return 0;
}

// The client and the history object stay allocated for the next browser_show. Called from inside a
// walk, it leaves the documents readable until that walk is over.
int browser_close(struct browser *b)
{
    std::fprintf(stderr, "browser close: default_page(%s)\n", b->default_page);
    bstack_clear(b->history);
    browser_free_items(b);
    free_documents(b);
    close_display(b);
    httpcFreeVars(b->client);
    httpcFreeHeaders(b->client);
    // Makes the walks under way stop before their next element.
    b->ended = 1;
    return 0;
}

// Does not return unless browser_filter_exit was called, so callers on the way here never touch
// the freed browser.
int browser_exit(struct browser *b)
{
    if (b->filter_exit)
        return browser_close(b);
    std::fprintf(stderr, "browser exit: default_page(%s)\n", b->default_page);
    // Copied out because `b` is deleted before std::exit needs the code.
    int code = b->exit_code;
    httpcCloseClient(b->client);
    browser_free_items(b);
    browser_free_bindings(b);
    b->walking = 0;  // nothing returns into the walks: free all now
    free_documents(b);
    // Documents dropped during walks are still waiting here. With the count at 0, free_documents
    // has deleted its own directly and added none to the list.
    for (mxml_node_t *d : *b->retired)
        mxmlDelete(d);
    delete b->retired;
    close_display(b);
    bstack_free(b->history);
    delete b;
    std::exit(code);
}
