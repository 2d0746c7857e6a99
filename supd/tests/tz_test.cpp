/*
 * Checks tz_posix_form against a table of store values, accepted and refused, each with the POSIX
 * text or nullopt it must give.
 */
#include "tz.h"

#include <gtest/gtest.h>

TEST(TimeZone, PosixFormTurnsTheSign)
{
    struct Case {
        const char *store;
        std::optional<std::string> posix;
    } cases[] = {
        {"+8", "STD-8"},
        {"-5", "STD+5"},
        {"+5:30", "STD-5:30"},
        {"GMT+8", "GMT-8"},
        {"GMT-3", "GMT+3"},
        {"CET1", "CET1"},
        {"", std::nullopt},
        {":/etc/passwd", std::nullopt},     // a file name, not a zone
        {"GMT+8/../../x", std::nullopt},
        {"CET-1CEST,M3.5.0", std::nullopt},  // rules are not the store's form
        {"+", std::nullopt},
    };
    // The store value is printed on a mismatch, so the failing row can be told.
    for (const Case &c : cases)
        EXPECT_EQ(tz_posix_form(c.store), c.posix) << c.store;
}
