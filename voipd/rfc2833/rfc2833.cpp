/*
 * Produces the payloads of one key press, one for each call. The event's written counter is the
 * only state that moves: it picks the duration, decides on the end bit and stops the sequence. A
 * caller creates an event, fills buffers until -1 and then destroys it.
 */
#include "rfc2833.h"

#include <cstdlib>

namespace {

constexpr uint16_t durations[RFC2833_PAYLOADS] = {160, 320, 480, 480, 480};
constexpr int first_with_end_bit = 2;

}  // namespace

int rfc2833_event_code(int key)
{
    if (key >= '0' && key <= '9')
        return key - '0';
    if (key == '*')
        return 10;
    if (key == '#')
        return 11;
    return -1;
}

rfc2833_event *rfc2833_create_event(int key)
{
    int code = rfc2833_event_code(key);
    if (code < 0)
        return nullptr;
    auto *event = static_cast<rfc2833_event *>(calloc(1, sizeof(rfc2833_event)));
    if (!event)
        return nullptr;
    event->code = uint8_t(code);
    event->volume = 7;
    return event;
}

int rfc2833_fill_buffer(rfc2833_event *event, uint8_t *buffer, int *length)
{
    if (!event || event->written >= RFC2833_PAYLOADS)
        return -1;
    uint16_t duration = durations[event->written];
    buffer[0] = event->code;
    // Volume 7 gives 0x07 for payloads 0 and 1, and 0x87 from payload 2 on.
    buffer[1] = uint8_t((event->written >= first_with_end_bit ? 0x80 : 0) | (event->volume & 0x3f));
    buffer[2] = uint8_t(duration >> 8);
    buffer[3] = uint8_t(duration);
    if (length)
        *length = RFC2833_PAYLOAD_SIZE;
    event->written++;
    return duration;
}

int rfc2833_destroy(rfc2833_event *event)
{
    free(event);
    return 0;
}
