// Probes for the address under which the phone is seen outside its local
// network (for port forwarding through a NAT gateway).
//
// The echo probe asks an echo server (ECHOSVR_ADDR, else GKADDR, else
// 127.0.0.1; default port 54210) with "ECHOGWADDRRQ"; the answer
// "ECHOGWADDRRP" carries the address and port the request came from, and
// is kept for 60 seconds. The gateway probe traces the path toward a
// destination with UDP datagrams of growing TTL (from hop GATE_METRIC + 1,
// GATE_TIMEOUT ms per step, default 3000) and reads the gateway's outside
// address from the recorded route of an ICMP echo to the first router that
// answered (raw sockets: needs CAP_NET_RAW).
//
// Every probe blocks its caller (up to about 2 s for the echo probe, the
// time-out per step for the gateway probe): call them at set-up, never on
// a path that serves events.
#pragma once

#include <cstdint>

#include <sys/socket.h>
#include <sys/time.h>

// Gateway probe results besides 0.
enum {
    GATE_ERR_UDP_SOCKET = 1,
    GATE_ERR_UDP_BIND = 2,
    GATE_ERR_TTL = 3,
    GATE_ERR_UDP_SEND = 4,
    GATE_ERR_ICMP_SOCKET = 5,
    GATE_ERR_IP_OPTIONS = 6,
    GATE_ERR_ICMP_SEND = 7,
    GATE_ERR_WAIT = 8,
    GATE_NO_ANSWER = 20,
};

// The echo probe, then the gateway probe toward `address`: a process-wide
// IPv4 record, or NULL.
sockaddr *detect_gateway_addr(sockaddr *address, socklen_t length);

// The echo answer (address and port), or NULL; `length` must be at least 16.
sockaddr *echo_gateway_addr(sockaddr *address, socklen_t length);

// The gateway's outside address (port 0) on the path toward the IPv4
// `address`, or NULL.
sockaddr *trace_gateway_addr(const sockaddr *address);

// Addresses in network order; time-out in milliseconds. 0 with the outside
// address in *result, or a GATE_* code.
int get_gate_addr(uint32_t destination, int first_hop, long timeout_ms, uint32_t *result);
// One trace step: 0 with the answering router in *router. *timeout is
// reduced by the time spent.
int get_outside_addr(uint32_t destination, int hop, timeval *timeout, uint32_t *router);
// Recorded-route step: 0 with recorded address number `index` in *result.
int get_gate_addr_ex(uint32_t router, int index, timeval *timeout, uint32_t *result);

// t -= (seconds, microseconds), never below zero.
void timeval_sub(timeval *t, long seconds, long microseconds);
// t /= n; n = 0 leaves t unchanged.
void timeval_div(timeval *t, int n);
// The Internet checksum (RFC 1071), to be stored as it is.
uint16_t in_chksum(const void *buffer, int length);
