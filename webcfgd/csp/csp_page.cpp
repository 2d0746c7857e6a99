// Running a page: the line walk with substitutions and control tags, and
// the tags themselves.
#include "csp_private.h"

#include "root.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

namespace {

constexpr int line_size = 1024;
constexpr size_t max_args_bytes = 256;
constexpr size_t max_include_path = 255;

// Null when no block is open. The entry's slot is reused by a later push once the block has been
// popped.
csp_ctrl_entry *top(csp_page *page)
{
    return page->depth > 0 ? &page->ctrl[page->depth - 1] : nullptr;
}

const char *input_name(csp_page *page)
{
    return page->input ? page->input->name.c_str() : "-";
}

int input_line(csp_page *page)
{
    return page->input ? page->input->line : 0;
}

// The first character, then letters, digits and '_' (at most 31).
std::string local_name(std::string_view text, size_t &i)
{
    i = csp_skip_blanks(text, i);
    size_t start = i;
    if (i < text.size())
        i++;
    while (i < text.size() && csp_ident_char(text[i]))
        i++;
    // i has passed the whole identifier even when the returned name is cut. At the end of the text
    // the name is empty.
    return std::string(text.substr(start, std::min(i - start, CSP_NAME_LEN - 1)));
}

int local_index(csp_page *page, const std::string &name)
{
    for (int i = 0; i < page->nlocals; i++)
        if (page->locals[i].name == name)
            return i;
    return -1;
}

// Returns the new variable's index, or -1 when the table is full. Entries are appended, so a loop
// can keep the index in its control entry. Overlong values are cut.
int add_local(csp_page *page, const std::string &name, const std::string &value)
{
    if (page->nlocals >= CSP_MAX_LOCALS - 1) {
        fprintf(stderr, "too many local varialbe\n");
        return -1;
    }
    page->locals[page->nlocals] = {name, value.substr(0, CSP_VALUE_LEN - 1)};
    return page->nlocals++;
}

csp_ctrl_entry *push(csp_page *page, int kind, const char *too_many)
{
    if (page->depth >= CSP_MAX_CTRL) {
        fprintf(stderr, "%s\n", too_many);
        return nullptr;
    }
    // The slot may hold data of an earlier block, so it is reset before use.
    csp_ctrl_entry *e = &page->ctrl[page->depth++];
    *e = csp_ctrl_entry{};
    e->kind = kind;
    return e;
}

// An if block must be closed before an outer block's tags can follow, so a for on top counts as a
// mismatch.
csp_ctrl_entry *innermost_if(csp_page *page, const char *mismatch)
{
    csp_ctrl_entry *e = top(page);
    if (!e || e->kind != CSP_CTRL_IF) {
        fprintf(stderr, "%s\n", mismatch);
        return nullptr;
    }
    return e;
}

// The entry's value records the state of the chain: 0 means no branch taken yet, 1 means one was
// taken, and -1 means the whole block lies in a skipped region. The entry is pushed even when
// skipping, so that the matching endif has something to pop.
int tag_if(csp_page *page, std::string_view args)
{
    csp_ctrl_entry *e = push(page, CSP_CTRL_IF, "to many nested control");
    if (!e)
        return -1;
    if (page->skip) {
        e->value = -1;
        return 0;
    }
    e->value = csp_eval_condition(page, std::string(args)) ? 1 : 0;
    page->skip = e->value == 0;
    return 0;
}

int tag_elif(csp_page *page, std::string_view args)
{
    csp_ctrl_entry *e = innermost_if(page, "elif not match");
    if (!e)
        return -1;
    if (e->value == -1)
        return 0;
    // Once a branch was taken, later ones stay skipped and their conditions are not evaluated.
    // With conditions false, true, true the value goes from 0 to 1 at the second, and the third
    // only sets skip.
    page->skip = true;
    if (e->value == 0) {
        e->value = csp_eval_condition(page, std::string(args)) ? 1 : 0;
        page->skip = e->value == 0;
    }
    return 0;
}

int tag_else(csp_page *page, std::string_view)
{
    csp_ctrl_entry *e = innermost_if(page, "else not match");
    if (!e)
        return -1;
    // Runs the else part only if no branch was taken. With -1 the surrounding skip stays as it is.
    if (e->value != -1)
        page->skip = e->value != 0;
    return 0;
}

int tag_endif(csp_page *page, std::string_view)
{
    csp_ctrl_entry *e = innermost_if(page, "endif not match");
    if (!e)
        return -1;
    page->depth--;
    // A value other than -1 means the text around the if was live when it opened, so skip can be
    // cleared. For -1 an outer block still decides.
    if (e->value != -1)
        page->skip = false;
    return 0;
}

enum bound_result { BOUND_OK, BOUND_NOT_NUMBER, BOUND_NO_PAREN, BOUND_INVALID };

// A loop bound: a number written with digits (with a sign when `signed_`)
// or "$(" expression ")" whose value is a number.
bound_result loop_bound(csp_page *page, std::string_view text, size_t &i, bool signed_, int &value)
{
    // On success i is left just after the bound, so the caller can go on with the next word. The
    // expression ends at the first ')' and so cannot contain one.
    if (text.substr(i, 2) == "$(") {
        size_t close = text.find(')', i);
        if (close == std::string_view::npos)
            return BOUND_NO_PAREN;
        std::optional<std::string> v = csp_eval_expression(page, std::string(text.substr(i + 2, close - i - 2)));
        i = close + 1;
        int32_t n;
        if (!v || !csp_number(*v, n))
            return BOUND_NOT_NUMBER;
        value = n;
        return BOUND_OK;
    }
    size_t start = i;
    if (signed_ && i < text.size() && (text[i] == '+' || text[i] == '-'))
        i++;
    // strtol would also accept leading blanks or a sign, so a digit is required first. Base 0
    // reads "0x10" as 16 and "010" as 8.
    if (i >= text.size() || !isdigit(static_cast<unsigned char>(text[i])))
        return BOUND_INVALID;
    // strtol needs a terminated string, which a view does not promise.
    std::string rest(text.substr(start));
    char *end;
    value = static_cast<int>(strtol(rest.c_str(), &end, 0));
    i = start + static_cast<size_t>(end - rest.c_str());
    return BOUND_OK;
}

int tag_for(csp_page *page, std::string_view args)
{
    csp_ctrl_entry *e = push(page, CSP_CTRL_FOR, "too many nested control");
    if (!e)
        return -1;
    // The entry is pushed before this test, so that the matching done finds it on top even in a
    // skipped branch. Neither the bounds nor the variable are touched.
    if (page->skip)
        return 0;
    size_t i = 0;
    std::string name = local_name(args, i);
    int var = local_index(page, name);
    // An existing variable is reused and a new one is created otherwise. It stays in the table
    // after the loop.
    if (var < 0 && (var = add_local(page, name, "")) < 0)
        return -1;
    i = csp_skip_blanks(args, i);
    if (i >= args.size() || args[i] != '=') {
        fprintf(stderr, "= expected!\n");
        return -1;
    }
    i = csp_skip_blanks(args, i + 1);
    int start, end, step = 1;
    if (loop_bound(page, args, i, false, start) != BOUND_OK) {
        CSP_MSG("invalid for statement: %s\n", std::string(args).c_str());
        return -1;
    }
    i = csp_skip_blanks(args, i);
    if (args.substr(i, 2) != "to") {
        fprintf(stderr, "'to' expected\n");
        return -1;
    }
    i = csp_skip_blanks(args, i + 2);
    switch (loop_bound(page, args, i, false, end)) {
    case BOUND_OK:
        break;
    case BOUND_NOT_NUMBER:
        fprintf(stderr, "'to' must follow a numeric expression\n");
        return -1;
    case BOUND_NO_PAREN:
        fprintf(stderr, ") missing!\n");
        return -1;
    case BOUND_INVALID:
        CSP_MSG("invalid to statement: %s\n", std::string(args).c_str());
        return -1;
    }
    i = csp_skip_blanks(args, i);
    // The step is optional and defaults to 1. Any other text after the end bound is an error.
    if (i < args.size()) {
        if (args.substr(i, 4) != "step")
            return -1;
        i = csp_skip_blanks(args, i + 4);
        switch (loop_bound(page, args, i, true, step)) {
        case BOUND_OK:
            break;
        case BOUND_NOT_NUMBER:
            fprintf(stderr, "'step' must follow a numeric expression\n");
            return -1;
        default:
            CSP_MSG("invalid step statement: %s\n", std::string(args).c_str());
            return -1;
        }
    }
    // The step must lead from start towards end: "5 to 1" needs a negative step, as the default 1
    // is rejected. Equal bounds accept any step but 0 and run the body once.
    if (step == 0 || (start < end && step < 0) || (start > end && step > 0))
        return -1;
    page->locals[var].value = std::to_string(start);
    e->value = start;
    e->end = end;
    e->step = step;
    e->var = var;
    // The stream already stands after the whole line, so the unread tail is subtracted. If a
    // 40-byte line starts at byte 100 and the tag ends at column 25, tell gives 140 and the body
    // starts at 140 - 15 = 125.
    e->pos = page->input->ops->tell(page->input) - static_cast<long>(page->lineLength - page->cursor);
    e->line = page->input->line;
    return 0;
}

// A done whose innermost block is not a for is ignored.
int tag_done(csp_page *page, std::string_view)
{
    csp_ctrl_entry *e = top(page);
    if (!e || e->kind != CSP_CTRL_FOR)
        return 0;
    // The sum is formed in 64 bits because a bound near the int limit would overflow. "1 to 5 step
    // 2" goes on with 3 and 5 and ends at 7, leaving 5 in the variable.
    int64_t next = int64_t(e->value) + e->step;
    if ((e->step > 0 && next <= e->end) || (e->step < 0 && next >= e->end)) {
        e->value = static_cast<int>(next);
        // The counter lives in the control entry and is copied to the variable, so a page that
        // assigns the variable does not change the number of rounds.
        page->locals[e->var].value = std::to_string(e->value);
        page->input->ops->seek(page->input, e->pos);
        // The rest of the loop's first line is read again as that line.
        page->input->line = e->line - 1;
    } else {
        page->depth--;
    }
    return 0;
}

int tag_local(csp_page *page, std::string_view args)
{
    size_t i = 0;
    std::string name = local_name(args, i);
    if (name.empty()) {
        CSP_MSG("invalid local statement\n");
        return -1;
    }
    // A second declaration of a name fails and ends the page. This also applies to a local inside
    // a loop body on its second round.
    if (local_index(page, name) >= 0) {
        fprintf(stderr, "local variable \"%.32s\" already exist\n", name.c_str());
        return -1;
    }
    std::string value;
    i = csp_skip_blanks(args, i);
    if (args.substr(i, 2) == ":=") {
        std::optional<std::string> v = csp_assigned_value(page, args.substr(i + 2));
        if (!v)
            return -1;
        value = *v;
    }
    return add_local(page, name, value) < 0 ? -1 : 0;
}

int tag_set(csp_page *page, std::string_view args)
{
    size_t i = csp_skip_blanks(args, 0);
    size_t start = i;
    // Unlike a local's name, the target may start with '@' and contain dots. Where the value is
    // stored is left to csp_setvar.
    if (i < args.size() && (isalpha(static_cast<unsigned char>(args[i])) || args[i] == '_' || args[i] == '@')) {
        i++;
        while (i < args.size() && (csp_ident_char(args[i]) || args[i] == '.'))
            i++;
    }
    if (i == start) {
        fprintf(stderr, "cannot get ident!\n");
        return -1;
    }
    std::string name(args.substr(start, i - start));
    i = csp_skip_blanks(args, i);
    if (args.substr(i, 2) != ":=") {
        fprintf(stderr, "':=' required\n");
        return -1;
    }
    std::optional<std::string> v = csp_assigned_value(page, args.substr(i + 2));
    if (!v) {
        fprintf(stderr, "eval_expr failed!\n");
        return -1;
    }
    return csp_setvar(page, name, *v);
}

// Splits at commas outside quotes.
std::vector<std::string> split_arguments(std::string_view text)
{
    // Starts with one empty piece, so an empty text still gives one argument. Quotes stay in the
    // pieces for the caller to remove: 'a,b',c gives two pieces, the first with its quotes.
    std::vector<std::string> raw(1);
    char quote = 0;
    for (char c : text) {
        if (quote) {
            if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == ',') {
            raw.emplace_back();
            continue;
        }
        raw.back() += c;
    }
    return raw;
}

int tag_call(csp_page *page, std::string_view args)
{
    size_t colon = args.find(':');
    std::string name = chop(std::string(args.substr(0, colon)));
    std::vector<std::string> values;
    if (colon != std::string_view::npos) {
        std::vector<std::string> raw = split_arguments(args.substr(colon + 1));
        size_t bytes = 0;
        for (std::string &r : raw) {
            std::string a = chop(r);
            // A quoted argument is taken literally, even if it looks like an expression. Only an
            // unquoted one that starts with "$(" is evaluated.
            if (a.size() >= 2 && (a[0] == '"' || a[0] == '\'') && a.back() == a[0]) {
                a = a.substr(1, a.size() - 2);
            } else if (a.starts_with("$(")) {
                size_t close = a.find(')');
                std::optional<std::string> v =
                    csp_eval_expression(page, a.substr(2, close == std::string::npos ? std::string::npos : close - 2));
                if (!v)
                    return -1;
                a = *v;
            }
            // The extra byte stands for each argument's terminator, so the limit covers the
            // strings as they lie in memory.
            bytes += a.size() + 1;
            values.push_back(a);
        }
        // "name:" with nothing after the colon calls the method without arguments.
        if (values.size() == 1 && values[0].empty())
            values.clear();
        if (values.size() > CSP_MAX_ARGS || bytes > max_args_bytes) {
            CSP_MSG("too many arguments: %s\n", name.c_str());
            return -1;
        }
    }
    // The pointers refer to the strings in values. They are collected only after the vector is
    // complete, since its growth would move the strings, and they are valid only until this
    // function returns.
    std::vector<char *> argv;
    for (std::string &v : values)
        argv.push_back(v.data());
    argv.push_back(nullptr);
    // The method's result becomes the tag's result, so 1 ends the page and -1 reports an error.
    return csp_call_method(page, name, argv.data());
}

std::optional<std::string> include_name(csp_page *page, std::string_view args)
{
    std::string text = chop(std::string(args));
    if (text.starts_with("$(")) {
        size_t close = text.find(')');
        return csp_eval_expression(page, text.substr(2, close == std::string::npos ? std::string::npos : close - 2));
    }
    return text;
}

// The included text runs on the same page record and therefore shares locals, filter and output
// state with the page that includes it. Its result is passed on, so an exit inside it also ends
// the outer page.
int tag_include(csp_page *page, std::string_view args)
{
    std::optional<std::string> name = include_name(page, args);
    if (!name)
        return -1;
    printf("include %s\n", name->c_str());
    std::string path = *name;
    // Absolute names are mapped by phone_path. Relative ones start from the directory of the file
    // being read, so in "a/b.htm" the name "c.htm" means "a/c.htm", also within nested includes.
    if (path.starts_with("/"))
        path = phone_path(path);
    else if (page->input && page->input->hasDirectory)
        path = page->input->directory + "/" + path;
    // An overlong path is passed over like a file that cannot be opened: the page goes on without
    // it. Too deep nesting, in contrast, is an error, which also stops a file that includes
    // itself.
    if (path.size() > max_include_path)
        return 0;
    if (page->includeDepth >= CSP_MAX_INCLUDE) {
        CSP_MSG("include nested too deep: %s\n", name->c_str());
        return -1;
    }
    csp_input *in = csp_input_open(path.c_str());
    if (!in)
        return 0;
    // The outer input is put back after the run, because csp_page_exec of the outer page reads its
    // next line through page->input.
    csp_input *outer = page->input;
    int depth = page->depth;
    bool skip = page->skip;
    page->input = in;
    page->includeDepth++;
    int r = csp_page_exec(page);
    page->includeDepth--;
    in->ops->close(in);
    page->input = outer;
    // Blocks the included page left open end with it: a loop of its own
    // must not seek this input.
    if (page->depth > depth) {
        page->depth = depth;
        page->skip = skip;
    }
    return r;
}

// Switching the output on or off leaves the filter alone, and choosing a filter leaves the switch
// alone. An unknown mode is an error.
int tag_output(csp_page *page, std::string_view args)
{
    std::string mode = chop(std::string(args));
    printf("set output: %s\n", mode.c_str());
    if (strcasecmp(mode.c_str(), "disable") == 0) {
        printf("disable output\n");
        page->outputDisabled = true;
    } else if (strcasecmp(mode.c_str(), "enable") == 0) {
        printf("enable output\n");
        page->outputDisabled = false;
    } else if (strcasecmp(mode.c_str(), "html-safe") == 0 || strcasecmp(mode.c_str(), "xml-safe") == 0) {
        page->filter = xml_escape;
    } else if (strcasecmp(mode.c_str(), "url-encoded") == 0) {
        page->filter = url_encode;
    } else if (strcasecmp(mode.c_str(), "none") == 0) {
        page->filter = nullptr;
    } else {
        return -1;
    }
    return 0;
}

int tag_exit(csp_page *, std::string_view)
{
    // process_line and csp_page_exec hand 1 up unchanged, which ends the run without an error
    // message.
    return 1;
}

// An expression that names a secret is traced as "***".
int tag_trace(csp_page *page, std::string_view args)
{
    std::string out;
    size_t i = csp_skip_blanks(args, 0);
    while (i < args.size()) {
        size_t open = args.find("$(", i);
        // Text before the expression is copied as it is; without a further "$(" that is the whole
        // rest.
        out += args.substr(i, open == std::string_view::npos ? std::string_view::npos : open - i);
        if (open == std::string_view::npos)
            break;
        size_t close = args.find(')', open);
        if (close == std::string_view::npos)
            fprintf(stderr, "missing ')'\n");
        // A missing ')' is reported, but the rest is still evaluated as the expression, and the
        // trace ends after it.
        std::string expr(args.substr(open + 2, close == std::string_view::npos ? std::string_view::npos : close - open - 2));
        std::optional<std::string> v = csp_eval_expression(page, expr);
        if (!v)
            return -1;
        out += httpd_secret_name(expr) ? "***" : *v;
        i = close == std::string_view::npos ? args.size() : close + 1;
    }
    fprintf(stderr, "trace: %s\n", out.c_str());
    return 0;
}

int tag_gain(csp_page *page, std::string_view args)
{
    size_t i = csp_skip_blanks(args, 0);
    size_t start = i;
    if (i < args.size())
        i++;
    while (i < args.size() && (csp_ident_char(args[i]) || args[i] == '.'))
        i++;
    // The first character is taken whatever it is, and dots belong to the identifier. Its form is
    // checked in dsp_gain_setting.
    std::string id(args.substr(start, i - start));
    printf("%s(): %d\n", __func__, __LINE__);
    i = csp_skip_blanks(args, i);
    if (args.substr(i, 2) != ":=") {
        fprintf(stderr, "':=' required\n");
        return -1;
    }
    std::optional<std::string> value = csp_assigned_value(page, args.substr(i + 2));
    printf("%s(): %d\n", __func__, __LINE__);
    if (!value)
        return -1;
    return dsp_gain_setting(id, *value);
}

// Handlers marked while_skipping must look at page->skip themselves where it matters. The block
// tags need the mark to keep the nesting in step.
struct tag_row {
    const char *word;
    int (*run)(csp_page *, std::string_view);
    bool while_skipping;  // runs inside a skipped branch too
};

const tag_row tags[] = {
    {"if", tag_if, true},        {"elif", tag_elif, true},       {"else", tag_else, true},
    {"endif", tag_endif, true},  {"for", tag_for, true},         {"done", tag_done, true},
    {"local", tag_local, false}, {"set", tag_set, false},        {"call", tag_call, false},
    {"include", tag_include, true}, {"output", tag_output, false}, {"exit", tag_exit, false},
    {"trace", tag_trace, false}, {"gain", tag_gain, false},
};

void write_literal(csp_page *page, const char *text, size_t count)
{
    // An empty piece is dropped here, so it does not cause the header that csp_write adds on the
    // first output.
    if (count && !page->skip && !page->outputDisabled)
        csp_write(page, text, static_cast<int>(count));
}

// One line: 0 go on, 1 the page ended itself, -1 an error.
int process_line(csp_page *page, char *line)
{
    // literal marks the start of text not yet written and i the scan position. Looking at line[i +
    // 1] is within bounds, as the last character is followed by the terminator.
    size_t length = strlen(line);
    size_t literal = 0, i = 0;
    while (i < length) {
        bool subst = line[i] == '$' && line[i + 1] == '(';
        bool tag = line[i] == '<' && line[i + 1] == '%';
        if (!subst && !tag) {
            i++;
            continue;
        }
        // The text before a tag must go out first, because the tag may change skip or the output
        // switch.
        write_literal(page, line + literal, i - literal);
        // The closing character must be in the same buffer, and the first one found ends the text.
        // A tag therefore cannot contain '>', not even in a condition. This is checked in skipped
        // branches too.
        char *end = strchr(line + i + 2, subst ? ')' : '>');
        if (!end) {
            fprintf(stderr, "%s:%d: %s missing!\n", input_name(page), input_line(page), subst ? "')'" : "'>'");
            return -1;
        }
        std::string inner(line + i + 2, end);
        i = literal = static_cast<size_t>(end - line) + 1;
        if (subst) {
            if (page->skip)
                continue;
            std::optional<std::string> v = csp_eval_expression(page, inner);
            if (!v) {
                fprintf(stderr, "%s:%d: invalid expr!\n", input_name(page), input_line(page));
                return -1;
            }
            // The filter sees only substituted values; the page's own text is written unchanged.
            std::string out = page->filter ? page->filter(page, *v) : *v;
            if (!out.empty())
                csp_write(page, out.data(), static_cast<int>(out.size()));
            continue;
        }
        // tag_for needs these to work out where the loop body starts. An include overwrites them
        // while it runs, so this function continues from its own i and length.
        page->cursor = i;
        page->lineLength = length;
        int r = process_ctrl_tag(page, inner);
        if (r == 1)
            return 1;
        // Results other than 1 and -1 let the line go on.
        if (r == -1) {
            fprintf(stderr, "%s:%d: process control tag failed!\n", input_name(page), input_line(page));
            return -1;
        }
    }
    write_literal(page, line + literal, length - literal);
    return 0;
}

} // namespace

int process_ctrl_tag(csp_page *page, const std::string &tag)
{
    size_t first = csp_skip_blanks(tag, 0);
    if (first < tag.size() && !isalpha(static_cast<unsigned char>(tag[first]))) {
        CSP_MSG("invalid tag name: %s", tag.c_str());
        return -1;
    }
    size_t end = 0;
    while (end < tag.size() && isalpha(static_cast<unsigned char>(tag[end])))
        end++;
    if (end > 0 && end < tag.size() && !isspace(static_cast<unsigned char>(tag[end]))) {
        CSP_MSG("trailing charator: %c", tag[end]);
        return -1;
    }
    std::string word = tag.substr(0, end);
    // Words are compared exactly, including case. An unknown word is an error even in a skipped
    // branch, while a known tag that does not run there is passed over quietly.
    for (const tag_row &row : tags) {
        if (word != row.word)
            continue;
        if (page->skip && !row.while_skipping)
            return 0;
        // The arguments are a view into tag, including the blank after the word, and must not be
        // kept beyond the call.
        return row.run(page, std::string_view(tag).substr(end));
    }
    fprintf(stderr, "unkown control tag: \"%s\"\n", tag.c_str());
    return -1;
}

// Overwrites the whole record, so an input still held by it would not be closed. The page takes
// over input until csp_page_release, while server is only referred to and may be null.
int csp_page_init(csp_page *page, httpd_server *server, csp_input *input)
{
    *page = csp_page{};
    page->server = server;
    page->input = input;
    for (httpd_var *v = server ? server->variables : nullptr; v; v = v->nextVariable) {
        printf("Variable '%s'\n", v->name.c_str());
        // Each variable in the chain heads a second chain of its values. They pass through
        // csp_log_value with the variable's name before they are printed.
        for (httpd_var *value = v; value; value = value->nextValue)
            printf("\t= '%s'\n", csp_log_value(v->name, value->value));
    }
    fflush(stdout);
    return 0;
}

int csp_page_exec(csp_page *page)
{
    // tag_include calls this function again, so each nesting level has its own buffer and the
    // outer line survives the include.
    char line[line_size];
    while (page->input->ops->read_line(page->input, line, sizeof line) == 0) {
        // The result is 0 at the end of the input, 1 when the page ended itself and -1 after an
        // error. Output written before an error is not taken back.
        int r = process_line(page, line);
        if (r != 0) {
            fflush(stdout);
            return r;
        }
    }
    fflush(stdout);
    return 0;
}

void csp_page_release(csp_page *page)
{
    if (page->input)
        page->input->ops->close(page->input);
    // A second release does nothing.
    page->input = nullptr;
}

void csp_write(csp_page *page, const char *buf, int size)
{
    // Without a server the page still runs, but its output is dropped.
    if (!page->server)
        return;
    // The header has to be added before the first body bytes are sent. The flag makes this happen
    // once for each page record.
    if (!page->nocache) {
        page->nocache = true;
        httpdAddHeader(page->server, "Cache-Control: no-cache");
    }
    httpdWrite(page->server, buf, size);
}

void csp_flush(csp_page *page)
{
    if (page->server)
        httpdFlush(page->server);
}
