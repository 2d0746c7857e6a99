#include "runtime/vlog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <strings.h>

int gi_log_quiet = 0;

namespace {

// Lines held while the main loop runs, written together before it waits.
bool held = false;
std::string pending;
// A write of whole lines up to this size stays whole on a pipe.
constexpr size_t kHeldMax = 4096;

void emit(const char *line, size_t len)
{
    if (held && pending.size() + len > kHeldMax)
        vlog_flush();
    if (held && len <= kHeldMax)
        pending.append(line, len);
    else
        fwrite(line, 1, len, stderr);
}

} // namespace

void vlog_flush()
{
    if (pending.empty())
        return;
    fwrite(pending.data(), 1, pending.size(), stderr);
    pending.clear();
}

void vlog_hold(bool on)
{
    static bool flushed_at_exit = false;
    if (on && !flushed_at_exit) {
        flushed_at_exit = true;
        pending.reserve(kHeldMax);
        atexit(vlog_flush);
    }
    if (!on)
        vlog_flush();
    held = on;
}

void vlog(const char *fmt, ...)
{
    if (gi_log_quiet)
        return;
    // The line is put together first: standard error is unbuffered, and
    // a write of whole lines keeps lines of concurrent writers whole.
    static const char prefix[] = "voipd: ";
    char small[1024];
    memcpy(small, prefix, sizeof prefix - 1);
    char *text = small + sizeof prefix - 1;
    size_t room = sizeof small - (sizeof prefix - 1);
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(text, room, fmt, ap);
    va_end(ap);
    if (n < 0) {
        va_end(again);
        return;
    }
    std::string large;
    char *line = small;
    if (size_t(n) + 1 >= room) {
        large.assign(sizeof prefix - 1 + size_t(n) + 1, '\0');
        memcpy(large.data(), prefix, sizeof prefix - 1);
        vsnprintf(large.data() + sizeof prefix - 1, size_t(n) + 1, fmt, again);
        line = large.data();
    }
    va_end(again);
    size_t len = sizeof prefix - 1 + size_t(n);
    line[len] = '\n';
    emit(line, len + 1);
}

// Header names whose values are credentials.
static bool is_credentials_line(const char *line, size_t len)
{
    static const char *const names[] = {"authorization:", "proxy-authorization:"};
    for (const char *name : names) {
        size_t n = strlen(name);
        if (len >= n && strncasecmp(line, name, n) == 0)
            return true;
    }
    return false;
}

void vlog_sip(const char *title, const char *text, size_t len)
{
    if (gi_log_quiet)
        return;
    std::string out;
    size_t pos = 0;
    // Digits typed in a call are secrets: an INFO's key body is not shown.
    bool digits = false;
    if (len > 5 && strncmp(text, "INFO ", 5) == 0) {
        std::string whole(text, len);
        digits = strcasestr(whole.c_str(), "dtmf-relay") || strcasestr(whole.c_str(), "telephone-event");
    }
    while (pos < len) {
        size_t end = pos;
        while (end < len && text[end] != '\n')
            end++;
        const char *line = text + pos;
        size_t line_len = end - pos;
        if (is_credentials_line(line, line_len)) {
            const char *colon = static_cast<const char *>(memchr(line, ':', line_len));
            out.append(line, colon - line + 1);
            out += " (credentials not shown)\r";
        } else {
            out.append(line, line_len);
        }
        if (end < len)
            out += '\n';
        pos = end + 1;
        // the body is never credentials: the rest goes as it is
        if (line_len == 0 || (line_len == 1 && line[0] == '\r')) {
            if (pos < len && digits)
                out += "(digits not shown)";
            else if (pos < len)
                out.append(text + pos, len - pos);
            break;
        }
    }
    vlog("%s\n%s", title, out.c_str());
}
