// Text drawn on devsim's display frame in the display server's fonts.
#pragma once

#include "dispd_fixture.h"
#include "golden_screen.h"
#include "harness.h"

#include <string>
#include <vector>

// Text drawn over an unknown background: every pixel the font sets is in
// `fg`, and the cells are not all of that colour.
inline bool text_drawn(const std::vector<uint8_t> &frame, const dispd_test::placed &p, int32_t fg)
{
    if (frame.size() != golden::frame_bytes)
        return false;
    int wrong = 0, other = 0;
    for (size_t k = 0; k < p.text.size(); k++)
        for (int y = 0; y < p.f->height; y++)
            for (int x = 0; x < p.f->width; x++) {
                int c = p.col + int(k) * p.f->width + x, r = p.row + y;
                if (c < 0 || c >= 160 || r < 0 || r >= 128)
                    continue;
                bool same = dispd_test::frame_pixel(frame.data(), c, r) == dispd_test::six_bits(fg);
                if (font_pixel(p.f, static_cast<unsigned char>(p.text[k]), x, y))
                    wrong += !same;
                else
                    other += !same;
            }
    return wrong == 0 && other > 0;
}

// `text` drawn in black in one of the display's fonts, anywhere on the frame.
inline bool shows_text(const std::vector<uint8_t> &frame, const std::string &text)
{
    if (frame.size() != 61440)
        return false;
    for (const struct font *f : {&small_font, &middle_font, &large_font}) {
        int w = int(text.size()) * f->width;
        for (int row = 0; row + f->height <= 128; row++)
            for (int col = 0; col + w <= 160; col++) {
                bool all = true;
                int set = 0;
                for (size_t k = 0; k < text.size() && all; k++)
                    for (int y = 0; y < f->height && all; y++)
                        for (int x = 0; x < f->width && all; x++) {
                            bool ink = font_pixel(f, static_cast<unsigned char>(text[k]), x, y);
                            int c = col + int(k) * f->width + x;
                            bool black = dispd_test::frame_pixel(frame.data(), c, row + y) == dispd_test::six_bits(0);
                            all = ink == black;
                            set += ink;
                        }
                if (all && set > 0)
                    return true;
            }
    }
    return false;
}
