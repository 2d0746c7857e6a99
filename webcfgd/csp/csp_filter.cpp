// Output filters of substitutions, and white-space trimming.
#include "csp_private.h"

#include "urlenc.h"

#include <cctype>

namespace {

constexpr size_t max_result = CSP_VALUE_LEN - 1;

} // namespace

// Quotes are escaped too, so a value is safe inside an attribute. A piece
// that no longer fits ends the result.
std::string xml_escape(csp_page *, const std::string &text)
{
    std::string out;
    for (char c : text) {
        std::string piece = c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : c == '"' ? "&quot;"
                          : c == '\'' ? "&#39;" : std::string(1, c);
        if (out.size() + piece.size() > max_result)
            break;
        out += piece;
    }
    return out;
}

std::string url_encode(csp_page *, const std::string &text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        std::string piece = _safe_char(c) ? std::string(1, ch) : c == ' ' ? "+" : std::string{'%', hex[c >> 4], hex[c & 15]};
        if (out.size() + piece.size() > max_result)
            break;
        out += piece;
    }
    return out;
}

std::string chop(const std::string &text)
{
    size_t start = 0, end = text.size();
    while (start < end && isspace(static_cast<unsigned char>(text[start])))
        start++;
    while (end > start && isspace(static_cast<unsigned char>(text[end - 1])))
        end--;
    return text.substr(start, end - start);
}
