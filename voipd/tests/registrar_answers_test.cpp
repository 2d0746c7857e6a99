// A registrar on loopback answering the phone's REGISTER from tables:
// expiries and Min-Expires that must not start a storm of REGISTERs,
// challenges with quoted-strings and escapes, qop lists, challenges that
// cannot be answered, two challenges at once and a nonce too large to
// send back.
#include "agent_fixture.h"

#include "agent/callback.h"
#include "runtime/digest.h"

namespace {

using namespace std::chrono_literals;

class RegistrarAnswers : public AgentTree {
protected:
    void SetUp() override
    {
        build_tree();
        cmdline_reset_settings();
        server = "127.0.0.1:" + std::to_string(registrar.port());
        agent_set_text(&acc->s_server, server.c_str());
        agent_set_text(&acc->s_proxy, server.c_str());
    }

    std::vector<vt::datagram> registers() { return registrar.starting("REGISTER "); }

    // The number as before its first REGISTER, the registrar's record empty.
    void fresh_attempt()
    {
        registrar.got.clear();
        contact_clear_auth(num);
        num->nonce_count = 0;
        agent_set_text(&num->nonce, nullptr);
        num->reg_trans = nullptr;
        num->retries = 0;
        acc->i_state = ALIAS_REGISTERED;
        ktimer_reset(&ast_app.timers, alias_register_timer, acc);
    }

    // Sends a REGISTER and answers it with `status` and `headers`; with
    // `fill_to` the empty nonce of the headers grows until the answer is
    // that many bytes long.
    void answer_register(int status, std::string headers, size_t fill_to = 0)
    {
        ASSERT_EQ(alias_register_send(acc, nullptr, num), 0);
        ASSERT_TRUE(run_until([&] { return registers().size() == 1; }, 2s, {&registrar}));
        answer_nth(0, status, headers, fill_to);
    }
    // Answers the `n`-th REGISTER received.
    void answer_nth(size_t n, int status, std::string headers, size_t fill_to = 0)
    {
        const std::string req = registers()[n].data;
        std::string answer = "SIP/2.0 " + std::to_string(status) + " Answer\r\n";
        for (const char *name : {"Via", "From", "To", "Call-ID", "CSeq"})
            answer += std::string(name) + ": " + sipcheck::header(req, name) + "\r\n";
        const std::string tail = "Content-Length: 0\r\n\r\n";
        if (fill_to)
            headers.insert(headers.find("nonce=\"\"") + 7, fill_to - answer.size() - headers.size() - tail.size(),
                           'n');
        answer += headers + tail;
        if (fill_to) {
            ASSERT_EQ(answer.size(), fill_to);
        }
        registrar.send_to(port, answer);
    }

    // The credentials the phone must send for a realm and nonce as the
    // registrar reads them (escapes removed).
    std::string expected_response(const char *realm, const char *nonce)
    {
        HASHHEX ha1, response;
        DigestCalcHA1("", "1001", realm, "secret", nonce, "", ha1);
        DigestCalcResponse(ha1, nonce, "", "", "", "REGISTER", ("sip:" + server).c_str(), "", response);
        return response;
    }

    vt::Peer registrar;
    std::string server;
};

TEST_F(RegistrarAnswers, BadExpiriesStartNoStormOfRegisters)
{
    struct expiry_case {
        const char *name;
        int status;
        const char *headers;
        size_t registers;       // sent within the time looked at
        const char *next_expires;  // of the second REGISTER, if any
    };
    const std::vector<expiry_case> cases = {
        {"grant of 0", 200, "Expires: 0\r\n", 1, nullptr},
        {"grant that is no number", 200, "Expires: abc\r\n", 1, nullptr},
        {"grant beyond 32 bits", 200, "Expires: 4294967296\r\n", 1, nullptr},
        {"Contact grant of 0", 200, "Contact: <sip:1001@192.0.2.10:5060>;expires=0\r\n", 1, nullptr},
        {"Contact grant that is no number", 200, "Contact: <sip:1001@192.0.2.10:5060>;expires=abc\r\n", 1, nullptr},
        {"Min-Expires of 0", 423, "Min-Expires: 0\r\n", 1, nullptr},
        {"negative Min-Expires", 423, "Min-Expires: -1\r\n", 1, nullptr},
        {"Min-Expires of decades", 423, "Min-Expires: 2147483647\r\n", 1, nullptr},
        {"Min-Expires above the request", 423, "Min-Expires: 1800\r\n", 2, "1800"},
    };
    for (const expiry_case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_attempt();
        acc->real_expires = acc->register_expires = 300;
        acc->min_expires = 0;
        answer_register(c.status, c.headers);
        run_for(500ms, {&registrar});
        EXPECT_EQ(registers().size(), c.registers);
        if (c.next_expires && registers().size() > 1) {
            EXPECT_EQ(sipcheck::header(registers()[1].data, "Expires"), c.next_expires);
        }
        ktimer_reset(&ast_app.timers, alias_register_timer, acc);
        ktimer_reset(&ast_app.timers, contact_register_timer, num);
    }
}

// A registrar raising its Min-Expires by one each time: the first 423 is
// followed at once, the next ones are paced.
TEST_F(RegistrarAnswers, GrowingMinExpiresIsFollowedAtOnceOnlyOnce)
{
    fresh_attempt();
    acc->real_expires = acc->register_expires = 300;
    acc->min_expires = 0;
    acc->expiry_retries = 0;
    answer_register(423, "Min-Expires: 301\r\n");
    ASSERT_TRUE(run_until([&] { return registers().size() == 2; }, 1s, {&registrar}));
    EXPECT_EQ(sipcheck::header(registers()[1].data, "Expires"), "301");
    answer_nth(1, 423, "Min-Expires: 302\r\n");
    run_for(500ms, {&registrar});
    EXPECT_EQ(registers().size(), 2u) << "no REGISTER at once after the second 423";
    EXPECT_EQ(armed_ms(alias_register_timer, acc), 4000);
    ktimer_reset(&ast_app.timers, alias_register_timer, acc);
    ktimer_reset(&ast_app.timers, contact_register_timer, num);
}

// The nonce count runs per nonce: a challenge with the same nonce again
// goes on counting, a new nonce starts again at 1.
TEST_F(RegistrarAnswers, NonceCountRisesForTheSameNonceAndStartsAgainForANewOne)
{
    fresh_attempt();
    auto challenge = [](const char *nonce) {
        return std::string("WWW-Authenticate: Digest realm=\"r\", nonce=\"") + nonce + "\", qop=\"auth\"\r\n";
    };
    answer_register(401, challenge("n1"));
    const std::vector<std::pair<const char *, const char *>> steps = {{"n1", "00000002"}, {"n2", "00000001"},
                                                                      {"n2", "00000002"}};
    ASSERT_TRUE(run_until([&] { return registers().size() == 2; }, 2s, {&registrar}));
    EXPECT_NE(registers()[1].data.find("nc=00000001"), std::string::npos) << registers()[1].data;
    // The challenges after the first are answered paced: the clock is moved.
    app_clock_freeze(true);
    for (size_t k = 0; k < steps.size(); ++k) {
        SCOPED_TRACE(steps[k].first);
        answer_nth(k + 1, 401, challenge(steps[k].first));
        run_for(100ms, {&registrar});
        app_clock_advance(gi_register_retry_interval * 1000);
        ASSERT_TRUE(run_until([&] { return registers().size() == k + 3; }, 2s, {&registrar}));
        const std::string answered = registers()[k + 2].data;
        EXPECT_NE(answered.find(std::string("nonce=\"") + steps[k].first), std::string::npos) << answered;
        EXPECT_NE(answered.find(std::string("nc=") + steps[k].second), std::string::npos) << answered;
    }
    app_clock_freeze(false);
    ktimer_reset(&ast_app.timers, alias_register_timer, acc);
    ktimer_reset(&ast_app.timers, contact_register_timer, num);
}

TEST_F(RegistrarAnswers, AnsweredWithQuotedStringsAndWholeQopTokens)
{
    struct answer_case {
        const char *name;
        int status;
        std::string headers;
        std::vector<std::string> present;  // texts of the answering REGISTER
        std::vector<std::string> absent;
    };
    const std::vector<answer_case> cases = {
        {"escaped quotes", 401, "WWW-Authenticate: Digest realm=\"a\\\"b\", nonce=\"n\\\"1\"\r\n",
         {"realm=\"a\\\"b\"", "nonce=\"n\\\"1\"", "response=\"" + expected_response("a\"b", "n\"1") + "\""},
         {"qop="}},
        {"escaped backslash", 401, "WWW-Authenticate: Digest realm=\"c\\\\d\", nonce=\"x\"\r\n",
         {"realm=\"c\\\\d\"", "response=\"" + expected_response("c\\d", "x") + "\""}, {}},
        {"qop that only begins with auth", 401, "WWW-Authenticate: Digest realm=\"r\", nonce=\"x\", qop=\"authxyz\"\r\n",
         {"response=\"" + expected_response("r", "x") + "\""}, {"qop=", "cnonce=", "nc="}},
        {"qop list", 401, "WWW-Authenticate: Digest realm=\"r\", nonce=\"x\", qop=\"auth,auth-int\"\r\n",
         {"qop=auth", "nc=00000001"}, {"auth-int"}},
        {"both challenges of a 401", 401,
         "WWW-Authenticate: Digest realm=\"w\", nonce=\"1\"\r\nProxy-Authenticate: Digest realm=\"p\", nonce=\"2\"\r\n",
         {"Authorization: Digest", "Proxy-Authorization: Digest", "realm=\"w\"", "realm=\"p\""}, {}},
        {"both challenges of a 407", 407,
         "Proxy-Authenticate: Digest realm=\"p\", nonce=\"2\"\r\nWWW-Authenticate: Digest realm=\"w\", nonce=\"1\"\r\n",
         {"\r\nAuthorization: Digest", "Proxy-Authorization: Digest"}, {}},
    };
    for (const answer_case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_attempt();
        answer_register(c.status, c.headers);
        ASSERT_TRUE(run_until([&] { return registers().size() == 2; }, 2s, {&registrar}));
        const std::string answered = registers()[1].data;
        for (const std::string &t : c.present)
            EXPECT_NE(answered.find(t), std::string::npos) << t << " in\n" << answered;
        for (const std::string &t : c.absent)
            EXPECT_EQ(answered.find(t), std::string::npos) << t << " in\n" << answered;
        EXPECT_EQ(sipcheck::osip_problem(answered), "");
    }
}

TEST_F(RegistrarAnswers, ThoseThatCannotBeAnsweredEndTheAttemptPaced)
{
    struct refusal_case {
        const char *name;
        std::string headers;
        const char *logged;
        // The nonce fills the challenge to the largest datagram: the
        // REGISTER that carries it back is larger still.
        bool fill = false;
    };
    const std::vector<refusal_case> cases = {
        {"Basic", "WWW-Authenticate: Basic realm=\"r\"\r\n", "add www authorization error!"},
        {"Digest without a nonce", "WWW-Authenticate: Digest realm=\"r\"\r\n", "add www authorization error!"},
        {"proxy Digest without a nonce", "Proxy-Authenticate: Digest realm=\"r\"\r\n",
         "add proxy authorization error!"},
        {"nonce too large to send back", "WWW-Authenticate: Digest realm=\"r\", nonce=\"\"\r\n",
         "larger than a datagram", true},
    };
    for (const refusal_case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_attempt();
        testing::internal::CaptureStderr();
        answer_register(401, c.headers, c.fill ? 65507 : 0);
        // Long enough for the stack's first repeat of a request.
        run_for(1100ms, {&registrar});
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(registers().size(), 1u) << "nothing is sent again at once";
        size_t first = log.find(c.logged);
        EXPECT_NE(first, std::string::npos) << log;
        EXPECT_EQ(log.find(c.logged, first + 1), std::string::npos) << "logged once";
        EXPECT_EQ(log.find("send error"), std::string::npos);
        // Paced as any failed attempt: the account tries again after the
        // retry interval, without the challenge.
        EXPECT_EQ(armed_ms(alias_register_timer, acc), gi_register_retry_interval * 1000);
        if (!c.fill) {
            EXPECT_EQ(num->sip_www_authen, nullptr);
            EXPECT_EQ(num->sip_proxy_authen, nullptr);
        }
        EXPECT_EQ(acc->i_state, ALIAS_UNREGISTERED);
    }
}

} // namespace
