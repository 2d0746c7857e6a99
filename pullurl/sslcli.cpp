/*
 * Gives the HTTP client its TLS connections, using wolfSSL through its OpenSSL-style interface.
 * pullurl_tls_create wraps a cyassl_client in the table of functions that httpc calls. The
 * client's context, with its certificates and cipher list, lasts for its whole life, while each
 * connect makes a new session. Incoming bytes pass from the socket into the client's own buffer
 * and from there into the session, so waiting code must ask cyassl_client_pending as well as the
 * socket. The descriptor is returned to the caller, and neither close_notify nor release closes
 * it.
 */
#include "sslcli.h"

#include "clock.h"
#include "httpc.h"
#include "root.h"
#include "sock.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr const char *ca_file = "/usr/etc/ca-cert.pem";
constexpr int connect_wait_ms = 10000;
constexpr int handshake_wait_ms = 10000;
constexpr size_t receive_block = 64 * 1024;

// Forward-secret AEAD suites only; naming them keeps RC4, 3DES and CBC
// suites out of the offer. ChaCha20-Poly1305 comes first: the library does
// AES in software only (no AES instructions), where ChaCha20-Poly1305
// deciphers about three times as fast as AES-GCM.
constexpr const char *cipher_suites =
    "TLS13-CHACHA20-POLY1305-SHA256:TLS13-AES128-GCM-SHA256:TLS13-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384";

// Filled by position, so the order must match the members of cyassl_client_ops.
const cyassl_client_ops client_ops = {
    cyassl_client_connect, cyassl_client_release, cyassl_client_read,       cyassl_client_write,
    cyassl_client_pending, cyassl_client_close_notify,
};

void checkpoint(const char *func, int line)
{
    fprintf(stderr, "%s:%s:%d: CHECKPOINT\n", "sslcli", func, line);
}

void failed(const char *func, int line)
{
    fprintf(stderr, "%s:%s:%d: FUNCTION FAILED!\n", "sslcli", func, line);
}

void failed_errno(const char *func, int line)
{
    fprintf(stderr, "%s:%s:%d: %m\n", "sslcli", func, line);
}

// The session's reads of the connection, served from one large receive
// at a time.
int receive(WOLFSSL *, char *buf, int len, void *context)
{
    auto *client = static_cast<cyassl_client *>(context);
    // The socket is read only when the buffer is used up. If one recv brings 1000 bytes, a request
    // for a 5-byte header and the one for the record body after it are both served from memory.
    if (client->received_at == client->received_end) {
        ssize_t n;
        do
            n = recv(client->sock, client->received.data(), client->received.size(), 0);
        while (n < 0 && errno == EINTR);
        if (n == 0)
            return WOLFSSL_CBIO_ERR_CONN_CLOSE;
        if (n < 0) {
            // Happens while handshake has the socket non-blocking: the session then reports
            // SSL_ERROR_WANT_READ, and handshake polls instead of failing.
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return WOLFSSL_CBIO_ERR_WANT_READ;
            return errno == ECONNRESET ? WOLFSSL_CBIO_ERR_CONN_RST : WOLFSSL_CBIO_ERR_GENERAL;
        }
        client->received_at = 0;
        client->received_end = size_t(n);
    }
    // May hand over fewer bytes than asked for; the session calls again for the rest.
    size_t n = std::min(size_t(len), client->received_end - client->received_at);
    memcpy(buf, client->received.data() + client->received_at, n);
    client->received_at += n;
    return int(n);
}

// Whether the bytes received hold a whole record, which the session can
// read without waiting for the connection.
bool whole_record_received(const cyassl_client *client)
{
    constexpr size_t header = 5;
    size_t held = client->received_end - client->received_at;
    if (held < header)
        return false;
    const auto *p = reinterpret_cast<const unsigned char *>(client->received.data() + client->received_at);
    // Bytes 3 and 4 of the record header are the length of what follows, high byte first: 0x01
    // 0x40 means 320, so 325 bytes must be held. A partial record doesn't count, because reading
    // it would still wait for the socket.
    return held >= header + (size_t(p[3]) << 8 | p[4]);
}

bool is_ip_literal(const char *host)
{
    struct in_addr addr;
    return inet_pton(AF_INET, host, &addr) == 1;
}

// The session of one connection: a fresh one each time, so a failed
// handshake leaves nothing behind for the next attempt.
bool new_session(cyassl_client *client, const char *host)
{
    if (client->ssl)
        SSL_free(client->ssl);
    client->ssl = SSL_new(client->ctx);
    if (!client->ssl)
        return false;
    // An address is compared with the IP entries of the certificate and sent without a server
    // name, since that TLS extension carries host names only. For a name, both the certificate
    // check and the extension are set.
    if (is_ip_literal(host))
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(client->ssl), host) == 1;
    return SSL_set1_host(client->ssl, host) == 1 && SSL_set_tlsext_host_name(client->ssl, host) == 1;
}

// The session reads the socket through `receive` (set after the socket,
// which would otherwise reset the read context).
bool attach(cyassl_client *client, int sock)
{
    if (SSL_set_fd(client->ssl, sock) != 1)
        return false;
    client->received.resize(receive_block);
    // Drops bytes left from an earlier connection, which would corrupt the new session's stream.
    client->received_at = client->received_end = 0;
    wolfSSL_SSLSetIORecv(client->ssl, receive);
    wolfSSL_SetIOReadCtx(client->ssl, client);
    return true;
}

// The handshake on a non-blocking socket, bounded in time as a whole.
bool handshake(cyassl_client *client)
{
    int flags = fcntl(client->sock, F_GETFL);
    fcntl(client->sock, F_SETFL, flags | O_NONBLOCK);
    // One deadline covers all rounds, so a server that sends a little at a time cannot stretch the
    // handshake: after 4 s of exchanges, the next poll waits at most the 6 s left.
    int64_t deadline = app_clock_ms() + handshake_wait_ms;
    bool done = false;
    for (;;) {
        if (SSL_connect(client->ssl) == 1) {
            done = true;
            break;
        }
        int error = SSL_get_error(client->ssl, 0);
        // Any other error leaves `events` at 0, which ends the loop as a failure.
        short events = error == SSL_ERROR_WANT_READ ? POLLIN : error == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        int64_t left = deadline - app_clock_ms();
        if (!events || left <= 0)
            break;
        struct pollfd p = {client->sock, events, 0};
        // A signal or a timeout is no error here; the loop tries SSL_connect again and then checks
        // the deadline.
        if (poll(&p, 1, app_clock_real_ms(int(left))) < 0 && errno != EINTR)
            break;
    }
    // Restores the original mode on success and failure alike, so later reads and writes behave as
    // the socket was set up.
    fcntl(client->sock, F_SETFL, flags);
    return done;
}

}  // namespace

cyassl_client *create_cyassl_client()
{
    checkpoint("create_cyassl_client", 66);
    // Initialised once per process; a failure is remembered and makes each later call return null
    // too.
    static bool library_ready = SSL_library_init() == 1;
    auto *client = new (std::nothrow) cyassl_client{&client_ops, -1, nullptr, nullptr, 0, {}, 0, 0};
    if (!client || !library_ready) {
        failed("create_cyassl_client", 68);
        delete client;
        return nullptr;
    }
    client->ctx = SSL_CTX_new(TLS_client_method());
    if (!client->ctx || SSL_CTX_set_min_proto_version(client->ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(client->ctx, cipher_suites) != 1 ||
        SSL_CTX_load_verify_locations(client->ctx, phone_path(ca_file).c_str(), nullptr) != 1) {
        failed("create_cyassl_client", 78);
        // Release copes with a half-built client: the session is still null here, and the context
        // may be.
        cyassl_client_release(client);
        return nullptr;
    }
    // Makes the handshake fail when the server's certificate doesn't verify against the loaded CA
    // file, and brings the name or address set in new_session into that check.
    SSL_CTX_set_verify(client->ctx, SSL_VERIFY_PEER, nullptr);
    return client;
}

int cyassl_client_connect(cyassl_client *client, const char *host, int port)
{
    checkpoint("cyassl_client_connect", 98);
    if (!host)
        return -1;
    struct hostent *entry = gethostbyname(host);
    if (!entry || entry->h_addrtype != AF_INET || !entry->h_addr_list[0]) {
        // gethostbyname reports through h_errno, so errno is set by hand for failed_errno to
        // print.
        errno = ENOENT;
        failed_errno("cyassl_client_connect", 102);
        return -1;
    }
    struct sockaddr_in server {};
    server.sin_family = AF_INET;
    server.sin_port = htons(uint16_t(port));
    memcpy(&server.sin_addr, entry->h_addr_list[0], sizeof server.sin_addr);

    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        failed_errno("cyassl_client_connect", 113);
        return -1;
    }
    fprintf(stderr, "Connect to %s:%d......", inet_ntoa(server.sin_addr), port);
    int connected = timed_connect(sock, reinterpret_cast<struct sockaddr *>(&server), sizeof server,
                                  app_clock_real_ms(connect_wait_ms));
    if (connected != 1) {
        if (connected == 0)
            errno = ETIMEDOUT;
        failed_errno("cyassl_client_connect", 113);
        close(sock);
        return -1;
    }
    fprintf(stderr, "connected\nsock = %d\n", sock);
    // Set before the session steps because handshake and the receive callback take the socket from
    // the client.
    client->sock = sock;
    // The order matters: attach needs the new session, and handshake needs the receive callback
    // that attach installs.
    if (!new_session(client, host) || !attach(client, sock) || !handshake(client)) {
        failed("cyassl_client_connect", 120);
        close(sock);
        // Marks the client as unconnected, so release sends no shutdown on a closed descriptor.
        // The failed session stays until the next connect or release frees it.
        client->sock = -1;
        return -1;
    }
    return sock;
}

void cyassl_client_release(cyassl_client *client)
{
    checkpoint("cyassl_client_release", 152);
    if (!client)
        return;
    if (client->ssl) {
        // After close_notify the socket is -1, so the shutdown message isn't sent a second time.
        if (client->sock >= 0)
            SSL_shutdown(client->ssl);
        SSL_free(client->ssl);
    }
    if (client->ctx)
        SSL_CTX_free(client->ctx);
    delete client;
}

int cyassl_client_read(cyassl_client *client, void *buf, int len)
{
    if (!client->quiet)
        checkpoint("cyassl_client_read", 160);
    return SSL_read(client->ssl, buf, len);
}

int cyassl_client_write(cyassl_client *client, const void *buf, int len)
{
    return SSL_write(client->ssl, buf, len);
}

int cyassl_client_pending(cyassl_client *client)
{
    if (!client->ssl)
        return 0;
    int held = SSL_pending(client->ssl);
    // Deciphered bytes are reported by count. For a whole record still enciphered the plain length
    // is unknown, so 1 just says that a read won't wait for the socket. Without this a caller
    // polling the socket could wait for data that is already in the buffer.
    return held > 0 ? held : whole_record_received(client) ? 1 : 0;
}

void cyassl_client_close_notify(cyassl_client *client)
{
    if (client->ssl && client->sock >= 0)
        SSL_shutdown(client->ssl);
    // Only forgets the descriptor, which the caller of connect still has to close.
    client->sock = -1;
}

namespace {

cyassl_client *of(httpc_tls *tls)
{
    return static_cast<cyassl_client *>(tls->session);
}

}  // namespace

httpc_tls *pullurl_tls_create()
{
    cyassl_client *client = create_cyassl_client();
    if (!client)
        return nullptr;
    // The functions are matched by position: connect, read, write, pending, close_notify, release.
    // The last one frees both the client and this wrapper, so neither may be used afterwards.
    return new httpc_tls{
        client,
        [](httpc_tls *t, const char *host, int port) { return of(t)->ops->connect(of(t), host, port); },
        [](httpc_tls *t, void *buf, int len) {
            // Copied on each read, so a change of the quiet flag after creation takes effect.
            of(t)->quiet = t->quiet;
            return of(t)->ops->read(of(t), buf, len);
        },
        [](httpc_tls *t, const void *buf, int len) { return of(t)->ops->write(of(t), buf, len); },
        [](httpc_tls *t) { return of(t)->ops->pending(of(t)); },
        [](httpc_tls *t) { of(t)->ops->close_notify(of(t)); },
        [](httpc_tls *t) {
            of(t)->ops->release(of(t));
            delete t;
        },
    };
}
