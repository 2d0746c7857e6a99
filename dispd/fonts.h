// The three bitmap fonts of the display: 256 glyphs each, a glyph being
// `height` rows of ceil(width / 8) bytes, the leftmost pixel in the most
// significant bit.
#pragma once

struct font {
    const char *name;
    int width;
    int height;
    const unsigned char *glyphs;
};

// The bitmap rows of glyph `c`.
inline const unsigned char *font_glyph(const struct font *f, unsigned char c)
{
    return f->glyphs + c * f->height * ((f->width + 7) / 8);
}

// Whether pixel (col, row) of glyph `c` is set.
inline bool font_pixel(const struct font *f, unsigned char c, int col, int row)
{
    const unsigned char *g = font_glyph(f, c) + row * ((f->width + 7) / 8);
    return (g[col / 8] >> (7 - col % 8)) & 1;
}

extern const struct font small_font;   // "ProFont6x11", 6 x 11
extern const struct font middle_font;  // "SUN8x16", 8 x 16
extern const struct font large_font;   // "SUN12x22", 12 x 22
