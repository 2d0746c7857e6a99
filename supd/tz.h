// The time zone that supd hands to its services.
//
// The store's TZ holds the offset from GMT with the everyday sign (east of
// Greenwich positive), optionally after a zone name: "+8", "GMT+8". The
// POSIX form turns the sign: "STD-8", "GMT-8".
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The POSIX form of a store value; none for an empty value or one that is
// not a zone name and an offset (a file name, a rule, other characters).
std::optional<std::string> tz_posix_form(std::string_view value);

// Sets TZ (unless already set) to the POSIX form of `value` and applies it.
int init_tz(const char *value);
