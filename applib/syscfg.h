// Configuration client: reads and writes the variables of the
// configuration store that supd serves on "/tmp/.syscfg-server".
//
// Each call sends one datagram and, except setsyscfg2, waits for the reply.
// The client's socket is connected to the server, so only the server's
// datagrams are taken as replies.
#pragma once

// The value of `name` ("NAME", "NAME%fmt" or a computed "@name"), or NULL
// when the store has no such value or does not answer. The text belongs to
// the library and stays valid through at least two further calls.
const char *getsyscfg(const char *name);

// Sets `name` to `value` in the store's memory: 0 when the store took it,
// negative otherwise (also when the request does not fit in one datagram,
// or when the value needs quoting for its blanks and contains a '"').
int setsyscfg(const char *name, const char *value);

// Sends the same set request and returns without waiting for the reply
// (for callers inside the store's own loop). 0 when sent, negative
// otherwise. `flags` is reserved: callers pass 16.
int setsyscfg2(const char *name, const char *value, int flags);

// Store commands; 0 on "!OK", negative otherwise.
int syscfg_apply(void);
int syscfg_save(void);
int syscfg_reload(void);
int syscfg_reset(void);

// How long a waiting call waits for the reply, in milliseconds (default
// 2000). Returns the previous value.
int syscfg_set_timeout(int milliseconds);
