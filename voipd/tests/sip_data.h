// SIP test messages of voipd/tests/data: files of sip/ are written with LF
// line ends and sent with CRLF, their ${NAME} placeholders filled in by the
// caller; files of rfc4475/ are the RFC's bytes as they stand.
#pragma once

#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace vt {

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::string data_path(const std::string &name)
{
    return std::string(PHONE_SOURCE_DIR) + "/voipd/tests/data/" + name;
}

// A message of tests/data/sip with its placeholders replaced.
inline std::string sip_message(const std::string &name, const std::map<std::string, std::string> &vars)
{
    std::string text = read_file(data_path("sip/" + name + ".sip"));
    for (const auto &[key, value] : vars) {
        std::string mark = "${" + key + "}";
        for (size_t pos; (pos = text.find(mark)) != std::string::npos;)
            text.replace(pos, mark.size(), value);
    }
    std::string crlf;
    for (char c : text) {
        if (c == '\n')
            crlf += '\r';
        crlf += c;
    }
    return crlf;
}

} // namespace vt
