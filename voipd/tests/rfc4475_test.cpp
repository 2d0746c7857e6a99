// Every torture message of RFC 4475 through the receive path (the
// sanitizer build catches any overrun); the valid ones parse.
#include "voipd_fixture.h"

#include <set>


namespace {

using namespace vt;

struct torture {
    std::string file;
    std::string verdict;
};

// The table of the data's README: file and verdict columns.
std::vector<torture> torture_messages()
{
    std::vector<torture> out;
    std::istringstream readme(read_file(data_path("rfc4475/README.md")));
    auto trim = [](std::string s) {
        s.erase(0, s.find_first_not_of(' '));
        s.erase(s.find_last_not_of(' ') + 1);
        return s;
    };
    for (std::string line; std::getline(readme, line);) {
        if (line.rfind("| `", 0) != 0)
            continue;
        std::vector<std::string> cells;
        for (size_t pos = 1, bar; (bar = line.find('|', pos)) != std::string::npos; pos = bar + 1)
            cells.push_back(trim(line.substr(pos, bar - pos)));
        if (cells.size() > 3 && cells[0].size() > 2)
            out.push_back({cells[0].substr(1, cells[0].size() - 2), cells[3]});
    }
    return out;
}

// Valid messages that libosip2 5.3 itself refuses: a NUL octet inside the
// To display name ends its header scan, and it knows no Request-URI
// scheme but sip, sips and tel-like ones. They must still pass the
// receive path without harm.
const std::set<std::string> library_refuses = {"intmeth.dat", "novelsc.dat"};

class Torture : public Runtime {};

TEST_F(Torture, EveryMessageGoesThroughTheReceivePathAndValidOnesParse)
{
    start();
    gi_spam_filter = 1;
    std::vector<torture> messages = torture_messages();
    ASSERT_EQ(messages.size(), 49u);
    Peer peer;
    for (const torture &t : messages) {
        std::string data = read_file(data_path("rfc4475/" + t.file));
        ASSERT_FALSE(data.empty()) << t.file;
        // Straight through the steps after the read, in gs_buffer as read.
        memcpy(gs_buffer, data.data(), data.size());
        EXPECT_EQ(transport_process(&ast_app, gs_buffer, int(data.size())), 0) << t.file;
        // And as a datagram through the socket and the loop.
        peer.send_to(port, data);
        run_for(5ms);
        if (t.verdict.rfind("valid", 0) == 0) {
            osip_event_t *evt = vsip_parse(data.data(), data.size());
            EXPECT_EQ(evt != nullptr, !library_refuses.count(t.file)) << t.file << " (" << t.verdict << ")";
            if (evt)
                osip_event_free(evt);
        }
    }
    run_for(100ms);
}

} // namespace
