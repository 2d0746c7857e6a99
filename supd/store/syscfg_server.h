// The store's datagram server on "/tmp/.syscfg-server".
//
// One request per datagram, one reply datagram (no terminating NUL) to the
// sender's address. Replies never block the loop: a reply that the client's
// queue cannot take is dropped (and logged), and the lines of "%list" wait
// for room in a bounded queue, retried from a timer, until the client has
// read them or stops reading for SYSCFG_STALL_MS.
#pragma once

#include "syscfg_store.h"

constexpr size_t SYSCFG_REQUEST_MAX = 1024;
constexpr size_t SYSCFG_REPLY_MAX = 1024;
// "%wait" requests pending at once, over all variables.
constexpr size_t SYSCFG_WAITERS_MAX = 64;
// Clients with queued "%list" output at once.
constexpr size_t SYSCFG_QUEUED_CLIENTS_MAX = 8;
// Queued output is dropped when its client has read nothing for this long.
constexpr int SYSCFG_STALL_MS = 5000;
// While waiters are pending, those whose clients have gone are dropped
// this often.
constexpr int SYSCFG_WAITER_CHECK_MS = 10000;

// Binds the server socket (mode 0600) and registers it with the loop:
// 0, or -1.
int syscfg_server_open(syscfg *store);
// Unregisters and closes it, dropping queued output.
void syscfg_server_close(syscfg *store);

// The loop's handler of the server socket.
void syscfg_recvCallback(void *store, int events, int fd);

// Handles one request that came from `from`; its replies go out on the
// store's socket.
void syscfg_handle_request(syscfg *store, std::string_view request, const sockaddr_un &from,
                           socklen_t from_len);

// Answers the waiters of `var` whose wanted value it now holds.
void syscfg_wakeup(syscfg *store, syscfg_var *var);

// Number of pending "%wait" requests.
size_t syscfg_waiter_count(const syscfg *store);
