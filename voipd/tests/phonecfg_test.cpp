// The phone agent's configuration: from the command line record, and by
// name from the environment (the store path reads the same names).
#include "agent_fixture.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// Fixture for tests that configure a real phone object. Input comes either from an app_options
// record or from environment variables set through env(). The tests then read the resulting tree
// of groups, lines, accounts and contacts through groups() and items(), which turn the linked
// lists into vectors so that order and count can be checked by index.
class Config : public vt::Runtime {
protected:
    void SetUp() override
    {
        start();
        cmdline_reset_settings();
        app_set_phone_ops(phone_agent_ops());
        // phone_init fills in ast_app.phone, so ph can be read only after it succeeds. On failure
        // the ASSERT leaves SetUp early and ph stays null.
        ASSERT_EQ(phone_agent_ops()->phone_init(&ast_app.phone, &ast_app), 0);
        ph = ast_app.phone;
    }
    // The environment belongs to the whole process, so a name left set here would reach the next
    // test's store lookup. The fixture's own names and sockets go first, the base class teardown
    // last.
    void TearDown() override
    {
        for (const std::string &name : names)
            unsetenv(name.c_str());
        for (int fd : sockets)
            close(fd);
        vt::Runtime::TearDown();
    }
    void env(const std::vector<std::pair<std::string, std::string>> &vars)
    {
        gi_syscfg_type = 1;
        for (const auto &[name, value] : vars) {
            setenv(name.c_str(), value.c_str(), 1);
            names.push_back(name);
        }
    }
    // The descriptor is kept until TearDown, so the socket stays open while the test configures
    // the phone. ASSERT macros return from the enclosing function, which is why this helper has to
    // return void.
    void unix_socket(const std::string &path)
    {
        sockets.push_back(harness::unix_dgram_socket(root.at(path)));
        ASSERT_GE(sockets.back(), 0);
    }
    std::vector<group *> groups()
    {
        std::vector<group *> out;
        for (klist_item *n = ph->groups.head; n; n = n->next)
            out.push_back(static_cast<group *>(n->item));
        return out;
    }
    // List items carry no type, so the cast is unchecked: the caller must name the type the list
    // really holds. The pointers are borrowed from the phone's lists and must not be freed by the
    // test.
    template <typename T>
    static std::vector<T *> items(klist &list)
    {
        std::vector<T *> out;
        for (klist_item *n = list.head; n; n = n->next)
            out.push_back(static_cast<T *>(n->item));
        return out;
    }

    phone *ph = nullptr;
    std::vector<std::string> names;
    std::vector<int> sockets;
};

TEST_F(Config, CommandLineMakesALinePerSocketPairAndSkipsMissingNumbers)
{
    // Two complete pairs, vgw0 with .phonectl0 and vgw1 with .phonectl1, which is what yields the
    // two lines expected below.
    for (const char *p : {"/tmp/vgw0", "/tmp/vgw1", "/tmp/.phonectl0", "/tmp/.phonectl1"})
        unix_socket(p);
    app_options o{};
    o.server = "reg.example:5080";
    // Slot 1 stays null from the value initialisation. The gap is skipped without renumbering, so
    // the contacts keep their slot numbers 0 and 2 as ids.
    o.numbers[0] = "1001";
    o.numbers[2] = "1003";
    o.passwords[0] = o.passwords[2] = "pw";
    o.agent = "desk phone";
    ASSERT_EQ(phone_set_config(ph, &o), 0);
    auto gs = groups();
    ASSERT_EQ(gs.size(), 1u);
    auto lines = items<line>(gs[0]->lines);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]->id, 2) << "each line goes in front";
    EXPECT_EQ(lines[1]->id, 1);
    // Line ids count from 1 and socket names from 0, so the line with id 1 belongs to the paths
    // ending in 0.
    EXPECT_STREQ(lines[1]->ui_cli_addr, "/tmp/.phonectl_cli0");
    auto accounts = items<alias>(gs[0]->aliases);
    ASSERT_EQ(accounts.size(), 1u);
    auto numbers = items<contact>(accounts[0]->contacts);
    ASSERT_EQ(numbers.size(), 2u);
    EXPECT_EQ(numbers[0]->id, 0);
    EXPECT_EQ(numbers[1]->id, 2);
    EXPECT_EQ(accounts[0]->cur_contact, numbers[0]);
    EXPECT_STREQ(accounts[0]->s_server, "reg.example:5080");
    // The home domain is the server without its port, while s_server keeps the port.
    EXPECT_STREQ(accounts[0]->s_home_domain, "reg.example");
    // The options set no expiry, so this is the default.
    EXPECT_EQ(accounts[0]->real_expires, 300);
    EXPECT_STREQ(ph->user_agent, "DESK PHONE");
    EXPECT_STREQ(ph->sip_proxy, "reg.example:5080");
}

// No socket is created here, so no line can be made, and the call exits instead of returning an
// error.
TEST_F(Config, CommandLineWithoutAnyLineEndsTheProcess)
{
    app_options o{};
    o.server = "reg.example";
    o.numbers[0] = "1001";
    // The threadsafe style runs the test binary again for the child instead of relying on a plain
    // fork, which matters when other threads are already running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
#if defined(__SANITIZE_ADDRESS__)
            // the forked child leaves the store's thread behind
            __lsan_disable();
#endif
            phone_set_config(ph, &o);
        },
        testing::ExitedWithCode(255), "");
}

TEST_F(Config, CommandLineWithoutServerOrNumber)
{
    // One complete socket pair gets the calls past the missing-line exit, so each -1 comes from
    // the option that is absent.
    unix_socket("/tmp/vgw0");
    unix_socket("/tmp/.phonectl0");
    app_options o{};
    o.numbers[0] = "1001";
    EXPECT_EQ(phone_set_config(ph, &o), -1) << "no server";
    o.server = "reg.example";
    o.numbers[0] = nullptr;
    EXPECT_EQ(phone_set_config(ph, &o), -1) << "no number";
}

TEST_F(Config, StoreGroupsLinesAndAccounts)
{
    gi_user_agent = 1;
    // Contact 0 names no server and falls back to SIP_REGISTRAR; its suffix _3 means the third
    // number, id 2. Contact 4 is disabled and contact 5 names group 7 although only two groups
    // exist, so just contacts 0 and 3 become accounts, both in group 1.
    env({{"SIP_GROUP_NUM", "2"},
         {"VENID", ""},
         {"SIP_REGISTRAR", "reg.example"},
         {"SIP_CONTACT0_GROUP", "1"},
         {"SIP_CONTACT0_DIAL_DIGITS", "1001"},
         {"SIP_CONTACT0_DIAL_DIGITS_3", "1003"},
         {"SIP_CONTACT0_PASSWD_3", "pw3"},
         {"SIP_CONTACT3_GROUP", "1"},
         {"SIP_CONTACT3_DIAL_DIGITS", "3001"},
         {"SIP_CONTACT3_SERVER", "other.example:5090"},
         {"SIP_CONTACT3_EXPIRED", "120"},
         {"SIP_CONTACT4_GROUP", "1"},
         {"SIP_CONTACT4_DIAL_DIGITS", "4001"},
         {"SIP_CONTACT4_DISABLE", "1"},
         {"SIP_CONTACT5_GROUP", "7"},
         {"SIP_CONTACT5_DIAL_DIGITS", "5001"},
         {"DTMF_PAYLOAD_TYPE", "90"},
         {"INBAND_DTMF", "1"},
         {"SIP_OUTBAND_DTMF_TYPE", "1"},
         {"SIP_STUN_SERVER", "stun.example"},
         {"SIP_NAT_TRAVERSAL", "NONE"},
         {"SIP_LOCAL_PORT", "5062"}});
    ASSERT_EQ(phone_set_config_from_syscfg(ph), 0);
    auto gs = groups();
    ASSERT_EQ(gs.size(), 1u) << "group 0 got no account and is discarded";
    auto lines = items<line>(gs[0]->lines);
    ASSERT_EQ(lines.size(), 1u);
    // Group 1 gets line id 2, whose socket path ends in 1. No socket was created for it, so the
    // store path makes lines without needing one to exist.
    EXPECT_EQ(lines[0]->id, 2);
    EXPECT_STREQ(lines[0]->vgw_addr, "/tmp/vgw1");
    auto accounts = items<alias>(gs[0]->aliases);
    ASSERT_EQ(accounts.size(), 2u);
    EXPECT_EQ(accounts[0]->i_id, 0);
    EXPECT_STREQ(accounts[0]->s_server, "reg.example");
    EXPECT_STREQ(accounts[0]->s_proxy, "reg.example");
    auto numbers = items<contact>(accounts[0]->contacts);
    ASSERT_EQ(numbers.size(), 2u);
    EXPECT_EQ(numbers[1]->id, 2);
    EXPECT_STREQ(numbers[1]->s_passwd, "pw3");
    EXPECT_EQ(accounts[1]->i_id, 3);
    EXPECT_STREQ(accounts[1]->s_proxy, "other.example:5090") << "the proxy follows the server";
    EXPECT_STREQ(accounts[1]->s_home_domain, "other.example");
    EXPECT_EQ(accounts[1]->real_expires, 120);
    // 90 lies below the dynamic RTP payload range of 96 to 127, and the setting ends up as 96.
    EXPECT_EQ(gi_dtmf_pt, 96);
    EXPECT_EQ(gi_outband_dtmf_type, 0) << "in-band DTMF keeps the option's value";
    // SIP_NAT_TRAVERSAL set to NONE wins over the configured STUN server name.
    EXPECT_EQ(ph->stun_server, nullptr);
    EXPECT_EQ(gi_is_stun, 0);
    EXPECT_EQ(ph->sip_port, 5062);
    EXPECT_EQ(ph->user_agent, nullptr) << "an empty VENID leaves the builders' own User-Agent";
}

TEST_F(Config, StoreAccountWithoutServerAnywhereIsSkipped)
{
    gi_user_agent = 1;
    env({{"SIP_GROUP_NUM", "1"},
         {"VENID", "acme desk"},
         {"SIP_CONTACT0_GROUP", "0"},
         {"SIP_CONTACT0_DIAL_DIGITS", "1001"},
         {"SIP_CONTACT1_GROUP", "0"},
         {"SIP_CONTACT1_DIAL_DIGITS", "1002"},
         {"SIP_CONTACT1_PROXY", "proxy.example"}});
    ASSERT_EQ(phone_set_config_from_syscfg(ph), 0);
    auto gs = groups();
    ASSERT_EQ(gs.size(), 1u);
    auto accounts = items<alias>(gs[0]->aliases);
    // There is no SIP_REGISTRAR, so contact 0 has nothing to fall back on. Contact 1 survives
    // because its proxy also serves as its server, and it keeps its own index 1 as id.
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0]->i_id, 1);
    EXPECT_STREQ(accounts[0]->s_server, "proxy.example");
    EXPECT_STREQ(ph->user_agent, "ACME DESK");
}

TEST_F(Config, StorePeerToPeerMakesItsOwnAccount)
{
    // No contact is configured, so the group would be dropped as empty if peer-to-peer did not add
    // an account to it.
    env({{"SIP_GROUP_NUM", "1"}, {"SIP_P2P_ENABLE", "1"}});
    ASSERT_EQ(phone_set_config_from_syscfg(ph), 0);
    auto gs = groups();
    ASSERT_EQ(gs.size(), 1u);
    auto accounts = items<alias>(gs[0]->aliases);
    ASSERT_EQ(accounts.size(), 1u);
    auto numbers = items<contact>(accounts[0]->contacts);
    ASSERT_EQ(numbers.size(), 1u);
    EXPECT_STREQ(numbers[0]->s_display_name, "P2P");
    EXPECT_STREQ(numbers[0]->number, "127.0.0.1") << "no eth0 address in the store";
    EXPECT_EQ(gi_p2p, 2);
    EXPECT_EQ(gi_no_keepalive, 0);
}

TEST_F(Config, StoreWithoutGroupCountFails)
{
    // A registrar alone is not enough: without SIP_GROUP_NUM the load fails.
    env({{"SIP_REGISTRAR", "reg.example"}});
    EXPECT_EQ(phone_set_config_from_syscfg(ph), -1);
}

} // namespace

namespace {

TEST(PhoneHelpers, SocketAddressText)
{
    struct addr_case {
        const char *text;
        int result;
        int port;
        const char *ip;
    };
    // A missing port becomes 5060. A port is cut to 16 bits, so 70000 turns into 4464. A host that
    // is not a dotted address fails, yet its port has already been stored by then.
    for (const addr_case &c : std::vector<addr_case>{{"10.0.0.1:7000", 0, 7000, "10.0.0.1"},
                                                     {"10.0.0.1", 0, 5060, "10.0.0.1"},
                                                     {"1.2.3.4:70000", 0, 70000 % 65536, "1.2.3.4"},
                                                     {"vgw.example:7000", -1, 7000, nullptr}}) {
        SCOPED_TRACE(c.text);
        // Zeroing the structure makes the family check on the failing row meaningful, since stack
        // garbage could otherwise equal AF_INET.
        sockaddr_in a{};
        EXPECT_EQ(parse_sockaddr_in(c.text, &a), c.result);
        EXPECT_EQ(ntohs(a.sin_port), c.port);
        if (c.ip) {
            char ip[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
            EXPECT_STREQ(ip, c.ip);
            EXPECT_EQ(a.sin_family, AF_INET);
        } else {
            EXPECT_NE(a.sin_family, AF_INET) << "family left unset";
        }
    }
    // The text is changed in place, so it has to be a writable array and not a pointer to a
    // literal. Digits, spaces and dots pass through unchanged.
    char text[] = "Desk Phone 2.1";
    agent_toupper(text);
    EXPECT_STREQ(text, "DESK PHONE 2.1");
}

} // namespace

namespace {

TEST_F(Config, LocalAddressTowardsTheServer)
{
    EXPECT_EQ(phone_set_addr(ph, &ast_app.resolver), -2) << "no server anywhere";
    agent_set_text(&ph->registrar, "127.0.0.1:5070");
    ph->sip_port = 5062;
    ASSERT_EQ(phone_set_addr(ph, &ast_app.resolver), 0);
    EXPECT_STREQ(ph->public_addr, "127.0.0.1:5062");
    EXPECT_EQ(ntohs(ph->server_addr.sin_port), 5070);
    EXPECT_EQ(ntohs(ph->local_addr.sin_port), 5062);
    // a port-forwarding gateway stays what was configured
    agent_set_text(&ph->public_addr, "203.0.113.7:6000");
    // The previous call derived public_addr itself. With this flag on, a second call must leave
    // the new text alone, and its different host and port would reveal an overwrite.
    ph->portfwd_on = 1;
    ASSERT_EQ(phone_set_addr(ph, &ast_app.resolver), 0);
    EXPECT_STREQ(ph->public_addr, "203.0.113.7:6000");
}

} // namespace
