/*
 * Percent-encodes C strings into a caller's buffer and decodes such text into a new string.
 * _safe_char decides what the encoder leaves alone, and hex_digit reads the digits for the
 * decoder.
 */
#include "urlenc.h"

bool _safe_char(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '-';
}

int _encode_string(const char *in, char *out, size_t size)
{
    static const char hex[] = "0123456789ABCDEF";
    size_t i = 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(in);
    // One byte of `size` is always left unused, so "abcd" with size 4 stops after "abc" and gives
    // -1.
    while (*p && i + 1 < size) {
        unsigned char c = *p++;
        if (c == ' ') {
            out[i++] = '+';
        } else if (_safe_char(c)) {
            out[i++] = static_cast<char>(c);
        } else {
            // An escape is written whole or not at all: "&" needs a size of 4.
            if (i + 3 >= size)
                return -1;
            out[i++] = '%';
            out[i++] = hex[c >> 4];
            out[i++] = hex[c & 15];
        }
    }
    return *p ? -1 : static_cast<int>(i);
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string url_decoded(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
                   hex_digit(text[i + 2]) >= 0) {
            // For "%41" this is 4 << 4 | 1 = 65, the letter 'A'.
            out += static_cast<char>(hex_digit(text[i + 1]) << 4 | hex_digit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}
