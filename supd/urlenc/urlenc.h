// URL encoding and decoding of query strings and form bodies.
//
// Letters, digits, '.', '_' and '-' pass unchanged, a blank becomes '+',
// every other byte becomes "%XX" (upper-case hexadecimal).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// True for the bytes that pass unchanged.
bool _safe_char(unsigned char c);

// Encodes `in` into `out` (room for `size` bytes) and returns the number of
// bytes written, or -1 when the encoded text does not fit (the bytes written
// so far stay in `out`). No terminating zero byte is written.
int _encode_string(const char *in, char *out, size_t size);

// The value of a hexadecimal digit, -1 for any other character.
int hex_digit(char c);

// Decodes `text`: '+' becomes a blank and "%XX" its byte; a '%' without two
// hexadecimal digits after it stays as it is.
std::string url_decoded(std::string_view text);
