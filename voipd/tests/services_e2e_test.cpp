// Message waiting, text messages and the operation modes with voipd as a
// process in this test's network namespace: sipp as registrar and
// voicemail server; Kamailio with sipp far ends for MESSAGE both ways, the
// read report and the calls of a mode; a UDP peer of the test plays the
// stranger.
#include "front_end_peer.h"
#include "line_rig.h"
#include "harness.h"
#include "netns.h"
#include "root.h"
#include "sip_check.h"
#include "store_stub.h"
#include "vgw_stub.h"
#include "voipd_fixture.h"

#include "agent/alias.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using sipcheck::header;
using sipcheck::start_line;

// An RFC 1123 date in GMT, within a minute of now.
bool http_date_now(const std::string &text)
{
    // A text that does not parse fails at once, before t is used. The 60 s limit works in both
    // directions, so a date slightly ahead of the test's clock passes too.
    time_t t = 0;
    return alias_parse_date(text.c_str(), &t) && std::labs(long(t - time(nullptr))) < 60;
}

// Each LF gains a CR, including one that already has it, so this is for text written with bare LF
// only.
std::string crlf(const std::string &lf_text)
{
    std::string out;
    for (char c : lf_text)
        out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

// A request of the test's own peer to the phone.
std::string request(const std::string &method, const std::string &user, uint16_t peer_port, const std::string &call_id,
                    const std::string &to_tag, const std::string &extra, const std::string &body)
{
    // An empty to_tag makes a request outside any dialog; otherwise the tag goes into To. The
    // branch joins Call-ID, tag and method, so two requests that differ only in the tag are
    // separate transactions although both carry CSeq 7. Each line in extra must end with LF,
    // because Content-Length follows it directly.
    std::string head = method + " sip:" + user + "@127.0.0.1:5060 SIP/2.0\n" +
                       "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer_port) + ";branch=z9hG4bK" + call_id + to_tag + method + "\n" +
                       "From: <sip:2002@127.0.0.1>;tag=stranger\n" + "To: <sip:" + user + "@127.0.0.1>" +
                       (to_tag.empty() ? "" : ";tag=" + to_tag) + "\n" + "Call-ID: " + call_id + "\n" +
                       "CSeq: 7 " + method + "\n" + "Max-Forwards: 70\n" + extra;
    // The body is added after the conversion, so its bytes go out as given and the length counted
    // from it stays right. Callers write CRLF into bodies themselves.
    return crlf(head + "Content-Length: " + std::to_string(body.size()) + "\n\n") + body;
}

class Services : public LineRig {
protected:
    // The scenario runs for one call (-m 1) and then sipp exits, with status 0 when the call went
    // as written. The name decides the .msg and .err paths, so two sipp processes of one test need
    // different names; sipp_log() and received() take the same name.
    harness::Process sipp(const std::string &scenario, const std::string &name, const std::string &port,
                          std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {"/usr/bin/sipp", "-sf", harness::source_path("voipd/tests/data/" + scenario),
                                         "-i", "127.0.0.1", "-p", port, "-m", "1", "-nostdin", "-trace_msg",
                                         "-message_file", root.at("/tmp/" + name + ".msg"), "-trace_err",
                                         "-error_file", root.at("/tmp/" + name + ".err")};
        // The target address and the -s user of a calling scenario come in here; a scenario that
        // waits for a call needs neither.
        args.insert(args.end(), extra.begin(), extra.end());
        return root.start(args, {}, name);
    }
    harness::Process voipd(std::vector<std::string> extra)
    {
        std::vector<std::string> args = {"voipd", "-s", "127.0.0.1:5070", "-u", "1001", "-l", "1001", "-e", "3600"};
        args.insert(args.end(), extra.begin(), extra.end());
        harness::Process p = root.start(args, {"PHONE_CLOCK_SCALE=20"});
        // EXPECT is used in the helpers that return a value, because gtest's ASSERT macros only
        // compile in functions returning void. A phone that fails to start therefore reports here
        // and the test runs on.
        EXPECT_TRUE(harness::eventually([] { return udp_port_bound(5060); }, 10000ms));
        EXPECT_TRUE(harness::eventually([&] { return ui->got("SVRD0"); }, 10000ms)) << "not registered" << log();
        return p;
    }
    void command(const std::string &text) { ui->send_to(root.at("/tmp/.phonectl_cli0"), text); }
    std::vector<sipcheck::logged> sipp_log(const std::string &name) const
    {
        return sipcheck::read_sipp_log(root.at("/tmp/" + name + ".msg"));
    }
    std::string log() const { return root.read_file("/tmp/log/voipd.test.log"); }
    // The first answer `status` the peer got for `call_id`.
    std::string answer_to(vt::Peer &peer, int status, const std::string &call_id)
    {
        // The list of received datagrams is searched again at every poll. Status and Call-ID must
        // both match, so a 481 and a 200 to two requests with one Call-ID are told apart. After 5
        // s without a match the result is empty, which callers check.
        std::string found;
        harness::eventually(
            [&] {
                peer.collect();
                for (const vt::datagram &d : peer.got)
                    if (start_line(d.data).rfind("SIP/2.0 " + std::to_string(status), 0) == 0 &&
                        header(d.data, "Call-ID") == call_id)
                        found = d.data;
                return !found.empty();
            },
            5000ms);
        return found;
    }

    harness::Process kamailio(const std::string &cfg)
    {
        harness::Process p = harness::start_kamailio(root, harness::source_path("voipd/tests/data/" + cfg));
        EXPECT_TRUE(harness::eventually([] { return udp_port_bound(5070); }, 10000ms)) << "kamailio did not bind";
        return p;
    }
    // The start is compared as a prefix of the start line: "INVITE " with its blank matches the
    // first INVITE and later ones inside the dialog, but no response.
    std::vector<std::string> received(const std::string &name, const std::string &start)
    {
        std::vector<std::string> out;
        for (const sipcheck::logged &m : sipp_log(name))
            if (m.received && start_line(m.text).rfind(start, 0) == 0)
                out.push_back(m.text);
        return out;
    }
};

bool in_order(const std::vector<std::string> &texts, const std::vector<std::string> &want)
{
    // One pass looks for want as a subsequence, so other texts may stand between. With texts a, x,
    // b the wanted a, b brings i to 2 and passes, while b, a stops at 1 and fails.
    size_t i = 0;
    for (const std::string &t : texts)
        if (i < want.size() && t == want[i])
            i++;
    return i == want.size();
}

TEST_F(Services, VoicemailSubscriptionGivesMwiTextsAndStrangersAreRefused)
{
    harness::Process vm = sipp("voicemail.xml", "vm", "5070");
    ASSERT_TRUE(harness::eventually([] { return udp_port_bound(5070); }, 10000ms));
    harness::Process phone = voipd({"--mwi", "1", "--subscribe-expiry", "40"});
    ASSERT_TRUE(harness::eventually([&] { return ui->got("MWI"); }, 10000ms)) << log();
    EXPECT_TRUE(in_order(ui->texts(), {"MWI2", "MWI1", "MWI"}));
    // The exit ends the writing of the log and frees port 5070, which the test's own peer binds
    // further down.
    ASSERT_EQ(vm.wait(30000ms), 0) << root.read_file("/tmp/vm.err") << log();

    struct seen {
        double at;
        std::string text;
    };
    std::vector<seen> subscribes, refusals_sent, ok_sent, notify_answers;
    // A response repeats the CSeq of its request, so the method in CSeq tells what an answer
    // belongs to. Received messages with NOTIFY there are the phone's answers; sent ones with
    // SUBSCRIBE are the server's, split into 200 and everything else.
    for (const sipcheck::logged &m : sipp_log("vm")) {
        std::string first = start_line(m.text);
        if (m.received && first.rfind("SUBSCRIBE ", 0) == 0)
            subscribes.push_back({m.time, m.text});
        if (m.received && header(m.text, "CSeq").find("NOTIFY") != std::string::npos)
            notify_answers.push_back({m.time, m.text});
        if (!m.received && header(m.text, "CSeq").find("SUBSCRIBE") != std::string::npos)
            (first.rfind("SIP/2.0 200", 0) == 0 ? ok_sent : refusals_sent).push_back({m.time, m.text});
    }
    // Five requests match the two 200s and three refusals counted below: subscribes[0] and [1]
    // were granted, [2] to [4] refused. The index pairs in the time checks rely on this.
    ASSERT_EQ(subscribes.size(), 5u);
    for (const seen &s : subscribes) {
        EXPECT_EQ(header(s.text, "Event"), "message-summary");
        EXPECT_EQ(header(s.text, "Expires"), "40");
        EXPECT_TRUE(http_date_now(header(s.text, "Date"))) << header(s.text, "Date");
    }
    ASSERT_EQ(notify_answers.size(), 3u);
    for (const seen &a : notify_answers) {
        EXPECT_EQ(start_line(a.text), "SIP/2.0 200 OK");
        EXPECT_NE(sipcheck::param(header(a.text, "To"), "tag"), "") << a.text;
        EXPECT_TRUE(http_date_now(header(a.text, "Date"))) << header(a.text, "Date");
    }
    // Renewed at half of the 40 s granted (2 s at the clock's pace of 20).
    ASSERT_EQ(ok_sent.size(), 2u);
    // Half of 40 s is 20 s, which at a pace of 20 takes 1 s of real time; the limits leave room
    // for a slow machine.
    double renewal = subscribes[1].at - ok_sent[0].at;
    EXPECT_GT(renewal, 0.8);
    EXPECT_LT(renewal, 3.0);
    // After each 404 the transaction ends (5 s), then 10 s, 20 s later.
    ASSERT_EQ(refusals_sent.size(), 3u);
    // The 5 s of the transaction pass in real time, the pauses at the pace of 20. The first gap is
    // about 5 + 10/20 = 5.5 s, the second 5 + 20/20 = 6 s. Their difference, about 0.5 s, drops
    // the common 5 s and shows that the pause grew.
    double first = subscribes[3].at - refusals_sent[0].at, second = subscribes[4].at - refusals_sent[1].at;
    EXPECT_GT(first, 5.2);
    EXPECT_GT(second - first, 0.2);
    EXPECT_LT(second - first, 1.5);

    // The 403 ended the attempts: the next would have come 30 s (1.5 s) on.
    vt::Peer server("127.0.0.1", 5070);
    // A further attempt would arrive after 5 + 1.5 = 6.5 s, so 7.5 s of silence is enough. The
    // wait is expected to run out, hence its result is ignored.
    harness::eventually([&] { server.collect(); return !server.starting("SUBSCRIBE").empty(); }, 7500ms);
    EXPECT_TRUE(server.starting("SUBSCRIBE").empty());

    vt::Peer stranger;
    // Each NOTIFY body carries its own count, so a text at the front end shows which request
    // caused it: 7 for the refused ones, 5 for the accepted one.
    std::string mwi7 = "Messages-Waiting: yes\r\nVoice-Message: 7/0\r\n";
    std::string extra = "Event: message-summary\nContent-Type: application/simple-message-summary\n";
    stranger.send_to(5060, request("NOTIFY", "1001", stranger.port(), "stranger-1", "", extra, mwi7));
    EXPECT_FALSE(answer_to(stranger, 481, "stranger-1").empty()) << log();
    // Knowing the subscription's dialog counts, wherever it comes from.
    std::string sub = subscribes[0].text, call_id = header(sub, "Call-ID");
    // The phone is the sender of SUBSCRIBE but the target of NOTIFY, so its From tag belongs in
    // the To of the NOTIFY. With an "x" added the Call-ID still fits and the tag alone is wrong.
    std::string tag = sipcheck::param(header(sub, "From"), "tag");
    stranger.send_to(5060, request("NOTIFY", "1001", stranger.port(), call_id, tag + "x", extra, mwi7));
    EXPECT_FALSE(answer_to(stranger, 481, call_id).empty()) << log();
    // Both 481 answers have been awaited by now, so the phone has already dealt with the two
    // requests when the absence of the text is checked.
    EXPECT_FALSE(ui->got("MWI7"));
    std::string mwi5 = "Messages-Waiting: yes\r\nVoice-Message: 5/0\r\n";
    stranger.send_to(5060, request("NOTIFY", "1001", stranger.port(), call_id, tag, extra, mwi5));
    EXPECT_FALSE(answer_to(stranger, 200, call_id).empty()) << log();
    EXPECT_TRUE(harness::eventually([&] { return ui->got("MWI5"); }, 5000ms));
    // An event the phone never subscribes to.
    stranger.send_to(5060, request("NOTIFY", "1001", stranger.port(), "stranger-2", "", "Event: presence\n", ""));
    EXPECT_FALSE(answer_to(stranger, 489, "stranger-2").empty()) << log();
}

TEST_F(Services, TextMessagesAndReadReportsTravelBothWaysThroughKamailio)
{
    harness::Process proxy = kamailio("kamailio_messages.cfg");
    harness::Process far = sipp("message_receiver.xml", "far", "5080");
    ASSERT_TRUE(harness::eventually([] { return udp_port_bound(5080); }, 10000ms));
    harness::Process phone = voipd({"-p", "secret"});
    auto proxy_log = [&] { return root.read_file("/tmp/log/kamailio.test.log"); };

    // The sender aims at the proxy on 5070 and not at the phone on 5060, so the message has to
    // pass through Kamailio's routing to user 1001.
    harness::Process sender = sipp("message_sender.xml", "sender", "5081", {"127.0.0.1:5070", "-s", "1001"});
    ASSERT_EQ(sender.wait(15000ms), 0) << root.read_file("/tmp/sender.err") << proxy_log() << log();
    EXPECT_TRUE(harness::eventually([&] { return ui->got("MSG 2002 42 hello world"); }, 5000ms)) << log();
    std::string ok;
    for (const sipcheck::logged &m : sipp_log("sender"))
        if (m.received && start_line(m.text) == "SIP/2.0 200 OK")
            ok = m.text;
    EXPECT_NE(sipcheck::param(header(ok, "To"), "tag"), "") << ok;

    vt::Peer peer;
    peer.send_to(5060, request("MESSAGE", "9999", peer.port(), "unknown-1", "", "Content-Type: text/plain\n", "hi"));
    EXPECT_FALSE(answer_to(peer, 400, "unknown-1").empty()) << log();

    // The number ends at the first LF and the rest is the message body, which must arrive without
    // an added line end. The 42 in the next command comes back as the Message-ID of the read
    // report.
    command("MSG 1002\nhi there");
    command("NTF 1002 42\n");
    ASSERT_EQ(far.wait(15000ms), 0) << root.read_file("/tmp/far.err") << proxy_log() << log();
    std::string message, notify;
    for (const sipcheck::logged &m : sipp_log("far")) {
        if (m.received && start_line(m.text).rfind("MESSAGE sip:1002@", 0) == 0)
            message = m.text;
        if (m.received && start_line(m.text).rfind("NOTIFY sip:1002@", 0) == 0)
            notify = m.text;
    }
    // This must hold before the body is cut out below: the 4 skips the blank line's CRLFCRLF, and
    // the rest up to the end is compared, so trailing bytes would fail.
    ASSERT_FALSE(message.empty());
    EXPECT_EQ(header(message, "Content-Type"), "text/plain");
    EXPECT_EQ(message.substr(message.find("\r\n\r\n") + 4), "hi there");
    EXPECT_NE(header(message, "From").find("sip:1001@"), std::string::npos) << message;
    ASSERT_FALSE(notify.empty());
    EXPECT_EQ(header(notify, "Event"), "message-status");
    EXPECT_EQ(header(notify, "Content-Type"), "application/simple-message-status");
    EXPECT_EQ(notify.substr(notify.find("\r\n\r\n") + 4), "Messages-Read: yes\r\nMessage-ID: 42");
    EXPECT_EQ(sipcheck::osip_problem(message), "");
    EXPECT_EQ(sipcheck::osip_problem(notify), "");
}

// Mode 5 keeps one call on hold at most: with a held caller and a second
// call connected, neither hook flash nor hold holds the second.
TEST_F(Services, ModeFiveHoldsOneCallAndRefusesASecondHold)
{
    harness::Process proxy = kamailio("kamailio_call_out.cfg");
    harness::Process far = sipp("far_end_answers.xml", "far", "5080");
    ASSERT_TRUE(harness::eventually([] { return udp_port_bound(5080); }, 10000ms));
    harness::Process phone = voipd({"-p", "secret", "--mode", "5"});
    // Alice calls the phone's port directly, while the later call to 1003 goes out through
    // Kamailio to the far end on 5080.
    harness::Process alice = sipp("caller_held_once.xml", "alice", "5090", {"127.0.0.1:5060", "-s", "1001"});
    ASSERT_TRUE(harness::eventually([&] { return ui->got("rg1"); }, 10000ms)) << log();
    command("hd");
    ASSERT_TRUE(harness::eventually([&] { return ui->got("CONNECTED"); }, 10000ms)) << log();
    command("hf");
    ASSERT_TRUE(harness::eventually([&] { return ui->got("dl"); }, 10000ms)) << log();
    EXPECT_TRUE(in_order(ui->texts(), {"CONNECTED", "LED:ON", "dial", "dl"}));
    command("1003 \n");
    ASSERT_TRUE(harness::eventually([&] { return ui->got("CONNECTED", 2); }, 10000ms)) << log();
    // The search starts at the oldest text, but the first CONNECTED came before "dl", as checked
    // above. The one wanted after the display text can thus only be that of the second call.
    EXPECT_TRUE(in_order(ui->texts(), {"dl", "ss", "display PRESS 'Esc' FOR UNATTENDED TRANSFER", "CONNECTED"}));
    auto refusals = [&] {
        std::string text = log();
        // The whole log is read anew, so the count is cumulative; stepping at by one moves the
        // search past the last hit.
        int n = 0;
        for (size_t at = 0; (at = text.find("disable retrieve", at)) != std::string::npos; at++)
            n++;
        return n;
    };
    // Waiting for exactly one refusal before the next command ties each log line to its command:
    // the hook flash makes it 1, the hold makes it 2.
    command("hf");
    ASSERT_TRUE(harness::eventually([&] { return refusals() == 1; }, 5000ms)) << log();
    command(":hold");
    ASSERT_TRUE(harness::eventually([&] { return refusals() == 2; }, 5000ms)) << log();
    command("hu");
    ASSERT_EQ(far.wait(10000ms), 0) << root.read_file("/tmp/far.err") << log();
    ASSERT_EQ(alice.wait(15000ms), 0) << root.read_file("/tmp/alice.err") << log();
    // A hold is sent as another INVITE within the call, so a single one at the far end is the one
    // that set the call up.
    EXPECT_EQ(received("far", "INVITE ").size(), 1u) << "the second call was never held";
    std::vector<std::string> to_alice = received("alice", "INVITE ");
    // Alice placed the call, so an INVITE she receives can only be one within the dialog. The
    // single one is her hold, with a=sendonly.
    ASSERT_EQ(to_alice.size(), 1u);
    EXPECT_NE(to_alice[0].find("a=sendonly"), std::string::npos) << to_alice[0];
}

} // namespace
