// Checks on SIP messages that voipd sends: libosip2 parses them back, and
// Wireshark's SIP dissector (tshark) reads them without a malformed-packet
// or error report. Also reads the message log of a sipp peer.
#pragma once

#include <string>
#include <vector>

namespace sipcheck {

// A message as sipp logged it with -trace_msg.
struct logged {
    bool received;     // sipp received it (voipd sent it)
    double time;       // seconds of the day when sipp logged it
    std::string text;  // the datagram, byte for byte
};

std::vector<logged> read_sipp_log(const std::string &path);
// The messages that sipp received, i.e. those voipd sent.
std::vector<std::string> sent_by_peer(const std::vector<logged> &log);

// Empty when libosip2 parses the text; else why not.
std::string osip_problem(const std::string &text);
// Empty when tshark decodes every text as one SIP message without a
// malformed-packet or error-level report; else the report.
std::string tshark_problems(const std::vector<std::string> &texts, const std::string &work_dir);

// Start line, and the value of the first header of that name ("" if none).
std::string start_line(const std::string &text);
std::string header(const std::string &text, const std::string &name);
std::vector<std::string> headers(const std::string &text, const std::string &name);
// A parameter of a header value ("tag" of a From), "" if none.
std::string param(const std::string &value, const std::string &name);

// The standard output of a shell command.
std::string run(const std::string &cmd);

} // namespace sipcheck
