// URL encoding of query strings and form bodies.
//
// Letters, digits, '.', '_' and '-' pass unchanged, a blank becomes '+',
// every other byte becomes "%XX" (upper-case hexadecimal).
#pragma once

#include <cstddef>

// True for the bytes that pass unchanged.
bool _safe_char(unsigned char c);

// Encodes `in` into `out` (room for `size` bytes) and returns the number of
// bytes written, or -1 when the encoded text does not fit (the bytes written
// so far stay in `out`). No terminating zero byte is written.
int _encode_string(const char *in, char *out, size_t size);
