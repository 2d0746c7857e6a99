// Status icons: the segment display's icon banks on "/dev/glcd" (speaker,
// ringer bells, service bars), kept in a shadow because each write sends a
// whole bank, and the mute icon drawn by dispd.
#include "phonectl.h"

#include "applog.h"
#include "device.h"
#include "timer.h"

namespace {

constexpr unsigned long glcd_select = 81;
constexpr unsigned long glcd_bank = 82;

// Bits of the four bells in the first byte of bank 2, indexed by bell number minus one.
const int bell_masks[] = {0x08, 0x04, 0x10, 0x20};

// Changes one icon by updating its bit in the shadow and sending the whole bank again. On another
// display or without an open device it returns early, and the shadow stays unchanged too.
void write_bank(struct phonectl_struct *ctx, int bank, unsigned char *shadow, int mask, int on)
{
    if (ctx->display_kind != DISPLAY_SEGMENT || ctx->glcd_fd < 0)
        return;
    if ((device_ioctl_value(ctx->glcd_fd, glcd_select, 127) < 0 ||
         device_ioctl_value(ctx->glcd_fd, glcd_bank, unsigned(bank)) < 0) &&
        bank == 1)
        app_log(1, "SYS ERROR: %m");
    // Touches just the mask's bits: a shadow of 0x08 with mask 0x04 on becomes 0x0C, and switching
    // 0x08 off then leaves 0x04.
    if (on)
        *shadow |= (unsigned char)mask;
    else
        *shadow &= (unsigned char)~mask;
    unsigned char bytes[2];
    if (bank == 1) {
        bytes[0] = ctx->icon_bank1;
        bytes[1] = 0;
    } else {
        // Bank 2 goes out as a pair, so changing a bell also resends the service bars in the other
        // byte as they were.
        bytes[0] = ctx->icon_bank2[0];
        bytes[1] = ctx->icon_bank2[1];
    }
    device_write(ctx->glcd_fd, bytes, sizeof bytes);
}

} // namespace

void set_icon(struct phonectl_struct *ctx, int mask, int on)
{
    write_bank(ctx, 1, &ctx->icon_bank1, mask, on);
}

void set_icon2(struct phonectl_struct *ctx, int mask, int on)
{
    write_bank(ctx, 2, &ctx->icon_bank2[0], mask, on);
}

void set_icon3(struct phonectl_struct *ctx, int mask, int on)
{
    write_bank(ctx, 2, &ctx->icon_bank2[1], mask, on);
}

void speaker_icon(struct phonectl_struct *ctx, int on)
{
    set_icon(ctx, 0x0C, on);
}

// Bells count from 1; a number outside 1 to 4 is ignored. Bell 3 gives mask 0x10.
void bell_icon(struct phonectl_struct *ctx, int bell, int on)
{
    if (bell >= 1 && bell <= 4)
        set_icon2(ctx, bell_masks[bell - 1], on);
}

// Bar 1 shares its byte with the bells but not their bits. Bars 2 to 4 are bits 0 to 2 of the
// other byte, so bar 4 gives 1 << 2, or 4.
void ser_icon(struct phonectl_struct *ctx, int bar, int on)
{
    if (bar == 1)
        set_icon2(ctx, 0x80, on);
    else if (bar >= 2 && bar <= 4)
        set_icon3(ctx, 1 << (bar - 2), on);
}

void mute_icon(struct phonectl_struct *ctx, int state)
{
    const unsigned char bytes[2] = {2, (unsigned char)state};
    ui_client_icon(&ctx->head, bytes);
}

void ring_vol_icon(struct phonectl_struct *ctx, int level)
{
    if (ctx->display_kind != DISPLAY_SEGMENT)
        return;
    // Which bells (1-4) each level lights.
    bool lit[4];
    switch (level) {
    case 0: lit[0] = lit[1] = lit[2] = lit[3] = false; break;
    case 1: lit[0] = true, lit[1] = false, lit[2] = false, lit[3] = true; break;
    case 2: lit[0] = true, lit[1] = true, lit[2] = false, lit[3] = true; break;
    default: lit[0] = lit[1] = lit[2] = lit[3] = true; break;
    }
    // Each bell is written whether lit or not, so lowering the level also clears the bells of the
    // higher one.
    for (int b = 0; b < 4; b++)
        bell_icon(ctx, b + 1, lit[b]);
}

// Timer callback that flips all four service bars together and rearms its own timer, so the
// flashing goes on until something else stops it.
void icon_flashing(void *context)
{
    auto *ctx = static_cast<struct phonectl_struct *>(context);
    if (ctx->display_kind != DISPLAY_SEGMENT)
        return;
    ctx->flash_phase ^= 1;
    for (int bar = 1; bar <= 4; bar++)
        ser_icon(ctx, bar, ctx->flash_phase);
    stop_timer(ctx->icon_flash_timer);
    start_timer(ctx->icon_flash_timer, 1);
}
