// The relay protocol's messages: SOCKS 5 (RFC 1928) with user/password
// authentication (RFC 1929) or the ZOQ method, the UDP header, and the
// 10-byte keepalives. Builders write into a caller's buffer and return the
// length written, or -1 when the fields do not fit; all multi-byte fields
// in network byte order. Addresses and ports are taken in network order.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint8_t RELAY_VERSION = 5;
constexpr uint8_t RELAY_METHOD_NONE = 0;
constexpr uint8_t RELAY_METHOD_USER = 2;
constexpr uint8_t RELAY_METHOD_ZOQ = 0xDB;
constexpr uint8_t RELAY_CMD_CONNECT = 1;
constexpr uint8_t RELAY_CMD_BIND = 2;
constexpr uint8_t RELAY_CMD_UDP = 3;
constexpr size_t RELAY_HEADER_LEN = 10;
constexpr size_t RELAY_ZOQ_EXTRA = 22;  // version, lengths, nonce, digest

// 5, 1, 2; with `scramble` 5, 2, 0xDB, 2.
int relay_greeting(bool scramble, unsigned char *out, size_t cap);
// 1, user length, user, password length, password; -1 for a text over 255.
int relay_user_auth(const char *user, const char *password, unsigned char *out, size_t cap);
// MD5 of the user, the four nonce bytes (network order) and the password.
void relay_zoq_digest(const char *user, uint32_t nonce, const char *password, unsigned char digest[16]);
// 1, user length, user, nonce, digest (user length + 22 bytes).
int relay_zoq_auth(const char *user, const char *password, uint32_t nonce, unsigned char *out, size_t cap);
// The key byte of a nonce: its low-order byte, the last on the wire.
inline uint8_t relay_zoq_key(uint32_t nonce) { return uint8_t(nonce); }
// 5, command, 0, 1, address, port.
int relay_request(uint8_t command, uint32_t addr, uint16_t port, unsigned char *out, size_t cap);

// The request and the reply share one 10-byte layout.
struct relay_reply {
    uint8_t version;
    uint8_t code;   // reply code; the command in a request
    uint8_t atyp;
    uint32_t addr;  // network order
    uint16_t port;  // network order
};
bool relay_parse_reply(const unsigned char *in, size_t len, relay_reply *out);

// 0, 0, 0, 1, address, port: in front of every UDP payload.
int relay_datagram_header(uint32_t addr, uint16_t port, unsigned char *out, size_t cap);

// 0xDB, 0 (keepalive) or 1 (acknowledgement), 0, 1, six zero bytes.
int relay_keepalive_msg(bool ack, unsigned char *out, size_t cap);
// What a record starting with 0xDB is.
enum class relay_record { keepalive, ack, other };
relay_record relay_record_kind(const unsigned char *in, size_t len);

// XORs `len` bytes with the key byte (ZOQ payloads and stream data).
void relay_xor(unsigned char *buf, size_t len, uint8_t key);
