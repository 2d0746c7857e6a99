/*
 * Turns text read back from a log into parts, first by line, then by field.
 */
#include "fields.h"

#include <sstream>

namespace vgwtest {

std::vector<std::string> split(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    // The added separator keeps a trailing empty part: "a," becomes "a,,", read as "a" and "".
    // Empty text gives one empty part.
    std::istringstream in(text + separator);
    for (std::string x; std::getline(in, x, separator);)
        parts.push_back(x);
    return parts;
}

std::vector<std::vector<std::string>> field_capture::lines(char separator) const
{
    std::vector<std::vector<std::string>> all;
    for (const std::string &line : split(root_.read_file(log_), '\n'))
        all.push_back(split(line, separator));
    return all;
}

}  // namespace vgwtest
