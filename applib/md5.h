// MD5 message digest (RFC 1321): init/update/final and a one-shot form.
// A digest is 16 bytes; hexadecimal forms are up to the callers.
#pragma once

#include <cstdint>

struct md5_context {
    uint32_t state[4];   // A, B, C, D
    uint32_t count[2];   // message length in bits, low word first
    uint8_t buffer[64];  // partial block not yet transformed
};

void MD5Init(md5_context *ctx);
void MD5Update(md5_context *ctx, const void *data, uint32_t length);
// Writes the 16-byte digest and clears the context.
void MD5Final(uint8_t digest[16], md5_context *ctx);
// The digest of one buffer.
void MD5(const void *data, uint32_t length, uint8_t digest[16]);
