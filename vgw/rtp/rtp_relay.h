// The relay transport's pool of pre-associated sessions (last in, first out).
#pragma once

struct relay_sock;

struct rtprelay_session;
struct rtprelay_pool;

extern rtprelay_pool *rtprelay_session_manager;

// One session on an even port pair above *base (random when 0); *base
// becomes its RTP port. Null after 10 failed attempts.
rtprelay_session *rtprelay_session_create(int *base);
void rtprelay_session_release(rtprelay_session *s);
rtprelay_session *rtprelay_session_manager_alloc(rtprelay_pool *pool);
void rtprelay_session_manager_free(rtprelay_pool *pool, rtprelay_session *s);
// Idle sessions in the pool.
int rtprelay_pool_size();
