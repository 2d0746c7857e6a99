// Payload ciphers of an RTP session. Each operation takes the packet
// pointer by reference and the length and returns the new length or -1; it
// may point the packet at a buffer of its own. An absent operation lets the
// data pass unchanged.
#pragma once

#include <cstdint>

struct rtp_crypt_ops;

struct rtp_crypt {
    const rtp_crypt_ops *ops;
};

struct rtp_crypt_ops {
    int (*encrypt_rtp)(rtp_crypt *c, uint8_t *&packet, int length);
    int (*decrypt_rtp)(rtp_crypt *c, uint8_t *&packet, int length);
    int (*encrypt_rtcp)(rtp_crypt *c, uint8_t *&packet, int length);
    int (*decrypt_rtcp)(rtp_crypt *c, uint8_t *&packet, int length);
    void (*release)(rtp_crypt *c);
};

extern const rtp_crypt_ops fast_crypt_ops;

// Fast crypt of RTP packets: padded with zero bytes to whole blocks of 8,
// the pad count in the low 4 bits of byte 0. RTCP passes in the clear. A
// new cipher, or null.
rtp_crypt *create_fast_crypt();
