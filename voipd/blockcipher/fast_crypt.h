// Fast crypt: XTEA cut down to 8 cycles under one process-wide 128-bit key.
//
// A block is 8 bytes read as two 32-bit words, most significant byte first,
// and written back the same way. Buffers are ciphered in independent blocks
// (no chaining), so equal blocks give equal output. The cipher only
// obscures traffic for the peers that share the key; it is no protection.
#pragma once

#include <cstddef>
#include <cstdint>

// The key words a process starts with (k[0] first); the setting that
// replaces them must hold the same four words in voipd, vgw and the peer.
extern const uint32_t fast_crypt_default_key[4];

// Enciphers `length` bytes of `input` into `output` (which may be the same
// buffer). -1, touching nothing, when length is not a multiple of 8; else 0.
int fast_encrypt(const void *input, size_t length, void *output);
// The inverse, with the same rules.
int fast_decrypt(const void *input, size_t length, void *output);

// One 8-byte block under `key` for `cycles` cycles. Deciphering starts from
// the sum of 8 cycles whatever the count, so it inverts only 8 cycles.
void encipher_new(const void *input, void *output, const uint32_t key[4], unsigned cycles);
void decipher_new(const void *input, void *output, const uint32_t key[4], unsigned cycles);

// Replaces the process key; only a count of exactly 4 is taken, any other
// count leaves the key unchanged (-1). 0 when taken.
int set_crypto_key(const uint32_t *words, int count);
// Parses four words (C notation, separated by blanks, "," or ";") into
// `words`: 0, or -1 when the text does not hold exactly four numbers.
int parse_crypto_key(const char *text, uint32_t words[4]);
