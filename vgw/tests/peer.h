// Runs the real peers of the codec tests (Debian's Python 3 with audioop,
// libgsm-tools' toast and untoast) on bytes and returns what they print.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vgwtest {

using bytes = std::vector<uint8_t>;

// Runs `command` (through /bin/sh) with `input` on its standard input; its
// standard output. Fails the test when it exits with a failure.
bytes run_peer(const std::string &command, const bytes &input);

// Python's audioop function `func` on `input` with sample width 2.
bytes audioop(const std::string &func, const bytes &input);

bytes read_file(const std::string &path);

} // namespace vgwtest
