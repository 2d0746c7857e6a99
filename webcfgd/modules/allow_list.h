// The programs pages may run and the fifos they may write, from
// "/etc/webcfgd.allow" in the root: lines "exec PATH" and "fifo PATH".
#pragma once

#include <string>

// The program's path in the root when `device_path` is listed and is an
// absolute regular file, no link, owned by root (or this server's user),
// not writable by group or others; else empty.
std::string allowed_program(const char *device_path);
// True when `device_path` is listed as a fifo.
bool allowed_fifo(const char *device_path);
