// RTP transports: how an RTP session's packets travel. Each transport has a
// table of twelve operations; the process uses one kind for every session,
// chosen once at start-up by rtp_transport_init.
#pragma once

#include <cstdint>

#include <netinet/in.h>

struct rtp_transport;

// Mode flags given to `open`.
enum {
    RTP_MODE_RECV = 1,
    RTP_MODE_SEND = 2,
    RTP_MODE_RAW = 8,
    RTP_MODE_SYMMETRIC = 16,
};

// Poll event bits.
enum {
    RTP_POLL_RTP_READ = 1,
    RTP_POLL_RTP_WRITE = 2,
    RTP_POLL_RTCP_READ = 4,
    RTP_POLL_RTCP_WRITE = 8,
};

typedef void (*rtp_transport_callback)(void *context, rtp_transport *t, int bit);

struct rtp_transport_ops {
    void (*release)(rtp_transport *t);
    int (*open)(rtp_transport *t, uint32_t mode);
    void (*close)(rtp_transport *t);
    int (*poll)(rtp_transport *t, int bits, void *context, rtp_transport_callback callback);
    // Buffers are transformed in place (RC4).
    int (*send_rtp)(rtp_transport *t, uint8_t *buffer, int length);
    int (*recv_rtp)(rtp_transport *t, uint8_t *buffer, int capacity);
    int (*send_rtcp)(rtp_transport *t, uint8_t *buffer, int length);
    int (*recv_rtcp)(rtp_transport *t, uint8_t *buffer, int capacity);
    // Either output may be null: 0, -11 (no remote address to route by) or
    // -113 (no interface routes to it).
    int (*get_local_addr)(rtp_transport *t, sockaddr_in *rtp, sockaddr_in *rtcp);
    // Either input may be null (kept as it is): 0, or -22 for a family
    // other than IPv4 (nothing stored).
    int (*set_remote_addr)(rtp_transport *t, const sockaddr_in *rtp, const sockaddr_in *rtcp);
    int (*get_rtp_socket)(rtp_transport *t);
    int (*get_rtcp_socket)(rtp_transport *t);
};

struct rtp_poll_entry {
    void *context;
    rtp_transport_callback callback;
};

// Addresses of family 0 are not set.
struct rtp_transport {
    const rtp_transport_ops *ops;
    uint32_t mode;
    int rtp_fd;
    int rtcp_fd;
    sockaddr_in local_rtp;
    sockaddr_in local_rtcp;
    sockaddr_in remote_rtp;
    sockaddr_in remote_rtcp;
    rtp_poll_entry poll_table[4];  // by bit: RTP read, RTP write, RTCP read, RTCP write
    char *rc4_key;                 // "rc4-key" as the transport opened, or null
    void *session;                 // the relay or STUN session held while open
    bool relay_rtp_loopback;
    bool relay_rtcp_loopback;
    // Sender of the last RTP packet received; the RTP session makes it the
    // remote RTP address (symmetric RTP) only once it accepted the packet.
    sockaddr_in rtp_sender;
    // STUN kind: every accepted packet latches, whatever the mode flags,
    // and `latched` is told of it.
    bool always_latch;
    void (*latched)(rtp_transport *t);
};

extern const rtp_transport_ops rtpudp_ops;
extern const rtp_transport_ops rtppfw_ops;

// The create function of the chosen kind.
extern rtp_transport *(*rtp_transport_factory)();

extern const rtp_transport_ops rtprelay_ops;
extern const rtp_transport_ops rtpstun_ops;

// Type 0 plain UDP, 1 port forwarding, 2 relay (a pool of `count` relay
// sessions; the relay server table is set up before), 3 STUN (a pool of
// `count` STUN-mapped socket pairs). 0, or -1.
int rtp_transport_init(int type, int count);

// Operations the relay and STUN kinds share with plain UDP.
int rtpudp_poll(rtp_transport *t, int bits, void *context, rtp_transport_callback callback);
int rtpudp_get_local_addr(rtp_transport *t, sockaddr_in *rtp, sockaddr_in *rtcp);
int rtpudp_set_remote_addr(rtp_transport *t, const sockaddr_in *rtp, const sockaddr_in *rtcp);
int rtpudp_get_rtp_socket(rtp_transport *t);
int rtpudp_get_rtcp_socket(rtp_transport *t);
// A zeroed transport of the kind with both descriptors -1, or null.
rtp_transport *rtp_transport_create(const rtp_transport_ops *ops);
// Drops both descriptors from the event loop (closing them when `close_fds`)
// and sets them to -1.
void rtp_transport_drop_sockets(rtp_transport *t, bool close_fds);

// A random 16-bit number from the kernel's generator (port choice).
uint16_t rtp_random16();

// Pools of the relay and STUN kinds (rtp_relay.cpp, rtp_stun.cpp).
int rtprelay_session_manager_init(int count);
int rtpstun_session_manager_init(int count);
rtp_transport *rtprelay_create();
rtp_transport *rtpstun_create();

rtp_transport *rtpudp_create();
rtp_transport *rtppfw_create();

// The port-forward gateway address from "portfwd-gwaddr", else probed: 0 or -1.
int portfwd_gateway_init();

// The remote RTP address takes the sender of the last packet received.
void rtp_transport_latch_sender(rtp_transport *t);

// Walks the "rtp-port" list: numbers, and ranges "low-high" that yield
// low, low+2, ... while the port after each is still inside the range.
struct rtp_port_cursor {
    const char *at = nullptr;  // next element; null before the first call
    long next = 0;        // next port of the range being walked
    long high = 0;        // its upper end
    bool in_range = false;
};
// The next candidate port from `text`; 0 when `text` is null, -1 when the
// list is used up or malformed.
int rtp_port_range_parse(const char *text, rtp_port_cursor *cursor);
