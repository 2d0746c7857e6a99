// The display's screens against golden pictures: PNG files in
// tests/tests/data/screens/, in the form scripts/screenshot writes.
//
//   EXPECT_TRUE(golden::shows(devsim, "registered", root.path()));
//
// With PHONE_UPDATE_SCREENS=1 in the environment the pictures are written
// anew from what the display shows (once it has stayed the same for a
// moment) instead of being compared:
//
//   PHONE_UPDATE_SCREENS=1 ctest -R PhonectlEndToEnd
#pragma once

#include "harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace golden {

// A display frame: 160 x 128 pixels from the top, 3 bytes each (red,
// green, blue, six bits in the low bits of each byte).
constexpr int width = 160, height = 128;
constexpr size_t frame_bytes = size_t(width) * height * 3;

// The title bar carries the clock: comparisons start below it.
constexpr int below_title = 18;

// devsim's last display frame (empty when nothing was drawn yet).
std::vector<uint8_t> shown(harness::Devsim &devsim);

// The frame as a PNG file (8-bit RGB, every row unfiltered).
std::string png_of(const std::vector<uint8_t> &frame);
// The frame of such a PNG file, or nullopt (with the reason in `why`) when
// it is not one.
std::optional<std::vector<uint8_t>> frame_of(const std::string &png, std::string *why = nullptr);

// Tells the screen to write as a golden picture from others on the way.
using Recognise = std::function<bool(const std::vector<uint8_t> &frame)>;

// Waits until devsim shows the golden screen `name` from row `from_row`
// down. On a mismatch the last frame is written to `keep_dir`/`name`.png
// beside the golden file's path in the message. When writing the pictures
// anew, the first settled frame that `is_it` takes is written.
testing::AssertionResult shows(harness::Devsim &devsim, const std::string &name, const std::string &keep_dir,
                               int from_row = below_title,
                               std::chrono::milliseconds timeout = std::chrono::milliseconds(10000),
                               const Recognise &is_it = nullptr);

} // namespace golden
