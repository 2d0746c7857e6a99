/*
 * Reorders incoming packets by 16-bit sequence number and releases them against a playout
 * timestamp, with a delay that follows the measured jitter. The caller fills the spare input slot
 * and inserts it, which swaps the slot into the ring instead of copying its payload; each load
 * then leaves the packet to play in the output pointer. The ring range from head to tail may
 * contain holes, marked by cleared valid flags. Inserting updates the jitter estimate and target
 * delay, which loading uses to decide when to start playing, what counts as late and when to shed
 * a packet. Circular buffers are only allocated and freed here.
 */
#include "jitter_buffer.h"

#include "clock.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

constexpr int late_margin_ms = 160;
constexpr int32_t lead_units = 32;        // 4 ms ahead of the playout time still plays
constexpr int32_t time_jump_units = 65536;
constexpr int32_t units_per_ms = 8;
constexpr int32_t backlog_window_units = 8000;  // one second of playout
constexpr int backlog_margin_ms = 40;

jitter_slot *new_slot(int bytes)
{
    auto *slot = static_cast<jitter_slot *>(calloc(1, sizeof(jitter_slot)));
    if (!slot)
        return nullptr;
    // At least one byte is requested, because malloc(0) may return null and would look like a
    // failed allocation.
    slot->data = static_cast<uint8_t *>(malloc(size_t(bytes > 0 ? bytes : 1)));
    if (!slot->data) {
        free(slot);
        return nullptr;
    }
    slot->capacity = uint16_t(bytes);
    return slot;
}

void free_slot(jitter_slot *slot)
{
    if (slot)
        free(slot->data);
    free(slot);
}

void free_slots(jitter_buffer *b)
{
    for (auto *&slot : b->ring) {
        free_slot(slot);
        slot = nullptr;
    }
    free_slot(b->input);
    b->input = nullptr;
}

jitter_slot *&slot_of(jitter_buffer *b, uint16_t seq) { return b->ring[seq % JITTER_RING]; }

// The slot previously at that position becomes the next input, so storing needs neither allocation
// nor copying.
void store_input(jitter_buffer *b, uint16_t seq) { std::swap(b->input, slot_of(b, seq)); }

// Compares the arrival gap with the timestamp gap, both in 1/8 ms units. The estimate v settles
// near 16 times the mean deviation, so v / 128 is in milliseconds: a steady deviation of 160 units
// brings v to about 2560, giving 20 ms. The target rises by 4 but falls by only 2, and stays put
// while jitter is from 10 below to 8 above it.
void adapt_target(jitter_buffer *b, const jitter_slot *slot)
{
    int64_t d = 8 * int64_t(int32_t(slot->arrival_ms - b->last_arrival_ms)) -
                int64_t(int32_t(slot->timestamp - b->last_timestamp));
    // Signed 32-bit differences keep the gaps right when either counter wraps.
    uint32_t abs_d = uint32_t(d < 0 ? -d : d);
    b->v += abs_d - ((b->v + 8) >> 4);
    int jitter_ms = int(b->v / 128);
    if (jitter_ms - b->target_ms < -10)
        b->target_ms = b->target_ms - 2 < b->min_ms ? b->min_ms : b->target_ms - 2;
    else if (jitter_ms - b->target_ms > 8)
        b->target_ms = b->target_ms + 4 > b->max_ms ? b->max_ms : b->target_ms + 4;
}

void skip_played(jitter_buffer *b)
{
    while (b->head != b->tail && !slot_of(b, b->head)->valid)
        b->head++;
}

// The slot stays valid in the ring while it is the output; the next load clears it. With a target
// of 60 ms, a packet held for more than 220 ms is marked late but still handed out.
int hand_out(jitter_buffer *b)
{
    jitter_slot *slot = slot_of(b, b->head);
    b->output = slot;
    b->played = true;
    b->last_played = slot->seq;
    if (int(b->clock() - slot->arrival_ms) > b->target_ms + late_margin_ms)
        slot->late = true;
    return 1;
}

// Whether the buffer held more than its target (and a margin) ahead of the
// playout time all through the last second: then its delay has grown
// beyond what the jitter asks for.
bool backlog(jitter_buffer *b, uint32_t playout_timestamp)
{
    int32_t level = int32_t(slot_of(b, b->tail)->timestamp - playout_timestamp);
    if (!b->window_open) {
        b->window_open = true;
        b->window_start = playout_timestamp;
        b->window_least = level;
        return false;
    }
    if (level < b->window_least)
        b->window_least = level;
    if (int32_t(playout_timestamp - b->window_start) < backlog_window_units)
        return false;
    // Closing the window makes the next call start a new one, so at most one packet is dropped per
    // second of playout.
    b->window_open = false;
    // With a target of 60 ms the least level must exceed (60 + 40) * 8 = 800 units, or 100 ms.
    return b->window_least > (b->target_ms + backlog_margin_ms) * units_per_ms;
}

// Drops the head packet unless it is the only one: the next valid one
// (at the latest the tail) becomes the head.
void drop_head(jitter_buffer *b)
{
    if (b->head == b->tail)
        return;
    slot_of(b, b->head)->valid = false;
    skip_played(b);
}

// Filling: plays once the target is buffered or the oldest waited as long.
int load_filling(jitter_buffer *b)
{
    const jitter_slot *head = slot_of(b, b->head), *tail = slot_of(b, b->tail);
    int span_ms = int(int32_t(tail->timestamp - head->timestamp) / 8);
    int waited_ms = int(b->clock() - head->arrival_ms);
    // With a target of 60 ms and packets 20 ms apart, the fourth packet gives a span of 60 and
    // starts playout; a lone packet starts after waiting 60 ms.
    if (span_ms < b->target_ms && waited_ms < b->target_ms)
        return 0;
    b->resync = false;
    return hand_out(b);
}

}  // namespace

uint32_t jitter_buffer_now_ms() { return uint32_t(app_clock_ms()); }

int jitter_buffer_init(jitter_buffer *b, int min_ms, int max_ms, int slot_bytes)
{
    // Zeroing first leaves unfilled ring entries null, so free_slots can clean up after a partial
    // failure.
    memset(b, 0, sizeof *b);
    b->min_ms = min_ms;
    b->max_ms = max_ms;
    b->target_ms = min_ms < 61 ? 60 : min_ms * 3 / 2;
    // Seeds the estimate so that v / 128 equals the starting target.
    b->v = uint32_t(b->target_ms) * 128;
    b->resync = true;
    b->clock = jitter_buffer_now_ms;
    for (auto *&slot : b->ring) {
        if (!(slot = new_slot(slot_bytes))) {
            free_slots(b);
            return -1;
        }
    }
    if (!(b->input = new_slot(slot_bytes))) {
        free_slots(b);
        return -1;
    }
    b->input->valid = true;
    return 0;
}

jitter_buffer *jitter_buffer_create(int min_ms, int max_ms, int slot_bytes)
{
    auto *b = static_cast<jitter_buffer *>(malloc(sizeof(jitter_buffer)));
    if (!b)
        return nullptr;
    if (jitter_buffer_init(b, min_ms, max_ms, slot_bytes) < 0) {
        free(b);
        return nullptr;
    }
    return b;
}

void jitter_buffer_destroy(jitter_buffer *b)
{
    if (!b)
        return;
    free_slots(b);
    free(b);
}

// Fetch this again after each insert, since storing a packet replaces the input slot.
jitter_slot *jitter_buffer_input(jitter_buffer *b) { return b->input; }

void jitter_buffer_insert_current(jitter_buffer *b)
{
    jitter_slot *in = b->input;
    in->arrival_ms = b->clock();
    uint16_t s = in->seq;
    uint32_t arrival = in->arrival_ms, timestamp = in->timestamp;
    // A packet at or just before one already played comes too late:
    // playing it would go back in time.
    if (b->played && uint16_t(b->last_played - s) < JITTER_RING)
        return;
    // Head equal to tail with an invalid slot means empty; the first packet then sets both ends
    // and leaves the target alone.
    if (b->head == b->tail && !slot_of(b, b->head)->valid) {
        store_input(b, s);
        b->head = b->tail = s;
    } else {
        jitter_slot *stored = in;
        if (int16_t(s - b->head) < 0) {
            if (uint16_t(b->tail - s) >= JITTER_RING)
                return;
            store_input(b, s);
            b->head = s;
        } else if (int16_t(s - b->tail) <= 0) {
            store_input(b, s);
        } else {
            if (uint16_t(s - b->head) >= JITTER_RING) {
                // A packet too far ahead for the ring empties it and is itself discarded.
                jitter_buffer_flush(b);
                return;
            }
            store_input(b, s);
            b->tail = s;
        }
        adapt_target(b, stored);
    }
    b->last_arrival_ms = arrival;
    b->last_timestamp = timestamp;
    // The slot swapped out may carry a cleared valid flag or an old late mark, so both are reset
    // for the next packet.
    b->input->valid = true;
    b->input->late = false;
}

int jitter_buffer_load(jitter_buffer *b, uint32_t playout_timestamp)
{
    if (b->output) {
        b->output->valid = false;
        b->output = nullptr;
    }
    // The tail is cleared only after it has played or by a flush, so an invalid tail means nothing
    // is left.
    if (!slot_of(b, b->tail)->valid) {
        b->resync = true;
        return 0;
    }
    skip_played(b);
    const jitter_slot *head = slot_of(b, b->head);
    if (!head->valid) {
        b->resync = true;
        return 0;
    }
    if (b->resync) {
        b->window_open = false;
        return load_filling(b);
    }
    int32_t ahead = int32_t(head->timestamp - playout_timestamp);
    // A gap of over 65536 units, about 8.2 seconds, either way is taken as a timestamp jump, and
    // the buffer fills again.
    if (ahead > time_jump_units || ahead < -time_jump_units) {
        b->resync = true;
        b->window_open = false;
        return load_filling(b);
    }
    if (ahead > lead_units)
        return 0;
    // The drop comes before the hand-out, so the following packet plays in this same call and the
    // delay shrinks.
    if (backlog(b, playout_timestamp))
        drop_head(b);
    return hand_out(b);
}

// Keeps the target delay and jitter estimate, so refilling starts from what was already learned.
void jitter_buffer_flush(jitter_buffer *b)
{
    b->head = b->tail = 0;
    for (auto *slot : b->ring)
        slot->valid = false;
    b->output = nullptr;
    b->played = false;
    b->resync = true;
    b->window_open = false;
}

circular_buffer *circular_buffer_create(int size)
{
    if (size <= 0)
        return nullptr;
    // Zeroed pointers let circular_buffer_destroy release a partly built object.
    auto *c = static_cast<circular_buffer *>(calloc(1, sizeof(circular_buffer)));
    if (!c)
        return nullptr;
    c->size = size;
    for (auto *&buffer : c->buffers) {
        if (!(buffer = static_cast<uint8_t *>(malloc(size_t(size))))) {
            circular_buffer_destroy(c);
            return nullptr;
        }
    }
    return c;
}

void circular_buffer_destroy(circular_buffer *c)
{
    if (!c)
        return;
    for (auto *buffer : c->buffers)
        free(buffer);
    free(c);
}
