// The TLS client of the download tool: one verified TLS connection to a
// server whose certificate chains to the phone's CA file
// "/usr/etc/ca-cert.pem" and names the host, TLS 1.2 or later with AEAD
// suites only. The HTTP client uses it through its table of operations.
#pragma once

#include <wolfssl/options.h>
#include <wolfssl/openssl/ssl.h>

#include <cstddef>
#include <vector>

struct cyassl_client;

struct cyassl_client_ops {
    // Connects to host:port and runs the handshake: the socket, or -1.
    int (*connect)(cyassl_client *client, const char *host, int port);
    // Sends close notify and frees the session, the context and the object.
    void (*release)(cyassl_client *client);
    // The library's read and write on the session.
    int (*read)(cyassl_client *client, void *buf, int len);
    int (*write)(cyassl_client *client, const void *buf, int len);
    // Above 0 when a read need not wait for the connection: the decrypted
    // bytes the session holds, or 1 for a whole record already received.
    int (*pending)(cyassl_client *client);
    // Close notify on the connection; its socket is the caller's to close.
    void (*close_notify)(cyassl_client *client);
};

struct cyassl_client {
    const cyassl_client_ops *ops;
    int sock;
    SSL *ssl;
    SSL_CTX *ctx;
    int quiet = 0;  // reads leave out their trace line
    // Bytes received from the socket that the session has not taken yet:
    // the socket is read in large blocks rather than a record at a time.
    std::vector<char> received;
    size_t received_at = 0;
    size_t received_end = 0;
};

// A client with its context and trust anchors, or none (logged) when the CA
// file cannot be loaded.
cyassl_client *create_cyassl_client();

int cyassl_client_connect(cyassl_client *client, const char *host, int port);
void cyassl_client_release(cyassl_client *client);
int cyassl_client_read(cyassl_client *client, void *buf, int len);
int cyassl_client_write(cyassl_client *client, const void *buf, int len);
int cyassl_client_pending(cyassl_client *client);
void cyassl_client_close_notify(cyassl_client *client);

struct httpc_tls;
// The HTTP client's TLS connection over a new client, or none.
httpc_tls *pullurl_tls_create();
