// The vos scheme: frames that name the account, keyed with its password.
#include "links/schemes.h"

#include <cstring>
#include <string>

#include <osipparser2/osip_message.h>

#include "agent/agent.h"
#include "agent/alias.h"
#include "agent/phone.h"
#include "runtime/sipext.h"
#include "runtime/vlog.h"

namespace {

constexpr uint16_t kProtocolId = 0x4B53;
constexpr int kHeader = 10;  // before the identifier

// The password of the account number equal to `identifier`.
const char *account_password(const char *identifier)
{
    phone *ph = ast_app.phone;
    if (!ph || !*identifier)
        return nullptr;
    auto *g = static_cast<group *>(klist_search_ex(&ph->groups, identifier, group_search_by_alias));
    if (!g) {
        vlog("no group matched!");
        return nullptr;
    }
    auto *a = static_cast<alias *>(klist_search_ex(&g->aliases, identifier, alias_search_by_dial_digits));
    if (!a) {
        vlog("no alias matched!");
        return nullptr;
    }
    for (auto *c = static_cast<contact *>(klist_first(&a->contacts)); c;
         c = static_cast<contact *>(klist_next(&a->contacts, c)))
        if (c->number && strcmp(c->number, identifier) == 0)
            return c->s_passwd ? c->s_passwd : "";
    vlog("no alias matched!");
    return nullptr;
}

} // namespace

// Both directions fetch the password through this pointer, so assigning another function changes
// the lookup for encryption and decryption alike.
const char *(*get_vos_passwd_by_id)(const char *identifier) = account_password;

// The account is the From user of a request and the To user of a response. The result is a static
// buffer that the next call overwrites; it is cut to 127 characters, and empty when parsing fails
// or there is no user.
const char *get_vos_id_by_msg(const char *text, int len)
{
    static char id[128];
    id[0] = 0;
    osip_message_t *msg = nullptr;
    if (vsip_message_parse(&msg, text, size_t(len)) == 0 && msg) {
        osip_from_t *who = MSG_IS_REQUEST(msg) ? osip_message_get_from(msg) : osip_message_get_to(msg);
        const char *user = who && who->url ? who->url->username : nullptr;
        if (user) {
            strncpy(id, user, sizeof id - 1);
            id[sizeof id - 1] = 0;
        }
    }
    // Freed only after the copy, since the user name belongs to the parsed message.
    if (msg)
        osip_message_free(msg);
    return id;
}

// Returns the frame length, 0 when no password is found, or -1 when the frame does not fit. The
// header is written before the data is copied, so `out` must not overlap `data`.
int vos_encrypt(const char *data, int len, char *out, int cap)
{
    std::string id = get_vos_id_by_msg(data, len);
    const char *password = id.empty() ? nullptr : get_vos_passwd_by_id(id.c_str());
    if (!password) {
        vlog("FUNCTION FAILED: vos: no password for the identifier \"%s\"", id.c_str());
        return 0;
    }
    int total = kHeader + int(id.size()) + len;
    if (total > cap || 2 + int(id.size()) + len > 0xFFFF) {
        vlog("vos: frame of %d bytes does not fit, datagram dropped", total);
        return -1;
    }
    auto put16 = [&](int at, int v) {
        out[at] = char(v >> 8);
        out[at + 1] = char(v);
    };
    put16(0, kProtocolId);
    put16(2, 0);
    put16(4, 1);
    // Counts what follows the first 8 bytes. Identifier "1001" with 100 bytes of data gives 2 + 4
    // + 100 = 106, in a frame of 114.
    put16(6, 2 + int(id.size()) + len);
    out[8] = 0;
    out[9] = char(id.size());
    memcpy(out + kHeader, id.data(), id.size());
    char *payload = out + kHeader + id.size();
    memcpy(payload, data, size_t(len));
    // Only the payload is encrypted; the identifier stays readable because the receiver needs it
    // to find the password.
    rc4_scheme_crypt(password, payload, len);
    return total;
}

int vos_decrypt(char *buf, int len)
{
    // Bytes 6 and 7 are read below, so 8 bytes must exist first; the test against kHeader then
    // covers the identifier length at byte 9.
    if (len < 8)
        return -1;
    auto rd16 = [&](int at) { return int(uint8_t(buf[at]) << 8 | uint8_t(buf[at + 1])); };
    if (rd16(0) != kProtocolId || rd16(6) != len - 8 || len < kHeader)
        return -1;
    int id_len = uint8_t(buf[9]);
    if (kHeader + id_len > len)
        return -1;
    std::string id(buf + kHeader, size_t(id_len));
    const char *password = id.empty() ? nullptr : get_vos_passwd_by_id(id.c_str());
    if (!password) {
        vlog("FUNCTION FAILED: can not get password!");
        return -1;
    }
    // Reverses the sender's sum: 106 - 4 - 2 = 100 payload bytes.
    int n = rd16(6) - id_len - 2;
    char *payload = buf + kHeader + id_len;
    rc4_scheme_crypt(password, payload, n);
    // The payload moves to the front of the same buffer, where the ranges can overlap, hence
    // memmove; the leftover tail is zeroed.
    memmove(buf, payload, size_t(n));
    memset(buf + n, 0, size_t(len - n));
    return n;
}
