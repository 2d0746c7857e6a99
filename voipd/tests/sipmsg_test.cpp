// The phone agent's request builders, answers, credentials and
// destination rule, checked against a table of expected messages; every
// built message is parsed back by libosip2 and read by tshark.
#include "agent_fixture.h"


namespace {

using sipcheck::header;
using sipcheck::start_line;

// One expected header: exact value, "~prefix", "*part" or "!" (absent).
struct want {
    std::string name;
    // An empty value is compared exactly with "", which is also what a missing header yields, so
    // it cannot tell the two apart; absence has to be asked for with "!".
    std::string value;
};

// Looks at the first header of each name only, so a repeated header such as a second Route or Via
// must be checked separately by the test. The checks are non-fatal: one mismatch does not hide the
// next, and the whole message is printed with each failure.
void expect_headers(const std::string &text, const std::vector<want> &wants)
{
    // The first character of the value selects the comparison. "~abc" needs "abc" at position 0,
    // which is what rfind with start 0 tests; "*abc" needs it anywhere; other values must match in
    // full.
    for (const want &w : wants) {
        auto all = sipcheck::headers(text, w.name);
        std::string got = all.empty() ? "" : all.front();
        if (w.value == "!")
            EXPECT_TRUE(all.empty()) << w.name << " present: " << got << "\n" << text;
        else if (!w.value.empty() && w.value[0] == '~')
            EXPECT_EQ(got.rfind(w.value.substr(1), 0), 0u) << w.name << ": " << got << "\n" << text;
        else if (!w.value.empty() && w.value[0] == '*')
            EXPECT_NE(got.find(w.value.substr(1)), std::string::npos) << w.name << ": " << got << "\n" << text;
        else
            EXPECT_EQ(got, w.value) << w.name << "\n" << text;
    }
}


// Each test gets a new object and therefore a newly built tree, so CSeq expectations start over in
// each test. Within one test the counters, the account fields and the gi_ switches carry on from
// one case to the next.
class Builders : public AgentTree {
protected:
    void SetUp() override { build_tree(); }
};

// Via is given as a prefix because the rest of the branch is generated for each request. The fixed
// part z9hG4bK is the cookie that RFC 3261 requires at the start of a branch.
const std::vector<want> kCommon = {
    {"Max-Forwards", "30"},
    {"User-Agent", "ZOQ SIP"},
    {"Via", "~SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK"},
};

struct register_case {
    const char *name;
    // Runs just before the row's message is built and changes the account or the global switches.
    // Nothing undoes it afterwards, so a row starts from what the earlier rows left behind.
    std::function<void(alias *)> setup;
    std::vector<want> wants;
};

// One account is taken through a chain of states, with a REGISTER built in each. The rows cannot
// be reordered or run alone, since they depend on the counter and on settings made by earlier
// rows.
TEST_F(Builders, RegisterFollowsTheAccountsState)
{
    // The first two rows also pin the counter: the first REGISTER is number 2 and the next one 3,
    // so each build takes a new number even when the message is never sent.
    const std::vector<register_case> cases = {
        {"registering",
         [](alias *) {},
         {{"CSeq", "2 REGISTER"},
          {"To", "\"Desk\" <sip:1001@home.example>"},
          {"From", "~\"Desk\" <sip:1001@home.example>;tag="},
          {"Call-ID", "99887766@192.0.2.10"},
          {"Contact", "<sip:1001@192.0.2.10:5060>;expires=300"},
          {"Expires", "300"},
          {"Content-Length", "0"},
          {"Route", "!"},
          {"MAC", "!"}}},
        {"unregistering",
         [](alias *a) {
             // While unregistering, a lifetime of 0 is a real value and must be written out, as
             // "expires=0" and "Expires: 0", because that is how SIP removes a binding. The "no
             // expiry" row has the same 0 in the registered state and expects both to be left out.
             a->i_state = ALIAS_UNREGISTERING;
             a->register_expires = 0;
         },
         {{"CSeq", "3 REGISTER"}, {"Contact", "<sip:1001@192.0.2.10:5060>;expires=0"}, {"Expires", "0"}}},
        {"expiry mode",
         [](alias *a) {
             // State and lifetime are set back because the row before left them at unregistering
             // and 0. With gi_exp_mode at 1 the lifetime of 300 then appears in Contact only,
             // without an Expires header.
             a->i_state = ALIAS_REGISTERED;
             a->register_expires = 300;
             gi_exp_mode = 1;
         },
         {{"Contact", "<sip:1001@192.0.2.10:5060>;expires=300"}, {"Expires", "!"}}},
        {"no expiry",
         [](alias *a) {
             // The mode goes back to 0, so the missing Expires is caused by the lifetime of 0 and
             // not by the switch of the row above. The state is still ALIAS_REGISTERED from that
             // row.
             gi_exp_mode = 0;
             a->register_expires = 0;
         },
         {{"Contact", "<sip:1001@192.0.2.10:5060>"}, {"Expires", "!"}}},
        {"PBX mode 1 start",
         [](alias *) { gi_reg_send_star = 1; },
         {{"Contact", "!"}, {"Expires", "!"}}},
        {"outbound proxy and fast crypt",
         [](alias *a) {
             // Ends the mode of the previous row, which suppressed Contact and Expires. The two
             // settings that follow are independent: the proxy gives the Route header, with ";lr"
             // added, and gi_fast_crypt gives the MAC header.
             gi_reg_send_star = 0;
             agent_set_text(&a->s_outbound_proxy, "obp.example:5062");
             gi_fast_crypt = 1;
         },
         {{"Route", "<sip:obp.example:5062;lr>"}, {"MAC", "00-11-22-aa-bb-cc"}}},
    };
    for (const register_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Must come before the build, since the builder reads the account and the switches at that
        // moment.
        c.setup(acc);
        osip_message_t *msg = nullptr;
        ASSERT_EQ(build_register_msg(&msg, acc, nullptr, nullptr, nullptr), 0);
        std::string text = keep(msg);
        EXPECT_EQ(start_line(text), "REGISTER sip:reg.example:5080 SIP/2.0");
        expect_headers(text, kCommon);
        expect_headers(text, c.wants);
    }
    gi_fast_crypt = 0;
    // A registrar named by the caller gives the Request-URI and identity host.
    osip_message_t *msg = nullptr;
    // The caller's URI carries port 5090, but the expected Request-URI is "sip:other.example"
    // without a port, while the account's own registrar above keeps its 5080. The To host changes
    // along with it, from home.example to other.example.
    ASSERT_EQ(build_register_msg(&msg, acc, "<sip:other.example:5090>", nullptr, nullptr), 0);
    std::string text = keep(msg);
    EXPECT_EQ(start_line(text), "REGISTER sip:other.example SIP/2.0");
    expect_headers(text, {{"To", "\"Desk\" <sip:1001@other.example>"}});
    TearDownChecks();
}

// Four request types are built from one account and one number. They draw on the same CSeq
// counter, so the table order gives 2, 3 and 4 for the first three.
TEST_F(Builders, RequestsOutsideACall)
{
    // Shows up as the Expires value of the SUBSCRIBE below.
    acc->subscribe_expires = 1800;
    struct request_case {
        const char *name;
        // Called in the loop and not when the table is made, so the sequence numbers are handed
        // out in table order. The lambdas capture by reference, so what they use must outlive the
        // loop.
        std::function<int(osip_message_t **)> build;
        const char *start;
        std::vector<want> wants;
    };
    // Longer than the MESSAGE builder carries: of these 2000 characters 1023 are left in the body,
    // and Content-Length has to give the shortened size.
    std::string long_text(2000, 'x');
    const std::vector<request_case> cases = {
        {"OPTIONS", [&](osip_message_t **m) { return build_options_msg(m, acc, num); },
         "OPTIONS sip:1001@reg.example:5080 SIP/2.0",
         {{"To", "\"Desk\" <sip:1001@home.example>"},
          {"From", "~\"Desk\" <sip:1001@home.example>;tag="},
          {"Call-ID", "99887766@192.0.2.10"},
          {"CSeq", "2 OPTIONS"},
          {"Contact", "<sip:1001@192.0.2.10:5060>"}}},
        {"SUBSCRIBE", [&](osip_message_t **m) { return build_subscribe_msg(m, acc, "message-summary"); },
         "SUBSCRIBE sip:1001@reg.example:5080 SIP/2.0",
         {{"Event", "message-summary"},
          {"Expires", "1800"},
          {"Accept", "application/simple-message-summary"},
          {"Call-ID", "99887766@192.0.2.10"},
          {"CSeq", "3 SUBSCRIBE"},
          {"Date", "* GMT"},
          {"Content-Length", "0"}}},
        {"MESSAGE", [&](osip_message_t **m) { return build_message_msg(m, acc, nullptr, "2002", long_text.c_str()); },
         "MESSAGE sip:2002@reg.example:5080 SIP/2.0",
         {{"To", "<sip:2002@home.example>"},
          {"Content-Type", "text/plain"},
          {"Content-Length", "1023"},
          {"CSeq", "4 MESSAGE"}}},
        {"NOTIFY", [&](osip_message_t **m) {
             // The length of 33 is 18 for the first line, 2 for its CRLF and 13 for the second
             // line; no line end is added after the body. The Request-URI goes to 2002, while To
             // stays the account's own address.
             return build_notify_msg2(m, acc, nullptr, "2002", "message-status", "application/simple-message-status",
                                      "Messages-Read: yes\r\nMessage-ID: 7");
         },
         "NOTIFY sip:2002@reg.example:5080 SIP/2.0",
         {{"To", "\"Desk\" <sip:1001@home.example>"},
          {"Event", "message-status"},
          {"Content-Type", "application/simple-message-status"},
          {"Content-Length", "33"}}},
    };
    for (const request_case &c : cases) {
        SCOPED_TRACE(c.name);
        osip_message_t *msg = nullptr;
        // A fatal check, because msg would still be null after a failed build and the lines below
        // need it.
        ASSERT_EQ(c.build(&msg), 0);
        std::string text = keep(msg);
        EXPECT_EQ(start_line(text), c.start);
        expect_headers(text, kCommon);
        expect_headers(text, c.wants);
    }
    // the same number's requests share one Call-ID
    EXPECT_EQ(header(built[0], "Call-ID"), header(built[3], "Call-ID"));
    // Whatever the store's TZ (GMT-5), the SUBSCRIBE's Date is now in GMT
    // as RFC 1123 writes it.
    std::string date = header(built[1], "Date");
    // The header is read back with the agent's own date parser and compared with the clock,
    // allowing 5 seconds for the test to run. A Date written in the local zone of GMT-5 would be
    // 18000 seconds off and fail.
    time_t when = 0;
    EXPECT_TRUE(alias_parse_date(date.c_str(), &when)) << date;
    EXPECT_LE(std::labs(long(when - time(nullptr))), 5L) << date;
    // Proves that a zone other than GMT is in force; with an offset of 0 the check above could not
    // tell local time from GMT.
    EXPECT_EQ(get_timezone(), -5);
    TearDownChecks();
}

TEST_F(Builders, InviteToATarget)
{
    struct invite_case {
        const char *name;
        const char *target;
        // When 1, From shows "Anonymous" and the user "anonymous" in place of the display name and
        // number, still at the account's domain. The sequence counter is the same one, so this row
        // gets 3 after the plain row's 2.
        int anonymous;
        std::vector<want> wants;
        const char *start;
    };
    // In the last row the target carries an escaped Replaces header, where %40, %3B and %3D stand
    // for "@", ";" and "=". The builder must move it into a header of its own, so that neither To
    // nor the Request-URI still has the "?Replaces=" part.
    const std::vector<invite_case> cases = {
        {"plain", "sip:2002@10.0.0.5", 0,
         {{"To", "<sip:2002@10.0.0.5>"},
          {"From", "~\"Desk\" <sip:1001@home.example:5060;user=phone>;tag="},
          {"Via", "~SIP/2.0/UDP 192.0.2.10:5060;rport;branch=z9hG4bK"},
          {"CSeq", "2 INVITE"},
          {"Call-ID", "*@192.0.2.10"},
          {"Contact", "<sip:1001@192.0.2.10:5060>"},
          {"Allow", "INVITE, ACK, BYE, CANCEL, OPTIONS, NOTIFY, REFER, REGISTER, MESSAGE, INFO, SUBSCRIBE"},
          {"Max-Forwards", "30"},
          {"User-Agent", "ZOQ SIP"}},
         "INVITE sip:2002@10.0.0.5:5060;transport=udp SIP/2.0"},
        {"anonymous", "<sip:2003@10.0.0.6:5070>", 1,
         {{"From", "~Anonymous <sip:anonymous@home.example>;tag="}, {"CSeq", "3 INVITE"}},
         "INVITE sip:2003@10.0.0.6:5070;transport=udp SIP/2.0"},
        {"with replaces", "<sip:2004@10.0.0.7?Replaces=abc%40h%3Bto-tag%3D1%3Bfrom-tag%3D2>", 0,
         {{"Replaces", "*abc"}, {"To", "<sip:2004@10.0.0.7>"}},
         "INVITE sip:2004@10.0.0.7:5060;transport=udp SIP/2.0"},
    };
    for (const invite_case &c : cases) {
        SCOPED_TRACE(c.name);
        osip_to_t *to = nullptr;
        // osip_to_parse fills an existing structure, so it has to be allocated first.
        osip_to_init(&to);
        ASSERT_EQ(osip_to_parse(to, c.target), 0);
        osip_message_t *msg = nullptr;
        ASSERT_EQ(build_invite_msg(&msg, ph, l, to, nullptr, nullptr, c.anonymous), 0);
        // The target is freed before the message is turned into text, so the message must not
        // point into it.
        osip_to_free(to);
        std::string text = keep(msg);
        EXPECT_EQ(start_line(text), c.start);
        expect_headers(text, c.wants);
    }
    TearDownChecks();
}

// Requests in one dialog share its sequence counter and its route set. The first request built is
// number 8, and each row after it takes the next one, up to 12 for the BYE.
TEST_F(Builders, RequestsInsideACallWeStarted)
{
    // The true goes with a call this side started, and the answered call further down passes
    // false. The side decides the order of the Route headers.
    call *c = call_with_dialog("agent_call_ok", true);
    // As the caller: Route headers in the reverse of the route set's order.
    struct dialog_case {
        const char *name;
        std::function<int(osip_message_t **)> build;
        const char *start;
        std::vector<want> wants;
    };
    // In the NOTIFY row the body "SIP/2.0 200 OK" has 14 characters, which is the expected
    // Content-Length. The re-INVITE differs from the first INVITE in having no Allow header.
    const std::vector<dialog_case> cases = {
        {"re-INVITE", [&](osip_message_t **m) { return build_reinvite_msg(m, ph, l, acc); },
         "INVITE sip:2002@10.0.0.5:5062;transport=udp SIP/2.0",
         {{"CSeq", "8 INVITE"},
          {"To", "<sip:2002@10.0.0.5>;tag=remote1"},
          {"From", "\"Desk\" <sip:1001@home.example:5060;user=phone>;tag=local1"},
          {"Call-ID", "4242@192.0.2.10"},
          {"Contact", "<sip:1001@192.0.2.10:5060;transport=udp>"},
          {"Route", "<sip:p2.example;lr>"},
          {"Allow", "!"}}},
        {"INFO", [&](osip_message_t **m) { return build_info_msg(m, l, nullptr); },
         "INFO sip:2002@10.0.0.5:5062 SIP/2.0",
         {{"CSeq", "9 INFO"}, {"Content-Type", "application/dtmf-relay"}, {"Contact", "<sip:1001@192.0.2.10:5060>"}}},
        {"REFER", [&](osip_message_t **m) { return build_refer_msg(m, ph, c, "<sip:3003@home.example>", nullptr); },
         "REFER sip:2002@10.0.0.5:5062 SIP/2.0",
         {{"CSeq", "10 REFER"},
          {"Refer-to", "<sip:3003@home.example>"},
          {"Referred-by", "sip:1001@home.example:5060;user=phone"}}},
        {"NOTIFY", [&](osip_message_t **m) { return build_notify_msg(m, ph, c, "refer", "terminated", "SIP/2.0 200 OK"); },
         "NOTIFY sip:2002@10.0.0.5:5062 SIP/2.0",
         {{"CSeq", "11 NOTIFY"},
          {"Event", "refer"},
          {"Subscription-State", "terminated"},
          {"Content-Type", "message/sipfrag"},
          {"Content-Length", "14"}}},
        {"BYE", [&](osip_message_t **m) { return build_bye_msg(m, ph, c); },
         "BYE sip:2002@10.0.0.5:5062 SIP/2.0",
         {{"CSeq", "12 BYE"}, {"Content-Length", "0"}, {"Via", "~SIP/2.0/UDP 192.0.2.10:5060;branch="}}},
    };
    for (const dialog_case &dc : cases) {
        SCOPED_TRACE(dc.name);
        osip_message_t *msg = nullptr;
        ASSERT_EQ(dc.build(&msg), 0);
        std::string text = keep(msg);
        EXPECT_EQ(start_line(text), dc.start);
        expect_headers(text, dc.wants);
        // expect_headers sees only the first Route, so the second is read here. For the caller p2
        // comes first and p1 last, and the count of two ensures that no hop is lost or repeated.
        auto routes = sipcheck::headers(text, "Route");
        ASSERT_EQ(routes.size(), 2u);
        EXPECT_EQ(routes[1], "<sip:p1.example;lr>");
    }
    // The ACK of the 2xx carries the INVITE's sequence number and rport.
    c->ack_cseq = 7;
    osip_message_t *ack = nullptr;
    ASSERT_EQ(build_ack_msg(&ack, ph, c), 0);
    std::string text = keep(ack);
    EXPECT_EQ(start_line(text), "ACK sip:2002@10.0.0.5:5062 SIP/2.0");
    expect_headers(text, {{"CSeq", "7 ACK"}, {"Via", "~SIP/2.0/UDP 192.0.2.10:5060;rport;branch="}});
    // Building the ACK uses up the stored number, leaving 0.
    EXPECT_EQ(c->ack_cseq, 0);

    // CANCEL copies the INVITE's Request-URI, Call-ID, CSeq number and top Via.
    l->current_call = nullptr;
    osip_message_t *invite = invite_to("sip:2002@10.0.0.5");
    ASSERT_NE(invite, nullptr);
    std::string invite_text = keep(invite);
    call *out = call_create(l);
    // The call now holds the INVITE, so its entry must leave owned or it would be released twice.
    // pop_back removes the right one only because keep(invite) was the last thing added; another
    // keep in between would break this.
    out->transfer_invite = invite;
    owned.pop_back();
    osip_message_t *cancel = nullptr;
    ASSERT_EQ(build_cancel_msg(&cancel, ph, out), 0);
    text = keep(cancel);
    EXPECT_EQ(start_line(text), "CANCEL sip:2002@10.0.0.5:5060;transport=udp SIP/2.0");
    EXPECT_EQ(header(text, "Via"), header(invite_text, "Via"));
    EXPECT_EQ(header(text, "Call-ID"), header(invite_text, "Call-ID"));
    // Compares the part before the space, so "5 INVITE" and "5 CANCEL" both give "5". The number
    // has to be equal because a CANCEL is matched to the INVITE it stops, while the method
    // differs.
    EXPECT_EQ(header(text, "CSeq").substr(0, header(text, "CSeq").find(' ')),
              header(invite_text, "CSeq").substr(0, header(invite_text, "CSeq").find(' ')));
    EXPECT_NE(header(text, "CSeq").find("CANCEL"), std::string::npos);
    call_destroy(out);
    l->current_call = c;
    TearDownChecks();
}

// For the called party the roles are reversed: the caller's address and tag go into To, and our
// own into From.
TEST_F(Builders, FirstRequestInACallWeAnsweredTakesTheNumbersCounter)
{
    call *c = call_with_dialog("agent_call_in", false);
    // The answering side has sent nothing in the dialog yet.
    c->dialog->local_cseq = -1;
    num->call_cseq = 40;
    osip_message_t *bye = nullptr;
    ASSERT_EQ(build_bye_msg(&bye, ph, c), 0);
    std::string text = keep(bye);
    EXPECT_EQ(start_line(text), "BYE sip:2002@10.0.0.5:5062 SIP/2.0");
    // as the called party the route set keeps its order
    expect_headers(text, {{"CSeq", "41 BYE"},
                          {"To", "<sip:2002@home.example>;tag=caller1"},
                          {"From", "<sip:1001@home.example>;tag=mine1"},
                          {"Route", "<sip:p1.example;lr>"}});
    gi_ignore_contact = 1;
    osip_message_t *bye2 = nullptr;
    ASSERT_EQ(build_bye_msg(&bye2, ph, c), 0);
    gi_ignore_contact = 0;
    EXPECT_EQ(start_line(keep(bye2)), "BYE sip:2002@proxy.example SIP/2.0");
    TearDownChecks();
}

// One incoming INVITE is answered with several status codes. Each answer must carry the request's
// Via, Record-Route, To and CSeq, since the sender and the proxies on the way match and route it
// by these.
TEST_F(Builders, AnswersCopyTheRequestAndNameTheirReason)
{
    osip_message_t *req = vt::parse(vt::sip_message("agent_call_in", {}));
    owned.push_back(req);
    struct answer_case {
        int status;
        const char *start;
    };
    // The row for 500 shows the fallback text, the same "Unknown" that get_reason gives for 0.
    for (const answer_case &c : std::vector<answer_case>{{100, "SIP/2.0 100 Trying"},
                                                         {180, "SIP/2.0 180 Ringing"},
                                                         {183, "SIP/2.0 183 Ringing"},
                                                         {200, "SIP/2.0 200 OK"},
                                                         {481, "SIP/2.0 481 Call/Transaction Does Not Exist"},
                                                         {500, "SIP/2.0 500 Unknown"}}) {
        osip_message_t *answer = nullptr;
        ASSERT_EQ(build_response_msg(&answer, req, ph, c.status), 0);
        std::string text = keep(answer);
        EXPECT_EQ(start_line(text), c.start);
        // Both Via headers must be copied, and in order, because an answer travels back along
        // them. The second belongs to the original sender, and expect_headers would not look at
        // it.
        auto vias = sipcheck::headers(text, "Via");
        ASSERT_EQ(vias.size(), 2u);
        EXPECT_EQ(vias[1], "SIP/2.0/UDP 10.0.0.9:5060;branch=z9hG4bK-in0");
        expect_headers(text, {{"Record-Route", "<sip:p1.example;lr>"},
                              {"To", "<sip:1001@home.example>"},
                              {"CSeq", "31 INVITE"},
                              {"User-Agent", "ZOQ SIP"},
                              {"Content-Length", "0"}});
    }
    EXPECT_STREQ(get_reason(0), "Unknown");
    agent_set_text(&acc->s_forward_number, "3003");
    osip_message_t *redirect = nullptr;
    ASSERT_EQ(build_3xx_msg(&redirect, req, acc, 302), 0);
    std::string text = keep(redirect);
    EXPECT_EQ(start_line(text), "SIP/2.0 302 Moved Temporarily");
    expect_headers(text, {{"Contact", "<sip:3003@reg.example:5080>"}});
    TearDownChecks();
}

// First checks which qop is chosen from a challenge, then how the nonce count runs over several
// requests.
TEST_F(Builders, CredentialsFollowTheChallengesQop)
{
    struct qop_case {
        const char *challenge;
        std::vector<want> wants;
    };
    // The comma in "*qop=auth," matters: without it the pattern would match "qop=auth-int" too.
    // When both are offered, auth is taken; "AUTH" is understood and written in lower case; a
    // challenge without qop must still give an answer with a uri. A header is listed several times
    // when several parts of it are checked.
    const std::vector<qop_case> cases = {
        {"Digest realm=\"r\", nonce=\"n1\", qop=\"auth,auth-int\", opaque=\"op\", algorithm=MD5",
         {{"Authorization", "*qop=auth,"}, {"Authorization", "*opaque=\"op\""}, {"Authorization", "*algorithm=MD5"}}},
        {"Digest realm=\"r\", nonce=\"n1\", qop=\"auth-int\"", {{"Authorization", "*qop=auth-int"}}},
        {"Digest realm=\"r\", nonce=\"n1\", qop=\"AUTH\"", {{"Authorization", "*qop=auth,"}}},
        {"Digest realm=\"r\", nonce=\"n1\"", {{"Authorization", "*uri=\"sip:reg.example:5080\""}}},
    };
    for (const qop_case &c : cases) {
        SCOPED_TRACE(c.challenge);
        osip_www_authenticate_t *wa = nullptr;
        osip_www_authenticate_init(&wa);
        ASSERT_EQ(osip_www_authenticate_parse(wa, c.challenge), 0);
        osip_message_t *msg = nullptr;
        ASSERT_EQ(build_register_msg(&msg, acc, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(add_www_auth(msg, acc, nullptr, num, wa), 0);
        // The challenge stays the caller's to free, both here and after the counting loop.
        osip_www_authenticate_free(wa);
        std::string text = keep(msg);
        expect_headers(text, c.wants);
        std::string auth = header(text, "Authorization");
        // In digest authentication cnonce and nc belong to qop: they must be sent when it is and
        // left out when it is not. Both are therefore compared with the presence of qop, not with
        // a fixed answer for each row.
        bool qop = auth.find("qop=") != std::string::npos;
        EXPECT_EQ(auth.find("cnonce=") != std::string::npos, qop) << auth;
        EXPECT_EQ(auth.find("nc=") != std::string::npos, qop) << auth;
        // Compares pointers, which works because c refers to the element in cases itself; only the
        // first row gets the length check.
        if (c.challenge == cases[0].challenge) {
            // The ";" put in front makes cnonce look like a header parameter, the form that param
            // is given. The size of 18 is 16 digits and the two quotes.
            EXPECT_EQ(sipcheck::param(";" + auth.substr(auth.find("cnonce=")), "cnonce").size(), 18u)
                << "16 hex digits in quotes";
        }
        EXPECT_NE(num->www_authorization, nullptr) << "kept for the next REGISTER";
    }
    // The nonce count goes up with every request answering one challenge.
    osip_www_authenticate_t *wa = nullptr;
    osip_www_authenticate_init(&wa);
    osip_www_authenticate_parse(wa, "Digest realm=\"r\", nonce=\"n2\", qop=\"auth\"");
    // Drops the credentials kept from the rows above, so the count for n2 starts at 1.
    contact_clear_auth(num);
    std::vector<std::string> counts;
    for (int i = 0; i < 3; i++) {
        osip_message_t *msg = nullptr;
        ASSERT_EQ(build_register_msg(&msg, acc, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(add_www_auth(msg, acc, nullptr, num, wa), 0);
        std::string auth = header(keep(msg), "Authorization");
        // Skips the three characters of "nc=" and takes the eight digits after it. The search does
        // not stop at "cnonce=", which contains "nce=" but not "nc=".
        counts.push_back(auth.substr(auth.find("nc=") + 3, 8));
    }
    osip_www_authenticate_free(wa);
    EXPECT_EQ(counts, (std::vector<std::string>{"00000001", "00000002", "00000003"}));
    // a new nonce counts from 1 again
    osip_www_authenticate_init(&wa);
    osip_www_authenticate_parse(wa, "Digest realm=\"r\", nonce=\"n3\", qop=\"auth\"");
    // The stored credentials are not cleared this time, so the return to 00000001 has to come from
    // the changed nonce alone.
    osip_message_t *fresh = nullptr;
    ASSERT_EQ(build_register_msg(&fresh, acc, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(add_www_auth(fresh, acc, nullptr, num, wa), 0);
    osip_www_authenticate_free(wa);
    EXPECT_NE(header(keep(fresh), "Authorization").find("nc=00000001"), std::string::npos);
    // Without a message and a challenge the call must refuse with -1.
    EXPECT_EQ(add_www_auth(nullptr, acc, nullptr, num, nullptr), -1);
    TearDownChecks();
}

TEST_F(Builders, DestinationOfARequest)
{
    struct dest_case {
        const char *name;
        const char *uri;
        const char *route;   // or none
        int p2p;
        const char *host;
        int port;
        // Changes for a strict route only, that is a Route without ";lr". The hop then becomes the
        // Request-URI, and the old one moves into the Route header.
        const char *new_uri;  // Request-URI afterwards
    };
    const std::vector<dest_case> cases = {
        {"Request-URI", "sip:2002@10.0.0.5:5070", nullptr, 0, "10.0.0.5", 5070, "sip:2002@10.0.0.5:5070"},
        {"default port", "sip:2002@10.0.0.5", nullptr, 0, "10.0.0.5", 5060, "sip:2002@10.0.0.5"},
        {"loose route", "sip:2002@10.0.0.5:5070", "<sip:p1.example:5080;lr>", 0, "p1.example", 5080,
         "sip:2002@10.0.0.5:5070"},
        {"strict route", "sip:2002@10.0.0.5:5070", "<sip:p1.example>", 0, "p1.example", 5060, "sip:p1.example"},
        {"peer to peer", "sip:10.1.1.7@home.example", nullptr, 1, "10.1.1.7", 5060, "sip:10.1.1.7@home.example"},
        {"peer to peer with stars", "sip:10*1*1*7@home.example", nullptr, 1, "10*1*1*7", 5060,
         "sip:10*1*1*7@home.example"},
    };
    for (const dest_case &c : cases) {
        SCOPED_TRACE(c.name);
        gi_p2p = c.p2p;
        osip_message_t *msg = nullptr;
        ASSERT_EQ(build_options_msg(&msg, acc, num), 0);
        // Added to owned directly and not through keep, because the message is still changed
        // below.
        owned.push_back(msg);
        // The OPTIONS request serves only as a carrier; its Request-URI is replaced by the row's.
        // The old one is freed and a new one allocated, since the parser needs an initialised
        // structure.
        osip_uri_free(msg->req_uri);
        msg->req_uri = nullptr;
        osip_uri_init(&msg->req_uri);
        ASSERT_EQ(osip_uri_parse(msg->req_uri, c.uri), 0);
        if (c.route)
            osip_message_set_route(msg, c.route);
        // a retransmission goes where the first datagram went, unchanged
        for (const char *send : {"first send", "sent again"}) {
            SCOPED_TRACE(send);
            char *host = nullptr;
            int port = 0;
            ASSERT_EQ(sipmsg_get_destination(msg, &host, &port), 0);
            EXPECT_STREQ(host, c.host);
            EXPECT_EQ(port, c.port);
            char *uri = nullptr;
            osip_uri_to_str(msg->req_uri, &uri);
            EXPECT_STREQ(uri, c.new_uri);
            osip_free(uri);
            // Picks out the strict route row: it has a Route, and that Route lacks ";lr".
            if (c.route && !strstr(c.route, ";lr")) {
                auto routes = sipcheck::headers(text_of(msg), "Route");
                EXPECT_EQ(routes, std::vector<std::string>{"<sip:2002@10.0.0.5:5070>"})
                    << "old Request-URI becomes the last Route";
            }
        }
    }
    // The CANCEL of a strictly routed INVITE takes the INVITE's hop.
    gi_p2p = 0;
    osip_message_t *invite = invite_to("sip:2002@10.0.0.5");
    ASSERT_NE(invite, nullptr);
    osip_message_set_route(invite, "<sip:p1.example:5090>");
    char *host = nullptr;
    int port = 0;
    // Has to run before the CANCEL is built. It rewrites the INVITE's Request-URI to the strict
    // hop, and the CANCEL must copy that form to reach the same proxy, p1.example on port 5090.
    ASSERT_EQ(sipmsg_get_destination(invite, &host, &port), 0);
    call *out = call_create(l);
    // The INVITE was never put into owned, so unlike in the earlier CANCEL test there is no entry
    // to take out when the call receives it.
    out->transfer_invite = invite;
    osip_message_t *cancel = nullptr;
    ASSERT_EQ(build_cancel_msg(&cancel, ph, out), 0);
    owned.push_back(cancel);
    ASSERT_EQ(sipmsg_get_destination(cancel, &host, &port), 0);
    EXPECT_STREQ(host, "p1.example");
    EXPECT_EQ(port, 5090);
    EXPECT_EQ(start_line(text_of(cancel)), "CANCEL sip:p1.example:5090 SIP/2.0");
    call_destroy(out);
    gi_p2p = 0;
    // is_ipaddr answers 0 for yes and -1 for no. "a.b.c.d" passes and "10.0.1" does not, so these
    // rows pin the number of parts and not their digits; stars count as separators like dots.
    for (auto [text, result] : std::vector<std::pair<const char *, int>>{
             {"10.0.0.1", 0}, {"10*0*0*1", 0}, {"a.b.c.d", 0}, {"10.0.1", -1}, {"1.2.3.4.5", -1}})
        EXPECT_EQ(is_ipaddr(text), result) << text;
    EXPECT_EQ(is_ipaddr(nullptr), -1);
}

TEST(RegistrarDate, OnlyAWholeDateIsTaken)
{
    time_t t = 0;
    EXPECT_TRUE(alias_parse_date("Tue, 15 Nov 1994 08:12:31 GMT", &t));
    // Seconds since 1970 in GMT. The fixed number would not match if the date were converted in a
    // local zone.
    EXPECT_EQ(t, 784887151);
    // In order: no time, no zone, no weekday, text after the end, and nothing at all. The parser
    // must not settle for a part that happens to be readable.
    for (const char *bad : {"Tue, 15 Nov 1994", "Tue, 15 Nov 1994 08:12:31", "15 Nov 1994 08:12:31 GMT",
                            "Tue, 15 Nov 1994 08:12:31 GMT trailing", ""})
        EXPECT_FALSE(alias_parse_date(bad, &t)) << bad;
}

// Tests the checkers themselves. If they accepted anything, the message checks in the other tests
// would prove nothing, so a good message must give an empty report and each broken one a report
// with text.
TEST(SipCheck, CatchesWhatIsBroken)
{
    harness::Root root;
    std::string good = "OPTIONS sip:a@b SIP/2.0\r\nVia: SIP/2.0/UDP 1.2.3.4;branch=z9hG4bK1\r\nFrom: <sip:a@b>;tag=1\r\n"
                       "To: <sip:a@b>\r\nCall-ID: 1@b\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
    EXPECT_EQ(sipcheck::osip_problem(good), "");
    EXPECT_EQ(sipcheck::tshark_problems({good}, root.at("/tmp")), "");
    // Everything before Content-Length, so the messages made from it differ from the good one only
    // in the part that is meant to be broken.
    std::string head = good.substr(0, good.find("Content-Length"));
    // The good message goes first in the batch, so the report must not be decided by the first
    // message alone.
    EXPECT_NE(sipcheck::tshark_problems({good, head + "Content-Length: abc\r\n\r\n"}, root.at("/tmp")), "");
    EXPECT_NE(sipcheck::tshark_problems({head + "Garbage line\r\nContent-Length: 0\r\n\r\n"}, root.at("/tmp")), "");
    EXPECT_NE(sipcheck::tshark_problems({"not SIP at all"}, root.at("/tmp")), "");
    EXPECT_NE(sipcheck::osip_problem("OPTIONS\r\n\r\n"), "");
}

} // namespace

namespace {

TEST_F(Builders, HeaderHelpers)
{
    for (auto [in, out] : std::vector<std::pair<const char *, const char *>>{
             {"\"abc\"", "abc"}, {"x\"abc\"y", "abc"}, {"\"open", "open"}, {"plain", "plain"}, {"", ""}}) {
        // unq returns the text between the first pair of quotes, the rest of the string when the
        // closing quote is missing, and unquoted text as it is. The result is a new string that
        // the caller releases with free, also for null input, which gives "".
        char *u = unq(in);
        EXPECT_STREQ(u, out) << in;
        free(u);
    }
    char *none = unq(nullptr);
    EXPECT_STREQ(none, "");
    free(none);

    // A 2xx with another To tag moves the dialog's remote tag and URI tag.
    call *c = call_with_dialog("agent_call_ok", true);
    osip_message_t *answer = vt::parse(vt::sip_message("agent_call_ok", {}));
    owned.push_back(answer);
    osip_generic_param_t *tag = nullptr;
    osip_to_get_tag(answer->to, &tag);
    // The tag returned by osip_to_get_tag is part of the message, so changing it here changes the
    // answer. The value is replaced with osip's own allocator because the message releases it
    // later.
    osip_free(tag->gvalue);
    tag->gvalue = osip_strdup("remote2");
    ASSERT_EQ(sipmsg_dialog_update_tag_as_uac(c->dialog, answer), 0);
    EXPECT_STREQ(c->dialog->remote_tag, "remote2");
    // The tag is held twice, as remote_tag and inside remote_uri, and both have to move together.
    osip_generic_param_t *uri_tag = nullptr;
    osip_to_get_tag(c->dialog->remote_uri, &uri_tag);
    ASSERT_NE(uri_tag, nullptr);
    EXPECT_STREQ(uri_tag->gvalue, "remote2");

    // The outbound proxy of the account that owns the From user, first.
    agent_set_text(&acc->s_outbound_proxy, "obp.example");
    osip_message_t *req = vt::parse(vt::sip_message("agent_call_in", {}));
    owned.push_back(req);
    osip_message_t *ok = nullptr;
    ASSERT_EQ(build_response_msg(&ok, req, ph, 200), 0);
    std::string text = keep(ok);
    EXPECT_EQ(header(text, "Route"), "<sip:obp.example;lr>") << "the Request-URI's user 1001 is ours";
    EXPECT_EQ(set_route2(ok, ph, ok), -1) << "an answer has no Request-URI";
    ASSERT_EQ(set_contact(ok, g), 0);
    EXPECT_EQ(header(text_of(ok), "Contact"), "<sip:1001@192.0.2.10:5060>");
    // Without a proxy name there is nothing to route to, so the helper reports -1, as it does for
    // a null account.
    agent_set_text(&acc->s_outbound_proxy, "");
    EXPECT_EQ(set_route_by_alias(ok, acc), -1);
    EXPECT_EQ(set_route_by_alias(ok, nullptr), -1);
    TearDownChecks();
}

TEST_F(Builders, GrantedExpiryOfARegistrarsAnswer)
{
    // The port matters: the answer's Contact is matched against this address, and the second row
    // below holds a foreign Contact as well as this one.
    agent_set_text(&ph->public_addr, "192.0.2.10:5062");
    struct expiry_case {
        const char *headers;
        int exp_mode;
        int requested;
        int result;
    };
    const std::vector<expiry_case> cases = {
        {"Expires: 120\r\n", 0, 300, 120},
        {"Contact: <sip:1001@192.0.2.99:5060>;expires=50, <sip:1001@192.0.2.10:5062>;expires=90\r\n", 0, 300, 90},
        {"Contact: <sip:1001@192.0.2.99>;expires=50\r\n", 0, 300, -1},
        {"Expires: 600\r\n", 1, 300, 300},
        {"Expires: 600\r\n", 0, 300, 600},
        {"", 0, 300, -1},
    };
    for (const expiry_case &c : cases) {
        SCOPED_TRACE(c.headers);
        gi_exp_mode = c.exp_mode;
        // The row's text goes in as complete header lines, so it must end in CRLF or be empty.
        std::string text = "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 192.0.2.10:5062;branch=z9hG4bK1\r\n"
                           "From: <sip:1001@h>;tag=1\r\nTo: <sip:1001@h>;tag=2\r\nCall-ID: 1@h\r\nCSeq: 2 REGISTER\r\n" +
                           std::string(c.headers) + "Content-Length: 0\r\n\r\n";
        osip_message_t *m = vt::parse(text);
        owned.push_back(m);
        EXPECT_EQ(get_expires_in_response(ph, m, c.requested), c.result);
    }
    gi_exp_mode = 0;
}

} // namespace

namespace {

// The request a challenge repeat queued on its new transaction.
std::string queued_text(osip_transaction_t *tr)
{
    // Does not wait: an empty queue gives null, and the test then sees an empty string instead of
    // hanging.
    auto *evt = static_cast<osip_event_t *>(osip_fifo_tryget(tr->transactionff));
    if (!evt)
        return "";
    std::string text = text_of(evt->sip);
    // Puts the event back at the front of the queue, so the transaction still has it and the order
    // is unchanged.
    osip_fifo_insert(tr->transactionff, evt);
    return text;
}

// Makes a proxy's or server's challenge to a request by copying the headers that tie an answer to
// it. The status line stays 407 even when a WWW-Authenticate line is passed, so the kind of
// credentials has to follow from the header. The caller must release the result.
osip_message_t *challenge(const std::string &request, const char *header_line)
{
    std::string text = "SIP/2.0 407 Proxy Authentication Required\r\n";
    for (const char *name : {"Via", "From", "To", "Call-ID", "CSeq"})
        text += std::string(name) + ": " + sipcheck::header(request, name) + "\r\n";
    text += std::string(header_line) + "\r\nContent-Length: 0\r\n\r\n";
    return vt::parse(text);
}

TEST_F(Builders, ChallengedRequestsAreRepeatedWithCredentials)
{
    call *c = call_with_dialog("agent_call_ok", true);
    // The two realms differ, so the credentials in a repeat show which challenge they answer. Only
    // the second one offers a qop.
    const char *proxy_challenge = "Proxy-Authenticate: Digest realm=\"p\", nonce=\"n7\"";
    const char *www_challenge = "WWW-Authenticate: Digest realm=\"w\", nonce=\"n8\", qop=\"auth\"";

    osip_message_t *bye = nullptr;
    ASSERT_EQ(build_bye_msg(&bye, ph, c), 0);
    std::string bye_text = keep(bye);
    osip_message_t *answer = challenge(bye_text, proxy_challenge);
    owned.push_back(answer);
    // Takes the original BYE, which is still alive in owned, and queues the repeat on a new
    // transaction that it leaves in acc->bye_trans.
    ASSERT_EQ(build_bye_msg_with_auth(bye, answer, acc), 0);
    ASSERT_NE(acc->bye_trans, nullptr);
    std::string repeat = queued_text(acc->bye_trans);
    // The repeat comes from a queue and not through keep, so its text is added by hand to be
    // checked with the others.
    built.push_back(repeat);
    EXPECT_EQ(start_line(repeat), start_line(bye_text));
    EXPECT_EQ(header(repeat, "Call-ID"), header(bye_text, "Call-ID"));
    // A repeat with credentials is a new request and needs the next number: "8 BYE" is followed by
    // "9 BYE". atoi stops at the space and so ignores the method.
    EXPECT_EQ(header(repeat, "CSeq"), strf("%d BYE", atoi(header(bye_text, "CSeq").c_str()) + 1));
    EXPECT_NE(header(repeat, "Via"), header(bye_text, "Via")) << "a new branch";
    EXPECT_NE(header(repeat, "Proxy-Authorization").find("realm=\"p\""), std::string::npos);
    EXPECT_NE(header(repeat, "Proxy-Authorization").find("uri=\"sip:2002@10.0.0.5:5062\""), std::string::npos)
        << "the digest URI is the Request-URI as written";

    osip_message_t *refer = nullptr;
    ASSERT_EQ(build_refer_msg(&refer, ph, c, "<sip:3003@home.example>", nullptr), 0);
    std::string refer_text = keep(refer);
    answer = challenge(refer_text, www_challenge);
    owned.push_back(answer);
    // The REFER's transaction is found by its place in osip's list, not through a field of the
    // account. New entries go to the end, so with a size of 1 before the call the new one is at
    // index 1, and the size check must pass before it is fetched.
    int transactions = osip_list_size(&ast_app.osip->osip_nict_transactions);
    ASSERT_EQ(build_refer_msg_with_auth(refer, answer, num, c), 0);
    ASSERT_EQ(osip_list_size(&ast_app.osip->osip_nict_transactions), transactions + 1);
    auto *refer_tr = static_cast<osip_transaction_t *>(osip_list_get(&ast_app.osip->osip_nict_transactions, transactions));
    repeat = queued_text(refer_tr);
    built.push_back(repeat);
    expect_headers(repeat, {{"Refer-To", "<sip:3003@home.example>"},
                            {"Referred-By", "sip:1001@home.example:5060;user=phone"},
                            {"Supported", "replaces"},
                            {"Authorization", "*realm=\"w\""},
                            {"Route", "!"}});

    // A value other than the 1800 used earlier; the repeat must carry it over along with the Event
    // and the Call-ID of the first SUBSCRIBE.
    acc->subscribe_expires = 600;
    osip_message_t *sub = nullptr;
    ASSERT_EQ(build_subscribe_msg(&sub, acc, "message-summary"), 0);
    std::string sub_text = keep(sub);
    answer = challenge(sub_text, www_challenge);
    owned.push_back(answer);
    ASSERT_EQ(build_subscribe_msg_with_auth(sub, answer, acc), 0);
    ASSERT_NE(acc->sub_trans, nullptr);
    repeat = queued_text(acc->sub_trans);
    built.push_back(repeat);
    expect_headers(repeat, {{"Event", "message-summary"},
                            {"Expires", "600"},
                            {"Date", "!"},
                            {"Call-ID", header(sub_text, "Call-ID")},
                            {"Authorization", "*uri=\"sip:1001@home.example\""}});
    TearDownChecks();
}

} // namespace
