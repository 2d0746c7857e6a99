/*
 * Turns outgoing datagrams into one of several scrambled frame formats and turns incoming ones
 * back. scheme_slot picks one encoder and one decoder from the flags. The small adapter functions
 * give each scheme the transport's calling form: encoders copy the datagram into the transport's
 * output buffer and scramble it there, while decoders rewrite the received buffer in place. Keys,
 * tables and the et263 object are prepared on first use and kept in file-level variables, so a
 * changed setting may need schemes_reset before it takes effect.
 */
#include "links/schemes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>

#include <osipparser2/osip_message.h>

#include "fast_crypt.h"
#include "md5.h"
#include "rc4.h"
#include "runtime/cmdline.h"
#include "runtime/transport.h"
#include "runtime/vlog.h"
#include "syscfg.h"

// 256 rows of 16 key bytes. A row number is a single byte, so it cannot index past the table.
const unsigned char Secret_Data[4096] = {
#include "links/avs_secret.inc"
};

unsigned char EncodeMapTable[256];
unsigned char DecodeMapTable[256];

namespace {

// One byte for each step of init_security_map, reduced there to an index among the values still
// unused.
const unsigned char kN2cPlaces[256] = {
#include "links/n2c_places.inc"
};

// Zero means the n2c tables must still be built; it becomes 256 once they are.
int MapSize = 0;
et263_obj *encryptent = nullptr;
// 32 hexadecimal digits and the closing NUL. Only the digits are used for the XOR.
char ecm_pad[33];
int ecm_init = 0;
bool fast_key_read = false;

// Callers run this before writing to the output, so a frame that is too large leaves it untouched.
bool fits(int need, int cap, const char *scheme)
{
    if (need <= cap)
        return true;
    vlog("%s: frame of %d bytes does not fit, datagram dropped", scheme, need);
    return false;
}

// Both helpers put the high byte first: 300 is stored as 01 2C. The uint8_t casts stop bytes above
// 7F from being sign-extended into the result.
uint16_t rd16(const char *p) { return uint16_t(uint8_t(p[0]) << 8 | uint8_t(p[1])); }
void wr16(char *p, int v)
{
    p[0] = char(v >> 8);
    p[1] = char(v);
}

// Payload of `n` bytes at `from` to the start of `buf`, zeros after it up
// to the old length.
int move_to_front(char *buf, int old_len, const char *from, int n)
{
    // Source and destination usually overlap within the same buffer, hence memmove. n must not
    // exceed old_len, or the size of the clearing below would wrap.
    memmove(buf, from, size_t(n));
    memset(buf + n, 0, size_t(old_len - n));
    return n;
}

// The process key from FAST_CRYPT_KEY, once; the library's key otherwise.
void read_fast_key()
{
    if (fast_key_read)
        return;
    // Set before the setting is parsed, so a malformed key is logged once and not for every
    // datagram.
    fast_key_read = true;
    uint32_t words[4];
    const char *text = getsyscfg("FAST_CRYPT_KEY");
    if (text && *text && parse_crypto_key(text, words) == 0)
        set_crypto_key(words, 4);
    else if (text && *text)
        vlog("FAST_CRYPT_KEY is not four numbers, the default key stays");
}

// ---- et263 transforms ----

void et263_destroy(et263_obj *obj) { free(obj); }

// The n bytes the transform works on, or -1 for a depth below the group.
int et263_span(int len, int depth, int group)
{
    if (depth < group)
        return -1;
    // Works on the shorter of datagram and depth, rounded down to whole groups. With len 10, depth
    // 20 and group 4 this gives 8, and the last two bytes stay as they are.
    int n = len < depth ? len : depth;
    return n - n % group;
}

// Reverses the order of two-byte units while keeping the bytes inside each unit: ABCDEFGH becomes
// GHEFCDAB. Running it again with the same len and depth restores the input.
int convert_16(et263_obj *, char *d, int len, int depth)
{
    int n = et263_span(len, depth, 4);
    if (n < 0)
        return -1;
    for (int i = 0, j = n / 2 - 1; i < j; i++, j--) {
        std::swap(d[2 * i], d[2 * j]);
        std::swap(d[2 * i + 1], d[2 * j + 1]);
    }
    return 0;
}

// Reverses single bytes over the span: ABCDEF becomes FEDCBA.
int convert_8(et263_obj *, char *d, int len, int depth)
{
    int n = et263_span(len, depth, 2);
    if (n < 0)
        return -1;
    for (int i = 0, j = n - 1; i < j; i++, j--)
        std::swap(d[i], d[j]);
    return 0;
}

// Swaps neighbouring two-byte units within each group of four: ABCDEFGH becomes CDABGHEF.
int parity_exchange_16(et263_obj *, char *d, int len, int depth)
{
    int n = et263_span(len, depth, 4);
    if (n < 0)
        return -1;
    for (int i = 0; i < n; i += 4) {
        std::swap(d[i], d[i + 2]);
        std::swap(d[i + 1], d[i + 3]);
    }
    return 0;
}

// Swaps the two bytes of each pair: ABCD becomes BADC.
int parity_exchange_8(et263_obj *, char *d, int len, int depth)
{
    int n = et263_span(len, depth, 2);
    if (n < 0)
        return -1;
    for (int i = 0; i < n; i += 2)
        std::swap(d[i], d[i + 1]);
    return 0;
}

// The same function fills the encrypt and decrypt slots in all four tables, because each
// permutation undoes itself.
const et263_ops convert_16_ops = {et263_destroy, convert_16, convert_16};
const et263_ops convert_8_ops = {et263_destroy, convert_8, convert_8};
const et263_ops parity_exchange_16_ops = {et263_destroy, parity_exchange_16, parity_exchange_16};
const et263_ops parity_exchange_8_ops = {et263_destroy, parity_exchange_8, parity_exchange_8};

et263_obj *make_et263(const et263_ops *ops)
{
    auto *obj = static_cast<et263_obj *>(malloc(sizeof(et263_obj)));
    if (obj)
        obj->ops = ops;
    return obj;
}

// ---- the transport's slot ----

int rc4_encode(const char *data, int len, char *out, int cap)
{
    if (!fits(len, cap, "rc4"))
        return -1;
    memcpy(out, data, size_t(len));
    rc4_scheme_crypt(gs_rc4_key, out, len);
    return len;
}
int rc4_decode(char *buf, int len, int)
{
    rc4_scheme_crypt(gs_rc4_key, buf, len);
    return len;
}
int et263_encode(const char *data, int len, char *out, int cap)
{
    if (!fits(len, cap, "et263"))
        return -1;
    memcpy(out, data, size_t(len));
    et263_crypt(out, len);
    return len;
}
int et263_decode(char *buf, int len, int)
{
    et263_crypt(buf, len);
    return len;
}
int ecm_encode(const char *data, int len, char *out, int cap)
{
    if (!fits(len, cap, "ecm"))
        return -1;
    memcpy(out, data, size_t(len));
    // Without a passphrase ecm_encrypt returns 0, which is passed on so that the transport sends
    // the original datagram.
    return ecm_encrypt(out, len) == len ? len : 0;
}
int ecm_decode(char *buf, int len, int)
{
    ecm_decrypt(buf, len);
    return len;
}
int vos_decode(char *buf, int len, int)
{
    // A negative result means the frame was not recognised; the old length then hands the datagram
    // on as received. n2c_decode does the same.
    int n = vos_decrypt(buf, len);
    return n >= 0 ? n : len;
}
int avs_decode(char *buf, int len, int) { return avs_decrypt(buf, len) == 1 ? len - 4 : len; }
int n2c_decode(char *buf, int len, int)
{
    int n = n2c_decrypt(buf, len);
    return n >= 0 ? n : len;
}

using encode_fn = int (*)(const char *, int, char *, int);
using decode_fn = int (*)(char *, int, int);

} // namespace

// ---- fast ----

int fast_scheme_encode(const char *data, int len, char *out, int cap)
{
    if (len <= 2)
        return 0;
    // The padding is 1 to 8 blanks, never none. For len 10, 11 % 8 is 3, so 5 blanks, 10 bytes and
    // the NUL make 16; for len 7 the padding is 8 and the total again 16.
    int pad = 8 - (len + 1) % 8;
    int total = pad + len + 1;
    if (!fits(total, cap, "fast"))
        return -1;
    read_fast_key();
    memset(out, ' ', size_t(pad));
    memcpy(out + pad, data, size_t(len));
    out[pad + len] = 0;
    fast_encrypt(out, size_t(total), out);
    return total;
}

int fast_scheme_decode(char *buf, int len, int)
{
    if (len < 8)
        return len;
    read_fast_key();
    if (fast_decrypt(buf, size_t(len), buf) != 0) {
        vlog("fast_decrypt() error: len=%d", len);
        return -1;
    }
    int blanks = 0;
    // The frame carries no padding count, so the payload's start is found by skipping blanks. The
    // bound on len covers a buffer of nothing but blanks.
    while (blanks < len && buf[blanks] == ' ')
        blanks++;
    int n = move_to_front(buf, len, buf + blanks, len - blanks);
    // Drops the one NUL the encoder appended; n is 0 when only blanks were found, and then there
    // is no last byte to look at.
    if (n > 0 && buf[n - 1] == 0)
        n--;
    return n;
}

// ---- rc4 ----

void rc4_scheme_crypt(const char *key, char *buf, int len)
{
    // Every datagram starts from the same keyed state: the schedule of the
    // last key is kept.
    static std::string scheduled_key;
    static rc4_state scheduled;
    static bool ready = false;
    const char *k = key ? key : "";
    // Comparing the key text means a changed key is picked up at the next datagram, without
    // schemes_reset.
    if (!ready || scheduled_key != k) {
        rc4_setup(&scheduled, reinterpret_cast<const unsigned char *>(k), strlen(k));
        scheduled_key = k;
        ready = true;
    }
    // Encryption runs on a copy because it advances the state. Working on the kept schedule would
    // make each datagram depend on those before it, and a lost one would break the rest.
    rc4_state state = scheduled;
    rc4_crypt(&state, reinterpret_cast<unsigned char *>(buf), size_t(len));
}

// ---- et263 ----

et263_obj *create_convert_16() { return make_et263(&convert_16_ops); }
et263_obj *create_convert_8() { return make_et263(&convert_8_ops); }
et263_obj *create_parity_exchange_16() { return make_et263(&parity_exchange_16_ops); }
et263_obj *create_parity_exchange_8() { return make_et263(&parity_exchange_8_ops); }

int et263_crypt_apply(et263_obj *obj, char *data, int len, int depth)
{
    // Serves both directions, since the encrypt and decrypt slots hold the same function.
    return obj->ops->encrypt(obj, data, len, depth);
}

int et263_crypt(char *buf, int len)
{
    if (!gi_et263_crypt)
        return 0;
    // The type is read only when the object is made, so changing it later needs schemes_reset; the
    // depth is read at every call.
    if (!encryptent) {
        switch (gi_et263_crypt_t) {
        case 2: encryptent = create_convert_8(); break;
        case 3: encryptent = create_parity_exchange_16(); break;
        case 4: encryptent = create_parity_exchange_8(); break;
        default: encryptent = create_convert_16(); break;
        }
        if (!encryptent)
            return -1;
    }
    return et263_crypt_apply(encryptent, buf, len, gi_et263_crypt_l);
}

// ---- avs ----

int TKPT_Secret(const char *plain, int len, int row, int factor, char *out)
{
    out[0] = char(row);
    out[1] = char(factor);
    // The stored length counts the four header bytes: a payload of 100 gives 104, or 00 68 before
    // scrambling.
    wr16(out + 2, len + 4);
    memcpy(out + 4, plain, size_t(len));
    const unsigned char *key = Secret_Data + 16 * (row & 0xFF);
    // Bytes 0 and 1 stay clear because the receiver needs them to find the row and factor. The key
    // position counts from byte 2, so the payload begins at key byte 2, and TKPT_DeSecret must
    // count likewise.
    for (int i = 2; i < len + 4; i++)
        out[i] = char(uint8_t(out[i]) ^ key[(i - 2) % 16] ^ uint8_t(factor));
    return len + 4;
}

int TKPT_DeSecret(const char *frame, int len, char *out)
{
    if (len <= 4)
        return 0;
    const unsigned char *key = Secret_Data + 16 * uint8_t(frame[0]);
    uint8_t factor = uint8_t(frame[1]);
    char length[2];
    for (int i = 2; i < 4; i++)
        length[i - 2] = char(uint8_t(frame[i]) ^ key[(i - 2) % 16] ^ factor);
    // The unscrambled length is the only test that a frame belongs to this scheme. It comes before
    // the first write to out, so a mismatch leaves out unchanged.
    if (rd16(length) != len)
        return 0;
    for (int i = 4; i < len; i++)
        out[i - 4] = char(uint8_t(frame[i]) ^ key[(i - 2) % 16] ^ factor);
    return 1;
}

// Makes the same length test as TKPT_DeSecret without needing an output buffer.
int check_packet(const char *frame, int len)
{
    if (len <= 4)
        return 0;
    const unsigned char *key = Secret_Data + 16 * uint8_t(frame[0]);
    uint8_t factor = uint8_t(frame[1]);
    int length = (uint8_t(frame[2]) ^ key[0] ^ factor) << 8 | (uint8_t(frame[3]) ^ key[1] ^ factor);
    return length == len;
}

int avs_encrypt(const char *data, int len, char *out, int cap)
{
    if (len <= 0)
        return 0;
    // The length field has 16 bits and includes the header, so the payload may be at most 65531
    // bytes.
    if (len + 4 > 0xFFFF || !fits(len + 4, cap, "avs"))
        return -1;
    // A generator of its own: reseeding the process's rand() would repeat
    // tags and Call-IDs drawn within the same second.
    static std::minstd_rand gen;
    auto now = uint32_t(time(nullptr));
    gen.seed(now);
    uint32_t r = uint32_t(gen());
    // Row and factor travel in the frame's first two bytes, so the receiver needs neither the
    // clock nor the generator.
    int row = int(r & 0xFF);
    gen.seed(now | r);
    int factor = int(gen() & 0xFF);
    return TKPT_Secret(data, len, row, factor, out);
}

int avs_decrypt(char *buf, int len)
{
    if (len <= 4)
        return 0;
    std::string payload(size_t(len - 4), '\0');
    if (!TKPT_DeSecret(buf, len, payload.data()))
        return 0;
    // The last four bytes are cleared as the payload moves over the header; avs_decode reports the
    // length shortened by the same four.
    move_to_front(buf, len, payload.data(), len - 4);
    return 1;
}

// ---- n2c ----

void init_security_map(int)
{
    if (MapSize)
        return;
    unsigned char unused[256];
    for (int i = 0; i < 256; i++)
        unused[i] = uint8_t(i);
    // Each step takes one value out of the unused list and closes the gap, so EncodeMapTable holds
    // every byte value exactly once and can be inverted. At k = 156, 100 values are left, and a
    // place byte of 130 would select index 30.
    for (int k = 0; k < 256; k++) {
        int left = 256 - k;
        int place = kN2cPlaces[k] % left;
        EncodeMapTable[k] = unused[place];
        memmove(unused + place, unused + place + 1, size_t(left - place - 1));
    }
    for (int i = 0; i < 256; i++)
        DecodeMapTable[EncodeMapTable[i]] = uint8_t(i);
    MapSize = 256;
}

int n2c_encrypt(const char *data, int len, char *out, int cap)
{
    if (len <= 0) {
        vlog("Encode error: code: : %d", len);
        return -1;
    }
    if (len > 0xFFFF || !fits(len + 4, cap, "n2c"))
        return -1;
    init_security_map(1);
    wr16(out, 1);
    // Unlike avs, this length leaves out the four header bytes, and the header itself is not
    // mapped. A payload of 300 starts with 00 01 01 2C.
    wr16(out + 2, len);
    for (int i = 0; i < len; i++)
        out[4 + i] = char(EncodeMapTable[uint8_t(data[i])]);
    return len + 4;
}

int n2c_decrypt(char *buf, int len)
{
    // All checks come before the first change, so a rejected datagram keeps its content.
    if (len <= 8 || rd16(buf) != 1 || rd16(buf + 2) != len - 4)
        return -1;
    init_security_map(1);
    for (int i = 4; i < len; i++)
        buf[i] = char(DecodeMapTable[uint8_t(buf[i])]);
    return move_to_front(buf, len, buf + 4, len - 4);
}

// ---- ecm ----

void ecm_make_key(const char *passphrase, char pad[33])
{
    uint8_t digest[16];
    MD5(passphrase, uint32_t(strlen(passphrase)), digest);
    // Each call writes two digits and a NUL, which the next call overwrites. The last NUL lands in
    // pad[32], hence 33 bytes.
    for (int i = 0; i < 16; i++)
        snprintf(pad + 2 * i, 3, "%2.2x", digest[i]);
}

int ecm_crypt_init()
{
    if (ecm_init)
        return 0;
    std::string passphrase;
    if (const char *key = getsyscfg("ECM_CRYPT_KEY"); key && *key)
        passphrase = key;
    else if (const char *def = getsyscfg("ECM_DEFAULT_KEY"); def && *def)
        passphrase = def;
    // ecm_init stays 0 here, so the settings are looked up again, and this message repeated, at
    // the next datagram.
    if (passphrase.empty()) {
        vlog("ecm: no passphrase, datagrams stay as they are");
        return -1;
    }
    ecm_make_key(passphrase.c_str(), ecm_pad);
    ecm_init = 1;
    return 0;
}

int ecm_encrypt(char *buf, int len)
{
    if (ecm_crypt_init() != 0)
        return 0;
    for (int i = 0; i < len; i++) {
        uint8_t b = uint8_t(buf[i]);
        // Swap first, then XOR; ecm_decrypt must go in the opposite order. With pad digit 3 (33
        // hex), 41 becomes 14 and then 27; decoding turns 27 into 14 and then 41.
        buf[i] = char(uint8_t(b << 4 | b >> 4) ^ uint8_t(ecm_pad[i % 32]));
    }
    return len;
}

int ecm_decrypt(char *buf, int len)
{
    if (ecm_crypt_init() != 0)
        return 0;
    for (int i = 0; i < len; i++) {
        uint8_t b = uint8_t(uint8_t(buf[i]) ^ uint8_t(ecm_pad[i % 32]));
        buf[i] = char(uint8_t(b << 4 | b >> 4));
    }
    return len;
}

// ---- the slot ----

const transport_scheme *scheme_slot()
{
    struct entry {
        const int *flag;
        encode_fn encode;
        decode_fn decode;
    };
    const entry send_order[] = {{&gi_fast_crypt, fast_scheme_encode, nullptr}, {&gi_rc4_crypt, rc4_encode, nullptr},
                                {&gi_et263_crypt, et263_encode, nullptr},    {&gi_vos_crypt, vos_encrypt, nullptr},
                                {&gi_avs_crypt, avs_encrypt, nullptr},       {&gi_n2c_crypt, n2c_encrypt, nullptr},
                                {&gi_ecm_crypt, ecm_encode, nullptr}};
    const entry receive_order[] = {{&gi_et263_crypt, nullptr, et263_decode}, {&gi_vos_crypt, nullptr, vos_decode},
                                   {&gi_avs_crypt, nullptr, avs_decode},     {&gi_n2c_crypt, nullptr, n2c_decode},
                                   {&gi_ecm_crypt, nullptr, ecm_decode},     {&gi_rc4_crypt, nullptr, rc4_decode},
                                   {&gi_fast_crypt, nullptr, fast_scheme_decode}};
    // Static because callers receive its address. Each call refills the same object, so a pointer
    // obtained earlier sees the new choice.
    static transport_scheme slot;
    slot = {};
    // The first scheme switched on wins, as a filled slot is not overwritten. Both lists hold the
    // same seven flags, so an encoder always comes with a decoder.
    for (const entry &e : send_order)
        if (*e.flag && !slot.encode)
            slot.encode = e.encode;
    for (const entry &e : receive_order)
        if (*e.flag && !slot.decode)
            slot.decode = e.decode;
    return slot.encode ? &slot : nullptr;
}

void schemes_reset()
{
    // The object is released through its own table before the pointer is cleared; the next
    // et263_crypt makes a new one.
    if (encryptent)
        encryptent->ops->destroy(encryptent);
    encryptent = nullptr;
    MapSize = 0;
    ecm_init = 0;
    fast_key_read = false;
    // read_fast_key sets a key only when the setting is valid, so without this line an earlier key
    // would survive the reset.
    set_crypto_key(fast_crypt_default_key, 4);
}
