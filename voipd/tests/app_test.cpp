// voipd's start-up: the phone agent's entry points in their order, and the
// program itself on a root with a store.
#include "voipd_fixture.h"

#include <fstream>
#include <thread>

namespace {

using namespace vt;

// The recording callbacks capture nothing, so they report through this namespace-scope vector.
// SetUp clears it, which keeps one test's calls out of the next test's comparison.
std::vector<std::string> steps;
int addr_result;

phone_ops recording_ops()
{
    phone_ops ops{};
    // The handle is the address of `steps` cast to an opaque type: app_init gets a non-null phone,
    // and none of these callbacks dereferences it.
    ops.phone_init = [](phone **p, app *) { steps.push_back("init"); *p = reinterpret_cast<phone *>(&steps); return 0; };
    ops.phone_set_config = [](phone *, const app_options *) { steps.push_back("config"); return 0; };
    ops.phone_set_config_from_syscfg = [](phone *) { steps.push_back("syscfg"); return 0; };
    ops.phone_set_addr = [](phone *, resolver *) { steps.push_back("addr"); return addr_result; };
    ops.phone_create_socket = [](phone *, klist *) { steps.push_back("socket"); return 0; };
    ops.phone_set_timer = [](phone *, ktimer *) { steps.push_back("timer"); return 0; };
    ops.phone_destroy = [](phone *) { steps.push_back("destroy"); return 0; };
    ops.phone_trans_remove = [](phone *) { steps.push_back("trans_remove"); return 0; };
    return ops;
}

class StartUp : public Runtime {
protected:
    void SetUp() override
    {
        in_root.emplace(root);
        root.write_file("/etc/resolv.conf", "");
        root.write_file("/etc/hosts", "");
        store.emplace(root, std::vector<harness::StoreVar>{});
        cmdline_reset_settings();
        steps.clear();
    }
};

// With --syscfg the configuration comes through phone_set_config_from_syscfg; without it, as in
// the next test, through phone_set_config. The whole vector is compared, so an extra, missing or
// repeated call fails as well.
TEST_F(StartUp, CallsThePhoneAgentInOrder)
{
    phone_ops ops = recording_ops();
    app_set_phone_ops(&ops);
    addr_result = 0;
    app_options opt{};
    char arg0[] = "voipd", arg1[] = "--syscfg";
    char *argv[] = {arg0, arg1, nullptr};
    parse_cmd(2, argv, &opt);
    ASSERT_EQ(app_init(&ast_app, &opt), 0);
    started = true;
    EXPECT_EQ(steps, (std::vector<std::string>{"init", "syscfg", "addr", "socket", "timer"}));
    EXPECT_EQ(ast_app.transport.sip_fd, -1) << "the agent opens the SIP socket";
    app_run_once(&ast_app, 0);
    EXPECT_EQ(steps.back(), "trans_remove");
}

// The -2 from phone_set_addr leaves app_init as -1 and start-up stops there: the exact list shows
// that neither the socket nor the timer is asked for, and that phone_destroy is not called either.
TEST_F(StartUp, NoServerConfiguredFailsStartUp)
{
    phone_ops ops = recording_ops();
    app_set_phone_ops(&ops);
    addr_result = -2;
    app_options opt{};
    char arg0[] = "voipd";
    char *argv[] = {arg0, nullptr};
    parse_cmd(1, argv, &opt);
    EXPECT_EQ(app_init(&ast_app, &opt), -1);
    started = true;
    EXPECT_EQ(steps, (std::vector<std::string>{"init", "config", "addr"}));
}

// A relay client that records its attempts; binds fail with `bind_errors`
// in turn, then succeed.
std::vector<std::string> relay_attempts;
std::vector<int> bind_errors;
// Serves twice: its address is the opaque relay handle, and its value is the error of the last
// failed bind, which relay_get_last_error hands out.
int fake_relay;

relay_ops recording_relay()
{
    relay_ops ops{};
    ops.relay_socket = [](int, int, int) { return reinterpret_cast<relay_sock *>(&fake_relay); };
    ops.relay_setopt = [](relay_sock *, int option, const void *value) {
        // Option 3 brings the server's address as a sockaddr_in, so each attempt leaves one
        // "host:port" entry; other options are accepted without a trace.
        if (option == 3) {
            auto *sin = static_cast<const sockaddr_in *>(value);
            char host[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &sin->sin_addr, host, sizeof host);
            relay_attempts.push_back(std::string(host) + ":" + std::to_string(ntohs(sin->sin_port)));
        }
        return 0;
    };
    ops.relay_bind = [](relay_sock *, const sockaddr *, socklen_t) {
        if (bind_errors.empty())
            return 0;
        fake_relay = bind_errors.front();
        bind_errors.erase(bind_errors.begin());
        return -1;
    };
    ops.relay_get_last_error = [](relay_sock *) { return fake_relay; };
    ops.relay_close = [](relay_sock *) { return 0; };
    return ops;
}

TEST_F(StartUp, RelayServersAreTriedInOrderAndUnresolvedOnesSkipped)
{
    // The lookup of the unknown name waits for its time-out on the clock.
    setenv("PHONE_CLOCK_SCALE", "50", 1);
    app_clock_reload();
    root.write_file("/etc/resolv.conf", "nameserver 127.0.0.1\n");
    root.write_file("/etc/hosts", "10.0.0.7 relay.local\n10.0.0.8 relay2.local\n");
    relay_ops relay = recording_relay();
    app_set_relay_ops(&relay);
    relay_attempts.clear();
    // relay.local: an error other than a time-out, then a time-out (next
    // server); relay2.local: an error, then bound.
    bind_errors = {ECONNREFUSED, ETIMEDOUT, ECONNREFUSED};
    app_options opt{};
    std::string args[] = {"voipd", "--relay-server", "nowhere.invalid:7000,relay.local,relay2.local:1090",
                          "--relay-port", "1080"};
    char *argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(), args[4].data(), nullptr};
    parse_cmd(5, argv, &opt);
    EXPECT_EQ(app_init(&ast_app, &opt), 0);
    started = true;
    // nowhere.invalid yields no address and so no attempt. relay.local names no port and takes
    // 1080 from --relay-port; ECONNREFUSED has it tried again, ETIMEDOUT moves on. relay2.local
    // keeps its own 1090, is refused once, and the fourth bind finds the list empty and succeeds.
    EXPECT_EQ(relay_attempts, (std::vector<std::string>{"10.0.0.7:1080", "10.0.0.7:1080", "10.0.0.8:1090",
                                                        "10.0.0.8:1090"}));
    EXPECT_EQ(ast_app.relay, reinterpret_cast<relay_sock *>(&fake_relay));
    // Takes back what this test set for the whole process. The clock is reloaded after the
    // variable is gone, or the scale of 50 would stay in force for later tests.
    app_set_relay_ops(nullptr);
    unsetenv("PHONE_CLOCK_SCALE");
    app_clock_reload();
}

TEST_F(StartUp, NoRelayThatBindsEndsTheProcessWith255)
{
    root.write_file("/etc/hosts", "10.0.0.7 relay.local\n");
    app_options opt{};
    std::string args[] = {"voipd", "--relay-server", "relay.local:1080"};
    char *argv[] = {args[0].data(), args[1].data(), args[2].data(), nullptr};
    parse_cmd(3, argv, &opt);
    // Not forked from this process: the store stand-in's thread could hold
    // the allocator's lock, and the child's leak check at exit would wait
    // on it for ever.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In the "threadsafe" style the child runs the test binary afresh and goes through this test,
    // SetUp included, up to this statement. The text is matched against what the child wrote to
    // stderr.
    EXPECT_EXIT(app_init(&ast_app, &opt), testing::ExitedWithCode(255), "cannot bind relay socket!");
}

TEST(Program, RunsAloneIdlesAndNeverShowsItsPasswords)
{
    if (!harness::enter_network_namespace())
        GTEST_SKIP() << "no network namespace here";
    harness::Root root;
    root.write_file("/etc/resolv.conf", "nameserver 127.0.0.1\n");
    root.write_file("/etc/hosts", "127.0.0.1 localhost\n");
    harness::StoreStub store(root, {{"RETRANSMIT_T1", "700"}, {"RETRANSMIT_T2", "3000"}});
    // The line's front end and vgw sockets, which the phone agent looks for.
    std::vector<int> line_sockets;
    for (const char *path : {"/tmp/vgw0", "/tmp/.phonectl0"}) {
        line_sockets.push_back(harness::unix_dgram_socket(root.at(path)));
        ASSERT_GE(line_sockets.back(), 0);
    }
    harness::Process voipd = root.start({"voipd", "-s", "127.0.0.1", "-u", "2001", "-p", "pw-on-cmdline",
                                         "--p2", "second-pw", "--relay-user", "r"});
    std::string log_path = root.at("/tmp/log/voipd.test.log");
    ASSERT_TRUE(harness::eventually([&] { return read_file(log_path).find("server:127.0.0.1") != std::string::npos; }))
        << read_file(log_path);
    // Its SIP socket takes datagrams.
    Peer peer;
    peer.send_to(5060, "OPTIONS sip:2001@127.0.0.1 SIP/2.0\r\n\r\n");
    // The request line is 34 characters and the two line ends add 4, hence the 38 bytes; a change
    // to the text sent above changes this number too.
    ASSERT_TRUE(harness::eventually([&] { return read_file(log_path).find("recv 38 bytes") != std::string::npos; }));

    // stdin is /dev/null: nothing to read, nothing pending, so it sleeps.
    double before = harness::cpu_ms(voipd.pid()) / 1000.0;
    std::this_thread::sleep_for(1000ms);
    // cpu_ms is divided down to seconds, so the limit is 0.05 s of processor time in one second
    // asleep; a loop that polls without blocking would use close to the full second.
    EXPECT_LT(harness::cpu_ms(voipd.pid()) / 1000.0 - before, 0.05);
    EXPECT_TRUE(voipd.running());

    std::string log = read_file(log_path);
    EXPECT_NE(log.find("t1=700 t2=3000"), std::string::npos) << log;
    // The kernel reads cmdline from the process's own argument memory, so a password given as an
    // argument is gone from it only once voipd has overwritten that memory.
    std::string cmdline = read_file("/proc/" + std::to_string(voipd.pid()) + "/cmdline");
    for (std::string secret : {"pw-on-cmdline", "second-pw"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << "log shows " << secret;
        EXPECT_EQ(cmdline.find(secret), std::string::npos) << "process list shows " << secret;
    }
    for (int fd : line_sockets)
        close(fd);
}

} // namespace
