#include "render.h"

#include "bmp.h"
#include "power.h"

#include "device.h"
#include "syscfg.h"

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cctype>
#include <cstring>

#include <fcntl.h>

namespace {

constexpr unsigned long glcd_area = 161;
constexpr unsigned long glcd_mode = 8;
constexpr unsigned long glcd_update = 12;

struct display {
    int fd = -1;
    uint8_t fb[FRAME_BYTES] = {};
    struct window *root = nullptr;
    struct window *title = nullptr;
    struct window *mute = nullptr;
    struct window *vol = nullptr;
    struct window *call = nullptr;
    int notification_height = 0;
    int volume_level = -1;
};

display screen;

int32_t root_pixel(int col, int row)
{
    if (!screen.root)
        return 0;
    int32_t c = screen.root->pixels[size_t(row * SCREEN_WIDTH + col)];
    return c < 0 ? 0 : c;
}

// The screen rectangle of a window: columns [x0, x1), rows [r0, r1).
struct rect {
    int x0, x1, r0, r1;
};

rect area_of(const struct window *w)
{
    return {w->left_x, w->left_x + w->width, SCREEN_HEIGHT - 1 - w->top_y, SCREEN_HEIGHT - w->bottom_y};
}

rect intersect(rect a, rect b)
{
    return {std::max(a.x0, b.x0), std::min(a.x1, b.x1), std::max(a.r0, b.r0), std::min(a.r1, b.r1)};
}

const rect whole_screen = {0, SCREEN_WIDTH, 0, SCREEN_HEIGHT};

void store_colour(uint8_t *p, int32_t colour)
{
    p[0] = uint8_t((colour >> 16 & 0xFF) >> 2);
    p[1] = uint8_t((colour >> 8 & 0xFF) >> 2);
    p[2] = uint8_t((colour & 0xFF) >> 2);
}

// Columns [x0, x1) of one screen row: the colours at `src` (one per
// column), or `fill` when there are none; transparent ones show the root's.
void put_row(int row, int x0, int x1, const int32_t *src, int32_t fill)
{
    uint8_t *dst = screen.fb + (row * SCREEN_WIDTH + x0) * 3;
    const int32_t *back = screen.root ? screen.root->pixels.data() + row * SCREEN_WIDTH : nullptr;
    auto shown = [back](int32_t colour, int col) { return colour >= 0 ? colour : back ? std::max(back[col], 0) : 0; };
    if (src) {
        for (int col = x0; col < x1; col++, dst += 3)
            store_colour(dst, shown(src[col - x0], col));
    } else if (fill >= 0) {
        for (int col = x0; col < x1; col++, dst += 3)
            store_colour(dst, fill);
    } else {
        for (int col = x0; col < x1; col++, dst += 3)
            store_colour(dst, shown(-1, col));
    }
}

// The window's pixel map, or its background (`own` false), into the frame
// buffer within `clip`.
void put_window(const struct window *w, rect clip, bool own)
{
    rect area = area_of(w);
    rect r = intersect(intersect(area, clip), whole_screen);
    for (int row = r.r0; row < r.r1; row++) {
        const int32_t *src =
            own ? w->pixels.data() + size_t(row - area.r0) * size_t(w->width) + size_t(r.x0 - area.x0) : nullptr;
        put_row(row, r.x0, r.x1, src, w->background);
    }
}

void show_window_in(const struct window *w, rect clip)
{
    put_window(w, clip, true);
}

// What a transparent glyph pixel shows: the target's own image at that
// place when it has one there, else the root's pixels.
struct backdrop {
    const struct window *image;  // the target, when it has an own image
    rect area;                   // the target's area

    int32_t at(int col, int row) const
    {
        if (image && col >= area.x0 && col < area.x1 && row >= area.r0 && row < area.r1) {
            int32_t c = image->pixels[size_t((row - area.r0) * image->width + (col - area.x0))];
            if (c >= 0)
                return c;
        }
        return col >= 0 && col < SCREEN_WIDTH && row >= 0 && row < SCREEN_HEIGHT ? root_pixel(col, row) : 0;
    }
};

// Draws one glyph into the glyph window's pixel map.
void font2window(unsigned char c, struct window *glyph, const struct window *target, const struct font *f)
{
    rect a = area_of(glyph);
    backdrop behind{target && target->own_image ? target : nullptr, target ? area_of(target) : rect{}};
    const int stride = (f->width + 7) / 8;
    const unsigned char *bits = font_glyph(f, c);
    const int rows = std::min(f->height, glyph->height), cols = std::min(f->width, glyph->width);
    for (int row = 0; row < rows; row++, bits += stride) {
        int32_t *out = glyph->pixels.data() + size_t(row * glyph->width);
        for (int col = 0; col < cols; col++) {
            bool set = (bits[col / 8] >> (7 - col % 8)) & 1;
            int32_t colour = set ? glyph->foreground : glyph->background;
            if (colour < 0)
                colour = behind.at(a.x0 + col, a.r0 + row);
            out[col] = colour;
        }
    }
}

// Reads a BMP into the window's pixel map: the window's size decides the
// layout, the first stored row is the top row, pixels are B, G, R.
int load_image_to_window(const char *path, struct window *w)
{
    image_info info;
    if (getBMPdata(&info, path, false) < 0)
        return -1;
    size_t need = size_t(w->width) * size_t(w->height) * 3;
    if (long(info.width) * info.height < long(w->width) * w->height || info.data.size() < need) {
        fprintf(stderr, "%s: image smaller than its window\n", path);
        return -1;
    }
    for (size_t i = 0; i < w->pixels.size(); i++) {
        const uint8_t *p = info.data.data() + i * 3;
        w->pixels[i] = int32_t(p[2]) << 16 | int32_t(p[1]) << 8 | p[0];
    }
    show_window(w);
    return 0;
}

const struct font *font_for_length(int length)
{
    return length < 13 ? &large_font : length < 20 ? &middle_font : &small_font;
}

void cut_text(text_line &line)
{
    if (line.text.size() > size_t(TEXT_MAX))
        line.text.resize(TEXT_MAX);
    line.length = int(line.text.size());
}

// One line of the page text after its header: a tag and the text.
std::vector<std::string_view> split_lines(std::string_view text, bool drop_last_empty)
{
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        // A line ended by CR LF is taken without its CR.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (nl == std::string_view::npos) {
            if (!(drop_last_empty && line.empty()))
                lines.push_back(line);
            break;
        }
        lines.push_back(line);
        start = nl + 1;
    }
    return lines;
}

struct page {
    std::vector<text_line> disp;
    std::vector<text_line> notify;
    int input_line = 0;
};

page parse_page(std::string_view text)
{
    page p;
    std::vector<text_line> *section = nullptr;
    for (std::string_view line : split_lines(text, true)) {
        if (line == "disp") {
            section = &p.disp;
            section->clear();
        } else if (line == "notify") {
            section = &p.notify;
            section->clear();
        } else if (line.size() == 3 && line.starts_with("<i") && line[2] >= '0' && line[2] <= '9') {
            p.input_line = line[2] - '0';
        } else if (!line.empty() && section && section->size() < size_t(TEXT_LINES)) {
            text_line l{0, 0, 0, &small_font, std::string(line.substr(std::min<size_t>(2, line.size())))};
            cut_text(l);
            section->push_back(l);
        }
    }
    return p;
}

// A prompt that is not a page text but has lines, such as a page's
// "label:\nvalue": its lines as they are, the input going on after the
// last one. (A one-line prompt such as "DTMF:1" names an entry mode, not a
// text to show.)
page plain_prompt(std::string_view text)
{
    page p;
    for (std::string_view line : split_lines(text, false)) {
        if (p.disp.size() == size_t(TEXT_LINES))
            break;
        text_line l{0, 0, 0, &small_font, std::string(line)};
        cut_text(l);
        p.disp.push_back(l);
    }
    p.input_line = int(p.disp.size()) - 1;
    return p;
}

bool is_page_text(std::string_view text)
{
    return text.starts_with("disp") || text.starts_with("notify") || text.starts_with("<i");
}

// The input line gets the echo; slots up to it are made to hold a blank, so
// the typed text is always drawn.
void append_echo(page &p, const std::string &echo)
{
    size_t n = size_t(p.input_line);
    if (n >= size_t(TEXT_LINES))
        return;
    while (p.disp.size() <= n)
        p.disp.push_back({0, 0, 0, &small_font, ""});
    for (size_t i = 0; i < n; i++)
        if (p.disp[i].length == 0) {
            p.disp[i].text = " ";
            p.disp[i].length = 1;
        }
    p.disp[n].text += echo;
    cut_text(p.disp[n]);
}

int lines_height(const std::vector<text_line> &lines)
{
    int total = 0;
    for (const text_line &l : lines) {
        if (l.length == 0)
            break;
        total += l.font->height;
    }
    return total;
}

// A prompt's lines that do not fit their window: the block starts at the
// window's top, moved up as far as needed to keep the input line in it.
int input_block_top(const struct window *target, const std::vector<text_line> &lines, int input_line)
{
    int below_input = 0;  // height from the block's top to the input line's bottom
    for (int i = 0; i <= input_line && i < int(lines.size()) && lines[size_t(i)].length > 0; i++)
        below_input += lines[size_t(i)].font->height;
    return target->top_y + std::max(0, below_input - target->height);
}

// Menu lines wider than the window go on in the row below, broken at the
// last blank that fits, while the window has rows to spare; the rest keep
// their style and alignment. An empty line ends the menu.
std::vector<text_line> wrap_menu_lines(std::vector<text_line> lines, const struct window *target)
{
    for (size_t i = 0; i < lines.size(); i++)
        if (lines[i].length == 0)
            lines.resize(i);
    const size_t columns = size_t(target->width / small_font.width);
    int spare = target->height / small_font.height - int(lines.size());
    std::vector<text_line> rows;
    for (text_line line : lines) {
        while (line.text.size() > columns && spare > 0) {
            size_t cut = line.text.rfind(' ', columns);
            if (cut == std::string::npos || cut == 0)
                cut = columns;
            size_t rest = line.text.find_first_not_of(' ', cut);
            if (rest == std::string::npos)
                break;
            text_line head = line;
            head.text.resize(cut);
            cut_text(head);
            rows.push_back(head);
            line.text.erase(0, rest);
            cut_text(line);
            spare--;
        }
        rows.push_back(line);
    }
    return rows;
}

} // namespace

struct window *create_window(int x, int y, int width, int height, int32_t background, int32_t foreground,
                             struct window *parent, const char *name, bool inherit, int own_image)
{
    if (width < 0)
        width = 0;
    if (height < 0)
        height = 0;
    if (inherit && parent) {
        if (background < 0)
            background = parent->background;
        if (foreground < 0)
            foreground = parent->foreground;
    }
    auto *w = new window{width, height, x, x + width - 1, y, y + height - 1,
                         std::vector<int32_t>(size_t(width) * size_t(height), background),
                         parent, name, background, foreground, own_image};
    return w;
}

void destroy_window(struct window *w)
{
    delete w;
}

void show_window(const struct window *w)
{
    show_window_in(w, whole_screen);
}

void clear_window(const struct window *w)
{
    put_window(w, whole_screen, w->own_image);
}

void draw_lines(const struct window *target, const std::vector<text_line> &lines, int input_line)
{
    clear_window(target);
    int total = lines_height(lines);
    int top = target->top_y - (target->height - total) / 3;
    if (input_line >= 0 && total > target->height)
        top = input_block_top(target, lines, input_line);
    rect clip = area_of(target);
    for (size_t i = 0; i < lines.size() && lines[i].length > 0; i++) {
        const text_line &l = lines[i];
        const struct font *f = l.font;
        // A centred line wider than its window starts at the window's left
        // edge: it loses its end, not both ends.
        int x = l.left ? 0 : target->left_x + std::max(0, target->width - f->width * l.length) / 2;
        // An input line wider than its window keeps its end, where the
        // typing goes on, in sight.
        if (int(i) == input_line && f->width * l.length > target->width)
            x = target->left_x + target->width - f->width * l.length;
        int32_t bg = l.style == 1 ? 0x000000 : target->background;
        int32_t fg = l.style == 1 ? 0xFFFFFF : target->foreground;
        for (int k = 0; k < l.length; k++, x += f->width) {
            struct window *glyph = create_window(x, top - f->height + 1, f->width, f->height, bg, fg, nullptr,
                                                 "font", false, 0);
            font2window(static_cast<unsigned char>(l.text[size_t(k)]), glyph, target, f);
            show_window_in(glyph, clip);
            destroy_window(glyph);
        }
        top -= f->height;
    }
}

int ac_windows_init()
{
    screen.fd = device_open("/dev/glcd", O_RDWR);
    if (screen.fd < 0)
        return -1;
    set_oled_default(screen.fd);
    screen.root = create_window(0, 0, 160, 128, TRANSPARENT, TRANSPARENT, nullptr, "root", false, 0);
    screen.title = create_window(0, 110, 160, 18, TRANSPARENT, 0x000000, nullptr, "title", false, 1);
    screen.mute = create_window(144, 112, 16, 16, TRANSPARENT, TRANSPARENT, screen.title, "mute", false, 0);
    screen.vol = create_window(44, 48, 72, 18, 0x654321, TRANSPARENT, screen.root, "vol", false, 0);
    screen.call = create_window(128, 112, 16, 16, TRANSPARENT, TRANSPARENT, screen.title, "mute", false, 0);
    load_image_to_window("/usr/etc/icon/startup.bmp", screen.root);
    sync_fb();
    return 0;
}

void render_shutdown()
{
    if (screen.fd >= 0)
        device_close(screen.fd);
    for (struct window *w : {screen.root, screen.title, screen.mute, screen.vol, screen.call})
        destroy_window(w);
    screen = display{};
}

int render_device()
{
    return screen.fd;
}

void sync_fb()
{
    const int area[4] = {0, 159, 0, 127};
    device_request requests[] = {
        {glcd_area, area, sizeof area, 0, 0, 0},
        {glcd_mode, nullptr, 0, 0, 0, 0},
        {glcd_update, nullptr, 0, 1, 0, 0},
    };
    device_ioctl_batch(screen.fd, requests, std::size(requests));
    for (const device_request &r : {requests[1], requests[2]})
        if (r.result < 0) {
            errno = r.error;
            printf("ioctl %m\n");
        }
    if (device_write(screen.fd, screen.fb, sizeof screen.fb) != FRAME_BYTES)
        printf("write oled failed: %m\n");
}

const uint8_t *render_frame()
{
    return screen.fb;
}

void show_string(std::string_view text, const std::string *echo, bool full_screen)
{
    bool plain = !is_page_text(text);
    if (plain && (!echo || text.find('\n') == std::string_view::npos))
        return;
    page p = plain ? plain_prompt(text) : parse_page(text);
    if (!p.notify.empty() && p.notify[0].length > 0) {
        screen.notification_height = 13 * int(p.notify.size()) + 2;
        struct window *w = create_window(0, 0, 160, screen.notification_height, 0x000000, 0xFFFFFF, nullptr,
                                         "notify", false, 0);
        draw_lines(w, p.notify);
        destroy_window(w);
    }
    if (p.disp.empty() || p.disp[0].length == 0)
        return;
    int input_line = -1;
    if (echo && (p.input_line > 0 || plain)) {
        append_echo(p, *echo);
        input_line = p.input_line;
    }
    for (text_line &l : p.disp)
        l.font = font_for_length(l.length);
    int top = full_screen ? 128 : 110;
    if (!full_screen)
        dispd_load_title();
    int nh = screen.notification_height;
    // A prompt that the space above the notification cannot hold takes the
    // notification's rows too.
    if (input_line >= 0 && lines_height(p.disp) > top - nh)
        nh = 0;
    struct window *w = create_window(0, nh, 160, top - nh, TRANSPARENT, 0x000000, nullptr, "disp", false, 0);
    draw_lines(w, p.disp, input_line);
    destroy_window(w);
}

void show_menu(std::string_view text, std::string_view extra, int cursor_line)
{
    std::string joined(text);
    if (!extra.empty())
        joined += "\n" + std::string(extra);
    std::vector<text_line> lines;
    for (std::string_view line : split_lines(joined, false)) {
        if (lines.size() >= size_t(TEXT_LINES))
            break;
        text_line l{0, 0, 0, &small_font, ""};
        while (line.size() >= 2 && line[0] == '<' && std::isalpha(static_cast<unsigned char>(line[1]))) {
            if (line[1] == 'Z')
                l.left = 1;
            else if (line[1] == 'R')
                l.style = 1;
            else if (line[1] == 'F')
                l.style = 2;
            line.remove_prefix(2);
        }
        l.text = std::string(line);
        cut_text(l);
        lines.push_back(l);
    }
    bool marked = std::any_of(lines.begin(), lines.end(), [](const text_line &l) { return l.style == 1; });
    if (!marked && cursor_line > 0 && cursor_line < int(lines.size()))
        lines[size_t(cursor_line)].style = 1;
    int nh = screen.notification_height;
    struct window *w = create_window(0, nh, 160, 128 - nh, TRANSPARENT, 0x000000, nullptr, "menu", false, 0);
    draw_lines(w, wrap_menu_lines(lines, w));
    destroy_window(w);
}

void show_vol_icon(int level)
{
    show_window(screen.vol);
    for (int i = 1; i <= 5; i++) {
        struct window *bar = create_window(screen.vol->left_x + 2 + 14 * (i - 1), screen.vol->bottom_y + 1, 12, 16,
                                           i <= level ? 0xFF0000 : 0x00FF00, TRANSPARENT, nullptr, "bar", false, 0);
        show_window(bar);
        destroy_window(bar);
    }
}

void dispd_load_title()
{
    load_image_to_window("/usr/etc/icon/title.bmp", screen.title);
    const char *number = getsyscfg("SIP_LOCAL_PHONE_NUM");
    if (!number || !*number)
        return;
    text_line l{0, 0, 0, &middle_font, "Extension " + std::string(number)};
    cut_text(l);
    draw_lines(screen.title, {l});
}

void render_icon(int id, int state)
{
    if (id == 2 || id == 4) {
        struct window *w = id == 2 ? screen.mute : screen.call;
        if (state == 1)
            load_image_to_window(id == 2 ? "/usr/etc/icon/mute.bmp" : "/usr/etc/icon/call.bmp", w);
        else
            clear_window(w);
    } else if (id == 3) {
        screen.volume_level = static_cast<signed char>(state);
        if (screen.volume_level >= 0)
            show_vol_icon(screen.volume_level);
    }
    sync_fb();
}

void render_wallpaper()
{
    load_image_to_window("/usr/etc/icon/wallpaper.bmp", screen.root);
    dispd_load_title();
    sync_fb();
}

int render_volume_level()
{
    return screen.volume_level;
}

int render_notification_height()
{
    return screen.notification_height;
}
