/*
 * Turns a stun_msg record into a STUN datagram and back. Encoding goes through a bounded writer
 * that remembers an overflow, so fields are written in sequence and success is checked once at the
 * end. Parsing checks the header against the datagram size, then walks the attributes and hands
 * each body to parse_attribute, which picks a length-checked reader by type. In both directions
 * the has_ flags tell which attributes the record carries. Requests start in stunBuildReqSimple,
 * which fills a record that the encoder then serialises.
 */
#include "stun.h"

#include <cstdio>
#include <cstring>
#include <sys/random.h>

namespace {

// Type codes as they appear on the wire, shared by the encoder and the parser, so changing a value
// changes both directions.
constexpr uint16_t MAPPED_ADDRESS = 0x0001;
constexpr uint16_t RESPONSE_ADDRESS = 0x0002;
constexpr uint16_t CHANGE_REQUEST = 0x0003;
constexpr uint16_t SOURCE_ADDRESS = 0x0004;
constexpr uint16_t CHANGED_ADDRESS = 0x0005;
constexpr uint16_t USERNAME = 0x0006;
constexpr uint16_t PASSWORD = 0x0007;
constexpr uint16_t MESSAGE_INTEGRITY = 0x0008;
constexpr uint16_t ERROR_CODE = 0x0009;
constexpr uint16_t UNKNOWN_ATTRIBUTES = 0x000A;
constexpr uint16_t REFLECTED_FROM = 0x000B;
// RFC 5389 servers add it to classic answers beside MAPPED-ADDRESS.
constexpr uint16_t XOR_MAPPED_ADDRESS = 0x0020;

// Bounded big-endian writer: once something does not fit, nothing more
// is written and the result is 0.
struct writer {
    unsigned char *p;
    size_t size;
    // Bytes written so far. It never exceeds size, so size - at in bytes() cannot wrap around.
    size_t at = 0;
    bool full = false;

    void bytes(const void *data, size_t n)
    {
        // Compares with the remaining room rather than computing at + n, which could overflow. A
        // field that does not fit is dropped whole, and the flag blocks even a smaller one after
        // it, so no gap can go unnoticed.
        if (full || size - at < n) {
            full = true;
            return;
        }
        memcpy(p + at, data, n);
        at += n;
    }
    void u8(uint8_t v) { bytes(&v, 1); }
    void u16(uint16_t v)
    {
        unsigned char b[2] = {uint8_t(v >> 8), uint8_t(v)};
        bytes(b, 2);
    }
    void u32(uint32_t v)
    {
        unsigned char b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
        bytes(b, 4);
    }
};

uint16_t rd16(const unsigned char *p) { return uint16_t(p[0] << 8 | p[1]); }
// The casts come before the shifts because a byte of 0x80 or more shifted left by 24 as a signed
// int would not fit.
uint32_t rd32(const unsigned char *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Writes 12 bytes: type, length 8, then pad, family, port and address.
void put_address(writer &w, uint16_t type, const stun_addr4 &a)
{
    w.u16(type);
    w.u16(8);
    w.u8(a.pad);
    // The family is written as 1 (IPv4) whatever a.family holds, so callers need not set it.
    w.u8(1);
    w.u16(a.port);
    w.u32(a.addr);
}

// USERNAME and PASSWORD: the text, zero-padded to a multiple of 4.
void put_text(writer &w, uint16_t type, const stun_text &t)
{
    // Caps the size at 255 so a wrong size field cannot read beyond the 256-byte value array.
    size_t n = t.size > 255 ? 255 : t.size;
    // Rounds up to the next multiple of 4: 5 becomes 8, and 8 stays 8. The padded size is what
    // goes into the length field, so a receiver counts the zeros as part of the text.
    size_t padded = (n + 3) & ~size_t(3);
    w.u16(type);
    w.u16(uint16_t(padded));
    w.bytes(t.value, n);
    for (size_t i = n; i < padded; i++)
        w.u8(0);
}

bool get_address(const unsigned char *body, uint16_t len, stun_addr4 *out, bool verbose, const char *name)
{
    if (len != 8) {
        if (verbose)
            printf("%s length wrong: %d\n", name, len);
        return false;
    }
    // Pad and family are stored before the family check, so a refused address leaves these two
    // fields changed.
    out->pad = body[0];
    out->family = body[1];
    if (out->family == 2) {
        printf("ipv6 not supported\n");
        return false;
    }
    if (out->family != 1) {
        printf("bad address family: %x\n", out->family);
        return false;
    }
    out->port = rd16(body + 2);
    out->addr = rd32(body + 4);
    return true;
}

bool get_text(const unsigned char *body, uint16_t len, stun_text *out)
{
    // Staying below 256 leaves room for the terminator written after the copy.
    if (len >= 256 || len % 4 != 0)
        return false;
    memcpy(out->value, body, len);
    out->value[len] = 0;
    // The size includes the sender's zero padding: "alice" sent as 8 bytes gives size 8, while
    // value still reads as the 5-character string.
    out->size = len;
    return true;
}

bool get_error(const unsigned char *body, uint16_t len, stun_error_code *out)
{
    // The first four bytes are pad, class and number. The reason is what remains, at most 255
    // bytes so that its terminator fits. The len < 4 test must come first, or len - 4 would be
    // negative and pass the second one.
    if (len < 4 || len - 4 > 255)
        return false;
    out->pad = rd16(body);
    out->error_class = body[2];
    out->number = body[3];
    out->size_reason = uint16_t(len - 4);
    memcpy(out->reason, body + 4, out->size_reason);
    out->reason[out->size_reason] = 0;
    return true;
}

bool get_unknown(const unsigned char *body, uint16_t len, stun_unknown *out)
{
    // 16 bytes are eight 2-byte types, exactly the capacity of attr_type. The multiple of 4 means
    // the count is even.
    if (len > 16 || len % 4 != 0)
        return false;
    out->num_attributes = uint16_t(len / 2);
    for (int i = 0; i < out->num_attributes; i++)
        out->attr_type[i] = rd16(body + 2 * i);
    return true;
}

void trace_address(const char *what, const stun_addr4 &a)
{
    printf("%s", what);
    printStunAddress4(a.port, a.addr);
}

// One attribute into `msg`; false when it is malformed or not allowed.
bool parse_attribute(uint16_t type, const unsigned char *body, uint16_t len, stun_msg *msg, bool verbose)
{
    // Sets the has_ flag even though parsing failed, so after a refusal the flag only says that
    // the attribute was present, not that its value can be used.
    auto fail = [](bool *flag, const char *name) {
        *flag = true;
        printf("problem parsing %s\n", name);
        return false;
    };
    switch (type) {
    case MAPPED_ADDRESS:
        if (!get_address(body, len, &msg->mapped_address, verbose, "MappedAddress"))
            return fail(&msg->has_mapped_address, "MappedAddress");
        msg->has_mapped_address = true;
        if (verbose)
            trace_address("mappedAddress is ", msg->mapped_address);
        return true;
    case RESPONSE_ADDRESS:
        if (!get_address(body, len, &msg->response_address, verbose, "ResponseAddress"))
            return fail(&msg->has_response_address, "ResponseAddress");
        msg->has_response_address = true;
        return true;
    case CHANGE_REQUEST:
        if (len != 4)
            return fail(&msg->has_change_request, "ChangeRequest");
        msg->has_change_request = true;
        msg->change_request = rd32(body);
        return true;
    case SOURCE_ADDRESS:
        if (!get_address(body, len, &msg->source_address, verbose, "SourceAddress"))
            return fail(&msg->has_source_address, "SourceAddress");
        msg->has_source_address = true;
        return true;
    case CHANGED_ADDRESS:
        if (!get_address(body, len, &msg->changed_address, verbose, "ChangedAddress"))
            return fail(&msg->has_changed_address, "ChangedAddress");
        msg->has_changed_address = true;
        return true;
    case USERNAME:
        if (!get_text(body, len, &msg->username))
            return fail(&msg->has_username, "Username");
        msg->has_username = true;
        return true;
    case PASSWORD:
        if (!get_text(body, len, &msg->password))
            return fail(&msg->has_password, "Password");
        msg->has_password = true;
        return true;
    case MESSAGE_INTEGRITY:
        // The destination holds exactly 20 bytes, so the length has to match before the copy.
        if (len != 20)
            return fail(&msg->has_message_integrity, "MessageIntegrity");
        msg->has_message_integrity = true;
        memcpy(msg->message_integrity, body, 20);
        return true;
    case ERROR_CODE:
        if (!get_error(body, len, &msg->error_code))
            return fail(&msg->has_error_code, "ErrorCode");
        msg->has_error_code = true;
        return true;
    case UNKNOWN_ATTRIBUTES:
        if (!get_unknown(body, len, &msg->unknown_attributes))
            return fail(&msg->has_unknown_attributes, "UnknownAttribute");
        msg->has_unknown_attributes = true;
        return true;
    case REFLECTED_FROM:
        if (!get_address(body, len, &msg->reflected_from, verbose, "ReflectedFrom"))
            return fail(&msg->has_reflected_from, "ReflectedFrom");
        msg->has_reflected_from = true;
        return true;
    // Accepted but not stored; mapped_address comes from MAPPED-ADDRESS alone. Without this case
    // the type would fall to the default branch and, being below 0x8000, cause the whole message
    // to be refused.
    case XOR_MAPPED_ADDRESS:
        return true;
    default:
        if (verbose)
            printf("unknown attribute: %x\n", type);
        // Types from 0x8000 up are optional and may be skipped, while lower ones must be
        // understood. So 0x8022 passes and 0x0022 makes the parse fail.
        return type >= 0x8000;
    }
}

} // namespace

uint32_t stunRand()
{
    uint32_t v = 0;
    // Retries until all four bytes arrive, since getrandom can fail, for example when a signal
    // interrupts it. The function returns only with a fully random value.
    while (getrandom(&v, sizeof v, 0) != sizeof v) {
    }
    return v;
}

void printStunAddress4(uint16_t port, uint32_t addr)
{
    printf("%d.%d.%d.%d:%d\n", int(addr >> 24 & 0xFF), int(addr >> 16 & 0xFF), int(addr >> 8 & 0xFF),
           int(addr & 0xFF), port);
}

void stunBuildReqSimple(stun_msg *msg, const stun_text *username, bool change_port, bool change_ip, unsigned id)
{
    memset(msg, 0, sizeof *msg);
    msg->msg_hdr.msg_type = STUN_BINDING_REQUEST;
    for (int i = 0; i < 16; i += 4) {
        uint32_t r = stunRand();
        for (int b = 0; b < 4; b++)
            msg->msg_hdr.id[i + b] = uint8_t(r >> (8 * b));
    }
    // Only the low byte is kept: 0x1A5 gives 0xA5. It lets a caller recognise which request an
    // answer belongs to.
    if (id != 0)
        msg->msg_hdr.id[0] = uint8_t(id);
    msg->has_change_request = true;
    // Asking for both gives 4 | 2 = 6; asking for neither still sends the attribute with value 0.
    msg->change_request = (change_ip ? STUN_CHANGE_IP : 0) | (change_port ? STUN_CHANGE_PORT : 0);
    if (username && username->size > 0) {
        msg->has_username = true;
        msg->username = *username;
    }
}

size_t stunEncodeMessage(const stun_msg *msg, char *buf, size_t size, const stun_text *password, bool verbose)
{
    // The integrity value would need the keyed hash of RFC 3489, which no
    // caller asks for: rather nothing than a made-up value.
    if ((password && password->size > 0) || size < 20)
        return 0;
    writer w{reinterpret_cast<unsigned char *>(buf), size};
    if (verbose)
        printf("Encoding stun message: \n");
    w.u16(msg->msg_hdr.msg_type);
    // Placeholder for the body length, filled in once all attributes are written. The msg_length
    // in the record is not used.
    w.u16(0);
    w.bytes(msg->msg_hdr.id, 16);
    if (msg->has_mapped_address)
        put_address(w, MAPPED_ADDRESS, msg->mapped_address);
    if (msg->has_response_address)
        put_address(w, RESPONSE_ADDRESS, msg->response_address);
    if (msg->has_change_request) {
        if (verbose)
            printf("Encoding ChangeRequest: %x\n", msg->change_request);
        w.u16(CHANGE_REQUEST);
        w.u16(4);
        w.u32(msg->change_request);
    }
    if (msg->has_source_address)
        put_address(w, SOURCE_ADDRESS, msg->source_address);
    if (msg->has_changed_address)
        put_address(w, CHANGED_ADDRESS, msg->changed_address);
    if (msg->has_username)
        put_text(w, USERNAME, msg->username);
    if (msg->has_password)
        put_text(w, PASSWORD, msg->password);
    if (msg->has_error_code) {
        const stun_error_code &e = msg->error_code;
        size_t n = e.size_reason > 255 ? 255 : e.size_reason;
        w.u16(ERROR_CODE);
        w.u16(uint16_t(n + 4));
        w.u16(e.pad);
        w.u8(e.error_class);
        w.u8(e.number);
        w.bytes(e.reason, n);
    }
    if (msg->has_unknown_attributes) {
        const stun_unknown &u = msg->unknown_attributes;
        // Limits the count to the eight entries of attr_type. With a count of 0 the loop below
        // does not run, so the index n - 1 is never evaluated as -1.
        int n = u.num_attributes > 8 ? 8 : u.num_attributes;
        int padded = (n + 1) & ~1;  // an odd count repeats the last type
        w.u16(UNKNOWN_ATTRIBUTES);
        w.u16(uint16_t(2 * padded));
        for (int i = 0; i < padded; i++)
            w.u16(u.attr_type[i < n ? i : n - 1]);
    }
    if (msg->has_reflected_from)
        put_address(w, REFLECTED_FROM, msg->reflected_from);
    if (w.full)
        return 0;
    // The length field excludes the 20-byte header: a 28-byte request carries 8. The overflow
    // check above guarantees that at is at least 20 here.
    uint16_t body = uint16_t(w.at - 20);
    buf[2] = char(body >> 8);
    buf[3] = char(body);
    return w.at;
}

bool stunParseMessage(const char *data, size_t size, stun_msg *msg, bool verbose)
{
    memset(msg, 0, sizeof *msg);
    const auto *p = reinterpret_cast<const unsigned char *>(data);
    if (size < 20) {
        printf("Bad message\n");
        return false;
    }
    msg->msg_hdr.msg_type = rd16(p);
    msg->msg_hdr.msg_length = rd16(p + 2);
    memcpy(msg->msg_hdr.id, p + 4, 16);
    // The datagram must match exactly, so trailing bytes are refused as well as missing ones.
    if (size != size_t(msg->msg_hdr.msg_length) + 20) {
        printf("Message header length doesn't match message size: %d - %d\n", msg->msg_hdr.msg_length,
               int(size));
        return false;
    }
    size_t at = 20;
    while (at < size) {
        if (size - at < 4)
            return false;
        uint16_t type = rd16(p + at);
        uint16_t len = rd16(p + at + 2);
        // Checked before parse_attribute reads the body, because the readers see only len and
        // cannot tell where the datagram ends.
        if (size - at - 4 < len)
            return false;
        if (!parse_attribute(type, p + at + 4, len, msg, verbose))
            return false;
        // Advances by at least 4 even for an empty body, so the loop ends. The length is used as
        // sent, without rounding up. A repeated attribute overwrites the earlier one.
        at += 4 + size_t(len);
    }
    return at == size;
}
