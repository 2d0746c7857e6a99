// The host's IPv4 interfaces and routes: the interfaces that are up with
// their addresses, the interface that routes to a destination (from
// "/proc/net/route") and the local address a socket presents.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/socket.h>
#include <sys/types.h>

// get_ifi_info flags.
enum {
    IFI_ALIAS = 1,      // include alias interfaces ("eth0:1")
    IFI_LOOPBACK = 2,   // include loopback interfaces
    IFI_BROADCAST = 4,  // fill the broadcast address
    IFI_DSTADDR = 8,    // fill the point-to-point peer
    IFI_NETMASK = 16,   // fill the netmask
};

// One interface of a list; the caller frees the list with free_ifi_info.
struct ifi_info {
    char ifi_name[16];
    unsigned char ifi_haddr[8];  // stays zero
    uint16_t ifi_hlen;           // stays zero
    int16_t ifi_flags;           // IFF_UP, IFF_BROADCAST, IFF_LOOPBACK, ...
    sockaddr *ifi_addr;          // IPv4, with the port of the socket asked
    sockaddr *ifi_netmask;       // or NULL
    sockaddr *ifi_brdaddr;       // or NULL
    sockaddr *ifi_dstaddr;       // or NULL
    ifi_info *ifi_next;
};

// The IPv4 interfaces that are up, seen through socket `fd` (its family,
// bound address and port); NULL when there are none or on failure.
ifi_info *get_ifi_info(int fd, int flags);
void free_ifi_info(ifi_info *list);

// Name of the interface that routes to the IPv4 address `destination`
// (network order), in a buffer the next call overwrites; NULL when no
// route matches or the route table cannot be read.
const char *findsaddr(uint32_t destination);

// A one-entry list (name and address) for the interface that routes to
// `destination`; NULL when it is not IPv4 or no interface that is up
// routes to it.
ifi_info *ifi_select(int fd, const sockaddr *destination);

// The local IPv4 address of socket `fd`; `address` holds the destination
// going in (see the source) and the address coming out. *length: the
// capacity going in, 16 where an address is copied.
int getsockifaddr(int fd, sockaddr *address, socklen_t *length);

// The address of interface `name`: 0, with nothing copied when it has none.
int getifaddr(const char *name, sockaddr *address, socklen_t *length);

// Sends `buffer` to the broadcast address of every interface, at `port`;
// the last send's result, or -1 when no interface has a broadcast address.
ssize_t broadcast(int fd, const void *buffer, size_t length, int flags, int port);

// 1 when both are IPv4 and the first is 0.0.0.0 or equals the second.
int ifaddr_match(const sockaddr *first, const sockaddr *second);
// 1 for 127.x, 10.x and 192.168.x (network-order address).
int is_lan_addr(uint32_t address);
// How well the interface fits the destination: -1 other families, 0 not
// IPv4, 5 same subnet, else agreeing leading bytes (+2 when neither is a
// LAN address).
int ifi_dest_match(const ifi_info *entry, const sockaddr *destination);

void print_ifi_info(const ifi_info *entry);
