// The module "utils": keyed hashes, time stamps and their differences,
// translation, locales, range bounds and splitting.
#include "cspm.h"

#include "catalogue.h"
#include "sha1.h"
#include "syscfg.h"

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

const char default_crypt_key[] = "JTW";
// Year, day of the year, hours, minutes and seconds in UTC, each ended by ':'. Five seconds into 1
// February 2024 is "2024:032:00:00:05:". m_timecmp takes stamps of this form.
const char stamp_format[] = "%Y:%j:%H:%M:%S:";
// utils_getvar returns a pointer to this buffer, so a later "gettime" overwrites the earlier text.
char stamp[24];

const char *utils_getvar(csp_page *, const char *name)
{
    if (strcmp(name, "gettime") != 0)
        return nullptr;
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    strftime(stamp, sizeof stamp, stamp_format, &tm);
    return stamp;
}

int utils_setvar(csp_page *, const char *, const char *)
{
    return 0;
}

// Sets the variable to 20 hexadecimal digits made from the HMAC-SHA1 of the first argument. The
// key comes from WEB_CRYPT_KEY; the built-in one serves when that is unset or empty.
int m_crypt(csp_page *page, char **args)
{
    if (cspm_argc(args) < 2)
        return -1;
    const char *key = getsyscfg("WEB_CRYPT_KEY");
    std::string k = key && *key ? key : default_crypt_key;
    sha1_digest d = hmac_sha1(k, args[0]);
    char hex[21];
    // Every second byte of the 20-byte digest is used: 0, 2, and so on up to 18. Each snprintf
    // writes two digits and a terminator, which the next one overwrites.
    for (int i = 0; i < 10; i++)
        snprintf(hex + 2 * i, 3, "%02x", d[2 * i]);
    return csp_setvar(page, args[1], hex);
}

// Days from 1970-01-01 to the first day of `year` (proleptic Gregorian).
long days_to_year(long year)
{
    // Leap days are counted up to the year before, because a year's own leap day comes after its
    // first day. 1972 gives 365 * 2 + 477 - 477 = 730, and 1973 gives 365 * 3 + 478 - 477 = 1096.
    long y = year - 1;
    return 365 * (year - 1970) + (y / 4 - y / 100 + y / 400) - (1969 / 4 - 1969 / 100 + 1969 / 400);
}

// A stamp field as a number, bounded so the difference cannot overflow.
long stamp_number(const std::string &text)
{
    constexpr long bound = 1000000000L;
    return std::clamp(atol(text.c_str()), -bound, bound);
}

// The year, day, hours, minutes and seconds fields of two stamps, cut where
// both hold ':'.
void stamp_fields(const char *a, const char *b, long fa[5], long fb[5])
{
    // Both stamps are scanned with one index, so their fields must have equal widths for the
    // colons to line up; the zero padding in stamp_format ensures that. Fields that are not
    // reached keep the caller's zeroes.
    size_t la = strlen(a), lb = strlen(b), start = 0;
    int field = 0;
    for (size_t i = 0; field < 5; i++) {
        // The scan ends with the shorter stamp; what the longer one has beyond that is ignored.
        bool end = i >= la || i >= lb;
        if (end || (a[i] == ':' && b[i] == ':')) {
            // A last field without a closing ':' still counts, but a stamp that ends in ':' adds
            // no empty field. An empty field between two colons is read as 0.
            if (i > start || !end) {
                fa[field] = stamp_number(std::string(a + start, std::min(i, la) - std::min(start, la)));
                fb[field] = stamp_number(std::string(b + start, std::min(i, lb) - std::min(start, lb)));
                field++;
            }
            start = i + 1;
            if (end)
                break;
        }
    }
}

// Sets the variable to the seconds from the first stamp to the second, negative when the second is
// earlier.
int m_timecmp(csp_page *page, char **args)
{
    if (cspm_argc(args) < 3)
        return -1;
    long f1[5] = {}, f2[5] = {};
    stamp_fields(args[0], args[1], f1, f2);
    // Days of the year count from 1 in both stamps, so that offset cancels out. From
    // "2023:365:23:59:50:" to "2024:001:00:00:10:" is 1 day, and 86400 - 23 * 3600 - 59 * 60 - 40
    // = 20 seconds.
    long days = (days_to_year(f2[0]) + f2[1]) - (days_to_year(f1[0]) + f1[1]);
    long seconds = days * 86400 + (f2[2] - f1[2]) * 3600 + (f2[3] - f1[3]) * 60 + (f2[4] - f1[4]);
    return csp_setvar(page, args[2], std::to_string(seconds));
}

// Without a second argument the translation is written straight into the page.
int m_gettext(csp_page *page, char **args)
{
    if (cspm_argc(args) < 1)
        return -1;
    fprintf(stderr, "gettext: \"%s\"\n", args[0]);
    return cspm_give(page, args[1], catalogue_translate(args[0]));
}

struct category_name {
    const char *name;
    int category;
};

const category_name categories[] = {{"LC_ALL", LC_ALL},           {"LC_COLLATE", LC_COLLATE},
                                    {"LC_CTYPE", LC_CTYPE},       {"LC_MESSAGES", LC_MESSAGES},
                                    {"LC_MONETARY", LC_MONETARY}, {"LC_NUMERIC", LC_NUMERIC},
                                    {"LC_TIME", LC_TIME}};

int m_setlocale(csp_page *, char **args)
{
    if (cspm_argc(args) < 1)
        return -1;
    // The category is optional and defaults to messages; a name that is not in the table gives -1.
    const char *wanted = args[1] ? args[1] : "LC_MESSAGES";
    for (const category_name &c : categories)
        if (strcmp(c.name, wanted) == 0) {
            // This changes the locale of the whole server process, not just of one page. Whether
            // the locale was accepted is not reported.
            setlocale(c.category, args[0]);
            return 0;
        }
    return -1;
}

// "first - second": the numbers in C notation; false when it does not parse.
bool parse_range(const char *text, long &first, long &second)
{
    char *end;
    // Base 0 takes decimal, hexadecimal and octal: "0x10 - 20" gives 16 and 20, and "010" is 8.
    first = strtol(text, &end, 0);
    if (end == text)
        return false;
    const char *p = end;
    while (*p == ' ' || *p == '\t')
        p++;
    if (*p != '-')
        return false;
    p++;
    // strtol skips blanks and takes a sign of its own, so "5 - -3" gives -3 as the second number.
    // Text after it is ignored.
    second = strtol(p, &end, 0);
    return end != p;
}

// Does the work for m_getLower and m_getUpper: parses the range and gives one end to the variable,
// or writes it into the page when no variable is named.
int range_bound(csp_page *page, char **args, bool upper)
{
    if (cspm_argc(args) < 1)
        return -1;
    fprintf(stderr, upper ? "getUpper: %s\n" : "getLower: %s\n", args[0]);
    long first = 0, second = 0;
    // parse_range may already have set `first` when it fails, so both ends are put back to 0.
    if (!parse_range(args[0], first, second))
        first = second = 0;
    std::string result = std::to_string(upper ? second : first);
    if (args[1])
        return csp_setvar(page, args[1], result);
    fprintf(stderr, "write: %s\n", result.c_str());
    cspm_write(page, result);
    return 0;
}

int m_getLower(csp_page *page, char **args)
{
    return range_bound(page, args, false);
}

int m_getUpper(csp_page *page, char **args)
{
    return range_bound(page, args, true);
}

// Splits the first argument at any character of the second and gives the tokens to the variables
// in turn. Surplus tokens are dropped, and surplus variables keep their values.
int m_parseTokens(csp_page *page, char **args)
{
    if (cspm_argc(args) < 3)
        return -1;
    std::string text = args[0];
    const char *delimiters = args[1];
    char **variable = args + 2;
    size_t pos = 0;
    while (*variable) {
        // Skips a whole run of delimiters, so "a,,b" split at "," gives "a" and "b" and never an
        // empty token.
        pos = text.find_first_not_of(delimiters, pos);
        if (pos == std::string::npos)
            break;
        size_t end = text.find_first_of(delimiters, pos);
        std::string token = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (csp_setvar(page, *variable++, token) < 0)
            return -1;
        if (end == std::string::npos)
            break;
        pos = end;
    }
    return 0;
}

const csp_method utils_methods[] = {{"crypt", m_crypt},         {"timecmp", m_timecmp},     {"gettext", m_gettext},
                                    {"setlocale", m_setlocale}, {"getLower", m_getLower},   {"getUpper", m_getUpper},
                                    {"parseTokens", m_parseTokens}, {nullptr, nullptr}};

int utils_init()
{
    return 0;
}

} // namespace

const csp_module cspm_utils = {"utils", utils_init, utils_getvar, utils_setvar, utils_methods};

// Counts the arguments up to the closing null; a null list counts as 0. Because args[n] is that
// null, handlers may test the first optional argument directly once they have checked the count.
int cspm_argc(char **args)
{
    int n = 0;
    while (args && args[n])
        n++;
    return n;
}

void cspm_write(csp_page *page, const std::string &text)
{
    csp_write(page, text.data(), static_cast<int>(text.size()));
}

int cspm_give(csp_page *page, const char *variable, const std::string &value)
{
    if (variable)
        return csp_setvar(page, variable, value);
    cspm_write(page, value);
    return 0;
}
