// Digest access authentication values (RFC 2617) for SIP: H(A1), with the
// "md5-sess" variant, and the request-digest, with "auth-int". Texts in,
// 32 lowercase hexadecimal characters and a NUL out.
#pragma once

#include <cstdint>

constexpr int HASHLEN = 16;
constexpr int HASHHEXLEN = 32;
using HASH = uint8_t[HASHLEN];
using HASHHEX = char[HASHHEXLEN + 1];

void CvtHex(const HASH bin, HASHHEX hex);
void DigestCalcHA1(const char *alg, const char *user, const char *realm, const char *password,
                   const char *nonce, const char *cnonce, HASHHEX session_key);
void DigestCalcResponse(const HASHHEX ha1, const char *nonce, const char *nonce_count,
                        const char *cnonce, const char *qop, const char *method, const char *digest_uri,
                        const HASHHEX hentity, HASHHEX response);
