// Calls into voipd as a process, in this test's network namespace: sipp
// calls the line's number, the stand-in vgw gives the channel, the front
// end answers, holds and hangs up; a UDP peer of the test sends the
// requests that voipd must refuse or read inside a call.
#include "baresip_control.h"
#include "front_end_peer.h"
#include "line_rig.h"
#include "harness.h"
#include "netns.h"
#include "root.h"
#include "sip_check.h"
#include "sip_data.h"
#include "store_stub.h"
#include "vgw_stub.h"
#include "voipd_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using harness::VgwStub;
using sipcheck::header;
using sipcheck::start_line;

constexpr uint8_t OPEN_CHANNEL = 3, SET_CHANNEL = 5, ENABLE_CHANNEL = 7, CLOSE_CHANNEL = 9;

const std::vector<std::string> kAccount = {"-s", "127.0.0.1:5070", "-u", "1001", "-l", "1001", "-e", "60"};

// `head` with the header line `name` given `value`, or removed for "".
std::string set_header(std::string head, const std::string &name, const std::string &value)
{
    // The search includes the line break in front, so `name` matches at the start of a line only
    // and not inside another header's value. The start line has no break before it and cannot
    // match.
    size_t at = head.find("\r\n" + name + ":");
    // A header that is missing is not added. Content-Length can therefore be corrected by
    // with_length only when the message text already has such a line.
    if (at == std::string::npos)
        return head;
    // Starts after the header's own leading CRLF. The replaced stretch runs from that CRLF to just
    // before the next one: in "\r\nA: 1\r\nB: 2\r\n", removing A cuts "\r\nA: 1" and leaves
    // "\r\nB: 2\r\n". The header therefore has to be followed by a CRLF, which the callers ensure
    // by passing the head with its last line end.
    size_t end = head.find("\r\n", at + 2);
    head.replace(at, end - at, value.empty() ? "" : "\r\n" + name + ": " + value);
    return head;
}

// Content-Length from the body; without a body, no Content-Type either.
std::string with_length(std::string text)
{
    // A text without a body may end right after its last header line. One more CRLF gives it the
    // blank line on which the split below depends.
    if (text.find("\r\n\r\n") == std::string::npos)
        text += "\r\n";
    size_t end = text.find("\r\n\r\n");
    // The head keeps the first CRLF of the blank line, so its last header is still terminated for
    // set_header. The second CRLF is dropped here and put back in the return statement.
    std::string head = text.substr(0, end + 2), body = text.substr(end + 4);
    // An empty BODY in the template can leave line breaks behind the blank line. They count as no
    // body, or the length would announce bytes that carry nothing.
    if (body.find_first_not_of("\r\n") == std::string::npos) {
        body.clear();
        head = set_header(head, "Content-Type", "");
    }
    return set_header(head, "Content-Length", std::to_string(body.size())) + "\r\n" + body;
}

// The session version of a message's SDP (its o= line), -1 without one.
long sdp_version(const std::string &m)
{
    size_t at = m.find("\no=");
    if (at == std::string::npos)
        return -1;
    std::istringstream fields(m.substr(at + 3, m.find('\r', at) - at - 3));
    std::string user, id;
    long version = -1;
    fields >> user >> id >> version;
    return version;
}

class CallIn : public LineRig {
protected:
    harness::Process registrar()
    {
        // With -m 1 sipp ends after one call of the scenario, here the registration, and gives
        // port 5070 back. Tests that later put a server of their own on that port wait for this
        // exit first.
        harness::Process p = root.start({"/usr/bin/sipp", "-sf", harness::source_path("voipd/tests/data/registrar_plain.xml"),
                                         "-i", "127.0.0.1", "-p", "5070", "-m", "1", "-nostdin"},
                                        {}, "sipp5070");
        EXPECT_TRUE(harness::eventually([] { return udp_port_bound(5070); }, 10000ms));
        return p;
    }
    harness::Process voipd(std::vector<std::string> extra = {}, const std::string &clock_scale = "20")
    {
        // `extra` goes behind the account's options, so a test can repeat one of them, as the
        // burst test does with "-e". The clock runs 20 times faster unless a test asks otherwise:
        // 32 s of voipd's time pass in 1.6 s.
        std::vector<std::string> args = {"voipd"};
        args.insert(args.end(), kAccount.begin(), kAccount.end());
        args.insert(args.end(), extra.begin(), extra.end());
        size_t infos = vgw->requests(1).size();
        harness::Process p = root.start(args, {"PHONE_CLOCK_SCALE=" + clock_scale});
        EXPECT_TRUE(harness::eventually([] { return udp_port_bound(5060); }, 10000ms));
        // A bound port is not enough to place a call: the front end must have been told of the
        // registration and the line must have reached its vgw. Returning earlier would let a
        // test's first INVITE race the start-up.
        EXPECT_TRUE(harness::eventually([&] { return ui->got("SVRD0"); }, 10000ms)) << "not registered";
        EXPECT_TRUE(harness::eventually([&] { return vgw->requests(1).size() > infos; }, 10000ms)) << "no GETINFO";
        return p;
    }
    harness::Process caller(const std::string &scenario)
    {
        // sipp dials 1001 at voipd's port and writes its messages to /tmp/caller.msg, the file
        // that caller_got() reads back, also while the call is still running. Two callers at once
        // would share that file; callers() below is for that case.
        return root.start({"/usr/bin/sipp", "-sf", harness::source_path("voipd/tests/data/" + scenario), "127.0.0.1:5060",
                           "-i", "127.0.0.1", "-p", "5080", "-s", "1001", "-m", "1", "-nostdin", "-trace_msg",
                           "-message_file", root.at("/tmp/caller.msg"), "-trace_err", "-error_file",
                           root.at("/tmp/caller.err")},
                          {}, "caller");
    }
    // sipp making `count` calls of `scenario` at `rate` a second from
    // 127.0.0.1:`port`.
    harness::Process callers(const std::string &scenario, int rate, int count, int port)
    {
        // The port names the error file and the process log, so groups on different ports can run
        // side by side. No message log is written, hence caller_got() tells nothing about these
        // calls. The -timeout ends a group that gets stuck after 60 s.
        return root.start({"/usr/bin/sipp", "-sf", harness::source_path("voipd/tests/data/" + scenario),
                           "127.0.0.1:5060", "-i", "127.0.0.1", "-p", std::to_string(port), "-s", "1001", "-r",
                           std::to_string(rate), "-m", std::to_string(count), "-nostdin", "-timeout", "60s",
                           "-trace_err", "-error_file", root.at("/tmp/callers" + std::to_string(port) + ".err")},
                          {}, "callers" + std::to_string(port));
    }
    void command(const std::string &text) { ui->send_to(root.at("/tmp/.phonectl_cli0"), text); }
    std::vector<std::string> caller_got() const
    {
        return sipcheck::sent_by_peer(sipcheck::read_sipp_log(root.at("/tmp/caller.msg")));
    }
    std::string voipd_log() const { return root.read_file("/tmp/log/voipd.test.log"); }
    // Payloads of the vgw requests with `op`, in order.
    std::vector<std::string> vgw_payloads(uint8_t op) const
    {
        std::vector<std::string> out;
        for (const harness::VgwRequest &r : vgw->requests(op))
            out.push_back(r.payload);
        return out;
    }
    // Counts the requests that switched a channel on (1) or off (0), judged by the last payload
    // byte. The count covers the whole test and all its calls, so the tests compare it with a
    // running total: "at least 2" means on at the answer and on again later.
    int enables(uint8_t value) const
    {
        int n = 0;
        // The test for an empty payload comes first because back() on an empty string is
        // undefined; an empty payload adds 0.
        for (const std::string &p : vgw_payloads(ENABLE_CHANNEL))
            n += !p.empty() && uint8_t(p.back()) == value;
        return n;
    }
};

std::string answer_with(const std::vector<std::string> &got, const std::string &status_prefix)
{
    // Gives the first match in order of arrival, or "" when there is none, so callers check for
    // empty before they read headers. The prefix starts at the beginning of the start line and may
    // also be a method name.
    for (const std::string &m : got)
        if (start_line(m).rfind(status_prefix, 0) == 0)
            return m;
    return "";
}

// Follows one answered call through the three places where it leaves a trace: the front end's
// texts, the SIP messages and the vgw requests. The caller is the one that hangs up.
TEST_F(CallIn, CallerRingsIsAnsweredOnTheChannelAndHangsUp)
{
    harness::Process reg = registrar();
    harness::Process phone = voipd({"--obddtmf", "1"});
    harness::Process sipp = caller("caller_hangs_up.xml");
    ASSERT_TRUE(harness::eventually([&] { return ui->got("rg1"); }, 10000ms)) << voipd_log();
    command("hd");
    // Status 0 means that sipp went through its scenario to the end, so its message log is
    // complete from here on. The call record may reach the front end a little later, which is why
    // it has a wait of its own.
    ASSERT_EQ(sipp.wait(15000ms), 0) << root.read_file("/tmp/caller.err") << voipd_log();
    ASSERT_TRUE(harness::eventually([&] { return has_prefix(ui->texts(), "CDR I 2002"); }, 5000ms)) << voipd_log();

    EXPECT_TRUE(in_order(ui->texts(), {"ci(2002,Alice)", "rg1", "ss", "CONNECTED", "callstate 2002,Alice,0", "bz",
                                       "display CALL END"}));
    EXPECT_TRUE(has_prefix(ui->texts(), "CDR I 2002 \"Alice\" ")) << "call record of the answered call";

    std::vector<std::string> got = caller_got();
    std::string ringing = answer_with(got, "SIP/2.0 180"), ok = answer_with(got, "SIP/2.0 200");
    ASSERT_FALSE(ringing.empty());
    EXPECT_NE(sipcheck::param(header(ringing, "To"), "tag"), "") << ringing;
    ASSERT_FALSE(ok.empty());
    // The tag voipd puts into the To header names its side of the dialog. The 180 and the 200
    // belong to the same dialog, so a second tag would look to the caller like an answer from
    // another phone.
    EXPECT_EQ(sipcheck::param(header(ok, "To"), "tag"), sipcheck::param(header(ringing, "To"), "tag"));
    EXPECT_NE(ok.find("c=IN IP4 127.0.0.1"), std::string::npos) << ok;
    EXPECT_NE(ok.find("m=audio 40000 RTP/AVP 0 101"), std::string::npos) << "the channel's port, the offer's codecs";
    EXPECT_EQ(header(ok, "Content-Type"), "application/sdp");
    for (const std::string &m : got)
        EXPECT_EQ(sipcheck::osip_problem(m), "");

    // The channel: opened for both directions, set to the caller's
    // address with ulaw, switched on, then the caller's telephone events.
    ASSERT_EQ(vgw_payloads(OPEN_CHANNEL).size(), 1u);
    EXPECT_EQ(uint8_t(vgw_payloads(OPEN_CHANNEL)[0][9]), 3u) << "mode";
    std::vector<std::string> sets = vgw_payloads(SET_CHANNEL);
    // One SET_CHANNEL carries the codec and another the telephone events, so at least two are
    // needed. The codec is expected in the first; for "rfc2833" the place does not matter.
    ASSERT_GE(sets.size(), 2u);
    EXPECT_NE(sets[0].find("ulaw"), std::string::npos);
    EXPECT_TRUE(std::any_of(sets.begin(), sets.end(), [](const std::string &p) { return p.find("rfc2833") != std::string::npos; }));
    EXPECT_GE(enables(1), 1);
}

TEST_F(CallIn, CallerHoldsAndResumesThenThePhoneHangsUp)
{
    harness::Process reg = registrar();
    harness::Process phone = voipd();
    harness::Process sipp = caller("caller_holds.xml");
    ASSERT_TRUE(harness::eventually([&] { return ui->got("rg1"); }, 10000ms)) << voipd_log();
    command("hd");
    // The resume has to be finished before the phone hangs up, or the third 200 and the second
    // ENABLE_CHANNEL that are checked below might not exist.
    ASSERT_TRUE(harness::eventually([&] { return ui->got("retrieved"); }, 10000ms)) << voipd_log();
    command("hu");
    ASSERT_EQ(sipp.wait(15000ms), 0) << root.read_file("/tmp/caller.err") << voipd_log();
    EXPECT_TRUE(in_order(ui->texts(), {"CONNECTED", "music", "held", "ss", "retrieved", "idle"}));
    EXPECT_TRUE(harness::eventually([&] { return has_prefix(ui->texts(), "CDR I 2002 \"Alice\" "); }, 5000ms));

    std::vector<std::string> oks;
    // Picks the answers to INVITEs out of the other 200s by the method in CSeq. The three expected
    // are the answer, the hold and the resume, in that order, and the checks index them so.
    for (const std::string &m : caller_got())
        if (start_line(m) == "SIP/2.0 200 OK" && header(m, "CSeq").find("INVITE") != std::string::npos)
            oks.push_back(m);
    ASSERT_EQ(oks.size(), 3u);
    // The line end is part of the text searched for: it shows that nothing follows "8 0", so voipd
    // added no payload type that the caller had not offered.
    EXPECT_NE(oks[0].find("m=audio 40000 RTP/AVP 8 0\r\n"), std::string::npos) << "the offer's codecs in its order";
    EXPECT_NE(oks[1].find("a=recvonly"), std::string::npos) << oks[1];
    EXPECT_EQ(oks[2].find("a=recvonly"), std::string::npos) << oks[2];
    // A changed session description needs a version exactly one higher than the last one sent, as
    // offer and answer in SDP require. With 1 in the first answer, hold and resume would carry 2
    // and 3.
    EXPECT_EQ(sdp_version(oks[1]), sdp_version(oks[0]) + 1);
    EXPECT_EQ(sdp_version(oks[2]), sdp_version(oks[1]) + 1);
    EXPECT_GE(enables(0), 1) << "held: the channel off";
    EXPECT_GE(enables(1), 2) << "answered and resumed: on";
}

TEST_F(CallIn, PhoneHoldsAndResumesWithRisingVersions)
{
    harness::Process reg = registrar();
    harness::Process phone = voipd();
    harness::Process sipp = caller("caller_held_by_phone.xml");
    ASSERT_TRUE(harness::eventually([&] { return ui->got("rg1"); }, 10000ms)) << voipd_log();
    command("hd");
    // The hold is pressed once the channel is on. Pressed earlier it could meet a call whose
    // answer is still in progress, and the wait for enables(0) would then be about something else.
    ASSERT_TRUE(harness::eventually([&] { return enables(1) >= 1; }, 10000ms)) << voipd_log();
    command(":hold");
    ASSERT_TRUE(harness::eventually([&] { return ui->got("display HOLDING") && enables(0) >= 1; }, 10000ms))
        << voipd_log();
    // The same command toggles: the first ":hold" held the call, this one resumes it. It is sent
    // after the display and the channel show the hold, so the two re-INVITEs cannot overlap.
    command(":hold");
    ASSERT_EQ(sipp.wait(15000ms), 0) << root.read_file("/tmp/caller.err") << voipd_log();
    EXPECT_TRUE(in_order(ui->texts(), {"CONNECTED", "LED:ON", "display HOLDING", "ss", "ss", "callstate 2002,Alice,0"}));
    EXPECT_GE(enables(1), 2) << "resumed: the channel on again";

    std::vector<std::string> got = caller_got(), invites, acks;
    std::string ok = answer_with(got, "SIP/2.0 200");
    for (const std::string &m : got) {
        if (start_line(m).rfind("INVITE ", 0) == 0)
            invites.push_back(m);
        if (start_line(m).rfind("ACK ", 0) == 0)
            acks.push_back(m);
    }
    ASSERT_EQ(invites.size(), 2u);
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_NE(invites[0].find("c=IN IP4 0.0.0.0"), std::string::npos) << invites[0];
    EXPECT_NE(invites[0].find("a=sendonly"), std::string::npos);
    // The count goes on from voipd's own answer to the call, even though that was an answer and
    // this is an offer: versions belong to the side that sends the description.
    EXPECT_EQ(sdp_version(invites[0]), sdp_version(ok) + 1);
    EXPECT_EQ(invites[1].find("a=sendonly"), std::string::npos) << invites[1];
    EXPECT_NE(invites[1].find("c=IN IP4 127.0.0.1"), std::string::npos);
    EXPECT_GT(sdp_version(invites[1]), sdp_version(invites[0]));
    for (size_t i = 0; i < 2; i++) {
        // Takes the number in front of the blank: "2 INVITE" gives "2", and the matching ACK must
        // say "2 ACK". The n-th ACK is compared with the n-th INVITE, which works because both
        // lists are in the order of arrival.
        std::string number = header(invites[i], "CSeq").substr(0, header(invites[i], "CSeq").find(' '));
        EXPECT_EQ(header(acks[i], "CSeq"), number + " ACK") << "the ACK carries its 2xx's CSeq";
    }
    EXPECT_NE(std::stol(header(invites[1], "CSeq")), std::stol(header(invites[0], "CSeq")));
}

// A 491 says that a re-INVITE of the other side was under way. voipd is expected to try its hold
// again by itself, with no further key, so one ":hold" produces two INVITEs here.
TEST_F(CallIn, HoldRefusedWith491IsSentOnceMore)
{
    harness::Process reg = registrar();
    harness::Process phone = voipd();
    harness::Process sipp = caller("caller_glare.xml");
    ASSERT_TRUE(harness::eventually([&] { return ui->got("rg1"); }, 10000ms)) << voipd_log();
    command("hd");
    ASSERT_TRUE(harness::eventually([&] { return enables(1) >= 1; }, 10000ms)) << voipd_log();
    command(":hold");
    // The 491 and the repeat's 200 acknowledged: the hold is done.
    ASSERT_TRUE(harness::eventually(
        [&] {
            std::vector<std::string> got = caller_got();
            // A refusal is acknowledged just as a 200 is, so two ACKs mean that both rounds are
            // over. Sending the next ":hold" sooner could run into the repeat instead of asking
            // for a resume.
            return std::count_if(got.begin(), got.end(),
                                 [](const std::string &m) { return start_line(m).rfind("ACK ", 0) == 0; }) >= 2;
        },
        10000ms))
        << voipd_log();
    command(":hold");
    ASSERT_EQ(sipp.wait(15000ms), 0) << root.read_file("/tmp/caller.err") << voipd_log();
    std::vector<std::string> invites;
    for (const std::string &m : caller_got())
        if (start_line(m).rfind("INVITE ", 0) == 0)
            invites.push_back(m);
    // Refused hold, repeated hold, resume. The first two must both describe a hold; the repeat
    // differs in its higher CSeq, as it is a new request and not a retransmission.
    ASSERT_EQ(invites.size(), 3u);
    for (size_t i = 0; i < 2; i++) {
        EXPECT_NE(invites[i].find("a=sendonly"), std::string::npos) << "the repeat still holds: " << invites[i];
        EXPECT_NE(invites[i].find("c=IN IP4 0.0.0.0"), std::string::npos);
    }
    EXPECT_GT(std::stol(header(invites[1], "CSeq")), std::stol(header(invites[0], "CSeq")));
    EXPECT_EQ(invites[2].find("a=sendonly"), std::string::npos);
}

// The channel goes off with the hold sent; refused, the call goes on
// with it on again.
TEST_F(CallIn, HoldRefusedWith488TurnsTheChannelBackOn)
{
    harness::Process reg = registrar();
    harness::Process phone = voipd();
    harness::Process sipp = caller("caller_refuses_hold.xml");
    ASSERT_TRUE(harness::eventually([&] { return ui->got("rg1"); }, 10000ms)) << voipd_log();
    command("hd");
    ASSERT_TRUE(harness::eventually([&] { return enables(1) >= 1; }, 10000ms)) << voipd_log();
    command(":hold");
    ASSERT_EQ(sipp.wait(15000ms), 0) << root.read_file("/tmp/caller.err") << voipd_log();
    EXPECT_GE(enables(0), 1) << "off with the hold sent";
    // The first ENABLE_CHANNEL with 1 came with the answer, the second can only come after the
    // 488. The wait is needed because sipp may end before voipd has handled the refusal.
    EXPECT_TRUE(harness::eventually([&] { return enables(1) >= 2; }, 2000ms)) << voipd_log();
}

// Kamailio as registrar and record-routing proxy between the phone and
// baresip (2002), which lives on a veth pair of this namespace: 10.9.0.1
// is the proxy's side, 10.9.0.2 baresip's.
class CallInThroughProxy : public CallIn {
protected:
    // `defines`: the proxy's optional behaviours (kamailio -A).
    void start_peers(const std::vector<std::string> &defines = {})
    {
        // The link names and addresses are fixed, so the commands need a namespace of the test's
        // own. The pair has to be up before kamailio and baresip start, since both use its
        // addresses.
        ASSERT_TRUE(harness::sh("ip link add b0 type veth peer name b1 && ip addr add 10.9.0.1/24 dev b0 && "
                                "ip addr add 10.9.0.2/24 dev b1 && ip link set b0 up && ip link set b1 up"));
        proxy.emplace(harness::start_kamailio(root, harness::source_path("voipd/tests/data/kamailio_proxy.cfg"), defines));
        ASSERT_TRUE(harness::eventually([] { return udp_port_bound(5070); }, 10000ms)) << "kamailio did not bind";
        phone.emplace(voipd({"-p", "secret"}));
        // baresip takes a directory with its settings, so the two files are copied into the test's
        // root and `-f` points there; the sources under tests/data stay as they are.
        for (const char *f : {"config", "accounts"})
            root.write_file(std::string("/tmp/baresip/") + f,
                            vt::read_file(harness::source_path(std::string("voipd/tests/data/baresip/") + f)));
        far.emplace(root.start({"/usr/bin/baresip", "-f", root.at("/tmp/baresip")}, {}, "baresip"));
        // baresip's control port answers only once the program is running, which makes this
        // connection the sign that calls can be dialled.
        ASSERT_TRUE(bob.connect_to(4444)) << root.read_file("/tmp/log/baresip.test.log");
    }
    // baresip calls the phone, which answers.
    void answered_call()
    {
        // The call goes to the proxy's address and not to voipd, so the proxy is on the path. The
        // tests built on this return when baresip reports the call as established, not merely when
        // the front end was told to answer.
        bob.command("dial", "sip:1001@10.9.0.1:5070");
        ASSERT_TRUE(harness::eventually([&] { return ui->got("rg1"); }, 10000ms))
            << proxy_log() << root.read_file("/tmp/log/baresip.test.log");
        command("hd");
        ASSERT_TRUE(harness::eventually([&] { return bob.saw("CALL_ESTABLISHED"); }, 10000ms)) << bob.seen();
    }
    std::string proxy_log() const { return root.read_file("/tmp/log/kamailio.test.log"); }
    // The SIP messages voipd logged as sent whose start line begins with
    // `start`, in order.
    std::vector<std::string> sent_by_phone(const std::string &start) const
    {
        // Cuts the log at each mark: a message starts on the line after the mark and runs up to
        // the next mark or the end of the log. Other log lines written in between stay attached to
        // its end, so searches in the text can also hit those.
        std::vector<std::string> out;
        std::string log = voipd_log();
        const std::string mark = "Sending Message to ";
        for (size_t at = log.find(mark); at != std::string::npos;) {
            // Skips the rest of the marked line, which names the destination. When the last mark
            // has been handled, `next` is npos and so ends the loop.
            size_t begin = log.find('\n', at) + 1;
            size_t next = log.find(mark, begin);
            std::string m = log.substr(begin, next == std::string::npos ? std::string::npos : next - begin);
            if (m.rfind(start, 0) == 0)
                out.push_back(m);
            at = next;
        }
        return out;
    }

    std::optional<harness::Process> proxy, phone, far;
    BaresipControl bob;
};

TEST_F(CallInThroughProxy, BaresipCallsThroughKamailioAndIsAnsweredHeldAndHungUp)
{
    start_peers();

    answered_call();
    EXPECT_TRUE(ui->got("ci(2002,Bob)"));
    EXPECT_TRUE(in_order(ui->texts(), {"ci(2002,Bob)", "rg1", "ss", "CONNECTED", "callstate 2002,Bob,0"}));
    EXPECT_GE(enables(1), 1);

    bob.command("hold");
    ASSERT_TRUE(harness::eventually([&] { return ui->got("held"); }, 10000ms)) << voipd_log();
    EXPECT_GE(enables(0), 1);
    bob.command("resume");
    ASSERT_TRUE(harness::eventually([&] { return ui->got("retrieved"); }, 10000ms)) << voipd_log();

    command("hu");
    EXPECT_TRUE(harness::eventually([&] { return bob.saw("CALL_CLOSED"); }, 10000ms)) << bob.seen();
    EXPECT_TRUE(harness::eventually([&] { return has_prefix(ui->texts(), "CDR I 2002 \"Bob\" "); }, 5000ms));
    // The phone could reach baresip's contact only past the proxy if it ignored the recorded
    // route. The line in the proxy's log proves that the BYE was sent along the route set learned
    // from the INVITE.
    EXPECT_NE(proxy_log().find("IN-DIALOG BYE"), std::string::npos) << "the BYE follows the route set" << proxy_log();
}

TEST_F(CallInThroughProxy, ChallengedHoldAndByeAreSentAgainWithCredentials)
{
    start_peers({"CHALLENGE_IN_DIALOG"});
    answered_call();
    command(":hold");
    ASSERT_TRUE(harness::eventually([&] { return proxy_log().find("IN-DIALOG INVITE accepted") != std::string::npos; },
                                    10000ms))
        << proxy_log() << voipd_log();
    EXPECT_NE(proxy_log().find("IN-DIALOG INVITE challenged"), std::string::npos);
    // The ACK of the 200 to the repeat: the hold is done.
    ASSERT_TRUE(harness::eventually([&] { return sent_by_phone("ACK ").size() >= 2; }, 10000ms)) << voipd_log();
    std::vector<std::string> invites = sent_by_phone("INVITE ");
    ASSERT_EQ(invites.size(), 2u) << voipd_log();
    // The first attempt goes without credentials, and the repeat carries them along with a CSeq
    // one higher. The body must survive the repetition: a hold sent again without its SDP would
    // change the meaning of the request.
    EXPECT_EQ(header(invites[0], "Proxy-Authorization"), "");
    EXPECT_NE(header(invites[1], "Proxy-Authorization"), "");
    for (const std::string &m : invites) {
        EXPECT_NE(m.find("a=sendonly"), std::string::npos) << "a hold, also when sent again: " << m;
        EXPECT_NE(m.find("c=IN IP4 0.0.0.0"), std::string::npos);
    }
    EXPECT_EQ(std::stol(header(invites[1], "CSeq")), std::stol(header(invites[0], "CSeq")) + 1);

    command(":hold");  // the resume, challenged as well
    // Its 407 and its 200 acknowledged.
    ASSERT_TRUE(harness::eventually([&] { return sent_by_phone("ACK ").size() >= 4; }, 10000ms)) << voipd_log();
    invites = sent_by_phone("INVITE ");
    // Entries 0 and 1 are the hold and its repeat, 2 and 3 the resume and its repeat. Entry 3
    // therefore has to carry credentials and must no longer ask for a hold.
    ASSERT_EQ(invites.size(), 4u) << voipd_log();
    EXPECT_NE(header(invites[3], "Proxy-Authorization"), "");
    EXPECT_EQ(invites[3].find("a=sendonly"), std::string::npos) << invites[3];

    command("hu");
    EXPECT_TRUE(harness::eventually([&] { return bob.saw("CALL_CLOSED"); }, 10000ms)) << bob.seen() << proxy_log();
    EXPECT_NE(proxy_log().find("IN-DIALOG BYE challenged"), std::string::npos) << proxy_log();
    EXPECT_NE(proxy_log().find("IN-DIALOG BYE accepted"), std::string::npos);
    std::vector<std::string> byes = sent_by_phone("BYE ");
    ASSERT_EQ(byes.size(), 2u) << voipd_log();
    // The repeated BYE stays in the same dialog, with the same Call-ID, and takes the next CSeq
    // number. A fresh Call-ID would make it a request for a call that the far end does not know.
    EXPECT_EQ(header(byes[1], "Call-ID"), header(byes[0], "Call-ID"));
    EXPECT_EQ(std::stol(header(byes[1], "CSeq")), std::stol(header(byes[0], "CSeq")) + 1);
    EXPECT_NE(header(byes[1], "Proxy-Authorization"), "");
    EXPECT_EQ(voipd_log().find("secret"), std::string::npos) << "the password never reaches the log";
}

// Nanoseconds the process has run on a processor.
long long cpu_ns(pid_t pid)
{
    // The first field of schedstat is the time spent on a processor in nanoseconds. When the file
    // cannot be opened, as after the process has ended, the result stays -1.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/schedstat");
    long long ns = -1;
    stat >> ns;
    return ns;
}

// One source rings and cancels at 20 calls a second for 20 s, more than
// the transactions one source may hold open: every CANCEL still reaches
// its call, so a call from another source rings at once afterwards, and
// the work per call at one call a second is what it was before.
TEST_F(CallIn, RingAndCancelBurstLeavesTheLineFreeAndTheWorkPerCallAsBefore)
{
    harness::Process reg = registrar();
    // The clock runs at normal speed here, since the calls per second and the 2 s limit for the
    // ring are meant in real time.
    harness::Process phone = voipd({"-e", "600"}, "1");
    // The exit status of `p`, the front end reading all the while.
    auto ended = [&](harness::Process &p, std::chrono::milliseconds limit) {
        int status = -1;
        // The comma expression first empties the front end's socket and then waits up to 20 ms for
        // the exit; -1 stands for still running. A Unix datagram socket holds a limited number of
        // unread messages, so a front end that stopped reading during a long burst would disturb
        // what is measured.
        harness::eventually([&] { return ui->raw(), (status = p.wait(20ms)) != -1; }, limit);
        return status;
    };
    // Runs five calls at one a second and shares the processor time among them. The work voipd
    // does while idle is included, but both measurements last about equally long, so it weighs the
    // same in each.
    auto work_per_call = [&] {
        long long start = cpu_ns(phone.pid());
        harness::Process slow = callers("caller_rings_and_cancels.xml", 1, 5, 5084);
        EXPECT_EQ(ended(slow, 20000ms), 0) << root.read_file("/tmp/callers5084.err");
        return double(cpu_ns(phone.pid()) - start) / 5;
    };
    double before = work_per_call();
    // 20 calls a second, 400 in all, make the 20 s. The other groups use ports 5082 and 5084,
    // which keeps their sockets apart from this one's.
    harness::Process burst = callers("caller_rings_and_cancels.xml", 20, 400, 5080);
    // Any exit status will do, because the burst goes beyond what one source may hold open and
    // some of its calls may fail. Just -1, a sipp that has not ended, stops the test.
    ASSERT_NE(ended(burst, 60000ms), -1) << "the burst did not end";
    int rings = ui->count("rg1");
    harness::Process other = callers("caller_rings_and_cancels.xml", 1, 1, 5082);
    EXPECT_TRUE(harness::eventually([&] { return ui->count("rg1") > rings; }, 2000ms)) << "no ring within 2 s";
    EXPECT_EQ(ended(other, 10000ms), 0) << root.read_file("/tmp/callers5082.err");
    double after = work_per_call();
    printf("ring and cancel: %.2f ms per call at 1/s before the burst, %.2f ms after\n", before / 1e6, after / 1e6);
    // Leaves half as much again for noise: with 4 ms per call before the burst, anything under 6
    // ms passes. Work that grows with calls left over from the burst would go beyond that.
    EXPECT_LT(after, before * 1.5);
    std::string log = voipd_log();
    // voipd's log also takes what the sanitizers print, so in a sanitized build a memory error
    // during the burst is caught here even if the process went on.
    for (const char *report : {"AddressSanitizer", "runtime error"})
        EXPECT_EQ(log.find(report), std::string::npos) << report;
}

// A UDP peer of the test against voipd: requests voipd refuses, reads
// inside a call, or answers outside one.
class CallInRequests : public CallIn {
protected:
    void SetUp() override
    {
        CallIn::SetUp();
        // A socket belongs to the network namespace in which it was created. The optional puts off
        // its creation until the base SetUp has entered the namespace; a plain member would be
        // built in the constructor, before that.
        peer.emplace();  // inside the test's namespace
    }
    std::string message(const std::string &name, std::map<std::string, std::string> vars)
    {
        // emplace leaves an existing key alone, so these are defaults: what the caller passes in
        // `vars` wins, and the remaining placeholders of the template are filled in.
        vars.emplace("PEER_PORT", std::to_string(peer->port()));
        vars.emplace("USER", "1001");
        vars.emplace("TO_TAG", "");
        vars.emplace("MEDIA_HOST", "127.0.0.1");
        vars.emplace("PAYLOADS", "0 101");
        vars.emplace("EXTRA", "");
        vars.emplace("TYPE", "");
        vars.emplace("BODY", "");
        vars.emplace("N", std::to_string(++n));
        return with_length(vt::sip_message(name, vars));
    }
    void send(const std::string &text) { peer->send_to(5060, text); }
    // A call rung in, answered by the front end and acknowledged: its To
    // tag, empty when it was not answered.
    std::string answered_call()
    {
        send(message("call_invite", {}));
        EXPECT_TRUE(harness::eventually([&] { return ui->got("rg1"); }, 5000ms)) << voipd_log();
        command("hd");
        std::string ok = wait_answer(200, "INVITE");
        // Returns before the ACK when no 200 came; the tests check the tag for empty, as the
        // requests that follow need it to name the dialog.
        if (ok.empty())
            return "";
        std::string tag = sipcheck::param(header(ok, "To"), "tag");
        --n;
        send(message("call_ack", {{"TAG", tag}}));
        return tag;
    }
    // The first answer received with `status` and CSeq method `method`.
    std::string wait_answer(int status, const std::string &method, std::chrono::milliseconds limit = 5000ms,
                            vt::Peer *at = nullptr)
    {
        // `at` lets a test wait at another peer's socket, as for a stranger with its own address.
        // The call number is still this fixture's `n`, so the request has to come from message()
        // in that case too.
        vt::Peer &receiver = at ? *at : *peer;
        std::string found;
        harness::eventually(
            [&] {
                receiver.collect();
                // Each pass goes through everything received so far and keeps the match that came
                // last. T38ReinviteOpensAFaxChannel depends on it: both 200s there have the same
                // Call-ID and method, and the second one, with the fax, has to be found.
                for (const vt::datagram &d : receiver.got)
                    if (start_line(d.data).rfind("SIP/2.0 " + std::to_string(status), 0) == 0 &&
                        header(d.data, "CSeq").find(method) != std::string::npos &&
                        header(d.data, "Call-ID") == "call-" + std::to_string(n) + "@127.0.0.1")
                        found = d.data;
                return !found.empty();
            },
            limit);
        return found;
    }
    std::optional<vt::Peer> peer;
    int n = 0;
};

TEST_F(CallInRequests, RefusalsAndAnswersOutsideACall)
{
    harness::Process reg = registrar();
    harness::Process phone = voipd();
    // One request and the answer it must get. A null `command` says that the request is to be
    // refused without ringing; otherwise the front end sends that text once the phone rings. A
    // null `header` means that no further header is checked.
    struct cas {
        const char *what;
        const char *file;
        std::map<std::string, std::string> vars;
        const char *command;  // front end, once it rings
        int status;
        const char *method;
        const char *header;  // a header the answer carries, and its start
        const char *value;
    };
    const std::vector<cas> table = {
        {"only telephone events", "call_invite", {{"PAYLOADS", "101"}}, nullptr, 488, "INVITE", "Warning", "305"},
        {"a media host not resolved", "call_invite", {{"MEDIA_HOST", "media.example.invalid"}}, nullptr, 488, "INVITE",
         "Warning", "305"},
        {"a To tag without a dialog", "call_invite", {{"TO_TAG", ";tag=gone"}}, nullptr, 481, "INVITE", nullptr, nullptr},
        {"a number the phone does not have", "call_invite", {{"USER", "9999"}}, nullptr, 404, "INVITE", nullptr, nullptr},
        {"the user refuses", "call_invite", {}, "hu", 486, "INVITE", nullptr, nullptr},
        {"do not disturb", "call_invite", {}, "DND", 480, "INVITE", nullptr, nullptr},
        {"OPTIONS to the number", "call_request", {{"METHOD", "OPTIONS"}, {"SEQ", "1"}}, nullptr, 200, "OPTIONS",
         "Allow", "INVITE, ACK, BYE, CANCEL, OPTIONS, NOTIFY, REFER, REGISTER, MESSAGE, INFO, SUBSCRIBE"},
        {"OPTIONS to another number", "call_request", {{"METHOD", "OPTIONS"}, {"SEQ", "1"}, {"USER", "9999"}}, nullptr,
         404, "OPTIONS", nullptr, nullptr},
        {"BYE outside a call", "call_request", {{"METHOD", "BYE"}, {"SEQ", "2"}, {"TO_TAG", ";tag=x"}}, nullptr, 481,
         "BYE", nullptr, nullptr},
        {"INFO outside a call", "call_request",
         {{"METHOD", "INFO"}, {"SEQ", "2"}, {"TO_TAG", ";tag=x"}, {"TYPE", "application/dtmf-relay"}, {"BODY", "Signal=5"}},
         nullptr, 481, "INFO", nullptr, nullptr},
        {"REFER outside a call", "call_request", {{"METHOD", "REFER"}, {"SEQ", "2"}, {"TO_TAG", ";tag=x"}}, nullptr, 400,
         "REFER", nullptr, nullptr},
    };
    for (const cas &c : table) {
        SCOPED_TRACE(c.what);
        // The front end's texts pile up over the rows, so a ring is recognised by a higher count
        // than before the request, not by the mere presence of "rg1".
        int rings = ui->count("rg1");
        send(message(c.file, c.vars));
        if (c.command) {
            ASSERT_TRUE(harness::eventually([&] { return ui->count("rg1") > rings; }, 5000ms)) << voipd_log();
            command(c.command);
        }
        std::string answer = wait_answer(c.status, c.method);
        ASSERT_FALSE(answer.empty()) << voipd_log();
        // An answer outside a dialog must still have a tag in its To header. Where the request
        // brought one itself, as with "gone" or "x", that tag is enough.
        EXPECT_NE(sipcheck::param(header(answer, "To"), "tag"), "") << answer;
        if (c.header) {
            // rfind with position 0 tests for a prefix: "305" matches a Warning that starts with
            // this code, whatever text comes after it.
            EXPECT_EQ(header(answer, c.header).rfind(c.value, 0), 0u) << answer;
        }
        // The record with two zeros is that of a call that was never connected. It must be the
        // last text, because earlier rows leave the same line behind and a plain search would find
        // theirs.
        if (c.command)
            EXPECT_TRUE(harness::eventually([&] { return ui->texts().back() == "CDR I 2002 \"Alice\" 0 0"; }, 2000ms));
        else
            EXPECT_EQ(ui->count("rg1"), rings) << "refused without ringing";
    }
    // Spans the whole table: neither a refused call nor one that merely rang may have had a
    // channel switched on.
    EXPECT_EQ(vgw_payloads(ENABLE_CHANNEL).size(), 0u);
}

// A call right after the registration, before the line's first link
// attempt: the line links to its vgw at once and the call rings.
TEST_F(CallInRequests, CallRightAfterRegistrationRings)
{
    harness::Process reg = registrar();
    std::vector<std::string> args = {"voipd"};
    args.insert(args.end(), kAccount.begin(), kAccount.end());
    // Started by hand because voipd() waits for GETINFO, and that wait would let the moment pass
    // that this test is about. At the normal clock speed there is time between the registration
    // and the line's own link attempt.
    harness::Process phone = root.start(args, {"PHONE_CLOCK_SCALE=1"});
    ASSERT_TRUE(harness::eventually([&] { return ui->got("SVRD0"); }, 10000ms)) << "not registered";
    send(message("call_invite", {}));
    EXPECT_FALSE(wait_answer(180, "INVITE").empty()) << voipd_log();
    // The 180 has been received by now, so a short wait is enough to show that the call was not
    // turned away with 503 as well.
    EXPECT_TRUE(wait_answer(503, "INVITE", 100ms).empty());
}

// With the account registered at its server, new calls are taken only
// from the server's address: a stranger's INVITE is refused unheard.
TEST_F(CallInRequests, NewCallsAreTakenOnlyFromTheServersAddress)
{
    harness::Process reg = registrar();
    harness::Process phone = voipd();
    vt::Peer stranger("127.0.0.2");
    int rings = ui->count("rg1");
    stranger.send_to(5060, message("call_invite", {{"PEER_PORT", std::to_string(stranger.port())}}));
    EXPECT_FALSE(wait_answer(403, "INVITE", 5000ms, &stranger).empty()) << voipd_log();
    EXPECT_EQ(ui->count("rg1"), rings) << "refused without ringing";
    // The counterpart: the same kind of INVITE from the fixture's own peer rings, which shows that
    // the 403 was due to the sender and not to a line that takes no calls.
    send(message("call_invite", {}));
    EXPECT_TRUE(harness::eventually([&] { return ui->count("rg1") > rings; }, 5000ms)) << voipd_log();
}

TEST_F(CallInRequests, CancelWhileRingingEndsTheCallOnce)
{
    harness::Process reg = registrar();
    harness::Process phone = voipd();
    for (int i = 0; i < 50; i++) {
        SCOPED_TRACE(i);
        int rings = ui->count("rg1");
        send(message("call_invite", {}));
        ASSERT_TRUE(harness::eventually([&] { return ui->count("rg1") > rings; }, 5000ms)) << voipd_log();
        std::string ringing = wait_answer(180, "INVITE");
        // Gives the CANCEL the number of the INVITE it is to end. With a new number it would match
        // no transaction and the phone would go on ringing.
        --n;
        send(message("call_cancel", {}));
        // A CANCEL brings two answers: its own 200, and the 487 that ends the INVITE. They can be
        // awaited in either order, since what the peer has received is kept and searched again.
        std::string ok = wait_answer(200, "CANCEL"), terminated = wait_answer(487, "INVITE");
        ASSERT_FALSE(ok.empty());
        ASSERT_FALSE(terminated.empty());
        EXPECT_EQ(sipcheck::param(header(terminated, "To"), "tag"), sipcheck::param(header(ringing, "To"), "tag"));
        // The count has to be exactly i + 1, so a call recorded twice fails in its own round. The
        // wait also lets the line finish with this call before the next INVITE arrives.
        ASSERT_TRUE(harness::eventually([&] { return ui->count("CDR I 2002 \"Alice\" 0 0") == i + 1; }, 2000ms));
    }
    EXPECT_TRUE(in_order(ui->texts(), {"rg1", "ss", "idle", "CDR I 2002 \"Alice\" 0 0"}));
    // A channel is opened for each ringing call, hence 50, but none is switched on, as nobody
    // answers.
    EXPECT_EQ(vgw_payloads(OPEN_CHANNEL).size(), 50u);
    EXPECT_EQ(vgw_payloads(ENABLE_CHANNEL).size(), 0u);
    EXPECT_TRUE(phone.running());
    // Leaks are reported when the process ends, so voipd is stopped before its log is searched.
    // The line above has made sure that it was still running and had not ended earlier by itself.
    phone.stop();
    for (const char *report : {"AddressSanitizer", "LeakSanitizer", "runtime error"})
        EXPECT_EQ(voipd_log().find(report), std::string::npos) << report;
}

TEST_F(CallInRequests, InfoDigitsReachTheFrontEnd)
{
    harness::Process reg = registrar();
    harness::Process phone = voipd();
    std::string tag = answered_call();
    ASSERT_FALSE(tag.empty());
    struct cas {
        std::string type, body, text;
    };
    // The length is given because the third byte is zero: built from the bare literal, the string
    // would end after two bytes. The first byte is the event, 11 for # and 10 for *.
    const std::string event_hash("\x0b\x8c\x00\xa0", 4), event_star("\x0a\x8c\x00\xa0", 4);
    const std::vector<cas> table = {
        {"application/dtmf-relay", "Signal=5\r\nDuration=160", "DTMF 5"},
        {"application/dtmf-relay", "Signal= 6", "DTMF 6"},
        {"application/dtmf-relay", "Signal=7\r", "DTMF 7"},
        {"audio/telephone-event", event_hash, "DTMF #"},
        {"audio/telephone-event", event_star, "DTMF *"},
    };
    int seq = 2;
    for (const cas &c : table) {
        SCOPED_TRACE(c.text);
        --n;
        // The body is a marker at first and is exchanged for the row's text afterwards. That way a
        // zero byte, a lone CR or a missing line end reaches voipd just as written and does not go
        // through the template.
        std::string text = message("call_request", {{"METHOD", "INFO"}, {"SEQ", std::to_string(seq++)},
                                                    {"TO_TAG", ";tag=" + tag}, {"TYPE", c.type}, {"BODY", "@@"}});
        size_t at = text.find("@@");
        text.replace(at, 2, c.body);
        size_t end = text.find("\r\n\r\n");
        // message() worked out the length for the marker, so it is set anew: the whole text less
        // the head and the 4 bytes of the blank line. For "Signal= 6" that gives 9.
        text = set_header(text.substr(0, end + 2), "Content-Length", std::to_string(text.size() - end - 4)) + "\r\n" +
               text.substr(end + 4);
        send(text);
        EXPECT_FALSE(wait_answer(200, "INFO").empty());
        EXPECT_TRUE(harness::eventually([&] { return ui->got(c.text); }, 2000ms)) << voipd_log();
    }
    EXPECT_EQ(voipd_log().find("Signal=5"), std::string::npos) << "a digit in the log";
}

TEST_F(CallInRequests, RingingEndsByForwardOrTimeOut)
{
    struct cas {
        const char *what;
        std::vector<std::string> options;
        std::vector<harness::StoreVar> store;
        bool rings;
        int status;
        long at_least_ms;  // after the INVITE, on the clock scaled by 20
        const char *contact;
    };
    // With the clock scaled by 20, the 32000 ms of UNANSWER_EXP last 1600 ms. The lower limit of
    // 1000 ms proves that the phone waited before it gave up, with room for the time already gone
    // when the measuring starts.
    const std::vector<cas> table = {
        {"forward always", {"-t", "1", "-f", "3003"}, {}, false, 302, 0, "<sip:3003@127.0.0.1:5070>"},
        {"forward when not answered", {"-t", "3", "-f", "3003"}, {}, true, 302, 1000, "<sip:3003@127.0.0.1:5070>"},
        {"not answered", {}, {{"UNANSWER_EXP", "32000"}}, true, 408, 1000, nullptr},
    };
    for (const cas &c : table) {
        SCOPED_TRACE(c.what);
        // Each row needs its own variables, and voipd is started afresh to read them. The front
        // end is replaced too, or an "rg1" from an earlier row would spoil the check that a call
        // forwarded at once does not ring.
        store.reset();
        store.emplace(root, c.store);
        ui.reset();
        ui.emplace(root.at("/tmp/.phonectl0"));
        harness::Process reg = registrar();
        harness::Process phone = voipd(c.options);
        auto sent = std::chrono::steady_clock::now();
        send(message("call_invite", {}));
        std::string answer = wait_answer(c.status, "INVITE", 10000ms);
        long waited = long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count());
        ASSERT_FALSE(answer.empty()) << voipd_log();
        EXPECT_GE(waited, c.at_least_ms);
        EXPECT_EQ(ui->got("rg1"), c.rings);
        if (c.contact) {
            EXPECT_EQ(header(answer, "Contact"), c.contact);
        }
        EXPECT_NE(sipcheck::param(header(answer, "To"), "tag"), "");
        // Both processes go before the next row, which starts new ones on the same ports, 5060 and
        // 5070.
        phone.stop();
        reg.stop();
    }
}

TEST_F(CallInRequests, SecondCallWaitsAndAThirdIsBusy)
{
    harness::Process reg = registrar();
    harness::Process phone = voipd();
    // Built once and sent twice, so that both datagrams are identical, as after a retransmission;
    // a second call to message() would give another number and thus another call. EXTRA starts
    // with a line feed because it is appended to a header line.
    std::string invite = message("call_invite", {{"EXTRA", "\nAlert-Info: <3>"}});
    send(invite);
    send(invite);
    ASSERT_TRUE(harness::eventually([&] { return ui->got("rg3"); }, 5000ms)) << voipd_log();
    command("hd");
    std::string ok = wait_answer(200, "INVITE");
    ASSERT_FALSE(ok.empty());
    --n;
    send(message("call_ack", {{"TAG", sipcheck::param(header(ok, "To"), "tag")}}));
    EXPECT_EQ(ui->count("ci(2002,Alice)"), 1) << "a repeated INVITE rings once";

    send(message("call_invite", {}));
    EXPECT_FALSE(wait_answer(180, "INVITE").empty());
    EXPECT_TRUE(harness::eventually([&] { return ui->got("SCRI 2002 pending Alice") && ui->got("LED:ON"); }, 5000ms));
    send(message("call_invite", {}));
    // One call is connected and one is waiting, so the third finds no place. The two before it
    // must be in that state first, which is why the test waits for "pending".
    EXPECT_FALSE(wait_answer(486, "INVITE").empty()) << "one call waits at most";
    // The waiting call is announced with "SCRI", not with "ci", so the count is still that of the
    // first call.
    EXPECT_EQ(ui->count("ci(2002,Alice)"), 1);
}

// The hold key with a call waiting holds the call and answers the waiting
// one: the held call's channel is off before the far end answers the hold,
// so the DSP is free for the waiting call's channel; each call's channel
// is closed when it ends.
TEST_F(CallInRequests, SwitchingToTheWaitingCallFreesTheDspAndEveryChannelCloses)
{
    harness::Process reg = registrar();
    harness::Process phone = voipd();
    ASSERT_FALSE(answered_call().empty());
    send(message("call_invite", {}));
    ASSERT_TRUE(harness::eventually([&] { return ui->got("SCRI 2002 pending Alice"); }, 5000ms)) << voipd_log();

    command("hf");  // the hold re-INVITE of call 1 stays unanswered
    ASSERT_FALSE(wait_answer(200, "INVITE").empty()) << "the waiting call answered" << voipd_log();
    // A local copy of the requests, under the same name as the fixture's enables(), which it hides
    // in this test. `last` refers into this copy, so the vector must not be changed as long as
    // `last` is used.
    std::vector<harness::VgwRequest> enables = vgw->requests(ENABLE_CHANNEL);
    ASSERT_GE(enables.size(), 2u);
    const harness::VgwRequest &last = enables.back();
    EXPECT_EQ(uint8_t(last.payload.back()), 1) << "the waiting call's channel on";
    // The calls' channels are told apart by the connection the request came on. An "off" on a
    // connection other than the last one's must stand before the final "on"; the search leaves out
    // the last entry for that reason.
    EXPECT_TRUE(std::any_of(enables.begin(), enables.end() - 1, [&](const harness::VgwRequest &r) {
        return r.connection != last.connection && uint8_t(r.payload.back()) == 0;
    })) << "the held call's channel off first";

    command("hu");
    ASSERT_TRUE(harness::eventually([&] { return !vgw->requests(CLOSE_CHANNEL).empty(); }, 5000ms)) << voipd_log();
    // The phone hangs up the call it is in, the one that had been waiting. The first CLOSE_CHANNEL
    // must therefore come on that call's connection and not on the held one's.
    EXPECT_EQ(vgw->requests(CLOSE_CHANNEL).front().connection, last.connection) << "the ended call's channel";
}

// A call refused while ringing whose caller never acknowledges: its 180
// is not sent again (every 60 s on the clock scaled by 20) after the 486.
TEST_F(CallInRequests, RefusedCallIsNotRungAgainWithoutItsAck)
{
    harness::Process reg = registrar();
    harness::Process phone = voipd();
    send(message("call_invite", {}));
    ASSERT_TRUE(harness::eventually([&] { return ui->got("rg1"); }, 5000ms)) << voipd_log();
    command("hu");
    ASSERT_FALSE(wait_answer(486, "INVITE").empty());
    // The 180 from before the refusal is in the list as well, so the check starts behind what had
    // arrived with the 486. The 4 s that follow are 80 s on voipd's clock, longer than the 60 s
    // between two repeats.
    size_t refused_at = peer->got.size();
    std::this_thread::sleep_for(4000ms);
    peer->collect();
    for (size_t k = refused_at; k < peer->got.size(); ++k)
        EXPECT_NE(start_line(peer->got[k].data).rfind("SIP/2.0 180", 0), 0u) << "a 180 after the refusal";
}

// A waiting call whose caller went away without a CANCEL ends at the
// line's ring time-out (32 s, on the clock scaled by 20) with 408.
TEST_F(CallInRequests, WaitingCallOfAVanishedCallerEndsAtTheRingTimeOut)
{
    store.reset();
    // Replaced before voipd starts, since the new process is to find the variable. The 32000 ms
    // pass in 1600 ms here; the 1000 ms demanded below allow for the time that ran before
    // `waiting` was taken.
    store.emplace(root, std::vector<harness::StoreVar>{{"UNANSWER_EXP", "32000"}});
    harness::Process reg = registrar();
    harness::Process phone = voipd();
    ASSERT_FALSE(answered_call().empty());
    send(message("call_invite", {}));
    ASSERT_FALSE(wait_answer(180, "INVITE").empty());
    ASSERT_TRUE(harness::eventually([&] { return ui->got("SCRI 2002 pending Alice"); }, 5000ms));
    auto waiting = std::chrono::steady_clock::now();
    std::string timed_out = wait_answer(408, "INVITE", 10000ms);
    EXPECT_FALSE(timed_out.empty()) << voipd_log();
    EXPECT_GE(std::chrono::steady_clock::now() - waiting, 1000ms);
    EXPECT_NE(sipcheck::param(header(timed_out, "To"), "tag"), "");
    EXPECT_TRUE(harness::eventually([&] { return ui->got("CDR I 2002 \"Alice\" 0 0"); }, 2000ms));
    // The one place for a waiting call has to be free again. Had the timed-out call kept it, this
    // INVITE would get 486, as a third call does.
    send(message("call_invite", {}));
    EXPECT_FALSE(wait_answer(180, "INVITE").empty()) << "the line takes a waiting call again";
}

TEST_F(CallInRequests, EarlyMediaSwitchesTheChannelOnBeforeTheAnswer)
{
    harness::Process reg = registrar();
    harness::Process phone = voipd({"--early-media"});
    send(message("call_invite", {}));
    // The 183 carries a session description with the channel's port, so the caller can listen
    // before anyone picks up. The front end sends no command in this test; whatever switches the
    // channel on is not an answer.
    std::string early = wait_answer(183, "INVITE");
    ASSERT_FALSE(early.empty()) << voipd_log();
    EXPECT_NE(early.find("m=audio 40000 RTP/AVP 0"), std::string::npos) << early;
    EXPECT_TRUE(harness::eventually([&] { return enables(1) >= 1; }, 2000ms));
    EXPECT_FALSE(ui->got("CONNECTED"));
}

TEST_F(CallInRequests, T38ReinviteOpensAFaxChannel)
{
    harness::Process reg = registrar();
    harness::Process phone = voipd({"--t38"});
    std::string tag = answered_call();
    ASSERT_FALSE(tag.empty());
    // Keeps the re-INVITE in the answered call. Together with that call's To tag and the sequence
    // number 2, it is a change to the running dialog and not a new call.
    --n;
    send(message("call_request", {{"METHOD", "INVITE"}, {"SEQ", "2"}, {"TO_TAG", ";tag=" + tag},
                                   {"TYPE", "application/sdp"},
                                   {"BODY", vt::read_file(vt::data_path("sdp/t38.sdp"))}}));
    std::string fax;
    // The 200 that answered the call matches the same search, so the loop goes on until the latest
    // match describes an image stream. The 100 ms keep a single look short within the 5 s for the
    // whole wait.
    ASSERT_TRUE(harness::eventually(
        [&] {
            fax = wait_answer(200, "INVITE", 100ms);
            return fax.find("m=image") != std::string::npos;
        },
        5000ms))
        << voipd_log();
    EXPECT_NE(fax.find("m=image 40000 udptl t38"), std::string::npos) << fax;
    EXPECT_TRUE(harness::eventually([&] { return ui->got("T38"); }, 2000ms));
    EXPECT_EQ(vgw_payloads(OPEN_CHANNEL).size(), 2u) << "a new session for the fax";
    std::vector<std::string> sets = vgw_payloads(SET_CHANNEL);
    ASSERT_FALSE(sets.empty());
    EXPECT_NE(sets.back().find("t38fax"), std::string::npos);
    EXPECT_GE(enables(1), 2);
}

} // namespace

namespace {

TEST_F(CallInRequests, ReplacesMustNameAConfirmedDialogExactly)
{
    harness::Process reg = registrar();
    harness::Process phone = voipd();
    std::string tag = answered_call();  // call-1, from tag a-1
    ASSERT_FALSE(tag.empty());
    struct replaces_case {
        const char *what;
        std::string value;
        int status;
    };
    // The peer is not the account's server: a call it names exactly rings
    // as a new (waiting) call rather than taking the line over.
    const std::vector<replaces_case> cases = {
        {"a call the phone does not have", "call-9@127.0.0.1;to-tag=" + tag + ";from-tag=a-1", 481},
        {"a prefix of the call's Call-ID", "call-1@127.0.0;to-tag=" + tag + ";from-tag=a-1", 481},
        {"the tags the wrong way round", "call-1@127.0.0.1;to-tag=a-1;from-tag=" + tag, 481},
        {"another from-tag", "call-1@127.0.0.1;to-tag=" + tag + ";from-tag=a-5", 481},
        {"early-only naming a confirmed dialog", "call-1@127.0.0.1;to-tag=" + tag + ";from-tag=a-1;early-only", 486},
        {"the call named exactly by a stranger", "call-1@127.0.0.1;to-tag=" + tag + ";from-tag=a-1", 180},
    };
    for (const replaces_case &c : cases) {
        SCOPED_TRACE(c.what);
        send(message("call_invite", {{"EXTRA", "\nReplaces: " + c.value}}));
        EXPECT_FALSE(wait_answer(c.status, "INVITE").empty()) << voipd_log();
    }
    EXPECT_TRUE(harness::eventually([&] { return ui->got("SCRI 2002 pending Alice"); }, 5000ms));
}

} // namespace

namespace {

// An answer to `request` (a datagram's text) with the To tag `tag` (when
// the request's To has none), the Contact port and an SDP body.
std::string reply_to(const std::string &request, const std::string &status, const std::string &tag,
                     int contact_port = 5070, const std::string &sdp = "")
{
    std::string out = "SIP/2.0 " + status + "\r\n";
    // An answer repeats these headers of its request, which is how voipd assigns it to its
    // transaction. A tag is added to To only where the request has none; inside a dialog the
    // existing tag must stay, and `tag` is then ignored.
    for (const char *name : {"Via", "From", "To", "Call-ID", "CSeq"}) {
        std::string value = header(request, name);
        if (std::string(name) == "To" && sipcheck::param(value, "tag").empty())
            value += ";tag=" + tag;
        out += std::string(name) + ": " + value + "\r\n";
    }
    out += "Contact: <sip:2002@127.0.0.1:" + std::to_string(contact_port) + ">\r\n";
    if (!sdp.empty())
        out += "Content-Type: application/sdp\r\n";
    return out + "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

// The peer's side of calls the phone answers: each call's To tag, and
// what voipd sent inside them.
class CallInDialogs : public CallInRequests {
protected:
    // A call from the peer, answered on the front end's "hd" when
    // `answer`; its To tag.
    std::string call(bool answer = true)
    {
        send(message("call_invite", {}));
                std::string ringing = wait_answer(180, "INVITE");
        EXPECT_FALSE(ringing.empty()) << voipd_log();
        // The tag is already in the 180 and stays the same in the 200, so a call left ringing can
        // be named as well as an answered one.
        if (!answer)
            return sipcheck::param(header(ringing, "To"), "tag");
        command("hd");
        return acknowledged(n);
    }
    // The 200 to call `k`'s INVITE, acknowledged; its To tag.
    std::string acknowledged(int k)
    {
        std::string ok = from_phone("SIP/2.0 200", k, "INVITE");
        EXPECT_FALSE(ok.empty()) << voipd_log();
        std::string tag = sipcheck::param(header(ok, "To"), "tag");
        int keep = n;
        // message() counts up before it writes the number, so n is set to k - 1 to address call k,
        // and put back afterwards. With n at 4 and k at 3, the ACK goes to call 3 and the next
        // INVITE still becomes call 5.
        n = k - 1;
        send(message("call_ack", {{"TAG", tag}}));
        n = keep;
        return tag;
    }
    // The first datagram from voipd in call `k` whose start line begins
    // with `start` (and whose CSeq names `method`, when given).
    std::string from_phone(const std::string &start, int k, const std::string &method = "",
                           std::chrono::milliseconds limit = 5000ms)
    {
        std::string found;
        harness::eventually(
            [&] {
                peer->collect();
                for (const vt::datagram &d : peer->got)
                    if (found.empty() && d.data.rfind(start, 0) == 0 &&
                        header(d.data, "Call-ID") == "call-" + std::to_string(k) + "@127.0.0.1" &&
                        header(d.data, "CSeq").find(method) != std::string::npos)
                        found = d.data;
                return !found.empty();
            },
            limit);
        return found;
    }
};

TEST_F(CallInDialogs, ReplacesFromTheServerTakesTheCallOver)
{
    harness::Process reg = registrar();
    harness::Process phone = voipd();
    // The registrar has to be gone before the test can bind port 5070 itself. From then on,
    // datagrams from this socket come from the address at which the account is registered.
    ASSERT_EQ(reg.wait(10000ms), 0);
    vt::Peer server("127.0.0.1", 5070);  // the account's server from now on
    // The first datagram from voipd to the server starting with `start`
    // in the dialog `call_id` ("" any).
    auto at_server = [&](const std::string &start, const std::string &call_id) {
        std::string found;
        harness::eventually(
            [&] {
                server.collect();
                for (const vt::datagram &d : server.got)
                    if (found.empty() && d.data.rfind(start, 0) == 0 &&
                        (call_id.empty() || header(d.data, "Call-ID") == call_id))
                        found = d.data;
                return !found.empty();
            },
            5000ms);
        return found;
    };

    // A confirmed call, taken over by the server's INVITE naming it.
    std::string tag = call();  // call-1
    // The same header that only rings when a stranger sends it takes the call over here, because
    // it comes from the account's server. The BYE for the old call still goes to the first peer,
    // with which that dialog exists.
    server.send_to(5060, message("call_invite", {{"PEER_PORT", "5070"},
                                                 {"EXTRA", "\nReplaces: call-1@127.0.0.1;to-tag=" + tag + ";from-tag=a-1"}}));
    std::string taken = at_server("SIP/2.0 200", "call-2@127.0.0.1");
    ASSERT_FALSE(taken.empty()) << voipd_log();
    EXPECT_NE(taken.find("m=audio 40000 RTP/AVP 0"), std::string::npos) << "answered at once with the channel";
    EXPECT_TRUE(harness::eventually(
        [&] {
            peer->collect();
            for (const vt::datagram &d : peer->got)
                if (start_line(d.data).rfind("BYE ", 0) == 0 && header(d.data, "Call-ID") == "call-1@127.0.0.1")
                    return true;
            return false;
        },
        5000ms))
        << "the replaced call ends";
    EXPECT_EQ(ui->count("rg1"), 1) << "the new call does not ring";
    std::string new_tag = sipcheck::param(header(taken, "To"), "tag");
    // Back to number 2, so that the ACK belongs to the INVITE sent by the server; the next INVITE
    // then becomes call 3, as the check further down expects.
    --n;
    server.send_to(5060, message("call_ack", {{"PEER_PORT", "5070"}, {"TAG", new_tag}}));
    int idles = ui->count("idle");
    command("hu");
    EXPECT_FALSE(at_server("BYE ", "call-2@127.0.0.1").empty()) << "the line's call is the new one";
    ASSERT_TRUE(harness::eventually([&] { return ui->got("idle", idles + 1); }, 5000ms));

    // The phone's own call ringing at the far end (an early dialog it
    // started): the server's INVITE naming it cancels it and is answered.
    server.got.clear();
    command("hd");
    ASSERT_TRUE(harness::eventually([&] { return ui->got("dl"); }, 5000ms));
    command("1002 ");
    std::string own = at_server("INVITE sip:1002", "");
    ASSERT_FALSE(own.empty()) << voipd_log();
    server.send_to(5060, reply_to(own, "180 Ringing", "far-early"));
    ASSERT_TRUE(harness::eventually([&] { return ui->got("wt"); }, 5000ms)) << voipd_log();
    // The phone started this call, so its own tag is in From and not in To. It is still the to-tag
    // of Replaces, since that parameter names the side which receives the header; from-tag is the
    // tag the far end gave with its 180.
    std::string replaces = header(own, "Call-ID") + ";to-tag=" + sipcheck::param(header(own, "From"), "tag") +
                           ";from-tag=far-early";
    server.send_to(5060, message("call_invite", {{"PEER_PORT", "5070"}, {"EXTRA", "\nReplaces: " + replaces}}));
    EXPECT_FALSE(at_server("SIP/2.0 200", "call-3@127.0.0.1").empty()) << voipd_log();
    EXPECT_FALSE(at_server("CANCEL ", header(own, "Call-ID")).empty()) << "the attempt is cancelled";
    EXPECT_TRUE(harness::eventually([&] { return ui->got("CONNECTED", 2); }, 5000ms)) << "in a call again";
}

TEST_F(CallInDialogs, FaxToneSwitchesTheCallToT38)
{
    harness::Process reg = registrar();
    harness::Process phone = voipd({"--t38"});
    call();
    size_t opens = vgw_payloads(OPEN_CHANNEL).size();
    command("ced");
    std::string offer = from_phone("INVITE ", 1);
    ASSERT_FALSE(offer.empty()) << voipd_log();
    EXPECT_NE(offer.find("m=image 40000 udptl t38"), std::string::npos) << offer;
    EXPECT_EQ(offer.find("m=audio"), std::string::npos);
    // The To header already has voipd's view of the peer's tag, so none is passed. The Contact
    // names this peer's port instead of 5070, or the ACK would go to a socket that the test does
    // not read.
    peer->send_to(5060, reply_to(offer, "200 OK", "", peer->port(), vt::read_file(vt::data_path("sdp/t38.sdp"))));
    std::string ack = from_phone("ACK ", 1);
    ASSERT_FALSE(ack.empty()) << voipd_log();
    // Compares the numbers alone, since the methods differ: the ACK of a 200 carries the number of
    // the INVITE it acknowledges.
    EXPECT_EQ(header(ack, "CSeq").substr(0, header(ack, "CSeq").find(' ')),
              header(offer, "CSeq").substr(0, header(offer, "CSeq").find(' ')));
    ASSERT_TRUE(harness::eventually([&] { return vgw_payloads(OPEN_CHANNEL).size() > opens; }, 5000ms))
        << "a new session for the fax";
    ASSERT_TRUE(harness::eventually(
        [&] {
            std::vector<std::string> sets = vgw_payloads(SET_CHANNEL);
            return !sets.empty() && sets.back().find("t38fax") != std::string::npos;
        },
        5000ms));
    EXPECT_TRUE(harness::eventually([&] { return enables(1) >= 2; }, 5000ms));
}

// Goes through three ways to deal with a waiting call, each with a fresh one: 2 is refused, 3 is
// answered after call 1 has ended, and 4 is answered while 3 is held. The steps build on each
// other, so the call numbers in the checks depend on their order.
TEST_F(CallInDialogs, DispatchOfAWaitingCall)
{
    harness::Process reg = registrar();
    harness::Process phone = voipd({"--dispatch"});
    call();  // call-1, connected
    // Refused: the waiting call alone gets 486.
    call(false);  // call-2
    // Shown for the dispatch (the account's index, the caller), not rung.
    ASSERT_TRUE(harness::eventually([&] { return has_prefix(ui->texts(), "PEND"); }, 5000ms))
        << testing::PrintToString(ui->texts());
    EXPECT_FALSE(has_prefix(ui->texts(), "SCRI 2002 pending"));
    command("DISPATCH2");
    EXPECT_FALSE(from_phone("SIP/2.0 486", 2).empty()) << voipd_log();
    // End the call and answer the waiting one.
    call(false);  // call-3
    command("DISPATCH4");
    EXPECT_FALSE(from_phone("BYE ", 1).empty()) << voipd_log();
    acknowledged(3);
    // Hold the call and answer the waiting one.
    call(false);  // call-4
    command("DISPATCH5");
    std::string hold = from_phone("INVITE ", 3);
    ASSERT_FALSE(hold.empty()) << voipd_log();
    EXPECT_NE(hold.find("a=sendonly"), std::string::npos);
    acknowledged(4);
    // Everything voipd sent has come by now (the answer to call-4 last).
    for (int k : {1, 3})
        EXPECT_TRUE(from_phone("SIP/2.0 486", k, "", 0ms).empty()) << "only waiting calls are refused";
    EXPECT_TRUE(from_phone("BYE ", 3, "", 0ms).empty());
}

// The phone's own calls against a UDP peer of the test that is the
// account's server and proxy (127.0.0.1:5070, once the registrar is done):
// it answers each INVITE as the row says.
class CallOut : public CallIn {
protected:
    // voipd registered; the test's peer takes the server's place unless
    // sipp is to (`peer` false).
    void start(std::vector<std::string> options, std::vector<harness::StoreVar> vars = {}, bool peer = true)
    {
        store.reset();
        store.emplace(root, std::move(vars));
        harness::Process reg = registrar();
        phone.emplace(voipd(std::move(options)));
        // The registrar and the peer want the same port, so its end comes first. With `peer` false
        // the port stays free for far_end(), which would otherwise find it taken.
        ASSERT_EQ(reg.wait(10000ms), 0);
        if (peer)
            server.emplace("127.0.0.1", 5070);
    }
    // sipp as the account's proxy and far end, running `scenario` for
    // `calls` calls.
    harness::Process far_end(const std::string &scenario, int calls)
    {
        harness::Process p = root.start({"/usr/bin/sipp", "-sf", harness::source_path("voipd/tests/data/" + scenario),
                                         "-i", "127.0.0.1", "-p", "5070", "-m", std::to_string(calls), "-nostdin",
                                         "-trace_msg", "-message_file", root.at("/tmp/far.msg"), "-trace_err",
                                         "-error_file", root.at("/tmp/far.err")},
                                        {}, "sipp5070");
        EXPECT_TRUE(harness::eventually([] { return udp_port_bound(5070); }, 10000ms));
        return p;
    }
    std::vector<std::string> far_end_got() const
    {
        return sipcheck::sent_by_peer(sipcheck::read_sipp_log(root.at("/tmp/far.msg")));
    }
    // "hd", the dial text, and the INVITE that reaches the server.
    std::string dial(const std::string &text)
    {
        // The count before lifting the handset tells this dial tone from those of earlier calls.
        // In the same way `seen` marks the INVITEs already received, so the one returned belongs
        // to this number; it is empty when none came within 5 s.
        int tones = ui->count("dl");
        command("hd");
        EXPECT_TRUE(harness::eventually([&] { return ui->got("dl", tones + 1); }, 5000ms));
        size_t seen = received("INVITE ").size();
        command(text + " ");
        std::string invite;
        harness::eventually(
            [&] {
                std::vector<std::string> all = received("INVITE ");
                if (all.size() > seen)
                    invite = all[seen];
                return !invite.empty();
            },
            5000ms);
        return invite;
    }
    // What the server got from voipd starting with `start`, in the dialog
    // `call_id` when given.
    std::vector<std::string> received(const std::string &start, const std::string &call_id = "")
    {
        // Reads what has come in and searches everything kept since the server was set up. Calls
        // in one test are therefore told apart by `call_id`, and arrives() is also content with a
        // message that came before it was called.
        server->collect();
        std::vector<std::string> out;
        for (const vt::datagram &d : server->got)
            if (d.data.rfind(start, 0) == 0 && (call_id.empty() || header(d.data, "Call-ID") == call_id))
                out.push_back(d.data);
        return out;
    }
    bool arrives(const std::string &start, const std::string &call_id)
    {
        return harness::eventually([&] { return !received(start, call_id).empty(); }, 5000ms);
    }
    void reply(const std::string &request, const std::string &status, const std::string &sdp = "")
    {
        // The tag is "far-" and the first digit of the request's CSeq: "1 INVITE" gives "far-1".
        // request_in_dialog builds the same tag from the same INVITE, and the two must agree for
        // voipd to find the dialog.
        server->send_to(5060, reply_to(request, status, "far-" + header(request, "CSeq").substr(0, 1), 5070, sdp));
    }
    // The far end's own request in the dialog that `invite` and its answer
    // made (To tag "far-N" as reply gives it).
    void request_in_dialog(const std::string &invite, const std::string &method, int cseq, const std::string &sdp)
    {
        // The far end sends here, so the roles turn round: the INVITE's To, with the far end's
        // tag, becomes From, and its From, with voipd's tag, becomes To. The request is addressed
        // to the URI between the angle brackets of voipd's Contact.
        std::string contact = header(invite, "Contact");
        std::string target = contact.substr(contact.find('<') + 1, contact.find('>') - contact.find('<') - 1);
        std::string text = method + " " + target + " SIP/2.0\r\n"
                           "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-far-" + std::to_string(cseq) + "\r\n"
                           "Max-Forwards: 70\r\n"
                           "From: " + header(invite, "To") + ";tag=far-" + header(invite, "CSeq").substr(0, 1) + "\r\n"
                           "To: " + header(invite, "From") + "\r\n"
                           "Call-ID: " + header(invite, "Call-ID") + "\r\n"
                           "CSeq: " + std::to_string(cseq) + " " + method + "\r\n"
                           "Contact: <sip:1002@127.0.0.1:5070>\r\n";
        if (!sdp.empty())
            text += "Content-Type: application/sdp\r\n";
        text += "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
        server->send_to(5060, text);
    }
    // Hangs up and waits for the idle line.
    void hang_up()
    {
        int idles = ui->count("idle");
        command("hu");
        EXPECT_TRUE(harness::eventually([&] { return ui->got("idle", idles + 1); }, 5000ms)) << voipd_log();
    }

    std::optional<harness::Process> phone;
    std::optional<vt::Peer> server;
};

std::string far_sdp(const char *addr)
{
    return std::string("v=0\r\no=far 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 ") + addr +
           "\r\nt=0 0\r\nm=audio 6000 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n";
}

TEST_F(CallOut, AnswersToThePhonesInvite)
{
    // The far end stops ringing the caller after 60 s (3 s on this clock).
    start({}, {{"CALLEE_UNANSWER_EXP", "60"}});

    {
        SCOPED_TRACE("the caller's identity hidden");
        std::string invite = dial("_1002");
        ASSERT_FALSE(invite.empty()) << voipd_log();
        EXPECT_NE(header(invite, "From").find("sip:anonymous@"), std::string::npos) << header(invite, "From");
        EXPECT_EQ(start_line(invite), "INVITE sip:1002@127.0.0.1:5070;transport=udp SIP/2.0");
        reply(invite, "486 Busy Here");
        EXPECT_TRUE(harness::eventually([&] { return ui->got("display LINE BUSY"); }, 5000ms));
        hang_up();
    }
    {
        SCOPED_TRACE("answered on hold, then resumed by the far end");
        std::string invite = dial("1002");
        std::string call_id = header(invite, "Call-ID");
        reply(invite, "200 OK", far_sdp("0.0.0.0"));
        ASSERT_TRUE(arrives("ACK ", call_id)) << voipd_log();
        int connected = ui->count("CONNECTED");
        // The far end's first request in this dialog, so its own numbering starts at 1; it is
        // independent of the number in the phone's INVITE. The real address in the body ends the
        // hold.
        request_in_dialog(invite, "INVITE", 1, far_sdp("127.0.0.1"));
        ASSERT_TRUE(arrives("SIP/2.0 200", call_id)) << voipd_log();
        request_in_dialog(invite, "ACK", 1, "");
        EXPECT_TRUE(harness::eventually([&] { return ui->got("CONNECTED", connected + 1); }, 5000ms));
        // The condition is meant to stay false for the full 300 ms: a second ACK would show that
        // the far end's re-INVITE made voipd acknowledge the first answer again.
        EXPECT_FALSE(harness::eventually([&] { return received("ACK ", call_id).size() > 1; }, 300ms))
            << "one ACK for the answer";
        hang_up();
        EXPECT_TRUE(arrives("BYE ", call_id));
    }
    {
        SCOPED_TRACE("hook flash while the far end rings");
        std::string invite = dial("1002");
        std::string call_id = header(invite, "Call-ID");
        reply(invite, "180 Ringing");
        ASSERT_TRUE(harness::eventually([&] { return ui->got("wt"); }, 5000ms));
        // Counted after dial() has had its own dial tone, so one more can only come from the hook
        // flash.
        int tones = ui->count("dl");
        command("hf");
        EXPECT_TRUE(arrives("CANCEL ", call_id)) << voipd_log();
        EXPECT_TRUE(harness::eventually([&] { return ui->got("dl", tones + 1); }, 5000ms)) << "a fresh dial tone";
        hang_up();
    }
    {
        SCOPED_TRACE("the far end rings too long");
        int ended = ui->count("display CALL END");
        std::string invite = dial("1002");
        std::string call_id = header(invite, "Call-ID");
        reply(invite, "180 Ringing");
        // The far end's 60 s pass in 3 s; the limit of 8 s leaves room above that. The count was
        // taken before dialling, as the earlier calls may have shown the same text.
        EXPECT_TRUE(harness::eventually([&] { return ui->got("display CALL END", ended + 1); }, 8000ms))
            << voipd_log();
        EXPECT_TRUE(arrives("CANCEL ", call_id));
        hang_up();
    }
}

// A key pressed in a call, by the DTMF mode: an RFC 2833 event at vgw, or
// SIP INFO with the event's four bytes.
TEST_F(CallOut, KeysGoOutByTheDtmfMode)
{
    constexpr uint8_t SEND_EVENT = 13;
    for (const char *mode : {"1", "3"}) {
        SCOPED_TRACE(std::string("obddtmf ") + mode);
        phone.reset();
        // start() runs a registrar on port 5070 and a new voipd on 5060, so the peer and the
        // process of the previous mode have to let go of these ports first.
        server.reset();
        start({"--obddtmf", mode});
        int connected = ui->count("CONNECTED");
        std::string invite = dial("1002");
        ASSERT_FALSE(invite.empty()) << voipd_log();
        std::string call_id = header(invite, "Call-ID");
        reply(invite, "200 OK", far_sdp("127.0.0.1"));
        ASSERT_TRUE(harness::eventually([&] { return ui->got("CONNECTED", connected + 1); }, 5000ms)) << voipd_log();
        size_t events = vgw->requests(SEND_EVENT).size();
        command("5");
        if (std::string(mode) == "1") {
            ASSERT_TRUE(harness::eventually([&] { return vgw->requests(SEND_EVENT).size() > events; }, 5000ms));
            std::string event = vgw->requests(SEND_EVENT).back().payload;
            ASSERT_GE(event.size(), 2u);
            EXPECT_EQ(uint8_t(event[1]), 6) << "an RFC 2833 event";
            // The last two bytes are compared: 0x65 is 101, the telephone-event type of far_sdp,
            // followed by the key as a character. The literal is in two parts because in "\x655"
            // the last 5 would count as part of the hexadecimal escape.
            EXPECT_EQ(event.substr(event.size() - 2), std::string("\x65") + "5") << "payload type 101, key 5";
        } else {
            ASSERT_TRUE(arrives("INFO ", call_id)) << voipd_log();
            std::string info = received("INFO ", call_id).back();
            EXPECT_EQ(header(info, "Content-Type"), "audio/telephone-event");
            // The body begins 4 characters after the start of the blank line. It holds the event
            // as binary bytes, not the character: the key 5 is the value 5 here, while the vgw
            // request above carries "5".
            std::string body = info.substr(info.find("\r\n\r\n") + 4);
            ASSERT_EQ(body.size(), 4u);
            EXPECT_EQ(uint8_t(body[0]), 5) << "event 5";
            reply(info, "200 OK");
        }
        EXPECT_EQ(voipd_log().find("Signal=5"), std::string::npos);
        hang_up();
        phone->stop();
    }
}

TEST_F(CallOut, AnswerWithFaxSetsTheFaxChannel)
{
    start({"--t38"});
    std::string invite = dial("1002");
    ASSERT_FALSE(invite.empty()) << voipd_log();
    // The phone offered a voice call and gets a fax description in the answer to that first
    // INVITE, so the fax channel is set without a re-INVITE in between.
    reply(invite, "200 OK", vt::read_file(vt::data_path("sdp/t38.sdp")));
    ASSERT_TRUE(harness::eventually([&] { return ui->got("CONNECTED"); }, 5000ms)) << voipd_log();
    ASSERT_TRUE(harness::eventually(
        [&] {
            std::vector<std::string> sets = vgw_payloads(SET_CHANNEL);
            return !sets.empty() && sets.back().find("t38fax") != std::string::npos;
        },
        5000ms))
        << voipd_log();
    EXPECT_TRUE(harness::eventually([&] { return enables(1) >= 1; }, 5000ms));
    hang_up();
}

// sipp as the proxy: a loop of redirects, each to a target not tried,
// ends after five with the refusal; an answer crossing the phone's CANCEL
// is acknowledged and ended by BYE.
TEST_F(CallOut, RedirectLoopAndAnAnswerCrossingTheCancel)
{
    // No peer is created here, as sipp needs port 5070. dial(), received() and arrives() read from
    // that peer and so cannot be used in this test; the commands are sent directly and sipp's log
    // takes the place of the peer's record.
    start({}, {}, false);
    {
        SCOPED_TRACE("a loop of redirects");
        // Six calls, for the dialled number and five redirect targets. sipp would not end if voipd
        // gave up earlier, and the check for exactly 6 INVITEs also catches one that goes on.
        harness::Process sipp = far_end("redirect_loop.xml", 6);
        command("hd");
        command("1002 ");
        EXPECT_TRUE(harness::eventually([&] { return ui->got("display LINE BUSY"); }, 10000ms)) << voipd_log();
        ASSERT_EQ(sipp.wait(10000ms), 0) << root.read_file("/tmp/far.err");
        std::vector<std::string> invites;
        for (const std::string &m : far_end_got())
            if (start_line(m).rfind("INVITE ", 0) == 0)
                invites.push_back(start_line(m));
        ASSERT_EQ(invites.size(), 6u);
        EXPECT_EQ(invites[0], "INVITE sip:1002@127.0.0.1:5070;transport=udp SIP/2.0");
        // The first INVITE goes to the number dialled, and the k-th after it must go to "20k": 201
        // up to 205. The order shows that each redirect was followed to its own new target.
        for (size_t k = 1; k < invites.size(); k++)
            EXPECT_EQ(invites[k].rfind("INVITE sip:20" + std::to_string(k) + "@127.0.0.1:5070", 0), 0u) << invites[k];
        hang_up();
    }
    {
        SCOPED_TRACE("an answer crossing the CANCEL");
        harness::Process sipp = far_end("far_end_answers_cancel.xml", 1);
        int rings = ui->count("wt");
        command("hd");
        command("1002 ");
        ASSERT_TRUE(harness::eventually([&] { return ui->got("wt", rings + 1); }, 5000ms)) << voipd_log();
        // Hanging up while the far end rings makes voipd send CANCEL, and the scenario answers the
        // INVITE all the same. An established call that nobody wants has to be acknowledged first
        // and then ended with BYE.
        hang_up();
        ASSERT_EQ(sipp.wait(10000ms), 0) << "ACK and BYE for the answer" << root.read_file("/tmp/far.err");
        std::vector<std::string> got = far_end_got();
        // Reduces each message to its first word, up to the blank, so that "INVITE sip:..." can be
        // compared as "INVITE".
        EXPECT_TRUE(in_order([&] {
            std::vector<std::string> methods;
            for (const std::string &m : got)
                methods.push_back(start_line(m).substr(0, start_line(m).find(' ')));
            return methods;
        }(), {"INVITE", "CANCEL", "ACK", "BYE"}));
    }
}

} // namespace
