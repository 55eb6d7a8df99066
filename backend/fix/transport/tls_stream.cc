#include "fix/transport/tls_stream.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fix/support/openssl_support.h"
#include "fix/support/posix_support.h"
#include "fix/support/sync.h"

namespace fix {
namespace {

// ---- Socket BIO ----------------------------------------------------------
//
// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE when the
// peer has gone. This one sends with MSG_NOSIGNAL, so a vanished peer is an
// ordinary write error. It never blocks: the socket is non-blocking and
// EAGAIN becomes a retry request that the stream turns into a poll().

struct BioState {
  int fd = -1;
  int lastErrno = 0;  // errno of the last failed send/recv
  bool eof = false;   // recv returned 0
};

BioState* stateOf(BIO* b) { return static_cast<BioState*>(BIO_get_data(b)); }

int bioWrite(BIO* b, const char* data, size_t len, size_t* written) {
  BIO_clear_retry_flags(b);
  BioState* st = stateOf(b);
  for (;;) {
    const ssize_t n = ::send(st->fd, data, len, MSG_NOSIGNAL);
    if (n >= 0) {
      *written = static_cast<size_t>(n);
      return 1;
    }
    if (errno == EINTR) continue;
    st->lastErrno = errno;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(b);
    return 0;
  }
}

int bioRead(BIO* b, char* data, size_t len, size_t* readBytes) {
  BIO_clear_retry_flags(b);
  BioState* st = stateOf(b);
  for (;;) {
    const ssize_t n = ::recv(st->fd, data, len, 0);
    if (n > 0) {
      *readBytes = static_cast<size_t>(n);
      return 1;
    }
    if (n == 0) {
      st->eof = true;
      return 0;
    }
    if (errno == EINTR) continue;
    st->lastErrno = errno;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(b);
    return 0;
  }
}

long bioCtrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return stateOf(b)->eof ? 1 : 0;
    default:
      return 0;
  }
}

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* socketBioMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "fix socket");
    if (m == nullptr) return m;
    BIO_meth_set_write_ex(m, bioWrite);
    BIO_meth_set_read_ex(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

bool isIPLiteral(const std::string& host) {
  unsigned char addr[16];
  return ::inet_pton(AF_INET, host.c_str(), addr) == 1 || ::inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

// ---- The TLS stream ------------------------------------------------------

class TlsStream final : public Stream {
 public:
  TlsStream(std::shared_ptr<TcpStream> under, SSL* ssl) : under_(std::move(under)), ssl_(ssl) {
    bio_.fd = under_->fd();
  }
  ~TlsStream() override { SSL_free(ssl_); }
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Binds the SSL object to the socket through the BIO above.
  Error attachSocket() EXCLUDES(sslMu_) {
    MutexLock lock(&sslMu_);
    const BIO_METHOD* method = socketBioMethod();
    BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
    if (bio == nullptr) return Error::New("tls: cannot create socket BIO: " + takeOpenSSLError());
    BIO_set_data(bio, &bio_);
    SSL_set_bio(ssl_, bio, bio);  // the SSL object owns the BIO from here on
    return Error();
  }

  // Runs the client handshake; the deadline is already set on under_.
  Error handshake(const std::string& host) EXCLUDES(sslMu_) {
    for (;;) {
      int sslErr = 0;
      {
        MutexLock lock(&sslMu_);
        ERR_clear_error();
        const int rc = SSL_connect(ssl_);
        if (rc == 1) {
          ERR_clear_error();
          return Error();
        }
        sslErr = SSL_get_error(ssl_, rc);
        if (sslErr != SSL_ERROR_WANT_READ && sslErr != SSL_ERROR_WANT_WRITE) {
          return failure("tls handshake", sslErr, host);
        }
      }
      // Wait for the socket with sslMu_ released; a close() of under_ ends the wait.
      const bool wantRead = sslErr == SSL_ERROR_WANT_READ;
      if (Error e =
              under_->waitFor(wantRead ? POLLIN : POLLOUT,
                              wantRead ? TcpStream::DeadlineOf::kRead : TcpStream::DeadlineOf::kWrite, "tls handshake");
          !e.ok()) {
        return e;
      }
    }
  }

  void setReadDeadline(Deadline d) override { under_->setReadDeadline(d); }
  void setWriteDeadline(Deadline d) override { under_->setWriteDeadline(d); }

  Result<size_t> read(std::span<char> buf) override EXCLUDES(readMu_, sslMu_) {
    MutexLock readLock(&readMu_);
    if (Error e = usable("read", under_->readDeadline()); !e.ok()) return Fail(e);
    if (buf.empty()) return 0;
    for (;;) {
      int sslErr = 0;
      {
        MutexLock lock(&sslMu_);
        if (Error e = usable("read", kNoDeadline); !e.ok()) return Fail(e);
        ERR_clear_error();
        size_t n = 0;
        const int rc = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
        if (rc == 1) return n;
        sslErr = SSL_get_error(ssl_, rc);
        if (sslErr != SSL_ERROR_WANT_READ && sslErr != SSL_ERROR_WANT_WRITE) return Fail(failure("read", sslErr));
      }
      if (Error e =
              under_->waitFor(sslErr == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, TcpStream::DeadlineOf::kRead, "read");
          !e.ok()) {
        return Fail(e);
      }
    }
  }

  Error write(std::string_view data) override EXCLUDES(writeMu_, sslMu_) {
    MutexLock writeLock(&writeMu_);
    // After a failed write the TLS record layer may hold half a record that
    // must be retried with the very same bytes; anything else would corrupt
    // the stream, so every later write fails with the first failure.
    if (!writeFailure_.ok()) return writeFailure_;
    if (Error e = usable("write", under_->writeDeadline()); !e.ok()) return e;
    size_t off = 0;
    while (off < data.size()) {
      int sslErr = 0;
      {
        MutexLock lock(&sslMu_);
        if (Error e = usable("write", kNoDeadline); !e.ok()) return writeFailure_ = e;
        ERR_clear_error();
        size_t n = 0;
        const int rc = SSL_write_ex(ssl_, data.data() + off, data.size() - off, &n);
        if (rc == 1) {
          off += n;
          continue;
        }
        sslErr = SSL_get_error(ssl_, rc);
        if (sslErr != SSL_ERROR_WANT_READ && sslErr != SSL_ERROR_WANT_WRITE) {
          return writeFailure_ = failure("write", sslErr);
        }
      }
      if (Error e =
              under_->waitFor(sslErr == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, TcpStream::DeadlineOf::kWrite, "write");
          !e.ok()) {
        return writeFailure_ = e;
      }
    }
    return Error();
  }

  // Decrypted bytes the SSL object holds, or bytes waiting in the socket.
  bool hasUnreadInput() override EXCLUDES(sslMu_) {
    if (closed_.load(std::memory_order_acquire)) return false;
    {
      MutexLock lock(&sslMu_);
      if (SSL_pending(ssl_) > 0) return true;
    }
    return under_->hasUnreadInput();
  }

  void close() override EXCLUDES(sslMu_) {
    if (closed_.exchange(true, std::memory_order_acq_rel)) return;
    {
      // Best effort close_notify: one non-blocking attempt, its outcome ignored.
      MutexLock lock(&sslMu_);
      if (!under_->closed() && SSL_is_init_finished(ssl_)) {
        ERR_clear_error();
        (void)SSL_shutdown(ssl_);
        ERR_clear_error();
      }
    }
    under_->close();
    markClosed();
  }

 private:
  Error usable(std::string_view op, Deadline deadline) const {
    if (closed_.load(std::memory_order_acquire)) {
      return Error::New(under_->describeError(op, "use of closed network connection"));
    }
    return under_->checkUsable(deadline, op);
  }

  // The error for a failed SSL call (not a retry request). Runs right after
  // the call, on the same thread, so OpenSSL's error queue is the call's.
  Error failure(std::string_view op, int sslErr, const std::string& host = {}) REQUIRES(sslMu_) {
    if (closed_.load(std::memory_order_acquire) || under_->closed()) {
      ERR_clear_error();
      return Error::New(under_->describeError(op, "use of closed network connection"));
    }
    switch (sslErr) {
      case SSL_ERROR_ZERO_RETURN:  // close_notify from the peer
        ERR_clear_error();
        return Error::New("EOF");
      case SSL_ERROR_SYSCALL: {
        std::string text = takeOpenSSLError();
        if (!text.empty()) return Error::New("tls: " + text);
        if (bio_.eof || bio_.lastErrno == 0) return Error::New("unexpected EOF");
        return Error::New(under_->describeError(op, errnoText(bio_.lastErrno)));
      }
      case SSL_ERROR_SSL: {
        const unsigned long code = ERR_peek_error();
        if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
          ERR_clear_error();
          const long v = SSL_get_verify_result(ssl_);
          std::string why = X509_verify_cert_error_string(v);
          if (v == X509_V_ERR_HOSTNAME_MISMATCH || v == X509_V_ERR_IP_ADDRESS_MISMATCH) why += " for " + host;
          return Error::New("tls: certificate verify failed: " + why);
        }
        if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
          ERR_clear_error();
          return Error::New(op == "read" ? "unexpected EOF" : "tls: handshake: unexpected EOF");
        }
        std::string text = takeOpenSSLError();
        return Error::New("tls: " + (text.empty() ? std::string("protocol error") : text));
      }
      default:
        ERR_clear_error();
        return Error::Format("tls: {} failed (ssl error {})", op, sslErr);
    }
  }

  const std::shared_ptr<TcpStream> under_;
  SSL* const ssl_ PT_GUARDED_BY(sslMu_);
  BioState bio_ GUARDED_BY(sslMu_);  // reached by the BIO callbacks, which run inside SSL calls
  std::atomic<bool> closed_{false};
  Error writeFailure_ GUARDED_BY(writeMu_);

  Mutex readMu_;
  Mutex writeMu_ ACQUIRED_BEFORE(sslMu_);
  Mutex sslMu_;
};

}  // namespace

Result<StreamPtr> upgradeToTLS(std::shared_ptr<TcpStream> under, const std::string& host, Deadline handshakeDeadline) {
  if (under == nullptr) return Fail(Error::New("tls: no underlying connection"));
  if (host.empty()) return Fail(Error::New("tls: no server name to verify the certificate against"));

  // A fresh context per handshake: the trusted roots are loaded from the
  // default paths as they are now (SSL_CERT_FILE / SSL_CERT_DIR included).
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  if (ctx == nullptr) return Fail(Error::New("tls: cannot create context: " + takeOpenSSLError()));
  if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    return Fail(Error::New("tls: cannot load the trusted roots: " + takeOpenSSLError()));
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);

  SSL* ssl = SSL_new(ctx.get());  // holds its own reference to the context
  if (ssl == nullptr) return Fail(Error::New("tls: cannot create connection: " + takeOpenSSLError()));
  auto stream = std::make_shared<TlsStream>(under, ssl);

  // The peer must prove it is `host`: DNS names with SNI, or an IP address
  // against the certificate's IP addresses (no SNI for addresses). Matching
  // looks at the subject alternative names only and allows a wildcard only as
  // a whole left-most label.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  if (isIPLiteral(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      return Fail(Error::New("tls: cannot set the address to verify: " + takeOpenSSLError()));
    }
  } else {
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) != 1) {
      return Fail(Error::New("tls: cannot set the server name: " + takeOpenSSLError()));
    }
  }

  if (Error e = stream->attachSocket(); !e.ok()) return Fail(e);
  under->setDeadline(handshakeDeadline);
  if (Error e = stream->handshake(host); !e.ok()) return Fail(e);
  under->setDeadline(kNoDeadline);
  return StreamPtr(std::move(stream));
}

}  // namespace fix
