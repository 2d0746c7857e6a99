// The datagram scrambling schemes of the SIP socket: fast, rc4, et263,
// vos, avs, n2c and ecm. They disguise SIP for servers that expect them;
// they are obfuscation, not protection. Each is switched on by its
// command-line flag; the transport gets one encoder (the first on in the
// order fast, rc4, et263, vos, avs, n2c, ecm) and one decoder (the first on
// in the order et263, vos, avs, n2c, ecm, rc4, fast).
#pragma once

#include <cstddef>
#include <cstdint>

struct transport_scheme;

// The transport's slot for the flags in force; none when no scheme is on.
const transport_scheme *scheme_slot();

// Each encoder writes the frame of `len` bytes of `data` into `out` (room
// `cap`) and returns its length; 0 leaves the datagram unchanged, -1 drops
// it (the frame would not fit). Each decoder works in place on `buf`
// (room `cap`) and returns the new length (the old one when the frame is
// not its own), or -1 to drop the datagram.

// fast: p blanks, the datagram and a NUL (a multiple of 8), enciphered.
int fast_scheme_encode(const char *data, int len, char *out, int cap);
int fast_scheme_decode(char *buf, int len, int cap);
// rc4: the whole datagram under a fresh key stream of `key`.
void rc4_scheme_crypt(const char *key, char *buf, int len);

// et263: the first bytes permuted; its own inverse. The transform object
// is made at first use from the type.
struct et263_ops;
struct et263_obj {
    const et263_ops *ops;
};
struct et263_ops {
    void (*destroy)(et263_obj *obj);
    int (*encrypt)(et263_obj *obj, char *data, int len, int depth);
    int (*decrypt)(et263_obj *obj, char *data, int len, int depth);
};
et263_obj *create_convert_16();
et263_obj *create_convert_8();
et263_obj *create_parity_exchange_16();
et263_obj *create_parity_exchange_8();
int et263_crypt_apply(et263_obj *obj, char *data, int len, int depth);
int et263_crypt(char *buf, int len);

// avs: SCNo, Factor, then the length and the datagram scrambled with row
// SCNo of the peer's table and Factor.
extern const unsigned char Secret_Data[4096];
int TKPT_Secret(const char *plain, int len, int row, int factor, char *out);
// 1 and the payload (len - 4 bytes) in `out` when the frame is avs's.
int TKPT_DeSecret(const char *frame, int len, char *out);
int avs_encrypt(const char *data, int len, char *out, int cap);
int avs_decrypt(char *buf, int len);
int check_packet(const char *frame, int len);

// n2c: magic 1, the length and the datagram through the encode table.
extern unsigned char EncodeMapTable[256];
extern unsigned char DecodeMapTable[256];
void init_security_map(int seed);
int n2c_encrypt(const char *data, int len, char *out, int cap);
int n2c_decrypt(char *buf, int len);

// ecm: every byte's nibbles swapped and XORed with the pad, the MD5 in
// hexadecimal of the passphrase ECM_CRYPT_KEY (ECM_DEFAULT_KEY when that is
// missing or empty), made at first use.
int ecm_crypt_init();
void ecm_make_key(const char *passphrase, char pad[33]);
int ecm_encrypt(char *buf, int len);
int ecm_decrypt(char *buf, int len);

// vos: a header naming the account, then the datagram under RC4 keyed
// with that account's password.
const char *get_vos_id_by_msg(const char *text, int len);
// Looks the password up among the phone's accounts (none: not found).
extern const char *(*get_vos_passwd_by_id)(const char *identifier);
int vos_encrypt(const char *data, int len, char *out, int cap);
// The payload's length with the payload at the start of `buf` and zeros
// after it; -1, the datagram unchanged, when it is no vos frame of ours.
int vos_decrypt(char *buf, int len);

// Forgets the state made at first use (et263 object, n2c tables, ecm pad)
// and the fast key, so tests can change the settings.
void schemes_reset();
