// The dispd program as the phone runs it: its start-up without display or
// keypad, and whole exchanges with real peers (socat, the display client
// library) over "/tmp/dispd.0".
#include "dispd_fixture.h"
#include "ui_client.h"

#include "loop.h"
#include "syscfg.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

int count_of(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        n++;
    return n;
}

// dispd serving every device of devsim, its keypad open.
void start_dispd(harness::Root &root, harness::Devsim &devsim, harness::Process &dispd)
{
    ASSERT_TRUE(devsim.ready());
    dispd = root.start({"dispd"});
    ASSERT_TRUE(root.wait_for("/tmp/dispd.0"));
    ASSERT_TRUE(harness::eventually([&] { return devsim.clients("kbd") == 1; }));
}

TEST(DispdProgram, ExitsWithoutTheDisplay)
{
    harness::Root root;
    harness::Devsim devsim(root, {"/dev/kbd"});
    ASSERT_TRUE(devsim.ready());
    harness::Process dispd = root.start({"dispd"});
    int status = dispd.wait(5000ms);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST(DispdProgram, ServesWithoutTheKeypad)
{
    harness::Root root;
    harness::Devsim devsim(root, {"/dev/glcd"});
    ASSERT_TRUE(devsim.ready());
    harness::Process dispd = root.start({"dispd"});
    ASSERT_TRUE(root.wait_for("/tmp/dispd.0"));
    // The socket comes before the start-up picture: the page is the next frame.
    ASSERT_TRUE(harness::eventually([&] { return devsim.count("glcd", "write") >= 1; }));
    long frames = devsim.count("glcd", "write");
    root.write_file("/tmp/page", "w0013disp\n<LHello\n");
    harness::Process peer =
        root.start({"/usr/bin/socat", "-u", "OPEN:" + root.at("/tmp/page"), "UNIX-CONNECT:" + root.at("/tmp/dispd.0")});
    EXPECT_TRUE(harness::eventually([&] { return devsim.count("glcd", "write") > frames; }));
    EXPECT_TRUE(dispd.running());
}

// socat plays a client: it sends a screen and keeps what dispd answers.
TEST(DispdProgram, SocatClientGetsKeysAndChoices)
{
    harness::Root root;
    harness::Devsim devsim(root);
    harness::Process dispd;
    ASSERT_NO_FATAL_FAILURE(start_dispd(root, devsim, dispd));
    // The peer's script sends a menu, then keeps what dispd answers.
    root.write_file("/tmp/peer.sh", "printf 'M0013Title\\n<R<Zone'\ncat > " + root.at("/tmp/from-dispd") + "\n");
    long frames = devsim.count("glcd", "write");
    harness::Process peer = root.start(
        {"/usr/bin/socat", "UNIX-CONNECT:" + root.at("/tmp/dispd.0"), "EXEC:/bin/sh " + root.at("/tmp/peer.sh")});
    ASSERT_TRUE(harness::eventually([&] { return devsim.count("glcd", "write") > frames; })) << "menu drawn";
    for (int code : {0x22, 0xa2, 0x11, 0x91})  // 0 pressed and released, Enter pressed and released
        EXPECT_EQ(devsim.key(code), 1);
    EXPECT_TRUE(harness::eventually([&] { return root.read_file("/tmp/from-dispd") == "K00010C00011K0001A"; }))
        << root.read_file("/tmp/from-dispd");
}

// The phone's own root: supd's store gives the number of the title bar,
// drawn over the title picture that the root ships.
TEST(DispdProgram, TitleBarShowsTheNumberFromTheStore)
{
    harness::Root root(true);
    harness::Devsim devsim(root);
    ASSERT_TRUE(devsim.ready());
    harness::Process supd = root.start({"supd"});
    ASSERT_TRUE(root.wait_for("/tmp/.syscfg-server"));
    {
        harness::InRoot in_root(root);
        ASSERT_EQ(setsyscfg("SIP_LOCAL_PHONE_NUM", "1234"), 0);
    }
    harness::Process dispd;
    ASSERT_NO_FATAL_FAILURE(start_dispd(root, devsim, dispd));
    long frames = devsim.count("glcd", "write");
    root.write_file("/tmp/page", "T0009disp\n<Mx\n");
    harness::Process peer =
        root.start({"/usr/bin/socat", "-u", "OPEN:" + root.at("/tmp/page"), "UNIX-CONNECT:" + root.at("/tmp/dispd.0")});
    ASSERT_TRUE(harness::eventually([&] { return devsim.count("glcd", "write") > frames; }));
    std::string hex = devsim.last("glcd", "write");
    ASSERT_EQ(hex.size(), 2u * 61440);
    std::vector<uint8_t> frame(61440);
    for (size_t i = 0; i < frame.size(); i++)
        frame[i] = uint8_t(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    auto title = [](int, int) { return 0xB8CCE8; };
    dispd_test::expect_text(frame.data(), "Extension 1234", &middle_font, 24, 0, 0x000000, TRANSPARENT, title,
                            "title bar");
}

// The display client library against the real server.
std::vector<std::string> events;

int note(struct ui_client *, const char *event, void *data)
{
    events.push_back(std::string(event) + (data ? std::string(" ") + static_cast<const char *>(data) : ""));
    return 0;
}

const ui_state_row idle_table[] = {
    {".enter", note}, {"OnKeyPress", note}, {"OnInput", note}, {"OnEnterKeyPress", note}, {nullptr, nullptr}};

TEST(DispdProgram, DisplayClientStateMachineWithDispd)
{
    harness::Root root;
    harness::Devsim devsim(root);
    harness::Process dispd;
    ASSERT_NO_FATAL_FAILURE(start_dispd(root, devsim, dispd));
    harness::InRoot in_root(root);
    struct ui_client head;
    ui_client_init(&head);
    ASSERT_EQ(ui_client_open(&head), 0);
    events.clear();
    EXPECT_EQ(ui_client_load_state(&head, "IDLE", idle_table, -1), 0);
    long frames = devsim.count("glcd", "write");
    EXPECT_GT(ui_client_input(&head, "<i1\ndisp\n<Lnumber\n<M \n", "DTMF", 0), 0);
    // The keys take another way than the prompt: they wait until it is drawn.
    ASSERT_TRUE(harness::eventually([&] { return devsim.count("glcd", "write") > frames; }));
    auto pump_until = [&](size_t n) {
        return harness::eventually([&] {
            _app_schedule();
            return events.size() >= n;
        });
    };
    // 4, 2, then Enter: two key events and the typed input.
    for (int code : {0x43, 0x52, 0x11})
        ASSERT_EQ(devsim.key(code), 1);
    ASSERT_TRUE(pump_until(4));
    EXPECT_EQ(events, (std::vector<std::string>{".enter enter", "OnKeyPress 4", "OnKeyPress 2", "OnInput 42"}));
    // The log tells a key came, and which key only when it is no digit.
    std::string log = root.read_file("/tmp/log/dispd.test.log");
    EXPECT_EQ(count_of(log, "key event (digit)\n"), 2) << log;
    EXPECT_EQ(count_of(log, "key event 0x"), 1) << log;
    EXPECT_NE(log.find("key event 0x11\n"), std::string::npos) << log;
    ui_client_close(&head);
    _app_schedule();
}

} // namespace
