// Edit screens: fields prompted one after the other on dispd's input
// screen, posted to the page's action when the last one is confirmed.
//
// Screen texts: items[0] the title, then label and value of each field,
// then the current field's number, then the end.
#include "browser.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct browser *of(struct ui_client *head)
{
    return reinterpret_cast<struct browser *>(head);
}

bool is_plain(mxml_node_t *element)
{
    // Only an element as second child makes the edit a form. No child, a lone text, or text
    // followed by more text leaves it plain.
    mxml_node_t *first = mxmlGetFirstChild(element);
    mxml_node_t *second = first ? mxmlGetNextSibling(first) : nullptr;
    return !second || mxmlGetType(second) != MXML_ELEMENT;
}

bool is_field(int kind)
{
    return kind == KIND_INPUT || kind == KIND_PASSWD;
}

// The k-th input or passwd element of a form (from 1).
mxml_node_t *field_element(mxml_node_t *edit, int k)
{
    if (!edit || is_plain(edit))
        return nullptr;
    // The && skips the decrement for other elements, so k counts input and passwd elements alone.
    // process_edit numbers them the same way, which ties field k to items[2k].
    for (mxml_node_t *el = browser_first_element(edit); el; el = browser_next_element(el))
        if (is_field(mxmltree_type(el)) && --k == 0)
            return el;
    return nullptr;
}

int field_count(struct browser *b)
{
    int n = 1;
    // The first unset item marks the end. With two fields, items 0 to 5 are set, n stops at 6 and
    // (6 - 2) / 2 gives 2, so the current number is at index 2 * 2 + 1 = 5.
    while (n < BROWSER_ITEMS && b->items[n])
        ++n;
    return (n - 2) / 2;  // items 1..n-1: pairs and the current number
}

int current_field(struct browser *b)
{
    return std::atoi(b->items[2 * field_count(b) + 1]);
}

void set_current(struct browser *b, int c)
{
    browser_set_item(b, 2 * field_count(b) + 1, std::to_string(c).c_str(), 32);
}

const char *label_of(struct browser *b, mxml_node_t *field)
{
    if (const char *t = browser_attr(field, "title"))
        return t;
    if (const char *id = browser_attr(field, "id"))
        return id;
    return b->id[0] ? b->id : b->items[0];
}

bool is_password(mxml_node_t *field)
{
    return field && mxmltree_type(field) == KIND_PASSWD;
}

void trace_items(struct browser *b, mxml_node_t *edit)
{
    for (int i = 0; i < BROWSER_ITEMS && b->items[i]; ++i) {
        // Values sit at the even indexes below the current number, so item 4 is the value of field
        // 2. field_element gives null for a plain edit, which is_password takes as no password.
        bool secret = i > 0 && i % 2 == 0 && i < 2 * field_count(b) + 1 && is_password(field_element(edit, i / 2));
        std::fprintf(stderr, "browser->items[%d]=(%s)\n", i, secret ? "***" : b->items[i]);
    }
}

// Declared ahead because prompt needs the table, while the handlers in the table lead back to
// prompt.
const struct ui_state_row *edit_table();

void prompt(struct browser *b, int k, bool first)
{
    mxml_node_t *edit = b->page;
    mxml_node_t *field = field_element(edit, k);
    const char *mode = browser_attr(field, "charset");
    if (!mode)
        mode = browser_attr(edit, "charset");
    if (!mode)
        mode = "ALPHABET";
    // A password is emptied each time its field is prompted, so stepping back to it means typing
    // it again.
    if (is_password(field))
        browser_set_item(b, 2 * k, "", 64);
    std::string text = std::string(b->items[2 * k - 1]) + ":\n" + b->items[2 * k];
    // The items are prepared even when the browser is not visible, but then no input screen is
    // opened and no state is loaded.
    if (!b->visible)
        return;
    if (is_password(field))
        ui_client_input_password(&b->head, text.c_str(), mode, 0);
    else
        ui_client_input(&b->head, text.c_str(), mode, static_cast<int>(std::strlen(b->items[2 * k])));
    browser_load_state(b, first ? b->items[0] : text.c_str(), edit_table(), b->timeout);
}

void move_to(struct browser *b, int c)
{
    // The number is stored before the prompt because the key handlers read it back through
    // current_field to learn which field they act on.
    set_current(b, c);
    prompt(b, c, false);
    trace_items(b, b->page);
}

int submit(struct browser *b, const char *target)
{
    mxml_node_t *edit = b->page;
    if (is_plain(edit)) {
        // A page without id names its single value "input".
        httpcPushVar(b->client, b->id[0] ? b->id : "input", b->items[2]);
    } else {
        int k = 0;
        for (mxml_node_t *el = browser_first_element(edit); el; el = browser_next_element(el)) {
            if (!is_field(mxmltree_type(el)))
                continue;
            // Counts fields in document order, as process_edit did when it filled the items; a
            // different count would send a value under another field's name.
            ++k;
            const char *name = browser_attr(el, "id");
            // A field without an id goes out under the page's id, or under its own label when the
            // page has none.
            if (!name)
                name = b->id[0] ? b->id : b->items[2 * k - 1];
            httpcPushVar(b->client, name, b->items[2 * k]);
        }
    }
    std::string copy = target ? target : "";
    // Without a target the post goes to the browser's action. Only a negative result is a failure
    // here: a server error has already been handled by load_page, which then returns 0.
    if (browser_post_page(b, target ? copy.c_str() : nullptr, 1) < 0) {
        BROWSER_FAIL("cannot post the form");
        browser_prev_page(b, 0);
        return -1;
    }
    return 0;
}

int edit_hookflash(struct ui_client *head, const char *, void *data)
{
    return browser_hookflash(of(head), data);
}

int edit_inputing(struct ui_client *head, const char *, void *)
{
    struct browser *b = of(head);
    if (browser_binding_ended(b, "OnKeyPress"))
        return 0;
    browser_rearm(b, edit_table());
    return 0;
}

// The value of the current field is `value`; then the next field or the
// submission.
int confirm(struct browser *b, const char *value, const char *target)
{
    int c = current_field(b);
    browser_set_item(b, 2 * c, value, 64);
    // In a form with two fields, confirming field 1 fills items[2] and prompts field 2; confirming
    // field 2 fills items[4] and submits. The target therefore matters only on the last field.
    if (c < field_count(b)) {
        move_to(b, c + 1);
        return 0;
    }
    return submit(b, target);
}

int edit_enter(struct ui_client *head, const char *, void *)
{
    struct browser *b = of(head);
    if (browser_binding_ended(b, "OnEnterKeyPress"))
        return 0;
    // Enter stores an empty value over whatever the field held, and a submission from here goes to
    // the browser's action.
    return confirm(b, "", nullptr);
}

int edit_inputed(struct ui_client *head, const char *, void *data)
{
    struct browser *b = of(head);
    if (browser_binding_ended(b, "OnInput"))
        return 0;
    return confirm(b, data ? static_cast<const char *>(data) : "", browser_attr(b->page, "OnInput"));
}

int edit_return(struct ui_client *head, const char *, void *)
{
    struct browser *b = of(head);
    if (browser_binding_ended(b, "OnEsc") || browser_binding_ended(b, "OnESCKeyPress"))
        return 0;
    int c = current_field(b);
    // Escape first steps back through the fields. Only from field 1 does it leave the page, by
    // OnEsc, else OnESCKeyPress, else the history.
    if (c > 1) {
        move_to(b, c - 1);
        return 0;
    }
    const char *url = browser_attr(b->page, "OnEsc");
    if (!url)
        url = browser_attr(b->page, "OnESCKeyPress");
    // When this load fails, control falls through to the history, so the key still leads away from
    // the form.
    if (url && browser_load_url(b, url) == 0)
        return 0;
    if (url)
        BROWSER_FAIL("cannot load the escape page");
    return browser_prev_page(b, 0);
}

int edit_timeout(struct ui_client *head, const char *, void *)
{
    struct browser *b = of(head);
    if (browser_binding_ended(b, "OnTimedOut"))
        return 0;
    if (const char *url = browser_attr(b->page, "OnTimedOut"))
        return browser_load_url(b, url);
    return browser_prev_page(b, 0);
}

int edit_menu(struct ui_client *head, const char *, void *)
{
    return browser_menu_key(of(head), edit_table());
}

// The null row marks the end, since users of the table get only a pointer to its first row.
const struct ui_state_row edit_state[] = {
    {"OnHookFlashUp", edit_hookflash}, {"OnHookFlashDown", edit_hookflash}, {"OnSKeyPress", speaker_key_press},
    {"OnKeyPress", edit_inputing},     {"OnEnterKeyPress", edit_enter},     {"OnInput", edit_inputed},
    {"OnESCKeyPress", edit_return},    {"OnTimedOut", edit_timeout},        {"OnMenuKeyPress", edit_menu},
    {nullptr, nullptr},
};

const struct ui_state_row *edit_table()
{
    return edit_state;
}

} // namespace

// Fills the label and value pairs and then the current field's number. The items of an earlier
// page must be freed first, as browser_exec_buf does, because field_count runs up to the first
// unset item.
int process_edit(struct browser *b, mxml_node_t *element)
{
    if (parse_common_header(b, element) < 0) {
        BROWSER_FAIL("bad edit header");
        return -1;
    }
    // With a zero timeout nothing is prompted. browser_exec_buf tests the same field and then does
    // not count this element as shown.
    if (b->timeout == 0)
        return 0;
    int k = 0;
    if (is_plain(element)) {
        char value[64];
        mxmltree_gettext2(b, element, value, sizeof value);
        if (browser_set_item(b, 1, b->id[0] ? b->id : b->items[0], 32) < 0 || browser_set_item(b, 2, value, 64) < 0)
            return -1;
        k = 1;
    } else {
        for (mxml_node_t *el = browser_first_element(element); el; el = browser_next_element(el)) {
            int kind = mxmltree_type(el);
            if (is_field(kind)) {
                // Tested before k grows, so a form may hold exactly BROWSER_FIELDS fields and the
                // next one is refused.
                if (k == BROWSER_FIELDS) {
                    BROWSER_FAIL("too many fields");
                    httpcFreeVars(b->client);
                    return -1;
                }
                char value[64] = "";
                // Text given in the page for a passwd element is not read; that field starts
                // empty.
                if (kind == KIND_INPUT)
                    mxmltree_gettext2(b, el, value, sizeof value);
                ++k;
                if (browser_set_item(b, 2 * k - 1, label_of(b, el), 32) < 0 || browser_set_item(b, 2 * k, value, 64) < 0) {
                    httpcFreeVars(b->client);
                    return -1;
                }
            } else if (kind == KIND_HIDDEN || kind == KIND_SEND || kind == KIND_WRITE || kind == KIND_OTHER ||
                       kind == KIND_EXIT || kind == KIND_CLOSE) {
                // Actions among the fields run during the walk. A result of 1 or an ended browser
                // stops it without a prompt; a negative result is only reported and the walk goes
                // on.
                int r = browser_run_action(b, el, kind);
                if (r == 1 || b->ended)
                    return 0;
                if (r < 0)
                    BROWSER_FAIL("action failed");
            } else {
                BROWSER_FAIL("element out of place in an edit page");
                httpcFreeVars(b->client);
                return -1;
            }
        }
        if (k == 0) {
            // A form without fields has nothing to prompt.
            BROWSER_FAIL("edit page without fields");
            httpcFreeVars(b->client);
            return -1;
        }
    }
    // The number goes right behind the last pair: three fields put "1" at index 7, where
    // current_field looks for it.
    if (browser_set_item(b, 2 * k + 1, "1", 32) < 0) {
        httpcFreeVars(b->client);
        return -1;
    }
    // A plain edit's state is named by its prompt, a form's by its title.
    prompt(b, 1, !is_plain(element));
    return 0;
}
