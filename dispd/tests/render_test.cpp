// What dispd draws for page texts, menus, prompts, the title bar, icons,
// volume bars and wallpapers, against positions computed here from the
// layout rules (rows counted up from the bottom edge, a third of the free
// height above the lines) and pixels taken from the font data.
#include "dispd_fixture.h"

#include "store_stub.h"

namespace dispd_test {
namespace {

// Chooses the font a page line should get from its length, up to 12 characters large, 13 to 19
// middle, from 20 small, so tests needn't trust dispd's own choice.
const struct font *by_length(const std::string &text)
{
    return text.size() < 13 ? &large_font : text.size() < 20 ? &middle_font : &small_font;
}

// Puts a gradient picture behind everything, so an uncovered pixel has a colour that depends on
// its place. Text drawn at the wrong spot, or a background not restored, then shows up as a
// mismatch.
class Render : public Dispd {
protected:
    void prepare() override { make_bmp(root, "/usr/etc/icon/startup.bmp", 160, 128, "gradient"); }
    // Checks placed lines against the current frame. The gradient goes along as the picture behind
    // them, which is what must show between the strokes when bg is TRANSPARENT.
    void expect_lines(const std::vector<placed> &lines, int32_t fg, int32_t bg, const std::string &what)
    {
        for (const placed &p : lines)
            expect_text(frame(), p.text, p.f, p.col, p.row, fg, bg, gradient, what);
    }
    // Compares a rectangle of the frame with a colour function after cutting the expected colour
    // to six bits. Rows here count from the top, unlike in layout(), so the bottom 28 rows are 100
    // to 127.
    void expect_area(int col0, int row0, int cols, int rows, std::function<int32_t(int, int)> colour,
                     const std::string &what)
    {
        int wrong = 0;
        // The counter goes up at every mismatch because it stands in the condition, but only the
        // first three are listed. Ten wrong pixels give three positions and then the total, 10.
        for (int r = row0; r < row0 + rows; r++)
            for (int c = col0; c < col0 + cols; c++)
                if (frame_pixel(frame(), c, r) != six_bits(colour(c, r)) && wrong++ < 3)
                    ADD_FAILURE() << what << " at (" << c << "," << r << ")";
        EXPECT_EQ(wrong, 0) << what;
    }
};

TEST_F(Render, StartupImageFillsTheScreen)
{
    expect_area(0, 0, 160, 128, gradient, "start-up image");
    // What reached the display is the frame dispd drew.
    std::vector<uint8_t> drawn = frame_copy();
    // devsim's record of a display write is compared as hex text, so the frame bytes are turned
    // into two lower-case digits apiece.
    std::string hex;
    for (uint8_t b : drawn) {
        char h[3];
        std::snprintf(h, sizeof h, "%02x", b);
        hex += h;
    }
    // Waits for the write to turn up instead of comparing once, since the display side may lag
    // behind the frame in memory.
    EXPECT_TRUE(harness::eventually([&] { return devsim->last("glcd", "write") == hex; }));
}

TEST_F(Render, PageTextSectionsFontsAndNotification)
{
    // The letters after "<" are chosen against the lengths on purpose: "<S" precedes a
    // 13-character line that must come out in the middle font, so length decides and the letter
    // does not. The blank line inside the disp section must not end it.
    const std::string text = "disp\n<Ltwelve chars\n<Sthirteen char\n\n<Mtwenty characters ok\n"
                             "notify\n<Mfirst\n<Msecond\n";
    const std::vector<line_spec> disp = {{"twelve chars", &large_font},
                                         {"thirteen char", &middle_font},
                                         {"twenty characters ok", &small_font}};
    struct Case {
        char code;
        int top;  // the display window reaches up to this row count from the bottom
    };
    // The same text is sent as two commands. 'T' leaves the top 18 rows to the title bar, 128 - 18
    // = 110, while 'w' may use the full height.
    for (Case c : {Case{'T', 110}, Case{'w', 128}}) {
        int fd = connect_client();
        send(fd, c.code, text);
        std::string what = std::string(1, c.code);
        // Two notification lines: 13 x 2 + 2 rows at the bottom, white on black.
        expect_lines(layout(0, 0, 160, 28, {{"first", &small_font}, {"second", &small_font}}), 0xFFFFFF, 0x000000,
                     what + " notify");
        // Columns 0 to 3 lie left of the centred text: "second" is 6 x 6 = 36 pixels wide and
        // starts at column 62.
        expect_area(0, 100, 4, 28, [](int, int) { return 0; }, what + " notify background");
        // The display window begins above the 28 notification rows, so it is 82 rows high for 'T'
        // and 100 for 'w'.
        expect_lines(layout(0, 28, 160, c.top - 28, disp), 0x000000, TRANSPARENT, what + " disp");
        if (c.top == 110)
            expect_area(0, 0, 160, 18, gradient, "title bar without its image");
        close_client(fd);
    }
}

TEST_F(Render, PageTextRules)
{
    struct Case {
        std::string text;
        std::vector<std::string> shown;  // display lines; empty: the screen stays as it was
    };
    // What the cases pin down: the first two characters of a line are cut off whatever they are
    // ("Hello" gives "llo"), a line with nothing after its tag ends the section, the header must
    // be exactly "disp", a carriage return is dropped, and disp may follow notify.
    const std::vector<Case> cases = {
        {"disp\n<LHello\n", {"Hello"}},
        {"disp\nHello\n", {"llo"}},
        {"<LHello\n", {}},
        {"display\n<LHello\n", {}},
        {"disp\n<L\n<MNext\n", {}},
        {"disp\n<Lone\n<L\n<Lthree\n", {"one"}},
        {"disp\r\n<Lcr\r\n", {"cr"}},
        {"notify\n<Mn\ndisp\n<Lafter\n", {"after"}},
    };
    int fd = connect_client();
    for (const Case &c : cases) {
        // Puts a known page up first, so a text that shows nothing is told apart by an unchanged
        // frame and no case depends on the one before.
        send(fd, 'w', "disp\n<Mreset\n");
        std::vector<uint8_t> before = frame_copy();
        send(fd, 'w', c.text);
        if (c.shown.empty()) {
            EXPECT_EQ(frame_copy(), before) << c.text;
            continue;
        }
        std::vector<line_spec> lines;
        for (const std::string &s : c.shown)
            lines.push_back({s, by_length(s)});
        // One of the cases brings its own notify section, so the height is asked for after the
        // send and the display window is measured from there.
        int nh = render_notification_height();
        expect_lines(layout(0, nh, 160, 128 - nh, lines), 0x000000, TRANSPARENT, c.text);
    }
}

TEST_F(Render, MenuWithTheSelectedRowInverted)
{
    int fd = connect_client();
    // Sets up a two-line notification before the menu, 28 rows high, which is why the menu is laid
    // out from row 28 in the remaining 100.
    send(fd, 'w', "notify\n<MPress SND to select\n<MPress END to exit menu\n");
    const std::vector<std::string> items = {"one", "two", "three"};
    for (size_t selected = 0; selected < items.size(); selected++) {
        std::string menu = "Title";
        // Builds the menu with "<R" before the selected item's "<Z". For selected = 1 this gives
        // "Title\n<Zone\n<R<Ztwo\n<Zthree".
        for (size_t i = 0; i < items.size(); i++)
            menu += std::string("\n") + (i == selected ? "<R<Z" : "<Z") + items[i];
        send(fd, 'M', menu);
        std::vector<line_spec> lines = {{"Title", &small_font}};
        for (const std::string &item : items)
            lines.push_back({item, &small_font, true});
        std::vector<placed> at = layout(0, 28, 160, 100, lines);
        for (size_t i = 0; i < at.size(); i++) {
            // Row 0 is the title, so item 0 stands in row 1. The menu lines use the small font,
            // although "one" would be large on a page.
            bool inverted = i == selected + 1;
            expect_text(frame(), at[i].text, at[i].f, at[i].col, at[i].row, inverted ? 0xFFFFFF : 0x000000,
                        inverted ? 0x000000 : TRANSPARENT, gradient, "row " + std::to_string(selected + 1));
        }
    }
}

// Lines wider than the screen: a centred page line starts at the left edge
// and loses only its end, a menu row goes on in the row below. A menu that
// marks none of its rows shows the cursor's row inverted, moved by the
// side keys; a prompt of several lines that is not a page text shows its
// lines, the typing after the last.
TEST_F(Render, WideLinesCursorRowAndPlainPrompt)
{
    int fd = connect_client();
    const std::string wide = "Julian Alexander Worthington-Smythe";
    send(fd, 'w', "disp\n<S" + wide + "\n\nnotify\n<MPress SND\n");
    // One notification line takes 15 rows and leaves 113. The name has 35 characters, 35 x 6 = 210
    // pixels, so centring would put it at (160 - 210) / 2 = -25.
    std::vector<placed> page = layout(0, 15, 160, 113, {{wide, &small_font}});
    ASSERT_LT(page[0].col, 0) << "centred, it would begin left of the screen";
    expect_text(frame(), wide, &small_font, 0, page[0].row, 0x000000, TRANSPARENT, gradient, "wide page line");

    send(fd, 'w', "notify\n<MPress SND to select\n<MPress END to exit menu\n");
    send(fd, 'M', "Title\nfirst\nsecond item that is wider than the screen");
    // "second item that is wider" is 25 characters, 150 pixels. Adding "than" would need 180, so
    // the break falls at the space before it, and the space itself is not drawn.
    std::vector<placed> rows = layout(0, 28, 160, 100, {{"Title", &small_font}, {"first", &small_font},
                                                        {"second item that is wider", &small_font},
                                                        {"than the screen", &small_font}});
    for (int down = 0; down < 2; down++) {
        for (size_t i = 0; i < rows.size(); i++) {
            // Before the key the cursor is on "first", row 1. Afterwards both rows of the wrapped
            // item must be inverted, since together they are one item.
            bool inverted = down ? i >= 2 : i == 1;
            expect_text(frame(), rows[i].text, rows[i].f, rows[i].col, rows[i].row, inverted ? 0xFFFFFF : 0x000000,
                        inverted ? 0x000000 : TRANSPARENT, gradient, "cursor moved " + std::to_string(down));
        }
        key(113);  // the first side key: down
    }

    send(fd, 'I', "Number:\n12");
    // Takes the last two characters of the prompt, "12", as input, and key 81 then adds "3". The
    // expected "123" shows that the 12 appears once, not as text and again as input.
    send(fd, 'L', "2");
    keys({81});
    expect_lines(layout(0, 28, 160, 100, {{"Number:", &large_font}, {"123", &large_font}}), 0x000000, TRANSPARENT,
                 "plain prompt");
    std::vector<uint8_t> before = frame_copy();
    send(fd, 'I', "DTMF:1");
    keys({81});
    EXPECT_EQ(frame_copy(), before) << "a one-line prompt that is not a page text draws nothing";
    close_client(fd);
}

TEST_F(Render, PromptShowsTheTypedInput)
{
    struct Case {
        char code;
        std::string echo;
    };
    // The same keys are shown as typed for 'i' and 'I' and as an X per key for 'p'. 'I' also
    // covers the title bar, so its window reaches row 128 instead of 110.
    for (Case c : {Case{'i', "123"}, Case{'p', "XXX"}, Case{'I', "123"}}) {
        int fd = connect_client();
        // The lines holding a single space keep the section going where an empty one would end it.
        // The typing is added behind the space of the last line, giving " 123".
        send(fd, c.code, "<i1\ndisp\n<L \n<M \n\nnotify\n<MEnter number\n");
        send(fd, 'S', "DTMF");
        keys({83, 82, 81});
        int top = c.code == 'I' ? 128 : 110;
        expect_lines(layout(0, 15, 160, top - 15, {{" ", &large_font}, {" " + c.echo, &large_font}}), 0x000000,
                     TRANSPARENT, std::string(1, c.code));
        close_client(fd);
    }
}

TEST_F(Render, PromptLongerThanTheScreenKeepsItsEndInSight)
{
    int fd = connect_client();
    send(fd, 'I', "<i1\ndisp\n<Lname\n<S \n");
    send(fd, 'm', std::string(30, 'a') + "END");
    // 34 small-font characters are wider than the screen: the line ends at its right edge.
    const std::string shown = " " + std::string(30, 'a') + "END";
    std::vector<placed> at = layout(0, 0, 160, 128, {{"name", &large_font}, {shown, &small_font}});
    // Only the column differs from the layout. 34 x 6 = 204 pixels, so the line starts at 160 -
    // 204 = -44 instead of the centred -22, and its beginning is what gets lost.
    at[1].col = 160 - 6 * int(shown.size());
    expect_lines(at, 0x000000, TRANSPARENT, "long input");
}

// Adds a title picture and two icons in different plain colours, so a single pixel tells which of
// them was drawn last, and a settings store holding the number the title shows.
class TitleBar : public Render {
protected:
    void prepare() override
    {
        Render::prepare();
        make_bmp(root, "/usr/etc/icon/title.bmp", 160, 18, "solid:C0C0FF");
        make_bmp(root, "/usr/etc/icon/mute.bmp", 16, 16, "solid:FF0000");
        make_bmp(root, "/usr/etc/icon/call.bmp", 16, 16, "solid:00FF00");
        store = std::make_unique<harness::StoreStub>(root, std::vector<harness::StoreVar>{{"SIP_LOCAL_PHONE_NUM", "1234"}});
    }
    // Kept as a member so the store outlives prepare() and still answers while the test runs.
    std::unique_ptr<harness::StoreStub> store;
};

TEST_F(TitleBar, ExtensionOverTheTitleImageAndIcons)
{
    auto title = [](int, int) { return 0xC0C0FF; };
    int fd = connect_client();
    send(fd, 'T', "disp\n<Mx\n");
    // "Extension 1234": 14 middle-font characters centred in the 18-row bar.
    expect_text(frame(), "Extension 1234", &middle_font, 24, 0, 0x000000, TRANSPARENT, title, "title text");
    expect_area(0, 0, 24, 18, title, "title image");
    // The middle font fills rows 0 to 15 of the bar, so rows 16 and 17 must show the bare title
    // picture across the full width.
    expect_area(0, 16, 160, 2, title, "title image below the text");

    // A 'B' payload is a number byte and a value byte. The strings are built with an explicit
    // length because these bytes are not text and the value may be zero.
    const unsigned char mute_on[] = {2, 1}, call_on[] = {4, 1}, mute_off[] = {2, 0};
    send(fd, 'B', std::string(reinterpret_cast<const char *>(mute_on), 2));
    expect_area(144, 0, 16, 16, [](int, int) { return 0xFF0000; }, "mute icon");
    send(fd, 'B', std::string(reinterpret_cast<const char *>(call_on), 2));
    expect_area(128, 0, 16, 16, [](int, int) { return 0x00FF00; }, "call icon");
    expect_area(144, 0, 16, 16, [](int, int) { return 0xFF0000; }, "mute icon stays");
    // Sends the number byte alone, without the zero. A missing value must count as 0, as it does
    // for level 0 in the volume test.
    send(fd, 'B', std::string(reinterpret_cast<const char *>(mute_off), 1));
    expect_area(144, 0, 16, 16, gradient, "mute icon cleared to the background picture");
    // A new page below the title bar draws the title over the call icon.
    send(fd, 'T', "disp\n<My\n");
    // Column 128 is in the last digit, (128 - 24) / 8 = 13. Columns 136 to 143 give index 14, the
    // literal's closing null, which must have an empty glyph for the title picture to show there.
    expect_area(128, 0, 16, 16, [](int c, int r) -> int32_t {
        return font_pixel(&middle_font, "Extension 1234"[(c - 24) / 8], (c - 24) % 8, r) ? 0 : 0xC0C0FF;
    }, "title over the call icon");
}

TEST_F(Render, VolumeBarsAtEachLevel)
{
    int fd = connect_client();
    send(fd, 'T', "disp\n<Mvolume\n");
    std::vector<uint8_t> before = frame_copy();
    // The value byte 0xFF stands for a level of -1 here, so dispd has to read it as signed.
    unsigned char off[] = {3, 0xFF};
    send(fd, 'B', std::string(reinterpret_cast<const char *>(off), 2));
    EXPECT_EQ(frame_copy(), before) << "a negative level draws nothing";
    for (int level = 0; level <= 5; level++) {
        unsigned char b[] = {3, static_cast<unsigned char>(level)};
        send(fd, 'B', std::string(reinterpret_cast<const char *>(b), level ? 2 : 1));
        std::string what = "level " + std::to_string(level);
        // The box: 72 x 18 from (44, 48) up, bars of 12 x 16 from x 46 every 14 columns.
        expect_area(44, 127 - 65, 72, 1, [](int, int) { return 0x654321; }, what + " box top");
        expect_area(44, 127 - 48, 72, 1, [](int, int) { return 0x654321; }, what + " box bottom");
        for (int i = 1; i <= 5; i++) {
            // At level 2 the bars at x 46 and 60 are red and those at 74, 88 and 102 green.
            int32_t colour = i <= level ? 0xFF0000 : 0x00FF00;
            expect_area(46 + 14 * (i - 1), 127 - 64, 12, 16, [=](int, int) { return colour; },
                        what + " bar " + std::to_string(i));
            // After the fifth bar this is columns 114 and 115, the right margin of the box, which
            // ends at 44 + 72.
            expect_area(58 + 14 * (i - 1), 127 - 64, 2, 16, [](int, int) { return 0x654321; }, what + " gap");
        }
    }
    // A redraw keeps the bars; after the level goes negative the next redraw drops them.
    send(fd, 'T', "disp\n<Mvolume\n");
    expect_area(46, 127 - 64, 12, 16, [](int, int) { return 0xFF0000; }, "bars redrawn");
    send(fd, 'B', std::string(reinterpret_cast<const char *>(off), 2));
    send(fd, 'T', "disp\n<Mvolume\n");
    expect_area(46, 127 - 64, 4, 16, gradient, "bars gone");
}

// Starts from the plain fixture without a start-up picture, so a gradient on the screen can only
// have come from the 'W' command.
class Wallpaper : public Dispd {};

TEST_F(Wallpaper, BmpFillsTheScreenAndBadFilesLeaveIt)
{
    int fd = connect_client();
    make_bmp(root, "/usr/etc/icon/wallpaper.bmp", 160, 128, "gradient");
    send(fd, 'W', "");
    int wrong = 0;
    for (int r = 0; r < 128; r++)
        for (int c = 0; c < 160; c++)
            wrong += frame_pixel(frame(), c, r) != six_bits(gradient(c, r));
    EXPECT_EQ(wrong, 0) << "pixels that differ from the picture";

    struct Bad {
        int width, height;
        std::string fault;
    };
    // Three files have the right size but a fault in them, the last is sound but 80 x 64. They are
    // red, so one that was taken would stand out from the gradient.
    for (Bad bad : {Bad{160, 128, "bpp32"}, Bad{160, 128, "longsize"}, Bad{160, 128, "short"}, Bad{80, 64, ""}}) {
        std::vector<uint8_t> before = frame_copy();
        make_bmp(root, "/usr/etc/icon/wallpaper.bmp", bad.width, bad.height, "solid:FF0000", bad.fault);
        send(fd, 'W', "");
        EXPECT_EQ(frame_copy(), before) << bad.fault << " " << bad.width;
    }
    // The same file made sound is taken again.
    make_bmp(root, "/usr/etc/icon/wallpaper.bmp", 160, 128, "solid:FF0000");
    send(fd, 'W', "");
    EXPECT_EQ(frame_pixel(frame(), 80, 64), six_bits(0xFF0000));
}

} // namespace
} // namespace dispd_test
