// G.711 against Python's audioop (every linear value, every code) and the
// law-to-law tables.
#include "g711.h"
#include "peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

using vgwtest::bytes;

namespace {

// Samples are 16-bit, low byte first and ascending, so value v sits at sample index v + 32768; the
// comparison loop relies on that.
bytes all_linear_values()
{
    bytes pcm;
    for (int v = -32768; v <= 32767; v++) {
        pcm.push_back(uint8_t(v & 0xff));
        pcm.push_back(uint8_t((v >> 8) & 0xff));
    }
    return pcm;
}

bytes all_codes()
{
    bytes codes(256);
    for (int i = 0; i < 256; i++)
        codes[size_t(i)] = uint8_t(i);
    return codes;
}

int sample(const bytes &pcm, int i)
{
    // The shift binds before the or, and the cast restores the sign: bytes 0x00 0x80 give 0x8000,
    // which is -32768.
    return int16_t(pcm[size_t(2 * i)] | pcm[size_t(2 * i + 1)] << 8);
}

std::map<int, int> read_table(const std::string &name)
{
    std::ifstream in(std::string(PHONE_SOURCE_DIR) + "/vgw/tests/data/" + name);
    std::map<int, int> table;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        int from, to;
        // Both columns are hexadecimal; std::hex stays set on the stream for the second read.
        fields >> std::hex >> from >> to;
        table[from] = to;
    }
    return table;
}

} // namespace

TEST(G711, LinearToCodesMatchesAudioopForEveryValue)
{
    bytes pcm = all_linear_values();
    bytes ulaw = vgwtest::audioop("lin2ulaw", pcm);
    bytes alaw = vgwtest::audioop("lin2alaw", pcm);
    // A short answer from audioop has to stop the test here, because the loop indexes both results
    // up to 65535.
    ASSERT_EQ(ulaw.size(), 65536u);
    ASSERT_EQ(alaw.size(), 65536u);
    int wrong_u = 0, wrong_a = 0;
    for (int i = 0; i < 65536; i++) {
        int v = i - 32768;
        wrong_u += linear2ulaw(v) != ulaw[size_t(i)];
        wrong_a += linear2alaw(v) != alaw[size_t(i)];
        if (linear2ulaw(v) != ulaw[size_t(i)] || linear2alaw(v) != alaw[size_t(i)])
            ADD_FAILURE_AT(__FILE__, __LINE__) << "value " << v;
        // Gives up once six mismatches are counted, so a wrong conversion does not print thousands
        // of failures. A value wrong in both laws counts twice.
        if (wrong_u + wrong_a > 5)
            break;
    }
    EXPECT_EQ(wrong_u, 0);
    EXPECT_EQ(wrong_a, 0);
}

TEST(G711, CodesToLinearMatchesAudioopForEveryCode)
{
    bytes codes = all_codes();
    bytes from_u = vgwtest::audioop("ulaw2lin", codes);
    bytes from_a = vgwtest::audioop("alaw2lin", codes);
    // Each code gives two bytes: the last sample, 255, is read from bytes 510 and 511.
    ASSERT_EQ(from_u.size(), 512u);
    ASSERT_EQ(from_a.size(), 512u);
    for (int c = 0; c < 256; c++) {
        EXPECT_EQ(ulaw2linear(uint8_t(c)), sample(from_u, c)) << "u-law " << c;
        EXPECT_EQ(alaw2linear(uint8_t(c)), sample(from_a, c)) << "A-law " << c;
    }
}

TEST(G711, LawToLawFollowsTheTables)
{
    struct {
        const char *file;
        uint8_t (*convert)(uint8_t);
        int (*from)(uint8_t);
        int (*to)(uint8_t);
    } cases[] = {
        {"g711_alaw_to_ulaw.txt", alaw2ulaw, alaw2linear, ulaw2linear},
        {"g711_ulaw_to_alaw.txt", ulaw2alaw, ulaw2linear, alaw2linear},
    };
    for (const auto &c : cases) {
        std::map<int, int> table = read_table(c.file);
        // The map is keyed by source code, so a repeated code overwrites its earlier row and
        // leaves fewer than 256.
        ASSERT_EQ(table.size(), 256u) << c.file;
        for (auto [from, to] : table)
            EXPECT_EQ(c.convert(uint8_t(from)), to) << c.file << " code " << from;
        // The conversion keeps the order of the levels and stays within one
        // step of the target law: never more than 1/8 of the level away
        // above the smallest steps.
        std::vector<int> order(256);
        for (int i = 0; i < 256; i++)
            order[size_t(i)] = i;
        // Sorts by decoded level, since code numbers do not rise with the level. Distinct codes
        // may share a level, as u-law 0x7f and 0xff both decode to 0; their order is then
        // arbitrary, which is why the check below skips equal levels.
        std::sort(order.begin(), order.end(), [&](int a, int b) { return c.from(uint8_t(a)) < c.from(uint8_t(b)); });
        for (size_t i = 1; i < order.size(); i++) {
            uint8_t lower = uint8_t(order[i - 1]), higher = uint8_t(order[i]);
            if (c.from(lower) != c.from(higher)) {
                EXPECT_LE(c.to(c.convert(lower)), c.to(c.convert(higher))) << c.file;
            }
        }
        for (int code = 0; code < 256; code++) {
            int level = c.from(uint8_t(code)), got = c.to(c.convert(uint8_t(code)));
            // The floor of 16 governs levels below 136 in magnitude; a level of 8000 may be off by
            // 1000.
            EXPECT_LE(std::abs(got - level), std::max(16, std::abs(level) / 8)) << c.file << " code " << code;
        }
    }
}
