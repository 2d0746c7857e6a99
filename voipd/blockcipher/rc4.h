// The RC4 stream cipher. A state belongs to its caller, usually a local
// record keyed for one datagram. RC4 only obscures traffic here; it is no
// protection.
#pragma once

#include <cstddef>
#include <cstdint>

struct rc4_state {
    int32_t x;
    int32_t y;
    uint32_t m[256];
};

// The key schedule from `length` bytes of `key`. A length of 0 reads only
// the key's first byte (the terminator of an empty text), so an empty key
// acts as the one-byte key 0.
void rc4_setup(rc4_state *state, const unsigned char *key, size_t length);
// XORs `length` bytes of `buffer` in place with the key stream and advances
// the state: the same call enciphers and deciphers.
void rc4_crypt(rc4_state *state, unsigned char *buffer, size_t length);
