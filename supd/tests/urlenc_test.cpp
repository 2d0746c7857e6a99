/*
 * Tests the encoding half of urlenc: the text, return value and stopping point of _encode_string,
 * and the byte set of _safe_char over all 256 values.
 */
#include "urlenc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct EncodeCase {
    std::string in;
    size_t size;
    int result;
    std::string out;  // the bytes written, also on failure
};

TEST(UrlEncode, EncodesAndStopsWhereTheOutputEnds)
{
    const EncodeCase cases[] = {
        {"a b&c=d/e~", 64, 18, "a+b%26c%3Dd%2Fe%7E"},
        {"\xE9", 64, 3, "%E9"},
        {"\t", 64, 3, "%09"},
        {"*~._-", 64, 9, "%2A%7E._-"},
        {"AZaz09", 64, 6, "AZaz09"},
        {"ab", 4, 2, "ab"},
        {"&", 4, 3, "%26"},
        {"abcd", 4, -1, "abc"},
        {"&", 3, -1, ""},
        {"a&", 4, -1, "a"},
        {"", 4, 0, ""},
    };
    for (const EncodeCase &c : cases) {
        char buf[64];
        // The marker shows where writing ended: the encoder turns '#' itself into "%23", so the
        // first '#' in the buffer is an untouched byte.
        std::memset(buf, '#', sizeof buf);
        int r = _encode_string(c.in.c_str(), buf, c.size);
        EXPECT_EQ(r, c.result) << c.in;
        size_t written = std::string(buf, sizeof buf).find('#');
        EXPECT_EQ(std::string(buf, written), c.out) << c.in;
    }
}

TEST(UrlEncode, SafeCharactersAreExactlyLettersDigitsDotUnderscoreDash)
{
    std::string safe;
    // Bytes are tried in ascending order, so the expected string must be in ASCII order too.
    for (int c = 0; c < 256; ++c)
        if (_safe_char(static_cast<unsigned char>(c)))
            safe += static_cast<char>(c);
    EXPECT_EQ(safe, "-.0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz");
}

} // namespace
