// RTP sessions: one RTP/RTCP socket pair (through a transport of the
// process's kind) with its sender state, the statistics of the one remote
// source it hears (RFC 3550: sequence validation, loss and jitter) and an
// optional payload cipher.
#pragma once

#include "rtp_crypt.h"
#include "rtp_transport.h"

#include <cstdint>
#include <string>

enum { RTP_SDES_CNAME = 1, RTP_SDES_NOTE = 7 };
enum { RTP_RECV_BUFFER = 4096 };

// The source heard, after RFC 3550 appendix A.
struct rtp_source {
    uint32_t ssrc;
    uint16_t max_seq;
    uint32_t cycles;
    uint32_t base_seq;
    uint32_t bad_seq;
    uint32_t probation;
    uint32_t received;
    uint32_t expected_prior;
    uint32_t received_prior;
    int64_t last_arrival_us;
    uint32_t last_timestamp;
    uint32_t jitter;  // times 16
    uint32_t max_d;
    uint32_t interval_max_d;
    uint64_t sum_d;
    uint32_t cumulative_expected;
    uint32_t cumulative_received;
    uint64_t octets;
    bool has_sr;
    int64_t last_sr_arrival_us;
    uint32_t last_sr_ntp;  // middle 32 bits
};

// What one report tells of the source; all 0 when it carried no report block.
struct rtp_statistics {
    uint32_t cumulative_expected;
    uint32_t cumulative_received;
    uint32_t interval_expected;
    uint32_t interval_received;
    uint32_t mean_d_ms;
    uint32_t max_d_ms;
    uint32_t interval_max_d_ms;
    uint64_t octets;
};

struct rtp_session {
    uint32_t flags = 0;
    uint32_t number = 0;
    int open_count = 0;
    uint32_t ssrc = 0;
    uint16_t next_seq = 0;
    std::string sdes[7];
    // sender
    uint32_t packets_sent = 0;
    uint32_t octets_sent = 0;
    int64_t last_send_us = 0;  // the clock of the timers
    uint32_t last_send_timestamp = 0;
    // receiver
    rtp_source source{};
    bool has_source = false;
    uint32_t previous_ssrc = 0;  // SSRC of the packet before
    // Payload types whose packets may move the remote address (symmetric
    // RTP); none set: none does.
    uint64_t payload_types[2] = {0, 0};
    rtp_transport *transport = nullptr;
    rtp_crypt *cipher = nullptr;
    uint8_t rtcp_buffer[RTP_RECV_BUFFER];
};

rtp_session *rtp_session_create(uint32_t number);
void rtp_session_destroy(rtp_session *s);
int rtp_session_open(rtp_session *s, uint32_t flags);
// The last close sends an RTCP BYE (after an SR) when the session sent RTP.
int rtp_session_close(rtp_session *s);
int rtp_session_poll(rtp_session *s, int bits, void *context, rtp_transport_callback callback);
int rtp_session_get_local_addr(rtp_session *s, sockaddr_in *rtp, sockaddr_in *rtcp);
int rtp_session_set_remote_addr(rtp_session *s, const sockaddr_in *rtp, const sockaddr_in *rtcp);
int rtp_session_get_rtp_socket(rtp_session *s);
int rtp_session_get_rtcp_socket(rtp_session *s);
// Types 1 (CNAME) to 7 (NOTE), texts of at most 255 characters: 0, or -22.
int rtp_session_set_sdes(rtp_session *s, int type, const char *text);
// Releases the attached cipher and attaches `cipher` (null: none). 0.
int rtp_set_crypt(rtp_session *s, rtp_crypt *cipher);
// Adds a payload type whose packets may move the remote address.
void rtp_session_accept_payload_type(rtp_session *s, int type);
void rtp_session_clear_payload_types(rtp_session *s);

// A 12-byte header: version 2, the SSRC in bytes 8-11. Returns 12.
int rtp_header_init(rtp_session *s, uint8_t *buffer, int size);
// The last sent timestamp plus the time since, on an 8000 Hz clock.
uint32_t rtp_session_get_current_timestamp(rtp_session *s);

// Sends one packet (its sequence number and SSRC are written here): the
// transport's result.
int rtp_send(rtp_session *s, uint8_t *packet, int length);
// Sends a packet that repeats an earlier timestamp (the updates of an RFC
// 2833 event) as rtp_send does, but leaves the sender's clock, and with it
// the current timestamp, as the packets before set it.
int rtp_send_update(rtp_session *s, uint8_t *packet, int length);
// Receives one packet into `buffer`: its length (with padding and header
// extension removed), 0 when the sequence validation or the source check
// holds it back, -5 when malformed, else the transport's error.
int rtp_recv(rtp_session *s, uint8_t *buffer, int size);
// Sends an SR and an SDES; fills `stats` when given: the transport's result.
int rtcp_send(rtp_session *s, rtp_statistics *stats);
// The RTCP readable callback.
void rtcp_recv(void *session, rtp_transport *t, int bit);
// Receives and reads one RTCP datagram: its length, or below 0.
int rtcp_receive(rtp_session *s);

int rtp_session_get_rtcp_timeout(rtp_session *s, timeval *out);
void rtcp_print_rr(rtp_session *s);
