// Expressions, evaluated strictly from left to right, and conditions.
#include "csp_private.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

// Computes the values and yes/no answers that pages ask for, keeping each value as text and
// reading it as a number only when an operator or test needs one. The main loop alternates an
// operand with an operator and folds each pair into the running result. The parsing helpers share
// one index into the text and leave it just past what they consumed. Failure travels up as an
// empty optional, which a condition counts as false.
constexpr size_t max_operand = CSP_VALUE_LEN - 1;

enum op_code { OP_EQ, OP_NE, OP_GE, OP_LE, OP_GT, OP_LT, OP_ADD, OP_SUB, OP_MUL, OP_DIV, OP_JOIN };
// Indexed by op_code when a failed operation is logged, so both lists must keep the same order.
const char *const op_names[] = {"=", "!=", "-ge", "-le", "-gt", "-lt", "+", "-", "*", "/", "#"};

bool name_start(char c)
{
    return isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '@';
}

// A dot continues a name, so "a.b" is looked up as one variable.
bool name_char(char c)
{
    return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
}

// A quoted text with the escapes \n, \r, \t and \c for any other c.
std::optional<std::string> quoted(std::string_view text, size_t &i)
{
    // The index must stand on the opening quote; whichever quote opened the text has to close it.
    // A text without its closing quote gives no value.
    char quote = text[i++];
    std::string out;
    while (i < text.size() && text[i] != quote) {
        char c = text[i++];
        if (c == '\\' && i < text.size()) {
            c = text[i++];
            c = c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
        }
        out += c;
    }
    if (i >= text.size())
        return std::nullopt;
    i++;
    return out;
}

std::optional<std::string> operand(csp_page *page, std::string_view text, size_t &i)
{
    if (i >= text.size())
        return std::nullopt;
    char c = text[i];
    std::optional<std::string> value;
    if (c == '"') {
        value = quoted(text, i);
        // Cut before translation, and again below because the translation may be longer.
        if (value)
            value = csp_translate(value->substr(0, max_operand));
    } else if (c == '\'') {
        value = quoted(text, i);
    } else if (isdigit(static_cast<unsigned char>(c))) {
        std::string rest(text.substr(i));
        char *end;
        // Only finds where the number ends: base 0 accepts "0x1F" and "017", and the digits stay
        // as written instead of being converted.
        strtol(rest.c_str(), &end, 0);
        value = rest.substr(0, static_cast<size_t>(end - rest.c_str()));
        i += value->size();
    } else if (name_start(c)) {
        size_t start = i++;
        while (i < text.size() && name_char(text[i]))
            i++;
        // An unset variable becomes an empty text: it can be compared or joined, but arithmetic on
        // it fails.
        value = csp_getvar(page, std::string(text.substr(start, i - start))).value_or("");
    }
    if (value && value->size() > max_operand)
        value->resize(max_operand);
    return value;
}

// Needs an index inside the text. When no operator is found it returns false and leaves the index
// alone.
bool read_op(std::string_view text, size_t &i, op_code &op)
{
    char c = text[i];
    char next = i + 1 < text.size() ? text[i + 1] : 0;
    if (c == '=') {
        op = OP_EQ;
    } else if (c == '!' && next == '=') {
        op = OP_NE;
        i++;
    } else if (c == '-' && (next == 'g' || next == 'l')) {
        bool equal = i + 2 < text.size() && text[i + 2] == 'e';
        op = next == 'g' ? (equal ? OP_GE : OP_GT) : (equal ? OP_LE : OP_LT);
        i++;
        // Skips the remaining letters of the word: for "-ge" the index moves from "g" to "e", and
        // the common step below passes it.
        while (i + 1 < text.size() && isalpha(static_cast<unsigned char>(text[i + 1])))
            i++;
    } else if (c == '-') {
        op = OP_SUB;
    } else if (c == '+') {
        op = OP_ADD;
    } else if (c == '*') {
        op = OP_MUL;
    } else if (c == '/') {
        op = OP_DIV;
    } else if (c == '#') {
        op = OP_JOIN;
    } else {
        return false;
    }
    i++;
    return true;
}

std::string truth_text(bool b)
{
    return b ? "1" : "0";
}

// Keeps the low 32 bits, so 2147483647 + 1 gives -2147483648. The callers compute in 64 bits,
// where the operation itself cannot overflow.
int32_t wrap(int64_t v)
{
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}

std::optional<std::string> do_op(op_code op, const std::string &a, const std::string &b)
{
    bool same = a.substr(0, CSP_VALUE_LEN) == b.substr(0, CSP_VALUE_LEN);
    int32_t x = 0, y = 0;
    bool numbers = csp_number(a, x) && csp_number(b, y);
    switch (op) {
    case OP_EQ:
        // Equal as text or as numbers: "0x10" = "16" is 1.
        return truth_text(same || (numbers && x == y));
    case OP_NE:
        return truth_text(!same && (!numbers || x != y));
    case OP_GE:
    case OP_LE:
        // Identical texts satisfy both comparisons even when they are not numbers; different ones
        // must both be numbers.
        if (same)
            return "1";
        if (!numbers)
            return std::nullopt;
        return truth_text(op == OP_GE ? x >= y : x <= y);
    case OP_JOIN:
        return a + b;
    default:
        break;
    }
    if (!numbers)
        return std::nullopt;
    switch (op) {
    case OP_GT:
        return truth_text(x > y);
    case OP_LT:
        return truth_text(x < y);
    case OP_ADD:
        return std::to_string(wrap(int64_t(x) + y));
    case OP_SUB:
        return std::to_string(wrap(int64_t(x) - y));
    case OP_MUL:
        return std::to_string(wrap(int64_t(x) * y));
    case OP_DIV:
        // Both cases would be undefined in C++; the second because 2147483648 does not fit.
        if (y == 0 || (x == INT32_MIN && y == -1))
            return std::nullopt;
        return std::to_string(x / y);
    default:
        return std::nullopt;
    }
}

// Operators have no precedence: 2 + 3 * 4 is (2 + 3) * 4, so 20.
std::optional<std::string> evaluate(csp_page *page, std::string_view text)
{
    size_t i = csp_skip_blanks(text, 0);
    if (i < text.size() && text[i] == '!')
        return std::nullopt;
    std::optional<std::string> result = operand(page, text, i);
    if (!result)
        return std::nullopt;
    for (;;) {
        i = csp_skip_blanks(text, i);
        if (i >= text.size())
            return result;
        if (text[i] == '?') {
            std::string_view rest = text.substr(i + 1);
            size_t colon = rest.find(':');
            if (colon == std::string_view::npos)
                return std::nullopt;
            // Everything computed so far is the condition, and only the chosen side is evaluated.
            // The split is at the first colon, so a further choice can follow the colon but not
            // precede it: "0 ? 1 : 2 + 3" gives 5.
            return evaluate(page, csp_truth(*result) ? rest.substr(0, colon) : rest.substr(colon + 1));
        }
        op_code op;
        size_t at = i;
        if (!read_op(text, i, op)) {
            fprintf(stderr, "get op(%s, %d) failed\n", std::string(text.substr(at)).c_str(), static_cast<int>(at));
            return std::nullopt;
        }
        i = csp_skip_blanks(text, i);
        std::optional<std::string> b = operand(page, text, i);
        if (!b)
            return std::nullopt;
        std::optional<std::string> r = do_op(op, *result, *b);
        if (!r) {
            fprintf(stderr, "do op(%d, %s, %s, %s) failed\n", op, op_names[op], result->c_str(), b->c_str());
            return std::nullopt;
        }
        result = std::move(r);
    }
}

} // namespace

size_t csp_skip_blanks(std::string_view text, size_t i)
{
    while (i < text.size() && isspace(static_cast<unsigned char>(text[i])))
        i++;
    return i;
}

bool csp_ident_char(char c)
{
    return isalnum(static_cast<unsigned char>(c)) || c == '_';
}

bool csp_number(const std::string &text, int32_t &value)
{
    std::string t = chop(text);
    if (t.empty())
        return false;
    errno = 0;
    char *end;
    long v = strtol(t.c_str(), &end, 0);
    // Rejects trailing characters and values outside 32 bits. Zero counts only as the single
    // character "0"; "00" and "0x0" remain texts, which makes them true in csp_truth. On failure
    // the caller's value is untouched.
    if (*end || errno == ERANGE || v < INT32_MIN || v > INT32_MAX || (t.size() >= 2 && v == 0))
        return false;
    value = static_cast<int32_t>(v);
    return true;
}

bool csp_truth(const std::string &text)
{
    int32_t n;
    if (csp_number(text, n))
        return n != 0;
    return !text.empty();
}

std::optional<std::string> csp_eval_expression(csp_page *page, const std::string &text)
{
    return evaluate(page, text);
}

// Joins terms from left to right without precedence: "1 || 1 && 0" is 0. Each term is evaluated
// even when the result is already settled, and an empty condition is false.
bool csp_eval_condition(csp_page *page, const std::string &text)
{
    std::string_view t(text);
    enum { NONE, AND, OR } joint = NONE;
    bool result = false;
    size_t i = 0;
    for (;;) {
        i = csp_skip_blanks(t, i);
        if (i >= t.size())
            return result;
        if (t.substr(i, 2) == "&&" || t.substr(i, 2) == "||") {
            joint = t[i] == '&' ? AND : OR;
            i += 2;
            continue;
        }
        bool negate = t[i] == '!';
        if (negate)
            i++;
        bool term;
        if (t.substr(i, 2) == "$(") {
            // The first closing parenthesis ends the expression; without one, the rest of the text
            // is taken.
            size_t close = t.find(')', i);
            size_t end = close == std::string_view::npos ? t.size() : close;
            std::optional<std::string> v = evaluate(page, t.substr(i + 2, end - i - 2));
            if (!v)
                fprintf(stderr, "eval_expr() failed\n");
            // A failed expression is false, so a "!" before it makes the term true.
            term = v && csp_truth(*v);
            i = close == std::string_view::npos ? t.size() : close + 1;
        } else {
            size_t start = i;
            // A bare word runs to the next blank and is tested as text, not looked up as a
            // variable; "1&&0" without blanks is one word, and true.
            while (i < t.size() && !isspace(static_cast<unsigned char>(t[i])))
                i++;
            term = csp_truth(std::string(t.substr(start, i - start)));
        }
        if (negate)
            term = !term;
        // Without a joint the new term replaces the earlier result, so "1 0" is 0.
        result = joint == AND ? result && term : joint == OR ? result || term : term;
        joint = NONE;
    }
}

std::optional<std::string> csp_assigned_value(csp_page *page, std::string_view text)
{
    size_t i = csp_skip_blanks(text, 0);
    if (text.substr(i, 2) == "$(") {
        size_t close = text.find(')', i);
        // Unlike in a condition, a missing parenthesis is a failure here.
        if (close == std::string_view::npos)
            return std::nullopt;
        return evaluate(page, text.substr(i + 2, close - i - 2));
    }
    // Text outside "$(" is not evaluated: 1+2 stays "1+2".
    return chop(std::string(text));
}
