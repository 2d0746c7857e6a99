// The STUN client library: one handler per UDP socket that asks a STUN
// server for the socket's public (mapped) address, and the probes that
// open a NAT towards a peer; and the Shared Secret exchange over TCP.
#pragma once

#include <cstddef>
#include <cstdint>

#include <netinet/in.h>

struct stun_msg;
struct stun_text;

constexpr uint16_t STUN_SHARED_SECRET_REQUEST = 0x0002;
constexpr uint16_t STUN_SHARED_SECRET_RESPONSE = 0x0102;

struct stun_handler {
    int udp_fd;
    int tcp_fd;
    int nat_num;
    sockaddr_in server;
    sockaddr_in mapped;  // family 0 while unknown
    char username[256];
    int username_len;
    char password[256];
    int password_len;
    char ss_username[256];
    int ss_username_len;
    char ss_password[256];
    int ss_password_len;
    // The id of the last Binding Request; only its answer counts.
    unsigned char request_id[16];
    bool request_outstanding;
};

void stun_handler_init(stun_handler *h);
void set_stun_servaddr(stun_handler *h, const sockaddr_in *addr, socklen_t *len);
void set_udp_socket(stun_handler *h, int fd);
void set_tcp_socket(stun_handler *h, int fd);
void set_nat_num(stun_handler *h, int num);
void stun_getNatAddress(const stun_handler *h, sockaddr_in *addr, socklen_t *len);
// Bytes sent, or -1.
int send_bindingreq(stun_handler *h);
// Bytes of a Binding Response that answers the outstanding request from
// the server's address and port, 0 for anything else, -1 on failure.
int recv_bindingresp(stun_handler *h);
// The same for a datagram already read from the handler's socket.
int stun_take_response(stun_handler *h, const unsigned char *buf, size_t len, const sockaddr_in &from,
                       bool verbose);
// `count` probes "ha" with a time-to-live of ttl + 1; the socket's
// time-to-live is 255 afterwards.
void stun_trysend(int fd, int ttl, const sockaddr_in *addr, socklen_t len, int count);
int sendmessage(int fd, const void *buf, size_t len, const sockaddr_in *addr);
void printaddr(const sockaddr_in *addr);

// The Shared Secret exchange over TCP with the server: a request with a
// fresh id and the handler's user name (a TCP socket is made when the
// handler has none; bytes sent or -1), and its response, whose USERNAME
// and PASSWORD become the shared secret that Binding Requests carry (bytes
// received, 0 for any other message, -1 on failure).
void build_shsMsg(stun_msg *msg, const stun_text *username);
int send_shsreq(stun_handler *h);
int recv_shsresp(stun_handler *h);
