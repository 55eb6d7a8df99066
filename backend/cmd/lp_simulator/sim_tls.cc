/*
 * Puts server-side TLS on top of accepted TCP connections using OpenSSL. Load prepares one context
 * holding the certificate and key, and accept makes a session from it for each connection and
 * returns a stream only once the handshake has succeeded. OpenSSL calls run in loops: when one
 * reports that it needs the socket readable or writable, the code waits on the TCP stream and
 * repeats the same call. Deadlines, closing and the socket itself stay with the TCP stream, while
 * the TLS stream owns the SSL object.
 */
#include "sim_tls.h"

#include <poll.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fmt/format.h>

#include "fix/support/openssl_support.h"

namespace lpsim {
namespace {

std::string takeOpenSSLError() { return fix::takeOpenSSLError("unknown error"); }

// TLS over an accepted socket. The socket stays non-blocking (TcpStream made
// it so); a call that would block waits in TcpStream::waitFor, bounded by the
// stream's deadlines and ended early by close(). SIGPIPE is ignored by the
// program, so OpenSSL's plain socket BIO is fine here.
class TlsServerStream final : public fix::Stream {
 public:
  TlsServerStream(std::shared_ptr<fix::TcpStream> under, SSL* ssl) : under_(std::move(under)), ssl_(ssl) {}
  // The body runs before under_ is released, so the session is freed while the stream still holds
  // its TCP stream.
  ~TlsServerStream() override { SSL_free(ssl_); }
  TlsServerStream(const TlsServerStream&) = delete;
  TlsServerStream& operator=(const TlsServerStream&) = delete;

  // One deadline bounds the whole handshake however many round trips it takes; it is passed to
  // each wait directly, apart from the read and write deadlines.
  fix::Error handshake(fix::Deadline deadline) {
    for (;;) {
      // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier call
      // would make a plain "want read" look like a failure.
      ERR_clear_error();
      const int rc = SSL_accept(ssl_);
      if (rc == 1) return fix::Error();
      const int err = SSL_get_error(ssl_, rc);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return failure("tls handshake", err);
      if (fix::Error e = under_->waitFor(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, "tls handshake");
          !e.ok()) {
        return e;
      }
    }
  }

  void setReadDeadline(fix::Deadline d) override { under_->setReadDeadline(d); }
  void setWriteDeadline(fix::Deadline d) override { under_->setWriteDeadline(d); }

  fix::Result<size_t> read(std::span<char> buf) override {
    // Zero bytes is returned for an empty buffer only; the end of the stream is reported as an
    // error.
    if (buf.empty()) return 0;
    for (;;) {
      if (under_->closed()) return fix::Fail(fix::Error::New("use of closed network connection"));
      ERR_clear_error();
      size_t n = 0;
      const int rc = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
      if (rc == 1) return n;
      const int err = SSL_get_error(ssl_, rc);
      // The peer ended TLS properly with a close_notify alert.
      if (err == SSL_ERROR_ZERO_RETURN) return fix::Fail(fix::Error::New("EOF"));
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return fix::Fail(failure("read", err));
      // A read may need the socket writable, as TLS has protocol messages of its own to send; the
      // read deadline applies even then.
      if (fix::Error e =
              under_->waitFor(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, fix::TcpStream::DeadlineOf::kRead, "read");
          !e.ok()) {
        return fix::Fail(e);
      }
    }
  }

  fix::Error write(std::string_view data) override {
    // A write that failed half-way leaves a partial TLS record behind; the
    // stream is unusable from then on.
    if (!writeFailure_.ok()) return writeFailure_;
    size_t off = 0;
    while (off < data.size()) {
      if (under_->closed()) return writeFailure_ = fix::Error::New("use of closed network connection");
      ERR_clear_error();
      size_t n = 0;
      // After a wait the loop comes back with the same `off`, hence the same bytes, as OpenSSL
      // requires when a write is retried.
      const int rc = SSL_write_ex(ssl_, data.data() + off, data.size() - off, &n);
      if (rc == 1) {
        off += n;
        continue;
      }
      const int err = SSL_get_error(ssl_, rc);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return writeFailure_ = failure("write", err);
      if (fix::Error e = under_->waitFor(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT,
                                         fix::TcpStream::DeadlineOf::kWrite, "write");
          !e.ok()) {
        return writeFailure_ = e;
      }
    }
    return fix::Error();
  }

  void close() override {
    under_->close();
    markClosed();
  }

 private:
  fix::Error failure(std::string_view op, int sslErr) {
    // An empty error queue means the cause lies in the socket, so the TCP stream words it. Peeking
    // leaves any queued error for takeOpenSSLError below.
    if (sslErr == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      return fix::Error::New(under_->describeError(op, "connection reset or closed by peer"));
    }
    return fix::Error::New(fmt::format("tls: {}", takeOpenSSLError()));
  }

  const std::shared_ptr<fix::TcpStream> under_;
  SSL* const ssl_;
  fix::Error writeFailure_;
};

}  // namespace

fix::Result<std::unique_ptr<TlsServer>> TlsServer::Load(const std::string& certFile, const std::string& keyFile) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return fix::Fail(fix::Error::New("tls: " + takeOpenSSLError()));
  // From here the server owns the context, so every early return below frees it.
  std::unique_ptr<TlsServer> server(new TlsServer(ctx));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1) {
    return fix::Fail(fix::Error::Format("cannot load certificate {}: {}", certFile, takeOpenSSLError()));
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    return fix::Fail(fix::Error::Format("cannot load private key {}: {}", keyFile, takeOpenSSLError()));
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return fix::Fail(fix::Error::Format("private key {} does not match certificate {}", keyFile, certFile));
  }
  return server;
}

TlsServer::~TlsServer() { SSL_CTX_free(ctx_); }

fix::Result<fix::StreamPtr> TlsServer::accept(std::shared_ptr<fix::TcpStream> under, fix::Deadline deadline) const {
  SSL* ssl = SSL_new(ctx_);
  if (ssl == nullptr) return fix::Fail(fix::Error::New("tls: " + takeOpenSSLError()));
  if (SSL_set_fd(ssl, under->fd()) != 1) {
    SSL_free(ssl);
    return fix::Fail(fix::Error::New("tls: " + takeOpenSSLError()));
  }
  // The stream now owns ssl, so a failed handshake needs no SSL_free here, unlike the return
  // above.
  auto stream = std::make_shared<TlsServerStream>(std::move(under), ssl);
  if (fix::Error e = stream->handshake(deadline); !e.ok()) return fix::Fail(e);
  return stream;
}

}  // namespace lpsim
