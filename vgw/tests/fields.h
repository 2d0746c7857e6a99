// Splitting the text that tests read back (tshark's field lines, statistics
// datagrams) into its parts.
#pragma once

#include "harness.h"

#include <string>
#include <vector>

namespace vgwtest {

// The parts of `text` between separators; a trailing separator gives an
// empty last part.
std::vector<std::string> split(const std::string &text, char separator);

// A capture (tshark) that writes lines of fields to its log in the root;
// the capture classes of the tests start it and say when it is ready.
class field_capture {
public:
    field_capture(const harness::Root &root, const std::string &name)
        : root_(root), log_("/tmp/log/" + name + ".test.log")
    {
    }
    bool ready() const { return ready_; }
    // The lines so far, each split at `separator`.
    std::vector<std::vector<std::string>> lines(char separator) const;

protected:
    const harness::Root &root_;
    std::string log_;
    harness::Process process_;
    bool ready_ = false;
};

}  // namespace vgwtest
