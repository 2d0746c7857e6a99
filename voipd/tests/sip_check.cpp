/*
 * Turns the message log of a sipp peer into records and checks SIP texts with two separate
 * parsers. read_sipp_log() cuts out the datagrams, and the small text functions pick start lines,
 * headers and parameters from them by plain string search, without a parser. osip_problem() parses
 * in this process, while tshark_problems() wraps the texts in a capture file and runs tshark on it
 * through the shell. Both return their complaint as text, empty when there is none, so a test
 * compares with "" and a failure prints the reason.
 */
#include "sip_check.h"

#include "netns.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <arpa/inet.h>
#include <sys/time.h>
#include <osip2/osip.h>
#include <osipparser2/osip_parser.h>

namespace sipcheck {

namespace {

// A file that cannot be opened gives an empty string, so a missing sipp log reads as a log without
// messages.
std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Both helpers write in the machine's own byte order, which a pcap reader detects from the magic
// number. They suit the capture headers only; the fields inside the packet are big-endian and are
// built byte by byte.
void put32(std::string &out, uint32_t v) { out.append(reinterpret_cast<const char *>(&v), 4); }
void put16(std::string &out, uint16_t v) { out.append(reinterpret_cast<const char *>(&v), 2); }

// The checksum bytes within p must still be zero. Words are summed big-endian and carries are
// added back in: a sum of 0x23456 folds to 0x3456 + 2 = 0x3458, and its complement 0xcba7 is
// returned. A last odd byte would not be counted; the header here has 20.
uint16_t ip_checksum(const unsigned char *p, size_t n)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += (p[i] << 8) | p[i + 1];
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// One IPv4/UDP datagram in a raw-IP pcap record: 127.0.0.1:5062 -> :5060.
std::string ip_udp_packet(const std::string &payload)
{
    std::string pkt;
    // Both lengths are 16 bits wide, so the payload may have at most 65535 - 28 = 65507 bytes. For
    // 100 bytes the IP length is 128 and the UDP length 108.
    uint16_t total = static_cast<uint16_t>(20 + 8 + payload.size());
    unsigned char ip[20] = {0x45, 0, static_cast<unsigned char>(total >> 8), static_cast<unsigned char>(total), 0, 1,
                            0x40, 0, 64, 17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1};
    uint16_t ck = ip_checksum(ip, 20);
    ip[10] = static_cast<unsigned char>(ck >> 8);
    ip[11] = static_cast<unsigned char>(ck);
    pkt.append(reinterpret_cast<char *>(ip), 20);
    uint16_t ulen = static_cast<uint16_t>(8 + payload.size());
    // The ports stand in network order, 0x13c6 being 5062 and 0x13c4 being 5060. A UDP checksum of
    // zero means over IPv4 that none was computed.
    unsigned char udp[8] = {0x13, 0xc6, 0x13, 0xc4, static_cast<unsigned char>(ulen >> 8),
                            static_cast<unsigned char>(ulen), 0, 0};
    pkt.append(reinterpret_cast<char *>(udp), 8);
    pkt += payload;
    return pkt;
}


} // namespace

std::string run(const std::string &cmd)
{
    return harness::sh_output(cmd);
}

std::vector<logged> read_sipp_log(const std::string &path)
{
    std::vector<logged> out;
    std::string log = slurp(path);
    const std::string sep = "----------------------------------------------- ";
    size_t pos = 0;
    // After a complete record pos jumps past its body, so a dashed line inside a message is not
    // taken for a separator. A record cut off at the end of the log stops the loop, and the ones
    // before it are returned.
    while ((pos = log.find(sep, pos)) != std::string::npos) {
        size_t eol = log.find('\n', pos);
        if (eol == std::string::npos)
            break;
        std::string stamp = log.substr(pos + sep.size(), eol - pos - sep.size());
        size_t next = eol + 1;
        size_t line_end = log.find('\n', next);
        std::string what = log.substr(next, line_end - next);
        pos = line_end;
        // "UDP message received [N] bytes :" or "UDP message sent (N bytes):"
        size_t lb = what.find_first_of("[(");
        if (lb == std::string::npos)
            continue;
        // The number directly follows the bracket, and strtoul stops at the first character that
        // is no digit: "[523]" gives 523.
        size_t len = strtoul(what.c_str() + lb + 1, nullptr, 10);
        size_t body = line_end + 2;  // the empty line after "bytes :"
        if (body + len > log.size())
            break;
        logged m;
        m.received = what.find("received") != std::string::npos;
        int h = 0, mi = 0;
        double s = 0;
        size_t space = stamp.find(' ');
        // Whatever precedes the first blank is skipped as the date. A time of 01:02:03.5 becomes
        // 3600 + 120 + 3.5 = 3723.5. The count restarts at midnight, so differences mean something
        // only within one day.
        sscanf(stamp.c_str() + (space == std::string::npos ? 0 : space + 1), "%d:%d:%lf", &h, &mi, &s);
        m.time = h * 3600 + mi * 60 + s;
        m.text = log.substr(body, len);
        out.push_back(m);
        pos = body + len;
    }
    return out;
}

std::vector<std::string> sent_by_peer(const std::vector<logged> &log)
{
    std::vector<std::string> out;
    for (const logged &m : log)
        if (m.received)
            out.push_back(m.text);
    return out;
}

std::string osip_problem(const std::string &text)
{
    // A function-local static is initialised once, at the first call, so the parser is set up
    // before any message and not again.
    static bool ready = [] { return parser_init() == 0; }();
    (void)ready;
    osip_message_t *msg = nullptr;
    if (osip_message_init(&msg) != 0)
        return "no memory";
    // A successful parse does not prove that the headers are there, so they are checked separately
    // afterwards. The message is freed on either outcome.
    int rc = osip_message_parse(msg, text.data(), text.size());
    std::string problem;
    if (rc != 0)
        problem = "libosip2 does not parse:\n" + text;
    else if (!msg->call_id || !msg->cseq || !msg->from || !msg->to || osip_list_size(&msg->vias) < 1)
        problem = "libosip2 finds a mandatory header missing:\n" + text;
    osip_message_free(msg);
    return problem;
}

std::string tshark_problems(const std::vector<std::string> &texts, const std::string &work_dir)
{
    std::string pcap;
    put32(pcap, 0xa1b2c3d4);
    put16(pcap, 2);
    put16(pcap, 4);
    put32(pcap, 0);
    put32(pcap, 0);
    put32(pcap, 65535);
    put32(pcap, 101);  // raw IP
    // The times are made up, one second apart, which keeps the packets in the order of texts.
    uint32_t sec = 1700000000;
    for (const std::string &t : texts) {
        std::string pkt = ip_udp_packet(t);
        put32(pcap, sec++);
        put32(pcap, 0);
        put32(pcap, static_cast<uint32_t>(pkt.size()));
        put32(pcap, static_cast<uint32_t>(pkt.size()));
        pcap += pkt;
    }
    std::string file = work_dir + "/sent.pcap";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // tshark opens it. An earlier sent.pcap in the directory is overwritten.
    std::ofstream(file, std::ios::binary) << pcap;
    std::string bad = run("tshark -n -r '" + file +
                          "' -Y '_ws.malformed || _ws.expert.severity >= \"error\"' -T fields -e frame.number "
                          "-e _ws.expert.message 2>/dev/null");
    // tshark prints a line for each frame it reads as SIP. Since its error output is discarded, a
    // tshark that cannot run is noticed only by this count: 0 of 3 decoded, for example.
    std::string sip = run("tshark -n -r '" + file + "' -Y 'sip' -T fields -e frame.number 2>/dev/null");
    size_t decoded = 0;
    for (char c : sip)
        decoded += c == '\n';
    std::string problems;
    if (!bad.empty())
        problems += "tshark reports:\n" + bad;
    if (decoded != texts.size())
        problems += "tshark decoded " + std::to_string(decoded) + " of " + std::to_string(texts.size()) +
                    " messages as SIP\n";
    return problems;
}

std::string start_line(const std::string &text)
{
    return text.substr(0, text.find("\r\n"));
}

std::vector<std::string> headers(const std::string &text, const std::string &name)
{
    std::vector<std::string> out;
    size_t end = text.find("\r\n\r\n");
    // Without a blank line the whole text counts as head. The loop starts at the first CRLF, which
    // leaves out the start line.
    std::string head = text.substr(0, end);
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos < head.size()) {
        size_t start = pos + 2;
        size_t eol = head.find("\r\n", start);
        std::string line = head.substr(start, eol == std::string::npos ? std::string::npos : eol - start);
        // The colon must stand right after the name, so "To" does not match "Token: x". Case is
        // ignored; the one-letter short forms are not looked up.
        size_t colon = line.find(':');
        if (colon != std::string::npos && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
            colon == name.size()) {
            size_t v = colon + 1;
            while (v < line.size() && line[v] == ' ')
                v++;
            out.push_back(line.substr(v));
        }
        pos = eol;
    }
    return out;
}

std::string header(const std::string &text, const std::string &name)
{
    // A header with an empty value and a missing one both give ""; headers() tells them apart.
    auto all = headers(text, name);
    return all.empty() ? "" : all.front();
}

std::string param(const std::string &value, const std::string &name)
{
    // The leading semicolon keeps "tag" from matching ";xtag=". From "<sip:a@x>;tag=1;q=2" the
    // result is "1". Names are compared with case, and a parameter without "=" counts as absent.
    std::string key = ";" + name + "=";
    size_t p = value.find(key);
    if (p == std::string::npos)
        return "";
    size_t start = p + key.size();
    size_t end = value.find_first_of(";>, ", start);
    return value.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

} // namespace sipcheck
