// Action elements, event bindings, extension modules and the message
// sender.
#include "browser.h"

#include "applog.h"
#include "params.h"
#include "root.h"

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

// writable_place walks this list up to the null and adds the slash itself, so entries are written
// without a trailing slash.
const char *const browser_write_dirs[] = {"/tmp/pages", "/var/lib/pages", nullptr};

namespace {

constexpr int module_slots = 16;
// One table for the whole process, filled from the front. It keeps pointers and copies nothing, so
// a registered module must stay alive as long as its slot.
const struct ext_module *ext_modules[module_slots];

// Actions that touch the phone run only for pages of this phone.
bool refused(struct browser *b)
{
    if (b->local_page)
        return false;
    if (!b->refusal_logged) {
        BROWSER_FAIL("actions of a page from another server are refused");
        b->refusal_logged = 1;
    }
    // Callers answer true with a return of 0: a refused action is skipped rather than counted as
    // failed, and the walk goes on.
    return true;
}

// `size` counts the terminating NUL, so 64 gives at most 63 characters.
std::string text_of(struct browser *b, mxml_node_t *element, size_t size)
{
    std::string text(size, '\0');
    mxmltree_gettext2(b, element, text.data(), size);
    // Cuts the NUL padding off, because process_send and process_write take size() as the number
    // of bytes to transfer.
    text.resize(std::strlen(text.c_str()));
    return text;
}

// A missing attribute and an empty one both give "". A caller that must tell them apart asks
// browser_attr first, as ext_command_set does.
std::string attr_cut(mxml_node_t *element, const char *name, size_t max)
{
    const char *v = browser_attr(element, name);
    return v ? std::string(v).substr(0, max) : "";
}

// The directory of `dirs` that holds `path`, and the path below it; false
// for paths elsewhere or with "." or ".." components.
bool writable_place(const char *path, std::string &dir, std::string &below)
{
    std::string p = path;
    // Looks at one component per turn: "/tmp/pages/a/../b" gives "", "tmp", "pages", "a" and is
    // refused at "..". A name that merely contains dots, such as "a..b", passes.
    for (size_t at = 0; at < p.size();) {
        size_t end = p.find('/', at);
        std::string part = p.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (part == "." || part == "..")
            return false;
        at = end == std::string::npos ? p.size() : end + 1;
    }
    for (const char *const *d = browser_write_dirs; *d; ++d) {
        // The added slash makes the match end at a component: "/tmp/pagesX/f" does not begin with
        // "/tmp/pages/".
        std::string prefix = std::string(*d) + "/";
        // The length test refuses the bare directory "/tmp/pages/". For "/tmp/pages/a/b" the
        // results are dir "/tmp/pages" and below "a/b".
        if (p.compare(0, prefix.size(), prefix) == 0 && p.size() > prefix.size()) {
            dir = *d;
            below = p.substr(prefix.size());
            return true;
        }
    }
    return false;
}

// Opens an existing file below `dir` for writing, following no link.
int open_below(const std::string &dir, const std::string &below)
{
    int d = open(phone_path(dir).c_str(), O_DIRECTORY | O_PATH | O_CLOEXEC);
    if (d < 0)
        return -1;
    // Zeroed because openat2 rejects a nonzero mode when no file is to be created.
    struct open_how how = {};
    // There is no O_CREAT, so a missing file is an error. O_NONBLOCK keeps the open from hanging
    // on a FIFO that nobody reads.
    how.flags = O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    int fd = static_cast<int>(syscall(SYS_openat2, d, below.c_str(), &how, sizeof how));
    // ENOSYS means a kernel without openat2. Other errors, such as ELOOP for a link, are final and
    // do not lead to the plain openat.
    if (fd < 0 && errno == ENOSYS)
        fd = openat(d, below.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    // close() may overwrite errno, and process_write prints the reason from it.
    int saved = errno;
    close(d);
    errno = saved;
    return fd;
}

// Ends the browsing at once when the time-out is missing, zero or not a number; otherwise it shows
// the element's text and loads a state with that time-out. The state is named "EXIT" for both
// callers, so only `table` tells a close from an exit.
int notice(struct browser *b, mxml_node_t *element, const struct ui_state_row *table, bool exit)
{
    const char *t = browser_attr(element, "timeout");
    const char *code = browser_attr(element, "code");
    int timeout = t ? std::atoi(t) : 0;
    // Stored before the branch because browser_exit takes the process's exit code from here.
    b->exit_code = code ? std::atoi(code) : 0;
    if (timeout == 0)
        return exit ? browser_exit(b) : browser_close(b);
    if (b->visible) {
        std::string text = text_of(b, element, 256);
        ui_client_display(&b->head, text.c_str());
        browser_load_state(b, "EXIT", table, timeout);
    }
    return 0;
}

// Opens a socket for one message and returns 0, or -1 when a step fails. MSG_NOSIGNAL turns a peer
// that has gone away into an EPIPE error instead of a SIGPIPE that would kill the process.
int connect_and_send(int type, const struct sockaddr *addr, socklen_t len, const char *data, size_t length)
{
    int fd = socket(addr->sa_family, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int r = 0;
    if (type == SOCK_DGRAM) {
        // A datagram goes out whole or not at all, so there is no loop and a short count is a
        // failure.
        if (sendto(fd, data, length, MSG_NOSIGNAL, addr, len) != static_cast<ssize_t>(length))
            r = -1;
    } else if (connect(fd, addr, len) < 0) {
        r = -1;
    } else {
        // A stream may take only part of the data: if 40 of 63 bytes are accepted, the next turn
        // sends the remaining 23 from data + 40. An interrupted call is repeated with nothing
        // counted.
        for (size_t done = 0; done < length && r == 0;) {
            ssize_t n = send(fd, data + done, length - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                r = -1;
            else
                done += static_cast<size_t>(n);
        }
    }
    int saved = errno;
    close(fd);
    errno = saved;
    return r;
}

// The "command" module.
int ext_command_init(struct browser *, mxml_node_t *)
{
    // browser_register_ext calls the first row of a module without looking at its name, so the row
    // must exist even when there is nothing to set up.
    return 0;
}

// "name" wins over "var". With neither the result is null, which ext_command_set treats as an
// error and ext_command_del as "all variables".
const char *name_or_var(mxml_node_t *element)
{
    const char *name = browser_attr(element, "name");
    return name ? name : browser_attr(element, "var");
}

int ext_command_set(struct browser *b, mxml_node_t *element)
{
    const char *name = name_or_var(element);
    if (!name) {
        BROWSER_FAIL("set without a name");
        return -1;
    }
    // The presence of the attribute decides, not its content: value="" sets an empty value and
    // ignores the text. Attribute values are taken literally, while element text has its @(name)
    // references expanded. Both are cut to 63 characters, which fits the 64-byte buffer that reads
    // variables back.
    std::string value = browser_attr(element, "value") ? attr_cut(element, "value", 63) : text_of(b, element, 64);
    // Page variables are kept as name=value&...: a name with "=" or "&" or
    // a value with "&" would split or merge them.
    if (std::strpbrk(name, "=&") || value.find('&') != std::string::npos) {
        BROWSER_FAIL("page variable with \"&\" or \"=\" refused");
        return -1;
    }
    if (ui_client_get_variant() == UI_CLIENT_VIEWER)
        std::fprintf(stderr, "add param(%s, %s)\n", name, value.c_str());
    else
        app_log(4, "add param(%s, %s)\n", name, value.c_str());
    if (url_add_param(b->page_vars, sizeof b->page_vars, name, value.c_str()) < 0) {
        BROWSER_FAIL("no room for the page variable");
        return -1;
    }
    return 0;
}

int ext_command_del(struct browser *b, mxml_node_t *element)
{
    const char *name = name_or_var(element);
    if (!name)
        b->page_vars[0] = '\0';
    else
        url_del_param(b->page_vars, name, nullptr, 0);
    return 0;
}

// Without an "event" the loaded document runs now and is dropped. With one it is kept in b->events
// until process_exec meets that event.
int ext_command_exec(struct browser *b, mxml_node_t *element)
{
    const char *page = browser_attr(element, "page");
    if (!page) {
        BROWSER_FAIL("exec without a page");
        return -1;
    }
    int local = 0;
    mxml_node_t *doc = mxmltree_load_buf(b, page, &local);
    if (!doc) {
        BROWSER_FAIL("cannot load the exec page");
        return -1;
    }
    const char *event = browser_attr(element, "event");
    if (!event) {
        // The document's actions are judged by its own origin, not by that of the page that asked
        // for it. The old value must come back, since the caller's walk continues with its own
        // elements.
        int was = b->local_page;
        b->local_page = local;
        process_common(b, doc);
        b->local_page = was;
        // When this runs inside another walk, the document is only put aside here and is deleted
        // after that walk.
        browser_drop_document(b, doc);
        return 0;
    }
    // Bindings fill the array from the front without gaps; process_exec depends on that and stops
    // at the first free one.
    int n = 0;
    while (n < BROWSER_BINDINGS && b->events[n].document)
        ++n;
    if (n == BROWSER_BINDINGS) {
        std::fprintf(stderr, "Too Many Exec Node with Event\n");
        // No slot took the document over, so it has to be released here.
        browser_drop_document(b, doc);
        return -1;
    }
    std::snprintf(b->events[n].event, sizeof b->events[n].event, "%s", event);
    // From here the binding owns the document, so it is not dropped as in the branch above.
    b->events[n].document = doc;
    // Kept with the document because b->local_page may describe a different page by the time the
    // event arrives.
    b->events[n].local = local;
    return 0;
}

// Pages reach these rows by element name through process_cmd, or through an ext element. "init"
// must stay first, as it is called by position, and the null row ends the search.
const struct ext_method ext_command_methods[] = {
    {"init", ext_command_init}, {"set", ext_command_set}, {"del", ext_command_del},
    {"exec", ext_command_exec}, {nullptr, nullptr},
};

} // namespace

// A const object at namespace scope is private to its source file by default; `extern` makes it
// visible to browser_create, which registers it.
extern const struct ext_module ext_command = {"command", ext_command_methods};

int process_hidden(struct browser *b, mxml_node_t *element)
{
    const char *name = browser_attr(element, "name");
    if (!name) {
        BROWSER_FAIL("hidden without a name");
        return -1;
    }
    // Names are cut to 31 characters and values to 63. This action has no origin check: it only
    // adds a variable to the HTTP client, which browser_close clears again.
    httpcPushVar(b->client, std::string(name).substr(0, 31).c_str(), text_of(b, element, 64).c_str());
    return 0;
}

int process_send(struct browser *b, mxml_node_t *element)
{
    if (refused(b))
        return 0;
    const char *path = browser_attr(element, "path");
    if (!path) {
        BROWSER_FAIL("send without a path");
        return -1;
    }
    std::string message = text_of(b, element, 64);
    // size() leaves the terminating NUL out, so the receiver gets the bare text, at most 63 bytes.
    if (browser_send_msg(path, message.c_str(), message.size()) < 0) {
        BROWSER_FAIL("send failed");
        return -1;
    }
    return 0;
}

// Replaces the content of an existing regular file with the element's text, at most 255 bytes. It
// creates no file.
int process_write(struct browser *b, mxml_node_t *element)
{
    if (refused(b))
        return 0;
    const char *path = browser_attr(element, "path");
    if (!path) {
        BROWSER_FAIL("write without a path");
        return -1;
    }
    std::string dir, below;
    if (!writable_place(path, dir, below)) {
        BROWSER_FAIL("write outside the pages' directories refused");
        return -1;
    }
    int fd = open_below(dir, below);
    struct stat st;
    // The type is read from the open descriptor, so the file tested is the very file written. The
    // order of the tests keeps fstat from running on a failed open.
    if (fd < 0 || fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
        BROWSER_FAIL(fd < 0 ? std::strerror(errno) : "not a regular file");
        if (fd >= 0)
            close(fd);
        return -1;
    }
    std::string text = text_of(b, element, 256);
    // The file is emptied only now, after the type check, which is why open_below does not
    // truncate. If emptying fails nothing is written, and a short write counts as a failure.
    bool ok = ftruncate(fd, 0) == 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (!ok)
        BROWSER_FAIL(std::strerror(errno));
    close(fd);
    return ok ? 0 : -1;
}

int process_exit(struct browser *b, mxml_node_t *element)
{
    notice(b, element, exit_state, true);
    return 0;
}

int process_close(struct browser *b, mxml_node_t *element)
{
    notice(b, element, close_state, false);
    return 0;
}

int process_cmd(struct browser *b, mxml_node_t *element)
{
    if (refused(b))
        return 0;
    const char *name = mxmltree_getname(element);
    // The element's own name is the method: <set name="a" value="b"/> ends up in ext_command_set.
    if (!name || ext_call_method(b, "command", name, element) < 0) {
        BROWSER_FAIL("command failed");
        return -1;
    }
    return 0;
}

// Runs the children of an ext element in order against one module. With `lines` set, the text of
// each method element also becomes a screen text.
int process_ext(struct browser *b, mxml_node_t *element, int lines)
{
    if (refused(b))
        return 0;
    if (!mxmlGetFirstChild(element)) {
        BROWSER_FAIL("ext without children");
        return -1;
    }
    const char *module = browser_attr(element, "module");
    if (!module)
        module = browser_attr(element, "type");
    if (!module) {
        BROWSER_FAIL("ext without a module");
        return -1;
    }
    std::string module_name = module;
    for (mxml_node_t *el = browser_first_element(element); el; el = browser_next_element(el)) {
        int kind = mxmltree_type(el);
        if (kind == KIND_OTHER) {
            const char *method = mxmltree_getname(el);
            // An <operation> names its method in an attribute; for other elements the tag itself
            // is the method. The condition also assigns `method`, so it is known to be set
            // afterwards.
            if (std::strcmp(method, "operation") == 0 && !(method = browser_attr(el, "method"))) {
                BROWSER_FAIL("operation without a method");
                return -1;
            }
            // A failed method stops the rest of the ext, whereas a failed hidden, send or write
            // below is logged and the loop goes on.
            if (ext_call_method(b, module_name.c_str(), method, el) < 0) {
                BROWSER_FAIL("method failed");
                return -1;
            }
            // A method such as exec can run a document that closes the browser. The screen texts
            // are then already freed, and no new one may be stored.
            if (b->ended)
                return 0;
            if (lines) {
                // Takes the first free slot from 1 on: with items 1 and 2 in use, the text goes to
                // 3. When all are taken the search stops at 101, an index browser_set_item
                // refuses, so the text is left out.
                int line = 1;
                while (line < BROWSER_ITEMS - 1 && b->items[line])
                    ++line;
                browser_set_item(b, line, text_of(b, el, 64).c_str(), 64);
            }
        } else if (kind == KIND_HIDDEN || kind == KIND_SEND || kind == KIND_WRITE) {
            if (browser_run_action(b, el, kind) < 0)
                BROWSER_FAIL("action failed");
        } else if (kind == KIND_EXIT || kind == KIND_CLOSE) {
            browser_run_action(b, el, kind);
            return 0;
        } else {
            BROWSER_FAIL("element out of place in an ext");
            return -1;
        }
    }
    return 0;
}

int browser_run_action(struct browser *b, mxml_node_t *element, int kind)
{
    switch (kind) {
    case KIND_HIDDEN:
        return process_hidden(b, element);
    case KIND_SEND:
        return process_send(b, element);
    case KIND_WRITE:
        return process_write(b, element);
    case KIND_EXT:
        // Zero for `lines`: an ext run as a plain action leaves the screen texts alone.
        return process_ext(b, element, 0);
    case KIND_OTHER:
        return process_cmd(b, element);
    case KIND_EXIT:
        process_exit(b, element);
        return 1;
    case KIND_CLOSE:
        process_close(b, element);
        return 1;
    // Screen elements such as item or menu have no action of their own and count as failures.
    default:
        return -1;
    }
}

// Runs the document of the first binding whose name equals `event`; later bindings of the same
// event are not reached. An event without a binding is no error.
int process_exec(struct browser *b, const char *event)
{
    for (int i = 0; i < BROWSER_BINDINGS && b->events[i].document; ++i) {
        if (ui_client_get_variant() == UI_CLIENT_VIEWER)
            std::fprintf(stderr, "browser->events[%d]->event=%s event=%s\n", i, b->events[i].event, event);
        else
            app_log(4, "browser->events[%d]->event=%s event=%s\n", i, b->events[i].event, event);
        if (std::strcmp(b->events[i].event, event) != 0)
            continue;
        int was = b->local_page;
        b->local_page = b->events[i].local;
        process_common(b, b->events[i].document);
        b->local_page = was;
        break;
    }
    return 0;
}

int process_common(struct browser *b, mxml_node_t *document)
{
    if (!mxmlGetFirstChild(document)) {
        BROWSER_FAIL("document without children");
        return -1;
    }
    // While this is nonzero, dropped documents are put aside instead of deleted. An exit or close
    // element drops the page's trees while `el` still points into one, and the loop reads a
    // sibling of `el` before it tests b->ended. Walks nest, so this is a count, not a flag.
    b->walking++;
    for (mxml_node_t *el = browser_first_element(document); el && !b->ended; el = browser_next_element(el)) {
        int kind = mxmltree_type(el);
        switch (kind) {
        case KIND_HIDDEN:
        case KIND_SEND:
        case KIND_WRITE:
        case KIND_EXT:
        case KIND_OTHER:
            if (browser_run_action(b, el, kind) < 0)
                BROWSER_FAIL("action failed");
            break;
        case KIND_EXIT:
        case KIND_CLOSE:
            browser_run_action(b, el, kind);
            // A break here leaves only the switch, so a null `el` carries the wish to stop out to
            // the test below.
            el = nullptr;
            break;
        default:
            BROWSER_FAIL("element out of place in an action document");
            break;
        }
        if (!el)
            break;
    }
    // Pairs with the increment above; a return between the two would keep put-aside documents from
    // being deleted.
    browser_end_walk(b);
    return 0;
}

void browser_init_exts()
{
    for (const struct ext_module *&slot : ext_modules)
        slot = nullptr;
}

// Takes the first free slot and returns -1 when all 16 are in use. The module is stored before its
// initialisation runs, with a null element, and the result of that call is not used.
int browser_register_ext(struct browser *b, const struct ext_module *module)
{
    for (const struct ext_module *&slot : ext_modules) {
        if (slot)
            continue;
        slot = module;
        module->methods[0].function(b, nullptr);
        return 0;
    }
    std::fprintf(stderr, "Too Many Modules\n");
    return -1;
}

// Names must match exactly, case included. The first module of that name decides: if it lacks the
// method, the call fails without trying a later module. Otherwise the method's own result is
// returned.
int ext_call_method(struct browser *b, const char *module_name, const char *method_name, mxml_node_t *element)
{
    for (const struct ext_module *m : ext_modules) {
        if (!m || std::strcmp(m->name, module_name) != 0)
            continue;
        for (const struct ext_method *row = m->methods; row->name; ++row)
            if (std::strcmp(row->name, method_name) == 0)
                return row->function(b, element);
        std::fprintf(stderr, "No Method \"%s\" in Module \"%s\"\n", method_name, module_name);
        return -1;
    }
    std::fprintf(stderr, "No Module: \"%s\"\n", module_name);
    return -1;
}

// A destination is a kind, a colon and a URL; only the first colon splits, so the URL may hold
// more of them.
int browser_send_msg(const char *destination, const char *data, size_t length)
{
    std::string dest = std::string(destination).substr(0, 159);
    size_t colon = dest.find(':');
    if (colon == std::string::npos) {
        BROWSER_FAIL("send destination without a kind");
        return -1;
    }
    std::string kind = dest.substr(0, std::min<size_t>(colon, 31));
    char host[128], path[128];
    uint16_t port = 0;
    httpcParseURL(dest.c_str() + colon + 1, host, &port, path);
    int type;
    // Only the beginning is compared and case is ignored, so "tcp" and "Stream" both select a
    // stream.
    if (strncasecmp(kind.c_str(), "STREAM", 5) == 0 || strncasecmp(kind.c_str(), "TCP", 3) == 0) {
        type = SOCK_STREAM;
    } else if (strncasecmp(kind.c_str(), "DGRAM", 5) == 0 || strncasecmp(kind.c_str(), "UDP", 3) == 0) {
        type = SOCK_DGRAM;
    } else {
        BROWSER_FAIL("unknown send kind");
        return -1;
    }
    int r;
    if (std::strcmp(host, "127.0.0.1") == 0 && port == 80) {
        struct sockaddr_un un = {};
        un.sun_family = AF_UNIX;
        std::string at = phone_path(path);
        // Leaves room for the NUL: sun_path has 108 bytes on Linux, so a path of 107 characters
        // still fits.
        if (at.size() >= sizeof un.sun_path) {
            BROWSER_FAIL("socket path too long");
            return -1;
        }
        std::memcpy(un.sun_path, at.c_str(), at.size() + 1);
        r = connect_and_send(type, reinterpret_cast<struct sockaddr *>(&un), sizeof un, data, length);
    } else {
        struct sockaddr_in in = {};
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        // Takes dotted numbers only, so a host name is refused and no name lookup can hold up the
        // browser.
        if (inet_pton(AF_INET, host, &in.sin_addr) != 1) {
            BROWSER_FAIL("send address is not an IPv4 address");
            return -1;
        }
        r = connect_and_send(type, reinterpret_cast<struct sockaddr *>(&in), sizeof in, data, length);
    }
    if (r < 0)
        BROWSER_FAIL(std::strerror(errno));
    return r;
}
