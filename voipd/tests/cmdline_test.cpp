// voipd's start-up settings: store keys and command line.
#include "voipd_fixture.h"
#include "syscfg.h"

#include <climits>

namespace {

using namespace vt;

// Fixture with a root directory of its own. in_root refers to root, so root has to stay declared
// first: members are built in this order and destroyed in the reverse one.
class StoreKeys : public testing::Test {
protected:
    harness::Root root;
    harness::InRoot in_root{root};
};

TEST_F(StoreKeys, ValuesAreConvertedAndRangeChecked)
{
    // Each setting holds this before its case, a value no conversion gives:
    // a case passes only by what the conversion wrote, or left alone.
    constexpr int kBefore = 123457;
    // The unit and the fallback differ from key to key. RETRANSMIT_T1 is given in ms, so 150 falls
    // back to 500 and 0x3e8 becomes 1000, while INVITE_TS_EXP is given in seconds, so 10 becomes
    // 10000. 010000 is read as octal, 4096. The keepalive interval is not scaled, 600 giving 600.
    // An expiry of 3000000 s would be 3000000000 ms and is held at INT_MAX.
    struct cas {
        const char *key, *value;
        int *setting;
        int want;
    } table[] = {
        {"RETRANSMIT_T1", "150", &retransmit_t1, 500},
        {"RETRANSMIT_T1", "0x3e8", &retransmit_t1, 1000},
        {"RETRANSMIT_T1", nullptr, &retransmit_t1, kBefore},  // unset leaves the stack's value
        {"RETRANSMIT_T2", "9000", &retransmit_t2, 4000},
        {"RETRANSMIT_T2", "010000", &retransmit_t2, 4096},
        {"INVITE_TS_EXP", "1", &invite_ts_exp, 180000},
        {"INVITE_TS_EXP", "10", &invite_ts_exp, 10000},
        {"NON_INVITE_TS_EXP", "1", &non_invite_ts_exp, 32000},
        {"UNANSWER_EXP", "700", &unanswer_exp, 32000},
        {"UNANSWER_EXP", "60", &unanswer_exp, 60000},
        {"UNANSWER_EXP", "", &unanswer_exp, 180000},
        {"UNANSWER_FW_EXP", "4", &unanswer_fw_exp, 30000},
        {"CALLEE_UNANSWER_EXP", "15", &gi_caller_drop_call_exp, 0},
        {"CALLEE_UNANSWER_EXP", "16", &gi_caller_drop_call_exp, 16000},
        {"CALLEE_UNANSWER_EXP", "3000000", &gi_caller_drop_call_exp, INT_MAX},  // beyond an int of ms
        {"SIP_KEEPALIVE_INTERVAL", "0", &keepalive_exp, 10},
        {"SIP_KEEPALIVE_INTERVAL", "600", &keepalive_exp, 600},
    };
    for (const cas &c : table) {
        // Puts back the stack's values first, since the conversion may write settings of other
        // rows too; the row's own setting is overwritten with kBefore after that, so the order
        // matters.
        retransmit_t1 = 500, retransmit_t2 = 4000, invite_ts_exp = 32000, non_invite_ts_exp = 32000;
        *c.setting = kBefore;
        std::vector<harness::StoreVar> vars;
        vars.push_back({c.key, c.value ? std::optional<std::string>(c.value) : std::nullopt});
        harness::StoreStub store(root, vars);
        set_osip_default_value();
        EXPECT_EQ(*c.setting, c.want) << c.key << "=" << (c.value ? c.value : "(unset)");
    }
}

TEST_F(StoreKeys, NoStoreLeavesTheDefaults)
{
    retransmit_t1 = 500, invite_ts_exp = 32000;
    syscfg_set_timeout(100);
    set_osip_default_value();
    EXPECT_EQ(retransmit_t1, 500);
    EXPECT_EQ(invite_ts_exp, 32000);
    EXPECT_EQ(unanswer_exp, 180000);
}

// Writable argv for parse_cmd, which blanks secrets in place and so cannot be given string
// literals. The pointers lead into `args` and hold only while the builder lives and `args` is
// unchanged; the list ends in a null pointer as a real argv does.
struct argv_builder {
    explicit argv_builder(std::vector<std::string> a) : args(std::move(a)) {}
    std::vector<std::string> args;
    std::vector<char *> ptrs;
    char **build()
    {
        ptrs.clear();
        for (std::string &a : args)
            ptrs.push_back(a.data());
        ptrs.push_back(nullptr);
        return ptrs.data();
    }
};

TEST(CommandLine, OptionsSetTheRecordAndSettings)
{
    cmdline_reset_settings();
    argv_builder b({"voipd", "-s", "pbx.example.test:5062", "--foo", "--mode", "7", "--dtmf", "90",
                    "--rereg-inval", "0", "-u", "2001", "--u3", "2003", "--n2", "Desk", "-r", "0x1",
                    "--pmode", "1", "--gateway", "-x", "stun.example.test", "--spam"});
    app_options opt;
    ASSERT_EQ(parse_cmd(int(b.args.size()), b.build(), &opt), 0);
    EXPECT_STREQ(opt.server, "pbx.example.test:5062");
    EXPECT_STREQ(opt.numbers[0], "2001");
    // --u3 fills index 2: the options count from 1, the arrays from 0.
    EXPECT_STREQ(opt.numbers[2], "2003");
    EXPECT_EQ(opt.numbers[1], nullptr) << "numbers stay unset";
    EXPECT_STREQ(opt.display_names[1], "Desk");
    EXPECT_STREQ(opt.display_names[0], "");
    EXPECT_STREQ(opt.passwords[3], "");
    EXPECT_EQ(gi_omode, 7);
    // The 90 is not taken as the payload type and 101 stands instead, whereas the second command
    // line below gets its 96.
    EXPECT_EQ(gi_dtmf_pt, 101);
    EXPECT_EQ(gi_register_retry_interval, 10);
    EXPECT_EQ(gi_disable_route_field, 1);
    EXPECT_EQ(gi_reg_send_star, 1);
    EXPECT_EQ(gi_p2p, 1);
    EXPECT_EQ(gi_is_stun, 1);
    EXPECT_EQ(gi_spam_filter, 1) << "options after an unknown one still apply";
    EXPECT_STREQ(opt.lport, "5060");
    EXPECT_STREQ(opt.expiry, "300");
    EXPECT_STREQ(opt.subscribe_expiry, "3600");
    EXPECT_STREQ(opt.ui, "/tmp/.phonectl%d");

    argv_builder c({"voipd", "--dtmf", "96", "--subscribe-expiry", "0"});
    parse_cmd(int(c.args.size()), c.build(), &opt);
    EXPECT_EQ(gi_dtmf_pt, 96);
    EXPECT_STREQ(opt.subscribe_expiry, "3600");
}

TEST(CommandLine, SecretsAreCopiedAndBlankedInTheCommandLine)
{
    cmdline_reset_settings();
    argv_builder b({"voipd", "-p", "hunter2", "--p2", "s3cret", "--relay-passwd", "relaypw", "--rc4-key", "k3y"});
    app_options opt;
    char **argv = b.build();
    parse_cmd(int(b.args.size()), argv, &opt);
    EXPECT_STREQ(opt.passwords[0], "hunter2");
    EXPECT_STREQ(opt.passwords[1], "s3cret");
    EXPECT_STREQ(opt.relay_passwd, "relaypw");
    EXPECT_STREQ(gs_rc4_key, "k3y");
    // Starts at 1 to pass over the program name and stops at the closing null. The record must
    // hold copies made before the blanking, or the checks above would read blanked text.
    for (int i = 1; argv[i]; ++i)
        for (const char *secret : {"hunter2", "s3cret", "relaypw", "k3y"})
            EXPECT_EQ(strstr(argv[i], secret), nullptr) << argv[i];
}

} // namespace
