// Helpers of the store's tests: test data files and an independent MD5.
#pragma once

#include "harness.h"
#include "netns.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace store_test {

// A file of supd/tests/data.
inline std::string data(const std::string &name)
{
    std::ifstream in(harness::source_path("supd/tests/data/" + name));
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Standard output of a shell command.
inline std::string run(const std::string &command)
{
    return harness::sh_output(command);
}

inline std::string hex_of(const std::string &bytes)
{
    std::string hex;
    char b[3];
    for (unsigned char c : bytes) {
        snprintf(b, sizeof b, "%02x", c);
        hex += b;
    }
    return hex;
}

// The MD5 of `bytes` in hexadecimal, as md5sum computes it.
inline std::string md5sum(const harness::Root &root, const std::string &bytes)
{
    root.write_file("/tmp/md5-input", bytes);
    return run("md5sum " + root.at("/tmp/md5-input")).substr(0, 32);
}

} // namespace store_test
