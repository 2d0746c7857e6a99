// FTP download (RFC 959): one control connection, binary type, passive
// mode and one RETR. Messages always go to standard error, also in quiet
// mode; none of them shows the password.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>

struct sockaddr_in;

// A parsed "ftp://[user[:password]@]host[:port][/path]" URL; the texts
// point into the working copy given to parse_url.
struct ftp_url {
    char *host = nullptr;
    uint16_t port = 0;  // network byte order
    char *path = nullptr;
    int is_ftp = 0;
    char *user_info = nullptr;
};

// The password of the anonymous login. The tool takes it from the
// environment variable PULLURL_FTP_PASSWORD; "fetcher@" by default.
extern const char *ftp_anonymous_password;

// Fetches the file of `url` into `output_name` (or the last component of the
// path): 0 when the transfer got through, else -1.
int do_ftp(const char *url, const char *output_name);

// Splits the working copy `url` in place. -1 (with a message) for a URL that
// is not ftp://, holds control characters or names a bad port.
int parse_url(char *url, ftp_url *out);

// The first IPv4 address of `host` with port 0; -1 when it does not resolve.
int lookup_host(struct sockaddr_in *addr, const char *host);
// A TCP connection to `addr` (connect bounded to 10 s), or -1.
int open_socket(const struct sockaddr_in *addr);
// Sends "cmd arg\r\n" (nothing when `cmd` is null) and reads the reply into
// `buf` (512 bytes): its code, or -1 when the reply cannot be read.
int ftpcmd(const char *cmd, const char *arg, int fd, char *buf);
// The data port of a PASV reply "(h1,h2,h3,h4,p1,p2)": p1 * 256 + p2, or -1.
int pasv_port(const char *reply);
// Closes and removes the output file, unless it is standard output.
void drop_output_file(FILE *out, const char *name);
// Reads until `count` bytes are there, the data ends or a read fails or
// waits 300 s in vain; the bytes read. errno is 0 at a clean end.
ssize_t read_bytes(char *buf, size_t count, int fd);
// Writes all items, going on after EINTR; the items written.
size_t safe_fwrite(const void *buf, size_t size, size_t count, FILE *out);
