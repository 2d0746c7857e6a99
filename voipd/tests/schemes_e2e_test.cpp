// voipd registers with sipp through a scheme peer (written from the frame
// layouts, in Python) under each datagram scrambling scheme.
#include "harness.h"
#include "sip_check.h"
#include "store_stub.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

bool udp_bound(int port)
{
    char wanted[16];
    snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    std::ifstream in("/proc/self/net/udp");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.find(wanted) != std::string::npos;
}

// Both argument lists must describe the same scheme with the same keys, since each side is
// configured only by its own. `what` becomes the test's name suffix, so it has to be unique and
// limited to letters, digits and underscores.
struct scheme_case {
    const char *what;
    std::vector<std::string> voipd_flags;
    std::vector<std::string> peer_args;  // --decode, --encode and keys
};

class SchemePeer : public testing::TestWithParam<scheme_case> {};

// Requests travel from voipd to the peer on 5080, which unscrambles them for sipp on 5070; the 200
// comes back the same way. The processes start from the far end, each one waited for before the
// next sends to it.
TEST_P(SchemePeer, RegistersThroughThePeer)
{
    // The ports are fixed numbers, and a network namespace has its own port space, so sockets
    // elsewhere on the machine cannot collide with them.
    if (!harness::enter_network_namespace())
        GTEST_SKIP() << "no network namespace";
    const scheme_case &c = GetParam();
    harness::Root root;
    root.write_file("/etc/resolv.conf", "");
    root.write_file("/etc/hosts", "127.0.0.1 localhost\n");
    // The same store serves every case. FAST_CRYPT_KEY has to stay equal to the peer's --fast-key
    // below.
    harness::StoreStub store(root, {{"ECM_DEFAULT_KEY", "kestrelhound", {.read_only = true}},
                                    {"ECM_CRYPT_KEY", ""},
                                    {"FAST_CRYPT_KEY", "1 2 3 4"}});
    int ui = harness::unix_dgram_socket(root.at("/tmp/.phonectl0"), true);
    int vgw = harness::unix_dgram_socket(root.at("/tmp/vgw0"), true);

    harness::Process sipp = root.start({"/usr/bin/sipp", "-sf", harness::source_path("voipd/tests/data/registrar_plain.xml"),
                                        "-i", "127.0.0.1", "-p", "5070", "-m", "1", "-nostdin", "-trace_msg",
                                        "-message_file", root.at("/tmp/sipp.msg")},
                                       {}, "sipp");
    // UDP does not report a missing receiver reliably, so a request forwarded before sipp has
    // bound its port could simply be lost.
    ASSERT_TRUE(harness::eventually([] { return udp_bound(5070); }, 10000ms));
    std::vector<std::string> peer = {"/usr/bin/python3", harness::source_path("voipd/tests/data/schemes/scheme_peer.py"),
                                     "--listen", "127.0.0.1:5080", "--forward", "127.0.0.1:5070", "--record",
                                     root.at("/tmp/peer.record"), "--tables", harness::source_path("voipd/links"),
                                     "--fast-key", "1 2 3 4", "--vos-password", "2001=pw2001"};
    peer.insert(peer.end(), c.peer_args.begin(), c.peer_args.end());
    harness::Process scheme_peer = root.start(peer, {}, "peer");
    // The peer writes "ready" into its record, and voipd is started only after that, so its first
    // REGISTER finds a listener.
    ASSERT_TRUE(harness::eventually([&] { return root.read_file("/tmp/peer.record").find("ready") != std::string::npos; },
                                    10000ms));
    std::vector<std::string> args = {"voipd", "-s", "127.0.0.1:5080", "-u", "2001", "-l", "2001", "-p", "pw2001"};
    args.insert(args.end(), c.voipd_flags.begin(), c.voipd_flags.end());
    harness::Process phone = root.start(args, {"PHONE_CLOCK_SCALE=20"});

    // With -m 1 sipp ends after one call, and exit status 0 means that its scenario went through.
    // Only then is the record read for the checks on requests.
    ASSERT_EQ(sipp.wait(15000ms), 0) << root.read_file("/tmp/peer.record");
    std::string record = root.read_file("/tmp/peer.record");
    EXPECT_NE(record.find("in OK REGISTER sip:127.0.0.1:5080 SIP/2.0"), std::string::npos) << record;
    EXPECT_EQ(record.find("in BAD"), std::string::npos) << record;
    // The record is read afresh on each poll, because the peer may log the outgoing 200 after sipp
    // has already exited.
    EXPECT_TRUE(harness::eventually(
        [&] { return root.read_file("/tmp/peer.record").find("out SIP/2.0 200 OK") != std::string::npos; }))
        << record;
    // voipd took the scrambled 200: the registration is done
    EXPECT_TRUE(harness::eventually(
        [&] {
            // The search for the status line starts at the first received message, so a 200 logged
            // earlier does not count.
            std::string log = root.read_file("/tmp/log/voipd.test.log");
            size_t at = log.find("Receive a Message:");
            return at != std::string::npos && log.find("SIP/2.0 200 OK", at) != std::string::npos;
        },
        5000ms))
        << root.read_file("/tmp/log/voipd.test.log");
    // The account's password must not turn up in the log in clear text.
    EXPECT_EQ(root.read_file("/tmp/log/voipd.test.log").find("pw2001"), std::string::npos);
    close(ui);
    close(vgw);
}

// The last case switches on two schemes in voipd, which then sends with rc4 but decodes et263
// first. Its peer therefore decodes rc4 and encodes et263, and neither side is given an et263 type
// or depth.
INSTANTIATE_TEST_SUITE_P(
    EachScheme, SchemePeer,
    testing::Values(scheme_case{"fast", {"--fast-crypt"}, {"--decode", "fast", "--encode", "fast"}},
                    scheme_case{"rc4", {"--rc4-crypt", "--rc4-key", "k3y"},
                                {"--decode", "rc4", "--encode", "rc4", "--rc4-key", "k3y"}},
                    scheme_case{"et263", {"--et263-crypt", "--et263-crypt-type", "3", "--et263-crypt-dep", "24"},
                                {"--decode", "et263", "--encode", "et263", "--et263-type", "3", "--et263-depth", "24"}},
                    scheme_case{"vos", {"--vos-crypt"}, {"--decode", "vos", "--encode", "vos"}},
                    scheme_case{"avs", {"--avs-crypt"}, {"--decode", "avs", "--encode", "avs"}},
                    scheme_case{"n2c", {"--n2c-crypt"}, {"--decode", "n2c", "--encode", "n2c"}},
                    scheme_case{"ecm", {"--ecm-crypt"}, {"--decode", "ecm", "--encode", "ecm"}},
                    scheme_case{"rc4_sends_et263_decodes",
                                {"--rc4-crypt", "--rc4-key", "k3y", "--et263-crypt"},
                                {"--decode", "rc4", "--encode", "et263", "--rc4-key", "k3y"}}),
    [](const testing::TestParamInfo<scheme_case> &info) { return std::string(info.param.what); });

} // namespace
