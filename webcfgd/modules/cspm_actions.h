// Child processes of the action modules.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

// Starts `path` with `argv` (argv[0] included), its standard streams on
// /dev/null when `quiet`; the pid, or -1 when it could not be started.
pid_t cspm_spawn(const std::string &path, const std::vector<std::string> &argv, bool quiet);
