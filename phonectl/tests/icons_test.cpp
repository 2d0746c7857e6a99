// The segment display's icon banks on devsim's "/dev/glcd": each write
// sends a whole bank from the shadow; the service bars flash; the colour
// display writes no segments.
#include "phone_fixture.h"

#include <gtest/gtest.h>

#include <functional>

#include "timer.h"

namespace {

TEST(Icons, BanksAreWrittenWholeFromTheirShadow)
{
    if (!harness::enter_network_namespace())
        GTEST_SKIP() << "no network namespace";
    Phone phone({{"LCD", "1"}}, {"/dev/glcd", "/dev/vpdsp0:/dev/vpdsp", "/dev/vpdspctl0:/dev/vpdspctl"});
    ASSERT_TRUE(phone.started);
    ASSERT_GE(phonectl.glcd_fd, 0);
    struct phonectl_struct *ctx = &phonectl;
    // Start-up opens the audio path, which draws the ringer level; the
    // flash timer stays out of the way from here on.
    ASSERT_TRUE(phone.until([] { return phonectl.audio != nullptr; }));
    stop_timer(phonectl.icon_flash_timer);
    ctx->icon_bank1 = ctx->icon_bank2[0] = ctx->icon_bank2[1] = 0;
    long before = phone.devsim->count("glcd", "write");
    struct Case {
        const char *what;
        std::function<void()> act;
        const char *written;  // the last write, in hex
    } cases[] = {
        {"bell 1 on", [&] { bell_icon(ctx, 1, 1); }, "0800"},
        {"bell 2 off", [&] { bell_icon(ctx, 2, 0); }, "0800"},
        {"bar 2 on", [&] { ser_icon(ctx, 2, 1); }, "0801"},
        {"bell 2 on", [&] { bell_icon(ctx, 2, 1); }, "0c01"},
        {"speaker", [&] { speaker_icon(ctx, 1); }, "0c00"},
        {"ringer level 1", [&] { ring_vol_icon(ctx, 1); }, "2801"},
        {"ringer level 2", [&] { ring_vol_icon(ctx, 2); }, "2c01"},
        {"ringer level 7", [&] { ring_vol_icon(ctx, 7); }, "3c01"},
        {"ringer level 0", [&] { ring_vol_icon(ctx, 0); }, "0001"},
        {"bars flash on", [&] { icon_flashing(ctx); }, "8007"},
        {"bars flash off", [&] { icon_flashing(ctx); }, "0000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.act();
        // Writes reach devsim on the data channel, a moment later.
        EXPECT_TRUE(phone.until([&] { return phone.devsim->command("last glcd write") == std::string("ok ") + c.written; }))
            << phone.devsim->command("last glcd write");
        EXPECT_EQ(phone.devsim->last("glcd", "ioctl:81"), "value 127 -> 0");
    }
    EXPECT_EQ(phone.devsim->last("glcd", "ioctl:82"), "value 2 -> 0");

    long writes = phone.devsim->count("glcd", "write");
    EXPECT_GE(writes, before + 11);
    phonectl.display_kind = DISPLAY_COLOUR;
    bell_icon(ctx, 1, 1);
    ring_vol_icon(ctx, 3);
    icon_flashing(ctx);
    EXPECT_EQ(phone.devsim->count("glcd", "write"), writes);
    // The mute icon goes to the display server on every display.
    mute_icon(ctx, 1);
    EXPECT_TRUE(phone.until([&] {
        for (const auto &f : phone.display->frames())
            if (f.code == 'B' && f.payload == std::string("\x02\x01", 2))
                return true;
        return false;
    }));
}

} // namespace
