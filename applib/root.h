// The phone's root directory.
//
// Every absolute path the system names ("/tmp/.syscfg-server", "/dev/kbd",
// "/etc/svc.conf", ...) is taken inside the directory named by the
// environment variable PHONE_ROOT. Unset, empty or "/", the paths are the
// real ones. Child processes inherit the variable, so they share the root.
#pragma once

#include <string>
#include <string_view>

// The root directory without a trailing slash; empty when there is none.
const std::string &phone_root();

// True when a root other than "/" is set.
bool phone_root_set();

// `path` inside the root. Absolute paths are prefixed with the root;
// relative paths are returned unchanged. A path that is already inside the
// root (it starts with the root followed by '/') is not prefixed again.
std::string phone_path(std::string_view path);

// Forgets the cached root so the next call reads PHONE_ROOT again (tests).
void phone_root_reload();
