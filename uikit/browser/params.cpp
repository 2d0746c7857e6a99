/*
 * Edits name=value lists held in caller buffers, either alone or as the query of a path. Adding
 * and deleting split the text into a prefix and its pairs, change the pairs, then join them and
 * write the result back. A result that does not fit is refused before the buffer is touched.
 * Except in url_decode, names and values are handled exactly as given, so callers encode them
 * beforehand.
 */
#include "params.h"

#include "urlenc.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The text before the query (with its "?") and the pairs after it.
struct Split {
    std::string prefix;
    std::vector<std::string> pairs;
};

Split split(const char *text)
{
    Split s;
    std::string_view t(text);
    size_t q = t.find('?');
    if (q != std::string_view::npos) {
        s.prefix = t.substr(0, q + 1);
        t.remove_prefix(q + 1);
    }
    // A trailing & adds no pair, while an empty stretch between two & is kept as an empty one, so
    // joining restores it.
    while (!t.empty()) {
        size_t amp = t.find('&');
        s.pairs.emplace_back(t.substr(0, amp));
        if (amp == std::string_view::npos)
            break;
        t.remove_prefix(amp + 1);
    }
    return s;
}

bool matches(const std::string &pair, const char *name)
{
    size_t eq = pair.find('=');
    // The whole name must agree: "ab=1" does not match "a", and a pair without = matches nothing.
    return eq != std::string::npos && pair.compare(0, eq, name) == 0 && std::strlen(name) == eq;
}

int find(const Split &s, const char *name)
{
    for (size_t i = 0; i < s.pairs.size(); ++i)
        if (matches(s.pairs[i], name))
            return static_cast<int>(i);
    return -1;
}

std::string join(const Split &s)
{
    std::string out = s.prefix;
    for (size_t i = 0; i < s.pairs.size(); ++i)
        out += (i ? "&" : "") + s.pairs[i];
    return out;
}

int store(char *text, size_t size, const std::string &value)
{
    if (value.size() >= size)
        return -1;
    std::memcpy(text, value.c_str(), value.size() + 1);
    return 0;
}

} // namespace

int url_decode(const char *source, char *target, size_t size)
{
    // An empty source leaves target untouched, so the caller's earlier content stays. Longer
    // results are cut to size - 1 bytes and still return 0.
    if (!source[0] || size == 0)
        return 0;
    std::string decoded = url_decoded(source);
    size_t n = std::min(decoded.size(), size - 1);
    decoded.copy(target, n);
    target[n] = '\0';
    return 0;
}

int url_add_param(char *text, size_t size, const char *name, const char *value)
{
    std::string pair = std::string(name) + "=" + value;
    if (!text[0])
        return store(text, size, pair);
    // A slash without a question mark means a bare path, which gets its first parameter.
    if (!std::strchr(text, '?') && std::strchr(text, '/'))
        return store(text, size, std::string(text) + "?" + pair);
    Split s = split(text);
    int at = find(s, name);
    // The first pair of that name is removed and the new one goes to the end: adding a=3 to
    // "/p?a=1&b=2" gives "/p?b=2&a=3".
    if (at >= 0)
        s.pairs.erase(s.pairs.begin() + at);
    s.pairs.push_back(pair);
    return store(text, size, join(s));
}

int url_get_param(const char *text, const char *name, char *value, size_t size)
{
    Split s = split(text);
    for (const std::string &pair : s.pairs) {
        size_t eq = pair.find('=');
        if (eq == std::string::npos)
            return -1;
        if (matches(pair, name)) {
            std::snprintf(value, size, "%s", pair.c_str() + eq + 1);
            return 0;
        }
    }
    return -1;
}

int url_del_param(char *text, const char *name, char *value, size_t size)
{
    Split s = split(text);
    int at = find(s, name);
    if (at < 0) {
        std::fprintf(stderr, "No variable %s to delete\n", name);
        std::fprintf(stderr, "%s:%s:line %d:recv error:%s\n", __FILE_NAME__, __func__, __LINE__, name);
        return 0;
    }
    const std::string &pair = s.pairs[static_cast<size_t>(at)];
    // The value is copied before the erase, which would leave pair referring to another element or
    // none.
    if (value)
        std::snprintf(value, size, "%s", pair.c_str() + pair.find('=') + 1);
    s.pairs.erase(s.pairs.begin() + at);
    // Removing a pair never lengthens the text, so its present length is room enough; "/p?a=1"
    // becomes "/p?".
    store(text, std::strlen(text) + 1, join(s));
    return 0;
}

int strrncmp(const char *text, const char *suffix, size_t n)
{
    if (!text || !suffix)
        return -1;
    size_t len = std::strlen(text);
    if (len < n)
        return 1;
    // Compares the last n characters of text with suffix; a shorter text has already returned 1,
    // so the pointer cannot fall before its start.
    return std::strncmp(text + len - n, suffix, n);
}
