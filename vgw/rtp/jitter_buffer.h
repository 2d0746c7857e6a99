// Adaptive jitter buffer: received RTP packets wait, ordered by sequence
// number in a ring of 64 slots, until the target delay is buffered; the
// target follows the measured interarrival jitter between a minimum and a
// maximum, and packets that waited too long come out marked late.
//
// The caller fills the input slot (jitter_buffer_input) and inserts it;
// inserting swaps the slot into the ring, so no packet data is copied.
#pragma once

#include <cstdint>

enum { JITTER_RING = 64 };

struct jitter_slot {
    bool valid;
    bool late;
    uint16_t seq;
    uint32_t timestamp;
    uint32_t arrival_ms;
    uint16_t length;
    uint16_t capacity;
    uint8_t *data;
};

struct jitter_buffer {
    int min_ms;
    int max_ms;
    int target_ms;
    bool resync;
    uint32_t last_arrival_ms;
    uint32_t last_timestamp;
    uint32_t v;  // jitter estimate in 1/16 of an 8000 Hz unit
    jitter_slot *ring[JITTER_RING];
    uint16_t head;
    uint16_t tail;
    jitter_slot *input;
    jitter_slot *output;  // the packet last handed out, or null
    bool played;          // a packet was handed out since the last flush
    uint16_t last_played; // its sequence number
    uint32_t (*clock)();  // milliseconds
    // The least the buffer held ahead of the playout time since
    // window_start (both in timestamp units), while playing.
    bool window_open;
    uint32_t window_start;
    int32_t window_least;
};

// The clock of the timers in milliseconds.
uint32_t jitter_buffer_now_ms();

// A buffer whose slots hold `slot_bytes` each, or null.
jitter_buffer *jitter_buffer_create(int min_ms, int max_ms, int slot_bytes);
// Fills `b` in place: 0, or -1 when a slot cannot be had (nothing kept).
int jitter_buffer_init(jitter_buffer *b, int min_ms, int max_ms, int slot_bytes);
void jitter_buffer_destroy(jitter_buffer *b);

// The slot the next packet is received into.
jitter_slot *jitter_buffer_input(jitter_buffer *b);
// Stores the filled input slot and takes a free one as the next input.
void jitter_buffer_insert_current(jitter_buffer *b);
// 1 with the packet to play now as b->output, 0 when nothing is to be
// played at `playout_timestamp`. The caller asks at the device's own pace
// (one call per 10 ms of playout time): a buffer that held more than its
// target for a whole second drops its oldest packet and hands out the
// next one at once, so a sender faster than the device does not pile up;
// one that runs empty fills to its target again.
int jitter_buffer_load(jitter_buffer *b, uint32_t playout_timestamp);
// Empties the ring and fills again before playing.
void jitter_buffer_flush(jitter_buffer *b);

// A ring of 256 buffers of one size with a read and a write index.
struct circular_buffer {
    int size;
    int read_index;
    int write_index;
    uint8_t *buffers[256];
};
circular_buffer *circular_buffer_create(int size);
void circular_buffer_destroy(circular_buffer *c);
