#pragma once

// A connection's bytes, over TLS (OpenSSL) or plain: the TLS context built
// from the web configuration, the handshake, and reads and writes that never
// block, so one event thread can carry every connection.

#include <cstddef>
#include <memory>
#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace kivhost::web {

enum class TlsVersion { Tls12, Tls13 };

struct TlsSettings {
    std::string cert_file;       // PEM, the chain after the server's certificate
    std::string key_file;        // PEM
    std::string client_ca_file;  // non-empty: clients must show a certificate it signed
    TlsVersion min_version = TlsVersion::Tls12;
};

// The TLS 1.2 cipher suites offered, for EC and RSA keys alike.
constexpr const char* kTls12Ciphers = "ECDHE+AESGCM:ECDHE+CHACHA20";

// Loads the certificate, key and client CA as serving would; throws
// std::runtime_error with a one-line reason when they cannot be used.
void check_tls_settings(const TlsSettings& tls);

struct SslCtxFree {
    void operator()(SSL_CTX* c) const;
};
using TlsContext = std::unique_ptr<SSL_CTX, SslCtxFree>;

// Throws as check_tls_settings.
TlsContext make_tls_context(const TlsSettings& tls);

enum class Io { Some, Again, Gone };
struct IoResult {
    Io kind;
    std::size_t n = 0;
    bool wants_write = false;  // the socket must be writable to go on
};

// One step of the server's side of a handshake: Some when it is done, Again
// (with what it waits for) or Gone when it failed (no client certificate, a
// wrong one, or not TLS at all).
IoResult tls_accept(SSL* ssl);

// `ssl` null: the plain socket `fd`.
IoResult stream_read(int fd, SSL* ssl, char* buf, std::size_t cap);
IoResult stream_write(int fd, SSL* ssl, const char* data, std::size_t size);

// Sends TLS's close_notify, as far as it goes without blocking.
void tls_close_notify(SSL* ssl);

}  // namespace kivhost::web
