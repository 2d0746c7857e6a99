#include "rtp_crypt.h"

#include "fast_crypt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

struct fast_crypt_cipher : rtp_crypt {
    std::vector<uint8_t> work;
};

fast_crypt_cipher *of(rtp_crypt *c) { return static_cast<fast_crypt_cipher *>(c); }

int fast_crypt_rtp_encrypt(rtp_crypt *c, uint8_t *&packet, int length)
{
    if (length < 1)
        return -1;
    int size = (length + 7) & ~7;
    auto &work = of(c)->work;
    if (work.size() < size_t(size))
        work.resize(size_t(size));
    memcpy(work.data(), packet, size_t(length));
    memset(work.data() + length, 0, size_t(size - length));
    work[0] = uint8_t((work[0] & 0xf0) | (size - length));
    if (fast_encrypt(work.data(), size_t(size), work.data()) < 0)
        return -1;
    packet = work.data();
    return size;
}

// The per-packet trace is for debugging only: written when DEBUG (1 in
// every service's environment) asks for more than the default.
bool debug_output()
{
    static const bool on = [] {
        const char *level = getenv("DEBUG");
        return level && atoi(level) > 1;
    }();
    return on;
}

int fast_crypt_rtp_decrypt(rtp_crypt *, uint8_t *&packet, int length)
{
    if (length < 8 || fast_decrypt(packet, size_t(length), packet) < 0)
        return -1;
    int pad = packet[0] & 0x0f;
    // A count that is no padding of a whole block is no packet of ours.
    if (pad > 7)
        return -1;
    packet[0] &= 0xf0;
    if (debug_output())
        fprintf(stderr, "rtp_decrypt(): cc=%d\n", pad);
    return length - pad;
}

void fast_crypt_release(rtp_crypt *c)
{
    delete of(c);
}

}  // namespace

const rtp_crypt_ops fast_crypt_ops = {fast_crypt_rtp_encrypt, fast_crypt_rtp_decrypt, nullptr, nullptr,
                                      fast_crypt_release};

rtp_crypt *create_fast_crypt()
{
    auto *c = new (std::nothrow) fast_crypt_cipher;
    if (!c)
        return nullptr;
    c->ops = &fast_crypt_ops;
    return c;
}
