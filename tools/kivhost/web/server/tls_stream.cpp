/*
 * Carries a connection's bytes through OpenSSL or, when no SSL object is given, a plain socket,
 * and turns each call's outcome into an IoResult: Some with a byte count, Again when the socket
 * must become readable or, with wants_write, writable, and Gone when the connection is over. The
 * server context is built from TlsSettings, and any failure is thrown as std::runtime_error
 * carrying OpenSSL's reason. Each OpenSSL call is preceded by clearing the thread's error queue,
 * so SSL_get_error judges that call alone.
 */
#include "web/server/tls_stream.h"

#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace kivhost::web {

namespace {

std::string openssl_reason() {
    // Takes the oldest queued error and clears the rest, so a later call does not see stale ones.
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "unknown TLS error";
    const char* r = ERR_reason_error_string(e);
    return r != nullptr ? r : "unknown TLS error";
}

IoResult ssl_result(SSL* ssl, int r) {
    // Only WANT_READ and WANT_WRITE can be retried; every other outcome, a clean close by the peer
    // included, is Gone.
    const int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ) return {Io::Again};
    if (e == SSL_ERROR_WANT_WRITE) return {Io::Again, 0, true};
    ERR_clear_error();
    return {Io::Gone};
}

}  // namespace

void SslCtxFree::operator()(SSL_CTX* c) const { SSL_CTX_free(c); }

TlsContext make_tls_context(const TlsSettings& t) {
    ERR_clear_error();
    TlsContext ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) throw std::runtime_error("cannot set up TLS: " + openssl_reason());
    SSL_CTX_set_min_proto_version(ctx.get(), t.min_version == TlsVersion::Tls13 ? TLS1_3_VERSION
                                                                                 : TLS1_2_VERSION);
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // TLS 1.2 with forward secrecy and an AEAD cipher only (TLS 1.3's own
    // suites all are): no static RSA key exchange, no CBC with SHA-1.
    if (SSL_CTX_set_cipher_list(ctx.get(), kTls12Ciphers) != 1) {
        throw std::runtime_error("cannot set up TLS: " + openssl_reason());
    }
    // Partial writes let SSL_write return after part of the buffer as send does; a retry may then
    // pass a different address for the same bytes, and idle connections give back their buffers.
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                    SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), t.cert_file.c_str()) != 1) {
        throw std::runtime_error("cannot use cert_file " + t.cert_file + ": " + openssl_reason());
    }
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), t.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("cannot use key_file " + t.key_file + ": " + openssl_reason());
    }
    if (SSL_CTX_check_private_key(ctx.get()) != 1) {
        throw std::runtime_error("key_file " + t.key_file + " does not match cert_file " + t.cert_file);
    }
    // Resumed sessions (TLS 1.2 ids and tickets, TLS 1.3 tickets) are only
    // taken back by a context with an id: without one, a client certificate's
    // session ends in an internal-error alert at the browser's reconnect.
    static const unsigned char kSessionContext[] = "kivhost-page";
    // The length leaves out the array's terminating NUL.
    SSL_CTX_set_session_id_context(ctx.get(), kSessionContext, sizeof kSessionContext - 1);
    if (!t.client_ca_file.empty()) {
        STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(t.client_ca_file.c_str());
        if (names == nullptr ||
            SSL_CTX_load_verify_locations(ctx.get(), t.client_ca_file.c_str(), nullptr) != 1) {
            // On failure the list is freed here; on success SSL_CTX_set_client_CA_list takes it
            // over.
            if (names != nullptr) sk_X509_NAME_pop_free(names, X509_NAME_free);
            throw std::runtime_error("cannot use client_ca_file " + t.client_ca_file + ": " +
                                     openssl_reason());
        }
        SSL_CTX_set_client_CA_list(ctx.get(), names);
        // A client without a certificate fails the handshake, and its certificate is asked for
        // once, not again later in the connection.
        SSL_CTX_set_verify(ctx.get(),
                           SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE,
                           nullptr);
    }
    return ctx;
}

// Builds and drops a full context, so a configuration is tested just as serving would load it.
void check_tls_settings(const TlsSettings& tls) { make_tls_context(tls); }

IoResult tls_accept(SSL* ssl) {
    ERR_clear_error();
    const int r = SSL_accept(ssl);
    if (r == 1) return {Io::Some};
    return ssl_result(ssl, r);
}

IoResult stream_read(int fd, SSL* ssl, char* buf, std::size_t cap) {
    if (ssl == nullptr) {
        while (true) {
            const ssize_t n = recv(fd, buf, cap, 0);
            if (n > 0) return {Io::Some, static_cast<std::size_t>(n)};
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {Io::Again};
            return {Io::Gone};
        }
    }
    ERR_clear_error();
    // SSL_read takes an int, so one read asks for at most 1 << 30 bytes (1073741824).
    const int n = SSL_read(ssl, buf, static_cast<int>(std::min<std::size_t>(cap, 1 << 30)));
    if (n > 0) return {Io::Some, static_cast<std::size_t>(n)};
    return ssl_result(ssl, n);
}

IoResult stream_write(int fd, SSL* ssl, const char* data, std::size_t size) {
    if (ssl == nullptr) {
        while (true) {
            const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
            if (n >= 0) return {Io::Some, static_cast<std::size_t>(n)};
            if (errno == EINTR) continue;
            // A full send buffer waits for writability, so Again here sets wants_write; a plain
            // read's Again waits for input instead.
            if (errno == EAGAIN || errno == EWOULDBLOCK) return {Io::Again, 0, true};
            return {Io::Gone};
        }
    }
    ERR_clear_error();
    const int n = SSL_write(ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
    if (n > 0) return {Io::Some, static_cast<std::size_t>(n)};
    return ssl_result(ssl, n);
}

void tls_close_notify(SSL* ssl) {
    ERR_clear_error();
    // A single SSL_shutdown sends close_notify without waiting for the peer's, and its result is
    // not needed before the socket is shut.
    SSL_shutdown(ssl);
    ERR_clear_error();
}

}  // namespace kivhost::web
