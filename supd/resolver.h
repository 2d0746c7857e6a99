// supd's small asynchronous DNS resolver, driven by the event loop: one
// query goes to every name server of "/etc/resolv.conf" at once and is sent
// again after 1, 2, 3 and 4 s; the first answer that matches the query
// completes it, and 15 s without one completes it with an error. A name
// that is already a dotted IPv4 address is answered without a query.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct timer;
struct resolver;

constexpr int RESOLVER_ERROR = 62;  // the error of a query that got no answer
constexpr uint16_t RESOLVER_TYPE_A = 1;
constexpr uint16_t RESOLVER_CLASS_IN = 1;
constexpr size_t RESOLVER_RESULT_MAX = 1024;

// Called once per query from the event loop: error 0 (the result is ready)
// or RESOLVER_ERROR.
using resolver_completion = void (*)(void *requester, resolver *ctx, int error);

struct resolver {
    uint8_t id[2] = {0, 0};
    uint16_t qclass = 0;
    uint16_t qtype = 0;
    timer *retry = nullptr;
    int sock = -1;
    std::string name;
    uint8_t result[RESOLVER_RESULT_MAX + 1] = {};
    int32_t result_len = -1;
    void *requester = nullptr;
    resolver_completion done = nullptr;
    int tries = 0;  // queries sent for the current name
    // The query message as sent, and whether answers to it are awaited.
    std::string query;
    bool awaiting = false;
};

// Reads the name servers of "/etc/resolv.conf" (else "resolv.conf" in the
// current directory) afresh: their number, or -1 when neither opens.
int _resolver_init();
// Clears the context, keeps the type and class, and makes its socket.
int resolver_init(resolver *ctx, uint16_t type, uint16_t qclass);
void resolver_setcallback(resolver *ctx, void *requester, resolver_completion done);
// 0 when the query is under way or its answer scheduled; -1 when it cannot
// be started, and then the completion is never called.
int resolver_query(resolver *ctx, const char *name);
// Copies the result: its length, or -1 when there is none or `size` is too
// small.
int resolver_getresult(const resolver *ctx, void *buffer, size_t size);
// Ends the context's query and frees its socket and timer; safe to repeat.
void resolver_close(resolver *ctx);
// 0 and the address when `text` begins with a dotted IPv4 address, else -1.
int resolver_aton4_s(const char *text, uint8_t out[4]);
