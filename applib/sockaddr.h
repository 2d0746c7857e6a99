// Socket-address helpers: test, copy, compare, print and parse the system's
// address records. IPv4 records are 16 bytes (family, port and address in
// network byte order, 8 bytes of zero padding); unix records have the full
// size of struct sockaddr_un.
#pragma once

#include <sys/socket.h>

// The record size to pass to the system: sizeof(struct sockaddr_un) for
// AF_UNIX, 16 for every other family.
socklen_t socklen(const struct sockaddr *addr);

// 1 for an AF_INET record with a length of at least 16, or of 0 (a length
// not given); else 0.
int is_valid_addr(const struct sockaddr *addr, socklen_t len);

// -1 when not a valid IPv4 address, 1 for 224.0.0.0 to 239.255.255.255, else 0.
int is_multicast_addr(const struct sockaddr *addr, socklen_t len);

// The port in host byte order, -1 for a family other than AF_INET.
int getsockport(const struct sockaddr *addr);
// Stores `port`; returns it, or -1 (nothing stored) for another family.
int setsockport(struct sockaddr *addr, int port);

// -1 when the families differ; else memcmp of the whole records (padding
// included, so zero records before filling them).
int sockcmp(const struct sockaddr *a, const struct sockaddr *b);

// Copies an AF_INET record; 16, or -1 (nothing copied) for another family.
int sockcpy(struct sockaddr *dst, const struct sockaddr *src);
// The same with lengths: the source must be valid as for is_valid_addr and
// the destination at least 16 bytes; else -1.
int sockncpy(struct sockaddr *dst, socklen_t dst_len, const struct sockaddr *src, socklen_t src_len);

// "a.b.c.d", with ":port" when the port is not 0, in a buffer that the next
// call overwrites; NULL for a family other than AF_INET.
char *sock_ntop_host(const struct sockaddr *addr, socklen_t len);

// Parses "a.b.c.d" with an optional ":port" (one leading blank allowed)
// into a zeroed AF_INET record; 0, or -1 when the text does not parse or
// *len is below 16. *len is not changed.
int sock_aton(const char *text, struct sockaddr *addr, const socklen_t *len);
