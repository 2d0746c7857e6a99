// The STUN transport's server address and pool of socket pairs.
#pragma once

#include <netinet/in.h>

struct stun_handler;
struct rtpstun_session;
struct rtpstun_pool;

extern rtpstun_pool *rtpstun_session_manager;

// The server from "stun-server" ("host[:port]", port 3478 by default): 0 or -1.
int stun_server_init();
sockaddr_in stun_server_address();
// Up to 10 Binding Requests 0.3 s apart, blocking: 0 once answered, else -1.
int rtpstun_binding_exchange(stun_handler *h);
rtpstun_session *rtpstun_session_create();
