// TFTP download (RFC 1350, octet mode): a lock-step client that asks the
// server's port 69 for a file and acknowledges each block.
#pragma once

#include <cstdio>

struct hostent;

enum { TFTP_GET = 1, TFTP_PUT = 2 };

// Fetches "host/remote-path" into `output_name` (or, without one, into the
// remote path taken as a relative local path). 0 complete, 1 transfer
// failed, -1 bad argument, local file or host. Messages go to `stream`
// (none when null).
int do_tftp(const char *target, const char *output_name, FILE *stream);

// One transfer with the server at `host` (first address), `port` in network
// byte order, blocks of `blocksize` bytes. TFTP_GET writes the file to
// `local_fd`, TFTP_PUT sends it from there. 0 when finished, else 1.
int tftp(int cmd, const struct hostent *host, const char *remote_file, int local_fd, int port,
         int blocksize, FILE *stream);
