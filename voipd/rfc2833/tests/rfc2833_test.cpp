// The payload sequence of one key press, byte for byte.
#include "rfc2833.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Plays one key to its end; an empty result means that no event could be created for it.
std::vector<Bytes> press(int key)
{
    std::vector<Bytes> payloads;
    rfc2833_event *event = rfc2833_create_event(key);
    if (!event)
        return payloads;
    // Eight rounds are more than the five payloads, so the -1 is reached, yet the loop stays
    // bounded if it never comes.
    for (int i = 0; i < 8; i++) {
        // The filler shows whether the call after the last payload wrote anything.
        Bytes b(4, 0xEE);
        int length = 0;
        int duration = rfc2833_fill_buffer(event, b.data(), &length);
        if (duration < 0) {
            EXPECT_EQ(b, Bytes(4, 0xEE)) << "a finished sequence writes nothing";
            break;
        }
        EXPECT_EQ(length, 4);
        // The shift binds tighter than the OR: 0x01 and 0xE0 give 256 + 224 = 480.
        EXPECT_EQ(duration, b[2] << 8 | b[3]);
        payloads.push_back(b);
    }
    EXPECT_EQ(rfc2833_destroy(event), 0);
    return payloads;
}

TEST(Rfc2833, FivePayloadsPerPress)
{
    EXPECT_EQ(press('#'), (std::vector<Bytes>{{0x0B, 0x07, 0x00, 0xA0},
                                              {0x0B, 0x07, 0x01, 0x40},
                                              {0x0B, 0x87, 0x01, 0xE0},
                                              {0x0B, 0x87, 0x01, 0xE0},
                                              {0x0B, 0x87, 0x01, 0xE0}}));
}

TEST(Rfc2833, EventCodesOfKeys)
{
    // A key's position is its expected code: '*' stands at 10 and '#' at 11.
    const std::string keys = "0123456789*#";
    for (size_t i = 0; i < keys.size(); i++) {
        auto payloads = press(keys[i]);
        ASSERT_EQ(payloads.size(), 5u) << keys[i];
        EXPECT_EQ(payloads[0][0], i) << keys[i];
    }
    // '/' and ':' are the neighbours of '0' and '9'; 0x130 would pass for '0' if the key were cut
    // to one byte.
    for (int key : {int('A'), int('a'), int('D'), int(' '), 0, int('/'), int(':'), 0x130}) {
        EXPECT_EQ(rfc2833_create_event(key), nullptr) << key;
        EXPECT_EQ(rfc2833_event_code(key), -1) << key;
    }
}

}  // namespace
