/*
 * Translates raw key codes through one table that holds a plain and a shifted character per key.
 * FCN turns on the shifted layer until a key that ends it or the timer does; the hold key is
 * instead timed from its press to its release. The shift and the press time belong to the process,
 * not to a connection.
 */
#include "keymap.h"

#include "server.h"

#include "applog.h"
#include "clock.h"
#include "timer.h"

namespace {

struct key_row {
    int raw;
    char plain;
    char shifted;
    // When true, the key uses up the shift: after FCN, code 65 gives E and the next 65 gives 6.
    // Other keys leave the shift on until the timer ends it.
    bool ends_shift;
};

// Codes from 129 on are releases, 128 above their press: 1 gives B and 129 gives b.
const key_row keys[] = {
    {1, 'B', 'B', false},   {2, 'Y', 'Y', false},   {17, 'S', 'S', false},  {18, 'C', 'C', false},
    {19, 'V', 'V', false},  {33, '#', 'R', false},  {34, '0', 'y', false},  {35, '*', '*', false},
    {49, '9', 'p', false},  {50, '8', 'a', false},  {51, '7', 'q', false},  {65, '6', 'E', true},
    {66, '5', 'L', false},  {67, '4', 'M', true},   {81, '3', 's', true},   {82, '2', 'g', false},
    {83, '1', 'G', false},  {97, 'W', 'W', false},  {98, 'w', 'w', false},  {113, 'r', 'r', false},
    {114, 'l', 'l', false}, {129, 'b', 'b', false}, {130, 'Z', 'Z', false}, {145, 'A', 'A', false},
    {146, '\xc1', '\xc1', false},
};

constexpr int fcn_key = 115;
constexpr int hold_key = 3;
constexpr int hold_release = 131;
constexpr long long hold_ms = 11000;

bool shift = false;
// The monotonic clock at the last hold press; -1 when no press was seen
// since the last release.
long long hold_pressed = -1;
int (*reset_hook)() = nullptr;


} // namespace

bool keymap_is_dial_key(int raw)
{
    // Dropping bit 7 makes a release match its press: 161 becomes 33, the # key, whether or not
    // the shift is on.
    for (const key_row &k : keys)
        if (k.raw == (raw & 0x7f))
            return (k.plain >= '0' && k.plain <= '9') || k.plain == '*' || k.plain == '#';
    return false;
}

int keycode_corvane(struct dispd_server *server, int raw)
{
    if (raw == fcn_key) {
        if (shift)
            stop_timer(server->fcn_timer);
        start_timer(server->fcn_timer, 1);
        shift = true;
        return 'z';
    }
    if (raw == hold_key) {
        hold_pressed = app_clock_ms();
        return 'h';
    }
    if (raw == hold_release) {
        bool long_press = hold_pressed >= 0 && app_clock_ms() - hold_pressed >= hold_ms;
        hold_pressed = -1;
        if (long_press) {
            if (reset_hook)
                reset_hook();
            else
                app_log(4, "hold key held: factory reset requested");
        }
        return 0;
    }
    for (const key_row &k : keys) {
        if (k.raw != raw)
            continue;
        // The characters are returned as unsigned, so 0xC1 does not turn negative where char is
        // signed; process_input_key compares with 0xC1.
        if (!shift)
            return static_cast<unsigned char>(k.plain);
        if (k.ends_shift) {
            shift = false;
            stop_timer(server->fcn_timer);
        }
        return static_cast<unsigned char>(k.shifted);
    }
    return 0;
}

void fcn_pressed_timeout(void *context)
{
    auto *server = static_cast<struct dispd_server *>(context);
    shift = false;
    stop_timer(server->fcn_timer);
}

bool keymap_shift_on()
{
    return shift;
}

void keymap_set_reset_hook(int (*hook)())
{
    reset_hook = hook;
}
