// Call transfer with voipd as a process, in this test's network namespace:
// sipp is the far end of the call (and asks for or follows the transfer),
// another sipp is the account's proxy where a transfer call goes, the
// stand-in vgw gives the channels and the front end types the commands.
#include "baresip_control.h"
#include "front_end_peer.h"
#include "line_rig.h"
#include "harness.h"
#include "netns.h"
#include "root.h"
#include "sip_check.h"
#include "store_stub.h"
#include "vgw_stub.h"
#include "voipd_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using harness::VgwStub;
using sipcheck::header;
using sipcheck::start_line;

constexpr uint8_t ENABLE_CHANNEL = 7;

// Messages of a sipp log whose start line begins with `prefix`.
std::vector<std::string> starting(const std::vector<std::string> &got, const std::string &prefix)
{
    std::vector<std::string> out;
    for (const std::string &m : got)
        if (start_line(m).rfind(prefix, 0) == 0)
            out.push_back(m);
    return out;
}

std::string body_of(const std::string &m)
{
    size_t at = m.find("\r\n\r\n");
    return at == std::string::npos ? "" : m.substr(at + 4);
}

class Transfer : public LineRig {
protected:
    harness::Process sipp(const std::string &name, const std::string &scenario, int port,
                          std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {"/usr/bin/sipp", "-sf", harness::source_path("voipd/tests/data/" + scenario),
                                         "-i", "127.0.0.1", "-p", std::to_string(port), "-m", "1", "-nostdin",
                                         "-trace_msg", "-message_file", root.at("/tmp/" + name + ".msg"),
                                         "-trace_err", "-error_file", root.at("/tmp/" + name + ".err")};
        args.insert(args.end(), extra.begin(), extra.end());
        return root.start(args, {}, name);
    }
    // The registrar, the proxy's stand-in with `target` behind it, voipd.
    void start(const std::string &target)
    {
        registrar = sipp("registrar", "registrar_plain.xml", 5070);
        proxy = sipp("proxy", target, 5090);
        ASSERT_TRUE(harness::eventually([] { return udp_port_bound(5070) && udp_port_bound(5090); }, 10000ms));
        phone = root.start({"voipd", "-s", "127.0.0.1:5070", "--proxy", "127.0.0.1:5090", "-u", "1001", "-l", "1001",
                            "-e", "60"},
                           {"PHONE_CLOCK_SCALE=20"});
        ASSERT_TRUE(harness::eventually([&] { return ui->got("SVRD0"); }, 10000ms)) << log();
        ASSERT_TRUE(harness::eventually([&] { return !vgw->requests(1).empty(); }, 10000ms)) << "no GETINFO";
    }
    // The far end calls the line and the front end answers.
    harness::Process answered_caller(const std::string &scenario, std::vector<std::string> extra = {})
    {
        extra.insert(extra.begin(), {"127.0.0.1:5060", "-s", "1001"});
        harness::Process p = sipp("caller", scenario, 5080, extra);
        EXPECT_TRUE(harness::eventually([&] { return ui->got("rg1"); }, 10000ms)) << log();
        command("hd");
        EXPECT_TRUE(harness::eventually([&] { return enables(1) >= 1; }, 10000ms)) << log();
        return p;
    }
    void command(const std::string &text) { ui->send_to(root.at("/tmp/.phonectl_cli0"), text); }
    std::vector<std::string> got(const std::string &name) const
    {
        return sipcheck::sent_by_peer(sipcheck::read_sipp_log(root.at("/tmp/" + name + ".msg")));
    }
    std::string log()
    {
        std::string shown = "front end:";
        for (const std::string &t : ui->texts())
            shown += " [" + t + "]";
        return shown + "\n" + root.read_file("/tmp/log/voipd.test.log");
    }
    std::string errors(const std::string &name) const { return root.read_file("/tmp/" + name + ".err"); }
    // The keys of transferee_notifies.xml: its NOTIFY's sipfrag and Event.
    static std::vector<std::string> reporting(const std::string &frag, const std::string &event = "refer")
    {
        return {"-key", "frag", frag, "-key", "event", event};
    }
    int enables(uint8_t value) const
    {
        int n = 0;
        for (const harness::VgwRequest &r : vgw->requests(ENABLE_CHANNEL))
            n += !r.payload.empty() && uint8_t(r.payload.back()) == value;
        return n;
    }

    harness::Process registrar, proxy, phone;
};

// The far end asks the phone to call 1004 on a host it names: a tel:
// target is refused, the INVITE goes to the account's proxy with only the
// Replaces of the target's URI headers, the target answers, the far end
// hears "200 OK" and the phone ends its call.
TEST_F(Transfer, PhoneFollowsAReferThroughItsProxy)
{
    start("transfer_target.xml");
    harness::Process far = answered_caller("transferor_refers.xml");
    ASSERT_TRUE(harness::eventually([&] { return has_prefix(ui->texts(), "callstate 1004,"); }, 10000ms)) << log();
    ASSERT_EQ(far.wait(15000ms), 0) << errors("caller") << log();
    command("hu");
    ASSERT_EQ(proxy.wait(15000ms), 0) << errors("proxy") << log();

    std::vector<std::string> far_got = got("caller");
    ASSERT_EQ(starting(far_got, "SIP/2.0 403").size(), 1u) << "the tel: target";
    std::vector<std::string> accepted = starting(far_got, "SIP/2.0 202");
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_NE(sipcheck::param(header(accepted[0], "To"), "tag"), "");
    std::vector<std::string> notifies = starting(far_got, "NOTIFY ");
    ASSERT_EQ(notifies.size(), 1u);
    EXPECT_EQ(header(notifies[0], "Event"), "refer");
    EXPECT_EQ(header(notifies[0], "Subscription-State"), "terminated");
    EXPECT_EQ(header(notifies[0], "Content-Type"), "message/sipfrag");
    EXPECT_EQ(body_of(notifies[0]), "SIP/2.0 200 OK\r\n");
    std::vector<std::string> byes = starting(far_got, "BYE ");
    ASSERT_EQ(byes.size(), 1u) << "the first call ends once the target answered";
    EXPECT_GT(std::stol(header(byes[0], "CSeq")), std::stol(header(notifies[0], "CSeq")))
        << "the NOTIFY took the call's own next number";

    std::vector<std::string> invites = starting(got("proxy"), "INVITE ");
    ASSERT_EQ(invites.size(), 1u);
    EXPECT_EQ(start_line(invites[0]).rfind("INVITE sip:1004@127.0.0.1:5090", 0), 0u) << invites[0];
    EXPECT_EQ(header(invites[0], "Subject"), "") << "URI headers of the target are not taken";
    EXPECT_EQ(header(invites[0], "Replaces"), "abc@host;to-tag=1;from-tag=2");
    EXPECT_EQ(starting(got("proxy"), "ACK ").size(), 1u);
    EXPECT_TRUE(in_order(ui->texts(), {"CONNECTED", "callstate 1004,,0"})) << log();
    EXPECT_GE(enables(0), 1) << "the first call's channel off while the target is called";
}

// baresip (2002, "Bob") calls the phone through Kamailio and transfers it
// to 1004 on a host of its own naming; the phone calls 1004 through
// Kamailio, where another baresip ("Carol") is registered and answers.
TEST_F(Transfer, BaresipTransfersThePhoneThroughKamailio)
{
    ASSERT_TRUE(harness::sh("ip link add b0 type veth peer name b1 && ip addr add 10.9.0.1/24 dev b0 && "
                            "ip addr add 10.9.0.2/24 dev b1 && ip addr add 10.9.0.3/24 dev b1 && "
                            "ip link set b0 up && ip link set b1 up"));
    harness::Process kamailio = harness::start_kamailio(root, harness::source_path("voipd/tests/data/kamailio_proxy.cfg"));
    ASSERT_TRUE(harness::eventually([] { return udp_port_bound(5070); }, 10000ms)) << "kamailio did not bind";
    auto proxy_log = [&] { return root.read_file("/tmp/log/kamailio.test.log"); };
    for (const char *who : {"baresip", "baresip_target"})
        for (const char *f : {"config", "accounts"})
            root.write_file(std::string("/tmp/") + who + "/" + f,
                            vt::read_file(harness::source_path(std::string("voipd/tests/data/") + who + "/" + f)));
    harness::Process carol_p = root.start({"/usr/bin/baresip", "-f", root.at("/tmp/baresip_target")}, {}, "carol");
    BaresipControl carol;
    ASSERT_TRUE(carol.connect_to(4445)) << root.read_file("/tmp/log/carol.test.log");
    ASSERT_TRUE(harness::eventually(
                    [&] { return root.read_file("/tmp/log/carol.test.log").find("[1 binding]") != std::string::npos; },
                    10000ms))
        << root.read_file("/tmp/log/carol.test.log") << proxy_log();
    phone = root.start({"voipd", "-s", "127.0.0.1:5070", "-u", "1001", "-l", "1001", "-p", "secret", "-e", "60"},
                       {"PHONE_CLOCK_SCALE=20"});
    ASSERT_TRUE(harness::eventually([&] { return ui->got("SVRD0"); }, 10000ms)) << log();
    ASSERT_TRUE(harness::eventually([&] { return !vgw->requests(1).empty(); }, 10000ms)) << "no GETINFO";
    harness::Process bob_p = root.start({"/usr/bin/baresip", "-f", root.at("/tmp/baresip")}, {}, "baresip");
    BaresipControl bob;
    ASSERT_TRUE(bob.connect_to(4444)) << root.read_file("/tmp/log/baresip.test.log");

    bob.command("dial", "sip:1001@10.9.0.1:5070");
    ASSERT_TRUE(harness::eventually([&] { return ui->got("rg1"); }, 10000ms)) << proxy_log();
    command("hd");
    ASSERT_TRUE(harness::eventually([&] { return bob.saw("CALL_ESTABLISHED"); }, 10000ms)) << bob.seen();
    bob.command("transfer", "sip:1004@10.9.0.99");
    ASSERT_TRUE(harness::eventually([&] { return carol.saw("CALL_ESTABLISHED"); }, 10000ms))
        << carol.seen() << proxy_log() << log();
    ASSERT_TRUE(harness::eventually([&] { return has_prefix(ui->texts(), "callstate 1004,"); }, 10000ms)) << log();
    EXPECT_TRUE(harness::eventually([&] { return bob.saw("CALL_CLOSED"); }, 10000ms)) << "the first call ended";
    std::string voipd_log = log();
    EXPECT_NE(voipd_log.find("INVITE sip:1004@127.0.0.1:5070;transport=udp SIP/2.0"), std::string::npos)
        << "the INVITE went to the account's proxy, not to the host the REFER named";
    EXPECT_NE(proxy_log().find("IN-DIALOG NOTIFY sip:2002"), std::string::npos) << "the report follows the route set";
    EXPECT_NE(voipd_log.find("Event: refer"), std::string::npos);
    EXPECT_NE(voipd_log.find("SIP/2.0 200 OK\r\n"), std::string::npos);
    command("hu");
    EXPECT_TRUE(harness::eventually([&] { return carol.saw("CALL_CLOSED"); }, 10000ms)) << carol.seen();
}

// The target rings and is busy: the far end hears "480 Remote Busy", the
// first call stays with its channel on again, and the front end is told.
TEST_F(Transfer, BusyTargetLeavesTheFirstCall)
{
    start("transfer_target_busy.xml");
    harness::Process far = answered_caller("transferor_refers.xml");
    ASSERT_EQ(proxy.wait(15000ms), 0) << errors("proxy") << log();
    ASSERT_TRUE(harness::eventually([&] { return ui->got("REPLACE 1004"); }, 10000ms)) << log();
    ASSERT_TRUE(harness::eventually([&] { return enables(1) >= 2; }, 10000ms)) << "first call on again" << log();
    command("hu");
    ASSERT_EQ(far.wait(15000ms), 0) << errors("caller") << log();
    std::vector<std::string> notifies = starting(got("caller"), "NOTIFY ");
    ASSERT_EQ(notifies.size(), 1u);
    EXPECT_EQ(body_of(notifies[0]), "SIP/2.0 480 Remote Busy\r\n");
    EXPECT_TRUE(has_prefix(ui->texts(), "CDR I 2002 \"Alice\" ")) << "the first call was the line's to the end";
}

// The phone transfers its call blind: ":transfer" holds it, the target is
// typed and the handset hung up at once; the REFER names the target
// without Replaces, and the far end's NOTIFY decides.
class BlindTransfer : public Transfer {
protected:
    void run(const char *frag, bool succeeds, const std::string &event = "refer")
    {
        start("transfer_target.xml");
        harness::Process far = answered_caller("transferee_notifies.xml", reporting(frag, event));
        command(":transfer");
        // The hold is acknowledged (and the channel off) before the target.
        ASSERT_TRUE(harness::eventually([&] { return ui->got("dl") && enables(0) >= 1; }, 10000ms)) << log();
        command("1003\n");
        command("hu");
        if (!succeeds) {
            ASSERT_TRUE(harness::eventually([&] { return ui->got("display TRANSFER FAILED"); }, 10000ms)) << log();
            command("hd");
            ASSERT_TRUE(harness::eventually([&] { return enables(1) >= 2; }, 10000ms)) << log();
            command("hu");
        }
        ASSERT_EQ(far.wait(15000ms), 0) << errors("caller") << log();
        EXPECT_TRUE(in_order(ui->texts(), {"LED:ON", "dial", "dl", "ss", "display HANGUP FOR BLNDXFR", "idle"}));

        std::vector<std::string> far_got = got("caller");
        std::vector<std::string> refers = starting(far_got, "REFER ");
        std::vector<std::string> invites = starting(far_got, "INVITE ");
        ASSERT_EQ(refers.size(), 1u);
        ASSERT_GE(invites.size(), 1u);
        EXPECT_EQ(header(refers[0], "Refer-To"), "<sip:1003@127.0.0.1:5090>");
        EXPECT_NE(header(refers[0], "Referred-By"), "");
        EXPECT_GT(std::stol(header(refers[0], "CSeq")), std::stol(header(invites[0], "CSeq")))
            << "above the hold re-INVITE's";
        EXPECT_NE(invites[0].find("a=sendonly"), std::string::npos) << "held first";
        std::vector<std::string> oks = starting(far_got, "SIP/2.0 200");
        EXPECT_TRUE(std::any_of(oks.begin(), oks.end(), [](const std::string &m) {
            return header(m, "CSeq").find("NOTIFY") != std::string::npos;
        })) << "the NOTIFY is answered";
        if (succeeds) {
            EXPECT_EQ(invites.size(), 1u) << "no resume";
        } else {
            ASSERT_EQ(invites.size(), 2u);
            EXPECT_EQ(invites[1].find("a=sendonly"), std::string::npos) << "resumed: " << invites[1];
            EXPECT_TRUE(in_order(ui->texts(), {"rg1", "display TRANSFER FAILED", "dial", "ss"}));
        }
        EXPECT_EQ(starting(far_got, "BYE ").size(), 1u);
        EXPECT_EQ(starting(got("proxy"), "INVITE ").size(), 0u) << "a blind transfer calls nobody itself";
    }
};

TEST_F(BlindTransfer, TargetAcceptsAndTheReferredCallEnds) { run("SIP/2.0 200 OK", true); }
TEST_F(BlindTransfer, TargetBusyRingsTheHeldCallBack) { run("SIP/2.0 486 Busy Here", false); }
// The event package's id parameter (the REFER's CSeq) names the same event.
TEST_F(BlindTransfer, ReportWithAnIdParameterCounts) { run("SIP/2.0 200 OK", true, "refer;id=2"); }

// The consultation call to 1003 is placed once 2 s pass without a
// hang-up; once it is answered the user joins it with the held call, or
// hangs up to hand the held party over with Replaces.
class AttendedTransfer : public Transfer {
protected:
    void consult(const std::string &target, const std::string &caller, std::vector<std::string> extra = {})
    {
        start(target);
        far = answered_caller(caller, extra);
        command(":transfer");
        // The hold is acknowledged (and the channel off) before the target.
        ASSERT_TRUE(harness::eventually([&] { return ui->got("dl") && enables(0) >= 1; }, 10000ms)) << log();
        command("1003\n");
        ASSERT_TRUE(harness::eventually([&] { return ui->count("CONNECTED") >= 2; }, 10000ms)) << log();
        EXPECT_TRUE(in_order(ui->texts(), {"display HANGUP FOR BLNDXFR", "display CONNECTING 1003", "CONNECTED"}));
    }
    // The held call referred to the consultation party, with Replaces
    // naming the consultation call; both calls end.
    void expect_handed_over_with_replaces()
    {
        ASSERT_EQ(far.wait(15000ms), 0) << errors("caller") << log();
        ASSERT_EQ(proxy.wait(15000ms), 0) << "the consultation call ends too" << errors("proxy") << log();

        std::vector<std::string> refers = starting(got("caller"), "REFER ");
        std::vector<std::string> invites = starting(got("proxy"), "INVITE ");
        ASSERT_EQ(refers.size(), 1u);
        ASSERT_EQ(invites.size(), 1u);
        std::string call_id = header(invites[0], "Call-ID");
        std::string from_tag = sipcheck::param(header(invites[0], "From"), "tag");
        std::string refer_to = header(refers[0], "Refer-To");
        size_t at = call_id.find('@');
        ASSERT_NE(at, std::string::npos);
        std::string escaped_id = call_id.substr(0, at) + "%40" + call_id.substr(at + 1);
        EXPECT_EQ(refer_to.rfind("<sip:1003@127.0.0.1:5090?Replaces=" + escaped_id + "%3Bto-tag%3D", 0), 0u) << refer_to;
        EXPECT_NE(refer_to.find("target1%3Bfrom-tag%3D" + from_tag + ">"), std::string::npos)
            << "the target's tag, then the phone's: " << refer_to;
        EXPECT_EQ(refer_to.find("%25"), std::string::npos);
        EXPECT_EQ(starting(got("caller"), "BYE ").size(), 1u);
    }
    harness::Process far;
};

TEST_F(AttendedTransfer, HangingUpHandsTheHeldCallToTheTargetWithReplaces)
{
    consult("transfer_target.xml", "transferee_notifies.xml", reporting("SIP/2.0 200 OK"));
    command("hu");
    expect_handed_over_with_replaces();
}

// The front end's keys: the hold key, the target and SND (a call placed
// with the first on hold), then the transfer key, which sends ":transfer"
// and hangs up at once.
TEST_F(AttendedTransfer, TransferKeyInTheSecondCallHandsTheHeldCallOver)
{
    start("transfer_target.xml");
    far = answered_caller("transferee_notifies.xml", reporting("SIP/2.0 200 OK"));
    command("hf");
    ASSERT_TRUE(harness::eventually([&] { return ui->got("dl") && enables(0) >= 1; }, 10000ms)) << log();
    command("1003");
    ASSERT_TRUE(harness::eventually([&] { return ui->count("CONNECTED") >= 2; }, 10000ms)) << log();
    command(":transfer");
    command("hu");
    expect_handed_over_with_replaces();
    EXPECT_EQ(starting(got("caller"), "INVITE ").size(), 1u) << "the hold, no resume";
}

// Hanging up while the target still rings cancels that call and refers
// the held party to the dialled target, without Replaces.
TEST_F(AttendedTransfer, HangingUpWhileTheTargetRingsTransfersBlind)
{
    start("transfer_target_rings.xml");
    far = answered_caller("transferee_notifies.xml", reporting("SIP/2.0 200 OK"));
    command(":transfer");
    ASSERT_TRUE(harness::eventually([&] { return ui->got("dl") && enables(0) >= 1; }, 10000ms)) << log();
    command("1003\n");
    ASSERT_TRUE(harness::eventually([&] { return ui->got("wt"); }, 10000ms)) << "the target rings" << log();
    command("hu");
    ASSERT_EQ(proxy.wait(15000ms), 0) << "cancelled" << errors("proxy") << log();
    ASSERT_EQ(far.wait(15000ms), 0) << errors("caller") << log();
    std::vector<std::string> refers = starting(got("caller"), "REFER ");
    ASSERT_EQ(refers.size(), 1u);
    EXPECT_EQ(header(refers[0], "Refer-To"), "<sip:1003@127.0.0.1:5090>");
    EXPECT_EQ(starting(got("proxy"), "CANCEL ").size(), 1u);
}

TEST_F(AttendedTransfer, ConferenceJoinsTheHeldCallUntilOnePartyLeaves)
{
    consult("target_hangs_up.xml", "caller_joined.xml");
    command(":conf");
    ASSERT_TRUE(harness::eventually([&] { return ui->got("CONF(1003,2002)"); }, 10000ms)) << log();
    ASSERT_TRUE(harness::eventually([&] { return has_prefix(ui->texts(), "callstate 2002,,"); }, 10000ms)) << log();
    EXPECT_GE(enables(2), 2) << "both channels in the conference";
    ASSERT_EQ(proxy.wait(15000ms), 0) << errors("proxy") << log();
    command("hu");
    ASSERT_EQ(far.wait(15000ms), 0) << errors("caller") << log();
    std::vector<std::string> invites = starting(got("caller"), "INVITE ");
    ASSERT_EQ(invites.size(), 2u) << "hold, then the join";
    EXPECT_NE(invites[0].find("a=sendonly"), std::string::npos);
    EXPECT_EQ(invites[1].find("a=sendonly"), std::string::npos) << invites[1];
    EXPECT_EQ(starting(got("caller"), "REFER ").size(), 0u);
}

} // namespace
