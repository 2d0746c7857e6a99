// RFC 2833 (RFC 4733) telephone-event payloads for one key press: five
// 4-byte payloads with the durations 160, 320, 480, 480 and 480 timestamp
// units, the last three with the end bit.
#pragma once

#include <cstdint>

struct rfc2833_event {
    uint8_t code;     // 0-9 for '0'-'9', 10 for '*', 11 for '#'
    int written;      // payloads written so far
    uint8_t volume;   // 7
};

enum { RFC2833_PAYLOAD_SIZE = 4, RFC2833_PAYLOADS = 5 };

// The event code of a key, -1 for a character without one.
int rfc2833_event_code(int key);
// A generator for `key`, or NULL for a character without an event code
// (or without memory).
rfc2833_event *rfc2833_create_event(int key);
// Writes the next payload (4 bytes) into `buffer`, sets *length to 4 and
// returns its duration; -1, writing nothing, once the five are written.
int rfc2833_fill_buffer(rfc2833_event *event, uint8_t *buffer, int *length);
int rfc2833_destroy(rfc2833_event *event);
