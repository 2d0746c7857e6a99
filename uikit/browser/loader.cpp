// Loading pages over HTTP, running documents, and the history moves.
#include "browser.h"

#include "params.h"
#include "urlenc.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr size_t body_limit = 65536;
constexpr int error_seconds = 3;

void set_error(struct browser *b, const std::string &text)
{
    std::snprintf(b->client->error, sizeof b->client->error, "%s", text.c_str());
}

} // namespace

// Pairs with the walking++ in browser_exec_buf. Walks can nest, and an outer one may still hold
// nodes of a document given up inside it, so retired documents are deleted only when the count
// reaches zero.
void browser_end_walk(struct browser *b)
{
    if (--b->walking > 0)
        return;
    for (mxml_node_t *d : *b->retired)
        mxmlDelete(d);
    b->retired->clear();
}

namespace {

// A client for `host`:`port`: the browser's own for 127.0.0.1:80, else
// one of its own, closed when it goes out of scope.
struct LoadClient {
    httpc_client *c = nullptr;
    // True when c is borrowed from the browser; the destructor must then leave it open, since
    // b->client outlives this load.
    bool own = false;
    LoadClient(struct browser *b, const char *host, uint16_t port)
    {
        own = std::strcmp(host, "127.0.0.1") == 0 && port == 80;
        c = own ? b->client : httpcOpenClient(host, port);
    }
    ~LoadClient()
    {
        if (!own)
            httpcCloseClient(c);
    }
};

// True when the answer came from 127.0.0.1 (after any redirect).
bool served_locally(const httpc_client *c)
{
    const char *host = std::strcmp(c->request_host, "127.0.0.1") == 0 ? c->server_host : c->request_host;
    return std::strcmp(host, "127.0.0.1") == 0;
}

// The request path for `path`: absolute paths set base_dir, relative
// ones are taken in it.
std::string request_path(struct browser *b, const char *path)
{
    if (path[0] != '/')
        return std::string(b->base_dir) + "/" + path;
    // The query is cut off first so that a slash inside it is not taken for a directory.
    // "/a/b.xml?x=/c" leaves "/a/b.xml" and then "/a"; the leading slash guarantees that rfind
    // finds one.
    std::string dir(path, std::strcspn(path, "?"));
    dir.resize(dir.rfind('/'));
    std::snprintf(b->base_dir, sizeof b->base_dir, "%s", dir.c_str());
    return path;
}

// Appends every page variable, URL-encoded, as a query parameter.
bool append_page_vars(struct browser *b, std::string &path)
{
    char text[128];
    std::snprintf(text, sizeof text, "%s", path.c_str());
    std::string vars = b->page_vars;
    size_t at = 0;
    while (at < vars.size()) {
        size_t amp = vars.find('&', at);
        std::string pair = vars.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
        at = amp == std::string::npos ? vars.size() : amp + 1;
        size_t eq = pair.find('=');
        if (eq == std::string::npos)
            continue;
        char name[128], value[128];
        // One byte less than each buffer is offered, which leaves room for the terminators written
        // below. A negative length makes the whole request fail rather than go out without the
        // variable.
        int n = _encode_string(pair.substr(0, eq).c_str(), name, sizeof name - 1);
        int v = _encode_string(pair.substr(eq + 1).c_str(), value, sizeof value - 1);
        if (n < 0 || v < 0)
            return false;
        name[n] = value[v] = '\0';
        // A variable already in the path is replaced, not doubled: "/a.xml?x=1" with the page
        // variable x=2 becomes "/a.xml?x=2".
        if (url_add_param(text, sizeof text, name, value) < 0)
            return false;
    }
    path = text;
    return true;
}

// The whole body (at most body_limit bytes); false on a read failure.
bool read_body(httpc_client *c, std::string &body)
{
    const char *p;
    int n;
    while ((n = httpcRecvResponse(c, &p, HTTPC_BUFFER)) > 0) {
        body.append(p, static_cast<size_t>(n));
        // Checked after each piece, so the string can pass the limit by one piece before the body
        // is refused. A body over the limit is reported like a failed read.
        if (body.size() > body_limit)
            return false;
    }
    return n == 0;
}

// Mini-XML loses the nodes it was building when it fails inside a top-level
// element (for instance in a bad attribute) and no top node was given. The
// text is therefore loaded under a holder node of ours, which takes every
// node with it on failure. The result has the shape a load without a top
// node gives: one top-level node, an XML declaration holding what follows.
mxml_node_t *load_under_holder(const char *text, FILE *file)
{
    mxml_node_t *holder = mxmlNewElement(MXML_NO_PARENT, "page");
    if (!holder)
        return nullptr;
    mxml_node_t *loaded = file ? mxmlLoadFile(holder, file, MXML_NO_CALLBACK)
                               : mxmlLoadString(holder, text, MXML_NO_CALLBACK);
    mxml_node_t *doc = loaded ? mxmlGetFirstChild(holder) : nullptr;
    const char *name = doc ? mxmlGetElement(doc) : nullptr;
    // Mini-XML keeps the whole declaration as the element name, so only its start is compared.
    // Each turn moves the sibling right after doc to the end of doc's children, which keeps their
    // order.
    if (name && std::strncmp(name, "?xml", 4) == 0)
        while (mxml_node_t *next = mxmlGetNextSibling(doc))
            mxmlAdd(doc, MXML_ADD_AFTER, MXML_ADD_TO_PARENT, next);
    // Siblings left at this point mean several top-level nodes without a declaration; such a
    // document is refused, and deleting the holder frees all of it.
    if (!doc || mxmlGetNextSibling(doc)) {
        mxmlDelete(holder);
        return nullptr;
    }
    // The document must be detached first, because deleting the holder deletes everything still
    // below it.
    mxmlRemove(doc);
    mxmlDelete(holder);
    return doc;
}

mxml_node_t *parse(const std::string &text)
{
    const unsigned char *u = reinterpret_cast<const unsigned char *>(text.data());
    // The text counts as UTF-16 when it starts with the byte order mark FE FF or FF FE. Such text
    // holds zero bytes for plain letters, so it is read through a stream of known length instead
    // of as a C string.
    bool utf16 = text.size() >= 2 && ((u[0] == 0xFE && u[1] == 0xFF) || (u[0] == 0xFF && u[1] == 0xFE));
    if (!utf16)
        return load_under_holder(text.c_str(), nullptr);
    FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    if (!f)
        return nullptr;
    mxml_node_t *doc = load_under_holder(nullptr, f);
    std::fclose(f);
    return doc;
}

bool usable(mxml_node_t *doc)
{
    // A document without any child, such as a lone XML declaration, has nothing to walk.
    return doc && mxmlGetFirstChild(doc);
}

// Fetches `path` with `method` on `lc`; 0, 1 with a message in the
// browser's error text, -1.
int fetch(struct browser *b, LoadClient &lc, int method, const std::string &path)
{
    if (!lc.c || httpcInitRequest(lc.c, method, path.c_str()) < 0) {
        BROWSER_FAIL("cannot prepare the request");
        return -1;
    }
    httpcSetContentType(lc.c, "text/xml");
    if (httpcSendRequest(lc.c) < 0 || httpcGetResponse(lc.c, 1) < 0) {
        set_error(b, "Connection failed");
        return 1;
    }
    if (lc.c->status != 200) {
        // Error pages show b->client->error, so a message from a separate client has to be copied
        // there; the browser's own client already holds it.
        if (!lc.own)
            set_error(b, lc.c->error);
        return 1;
    }
    return 0;
}

} // namespace

void browser_free_bindings(struct browser *b)
{
    for (browser_binding &e : b->events) {
        browser_drop_document(b, e.document);
        e = browser_binding{};
    }
}

int browser_error_page(struct browser *b)
{
    if (b->visible) {
        ui_client_display(&b->head, b->client->error);
        browser_load_state(b, "ERROR STATE", error_state, error_seconds);
    }
    return 0;
}

static int load_page(struct browser *b, const char *url, int mode, const char *method)
{
    // Copied at once, because url may be an attribute of the page that the load below replaces.
    std::string target = url ? url : b->action;
    if (target.empty()) {
        set_error(b, "Lost action file");
        return browser_error_page(b);
    }
    // The method travels inside the text: browser_load_buf takes "URL:GET:" or "URL:POST:" apart
    // again.
    std::string request = std::string("URL:") + method + ":" + target;
    if (request.size() > 137) {
        BROWSER_FAIL("load request too long");
        return -1;
    }
    int r = browser_exec_buf(b, request.c_str(), mode);
    if (r < 0) {
        BROWSER_FAIL(request.c_str());
        return -1;
    }
    // A load that failed with a message is shown here and then returned as 0, so callers see a
    // negative result only for requests that could not be carried out.
    if (r == 1 && b->visible) {
        ui_client_display(&b->head, b->client->error);
        browser_load_state(b, "IN ERROR STATE", error_state, error_seconds);
    }
    return 0;
}

int browser_get_page(struct browser *b, const char *url, int mode)
{
    return load_page(b, url, mode, "GET");
}

int browser_post_page(struct browser *b, const char *url, int mode)
{
    return load_page(b, url, mode, "POST");
}

int browser_load_buf(struct browser *b, const char *text, int mode)
{
    if (!text || !text[0]) {
        BROWSER_FAIL("nothing to load");
        return -1;
    }
    mxml_node_t *doc = nullptr;
    // Text starting with "URL" is a request; anything else is page source taken from the history.
    if (std::strncmp(text, "URL", 3) == 0) {
        int method = std::strncmp(text + 4, "GET", 3) == 0 ? HTTPC_GET : std::strncmp(text + 4, "POST", 4) == 0 ? HTTPC_POST : 0;
        // "URL:GET:" is 8 characters long and "URL:POST:" 9, so for "URL:GET:/a.xml" the address
        // starts at text + 8 with "/a.xml".
        const char *url = method == HTTPC_GET ? text + 8 : method == HTTPC_POST ? text + 9 : nullptr;
        char host[128], path[128];
        uint16_t port = 0;
        if (httpcParseURL(url, host, &port, path) < 0) {
            BROWSER_FAIL("bad load request");
            return -1;
        }
        LoadClient lc(b, host, port);
        if (!lc.c) {
            BROWSER_FAIL("no client for the page server");
            return -1;
        }
        std::string req = request_path(b, path);
        if (!append_page_vars(b, req) || req.size() > 127) {
            BROWSER_FAIL("request path too long");
            return -1;
        }
        if (ui_client_get_variant() == UI_CLIENT_VIEWER)
            std::fprintf(stderr, "------------------------------------\n\tload_buf\n%s\n\tload_buf\n", text);
        // Emptied before the request so that a message from an earlier load cannot be shown for
        // this one.
        b->client->error[0] = '\0';
        std::string body;
        if (int r = fetch(b, lc, method, req); r != 0)
            return r;
        // Sampled before read_body, so it tells whether the stream had already ended right after
        // the response came in.
        bool whole = lc.c->end_of_stream != 0;
        if (!read_body(lc.c, body)) {
            set_error(b, "Connection failed");
            return 1;
        }
        if (ui_client_get_variant() == UI_CLIENT_VIEWER)
            std::fprintf(stderr, "\tload_content\n%zu bytes\n\tload_content\n------------------------------------\n",
                         body.size());
        b->local_page = served_locally(lc.c);
        b->refusal_logged = 0;
        std::string name = req.substr(0, req.find('?'));
        // Only mode 1 records the page. Going back with mode 0 adds nothing, since bstack_pop_data
        // has already made that page the top entry.
        if (mode == 1) {
            // The source itself is kept only for a short local page that arrived whole and was
            // requested without page variables. It may hold no zero byte, because the history
            // stores C strings. In other cases a request is kept and the page is fetched again.
            bool source = whole && !b->page_vars[0] && b->local_page && body.size() < 1024 &&
                          body.find('\0') == std::string::npos;
            // A page from another server needs host and port in its stored request; for the
            // browser's own client the path is enough. The request is a GET even after a POST, so
            // going back does not post the form again.
            std::string again = lc.own ? req : "http://" + std::string(host) + ":" + std::to_string(port) + req;
            bstack_push_data(b->history, name.c_str(), source ? body.c_str() : ("URL:GET:" + again).c_str());
        }
        doc = parse(body);
    } else {
        const char *name = bstack_current_name(b->history);
        // Stored source brings no request path, so base_dir comes from the entry's name:
        // "/menu/a.xml" gives "/menu". The entry must therefore be on top of the history before
        // its source is run.
        if (const char *slash = std::strrchr(name, '/'))
            std::snprintf(b->base_dir, sizeof b->base_dir, "%.*s", static_cast<int>(slash - name), name);
        // Only pages of this phone are kept as their source.
        b->local_page = 1;
        b->refusal_logged = 0;
        doc = load_under_holder(text, nullptr);
    }
    if (!usable(doc)) {
        if (doc)
            mxmlDelete(doc);
        set_error(b, std::string(b->action) + " error");
        return 1;
    }
    b->tree = doc;
    return 0;
}

// Loads a side document: no page variables are appended, nothing goes into the history and b->tree
// stays as it is. The caller owns the result, and *local is set only on success.
mxml_node_t *mxmltree_load_buf(struct browser *b, const char *url, int *local)
{
    char host[128], path[128];
    uint16_t port = 0;
    if (httpcParseURL(url, host, &port, path) < 0) {
        BROWSER_FAIL("bad URL");
        return nullptr;
    }
    LoadClient lc(b, host, port);
    if (!lc.c) {
        BROWSER_FAIL("no client for the page server");
        return nullptr;
    }
    std::string body;
    // Only this document's own request: the page's variables stay for the
    // next page load.
    httpc_var *kept = b->client->vars;
    b->client->vars = nullptr;
    int r = fetch(b, lc, HTTPC_GET, request_path(b, path));
    // On the browser's own client, variables present now came with this request and are freed
    // before the kept list returns. The list is put back ahead of the error check, so a failed
    // fetch does not lose it.
    if (lc.own) {
        httpcFreeVars(b->client);
    }
    b->client->vars = kept;
    if (r != 0)
        return nullptr;
    if (!read_body(lc.c, body)) {
        set_error(b, "Connection failed");
        return nullptr;
    }
    mxml_node_t *doc = parse(body);
    if (!usable(doc)) {
        if (doc)
            mxmlDelete(doc);
        set_error(b, std::string(b->action) + " error");
        return nullptr;
    }
    *local = served_locally(lc.c);
    return doc;
}

int browser_exec_buf(struct browser *b, const char *text, int mode)
{
    browser_free_bindings(b);
    // One document is kept in reserve. The page being left moves to prev_tree, so it can come back
    // if the new document shows nothing.
    browser_drop_document(b, b->prev_tree);
    b->prev_tree = nullptr;
    b->prev_page_node = nullptr;
    if (b->tree) {
        b->prev_tree = b->tree;
        b->prev_page_node = b->page;
        b->tree = nullptr;
        b->page = nullptr;
    }
    int r = browser_load_buf(b, text, mode);
    // After a failed load b->tree stays null and the old document waits in prev_tree, where the
    // next run drops it.
    if (r != 0) {
        if (r < 0)
            BROWSER_FAIL("load failed");
        return r;
    }
    // From here each way out must pass browser_end_walk exactly once, or retired documents would
    // never be deleted or would go while still in use.
    b->walking++;
    b->ended = 0;
    bool failed = false;
    mxml_node_t *shown = nullptr;
    std::string redirect;
    for (mxml_node_t *el = browser_first_element(b->tree); el; el = browser_next_element(el)) {
        // The element processors and their key handlers read attributes from b->page, so it has to
        // follow the walk.
        b->page = el;
        int kind = mxmltree_type(el);
        int r2 = 0;
        switch (kind) {
        case KIND_MENU:
        case KIND_DISPLAY:
        case KIND_EDIT:
            // Texts of an earlier element would otherwise remain behind the new ones and upset
            // counts that run to the first unset item.
            browser_free_items(b);
            r2 = kind == KIND_MENU ? process_menu(b, el) : kind == KIND_DISPLAY ? process_display(b, el) : process_edit(b, el);
            if (r2 < 0) {
                // The last element that puts up a screen wins, and it cancels a redirect noted
                // before it. A zero timeout means the element showed nothing.
                failed = true;
            } else if (!b->ended && b->timeout != 0) {
                shown = el;
                redirect.clear();
            }
            break;
        case KIND_HIDDEN:
        case KIND_SEND:
        case KIND_WRITE:
        case KIND_EXT:
        case KIND_OTHER:
        case KIND_EXIT:
        case KIND_CLOSE:
            r2 = browser_run_action(b, el, kind);
            if (r2 == 1) {
                // The rest of the document is not walked.
                browser_end_walk(b);
                return 0;
            }
            break;
        default:
            BROWSER_FAIL("element out of place at the top of a page");
            break;
        }
        if (b->ended) {
            browser_end_walk(b);
            return 0;
        }
        const char *action = browser_attr(el, "action");
        // Until something is shown, a later action replaces an earlier one. The text is copied
        // because the document is dropped before the redirect is followed.
        if (!shown && action)
            redirect = action;
    }
    browser_end_walk(b);
    print_bstack(b->history);
    // The loop has moved b->page on to the last element, so it is set back to the one on screen. A
    // single failed element discards the new document even if another was shown.
    if (!failed && shown) {
        b->page = shown;
        browser_drop_document(b, b->prev_tree);
        b->prev_tree = nullptr;
        b->prev_page_node = nullptr;
        return 0;
    }
    // Nothing to stay on: the new document goes and the previous page returns. This comes before
    // the redirect, whose own run then takes the restored page as its previous one.
    browser_drop_document(b, b->tree);
    b->tree = b->prev_tree;
    b->page = b->prev_page_node;
    b->prev_tree = nullptr;
    b->prev_page_node = nullptr;
    if (failed) {
        set_error(b, "File.xml Error");
        return 1;
    }
    if (!redirect.empty())
        browser_get_page(b, redirect.c_str(), 1);
    return 0;
}

int browser_prev_page(struct browser *b, int mode)
{
    const char *found = bstack_pop_data(b->history, b->action);
    if (found) {
        // Copied because found points into the history's own buffer, which a push during the run
        // can overwrite.
        std::string data = found;
        // Without an action the pop went one entry back, and that entry's name now becomes the
        // action.
        if (!b->action[0])
            std::snprintf(b->action, sizeof b->action, "%s", bstack_current_name(b->history));
        int r = browser_exec_buf(b, data.c_str(), mode);
        if (r < 0) {
            BROWSER_FAIL("cannot go back");
            return -1;
        }
        if (r == 1 && b->visible) {
            ui_client_display(&b->head, b->client->error);
            browser_load_state(b, "IN ERROR STATE", error_state, error_seconds);
        }
        return 0;
    }
    std::string action = b->action;
    if (action.empty()) {
        std::fprintf(stderr, "No Action to Redirect\n");
        browser_exit(b);
        return 0;
    }
    // Entries remain, so the pop failed because the action is not recorded; it is loaded as a new
    // page.
    if (b->history->count > 0) {
        if (browser_get_page(b, action.c_str(), 1) < 0) {
            BROWSER_FAIL("cannot load the action");
            return -1;
        }
        return 0;
    }
    size_t slash = action.rfind('/');
    std::string p = slash == std::string::npos ? action : action.substr(slash + 1);
    // The last path part decides: "exit" leaves through browser_exit and "close" through
    // browser_close, while a dot, as in "exit.xml", marks a page to load.
    if (p.rfind("exit", 0) == 0 || p.rfind("close", 0) == 0) {
        if (p.find('.') != std::string::npos) {
            if (browser_get_page(b, action.c_str(), 1) < 0) {
                BROWSER_FAIL("cannot load the action");
                return -1;
            }
        } else if (p[0] == 'e') {
            browser_exit(b);
        } else {
            browser_close(b);
        }
        return 0;
    }
    // The history is empty, but its current node still has a name. If that name ends with the
    // action's last part, as "/m/a.xml" does with "a.xml", the page is loaded again; otherwise the
    // browser exits.
    if (strrncmp(bstack_current_name(b->history), p.c_str(), p.size()) == 0) {
        browser_get_page(b, action.c_str(), 1);
        return 0;
    }
    std::fprintf(stderr, "p=(%s) current_name=(%s)\n", p.c_str(), bstack_current_name(b->history));
    browser_exit(b);
    return 0;
}

int browser_default_page(struct browser *b)
{
    bstack_clear(b->history);
    // Without a default page the name left in the bottom node is used, which is why the clear
    // comes first: it moves current back there.
    std::string target = b->default_page[0] ? b->default_page : bstack_current_name(b->history);
    if (target.empty()) {
        browser_exit(b);
        return 0;
    }
    if (browser_get_page(b, target.c_str(), 1) < 0) {
        BROWSER_FAIL("cannot load the default page");
        browser_exit(b);
        return -1;
    }
    return 0;
}
