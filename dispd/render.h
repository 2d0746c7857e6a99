// Drawing: the shadow frame buffer of the 160 x 128 display, windows, text
// lines in the three fonts, page texts, menus, the title bar, icons and
// volume bars, and the push of the frame to "/dev/glcd".
//
// Window rows count upwards from the bottom edge (screen row = 127 - y).
// Colours are 0xRRGGBB, -1 transparent: such a pixel shows the root
// window's pixel (the background picture) at that place. Every drawing is
// clipped to the screen and to the window it is drawn in.
#pragma once

#include "fonts.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

constexpr int SCREEN_WIDTH = 160;
constexpr int SCREEN_HEIGHT = 128;
constexpr int FRAME_BYTES = SCREEN_WIDTH * SCREEN_HEIGHT * 3;
constexpr int TRANSPARENT = -1;

struct window {
    int width, height;
    int left_x, right_x;
    int bottom_y, top_y;
    std::vector<int32_t> pixels;  // width x height, rows from the top
    struct window *parent;
    const char *name;
    int32_t background;
    int32_t foreground;
    int own_image;
};

struct window *create_window(int x, int y, int width, int height, int32_t background, int32_t foreground,
                             struct window *parent, const char *name, bool inherit, int own_image);
void destroy_window(struct window *w);
// Copies the pixel map into the frame buffer (transparent pixels show the
// root's), cut to the screen.
void show_window(const struct window *w);
// Repaints the window's area with its own image, its background colour, or
// the root's pixels.
void clear_window(const struct window *w);

struct text_line {
    int length;  // 0 ends the lines to draw
    int left;    // left-aligned
    int style;   // 1 inverted
    const struct font *font;
    std::string text;  // at most 63 characters
};

constexpr int TEXT_LINES = 8;
constexpr int TEXT_MAX = 63;

// Lays out the lines in `target` (cleared first): centred or at x 0, the
// block a third of the free height below the window's top.
void draw_lines(const struct window *target, const std::vector<text_line> &lines, int input_line = -1);

// Opens "/dev/glcd" (-1 when it cannot be opened), sets its defaults,
// creates the fixed windows, shows "/usr/etc/icon/startup.bmp" and pushes
// the frame.
int ac_windows_init();
// Closes the display and frees the windows (tests).
void render_shutdown();
int render_device();
void sync_fb();
const uint8_t *render_frame();

// A page text with the echo of its input, below the title bar or on the
// whole screen.
void show_string(std::string_view text, const std::string *echo, bool full_screen);
// A menu text over the screen above the notification area. A menu that
// marks none of its lines inverted ("<R") gets its cursor line (the title
// is line 0) drawn inverted.
void show_menu(std::string_view text, std::string_view extra = {}, int cursor_line = -1);
void show_vol_icon(int level);
void dispd_load_title();
// 'B': 2 mute, 3 volume level, 4 call; the frame is pushed.
void render_icon(int id, int state);
// 'W': the wallpaper into the root window, the title bar again; pushed.
void render_wallpaper();
int render_volume_level();
int render_notification_height();
