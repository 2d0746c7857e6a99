// Stand-ins for a line's front end (or its vgw): a datagram socket that
// collects what voipd sends, and a check that a peer has bound its port.
#pragma once

#include "harness.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <regex.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// A datagram socket bound to a unix path, or to 127.0.0.1:port.
class UnixPeer {
public:
    explicit UnixPeer(const std::string &path) : fd_(harness::unix_dgram_socket(path, true)) {}
    explicit UnixPeer(int udp_port) : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0))
    {
        sockaddr_in a = loopback(udp_port);
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~UnixPeer() { close(fd_); }
    UnixPeer(const UnixPeer &) = delete;
    UnixPeer &operator=(const UnixPeer &) = delete;
    bool ok() const { return fd_ >= 0; }

    // Every datagram received so far, as it came.
    const std::vector<std::string> &raw()
    {
        char buf[2048];
        ssize_t n;
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        while ((n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len)) > 0) {
            if (from.ss_family == AF_INET)
                last_port_ = ntohs(reinterpret_cast<sockaddr_in *>(&from)->sin_port);
            len = sizeof from;
            raw_.emplace_back(buf, n);
            std::string t = raw_.back();
            if (!t.empty() && t.back() == '\0')
                t.pop_back();
            texts_.push_back(t);
        }
        return raw_;
    }
    // Every text received so far (a trailing NUL dropped).
    const std::vector<std::string> &texts()
    {
        raw();
        return texts_;
    }
    // The UDP port the last datagram came from (0 before any).
    int last_port()
    {
        raw();
        return last_port_;
    }
    int count(const std::string &text)
    {
        const std::vector<std::string> &all = texts();
        return static_cast<int>(std::count(all.begin(), all.end(), text));
    }
    bool got(const std::string &text, int times = 1) { return count(text) >= times; }
    // False when the datagram could not be sent (the receiver's queue
    // full, say).
    bool send_to(const std::string &path, const std::string &text)
    {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        return sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a) ==
               ssize_t(text.size());
    }
    void send_to(int udp_port, const std::string &text)
    {
        sockaddr_in a = loopback(udp_port);
        sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }

private:
    static sockaddr_in loopback(int port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    int fd_ = -1;
    int last_port_ = 0;
    std::vector<std::string> raw_, texts_;
};

// `texts` holds `want` in this order (others between them).
inline bool in_order(const std::vector<std::string> &texts, const std::vector<std::string> &want)
{
    size_t i = 0;
    for (const std::string &t : texts)
        if (i < want.size() && t == want[i])
            i++;
    return i == want.size();
}

inline bool has_prefix(const std::vector<std::string> &texts, const std::string &prefix)
{
    return std::any_of(texts.begin(), texts.end(), [&](const std::string &t) { return t.rfind(prefix, 0) == 0; });
}

// A UDP socket of this network namespace is bound to 127.0.0.1:port.
inline bool udp_port_bound(int port)
{
    std::ifstream in("/proc/self/net/udp");
    char wanted[16];
    snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    std::string line;
    std::getline(in, line);  // the column titles
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local;
        if (fields >> slot >> local && local == wanted)
            return true;
    }
    return false;
}

// The forms of the default dialect's texts, from the fixture beside the
// tests: "read" those phonectl reads, "other" those only other front ends
// use. The section of the first form a text matches, or "" for none.
class TextForms {
public:
    TextForms()
    {
        std::ifstream in(harness::source_path("voipd/tests/data/front_end_text_forms.txt"));
        std::string line, section;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#')
                continue;
            if (line.front() == '[') {
                section = line == "[read by phonectl]" ? "read" : "other";
                continue;
            }
            regex_t re;
            if (regcomp(&re, ("^(" + line + ")$").c_str(), REG_EXTENDED | REG_NOSUB) == 0)
                forms_.emplace_back(section, re);
        }
    }
    ~TextForms()
    {
        for (auto &form : forms_)
            regfree(&form.second);
    }
    TextForms(const TextForms &) = delete;
    TextForms &operator=(const TextForms &) = delete;
    size_t size() const { return forms_.size(); }
    std::string section_of(const std::string &text) const
    {
        for (const auto &[section, form] : forms_)
            if (regexec(&form, text.c_str(), 0, nullptr, 0) == 0)
                return section;
        return "";
    }

private:
    std::vector<std::pair<std::string, regex_t>> forms_;
};
