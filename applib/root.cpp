/*
 * Prefixes absolute paths with a directory taken from the environment. phone_root reads it on
 * first use and keeps it in a file-wide cache, which the other functions share until
 * phone_root_reload clears it.
 */
#include "root.h"

#include <cstdlib>
#include <optional>

namespace {

std::optional<std::string> cached_root;

std::string read_root()
{
    const char *env = std::getenv("PHONE_ROOT");
    std::string root = env ? env : "";
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    return root;
}

} // namespace

const std::string &phone_root()
{
    if (!cached_root)
        cached_root = read_root();
    return *cached_root;
}

bool phone_root_set()
{
    return !phone_root().empty();
}

std::string phone_path(std::string_view path)
{
    const std::string &root = phone_root();
    if (root.empty() || path.empty() || path.front() != '/')
        return std::string(path);
    // With the root "/r", "/r/a" is returned as it is, while "/rx" becomes "/r/rx".
    if (path.size() > root.size() && path.substr(0, root.size()) == root && path[root.size()] == '/')
        return std::string(path);
    std::string full = root;
    full += path;
    return full;
}

void phone_root_reload()
{
    // Destroys the string, so a reference obtained from phone_root earlier must not be used
    // afterwards.
    cached_root.reset();
}
