// voipd registering against sipp as registrar: challenges, refresh,
// pacing of failed attempts, 423, the backup server, un-registration, the
// keep-alives, and the texts its line's front end gets; calls placed
// through Kamailio to sipp and to baresip, the latter also over the real
// vgw on devsim's DSP.
#include "baresip_control.h"
#include "front_end_peer.h"
#include "harness.h"
#include "netns.h"
#include "sip_check.h"
#include "root.h"
#include "sip_data.h"
#include "store_stub.h"
#include "syscfg.h"
#include "vgw_stub.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using sipcheck::header;
using sipcheck::param;
using sipcheck::start_line;
using harness::udp_port_bound;

// A scenario beside the tests, or one a test wrote (an absolute path).
std::string scenario(const std::string &name)
{
    if (!name.empty() && name[0] == '/')
        return name;
    return harness::source_path("voipd/tests/data/" + name);
}

// Collects the times of the lines that hold `what`: the number after the last tab before that
// text. For "a<tab>b<tab>12.5: text" atof starts behind the second tab, stops at the colon and
// gives 12.5. Lines without the text, or without a tab before it, are passed over.
std::vector<double> error_times(const std::string &path, const std::string &what)
{
    std::ifstream in(path);
    std::vector<double> out;
    std::string line;
    while (std::getline(in, line)) {
        // When the text is missing, find gives npos and rfind searches the whole line; the tab it
        // may find then means nothing, so the next test looks for the text again.
        size_t tab = line.rfind('\t', line.find(what));
        if (line.find(what) == std::string::npos || tab == std::string::npos)
            continue;
        out.push_back(std::atof(line.c_str() + tab + 1));
    }
    return out;
}

// The account carries no password: tests that need one append "-p" with the right or a wrong one.
const std::vector<std::string> kAccount = {"-s", "127.0.0.1:5070", "-u", "1001", "-l", "1001", "-n", "Desk"};

class Registration : public testing::Test {
protected:
    // The default makes this the constructor TEST_F needs; derived fixtures pass true to get a
    // root filled from the rootfs.
    explicit Registration(bool with_rootfs = false) : root(with_rootfs) {}

    void SetUp() override
    {
        // GTEST_SKIP returns from here, so ui and vgw stay empty; gtest then leaves out the test's
        // body, which would use them.
        if (!harness::enter_network_namespace())
            GTEST_SKIP() << "no network namespace";
        root.write_file("/etc/resolv.conf", "");
        root.write_file("/etc/hosts", "127.0.0.1 localhost\n");
        ui.emplace(root.at("/tmp/.phonectl0"));
        vgw.emplace(root.at("/tmp/vgw0"));
    }

    // sipp as registrar on 127.0.0.1:port, logging messages and errors.
    harness::Process registrar(const std::string &scen, int port, const std::vector<std::string> &extra = {})
    {
        // With "-m 1" sipp ends by itself after one call, and its exit status 0 means that the
        // scenario ran through as written. Tests therefore wait for this process and compare its
        // status with 0 before they read the log.
        std::vector<std::string> argv = {"/usr/bin/sipp", "-sf", scenario(scen), "-i", "127.0.0.1", "-p",
                                         std::to_string(port), "-m", "1", "-nostdin", "-trace_msg", "-message_file",
                                         log(port), "-trace_err", "-error_file", err(port)};
        // These go last, so that a repeated option takes the place of an earlier one: {"-m", "2"}
        // makes sipp serve two calls instead of one.
        argv.insert(argv.end(), extra.begin(), extra.end());
        harness::Process p = root.start(argv, {}, "sipp" + std::to_string(port));
        // A datagram sent before sipp has bound its port would be lost and throw off the timings,
        // so nothing goes on until the port is taken. It is an EXPECT because an ASSERT can't be
        // used in a function that returns a value.
        EXPECT_TRUE(harness::eventually([&] { return udp_port_bound(port); }, 10000ms)) << "sipp did not bind " << port;
        return p;
    }

    harness::Process voipd(std::vector<std::string> args, const std::string &scale = "20",
                           std::vector<std::string> env = {})
    {
        // The program's own name must come first. The arguments are a copy, so the caller's list
        // can be used again.
        args.insert(args.begin(), "voipd");
        // The clock in voipd runs this many times faster than real time: at the default of 20, a
        // wait of 30 s in voipd lasts 1.5 s here. Tests that measure gaps have to convert with the
        // same factor.
        env.push_back("PHONE_CLOCK_SCALE=" + scale);
        return root.start(args, env);
    }

    // voipd (clock at real speed) registered through the plain registrar on
    // 5070, which then ends, and linked to its vgw; a failure is recorded
    // for the caller to stop on.
    harness::Process registered_voipd(std::vector<std::string> extra = {})
    {
        // Calls made by the caller need three things, awaited in turn: the account registered,
        // port 5070 given up by this sipp so that a far end can bind it, and the link to the vgw.
        // The checks can't end the test from here, hence the callers' ASSERT on HasFailure().
        harness::Process reg = registrar("registrar_plain.xml", 5070);
        std::vector<std::string> args = kAccount;
        args.insert(args.end(), {"-p", "secret"});
        args.insert(args.end(), extra.begin(), extra.end());
        harness::Process phone = voipd(args, "1");
        EXPECT_TRUE(harness::eventually([&] { return ui->got("SVRD0"); }, 5000ms));
        EXPECT_EQ(reg.wait(5000ms), 0);
        EXPECT_TRUE(harness::eventually([&] { return voipd_log().find("vgw device 0") != std::string::npos; }, 5000ms));
        return phone;
    }

    // Kamailio with a configuration beside the tests, on 127.0.0.1:5070.
    harness::Process kamailio(const std::string &config)
    {
        // Takes the same port as the sipp registrars, so that kAccount fits both; only one of them
        // can run at a time.
        harness::Process p = harness::start_kamailio(root, harness::source_path("voipd/tests/data/" + config));
        EXPECT_TRUE(harness::eventually([] { return harness::udp_port_bound(5070); }, 10000ms)) << "kamailio did not bind";
        return p;
    }

    // The veth pair of far ends such as baresip: 10.9.0.1 is the proxy's
    // side, 10.9.0.2 the far end's.
    static bool far_end_link()
    {
        // The commands are chained with &&, so the first that fails stops the rest. Both ends stay
        // in the namespace of the test.
        return harness::sh("ip link add b0 type veth peer name b1 && ip addr add 10.9.0.1/24 dev b0 && "
                           "ip addr add 10.9.0.2/24 dev b1 && ip link set b0 up && ip link set b1 up");
    }

    // The file is named by the port alone. A test that starts a second sipp on the same port
    // removes the old log first, so that messages() gives only the later exchange.
    std::string log(int port) const { return root.at("/tmp/sipp" + std::to_string(port) + ".msg"); }
    std::string err(int port) const { return root.at("/tmp/sipp" + std::to_string(port) + ".err"); }
    std::vector<sipcheck::logged> messages(int port) const { return sipcheck::read_sipp_log(log(port)); }

    // Every message voipd sent reads back through libosip2 and tshark.
    void expect_well_formed(const std::vector<std::string> &sent)
    {
        // An empty list would pass every check below without having shown anything.
        ASSERT_FALSE(sent.empty());
        for (const std::string &m : sent)
            EXPECT_EQ(sipcheck::osip_problem(m), "");
        EXPECT_EQ(sipcheck::tshark_problems(sent, root.at("/tmp")), "");
    }

    std::string voipd_log() const { return root.read_file("/tmp/log/voipd.test.log"); }

    // Declared before the sockets, so it is built before them and destroyed after them: their
    // paths lie inside this root.
    harness::Root root;
    std::optional<UnixPeer> ui, vgw;
};

TEST_F(Registration, ChallengeAnsweredThenRefreshedAtHalfTheGrant)
{
    harness::Process reg = registrar("registrar_auth.xml", 5070);
    std::vector<std::string> args = kAccount;
    args.insert(args.end(), {"-p", "secret"});
    harness::Process phone = voipd(args);
    // The log is read only after sipp has ended, when the whole exchange is in it.
    ASSERT_EQ(reg.wait(15000ms), 0) << "sipp scenario did not complete";
    auto log = messages(5070);
    auto sent = sipcheck::sent_by_peer(log);
    ASSERT_GE(sent.size(), 3u);

    // REGISTER, 401, REGISTER with credentials (same Call-ID and From tag,
    // CSeq + 1), 200 granting 60 s, refresh.
    EXPECT_EQ(start_line(sent[0]), "REGISTER sip:127.0.0.1:5070 SIP/2.0");
    // The numbering starts at 2 here, so the answer to the challenge has 3 and the refresh 4.
    EXPECT_EQ(header(sent[0], "CSeq"), "2 REGISTER");
    EXPECT_EQ(header(sent[0], "Authorization"), "");
    EXPECT_EQ(header(sent[0], "To"), "\"Desk\" <sip:1001@127.0.0.1>");
    EXPECT_EQ(header(sent[0], "Contact"), "<sip:1001@127.0.0.1:5060>;expires=300");
    EXPECT_EQ(header(sent[0], "Expires"), "300");
    EXPECT_EQ(header(sent[0], "Max-Forwards"), "30");
    EXPECT_EQ(header(sent[0], "User-Agent"), "ZOQ SIP");
    EXPECT_EQ(start_line(sent[1]), "REGISTER sip:127.0.0.1:5070 SIP/2.0");
    // A registrar orders REGISTERs by CSeq within one Call-ID, so the repeat with credentials
    // keeps the Call-ID and raises the number.
    EXPECT_EQ(header(sent[1], "Call-ID"), header(sent[0], "Call-ID"));
    EXPECT_EQ(param(header(sent[1], "From"), "tag"), param(header(sent[0], "From"), "tag"));
    EXPECT_EQ(header(sent[1], "CSeq"), "3 REGISTER");
    std::string auth = header(sent[1], "Authorization");
    EXPECT_NE(auth.find("Digest "), std::string::npos);
    EXPECT_NE(auth.find("uri=\"sip:127.0.0.1:5070\""), std::string::npos);
    EXPECT_NE(auth.find("nc=00000001"), std::string::npos);
    EXPECT_EQ(header(sent[2], "CSeq"), "4 REGISTER");
    EXPECT_EQ(header(sent[2], "Call-ID"), header(sent[0], "Call-ID"));
    // The refresh asks for the 60 s that were granted, no longer for the 300 of the first
    // REGISTER.
    EXPECT_EQ(header(sent[2], "Expires"), "60");
    // The count rises because the same nonce is used a second time. Credentials merely copied from
    // the earlier REGISTER would still say 00000001.
    EXPECT_NE(header(sent[2], "Authorization").find("nc=00000002"), std::string::npos)
        << "credentials of a refresh are computed afresh";

    int oks = 0, forbidden = 0;
    double granted_at = 0, refreshed_at = 0;
    for (const auto &m : log) {
        // The increment comes last in the condition, so it counts only 200s, and the time is taken
        // from the first of them, the grant that the refresh is measured from.
        if (!m.received && start_line(m.text).rfind("SIP/2.0 200", 0) == 0 && ++oks == 1)
            granted_at = m.time;
        if (!m.received && start_line(m.text).rfind("SIP/2.0 403", 0) == 0)
            forbidden++;
        if (m.received && header(m.text, "CSeq") == "4 REGISTER")
            refreshed_at = m.time;
    }
    EXPECT_EQ(oks, 2) << "sipp's verifyauth accepted both credentials";
    EXPECT_EQ(forbidden, 0);
    // half of 60 s on a clock running 20 times faster: 1.5 s
    EXPECT_NEAR(refreshed_at - granted_at, 1.5, 0.5);

    // The text comes once for each successful REGISTER, so the second one belongs to the refresh.
    EXPECT_TRUE(harness::eventually([&] { return ui->got("SVRD0", 2); }, 3000ms));
    EXPECT_EQ(ui->texts().front(), "RSIP");
    expect_well_formed(sent);
    // Neither the password nor the digest made from it may get into the log, although the messages
    // themselves are logged.
    std::string out = voipd_log();
    EXPECT_EQ(out.find("secret"), std::string::npos);
    EXPECT_EQ(out.find("response="), std::string::npos);
    EXPECT_EQ(out.find("Digest username"), std::string::npos);
}

TEST_F(Registration, WrongPasswordRetriesArePaced)
{
    harness::Process reg = registrar("registrar_reject.xml", 5070);
    std::vector<std::string> args = kAccount;
    args.insert(args.end(), {"-p", "wrong"});
    // Ten times real speed: the waits of 4 s and 10 s take 0.4 s and 1 s here, and the gaps below
    // are multiplied by 10 to get back to clock seconds.
    harness::Process phone = voipd(args, "10");
    ASSERT_EQ(reg.wait(20000ms), 0);
    auto log = messages(5070);
    // gap between each 401 and the REGISTER that answers it, in clock s
    std::vector<double> gaps;
    // Negative while no 401 is waiting for its answer. Only the first message after a 401 closes
    // the gap, so a repeat of it adds no second value. A 401 at 12.0 and a REGISTER at 12.4 give
    // (12.4 - 12.0) * 10, a gap of 4 s.
    double last_401 = -1;
    for (const auto &m : log) {
        if (!m.received && start_line(m.text).rfind("SIP/2.0 401", 0) == 0)
            last_401 = m.time;
        else if (m.received && last_401 >= 0) {
            gaps.push_back((m.time - last_401) * 10);
            last_401 = -1;
        }
    }
    // Seven gaps are the fewest that show all three stages: one at once, four at about 4 s, and at
    // least two at about 10 s.
    ASSERT_GE(gaps.size(), 7u);
    EXPECT_LT(gaps[0], 1.0) << "the first answer to a challenge goes at once";
    for (int i = 1; i <= 4; i++)
        EXPECT_NEAR(gaps[i], 4.0, 1.5) << "retry " << i;
    for (size_t i = 5; i < gaps.size(); i++)
        EXPECT_NEAR(gaps[i], 10.0, 2.5) << "retry " << i;
    expect_well_formed(sipcheck::sent_by_peer(log));
}

TEST_F(Registration, DateOfTheRegistrarsAnswerSetsTheClock)
{
    harness::Process reg = registrar("registrar_plain.xml", 5070);
    harness::Process phone = voipd({"-s", "127.0.0.1:5070", "-u", "1001", "--update-systime"});
    // The end of sipp shows only that the answer went out; voipd still has to act on it, so the
    // platform's log is polled afterwards.
    ASSERT_EQ(reg.wait(10000ms), 0);
    // 1994-11-06 08:49:37 UTC, set through the platform layer (recorded
    // under a root, never carried out)
    EXPECT_TRUE(harness::eventually(
        [&] { return root.read_file("/var/log/platform.log").find("settimeofday 784111777 0") != std::string::npos; },
        3000ms));
}

TEST_F(Registration, TooBriefIsAnsweredWithTheLargerExpiry)
{
    harness::Process reg = registrar("registrar_423.xml", 5070);
    harness::Process phone = voipd({"-s", "127.0.0.1:5070", "-u", "1001", "-e", "60"});
    ASSERT_EQ(reg.wait(10000ms), 0);
    auto sent = sipcheck::sent_by_peer(messages(5070));
    // Exactly two: the larger expiry is accepted, and the 423 sets off no further REGISTER.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(header(sent[0], "Expires"), "60");
    EXPECT_EQ(header(sent[1], "Expires"), "1800");
    // The new expiry must stand in the Contact as well as in the Expires header; a registrar goes
    // by the Contact's own parameter first.
    EXPECT_EQ(header(sent[1], "Contact"), "<sip:1001@127.0.0.1:5060>;expires=1800");
    EXPECT_EQ(header(sent[1], "Call-ID"), header(sent[0], "Call-ID"));
    EXPECT_TRUE(harness::eventually([&] { return ui->got("SVRD0"); }, 3000ms));
    expect_well_formed(sent);
}

TEST_F(Registration, BackupServerTakesOverWhenTheFirstStopsAnswering)
{
    // Accounts from the store: the same number at two servers.
    harness::StoreStub store(root, {
                                       {"NON_INVITE_TS_EXP", "2"},
                                       {"SIP_GROUP_NUM", "1"},
                                       {"SIP_CONTACT0_GROUP", "0"},
                                       {"SIP_CONTACT0_DIAL_DIGITS", "1001"},
                                       {"SIP_CONTACT0_SERVER", "127.0.0.1:5070"},
                                       {"SIP_CONTACT1_GROUP", "0"},
                                       {"SIP_CONTACT1_DIAL_DIGITS", "1001"},
                                       {"SIP_CONTACT1_SERVER", "127.0.0.1:5080"},
                                   });
    // Both servers listen before voipd starts. The silence of the first one then comes from its
    // having ended, and the backup is ready whenever voipd turns to it.
    harness::Process first = registrar("registrar_plain.xml", 5070);
    harness::Process backup = registrar("registrar_plain.xml", 5080);
    // Clock at the default 20: half of the 60 s granted is over after 1.5 s, when the refresh goes
    // to a port nobody listens on any more.
    harness::Process phone = voipd({"--syscfg", "--backup_svr"});
    // The first grants 60 s and then stops; its refresh goes unanswered.
    ASSERT_EQ(first.wait(5000ms), 0);
    // The longer limit covers the wait for the refresh and the time until it is given up.
    ASSERT_EQ(backup.wait(15000ms), 0) << "the backup server got no REGISTER";
    auto at_backup = sipcheck::sent_by_peer(messages(5080));
    ASSERT_EQ(at_backup.size(), 1u);
    EXPECT_EQ(start_line(at_backup[0]), "REGISTER sip:127.0.0.1:5080 SIP/2.0");
    EXPECT_EQ(header(at_backup[0], "To"), "<sip:1001@127.0.0.1>");
    // The digit tells the accounts apart: 0 is the one at the first server, 1 the one at the
    // backup.
    EXPECT_TRUE(harness::eventually([&] { return ui->got("SVRD0") && ui->got("SVRD1"); }, 3000ms));
    auto at_first = sipcheck::sent_by_peer(messages(5070));
    at_first.insert(at_first.end(), at_backup.begin(), at_backup.end());
    expect_well_formed(at_first);
}

TEST_F(Registration, LogoutUnregistersAndLoginRegistersAgain)
{
    harness::Process reg = registrar("registrar_logout.xml", 5070);
    harness::Process phone = voipd({"-s", "127.0.0.1:5070", "-u", "1001"});
    ASSERT_TRUE(harness::eventually([&] { return ui->got("SVRD0"); }, 5000ms));
    // Only the line's own front end is heard: once voipd has read the
    // stranger's datagram, nothing has come of it.
    UnixPeer stranger(root.at("/tmp/stranger"));
    // The same text that the front end sends below, from a socket with another path, so the sender
    // alone makes the difference.
    stranger.send_to(root.at("/tmp/.phonectl_cli0"), ":logout\n");
    ASSERT_TRUE(harness::eventually(
        [&] { return voipd_log().find("ui command from a stranger dropped") != std::string::npos; }, 5000ms));
    EXPECT_FALSE(ui->got("logout"));
    ui->send_to(root.at("/tmp/.phonectl_cli0"), ":logout\n");
    ASSERT_TRUE(harness::eventually([&] { return ui->got("logout"); }, 5000ms));
    // One only: had the stranger's command been kept and carried out later, there would be two.
    EXPECT_EQ(ui->count("logout"), 1);
    ui->send_to(root.at("/tmp/.phonectl_cli0"), ":login\n");
    // The scenario ends with the REGISTER that the login causes, so its end shows that all three
    // have arrived.
    ASSERT_EQ(reg.wait(10000ms), 0);
    EXPECT_TRUE(harness::eventually([&] { return ui->got("login") && ui->got("SVRD0", 2); }, 3000ms));
    auto sent = sipcheck::sent_by_peer(messages(5070));
    ASSERT_EQ(sent.size(), 3u);
    // An expiry of 0 removes this one Contact. It goes out under the next CSeq, as part of the
    // same series of REGISTERs.
    EXPECT_EQ(header(sent[1], "Contact"), "<sip:1001@127.0.0.1:5060>;expires=0");
    EXPECT_EQ(header(sent[1], "Expires"), "0");
    EXPECT_EQ(header(sent[1], "CSeq"), "3 REGISTER");
    // The login asks for the full time again; the 0 of the removal must not stay behind as the
    // account's expiry.
    EXPECT_EQ(header(sent[2], "Expires"), "300");
    expect_well_formed(sent);
}

TEST_F(Registration, UnregistrationWithoutAnswerTellsTheLinesLogout)
{
    // The store shortens the wait for an answer, so that the removal is given up within the limit
    // of this test.
    harness::StoreStub store(root, {{"NON_INVITE_TS_EXP", "2"}});
    harness::Process reg = registrar("registrar_plain.xml", 5070);
    harness::Process phone = voipd({"-s", "127.0.0.1:5070", "-u", "1001"});
    ASSERT_TRUE(harness::eventually([&] { return ui->got("SVRD0"); }, 5000ms));
    // The registrar must have ended before the logout is sent; otherwise it might still answer,
    // and the confirmed case would be tested instead.
    ASSERT_EQ(reg.wait(3000ms), 0);
    // the registrar is gone: the removal goes unanswered
    ui->send_to(root.at("/tmp/.phonectl_cli0"), ":logout\n");
    EXPECT_TRUE(harness::eventually([&] { return ui->got("LOGOUT"); }, 6000ms));
    // The front end can tell the two outcomes apart by case: "logout" follows an answered removal,
    // "LOGOUT" one that was given up.
    EXPECT_FALSE(ui->got("logout"));
}

TEST_F(Registration, EachNumberOfAnAccountRegistersOnItsOwn)
{
    // Each number registers under its own Call-ID, which sipp counts as a call of its own, so two
    // are needed before it ends.
    harness::Process reg = registrar("registrar_plain.xml", 5070, {"-m", "2"});
    harness::Process phone = voipd({"-s", "127.0.0.1:5070", "--u1", "1001", "--u2", "1002", "--mul-num"});
    ASSERT_EQ(reg.wait(10000ms), 0);
    EXPECT_TRUE(harness::eventually([&] { return ui->got("SVRD2") && ui->got("SVRD3"); }, 3000ms));
    auto texts = ui->texts();
    // Gives the place of a text, or the length of the list when it is missing. If RSIP2 never
    // came, its place is the length, which is not below that of SVRD2, and the check fails as it
    // should.
    auto at = [&](const std::string &t) { return std::find(texts.begin(), texts.end(), t) - texts.begin(); };
    EXPECT_LT(at("RSIP2"), at("SVRD2"));
    EXPECT_LT(at("RSIP3"), at("SVRD3"));
    auto sent = sipcheck::sent_by_peer(messages(5070));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(header(sent[0], "Call-ID"), header(sent[1], "Call-ID")) << "each number has its own Call-ID";
    // The order is fixed too: the first number registers before the second.
    EXPECT_EQ(header(sent[0], "To"), "<sip:1001@127.0.0.1>");
    EXPECT_EQ(header(sent[1], "To"), "<sip:1002@127.0.0.1>");
    expect_well_formed(sent);
}

TEST_F(Registration, OptionsAndCrLfKeepAlivesAtTheirIntervals)
{
    harness::Process reg = registrar("registrar_options.xml", 5070);
    // clock 50 times faster: OPTIONS every 90 s -> 1.8 s, idle check every
    // 10 s -> 0.2 s
    harness::Process phone = voipd({"-s", "127.0.0.1:5070", "-u", "1001", "--reg-mode", "1"}, "50");
    ASSERT_EQ(reg.wait(15000ms), 0);
    // voipd is stopped before the logs are read, so that no further keep-alive is written
    // meanwhile.
    phone.stop();
    std::vector<double> options;
    auto log = messages(5070);
    for (const auto &m : log)
        if (m.received && start_line(m.text).rfind("OPTIONS ", 0) == 0)
            options.push_back(m.time);
    ASSERT_EQ(options.size(), 2u);
    EXPECT_NEAR(options[1] - options[0], 1.8, 0.5);
    auto sent = sipcheck::sent_by_peer(log);
    auto opt = std::find_if(sent.begin(), sent.end(), [](auto &m) { return m.rfind("OPTIONS ", 0) == 0; });
    ASSERT_NE(opt, sent.end());
    EXPECT_EQ(start_line(*opt), "OPTIONS sip:1001@127.0.0.1:5070 SIP/2.0");
    // The OPTIONS goes out under the Call-ID of the registration, not under a new one.
    EXPECT_EQ(header(*opt, "Call-ID"), header(sent[0], "Call-ID"));

    // A bare CR LF is no SIP message, so sipp notes it in its error file and not in the message
    // log; the times have to come from there.
    std::vector<double> crlf = error_times(err(5070), "non SIP message discarded");
    ASSERT_GE(crlf.size(), 3u);
    for (size_t i = 1; i < crlf.size(); i++) {
        double gap = crlf[i] - crlf[i - 1];
        // The lower limit lies a little below the idle check's 0.2 s, the upper one a little above
        // the 1.8 s between two OPTIONS.
        EXPECT_GE(gap, 0.15) << "keep-alive " << i;
        EXPECT_LE(gap, 1.9) << "keep-alive " << i;
    }
    expect_well_formed(sent);
}

// Resident memory of a process in kB, 0 when it is gone.
long rss_kb(pid_t pid)
{
    // The file can't be opened once the process is gone; the loop then reads nothing and 0 is
    // returned. "VmRSS:" has six characters, and atol skips the blanks behind it and stops before
    // "kB".
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

// 2,000 OPTIONS a second for 10 s from one source, which nobody answers:
// voipd's memory stays bounded, its registration is refreshed throughout
// and an INVITE from another source still gets its transaction.
TEST_F(Registration, OptionsFloodLeavesMemoryRegistrationAndCallsAlone)
{
    harness::Process reg = registrar("registrar_refresh.xml", 5070);
    // Under AddressSanitizer freed memory is held back in a quarantine
    // that would count as resident: it is kept small, and the growth over
    // the figure before the flood is what is bounded there.
    std::vector<std::string> env;
#if defined(__SANITIZE_ADDRESS__)
    // Options already set are kept and these two are added behind them, where they win over an
    // earlier setting of the same name.
    const char *asan = getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                  ":quarantine_size_mb=1:thread_local_quarantine_size_kb=64");
    const bool sanitized = true;
#else
    const bool sanitized = false;
#endif
    // At real speed and with an expiry of only 4 s, several refreshes fall into the ten seconds of
    // the flood. Were they pushed out by the OPTIONS, the registration would lapse while the test
    // is running.
    harness::Process phone = voipd({"-s", "127.0.0.1:5070", "-u", "1001", "-e", "4"}, "1", env);
    ASSERT_TRUE(harness::eventually([&] { return ui->got("SVRD0"); }, 5000ms));
    // Both are taken before the flood: the memory as the base of the growth, and the number of
    // RSIP texts because one more would mean that the registration was begun again.
    long before = rss_kb(phone.pid());
    int registering = ui->count("RSIP");
    // 20000 calls at 2000 a second make 10 s. As nobody answers, the calls can't complete and sipp
    // runs into its own time limit; its exit status therefore says nothing and isn't checked.
    harness::Process flood = root.start({"/usr/bin/sipp", "127.0.0.1:5060", "-sf", scenario("flood_options.xml"),
                                         "-i", "127.0.0.1", "-p", "5090", "-r", "2000", "-m", "20000", "-max_socket", "16",
                                         "-timeout", "20s", "-nostdin", "-trace_err", "-error_file",
                                         root.at("/tmp/flood.err")},
                                        {}, "sipp-flood");
    // Half-way through, a call from a third source.
    std::this_thread::sleep_for(5000ms);
    // A plain socket sends a single INVITE and never repeats it. It is bound to 5080, so that
    // voipd sees another source than the flood's 5090.
    int caller = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(5080);
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(caller, reinterpret_cast<sockaddr *>(&from), sizeof from), 0);
    std::string invite =
        "INVITE sip:1001@127.0.0.1:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5080;branch=z9hG4bK-call-in-flood\r\n"
        "Max-Forwards: 70\r\nFrom: <sip:3001@127.0.0.1>;tag=caller\r\nTo: <sip:1001@127.0.0.1>\r\n"
        "Call-ID: call-in-flood@127.0.0.1\r\nCSeq: 1 INVITE\r\nContact: <sip:3001@127.0.0.1:5080>\r\n"
        "Content-Length: 0\r\n\r\n";
    // Same family and address as the sender; only the port differs.
    sockaddr_in to = from;
    to.sin_port = htons(5060);
    sendto(caller, invite.data(), invite.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    long peak = before;
    // Keeps the highest value seen. The wait for the flood below calls it about every 50 ms, so a
    // short peak is caught as well.
    auto sample = [&] { peak = std::max(peak, rss_kb(phone.pid())); };
    bool flood_done = harness::eventually(
        [&] {
            sample();
            // -1 stands for still running. Any exit status ends the wait.
            return flood.wait(50ms) != -1;
        },
        30000ms);
    close(caller);
    ASSERT_TRUE(flood_done) << "sipp did not end its flood";
    // Once more after the end, for growth since the last poll.
    sample();
    ASSERT_EQ(reg.wait(10000ms), 0) << "a refresh went unanswered";
    std::string log = voipd_log();
    printf("OPTIONS flood: voipd resident %ld kB before, peak %ld kB (%s build), %zu refreshes answered\n", before,
           peak, sanitized ? "sanitized" : "plain", sipcheck::sent_by_peer(messages(5070)).size());
    // The last such line carries the latest figures. For printing it is cut out whole, from behind
    // the newline before it to the newline after it; without a newline before it, npos + 1 wraps
    // to 0, the start of the log.
    size_t dropped = log.rfind("requests dropped: too many open transactions");
    printf("OPTIONS flood: last drop line: %s\n",
           dropped == std::string::npos ? "(none)" : log.substr(log.rfind('\n', dropped) + 1,
                                                                 log.find('\n', dropped) - log.rfind('\n', dropped) - 1)
                                                          .c_str());
    // The figures are in kB, so the limits are 28 MB of growth under the sanitizer, whose own
    // memory makes a total meaningless, and 32 MB in all for a plain build.
    if (sanitized)
        EXPECT_LT(peak - before, 28 * 1024) << "growth over the " << before << " kB before the flood";
    else
        EXPECT_LT(peak, 32 * 1024);
    EXPECT_NE(dropped, std::string::npos) << "the flooding source was bounded";
    EXPECT_EQ(log.find("register timedout"), std::string::npos);
    // Equal to the count before the flood: a refresh brings SVRD0 again but no RSIP, which comes
    // only when a registration is begun.
    EXPECT_EQ(ui->count("RSIP"), registering) << "registration was never lost";
    EXPECT_GE(ui->count("SVRD0"), 6);
    // The INVITE reached the SIP stack: a server transaction was made.
    size_t at = log.find("Call-ID: call-in-flood@127.0.0.1");
    ASSERT_NE(at, std::string::npos) << "the INVITE was not read";
    // The search is limited to what was logged between the INVITE and the next message received.
    // Without that limit, the transaction of some OPTIONS of the flood would pass for the
    // INVITE's.
    size_t next = log.find("Receive a Message:", at);
    std::string after_invite = log.substr(at, next == std::string::npos ? std::string::npos : next - at);
    EXPECT_NE(after_invite.find("new transaction!"), std::string::npos) << after_invite;
}

// voipd as the phone runs it: started by supd with the shipped service
// section, its accounts read from supd's store. The stand-in front end
// takes phonectl's place, so the section goes without the services it
// waits for (the network, which waits for phonectl).
class SupervisedRegistration : public Registration {
protected:
    SupervisedRegistration() : Registration(true) {}
    // The root's defaults give line 0 the front end's own socket.
    void SetUp() override
    {
        Registration::SetUp();
        // Replaces the socket that the base class made: the old peer is destroyed, and a new one
        // takes the path without the line's digit.
        ui.emplace(root.at("/tmp/.phonectl"));
        std::ifstream shipped(harness::source_path("rootfs/etc/svc.conf"));
        std::string line, section;
        bool in_voipd = false;
        while (std::getline(shipped, line)) {
            // Each "service" line switches the copying on or off, so just the lines from "service
            // voipd" up to the next service are taken, without those that begin with "depends".
            if (line.rfind("service ", 0) == 0)
                in_voipd = line == "service voipd";
            if (in_voipd && line.rfind("depends ", 0) != 0)
                section += line + "\n";
        }
        // If the shipped file had no such section, supd would be given an empty configuration, and
        // the test would fail much later with a timeout that explains nothing.
        ASSERT_NE(section.find("exec voipd"), std::string::npos);
        root.write_file("/etc/svc.conf", section);
    }
};

TEST_F(SupervisedRegistration, StoreAccountRegistersWhenSupdStartsVoipd)
{
    harness::Process reg = registrar("registrar_auth.xml", 5070);
    // The clock factor is given to supd, which starts voipd; the test never starts voipd itself.
    harness::Process supd = root.start({"supd"}, {"PHONE_CLOCK_SCALE=20"});
    ASSERT_TRUE(root.wait_for("/tmp/.syscfg-server"));
    // setsyscfg runs in this process, which has to look for the store's socket inside the test's
    // root. The variable alone isn't enough: the reload makes the library take it up.
    setenv("PHONE_ROOT", root.path().c_str(), 1);
    phone_root_reload();
    // The account must be in the store before the start command goes out, as voipd reads it from
    // there and gets no account on its command line.
    for (auto [name, value] : std::vector<std::pair<const char *, const char *>>{
             {"SIP_CONTACT0_GROUP", "0"},
             {"SIP_CONTACT0_DIAL_DIGITS", "1001"},
             {"SIP_CONTACT0_DISPLAY_NAME", "Desk"},
             {"SIP_CONTACT0_LOGIN", "1001"},
             {"SIP_CONTACT0_PASSWD", "secret"},
             {"SIP_CONTACT0_SERVER", "127.0.0.1:5070"}})
        ASSERT_EQ(setsyscfg(name, value), 0) << name;
    ASSERT_TRUE(root.wait_for("/tmp/svcctl"));
    {
        // Opening a FIFO that has no reader fails at once with O_NONBLOCK, and the check on fd
        // reports it; without the flag the test would hang here.
        int fd = open(root.at("/tmp/svcctl").c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        std::string start = "start voipd\n";
        ASSERT_EQ(write(fd, start.data(), start.size()), ssize_t(start.size()));
        close(fd);
    }
    ASSERT_EQ(reg.wait(15000ms), 0) << "sipp scenario did not complete";
    // Taken back so that later tests in the same process don't work on the root of this one.
    unsetenv("PHONE_ROOT");
    phone_root_reload();
    auto sent = sipcheck::sent_by_peer(messages(5070));
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(header(sent[0], "To"), "\"Desk\" <sip:1001@127.0.0.1>");
    EXPECT_EQ(header(sent[1], "Call-ID"), header(sent[0], "Call-ID"));
    EXPECT_EQ(header(sent[1], "CSeq"), "3 REGISTER");
    EXPECT_NE(header(sent[1], "Authorization").find("username=\"1001\""), std::string::npos);
    EXPECT_EQ(header(sent[2], "CSeq"), "4 REGISTER");
    EXPECT_TRUE(harness::eventually([&] { return ui->got("SVRD0"); }, 3000ms));
    expect_well_formed(sent);
    // voipd's log, which supd collects, shows no password and no digest
    std::string log = root.read_file("/tmp/log/supd.test.log");
    // This check gives the next two their worth: the log really holds voipd's messages, so a
    // password in them would be found.
    EXPECT_NE(log.find("REGISTER sip:127.0.0.1:5070"), std::string::npos) << "voipd's log is in supd's";
    EXPECT_EQ(log.find("secret"), std::string::npos);
    EXPECT_EQ(log.find("response="), std::string::npos);
}

} // namespace

// Dialling from the front end: with the account registered the lift gives
// the dial tone; while the registrar refuses it, the lift is refused and a
// dialled number shows NOT REGISTERED with nothing sent to the network.
TEST_F(Registration, DiallingNeedsARegisteredAccount)
{
    // Gives the texts that came after the last occurrence of `text`. The base of a reverse
    // iterator is the element behind the one found: with {"RSIP", "SVRD0", "dial", "dl"},
    // after("SVRD0") gives {"dial", "dl"}. A text that never came gives an empty list.
    auto after = [&](const std::string &text) {
        const std::vector<std::string> &all = ui->texts();
        auto at = std::find(all.rbegin(), all.rend(), text);
        return at == all.rend() ? std::vector<std::string>{} : std::vector<std::string>(at.base(), all.end());
    };
    {
        // The inner block ends the first registrar and phone before the second phone starts, since
        // both phones use port 5060 and the same command socket.
        harness::Process reg = registrar("registrar_plain.xml", 5070);
        harness::Process phone = voipd(kAccount);
        ASSERT_TRUE(harness::eventually([&] { return ui->got("SVRD0"); }, 5000ms));
        // In these tests "hd" lifts the handset and "hu" hangs up.
        ui->send_to(root.at("/tmp/.phonectl_cli0"), "hd\n");
        ASSERT_TRUE(harness::eventually([&] { return ui->got("dl"); }, 5000ms));
        EXPECT_EQ(after("SVRD0"), (std::vector<std::string>{"dial", "dl"}));
        ui->send_to(root.at("/tmp/.phonectl_cli0"), "hu\n");
        ASSERT_TRUE(harness::eventually([&] { return ui->got("idle"); }, 5000ms));
        EXPECT_EQ(after("dl").at(0), "ss");
    }
    // The texts of the first phone are still in the list. The second one is known to have begun
    // only when there is one RSIP more than now.
    int opened = ui->count("RSIP");
    // Another port than above, so that its message log holds nothing of the first phone.
    harness::Process reg = registrar("registrar_reject.xml", 5071);
    harness::Process phone = voipd({"-s", "127.0.0.1:5071", "-u", "1001", "-l", "1001", "-p", "wrong"});
    ASSERT_TRUE(harness::eventually([&] { return ui->got("RSIP", opened + 1); }, 5000ms));
    ui->send_to(root.at("/tmp/.phonectl_cli0"), "hd\n");
    ASSERT_TRUE(harness::eventually([&] { return ui->got("bz"); }, 5000ms));
    EXPECT_EQ(after("RSIP"), (std::vector<std::string>{"idle", "bz"}));
    ui->send_to(root.at("/tmp/.phonectl_cli0"), "1002\n");
    ASSERT_TRUE(harness::eventually([&] { return ui->got("display NOT REGISTERED"); }, 5000ms));
    // The lift brought the first busy tone; dialling without an account brings the second.
    EXPECT_TRUE(harness::eventually([&] { return ui->got("bz", 2); }, 2000ms));
    EXPECT_NE(voipd_log().find("Alias not found!"), std::string::npos);
    // REGISTERs are expected in this log; only a call attempt would be wrong.
    for (const sipcheck::logged &m : messages(5071))
        EXPECT_EQ(m.text.find("INVITE sip:"), std::string::npos) << m.text;
}

// A call placed from the front end through Kamailio as registrar and
// proxy to sipp as the far end: the challenged INVITE is sent again with
// credentials, the far end rings and answers, the answer is acknowledged
// and the channel set from it, and the hang-up ends the call with BYE and
// its call record.
TEST_F(Registration, CallPlacedThroughTheProxyConnectsAndHangsUp)
{
    // The plain peer holds the path of vgw0, which the stub needs for itself, so it has to go
    // first.
    vgw.reset();
    harness::VgwStub media(root.at("/tmp/vgw0"));
    harness::Process proxy = kamailio("kamailio_call_out.cfg");
    ASSERT_TRUE(proxy.running());
    harness::Process far_end = registrar("far_end_answers.xml", 5080);
    std::vector<std::string> args = kAccount;
    args.insert(args.end(), {"-p", "secret", "--obddtmf", "1"});
    harness::Process phone = voipd(args, "1");
    ASSERT_TRUE(harness::eventually([&] { return ui->got("SVRD0"); }, 5000ms));
    ASSERT_TRUE(harness::eventually([&] { return voipd_log().find("vgw device 0") != std::string::npos; }, 5000ms));
    // The stub may have had such requests before any call, so they are counted here and the call
    // has to add to them.
    size_t opens_before = media.requests(3).size();
    std::string cli = root.at("/tmp/.phonectl_cli0");
    ui->send_to(cli, "hd\n");
    ASSERT_TRUE(harness::eventually([&] { return ui->got("dl"); }, 5000ms));
    ui->send_to(cli, "1002 \n");
    ASSERT_TRUE(harness::eventually([&] { return ui->got("CONNECTED"); }, 10000ms)) << voipd_log();
    ui->send_to(cli, "hu\n");
    ASSERT_EQ(far_end.wait(10000ms), 0) << "sipp scenario did not complete";
    ASSERT_TRUE(harness::eventually([&] { return ui->got("idle"); }, 5000ms));

    // The wanted texts must come in this order, but others may stand between them: the index moves
    // on only when the next wanted text is met. "ss" is listed twice and so needs two occurrences.
    std::vector<std::string> want = {"dial", "dl", "ss", "display CONNECTING 1002", "wt", "ss", "callstate 1002,,0",
                                     "CONNECTED", "idle"};
    const std::vector<std::string> &all = ui->texts();
    size_t at = 0;
    for (const std::string &t : all)
        if (at < want.size() && t == want[at])
            at++;
    EXPECT_EQ(at, want.size()) << "texts out of order";
    // The call record isn't in the list above because its place relative to "idle" isn't fixed
    // here; it is awaited by itself.
    EXPECT_TRUE(harness::eventually([&] {
        const std::vector<std::string> &now = ui->texts();
        return std::any_of(now.begin(), now.end(), [](const std::string &t) { return t.rfind("CDR O 1002 \"\" ", 0) == 0; });
    }, 2000ms));

    std::string registrar_log = root.read_file("/tmp/log/kamailio.test.log");
    // The far end can't show the challenge, which the proxy deals with, so the two INVITEs are
    // looked for in the proxy's log.
    EXPECT_NE(registrar_log.find("INVITE sip:1002@127.0.0.1:5070;transport=udp challenged"), std::string::npos);
    EXPECT_NE(registrar_log.find("INVITE sip:1002@127.0.0.1:5070;transport=udp accepted"), std::string::npos);

    auto sent = sipcheck::sent_by_peer(messages(5080));
    std::vector<std::string> invites, acks, byes;
    for (const std::string &m : sent) {
        std::string first = start_line(m);
        if (first.rfind("INVITE ", 0) == 0)
            invites.push_back(m);
        else if (first.rfind("ACK ", 0) == 0)
            acks.push_back(m);
        else if (first.rfind("BYE ", 0) == 0)
            byes.push_back(m);
    }
    // One INVITE only: the first was challenged by the proxy and never passed on.
    ASSERT_EQ(invites.size(), 1u);
    ASSERT_EQ(acks.size(), 1u);
    ASSERT_EQ(byes.size(), 1u);
    EXPECT_EQ(start_line(invites[0]), "INVITE sip:1002@127.0.0.1:5070;transport=udp SIP/2.0");
    // The repeat after the challenge: the next CSeq.
    EXPECT_EQ(header(invites[0], "CSeq"), "3 INVITE");
    EXPECT_EQ(header(invites[0], "Max-Forwards"), "29") << "30 from the phone, one hop";
    EXPECT_NE(header(invites[0], "User-Agent"), "");
    EXPECT_NE(invites[0].find("m=audio "), std::string::npos);
    // The telephone-event type stands last in the m= line, so the line's end is part of the
    // search; "101" alone could turn up elsewhere.
    EXPECT_NE(invites[0].find(" 101\r\n"), std::string::npos) << invites[0];
    EXPECT_NE(invites[0].find("a=fmtp:101 0-15"), std::string::npos);
    // The ACK of the 200 carries the far end's To tag and the INVITE's CSeq.
    EXPECT_NE(header(acks[0], "To").find("tag="), std::string::npos);
    // The ACK of a 200 takes over the number of the INVITE it acknowledges and changes only the
    // method.
    EXPECT_EQ(header(acks[0], "CSeq"), "3 ACK");
    EXPECT_EQ(header(acks[0], "Call-ID"), header(invites[0], "Call-ID"));
    // The channel was opened for the call, then set from the answer and
    // enabled.
    EXPECT_GT(media.requests(3).size(), opens_before);
    EXPECT_FALSE(media.requests(5).empty());
    EXPECT_FALSE(media.requests(7).empty());
}

// baresip registered as 1002 at the record-routing proxy answers the
// phone's calls through its command link: the first the phone hangs up,
// the second baresip does; both BYEs follow the route set.
TEST_F(Registration, BaresipAnswersThroughTheProxyAndEitherSideHangsUp)
{
    vgw.reset();
    harness::VgwStub media(root.at("/tmp/vgw0"));
    ASSERT_TRUE(far_end_link());
    harness::Process proxy = kamailio("kamailio_proxy.cfg");
    ASSERT_TRUE(proxy.running());
    // Both logs are read afresh at each use, so a message printed on failure shows their latest
    // state.
    auto proxy_log = [&] { return root.read_file("/tmp/log/kamailio.test.log"); };
    auto bob_log = [&] { return root.read_file("/tmp/log/baresip.test.log"); };
    root.write_file("/tmp/baresip/config", vt::read_file(harness::source_path("voipd/tests/data/baresip/config")));
    root.write_file("/tmp/baresip/accounts",
                    vt::read_file(harness::source_path("voipd/tests/data/baresip/accounts_1002")));
    harness::Process far = root.start({"/usr/bin/baresip", "-f", root.at("/tmp/baresip")}, {}, "baresip");
    BaresipControl bob;
    ASSERT_TRUE(bob.connect_to(4444)) << bob_log();
    // It registers as it starts, before its command link is open.
    ASSERT_TRUE(harness::eventually([&] { return bob_log().find("200 OK") != std::string::npos; }, 10000ms))
        << bob_log() << proxy_log();

    std::vector<std::string> args = kAccount;
    args.insert(args.end(), {"-p", "secret"});
    harness::Process phone = voipd(args, "1");
    ASSERT_TRUE(harness::eventually([&] { return ui->got("SVRD0"); }, 5000ms)) << proxy_log();
    ASSERT_TRUE(harness::eventually([&] { return voipd_log().find("vgw device 0") != std::string::npos; }, 5000ms));
    std::string cli = root.at("/tmp/.phonectl_cli0");
    auto records = [&] {
        const std::vector<std::string> &now = ui->texts();
        return size_t(std::count_if(now.begin(), now.end(), [](const std::string &t) { return t.rfind("CDR O 1002 ", 0) == 0; }));
    };
    for (bool phone_hangs_up : {true, false}) {
        SCOPED_TRACE(phone_hangs_up ? "the phone hangs up" : "baresip hangs up");
        // baresip's events pile up over both rounds, so finding a text proves nothing about the
        // present call. Each step takes the count first and then waits for it to rise. Moving on
        // by one character after a hit keeps the search from finding the same place again.
        auto count = [&](const char *what) {
            bob.saw("");
            size_t n = 0;
            for (size_t at = 0; (at = bob.seen().find(what, at)) != std::string::npos; at++)
                n++;
            return n;
        };
        size_t incoming = count("CALL_INCOMING"), established = count("CALL_ESTABLISHED");
        // The place where the texts of this round begin; the searches below start there, as
        // CONNECTED and idle of the first call would satisfy them at once.
        size_t texts = ui->texts().size();
        ui->send_to(cli, "hd\n");
        ASSERT_TRUE(harness::eventually([&] { return ui->texts().size() > texts && ui->got("dl"); }, 5000ms));
        ui->send_to(cli, "1002 \n");
        ASSERT_TRUE(harness::eventually([&] { return count("CALL_INCOMING") > incoming; }, 10000ms))
            << bob.seen() << proxy_log() << voipd_log();
        bob.command("accept");
        ASSERT_TRUE(harness::eventually([&] { return count("CALL_ESTABLISHED") > established; }, 10000ms)) << bob.seen();
        ASSERT_TRUE(harness::eventually([&] {
            const std::vector<std::string> &now = ui->texts();
            return std::count(now.begin() + long(texts), now.end(), std::string("CONNECTED")) == 1;
        }, 10000ms)) << voipd_log();
        // Taken only now, just before the hang-up, so that the increase can come from nothing
        // else.
        size_t closes = count("CALL_CLOSED");
        if (phone_hangs_up)
            ui->send_to(cli, "hu\n");
        else
            bob.command("hangup");
        ASSERT_TRUE(harness::eventually([&] { return count("CALL_CLOSED") > closes; }, 10000ms)) << bob.seen();
        // The call's record comes as it ends; the line is idle once the
        // handset is down.
        ASSERT_TRUE(harness::eventually([&] { return records() == (phone_hangs_up ? 1u : 2u); }, 5000ms)) << voipd_log();
        // When baresip ends the call, the handset here is still lifted, and the line becomes idle
        // only once it is put down.
        if (!phone_hangs_up)
            ui->send_to(cli, "hu\n");
        ASSERT_TRUE(harness::eventually([&] {
            const std::vector<std::string> &now = ui->texts();
            return std::find(now.begin() + long(texts), now.end(), std::string("idle")) != now.end();
        }, 5000ms)) << voipd_log();
    }
    std::string log = proxy_log();
    size_t calls = 0, byes = 0;
    for (size_t at = 0; (at = log.find("CALL INVITE sip:1002", at)) != std::string::npos; at++)
        calls++;
    for (size_t at = 0; (at = log.find("IN-DIALOG BYE", at)) != std::string::npos; at++)
        byes++;
    // Two calls give exactly two lines: a challenged INVITE isn't counted as a second call.
    EXPECT_EQ(calls, 2u) << log;
    EXPECT_EQ(byes, 2u) << "each BYE follows the route set" << log;
    EXPECT_GE(media.requests(7).size(), 2u) << "each answer enables the channel";
}

// The call to baresip over the real vgw on devsim's DSP: G.711 u-law
// (payload type 0) both ways on the wire; baresip hears the DSP's
// capture (a 1 kHz tone) and the DSP plays baresip's sine.
class DspCall : public Registration {
protected:
    DspCall() : Registration(true) {}
};

TEST_F(DspCall, BaresipHearsTheCaptureOverRealVgw)
{
    // The real vgw makes its own socket at this path, so the plain peer must be gone; this test
    // puts no stub in its place.
    vgw.reset();
    ASSERT_TRUE(far_end_link());
    // 1 kHz at 8000 samples/s in u-law: eight samples a period.
    std::string tone;
    // 800 samples are 100 whole periods, so the tone can be played over and over without a jump at
    // the seam. The bytes are added one at a time because one of them is zero and would end a C
    // string.
    for (int i = 0; i < 800; i++)
        tone += char("\x80\x8b\x9f\x8b\x00\x0b\x1f\x0b"[i % 8]);
    root.write_file("/tmp/tone.ulaw", tone);
    harness::Devsim devsim(root, {"/dev/vpdsp0:/dev/vpdsp", "/dev/vpdsp1", "/dev/watchdog"});
    ASSERT_TRUE(devsim.ready());
    ASSERT_EQ(devsim.command("dsp vpdsp0 source samples " + root.at("/tmp/tone.ulaw")).rfind("ok", 0), 0u);
    harness::Process gateway = root.start({"vgw"});
    // Both sockets are awaited before voipd starts, which otherwise could look for a vgw that
    // isn't there yet.
    ASSERT_TRUE(root.wait_for("/tmp/vgw0", 10000ms));
    ASSERT_TRUE(root.wait_for("/tmp/vgw1", 10000ms));
    harness::Process proxy = kamailio("kamailio_proxy.cfg");
    ASSERT_TRUE(proxy.running());
    std::string config = vt::read_file(harness::source_path("voipd/tests/data/baresip/config"));
    // sndfile records what baresip decodes.
    config += "module\t\t\tsndfile.so\nsnd_path\t\t" + root.at("/tmp/heard") + "\n";
    // Writing a file creates the directory, which baresip needs for its recordings.
    root.write_file("/tmp/heard/.keep", "");
    root.write_file("/tmp/baresip/config", config);
    root.write_file("/tmp/baresip/accounts",
                    vt::read_file(harness::source_path("voipd/tests/data/baresip/accounts_1002")));
    auto bob_log = [&] { return root.read_file("/tmp/log/baresip.test.log"); };
    harness::Process far = root.start({"/usr/bin/baresip", "-f", root.at("/tmp/baresip")}, {}, "baresip");
    BaresipControl bob;
    ASSERT_TRUE(bob.connect_to(4444)) << bob_log();
    ASSERT_TRUE(harness::eventually([&] { return bob_log().find("200 OK") != std::string::npos; }, 10000ms)) << bob_log();
    std::string pcap = root.at("/tmp/call.pcap");
    // The SIP ports are left out, so the capture has no SDP from which tshark could learn the
    // media ports; reading it back therefore needs the RTP heuristic. The call waits for
    // "Capturing", or its first packets would be missed.
    harness::Process capture = root.start({"/usr/bin/tshark", "-n", "-i", "any", "-f", "udp and not port 5060 and not port 5070", "-w", pcap}, {}, "tshark");
    ASSERT_TRUE(harness::eventually([&] { return root.read_file("/tmp/log/tshark.test.log").find("Capturing") != std::string::npos; }, 10000ms));

    std::vector<std::string> args = kAccount;
    args.insert(args.end(), {"-p", "secret"});
    harness::Process phone = voipd(args, "1");
    ASSERT_TRUE(harness::eventually([&] { return ui->got("SVRD0"); }, 5000ms));
    ASSERT_TRUE(harness::eventually([&] { return voipd_log().find("vgw device 0") != std::string::npos; }, 5000ms));
    std::string cli = root.at("/tmp/.phonectl_cli0");
    ui->send_to(cli, "hd\n");
    ASSERT_TRUE(harness::eventually([&] { return ui->got("dl"); }, 5000ms));
    ui->send_to(cli, "1002 \n");
    ASSERT_TRUE(harness::eventually([&] { return bob.saw("CALL_INCOMING"); }, 10000ms)) << bob.seen() << voipd_log();
    bob.command("accept");
    ASSERT_TRUE(harness::eventually([&] { return ui->got("CONNECTED"); }, 10000ms)) << voipd_log();
    // G.711 has one byte a sample at 8000 a second, so 16000 bytes are two seconds.
    EXPECT_TRUE(harness::eventually([&] { return root.read_file("/var/log/devsim/vpdsp0.payload").size() > 16000; }, 10000ms))
        << "two seconds of baresip's voice played on the DSP";
    std::string voice = root.read_file("/var/log/devsim/vpdsp0.payload");
    // u-law is sent inverted: without the sign bit, 0x7f is zero and 0x00 the loudest value. The
    // top four codes, 0x7c to 0x7f, are therefore the quiet ones. A sine passes through them only
    // briefly, while silence consists of nothing else.
    size_t quiet = size_t(std::count_if(voice.begin(), voice.end(), [](char b) { return (uint8_t(b) & 0x7f) >= 0x7c; }));
    EXPECT_LT(quiet, voice.size() / 4) << "the sine, not silence, is played";
    ui->send_to(cli, "hu\n");
    ASSERT_TRUE(harness::eventually([&] { return bob.saw("CALL_CLOSED"); }, 10000ms)) << bob.seen();
    // SIGINT lets tshark write out its file and end. baresip is stopped as well before its
    // recording is read, so that the file is complete.
    capture.signal(SIGINT);
    capture.wait(5000ms);
    far.stop();

    // RTP on the wire, both ways, payload type 0.
    std::string rtp = sipcheck::run("tshark -n -r '" + pcap +
                                    "' -o rtp.heuristic_rtp:TRUE -Y rtp -T fields -e ip.dst -e rtp.p_type 2>/dev/null");
    size_t to_bob = 0, to_phone = 0, other = 0;
    std::istringstream lines(rtp);
    for (std::string dst, pt; lines >> dst >> pt;) {
        if (pt != "0")
            other++;
        else if (dst == "10.9.0.2")
            to_bob++;
        else
            to_phone++;
    }
    EXPECT_GT(to_bob, 50u) << rtp.substr(0, 2000);
    EXPECT_GT(to_phone, 50u) << rtp.substr(0, 2000);
    EXPECT_EQ(other, 0u) << rtp.substr(0, 2000);

    // baresip's recording of what it decoded: a WAV file of 16-bit
    // samples; the tone is loud and crosses zero about 2000 times a second.
    std::string wav;
    for (const auto &e : std::filesystem::directory_iterator(root.at("/tmp/heard")))
        if (e.path().string().find("-dec.wav") != std::string::npos)
            wav = vt::read_file(e.path());
    // The sound begins eight bytes after this mark: four for "data" itself and four for the
    // length. The channel count and the sample rate stand at the fixed places 22 and 24 of the
    // header.
    size_t data = wav.find("data");
    ASSERT_NE(data, std::string::npos) << "no recording";
    uint16_t channels;
    uint32_t rate;
    memcpy(&channels, wav.data() + 22, 2);
    memcpy(&rate, wav.data() + 24, 4);
    ASSERT_GT(channels, 0);
    // A frame holds one 16-bit sample for each channel: 4 bytes with two channels. The loop steps
    // by frames and reads the first sample of each, so only the first channel is judged.
    size_t frame = 2u * channels, samples = (wav.size() - data - 8) / frame, loud = 0, crossings = 0;
    ASSERT_GT(samples, rate / 2u) << "half a second heard";
    int16_t last = 0;
    for (size_t i = 0; i < samples; i++) {
        int16_t v;
        memcpy(&v, wav.data() + data + 8 + frame * i, 2);
        loud += std::abs(v) > 2000;
        // Counts a change of sign between neighbours. A 1 kHz tone changes sign twice in each
        // period, hence about 2000 a second.
        crossings += (last < 0) != (v < 0);
        last = v;
    }
    double seconds = double(samples) / rate;
    // The limits are loose because the recording also covers the moments before the tone arrives
    // and after it ends.
    EXPECT_GT(double(loud) / double(samples), 0.3) << "the capture is heard";
    EXPECT_NEAR(double(crossings) / seconds, 2000, 600) << seconds << " s heard";
}

// Refusals of the far end show their reason, each with the busy tone and
// a call record, and the hang-up returns the line to idle; a host dialled
// directly that asks for credentials gets none.
TEST_F(Registration, RefusedCallsShowTheirReason)
{
    vgw.reset();
    harness::VgwStub media(root.at("/tmp/vgw0"));
    harness::Process phone = registered_voipd();
    ASSERT_FALSE(HasFailure());
    std::string cli = root.at("/tmp/.phonectl_cli0");
    struct row {
        const char *status;
        const char *dial;
        int port;
        const char *shown;
        size_t invites;
    };
    // The rows on 5070 dial a number through the account's server. The last one dials a host
    // directly, and its demand for credentials ends the call like any other refusal.
    for (const row &r : std::vector<row>{{"486", "1002", 5070, "LINE BUSY", 1},
                                         {"404", "1002", 5070, "VACANT NUMBER", 1},
                                         {"408", "1002", 5070, "NO ANSWER", 1},
                                         {"484", "1002", 5070, "PARTIAL DIAL", 1},
                                         {"503", "1002", 5070, "LINE BUSY", 1},
                                         {"407", "sip:1002@127.0.0.1:5090", 5090, "LINE BUSY", 1}}) {
        SCOPED_TRACE(std::string(r.status) + " " + r.dial);
        // Five rows use the same port and thus the same log; what the row before left there would
        // spoil the count of INVITEs.
        std::filesystem::remove(log(r.port));
        std::ifstream in(scenario("far_end_refuses.xml"));
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The place holder has eight characters and is replaced wherever it occurs. The loop ends
        // because the status put in doesn't contain it.
        for (size_t at; (at = text.find("[status]")) != std::string::npos;)
            text.replace(at, 8, r.status);
        root.write_file("/tmp/refuses.xml", text);
        harness::Process far_end = registrar(root.at("/tmp/refuses.xml"), r.port);
        // LINE BUSY is shown by three rows, so each row waits for one more than there was before
        // it dialled.
        int shown = ui->count(std::string("display ") + r.shown);
        int cdrs = static_cast<int>(std::count_if(ui->texts().begin(), ui->texts().end(), [](const std::string &t) {
            return t.rfind("CDR O ", 0) == 0;
        }));
        ui->send_to(cli, "hd\n");
        ui->send_to(cli, std::string(r.dial) + "\n");
        ASSERT_TRUE(harness::eventually([&] { return ui->got(std::string("display ") + r.shown, shown + 1); }, 5000ms));
        EXPECT_EQ(far_end.wait(5000ms), 0);
        EXPECT_TRUE(harness::eventually([&] {
            const std::vector<std::string> &all = ui->texts();
            return std::count_if(all.begin(), all.end(), [](const std::string &t) {
                       // The record must end in two zeros, since no refused call was ever
                       // connected.
                       return t.rfind("CDR O ", 0) == 0 && t.substr(t.size() - 4) == " 0 0";
                   }) == cdrs + 1;
        }, 2000ms));
        const std::vector<std::string> &all = ui->texts();
        auto at = std::find(all.rbegin(), all.rend(), std::string("display ") + r.shown);
        ASSERT_NE(at, all.rend());
        // Guards the step below: at rbegin the text would be the last one, with nothing after it
        // to look at.
        ASSERT_NE(at, all.rbegin());
        // One step back in a reverse iterator is one forward in time. With "display LINE BUSY",
        // "bz" at the end of the list, the display is found first and the step gives "bz".
        EXPECT_EQ(*(at - 1), "bz");
        size_t invites = 0;
        for (const std::string &m : sipcheck::sent_by_peer(messages(r.port))) {
            if (start_line(m).rfind("INVITE ", 0) == 0) {
                invites++;
                EXPECT_EQ(header(m, "Proxy-Authorization"), "") << "credentials for a host dialled directly";
            }
        }
        // A single INVITE also shows that the 407 was not tried again.
        EXPECT_EQ(invites, r.invites);
        int idles = ui->count("idle");
        ui->send_to(cli, "hu\n");
        // Awaited before the next row, whose lift has to start from an idle line.
        ASSERT_TRUE(harness::eventually([&] { return ui->count("idle") > idles; }, 5000ms));
    }
}

// A hang-up before the far end answers: the line is idle at once, and the
// CANCEL goes out only after the far end's provisional answer.
TEST_F(Registration, HangUpBeforeAnyAnswerCancelsAfterTheRinging)
{
    vgw.reset();
    harness::VgwStub media(root.at("/tmp/vgw0"));
    harness::Process phone = registered_voipd();
    ASSERT_FALSE(HasFailure());
    // The registrar that ran on this port before left its log here; without it, the order checked
    // below is that of the call alone.
    std::filesystem::remove(log(5070));
    harness::Process far_end = registrar("far_end_cancelled.xml", 5070);
    std::string cli = root.at("/tmp/.phonectl_cli0");
    ui->send_to(cli, "hd\n");
    ui->send_to(cli, "1002\n");
    ASSERT_TRUE(harness::eventually([&] { return ui->got("display CONNECTING 1002"); }, 5000ms));
    // Counted before the hang-up, because the line may have reported idle earlier.
    int idles = ui->count("idle");
    ui->send_to(cli, "hu\n");
    // Comes before the wait for the far end: the user mustn't wait for the network to let go of
    // the call.
    ASSERT_TRUE(harness::eventually([&] { return ui->count("idle") > idles; }, 5000ms));
    ASSERT_EQ(far_end.wait(10000ms), 0) << "sipp scenario did not complete";
    std::vector<sipcheck::logged> all = messages(5070);
    auto ringing = std::find_if(all.begin(), all.end(), [](const sipcheck::logged &m) {
        return !m.received && start_line(m.text).rfind("SIP/2.0 180", 0) == 0;
    });
    auto cancel = std::find_if(all.begin(), all.end(), [](const sipcheck::logged &m) {
        return m.received && start_line(m.text).rfind("CANCEL ", 0) == 0;
    });
    ASSERT_NE(ringing, all.end());
    ASSERT_NE(cancel, all.end());
    // Both iterators point into the same log, which is in the order of time, so their distances
    // from its start can be compared.
    EXPECT_LT(ringing - all.begin(), cancel - all.begin()) << "a CANCEL before any provisional answer";
    // Here the full 300 ms have to pass without the text; a cancelled call must not show as
    // connected later.
    EXPECT_FALSE(harness::eventually([&] { return ui->got("CONNECTED"); }, 300ms));
}

// A 302 is followed at once to its Contact, with only the transaction's
// own ACK for it.
TEST_F(Registration, RedirectIsFollowedToItsContact)
{
    vgw.reset();
    harness::VgwStub media(root.at("/tmp/vgw0"));
    harness::Process phone = registered_voipd();
    ASSERT_FALSE(HasFailure());
    std::filesystem::remove(log(5070));
    // Both ends listen before the number is dialled, as the phone goes to the second one as soon
    // as it has the 302.
    harness::Process mover = registrar("redirect.xml", 5070);
    harness::Process far_end = registrar("far_end_answers.xml", 5072);
    std::string cli = root.at("/tmp/.phonectl_cli0");
    ui->send_to(cli, "hd\n");
    ui->send_to(cli, "1002\n");
    ASSERT_TRUE(harness::eventually([&] { return ui->got("CONNECTED"); }, 10000ms));
    // An ACK from the dialog on top of the transaction's own would be a message the scenario
    // doesn't expect, and sipp would end with an error.
    EXPECT_EQ(mover.wait(5000ms), 0) << "the 302 got more than its one ACK";
    ui->send_to(cli, "hu\n");
    ASSERT_EQ(far_end.wait(10000ms), 0) << "sipp scenario did not complete";
    size_t acks = 0;
    for (const std::string &m : sipcheck::sent_by_peer(messages(5070)))
        acks += start_line(m).rfind("ACK ", 0) == 0;
    EXPECT_EQ(acks, 1u);
    auto moved = sipcheck::sent_by_peer(messages(5072));
    ASSERT_FALSE(moved.empty());
    // The request goes to the address in the Contact, port included, and not again to the server.
    EXPECT_EQ(start_line(moved[0]), "INVITE sip:1002@127.0.0.1:5072;transport=udp SIP/2.0");
}

// A key typed in the call goes out as SIP INFO (option obddtmf 2) and
// never reaches the log.
TEST_F(Registration, KeyInACallGoesOutAsInfo)
{
    vgw.reset();
    harness::VgwStub media(root.at("/tmp/vgw0"));
    harness::Process phone = registered_voipd({"--obddtmf", "2"});
    ASSERT_FALSE(HasFailure());
    std::filesystem::remove(log(5070));
    harness::Process far_end = registrar("far_end_key.xml", 5070);
    std::string cli = root.at("/tmp/.phonectl_cli0");
    ui->send_to(cli, "hd\n");
    ui->send_to(cli, "1002\n");
    ASSERT_TRUE(harness::eventually([&] { return ui->got("CONNECTED"); }, 10000ms));
    // Sent before the valid key, so that the count of one INFO below also proves that this text
    // caused none.
    ui->send_to(cli, "5x\n");  // not a key string: nothing goes out
    ui->send_to(cli, "5\n");
    // The hang-up must wait for the INFO; sent straight away, it could end the call before the key
    // has gone out.
    ASSERT_TRUE(harness::eventually([&] {
        for (const std::string &m : sipcheck::sent_by_peer(messages(5070)))
            if (start_line(m).rfind("INFO ", 0) == 0)
                return true;
        return false;
    }, 5000ms));
    ui->send_to(cli, "hu\n");
    ASSERT_EQ(far_end.wait(10000ms), 0) << "sipp scenario did not complete";
    std::vector<std::string> infos;
    for (const std::string &m : sipcheck::sent_by_peer(messages(5070)))
        if (start_line(m).rfind("INFO ", 0) == 0)
            infos.push_back(m);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(header(infos[0], "Content-Type"), "application/dtmf-relay");
    // The blank line in front ties the text to the start of the body, which must begin with the
    // key.
    EXPECT_NE(infos[0].find("\r\n\r\nSignal=5\r\nDuration=160\r\n"), std::string::npos) << infos[0];
    EXPECT_EQ(voipd_log().find("Signal=5"), std::string::npos) << "the key reached the log";
}

// Early media: a 183 with SDP sets and enables the channel before the
// answer; the answer disables it, sets it again and enables it.
TEST_F(Registration, EarlyMediaOpensTheChannelBeforeTheAnswer)
{
    vgw.reset();
    harness::VgwStub media(root.at("/tmp/vgw0"));
    harness::Process phone = registered_voipd();
    ASSERT_FALSE(HasFailure());
    std::filesystem::remove(log(5070));
    harness::Process far_end = registrar("far_end_early_media.xml", 5070);
    std::string cli = root.at("/tmp/.phonectl_cli0");
    // Taken before the call, so that only what it adds is counted.
    size_t sets = media.requests(5).size(), enables = media.requests(7).size();
    ui->send_to(cli, "hd\n");
    ui->send_to(cli, "1002\n");
    // Before the answer (sipp waits 500 ms): set and enabled.
    ASSERT_TRUE(harness::eventually([&] { return media.requests(7).size() > enables; }, 5000ms));
    EXPECT_GT(media.requests(5).size(), sets);
    // Checked at once after the channel was enabled, while the far end still holds back its
    // answer; later it would prove nothing.
    EXPECT_FALSE(ui->got("CONNECTED")) << "the early media came only with the answer";
    ASSERT_TRUE(harness::eventually([&] { return ui->got("CONNECTED"); }, 5000ms));
    // The answer: enable 0, set, enable 1.
    std::vector<harness::VgwRequest> after = media.requests();
    std::vector<std::string> ops;
    for (const harness::VgwRequest &r : after)
        if (!r.payload.empty() && (r.payload[0] == 5 || r.payload[0] == 7)) {
            // The first byte is the kind of request; for an enable, the last byte tells on from
            // off.
            std::string op = r.payload[0] == 5 ? "set" : "enable " + std::to_string(r.payload.back());
            if (ops.empty() || ops.back() != op)  // the codec and the RFC 2833 settings are two sets
                ops.push_back(op);
        }
    // The step back by three below is valid only if there are that many.
    ASSERT_GE(ops.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(ops.end() - 3, ops.end()),
              (std::vector<std::string>{"enable 0", "set", "enable 1"}));
    ui->send_to(cli, "hu\n");
    ASSERT_EQ(far_end.wait(10000ms), 0) << "sipp scenario did not complete";
}
