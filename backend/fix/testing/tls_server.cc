/*
 * Runs a TLS server inside the test program. The constructor loads certificate and key into one
 * SSL context; the listener then hands each accepted socket to serve(), which makes its own SSL
 * object from that context, does the handshake, and echoes or stays silent. What the connections
 * saw is collected under mu_ for the test to query.
 */
#include "fix/testing/tls_server.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fix/testing/loopback.h"

namespace fix::testing {
namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "tls_server: %s failed\n", what);
  // OpenSSL queues the reasons for a failure; printing them tells more than the name of the call.
  ERR_print_errors_fp(stderr);
  std::abort();
}

}  // namespace

// No client connects before port() is known, so the listener may start
// before the certificate is in place.
TlsEchoServer::TlsEchoServer(const IssuedCert& cert, Mode mode)
    : ctx_(SSL_CTX_new(TLS_server_method())), mode_(mode), listener_([this](int fd, size_t) { serve(fd); }) {
  if (ctx_ == nullptr) die("SSL_CTX_new");
  // The BIO reads the caller's string in place, without a copy, and is freed before the
  // constructor returns.
  BIO* certBio = BIO_new_mem_buf(cert.certPem.data(), static_cast<int>(cert.certPem.size()));
  X509* x509 = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
  BIO_free(certBio);
  BIO* keyBio = BIO_new_mem_buf(cert.keyPem.data(), static_cast<int>(cert.keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  BIO_free(keyBio);
  if (x509 == nullptr || key == nullptr) die("reading the server certificate");
  // The certificate goes first: loading the key then also checks that the two match.
  if (SSL_CTX_use_certificate(ctx_, x509) != 1 || SSL_CTX_use_PrivateKey(ctx_, key) != 1) die("SSL_CTX_use_*");
  // The context keeps its own references, so these calls drop only the local ones.
  X509_free(x509);
  EVP_PKEY_free(key);
}

TlsEchoServer::~TlsEchoServer() {
  // Stopping comes first because the serving threads still use ctx_.
  listener_.stop();
  SSL_CTX_free(ctx_);
}

std::vector<std::string> TlsEchoServer::serverNames() const {
  std::lock_guard<std::mutex> lock(mu_);
  return serverNames_;
}

int TlsEchoServer::failedHandshakes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failed_;
}

std::string TlsEchoServer::received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

void TlsEchoServer::serve(int fd) {
  // OpenSSL's socket BIO writes with write(2): a client that has gone must
  // cost this thread a failed write, not the test program a SIGPIPE.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // The mask belongs to this thread alone; signal handling in the rest of the program is
  // unchanged.
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  SSL* ssl = SSL_new(ctx_);
  if (ssl == nullptr) return;
  // SSL_free does not close a descriptor set this way, so the socket stays the caller's to close.
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {
    // The error queue is per thread; left-over entries could be mistaken for the failure of a
    // later call.
    ERR_clear_error();
    SSL_free(ssl);
    std::lock_guard<std::mutex> lock(mu_);
    ++failed_;
    return;
  }
  {
    const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    std::lock_guard<std::mutex> lock(mu_);
    // The name belongs to `ssl`, so it is copied while that still exists.
    serverNames_.emplace_back(sni != nullptr ? sni : "");
  }
  if (mode_ == Mode::kSilent) {
    // Until the destructor stops the listener.
    pollfd stop{listener_.stopFd(), POLLIN, 0};
    // With no time limit, poll returns below zero only on an error; an interrupting signal just
    // starts the wait again.
    while (::poll(&stop, 1, -1) < 0 && errno == EINTR) {
    }
    SSL_free(ssl);
    return;
  }
  char buf[16384];
  for (;;) {
    size_t n = 0;
    if (SSL_read_ex(ssl, buf, sizeof buf, &n) != 1) break;
    {
      // Recorded before the echo, so a client that has read its bytes back finds them in
      // received(). The lock is released before the write, which may block on a slow client.
      std::lock_guard<std::mutex> lock(mu_);
      received_.append(buf, n);
    }
    size_t written = 0;
    // Partial writes are off by default, so success means all n bytes went out and no inner loop
    // is needed.
    if (SSL_write_ex(ssl, buf, n, &written) != 1) break;
  }
  ERR_clear_error();
  SSL_free(ssl);
}

// The member defaults are in place before the body runs, so the port written through the pointer
// is not overwritten.
NoReplyListener::NoReplyListener() { fd_ = listenOnLoopback(&port_); }
NoReplyListener::~NoReplyListener() { ::close(fd_); }

}  // namespace fix::testing
