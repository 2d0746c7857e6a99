/*
 * Builds and parses the relay's messages in buffers the caller owns, without touching a socket or
 * keeping state between calls. Each builder compares the whole message length with the capacity
 * before its first write, so a -1 leaves the buffer as it was. Addresses and ports are copied as
 * raw bytes because they arrive in network order, while the nonce is a number that shifts spell
 * out, high byte first.
 */
#include "relay_wire.h"

#include <cstring>

#include "md5.h"

namespace {

// Gives back the length itself, so a caller can test it and return it; a message that fills the
// buffer exactly still fits.
int fits(size_t need, size_t cap) { return need <= cap ? int(need) : -1; }

void put_addr(unsigned char *p, uint32_t addr, uint16_t port)
{
    memcpy(p, &addr, 4);
    memcpy(p + 4, &port, 2);
}

} // namespace

int relay_greeting(bool scramble, unsigned char *out, size_t cap)
{
    // The second byte counts the methods after it and must change with the table: one here, two in
    // zoq.
    static const unsigned char plain[] = {RELAY_VERSION, 1, RELAY_METHOD_USER};
    static const unsigned char zoq[] = {RELAY_VERSION, 2, RELAY_METHOD_ZOQ, RELAY_METHOD_USER};
    const unsigned char *g = scramble ? zoq : plain;
    int n = fits(scramble ? sizeof zoq : sizeof plain, cap);
    if (n > 0)
        memcpy(out, g, size_t(n));
    return n;
}

int relay_user_auth(const char *user, const char *password, unsigned char *out, size_t cap)
{
    size_t ul = strlen(user), pl = strlen(password);
    // Each length travels in a single byte, hence the 255 limit. "ab" with "xyz" needs 3 + 2 + 3 =
    // 8 bytes.
    if (ul > 255 || pl > 255 || fits(3 + ul + pl, cap) < 0)
        return -1;
    out[0] = 1;
    out[1] = uint8_t(ul);
    memcpy(out + 2, user, ul);
    out[2 + ul] = uint8_t(pl);
    memcpy(out + 3 + ul, password, pl);
    return int(3 + ul + pl);
}

void relay_zoq_digest(const char *user, uint32_t nonce, const char *password, unsigned char digest[16])
{
    // Must be the same four bytes that relay_zoq_auth puts on the wire, or the two ends would hash
    // different input.
    unsigned char n[4] = {uint8_t(nonce >> 24), uint8_t(nonce >> 16), uint8_t(nonce >> 8), uint8_t(nonce)};
    md5_context ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, user, uint32_t(strlen(user)));
    MD5Update(&ctx, n, 4);
    MD5Update(&ctx, password, uint32_t(strlen(password)));
    MD5Final(digest, &ctx);
}

int relay_zoq_auth(const char *user, const char *password, uint32_t nonce, unsigned char *out, size_t cap)
{
    size_t ul = strlen(user);
    if (ul > 255 || strlen(password) > 255 || fits(ul + RELAY_ZOQ_EXTRA, cap) < 0)
        return -1;
    out[0] = 1;
    out[1] = uint8_t(ul);
    memcpy(out + 2, user, ul);
    // For a five-letter user the nonce starts at offset 7 and the digest at 11.
    unsigned char *n = out + 2 + ul;
    n[0] = uint8_t(nonce >> 24);
    n[1] = uint8_t(nonce >> 16);
    n[2] = uint8_t(nonce >> 8);
    n[3] = uint8_t(nonce);
    relay_zoq_digest(user, nonce, password, n + 4);
    return int(ul + RELAY_ZOQ_EXTRA);
}

int relay_request(uint8_t command, uint32_t addr, uint16_t port, unsigned char *out, size_t cap)
{
    if (fits(RELAY_HEADER_LEN, cap) < 0)
        return -1;
    out[0] = RELAY_VERSION;
    out[1] = command;
    out[2] = 0;
    // Address type 1 is IPv4, which fixes the length at 4 + 4 + 2 = 10.
    out[3] = 1;
    put_addr(out + 4, addr, port);
    return int(RELAY_HEADER_LEN);
}

bool relay_parse_reply(const unsigned char *in, size_t len, relay_reply *out)
{
    // A short input leaves *out untouched; bytes after the tenth are ignored. The fields are only
    // copied, so judging version and code is up to the caller.
    if (len < RELAY_HEADER_LEN)
        return false;
    out->version = in[0];
    out->code = in[1];
    out->atyp = in[3];
    memcpy(&out->addr, in + 4, 4);
    memcpy(&out->port, in + 8, 2);
    return true;
}

int relay_datagram_header(uint32_t addr, uint16_t port, unsigned char *out, size_t cap)
{
    if (fits(RELAY_HEADER_LEN, cap) < 0)
        return -1;
    out[0] = out[1] = out[2] = 0;
    out[3] = 1;
    put_addr(out + 4, addr, port);
    return int(RELAY_HEADER_LEN);
}

int relay_keepalive_msg(bool ack, unsigned char *out, size_t cap)
{
    if (fits(RELAY_HEADER_LEN, cap) < 0)
        return -1;
    memset(out, 0, RELAY_HEADER_LEN);
    // A datagram header starts with 0, so this first byte is what tells the two kinds of record
    // apart.
    out[0] = 0xDB;
    out[1] = ack ? 1 : 0;
    out[3] = 1;
    return int(RELAY_HEADER_LEN);
}

relay_record relay_record_kind(const unsigned char *in, size_t len)
{
    if (len < 2 || in[0] != 0xDB)
        return relay_record::other;
    return in[1] == 0 ? relay_record::keepalive : in[1] == 1 ? relay_record::ack : relay_record::other;
}

// XOR with the same key undoes itself, so one function serves both directions, and data may be
// handled in pieces of any size.
void relay_xor(unsigned char *buf, size_t len, uint8_t key)
{
    for (size_t i = 0; i < len; i++)
        buf[i] ^= key;
}
