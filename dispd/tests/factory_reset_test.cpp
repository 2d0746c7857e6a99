// The hold key's long press in dispd: the factory reset wipes the stand-in
// partitions, keeps the counters in the registry, shows its three screens
// and asks supd (a real one) for the reboot.
#include "dispd_fixture.h"

#include "factory_reset.h"
#include "keymap.h"
#include "registry.h"
#include "syscfg.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace dispd_test {
namespace {

constexpr size_t partition = 64 * 1024;

bool filled(const std::string &bytes, char c)
{
    return bytes.size() == partition && bytes.find_first_not_of(c) == std::string::npos;
}

class FactoryReset : public Dispd {
protected:
    void prepare() override
    {
        // A picture behind the texts, so that black text shows.
        make_bmp(root, "/usr/etc/icon/startup.bmp", 160, 128, "gradient");
        for (const char *p : {"/dev/fla5", "/dev/fla6", "/dev/fla7"})
            root.make_device(p, partition, 0xAB);
        root.write_file("/etc/syscfg.def", "UPTIME_COUNTER integer\nBOOT_CYCLE_COUNTER integer\n");
        root.write_file("/etc/svc.conf", "service reboot\nexec reboot\n");
        supd = root.start({"supd"});
        ASSERT_TRUE(root.wait_for("/tmp/svcctl"));
        ASSERT_TRUE(root.wait_for("/tmp/.syscfg-server"));
    }
    void TearDown() override
    {
        keymap_set_reset_hook(nullptr);
        unsetenv("PHONE_CLOCK_SCALE");
        app_clock_reload();
        Dispd::TearDown();
    }
    // The frames devsim receives while `action` runs, each distinct one
    // once, in order.
    template <typename F>
    std::vector<std::string> frames_during(F action)
    {
        std::vector<std::string> seen;
        std::mutex m;
        std::atomic<bool> done{false};
        std::string path = root.at("/var/log/devsim/glcd.frame");
        std::thread watcher([&] {
            while (!done) {
                std::string f = root.read_file("/var/log/devsim/glcd.frame");
                std::lock_guard<std::mutex> g(m);
                if (f.size() == size_t(FRAME_BYTES) && (seen.empty() || seen.back() != f))
                    seen.push_back(f);
                usleep(1000);
            }
        });
        action();
        usleep(50000);  // devsim writes the last frame after the push
        done = true;
        watcher.join();
        return seen;
    }
    // What dispd draws for `text` now.
    std::string drawn(const char *text)
    {
        show_string(text, nullptr, false);
        sync_fb();
        return std::string(reinterpret_cast<const char *>(frame()), FRAME_BYTES);
    }
    harness::Process supd;
};

TEST_F(FactoryReset, HoldKeyWipesKeepsTheCountersShowsItsScreensAndAsksForTheReboot)
{
    ASSERT_TRUE(harness::eventually([] { return setsyscfg("UPTIME_COUNTER", "4321") == 0; }));
    ASSERT_EQ(setsyscfg("BOOT_CYCLE_COUNTER", "9"), 0);
    setenv("PHONE_CLOCK_SCALE", "20", 1);  // the 4 s notice lasts 0.2 s
    app_clock_reload();
    keymap_set_reset_hook(factory::reset_syscfg);

    // Keys reach the key map while a client is connected.
    connect_client();
    testing::internal::CaptureStdout();
    key(0x03);
    advance(10000);
    key(0x83);  // held only 10 s: nothing
    EXPECT_TRUE(filled(root.read_file("/dev/fla5"), '\xAB'));
    key(0x03);
    advance(11000);
    long writes = devsim->count("/dev/glcd", "write");
    std::vector<std::string> shown = frames_during([&] { key(0x83); });
    EXPECT_GE(devsim->count("/dev/glcd", "write"), writes + 3) << "three screens pushed";
    std::string out = testing::internal::GetCapturedStdout();

    for (const char *p : {"/dev/fla5", "/dev/fla6", "/dev/fla7"})
        EXPECT_TRUE(filled(root.read_file(p), '\0')) << p;
    char slot[256] = "";
    int n = read_registry("syscfg", slot, sizeof slot);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(slot, size_t(n)), "UPTIME_COUNTER=\"4321\"\nBOOT_CYCLE_COUNTER=\"9\"\n");
    EXPECT_NE(out.find("!!!!!!  reset system config !!!!!!!!!!!\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Reset success\n"), std::string::npos) << out;
    EXPECT_TRUE(harness::eventually([&] {
        return root.read_file("/var/log/platform.log").find("supd: reboot") != std::string::npos;
    }, 20s));

    // The three screens, in order, each as dispd draws that page text
    // from the start-up screen on.
    render_shutdown();
    ASSERT_EQ(ac_windows_init(), 0);
    std::vector<std::string> expected;
    for (const char *text : {"disp\n<MFactory Reset\n", "disp\n<MReset Success !\n\nnotify\n<M \n",
                             "disp\n<MReboot.\n\nnotify\n<M \n"})
        expected.push_back(drawn(text));
    // After the screen before the reset: the three, where the first stands
    // only while the partitions are written and may come and go between
    // two looks at devsim's frame.
    ASSERT_FALSE(shown.empty());
    shown.erase(shown.begin());
    std::vector<std::string> without_first(expected.begin() + 1, expected.end());
    std::string seen;
    for (const std::string &f : shown)
        seen += std::to_string(std::find(expected.begin(), expected.end(), f) - expected.begin()) + " ";
    EXPECT_TRUE(shown == expected || shown == without_first) << "screens seen (3: another): " << seen;
}

} // namespace
} // namespace dispd_test
