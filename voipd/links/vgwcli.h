// The vgw client of a line: the gateway information fetched at creation and
// up to 16 media sessions, each on its own stream connection to vgw with
// up to 16 channels. Every operation is one request and reply; it waits for
// the reply unless the session was told to read replies later.
//
// A session handle carries the session's slot (0-15, handle % 16) and the
// generation of the client that made it, so a handle kept from a client
// that has since been released fails instead of reaching a session of its
// successor.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vgwproto.h"

struct vgwcli;

enum { VGWCLI_MAX_SESSIONS = 16, VGWCLI_MAX_CHANNELS = 16 };
// Requests and replies fit these; the gateway information gets 1024.
enum { VGWCLI_BUFFER_SIZE = 256, VGWCLI_INFO_BUFFER_SIZE = 1024 };
// A reply not complete within this many milliseconds fails its operation.
enum { VGWCLI_REPLY_TIMEOUT_MS = 2000 };
// Port of an IPv4 vgw address that names none.
enum { VGWCLI_DEFAULT_PORT = 6221 };

struct vgwcli_session_info {
    int32_t slot;
    int32_t count;  // channels, in opening order without gaps
    channel_info channels[VGWCLI_MAX_CHANNELS];
};

struct vgwcli_ops {
    void (*release)(vgwcli *cli);
    int (*getopt)(vgwcli *cli, int option, void *value, int len);
    int (*setopt)(vgwcli *cli, int option, const void *value, int len);
    int (*query)(vgwcli *cli, int what, void *value);
    media_gateway_info *(*getinfo)(vgwcli *cli);
    int (*create_session)(vgwcli *cli, intptr_t caller);
    int (*close_session)(vgwcli *cli, int session);
    const vgwcli_session_info *(*get_session_info)(vgwcli *cli, int session);
    int (*open_channel)(vgwcli *cli, int session, const channel_info *ci);
    int (*close_channel)(vgwcli *cli, int session, uint32_t id);
    const channel_info *(*get_channel_info)(vgwcli *cli, int session, uint32_t id);
    int (*set_channel_info)(vgwcli *cli, int session, uint32_t id, const channel_info *ci);
    int (*set_channel_enable)(vgwcli *cli, int session, uint32_t id, uint8_t enable);
    int (*send_event)(vgwcli *cli, uint8_t type, int session, uint32_t value, uint16_t len, const void *data);
    int (*set_session_attr)(vgwcli *cli, int session, const char *name, const char *value);
};

extern const vgwcli_ops vgwcli_ops_table;

// One stream connection and where its reader stands: a reply that came too
// late is still owed and is passed over when it arrives.
struct vgwcli_conn {
    int fd;
    int owed;          // late replies to pass over
    uint8_t head[2];   // length bytes of the message being read
    size_t head_got;
    size_t body_got;
};

// A request sent without waiting: what its reply is checked against.
struct vgwcli_later {
    uint8_t op;
    uint32_t id;           // the channel whose record a SET_CHANNEL_INFO reply replaces
    const char *function;  // the operation that sent it, for the failure line
};
enum { VGWCLI_MAX_LATER = 16 };

struct vgwcli_session {
    vgwcli *owner;
    vgwcli_conn conn;
    intptr_t caller;  // kept for the caller, never used
    vgwcli_session_info info;
    bool replies_later;
    int later_count;
    vgwcli_later later[VGWCLI_MAX_LATER];
};

struct vgwcli {
    const vgwcli_ops *ops;
    vgwcli_conn info_conn;  // the connection of the gateway information, idle
    char *addr;
    int32_t generation;
    media_gateway_info gw_info;
    vgwcli_session *sessions[VGWCLI_MAX_SESSIONS];
};

// Parsed vgw address: a unix stream path or an IPv4 TCP address. Forms, in
// this order: "unix:PATH", "tcp:A.B.C.D[:PORT]", any text with '/' (a
// path), "A.B.C.D[:PORT]". The port defaults to 6221; a port above 65535
// and a path above 107 characters are refused.
struct vgw_address {
    bool is_unix;
    char path[108];
    sockaddr_in inet;
};
int vgw_parse_address(const char *text, vgw_address *out);

// Connected stream socket to the address, or -1.
int vgwcli_connect(const char *addr);
int vgwcli_unix_connect(const char *path);
int vgwcli_tcp_connect(const char *text);

// One message: the payload length, then the payload (at most 65535 bytes);
// the bytes of payload sent, or -1 with the warning "Error:%s".
int vgwcli_send_packet(int fd, const void *data, size_t len);
// The next message's payload: bytes placed in `buf` (a longer payload is
// read whole and cut to `size`), or -1 when the stream ends, fails, or
// the message is not complete within `timeout_ms`. Late replies still
// owed on the connection are read and passed over first.
int vgwcli_recv_packet(vgwcli_conn *conn, uint8_t *buf, size_t size, int timeout_ms);

// A client connected to `addr` with the gateway information read, or NULL.
vgwcli *create_vgwcli(const char *addr);
int vgwcli_init(vgwcli *cli, const char *addr);
vgwcli_session *vgwcli_get_session(vgwcli *cli, int session);

// While `on`, the session's set_session_attr, set_channel_info,
// set_channel_enable and send_event send their request and return 0 at
// once, for callers that do not wait on vgw. Their replies are read in
// order before the session's next operation that reads a reply or a
// channel record, or closes it: a refusal is logged then, and a new
// channel record replaces the stored one. -1 for a bad session.
int vgwcli_set_replies_later(vgwcli *cli, int session, bool on);
