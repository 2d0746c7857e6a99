// The STUN codec (RFC 3489): the message record, its encoder and parser,
// and the Binding Request builder.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint16_t STUN_BINDING_REQUEST = 0x0001;
constexpr uint16_t STUN_BINDING_RESPONSE = 0x0101;
constexpr int STUN_DEFAULT_PORT = 3478;
constexpr uint32_t STUN_CHANGE_IP = 4;
constexpr uint32_t STUN_CHANGE_PORT = 2;

// Numbers in host order.
struct stun_addr4 {
    uint8_t pad;
    uint8_t family;  // 1: IPv4
    uint16_t port;
    uint32_t addr;
};

struct stun_header {
    uint16_t msg_type;
    uint16_t msg_length;
    unsigned char id[16];
};

struct stun_text {
    char value[256];
    uint16_t size;
};

struct stun_error_code {
    uint16_t pad;
    uint8_t error_class;
    uint8_t number;
    char reason[256];
    uint16_t size_reason;
};

struct stun_unknown {
    uint16_t attr_type[8];
    uint16_t num_attributes;
};

struct stun_msg {
    stun_header msg_hdr;
    bool has_mapped_address;
    stun_addr4 mapped_address;
    bool has_response_address;
    stun_addr4 response_address;
    bool has_change_request;
    uint32_t change_request;
    bool has_source_address;
    stun_addr4 source_address;
    bool has_changed_address;
    stun_addr4 changed_address;
    bool has_username;
    stun_text username;
    bool has_password;
    stun_text password;
    bool has_message_integrity;
    unsigned char message_integrity[20];
    bool has_error_code;
    stun_error_code error_code;
    bool has_unknown_attributes;
    stun_unknown unknown_attributes;
    bool has_reflected_from;
    stun_addr4 reflected_from;
};

// A Binding Request: 16 random id bytes (the first replaced by `id` when it
// is not 0), CHANGE-REQUEST always, USERNAME when `username` is not empty
// (zero-padded to a multiple of 4 bytes).
void stunBuildReqSimple(stun_msg *msg, const stun_text *username, bool change_port, bool change_ip,
                        unsigned id = 0);
// Writes the message into `buf` (at least 20 bytes; 2048 holds any
// message) and returns its length, or 0 when it does not fit. With a
// non-empty password nothing is written (0): no integrity value is made up.
size_t stunEncodeMessage(const stun_msg *msg, char *buf, size_t size, const stun_text *password, bool verbose);
// Parses `size` bytes into `msg` (zeroed first; the header is filled in
// even when parsing fails later). True for a well-formed message.
bool stunParseMessage(const char *buf, size_t size, stun_msg *msg, bool verbose);
// A random 32-bit number from the kernel's generator.
uint32_t stunRand();
// Prints "a.b.c.d:port" and a newline to standard output.
void printStunAddress4(uint16_t port, uint32_t addr);
