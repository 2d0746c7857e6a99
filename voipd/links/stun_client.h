// The phone's STUN client: Binding Requests to the STUN server on the SIP
// socket, and the answer that gives the public address.
#pragma once

struct phone;

// Timer callback: sends one Binding Request (plain, past any scheme) and
// keeps its id as the last request's. Returns 1 (armed again).
int phone_stun(void *ph);
// 0 when the datagram being handled is the answer to the last request,
// from the STUN server's address and port, and has been taken: the public
// address and port become the mapped ones, and the first answer starts
// registration. -1 otherwise (the datagram goes on as SIP).
int phone_stun_filter(phone *ph, const char *data, int len);
