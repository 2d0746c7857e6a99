// What the page language's files share.
#pragma once

#include "csp.h"

#include <cstdint>
#include <cstdio>
#include <string_view>

// "source:function():line: " before a message of the language.
#define CSP_MSG(fmt, ...) fprintf(stderr, "%s:%s():%d: " fmt, __FILE_NAME__, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// A number: a text that strtol with base 0 reads completely after the
// white space around it is removed, and that fits 32 bits; a text of two or
// more characters whose value is 0 is not one.
bool csp_number(const std::string &text, int32_t &value);

// The value after ":=": "$(" expression ")" (up to the first ')'), or the
// rest taken literally without the white space around it.
std::optional<std::string> csp_assigned_value(csp_page *page, std::string_view text);

size_t csp_skip_blanks(std::string_view text, size_t i);
bool csp_ident_char(char c);
