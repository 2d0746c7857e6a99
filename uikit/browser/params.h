// Parameter strings: "name=value" pairs joined by "&", optionally after a
// path and "?". Names and values are stored as they are, unencoded; a pair
// without "=" is not a variable. Names match exactly.
//
// The editors take the size of the buffer they edit and refuse (-1,
// nothing changed) an edit that would not fit.
#pragma once

#include <cstddef>

// Percent-decodes `source` into `target` (room for `size` bytes): "+" is a
// blank, "%" and two hexadecimal digits the byte of that value; any other
// "%" is copied. An empty source leaves target unchanged. 0.
int url_decode(const char *source, char *target, size_t size);

// Sets `name` to `value`: an empty text becomes the pair; a path without
// query gets "?" and the pair; a pair of that name followed by others is
// removed and the new pair appended, the last pair is replaced in place,
// and a new name is appended. 0; -1 when it does not fit.
int url_add_param(char *text, size_t size, const char *name, const char *value);

// Copies the value of `name` (room for `size` bytes in value). 0 when
// found; -1 otherwise.
int url_get_param(const char *text, const char *name, char *value, size_t size);

// Removes the pair of `name` with its separator, copying its value into
// `value` when that is given. Logs "No variable %s to delete" when there
// is none. 0.
int url_del_param(char *text, const char *name, char *value, size_t size);

// Compares the last `n` characters of `text` with `suffix` (strncmp): 0
// when equal; non-zero otherwise (a text shorter than n does not match);
// -1 when either is absent.
int strrncmp(const char *text, const char *suffix, size_t n);
