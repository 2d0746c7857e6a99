// The backlight on DSP line 0x8003 and the LEDs (through the LED hook's
// observer), on the test clock: the ring blink and its parity, a key during
// the blink, the display words in order, the LED cadences, the network
// LED's repeated calls and a steady hold LED over its blinking.
#include "phone_fixture.h"

#include "backlight.h"

#include "clock.h"
#include "harness.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

struct Lit {
    int id, level;
    int64_t ms;
};
std::vector<Lit> lit;

void observe(int id, int, int level)
{
    lit.push_back({id, level, app_clock_ms()});
}

class Lights : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!harness::enter_network_namespace())
            GTEST_SKIP() << "no network namespace";
        phone = std::make_unique<Phone>(std::vector<harness::StoreVar>{
            {"ENDPOINT_TYPE", "SIP"}, {"SAVERG_VOL", "3"}, {"PA_MODE_ENABLE", std::nullopt}});
        ASSERT_TRUE(phone->started);
        ASSERT_EQ(open_audio(&phonectl), 0);
        ASSERT_NE(bl, nullptr);
        load_idle(&phonectl, -1);
        led_observe(observe);
        lit.clear();
        app_clock_freeze(true);
    }
    void TearDown() override
    {
        app_clock_freeze(false);
        led_observe(nullptr);
    }
    // The backlight's level and the display words since the last call.
    std::string light() { return phone->dsp_last("line:0x8003"); }
    std::vector<std::string> words()
    {
        std::vector<std::string> w;
        for (const auto &f : phone->display->frames())
            if (f.code == 'o' && (f.payload == "DISON" || f.payload == "DISOFF" || f.payload == "unlock"))
                w.push_back(f.payload);
        std::vector<std::string> fresh(w.begin() + long(std::min(seen, w.size())), w.end());
        seen = w.size();
        return fresh;
    }
    void wait(int ms)
    {
        app_clock_advance(ms);
        phone->turn(3);
    }
    // Levels of one LED since the last call, as "level@ms" from `t0`.
    std::string cadence(int id, int64_t t0)
    {
        std::string s;
        for (const Lit &l : lit)
            if (l.id == id)
                s += std::to_string(l.level) + "@" + std::to_string(l.ms - t0) + " ";
        lit.clear();
        return s;
    }
    std::unique_ptr<Phone> phone;
    size_t seen = 0;
};

TEST_F(Lights, RingingBlinksAndAKeyEndsTheBlink)
{
    phone->line("ci(1234,Alice)");
    ASSERT_STREQ(phone->state(), "IN RINGING STATE");
    ASSERT_TRUE(phone->until([&] { return !words().empty(); }));
    // The display server's thread may still be taking the ring's words.
    phone->until([&] { return false; }, 50ms);
    words();
    EXPECT_EQ(light(), "1");
    struct Beat {
        int ms;
        const char *level;
        std::vector<std::string> words;
    } beats[] = {{1999, "1", {}}, {1, "0", {"DISOFF"}}, {2000, "1", {"DISON"}}, {2000, "0", {"DISOFF"}}};
    for (const Beat &b : beats) {
        SCOPED_TRACE(b.ms);
        wait(b.ms);
        EXPECT_TRUE(phone->until([&] { return light() == b.level; }, 1000ms));
        phone->until([&] { return false; }, 50ms);
        EXPECT_EQ(words(), b.words);
    }
    // A key: lit for 5000 ms, then out and the display may sleep.
    ASSERT_TRUE(phone->display->send('K', "5"));
    EXPECT_TRUE(phone->until([&] { return light() == "1"; }));
    phone->until([&] { return false; }, 50ms);
    EXPECT_EQ(words(), std::vector<std::string>{"DISON"});
    wait(4999);
    EXPECT_EQ(light(), "1");
    wait(1);
    EXPECT_TRUE(phone->until([&] { return light() == "0"; }));
    phone->until([&] { return false; }, 50ms);
    EXPECT_EQ(words(), std::vector<std::string>{"unlock"});
    wait(10000);
    EXPECT_EQ(words(), std::vector<std::string>{});  // no blinking after the key
}

TEST_F(Lights, AnOddPhaseStaysLitForTwoPeriods)
{
    stop_bl(bl);
    bl->phase = 1;
    start_bl(bl, 100, 1);
    phone->until([&] { return false; }, 50ms);
    words();
    wait(100);
    phone->until([&] { return false; }, 50ms);
    EXPECT_EQ(light(), "1");
    EXPECT_EQ(words(), std::vector<std::string>{"DISON"});
    wait(100);
    phone->until([&] { return false; }, 50ms);
    EXPECT_EQ(light(), "0");
    EXPECT_EQ(words(), std::vector<std::string>{"DISOFF"});
    stop_bl(bl);
    EXPECT_EQ(bl->phase, 0);
}

TEST_F(Lights, LedCadencesDedupeAndSteadyOverBlinking)
{
    int64_t t0 = app_clock_ms();
    phone->line("LED:BLINK");
    for (int i = 0; i < 4; i++)
        wait(500);
    EXPECT_EQ(cadence(LED_HOLD, t0), "0@0 1@500 0@1000 1@1500 0@2000 ");
    // Steady on over the blinking: lit, and no more steps.
    phone->line("LED:ON");
    wait(3000);
    EXPECT_EQ(cadence(LED_HOLD, t0), "0@2000 ");
    t0 = app_clock_ms();
    phone->line("LED:BLINK 200 800");
    wait(200);
    wait(800);
    EXPECT_EQ(cadence(LED_HOLD, t0), "0@0 1@200 0@1000 ");
    phone->line("LED:OFF");
    EXPECT_EQ(cadence(LED_HOLD, t0), "1@1000 ");

    // The network LED: a repeated blink request starts one blink.
    t0 = app_clock_ms();
    network_led_blink(&phonectl, 1);
    network_led_blink(&phonectl, 1);
    wait(1500);
    EXPECT_EQ(cadence(LED_NETWORK, t0), "0@0 1@1500 ");
    phone->line("MWI");  // no message and no missed call: steady off
    wait(3000);
    EXPECT_EQ(cadence(LED_NETWORK, t0), "1@1500 ");
    // The speaker LED blinks 100/100 while it rings, then follows the hook.
    t0 = app_clock_ms();
    phone->line("rg1");
    wait(100);
    wait(100);
    phone->line("ss");
    EXPECT_EQ(cadence(LED_SPEAKER, t0), "0@0 1@100 0@200 1@200 ");
}

} // namespace
