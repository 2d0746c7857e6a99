/*
 * Turns the store's time zone text into a POSIX TZ value and puts it in the process environment.
 * init_tz passes the text to tz_posix_form, which flips the sign and then has plain_offset check
 * the finished text, so a value of another form never reaches setenv.
 */
#include "tz.h"

#include "supd_log.h"

#include <cctype>
#include <cstdlib>
#include <ctime>

namespace {

// A zone name of letters, an optional sign, hours and optional ":MM"
// (and ":SS"): the only forms the store's TZ takes.
bool plain_offset(std::string_view tz)
{
    size_t i = 0;
    while (i < tz.size() && isalpha((unsigned char)tz[i]))
        ++i;
    if (i < 3)
        return false;
    if (i < tz.size() && (tz[i] == '+' || tz[i] == '-'))
        ++i;
    // Up to three groups of one or two digits: "STD-5:30" ends after the second, while "STD-123"
    // fails at the '3', which is not a colon.
    for (int part = 0; part < 3; ++part) {
        size_t digits = 0;
        while (i < tz.size() && isdigit((unsigned char)tz[i]) && digits < 2)
            ++i, ++digits;
        if (digits == 0)
            return false;
        if (i == tz.size())
            return true;
        if (tz[i] != ':')
            return false;
        ++i;
    }
    return false;
}

} // namespace

std::optional<std::string> tz_posix_form(std::string_view value)
{
    if (value.empty())
        return std::nullopt;
    std::string tz;
    if (value.front() == '+' || value.front() == '-') {
        tz = std::string("STD") + (value.front() == '+' ? '-' : '+');
        tz += value.substr(1);
    } else {
        tz = value;
        size_t sign = tz.find('+');
        if (sign != std::string::npos)
            tz[sign] = '-';
        else if ((sign = tz.find('-')) != std::string::npos)
            tz[sign] = '+';
    }
    if (!plain_offset(tz))
        return std::nullopt;
    return tz;
}

int init_tz(const char *value)
{
    supd_log_info("init time zone: %s", value);
    std::optional<std::string> tz = tz_posix_form(value);
    if (!tz) {
        supd_log_info("time zone not set from: %s", value);
        return 0;
    }
    supd_log_info("set time zone: %s", tz->c_str());
    // A TZ already in the environment stays (overwrite is 0), and tzset then applies that one.
    setenv("TZ", tz->c_str(), 0);
    tzset();
    return 0;
}
