/*
 * rc4_setup shuffles the table under the key and must run before rc4_crypt, which carries x, y and
 * the table from call to call, so data split over several calls gets the same key stream as in
 * one.
 */
#include "rc4.h"

void rc4_setup(rc4_state *state, const unsigned char *key, size_t length)
{
    state->x = 0;
    state->y = 0;
    for (uint32_t i = 0; i < 256; i++)
        state->m[i] = i;
    uint32_t j = 0;
    size_t n = 0;
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t a = state->m[i];
        j = (j + a + key[n]) & 255;
        state->m[i] = state->m[j];
        state->m[j] = a;
        // A 3-byte key is read as bytes 0, 1, 2, 0 and so on.
        if (++n >= length)
            n = 0;
    }
}

void rc4_crypt(rc4_state *state, unsigned char *buffer, size_t length)
{
    uint32_t x = uint32_t(state->x), y = uint32_t(state->y);
    uint32_t *m = state->m;
    for (size_t i = 0; i < length; i++) {
        x = (x + 1) & 255;
        uint32_t a = m[x];
        y = (y + a) & 255;
        uint32_t b = m[y];
        m[x] = b;
        m[y] = a;
        buffer[i] ^= uint8_t(m[(a + b) & 255]);
    }
    state->x = int32_t(x);
    state->y = int32_t(y);
}
