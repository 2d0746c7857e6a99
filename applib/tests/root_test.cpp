/*
 * Checks how phone_path() rewrites paths under a table of PHONE_ROOT values. The environment must
 * change before phone_root_reload() and the reload must come before the lookup; the test ends
 * unset and reloaded, leaving no root to later tests.
 */
#include "root.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

struct RootCase {
    const char *root;  // nullptr: unset
    const char *path;
    const char *expected;
};

// In the last row "/r/rootless/x" starts with the characters "/r/root" but lies outside that
// directory, so it still gets the prefix.
const RootCase root_cases[] = {
    {nullptr, "/tmp/.syscfg-server", "/tmp/.syscfg-server"},
    {"", "/etc/svc.conf", "/etc/svc.conf"},
    {"/", "/etc/svc.conf", "/etc/svc.conf"},
    {"/r/root", "/tmp/.syscfg-server", "/r/root/tmp/.syscfg-server"},
    {"/r/root/", "/dev/kbd", "/r/root/dev/kbd"},
    {"/r/root", "relative/file", "relative/file"},
    {"/r/root", "/r/root/etc/hosts", "/r/root/etc/hosts"},
    {"/r/root", "/r/rootless/x", "/r/root/r/rootless/x"},
};

TEST(RootPath, MapsAbsolutePathsIntoTheRoot)
{
    for (const RootCase &c : root_cases) {
        SCOPED_TRACE(std::string("root=") + (c.root ? c.root : "(unset)") + " path=" + c.path);
        if (c.root)
            setenv("PHONE_ROOT", c.root, 1);
        else
            unsetenv("PHONE_ROOT");
        phone_root_reload();
        EXPECT_EQ(phone_path(c.path), c.expected);
        EXPECT_EQ(phone_root_set(), c.root && *c.root && std::string(c.root) != "/");
    }
    unsetenv("PHONE_ROOT");
    phone_root_reload();
}

} // namespace
