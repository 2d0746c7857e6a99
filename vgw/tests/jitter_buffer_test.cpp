// The jitter buffer on a clock of the test's own.
#include "jitter_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

uint32_t now_ms = 100000;
uint32_t test_clock() { return now_ms; }

class JitterBuffer : public ::testing::Test {
protected:
    void SetUp() override
    {
        now_ms = 100000;
        b = jitter_buffer_create(30, 250, 1000);
        ASSERT_NE(b, nullptr);
        b->clock = test_clock;
    }
    void TearDown() override { jitter_buffer_destroy(b); }
    void insert(uint16_t seq, uint32_t ts)
    {
        jitter_slot *in = jitter_buffer_input(b);
        ASSERT_TRUE(in->valid);
        in->seq = seq;
        in->timestamp = ts;
        in->length = 2;
        in->data[0] = uint8_t(seq >> 8);
        in->data[1] = uint8_t(seq);
        jitter_buffer_insert_current(b);
    }
    // The sequence number loaded at `playout`, -1 for none.
    int load(uint32_t playout)
    {
        if (!jitter_buffer_load(b, playout))
            return -1;
        return b->output->data[0] << 8 | b->output->data[1];
    }
    jitter_buffer *b = nullptr;
};

TEST_F(JitterBuffer, FillsToTheTargetThenPlaysInOrder)
{
    EXPECT_EQ(b->target_ms, 60);
    EXPECT_EQ(load(0), -1) << "empty";
    // Arrival order 1 3 2 4, 20 ms of audio each, no wait yet.
    for (uint16_t seq : {1, 3, 2, 4})
        insert(seq, seq * 160u);
    EXPECT_EQ(load(160), 1) << "60 ms buffered (1 to 4)";
    for (int seq = 2; seq <= 4; seq++)
        EXPECT_EQ(load(seq * 160u), seq);
    insert(3, 3 * 160u);
    insert(2, 2 * 160u);
    EXPECT_EQ(load(5 * 160u), -1) << "packets already played come too late";
    EXPECT_EQ(load(5 * 160u), -1) << "ran empty";
    insert(4, 4 * 160u);
    now_ms += 100;
    EXPECT_EQ(load(5 * 160u), -1) << "also into an empty buffer";
    EXPECT_TRUE(b->resync);
    // The oldest packet waiting as long as the target also starts playout.
    insert(5, 800);
    EXPECT_EQ(load(800), -1);
    now_ms += 60;
    EXPECT_EQ(load(800), 5);
}

TEST_F(JitterBuffer, PlayoutTimeGatesAndJumps)
{
    for (uint16_t seq = 1; seq <= 4; seq++)
        insert(seq, seq * 160u);
    EXPECT_EQ(load(160), 1);
    EXPECT_EQ(load(320 - 33), -1) << "more than 4 ms ahead";
    EXPECT_EQ(load(320 - 32), 2);
    EXPECT_EQ(load(480 + 70000), -1) << "a jump in time fills again: 20 ms buffered, none waited";
    now_ms += 60;
    EXPECT_EQ(load(480 + 70000), 3) << "the oldest waited the target";
}

TEST_F(JitterBuffer, RingBounds)
{
    // Timestamps that grow with the sequence numbers across their wrap.
    auto stamp = [](uint16_t seq) { return uint32_t(uint16_t(seq + 1000)) * 160; };
    struct Case {
        const char *what;
        std::vector<uint16_t> seqs;
        std::vector<int> played;  // loads at each packet's own timestamp after 60 ms
    } cases[] = {
        {"63 ahead of the head is stored", {100, 163}, {100, 163}},
        {"64 ahead of the head resets and is lost", {100, 164, 165}, {165}},
        {"70 ahead resets, the next starts again", {100, 170, 171}, {171}},
        {"older than the head, within 64 of the tail", {100, 101, 90}, {90, 100, 101}},
        {"64 behind the tail is dropped", {100, 101, 37}, {100, 101}},
        {"a wrap of the numbers", {65534, 65535, 0, 1}, {65534, 65535, 0, 1}},
    };
    for (const auto &c : cases) {
        jitter_buffer_flush(b);
        for (uint16_t seq : c.seqs)
            insert(seq, stamp(seq));
        now_ms += 1000;
        // Every packet is due: the playout time is past the newest.
        std::vector<int> played;
        for (int seq; (seq = load(stamp(65535) + 160 * 200)) >= 0 && played.size() < 8;)
            played.push_back(seq);
        EXPECT_EQ(played, c.played) << c.what;
    }
}

TEST_F(JitterBuffer, TargetFollowsJitterAndLatePacketsAreMarked)
{
    // Steady arrival: the estimate decays, then the target falls 2 ms a packet.
    uint32_t ts = 0;
    uint16_t seq = 0;
    std::vector<int> targets;
    for (int i = 0; i < 200; i++, seq++, ts += 160) {
        now_ms += 20;
        insert(seq, ts);
        jitter_buffer_load(b, ts);
        targets.push_back(b->target_ms);
    }
    EXPECT_EQ(targets.front(), 60);
    EXPECT_EQ(targets.back(), 30) << "down to the minimum";
    for (size_t i = 1; i < targets.size(); i++)
        EXPECT_TRUE(targets[i] == targets[i - 1] || targets[i] == targets[i - 1] - 2) << i;

    // Packets in bursts of two, 1 ms and then 159 ms apart (a mean |D| of
    // 79 ms), raise it in 4 ms steps.
    targets.clear();
    for (int i = 0; i < 100; i++, seq++, ts += 160) {
        now_ms += i % 2 ? 159 : 1;
        insert(seq, ts);
        jitter_buffer_load(b, ts);
        targets.push_back(b->target_ms);
    }
    EXPECT_GT(b->target_ms, 60);
    for (size_t i = 1; i < targets.size(); i++)
        EXPECT_TRUE(targets[i] == targets[i - 1] || targets[i] == targets[i - 1] + 4) << i;
    // Seconds between packets: not above the maximum.
    for (int i = 0; i < 100; i++, seq++, ts += 160) {
        now_ms += i % 2 ? 1000 : 1;
        insert(seq, ts);
        jitter_buffer_load(b, ts);
    }
    EXPECT_EQ(b->target_ms, 250);

    // A packet that waited more than target + 160 ms comes out late.
    jitter_buffer_flush(b);
    insert(seq, ts);
    now_ms += uint32_t(b->target_ms + 161);
    ASSERT_EQ(jitter_buffer_load(b, ts), 1);
    EXPECT_TRUE(b->output->late);
    insert(seq + 1, ts + 160);
    ASSERT_EQ(jitter_buffer_load(b, ts + 160), 1);
    EXPECT_FALSE(b->output->late);
}

// Played as a device does: a load every 10 ms of playout time, the playout
// time following each packet played, one packet arriving every 20 ms. A
// buffer that holds more than its target for a whole second drops its
// oldest packet and plays the next at once; one at its target drops none.
TEST_F(JitterBuffer, ABacklogBeyondTheTargetIsCutOnePacketASecond)
{
    struct Case {
        int backlog;  // packets buffered before playout starts
        int least, most;  // dropped in 3 s
    } cases[] = {{3, 0, 0}, {25, 2, 3}};
    for (const auto &c : cases) {
        jitter_buffer_flush(b);
        uint16_t next = 0;
        for (; next < c.backlog; next++)
            insert(next, next * 160u);
        now_ms += 60;
        uint32_t playout = 0;
        std::vector<int> played;
        for (int step = 0; step < 300; step++) {
            now_ms += 10;
            if (step % 2 == 0) {
                insert(next, next * 160u);
                next++;
            }
            playout += 80;
            int seq = load(playout);
            if (seq >= 0) {
                played.push_back(seq);
                playout = b->output->timestamp;
            }
        }
        int gaps = 0;
        for (size_t i = 1; i < played.size(); i++) {
            EXPECT_GT(played[i], played[i - 1]) << c.backlog;
            gaps += played[i] - played[i - 1] - 1;
        }
        EXPECT_EQ(played.front(), 0) << c.backlog;
        EXPECT_GE(gaps, c.least) << c.backlog;
        EXPECT_LE(gaps, c.most) << c.backlog;
    }
}

TEST(JitterBufferCreate, ParametersAndRing)
{
    struct Case {
        int min, max, target;
    } cases[] = {{30, 250, 60}, {60, 250, 60}, {61, 250, 91}, {100, 300, 150}};
    for (const auto &c : cases) {
        jitter_buffer *b = jitter_buffer_create(c.min, c.max, 1000);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->target_ms, c.target);
        EXPECT_EQ(b->v, uint32_t(c.target) * 128);
        EXPECT_TRUE(b->resync);
        EXPECT_EQ(b->input->capacity, 1000);
        jitter_buffer_destroy(b);
    }
    EXPECT_EQ(circular_buffer_create(0), nullptr);
    circular_buffer *c = circular_buffer_create(160);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->read_index, 0);
    EXPECT_EQ(c->write_index, 0);
    memset(c->buffers[255], 1, 160);
    circular_buffer_destroy(c);
}

}  // namespace
