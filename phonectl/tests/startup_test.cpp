// phonectl as a program: what it needs to start, what it opens, its
// arguments, the end of stale voipd processes, SIGHUP, the uptime counter
// and the end of the display connection.
#include "display_stub.h"

#include "datagram_client.h"
#include "harness.h"
#include "pidns.h"
#include "store_stub.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

using namespace std::chrono_literals;

// Three volume levels come as pairs of a saved and a live value, each pair in another state: the
// earpiece saved as empty with a live 5, the ringer saved as 2 with none live, and the third with
// neither. The LCD value selects the display, and one test needs another than "4".
std::vector<harness::StoreVar> base_vars(const char *lcd = "4")
{
    return {{"LCD", lcd}, {"SAVEEP_VOL", ""}, {"EP_VOL", "5"}, {"SAVERG_VOL", "2"}, {"RG_VOL", std::nullopt},
            {"SAVEKT_VOL", std::nullopt}, {"KT_VOL", std::nullopt}, {"GK_REG", std::nullopt},
            {"UPTIME_COUNTER", std::nullopt}, {"TITLE_ON_LCD", "Desk"}, {"PBX_MODE", std::nullopt}};
}

// The tests run phonectl as a child process, so they see it only from outside: its log, its
// sockets, the store, the display stub and its exit status.
class Startup : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!harness::enter_network_namespace())
            GTEST_SKIP() << "no network namespace";
    }
    std::string log() { return root.read_file("/tmp/log/phonectl.test.log"); }
    harness::Root root;
};

// Each row spoils one thing the start needs and leaves the rest in order. The exit status is 0
// even for these failures, so only the logged text tells that the start was given up and for what
// kind of reason.
TEST_F(Startup, EachMissingInputEndsTheStartWithStatusZero)
{
    struct Case {
        const char *what;
        bool display;
        const char *lcd;
        // Runs on the row's fresh root before phonectl starts. One row puts a file below
        // "/tmp/.phonectl", which makes that path a directory with content, so no socket can be
        // bound there.
        std::function<void(harness::Root &)> prepare;
        const char *logged;
    } cases[] = {
        {"no dispd", false, "4", [](harness::Root &) {}, "FAILED"},
        {"socket path taken", true, "4",
         [](harness::Root &r) { r.write_file("/tmp/.phonectl/keep", "x"); }, "SYS ERROR"},
        {"no fifo", true, "4", [](harness::Root &r) { unlink(r.at("/etc/ipin").c_str()); }, "SYS ERROR"},
        {"plain file", true, "4",
         [](harness::Root &r) {
             // The fifo has to go first, since writing to the path would otherwise go into the
             // fifo and not make a plain file.
             unlink(r.at("/etc/ipin").c_str());
             r.write_file("/etc/ipin", "");
         },
         "is not a fifo"},
        {"port taken", true, "4", [](harness::Root &) {}, "FAILED"},
        {"segment display without glcd", true, "1", [](harness::Root &) {}, "SYS ERROR"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        harness::Root r;
        c.prepare(r);
        harness::StoreStub store(r, base_vars(c.lcd));
        harness::InRoot in(r);
        // Without the stub nothing answers as dispd, which is the first row's case. The pointer
        // lives to the end of the round, so the display stays up while phonectl runs.
        std::unique_ptr<DisplayStub> display;
        if (c.display)
            display = std::make_unique<DisplayStub>();
        int blocker = -1;
        if (std::string(c.what) == "port taken") {
            // The test takes UDP port 5005 on loopback itself and holds it until phonectl has
            // ended, so phonectl's own bind to that port must fail.
            blocker = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(5005);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        }
        harness::Process p = r.start({"phonectl"});
        int status = p.wait(10000ms);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        std::string out = r.read_file("/tmp/log/phonectl.test.log");
        EXPECT_NE(out.find(c.logged), std::string::npos) << out;
        if (blocker >= 0)
            close(blocker);
    }
}

// Settings come from the arguments and from the store. The unknown "--bogus" is logged and does
// not stop the start, and "-p 77" shows up as the prefix in the log.
TEST_F(Startup, OpensItsInputsPrivatelyAndTakesItsSettings)
{
    harness::StoreStub store(root, base_vars());
    harness::InRoot in(root);
    DisplayStub display;
    harness::Process p = root.start({"phonectl", "-p", "77", "--bogus"});
    const std::string waiting =
        "disp\n<MWaiting for\n<MSystem Availability...\n\nnotify\n<MSetup Menu: Press FCN 4\n";
    // The waiting screen is the sign that the start is through. The socket and the port are looked
    // at only after it, since before it they might not exist yet.
    ASSERT_TRUE(harness::eventually([&] { return display.saw_text(waiting); }, 10000ms)) << log();
    struct stat st;
    ASSERT_EQ(stat(root.at("/tmp/.phonectl").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Only the owner may read or write the socket, so datagrams from other ordinary users are
    // refused by the kernel.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // UDP 5005 on loopback only.
    std::ifstream udp("/proc/net/udp");
    std::stringstream table;
    table << udp.rdbuf();
    EXPECT_NE(table.str().find("0100007F:138D"), std::string::npos) << table.str();
    EXPECT_EQ(table.str().find("00000000:138D"), std::string::npos);
    EXPECT_TRUE(harness::eventually([&] { return log().find("phonectl: prefix=\"77\"") != std::string::npos; }));
    EXPECT_NE(log().find("invalid parameter: --bogus"), std::string::npos);
    // The saved levels become the live ones.
    EXPECT_EQ(store.value("EP_VOL"), "");
    // Each live level takes its saved one, even when that is empty: EP_VOL loses its 5, RG_VOL
    // becomes 2 and KT_VOL ends up empty.
    EXPECT_EQ(store.value("RG_VOL"), "2");
    EXPECT_EQ(store.value("KT_VOL"), "");
    EXPECT_TRUE(p.running());
    // A datagram from voipd moves the screen on; the answer goes back.
    harness::DatagramClient voipd(root, "/tmp/.phonectl");
    // One datagram carries two lines, and both must be acted on in their order. The registration
    // is stored before "[CALL_END]" is answered, so once "hu" has arrived GK_REG can be checked
    // without waiting.
    ASSERT_TRUE(voipd.send("SVRD\n[CALL_END]"));
    EXPECT_EQ(voipd.receive(5000ms).value_or("<none>"), "hu\n");
    EXPECT_EQ(store.value("GK_REG"), "REGISTERED");
}

TEST_F(Startup, EndsOnlyItsOwnUsersAndRootsVoipdAndDialbot)
{
    // The programs below and phonectl run in a process table of their own:
    // the root's "/proc" shows only them.
    harness::PidNamespace pids(root);
    harness::StoreStub store(root, base_vars());
    harness::InRoot in(root);
    DisplayStub display;
    // Outside the namespace, out of phonectl's sight.
    harness::Process outside = root.start({"/bin/bash", "-c", "exec -a voipd sleep 30"});
    if (!pids.enter())
        GTEST_SKIP() << "no PID namespace here";
    // "exec -a" gives a plain sleep another program name. A process is ended only if the last part
    // of its name is exactly "voipd" or "dialbot" and it has the same user and the same
    // PHONE_ROOT. The rows marked false each break one of these conditions.
    struct Case {
        const char *what;
        std::string command;
        bool ended;
    } cases[] = {
        {"voipd", "exec -a voipd sleep 30", true},
        {"voipd by path", "exec -a /usr/bin/voipd sleep 30", true},
        {"dialbot", "exec -a dialbot sleep 30", true},
        {"voipdx", "exec -a voipdx sleep 30", false},
        {"dialbot.sh", "exec -a dialbot.sh sleep 30", false},
        {"voipd of another root", "export PHONE_ROOT=/nonexistent; exec -a voipd sleep 30", false},
        {"voipd of another user", "exec setpriv --reuid=65534 --regid=65534 --clear-groups bash -c 'exec -a voipd sleep 30'",
         false},
    };
    std::vector<harness::Process> procs;
    for (const Case &c : cases)
        procs.push_back(root.start({"/bin/bash", "-c", c.command}));
    // Until each has become its program name.
    for (size_t i = 0; i < procs.size(); i++) {
        // Takes the word after the last "-a ", so "exec -a /usr/bin/voipd sleep 30" gives
        // "/usr/bin/voipd". Searching from the end also works for the row with setpriv, whose
        // inner command stands in quotes.
        std::string want = std::string(cases[i].command).substr(cases[i].command.rfind("-a ") + 3);
        want = want.substr(0, want.find(' '));
        // Until its exec a child still shows bash as its name. Starting phonectl too early would
        // make it pass over a process it should end.
        ASSERT_TRUE(harness::eventually([&] {
            std::ifstream f("/proc/" + std::to_string(procs[i].pid()) + "/cmdline");
            std::string arg0;
            std::getline(f, arg0, '\0');
            return arg0 == want;
        })) << cases[i].what;
    }
    harness::Process p = root.start({"phonectl"});
    // The waiting screen comes after the stale programs were ended.
    ASSERT_TRUE(harness::eventually([&] {
        for (const auto &f : display.frames())
            if (f.payload.find("Waiting for") != std::string::npos)
                return true;
        return false;
    }, 10000ms)) << log();
    for (size_t i = 0; i < procs.size(); i++) {
        SCOPED_TRACE(cases[i].what);
        if (cases[i].ended) {
            int status = procs[i].wait(5000ms);
            // Checking for SIGTERM rules out that the process ended by itself or was killed
            // outright with SIGKILL.
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
        } else {
            // This check means something only because the waiting screen was seen first: by then
            // phonectl has finished its round of ending processes.
            EXPECT_TRUE(procs[i].running());
        }
    }
    EXPECT_TRUE(outside.running());
}

// One process goes through the whole run: counting, a storm of reload signals, normal work after
// it, and the end when the display connection is lost.
TEST_F(Startup, ReloadsOnSighupCountsUptimeAndEndsWithTheDisplay)
{
    harness::StoreStub store(root, base_vars());
    harness::InRoot in(root);
    DisplayStub display;
    // 360 s of uptime pass in 0.36 s.
    harness::Process p = root.start({"phonectl"}, {"PHONE_CLOCK_SCALE=1000"});
    ASSERT_TRUE(harness::eventually([&] { return display.connections() > 0; }, 10000ms)) << log();
    EXPECT_TRUE(harness::eventually([&] {
        auto v = store.value("UPTIME_COUNTER");
        // The variable starts without a value, so the pointer-like test comes before atoi. Two
        // counts take about 0.72 s of real time at this scale.
        return v && atoi(v->c_str()) >= 2;
    }));
    // Waiting for a count of 2 helps here: the first tick's save is then done, even if the second
    // is still between its write and its save.
    EXPECT_NE(store.saved().find("UPTIME_COUNTER"), std::string::npos);

    // Signals of one kind that are already pending merge into one, so this burst may cause far
    // fewer than 200 reloads. It aims at interrupting system calls at many different moments.
    for (int i = 0; i < 200; i++)
        p.signal(SIGHUP);
    harness::DatagramClient voipd(root, "/tmp/.phonectl");
    // Every store read still gets its answer: the texts go on working.
    for (int i = 0; i < 20; i++) {
        // Reloads now mix with messages that also use the store. The last round, i = 19, sends
        // "SVRD", so the registration must stand as REGISTERED at the end.
        p.signal(SIGHUP);
        ASSERT_TRUE(voipd.send(i % 2 ? "SVRD" : "RSIP"));
    }
    ASSERT_TRUE(voipd.send("[CALL_END]"));
    EXPECT_EQ(voipd.receive(5000ms).value_or("<none>"), "hu\n");
    EXPECT_TRUE(harness::eventually([&] { return store.value("GK_REG") == "REGISTERED"; }));
    EXPECT_NE(log().find("Reload config"), std::string::npos);
    EXPECT_TRUE(p.running());

    display.drop_all();
    int status = p.wait(5000ms);
    // Only a normal exit is asked for, whatever its status; death by a signal fails the test.
    EXPECT_TRUE(WIFEXITED(status)) << "phonectl ends when dispd goes away";
}

} // namespace

namespace {

// The counter is the store's: it is saved with it, and a new store goes on
// from the saved value.
TEST(StartupWithTheStore, KeepsTheUptimeOverARestartOfTheStore)
{
    if (!harness::enter_network_namespace())
        GTEST_SKIP() << "no network namespace";
    // Here supd keeps the store in place of the stub, so saving and loading are the real ones and
    // the counter has to survive a restart.
    harness::Root root(true);
    // A service file of one service, never started.
    root.write_file("/etc/test-svc.conf", "service idle\nexec sleep 1\n");
    harness::Process supd = root.start({"supd", "/etc/test-svc.conf"});
    ASSERT_TRUE(root.wait_for("/tmp/.syscfg-server"));
    harness::DatagramClient store(root, "/tmp/.syscfg-server");
    // Asks the store over its socket: "?NAME" is answered by ">" and the value. No answer within
    // 500 ms, or a ">" with nothing after it, gives -1, which differs from each real count and so
    // serves as "not there yet".
    auto uptime = [&] {
        std::string reply = store.request("?UPTIME_COUNTER", 500ms);
        return reply.size() > 1 && reply[0] == '>' ? atoi(reply.c_str() + 1) : -1;
    };
    harness::InRoot in(root);
    DisplayStub display;
    // 360 s of uptime pass in 0.36 s.
    harness::Process p = root.start({"phonectl"}, {"PHONE_CLOCK_SCALE=1000"});
    ASSERT_TRUE(harness::eventually([&] { return uptime() >= 3; }, 10000ms))
        << root.read_file("/tmp/log/phonectl.test.log");

    // Held while the store restarts, so the count stands still.
    p.signal(SIGSTOP);
    // Read only after the SIGSTOP, so no later tick can raise the store's value before it is
    // compared.
    int counted = uptime();
    supd.stop();
    supd = root.start({"supd", "/etc/test-svc.conf"});
    // A count of 0 or more means that the new store answers and has a saved value loaded; until
    // then uptime() gives -1.
    ASSERT_TRUE(harness::eventually([&] { return uptime() >= 0; }, 10000ms));
    // A tick caught between its write and its save counts once less.
    int kept = uptime();
    // With 3 counted, the new store may hold 3, or 2 if phonectl was stopped before the save of
    // the third tick. A lower number would mean that saved ticks were lost.
    EXPECT_TRUE(kept == counted || kept == counted - 1) << kept << " after " << counted;
    p.signal(SIGCONT);
    // The count must climb past the old value, which shows that phonectl finds the restarted store
    // again and goes on from what it kept. From a kept 2 after a counted 3, this takes three ticks
    // to reach 5.
    EXPECT_TRUE(harness::eventually([&] { return uptime() >= counted + 2; }, 10000ms));
    EXPECT_TRUE(p.running());
}

} // namespace
