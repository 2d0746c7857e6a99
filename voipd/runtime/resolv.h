// voipd's own DNS resolver: IPv4 A queries built and parsed with c-ares,
// sent to the name servers of a resolv.conf over one UDP socket. Answers
// are cached for an hour, hosts-file entries for ever. An asynchronous
// lookup (resolver_go) is driven by the loop; resolver_instant_go blocks.
#pragma once

#include <cstdint>
#include <netinet/in.h>

#include "runtime/klist.h"

constexpr int RESOLVER_MAX_SERVERS = 10;

// status 0 with the address (network order) when found, 1 without one when
// the waiter expired or was cancelled.
using resolver_cb = int (*)(int status, const uint32_t *addr, void *context);

struct lookup_item {
    kobject obj;
    char *name;
    int64_t expiry_s;  // 0: never
    uint32_t addr;
};

struct wait_item {
    kobject obj;
    int64_t expiry_s;
    char *name;
    void *context;
    resolver_cb callback;
    int sent;
    uint16_t id;
};

struct resolver {
    kobject obj;
    klist cache;      // lookup_item by name
    klist waiters;    // wait_item in arrival order
    int fd;
    klist *sockets;   // the loop's socket list once registered
    sockaddr_in servers[RESOLVER_MAX_SERVERS];
};

int resolver_init(resolver *res, void *app);
resolver *resolver_create(void *app);
int resolver_destroy(void *res);
int resolver_start(resolver *res, const char *conf_path, const char *hosts_path);
// Registers the resolver's socket with the loop's socket list.
int resolver_register(resolver *res, klist *sockets);
uint32_t resolver_lookup(resolver *res, const char *name);
int resolver_go(resolver *res, const char *name, void *context, resolver_cb callback);
int resolver_run(resolver *res);
int resolver_instant_go(resolver *res, const char *name, uint32_t *addr, int seconds);
// Ends, with status 1, every waiter whose callback is `callback` and for
// whose context `match` (context, key) returns 0.
void resolver_cancel(resolver *res, resolver_cb callback,
                     int (*match)(void *context, void *key), void *key);

struct ksock;
int resolv_send(ksock *sock);
int resolv_recv(ksock *sock);
int resolv_error(ksock *sock);

// Seconds of the clock that waiters and cache entries expire by.
int64_t resolver_now_s();
