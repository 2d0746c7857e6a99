// Menu and display screens, the page header, and the error, close and
// exit notices.
#include "browser.h"

#include "params.h"
#include "urlenc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

struct browser *of(struct ui_client *head)
{
    // The cast gives back the browser only while head sits at offset zero in it; moving head would
    // break the handlers below, which get just the ui_client pointer.
    return reinterpret_cast<struct browser *>(head);
}

const char *page_attr(struct browser *b, const char *name)
{
    return browser_attr(b->page, name);
}

bool binding_ended(struct browser *b, const char *event) { return browser_binding_ended(b, event); }
int load(struct browser *b, const char *url) { return browser_load_url(b, url); }
int back(struct browser *b) { return browser_prev_page(b, 0); }
void rearm(struct browser *b, const struct ui_state_row *table) { browser_rearm(b, table); }

// A menu page's notification section, which replaces the last page's.
const char menu_notice[] = "notify\n<MPress SND to select\n<MPress END to exit menu\n";

} // namespace

// Runs the bindings of the event and tells whether they ended the browsing. The flag is cleared
// first so that the answer speaks of this event alone; on true the caller returns without loading
// a page or entering a state again.
bool browser_binding_ended(struct browser *b, const char *event)
{
    b->ended = 0;
    process_exec(b, event);
    return b->ended != 0;
}

int browser_load_url(struct browser *b, const char *url)
{
    std::string copy = url;  // the page element goes with the old document
    return browser_get_page(b, copy.c_str(), 1);
}

// Enters the current state again with its own name and time-out. The key handlers use it when a
// key led to no page.
void browser_rearm(struct browser *b, const struct ui_state_row *table)
{
    browser_load_state(b, b->state_name, table, b->timeout);
}

// Tries the bindings first, then the page's attribute of the same name. Data starting with 'U'
// means up; other data, and none, means down. The result of the load is dropped, so the handler
// returns 0 either way.
int browser_hookflash(struct browser *b, void *data)
{
    const char *event = data && static_cast<const char *>(data)[0] == 'U' ? "OnHookFlashUp" : "OnHookFlashDown";
    if (binding_ended(b, event))
        return 0;
    if (const char *url = page_attr(b, event))
        browser_load_url(b, url);
    return 0;
}

// Takes the first that applies: bindings that end the browsing, the page's OnMenuKeyPress address,
// or the current state entered again with the caller's table. A failed load is passed on as -1.
int browser_menu_key(struct browser *b, const struct ui_state_row *table)
{
    if (browser_binding_ended(b, "OnMenuKeyPress"))
        return 0;
    if (const char *url = browser_attr(b->page, "OnMenuKeyPress")) {
        if (browser_load_url(b, url) < 0) {
            BROWSER_FAIL("cannot load the menu key's page");
            return -1;
        }
        return 0;
    }
    browser_rearm(b, table);
    return 0;
}

// Takes the key and does nothing, so the state is neither changed nor entered again.
int speaker_key_press(struct ui_client *, const char *, void *) { return 0; }

namespace {

// Shared by menus and displays; table is the state to enter again when no page follows. A first
// character other than u, d, l or r, or absent data, skips bindings and attributes and goes
// straight to that.
int scroll(struct browser *b, void *data, const struct ui_state_row *table)
{
    const char key = data ? static_cast<const char *>(data)[0] : 0;
    const char *event = key == 'u' ? "OnUpKeyPress" : key == 'd' ? "OnDownKeyPress" : key == 'l' ? "OnLeftKeyPress"
                        : key == 'r' ? "OnRightKeyPress" : nullptr;
    if (event) {
        if (binding_ended(b, event))
            return 0;
        if (const char *url = page_attr(b, event))
            return load(b, url), 0;
    }
    rearm(b, table);
    return 0;
}

// Accepts two spellings of the event, OnEsc before OnESCKeyPress, for bindings and then for
// attributes. The second spelling's bindings run only if the first's did not end the browsing.
// Without an address the browser goes one page back.
int esc(struct browser *b)
{
    if (binding_ended(b, "OnEsc") || binding_ended(b, "OnESCKeyPress"))
        return 0;
    const char *url = page_attr(b, "OnEsc");
    if (!url)
        url = page_attr(b, "OnESCKeyPress");
    return url ? load(b, url) : back(b);
}

int menu_key(struct browser *b, const struct ui_state_row *table) { return browser_menu_key(b, table); }

int menu_hookflash(struct ui_client *head, const char *, void *data) { return browser_hookflash(of(head), data); }
// Declared ahead because the tables name these handlers while the scroll and menu key handlers
// name their table.
int menu_scroll(struct ui_client *head, const char *, void *data);
int menu_choice(struct ui_client *head, const char *, void *data);
int menu_return(struct ui_client *head, const char *, void *) { return esc(of(head)); }
int menu_timeout(struct ui_client *head, const char *, void *);
int menu_menu(struct ui_client *head, const char *, void *);
int display_scroll(struct ui_client *head, const char *, void *data);
int display_keyPress(struct ui_client *head, const char *, void *data);
int display_timeout(struct ui_client *head, const char *, void *);
int display_menu(struct ui_client *head, const char *, void *);
// Typed keys and OnMenuChoice share menu_choice, so the key '1' and the choice "1" pick the same
// item. The null row ends the table.
const struct ui_state_row menu_state[] = {
    {"OnHookFlashUp", menu_hookflash}, {"OnHookFlashDown", menu_hookflash}, {"OnSKeyPress", speaker_key_press},
    {"OnLRKeyPress", menu_scroll},     {"OnUpDownKeyPress", menu_scroll},   {"OnMenuChoice", menu_choice},
    {"OnKeyPress", menu_choice},       {"OnESCKeyPress", menu_return},      {"OnTimedOut", menu_timeout},
    {"OnMenuKeyPress", menu_menu},     {nullptr, nullptr},
};

const struct ui_state_row display_state[] = {
    {"OnHookFlashUp", menu_hookflash}, {"OnHookFlashDown", menu_hookflash}, {"OnSKeyPress", speaker_key_press},
    {"OnLRKeyPress", display_scroll},  {"OnUpDownKeyPress", display_scroll}, {"OnKeyPress", display_keyPress},
    {"OnESCKeyPress", menu_return},    {"OnTimedOut", display_timeout},     {"OnMenuKeyPress", display_menu},
    {nullptr, nullptr},
};

int menu_scroll(struct ui_client *head, const char *, void *data) { return scroll(of(head), data, menu_state); }
int display_scroll(struct ui_client *head, const char *, void *data) { return scroll(of(head), data, display_state); }
int menu_menu(struct ui_client *head, const char *, void *) { return menu_key(of(head), menu_state); }
int display_menu(struct ui_client *head, const char *, void *) { return menu_key(of(head), display_state); }

// Finds the chosen item, stores its number as a request variable, then loads the item's page or
// posts to the menu's own. A choice that matches no item changes nothing.
int menu_choice(struct ui_client *head, const char *, void *data)
{
    struct browser *b = of(head);
    if (binding_ended(b, "OnMenuChoice"))
        return 0;
    // Text that does not start with a number gives 0, so letter keys are ignored here like absent
    // data.
    int n = data ? std::atoi(static_cast<const char *>(data)) : 0;
    if (n <= 0)
        return 0;
    mxml_node_t *item = nullptr;
    int seen = 0;
    // Only items are counted, in document order, which matches the numbering process_menu gave
    // them. With the children hidden, item, item, the choice 2 picks the third child.
    for (mxml_node_t *el = browser_first_element(b->page); el; el = browser_next_element(el))
        if (mxmltree_type(el) == KIND_ITEM && ++seen == n) {
            item = el;
            break;
        }
    if (!item)
        return 0;
    // The item's own id names the variable, before the menu's. In a menu with id "pick" whose
    // items have none, the second item sends pick=2.
    const char *name = browser_attr(item, "id");
    if (!name && b->id[0])
        name = b->id;
    if (name)
        httpcPushVar(b->client, name, std::to_string(n).c_str());
    // Cleared only after the push, because name may point into this buffer.
    b->id[0] = '\0';
    const char *href = browser_attr(item, "href");
    if (!href)
        href = page_attr(b, "href");
    // The item's href goes before the page's; with neither, the variables are posted. On failure
    // the browser steps back and the handler reports -1.
    int r = href ? load(b, href) : browser_post_page(b, nullptr, 1);
    if (r < 0) {
        BROWSER_FAIL("cannot load the chosen page");
        back(b);
        return -1;
    }
    return 0;
}

int menu_timeout(struct ui_client *head, const char *, void *)
{
    struct browser *b = of(head);
    if (binding_ended(b, "OnTimedOut"))
        return 0;
    const char *url = page_attr(b, "OnTimedOut");
    return url ? load(b, url) : back(b);
}

// Differs from a menu's time-out when the page names no address: the history is first popped by
// the page's action, then one more step back is taken. A display reached through Main and List
// thus returns to Main in the browser test.
int display_timeout(struct ui_client *head, const char *, void *)
{
    struct browser *b = of(head);
    if (binding_ended(b, "OnTimedOut"))
        return 0;
    if (const char *url = page_attr(b, "OnTimedOut"))
        return load(b, url);
    bstack_pop_data(b->history, b->action);
    return back(b);
}

int display_keyPress(struct ui_client *head, const char *, void *data)
{
    struct browser *b = of(head);
    if (binding_ended(b, "OnKeyPress"))
        return 0;
    const char *key = data ? static_cast<const char *>(data) : "";
    const char *url = page_attr(b, "OnKeyPress");
    // A key starting with 'A' is not sent to the page even when it has an address; it only enters
    // the state again.
    if (key[0] != 'A' && url) {
        char encoded[16];
        char k[2] = {key[0], '\0'};
        // One byte is held back for the terminator written at n; a negative result leaves the
        // key's value empty.
        int n = _encode_string(k, encoded, sizeof encoded - 1);
        encoded[n < 0 ? 0 : n] = '\0';
        // An address that already has a query gets "&": "/t/echo.xml?from=keys" and the key 5 give
        // "/t/echo.xml?from=keys&key=5". Without a query it gets "?".
        std::string target = std::string(url) + (std::strchr(url, '?') ? "&" : "?") + "key=" + encoded;
        if (load(b, target.c_str()) < 0) {
            BROWSER_FAIL("cannot load the key's page");
            return -1;
        }
        return 0;
    }
    rearm(b, display_state);
    return 0;
}

int error_return(struct ui_client *head, const char *, void *)
{
    return browser_default_page(of(head));
}

// Exits only when the history is empty; otherwise the key is taken without effect and the error
// notice stays.
int error_exit(struct ui_client *head, const char *, void *)
{
    struct browser *b = of(head);
    if (b->history->count == 0)
        browser_exit(b);
    return 0;
}

int close_return(struct ui_client *head, const char *, void *)
{
    return browser_close(of(head));
}

// The exit is put off only when the page has an action, it loads with 0 and the browsing has not
// ended; in the other cases the browser exits now.
int exit_exit(struct ui_client *head, const char *, void *)
{
    struct browser *b = of(head);
    const char *action = page_attr(b, "action");
    if (action && load(b, action) == 0 && !b->ended)
        return 0;
    browser_exit(b);
    return 0;
}

// Walks the non-screen children of a screen element: 1 when an exit or
// close ended the walk (or the browsing), -1 when the page fails.
int run_child(struct browser *b, mxml_node_t *el, int kind)
{
    int r = browser_run_action(b, el, kind);
    if (r == 1 || b->ended)
        return 1;
    // A failure is logged but still gives 0, so the caller's walk goes on with the next element.
    if (r < 0)
        BROWSER_FAIL("action failed");
    return 0;
}

} // namespace

// Keys, the menu key and the time-out all lead to the default page; only Esc has a handler of its
// own.
const struct ui_state_row error_state[] = {
    {"OnKeyPress", error_return}, {"OnESCKeyPress", error_exit}, {"OnTimedOut", error_return},
    {"OnMenuKeyPress", error_return}, {nullptr, nullptr},
};
const struct ui_state_row close_state[] = {
    {"OnESCKeyPress", close_return}, {"OnTimedOut", close_return}, {nullptr, nullptr},
};
const struct ui_state_row exit_state[] = {
    {"OnInput", exit_exit}, {"OnESCKeyPress", exit_exit}, {"OnTimedOut", exit_exit}, {nullptr, nullptr},
};

// Fills action, id, timeout and item 0 from the screen's attributes, before the children are
// walked. Fails when there is neither an action nor a base directory.
int parse_common_header(struct browser *b, mxml_node_t *element)
{
    // Emptied first, as id is below, so that a screen without the attribute does not keep the
    // previous screen's value.
    b->action[0] = '\0';
    if (const char *action = browser_attr(element, "action")) {
        std::snprintf(b->action, sizeof b->action, "%s", action);
    } else if (!b->base_dir[0]) {
        std::fprintf(stderr, "No Specified Path for File\n");
        return -1;
    }
    b->id[0] = '\0';
    if (const char *id = browser_attr(element, "id"))
        std::snprintf(b->id, sizeof b->id, "%s", id);
    const char *timeout = browser_attr(element, "timeout");
    // An absent time-out becomes -1 to keep it apart from 0, which tells the callers not to draw
    // the screen. Text that is not a number also gives 0.
    b->timeout = timeout ? std::atoi(timeout) : -1;
    const char *title = browser_attr(element, "title");
    return browser_set_item(b, 0, title ? title : "", 32);
}

int process_menu(struct browser *b, mxml_node_t *element)
{
    if (parse_common_header(b, element) < 0) {
        BROWSER_FAIL("bad menu header");
        return -1;
    }
    // Returns before the walk, so the children of such a menu neither fill items nor run as
    // actions.
    if (b->timeout == 0)
        return 0;
    if (!mxmlGetFirstChild(element)) {
        BROWSER_FAIL("menu without items");
        return -1;
    }
    int count = 0;
    for (mxml_node_t *el = browser_first_element(element); el; el = browser_next_element(el)) {
        int kind = mxmltree_type(el);
        switch (kind) {
        case KIND_ITEM: {
            if (count == BROWSER_MENU_ITEMS) {
                std::fprintf(stderr, "Too many items\n");
                return -1;
            }
            char text[32];
            mxmltree_gettext2(b, el, text, sizeof text);
            // Counting before storing puts the first item at 1, since 0 holds the title.
            if (browser_set_item(b, ++count, text, 32) < 0)
                return -1;
            break;
        }
        case KIND_HIDDEN:
        case KIND_SEND:
        case KIND_WRITE:
        case KIND_OTHER:
        case KIND_EXIT:
        case KIND_CLOSE:
            // An exit or close during the walk is no error: the menu is left undrawn and 0
            // returned.
            if (run_child(b, el, kind))
                return 0;
            break;
        default:
            BROWSER_FAIL("element out of place in a menu");
            return -1;
        }
    }
    // When the browser is not visible the items are filled, but nothing is drawn and no state is
    // entered.
    if (b->visible) {
        const char *style = browser_attr(element, "style");
        bool record = style && strcasecmp(style, "record") == 0 && ui_client_get_variant() != UI_CLIENT_VIEWER;
        if (record) {
            ui_client_record_menu(&b->head, b->items);
        } else {
            ui_client_display_menu(&b->head, menu_notice);
            ui_client_menu(&b->head, b->items);
        }
        browser_load_state(b, b->items[0], menu_state, b->timeout);
    }
    return 0;
}

int process_display(struct browser *b, mxml_node_t *element)
{
    if (parse_common_header(b, element) < 0) {
        BROWSER_FAIL("bad display header");
        return -1;
    }
    if (b->timeout == 0)
        return 0;
    mxml_node_t *first = mxmlGetFirstChild(element);
    mxml_node_t *second = first ? mxmlGetNextSibling(first) : nullptr;
    // The second child decides the form. If it is missing or not an element, the display is plain
    // text and its whole text becomes item 1; otherwise the walk starts at that child.
    if (!second || mxmlGetType(second) != MXML_ELEMENT) {
        char text[64];
        mxmltree_gettext2(b, element, text, sizeof text);
        if (browser_set_item(b, 1, text, 64) < 0)
            return -1;
        if (b->visible) {
            ui_client_display(&b->head, b->items[1]);
            browser_load_state(b, b->items[0], display_state, b->timeout);
        }
        return 0;
    }
    for (mxml_node_t *el = second; el; el = browser_next_element(el)) {
        int kind = mxmltree_type(el);
        if (kind == KIND_EXT) {
            if (process_ext(b, el, 1) < 0)
                BROWSER_FAIL("ext failed");
            if (b->ended)
                return 0;
        } else if (kind == KIND_TEXT) {
            // Looks for the first free line after the title: with 1 and 2 taken, the text goes to
            // 3. The search stops at the last index, so when all are taken that line is set again.
            int line = 1;
            while (line < BROWSER_ITEMS - 1 && b->items[line])
                ++line;
            char text[64];
            mxmltree_gettext2(b, el, text, sizeof text);
            if (browser_set_item(b, line, text, 64) < 0)
                return -1;
        } else if (kind == KIND_HIDDEN || kind == KIND_SEND || kind == KIND_WRITE || kind == KIND_OTHER ||
                   kind == KIND_EXIT || kind == KIND_CLOSE) {
            if (run_child(b, el, kind))
                return 0;
        }
    }
    std::string joined;
    for (int i = 1; i < BROWSER_ITEMS && b->items[i]; ++i)
        joined += std::string(b->items[i]) + "\r\n";
    // Cuts the text to 255 characters and never pads it. Four lines of 63 characters make 260 with
    // their line ends, so the last five are lost.
    joined.resize(std::min<size_t>(joined.size(), 255));
    if (b->visible) {
        ui_client_display(&b->head, joined.c_str());
        browser_load_state(b, b->items[0], display_state, b->timeout);
    }
    return 0;
}
