/*
 * Hands bytes to an outside program through the shell and returns what it prints. Input and output
 * go through temporary files, so a large input cannot block on a full pipe. The audioop helper
 * only builds a Python one-liner; the run itself checks the exit status, reads the output file
 * back and then removes both files.
 */
#include "peer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace vgwtest {

bytes read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bytes run_peer(const std::string &command, const bytes &input)
{
    char in_name[] = "/tmp/vgwpeer-in-XXXXXX";
    char out_name[] = "/tmp/vgwpeer-out-XXXXXX";
    int in_fd = mkstemp(in_name), out_fd = mkstemp(out_name);
    EXPECT_GE(in_fd, 0);
    EXPECT_GE(out_fd, 0);
    EXPECT_EQ(write(in_fd, input.data(), input.size()), ssize_t(input.size()));
    // The shell opens both files again by name, so these descriptors are no longer needed.
    close(in_fd);
    close(out_fd);
    std::string line = command + " < " + in_name + " > " + out_name;
    int status = system(line.c_str());
    EXPECT_EQ(status, 0) << line;
    bytes out = read_file(out_name);
    unlink(in_name);
    unlink(out_name);
    return out;
}

bytes audioop(const std::string &func, const bytes &input)
{
    return run_peer("/usr/bin/python3 -W ignore -c 'import audioop,sys; "
                    "sys.stdout.buffer.write(audioop." +
                        func + "(sys.stdin.buffer.read(), 2))'",
                    input);
}

} // namespace vgwtest
