/*
 * Computes the digest values by streaming each text into one running MD5 context with ":" between
 * the parts, so no joined string is ever built. The hex H(A1) written by DigestCalcHA1 is the
 * first input of DigestCalcResponse, so it has to be computed first. No state is kept between
 * calls.
 */
#include "runtime/digest.h"

#include <cstring>
#include <strings.h>

#include "md5.h"

// A null text adds nothing, but the callers still feed the separators: a null realm hashes as
// "user::password".
static void feed(md5_context *ctx, const char *text)
{
    if (text)
        MD5Update(ctx, text, uint32_t(strlen(text)));
}

void CvtHex(const HASH bin, HASHHEX hex)
{
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < HASHLEN; ++i) {
        // High half first, so the byte 0x4f becomes "4f".
        hex[i * 2] = digits[bin[i] >> 4];
        hex[i * 2 + 1] = digits[bin[i] & 0xf];
    }
    hex[HASHHEXLEN] = 0;
}

void DigestCalcHA1(const char *alg, const char *user, const char *realm, const char *password,
                   const char *nonce, const char *cnonce, HASHHEX session_key)
{
    md5_context ctx;
    HASH ha1;
    MD5Init(&ctx);
    feed(&ctx, user);
    feed(&ctx, ":");
    feed(&ctx, realm);
    feed(&ctx, ":");
    feed(&ctx, password);
    MD5Final(ha1, &ctx);
    if (alg && strcasecmp(alg, "md5-sess") == 0) {
        // As RFC 2617's sample code: the binary H(A1), not its hex text.
        MD5Init(&ctx);
        MD5Update(&ctx, ha1, HASHLEN);
        feed(&ctx, ":");
        feed(&ctx, nonce);
        feed(&ctx, ":");
        feed(&ctx, cnonce);
        MD5Final(ha1, &ctx);
    }
    CvtHex(ha1, session_key);
}

void DigestCalcResponse(const HASHHEX ha1, const char *nonce, const char *nonce_count,
                        const char *cnonce, const char *qop, const char *method, const char *digest_uri,
                        const HASHHEX hentity, HASHHEX response)
{
    md5_context ctx;
    HASH ha2, resp;
    HASHHEX ha2_hex;
    MD5Init(&ctx);
    feed(&ctx, method);
    feed(&ctx, ":");
    feed(&ctx, digest_uri);
    if (qop && strcasecmp(qop, "auth-int") == 0) {
        feed(&ctx, ":");
        MD5Update(&ctx, hentity, HASHHEXLEN);
    }
    MD5Final(ha2, &ctx);
    CvtHex(ha2, ha2_hex);

    MD5Init(&ctx);
    MD5Update(&ctx, ha1, HASHHEXLEN);
    feed(&ctx, ":");
    feed(&ctx, nonce);
    feed(&ctx, ":");
    // A null or empty qop drops the count, the cnonce and the qop along with their colons, leaving
    // H(A1):nonce:H(A2) as the hashed text.
    if (qop && *qop) {
        feed(&ctx, nonce_count);
        feed(&ctx, ":");
        feed(&ctx, cnonce);
        feed(&ctx, ":");
        feed(&ctx, qop);
        feed(&ctx, ":");
    }
    MD5Update(&ctx, ha2_hex, HASHHEXLEN);
    MD5Final(resp, &ctx);
    CvtHex(resp, response);
}
