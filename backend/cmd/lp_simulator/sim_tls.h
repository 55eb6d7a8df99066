// Server-side TLS for the LP simulator (OpenSSL).
//
// TlsServer holds the certificate and key loaded once at start-up; accept()
// runs the server handshake over an accepted TcpStream, bounded by a
// deadline, and returns a fix::Stream that speaks TLS over it.
//
// Threads: a TlsServer is shared read-only by every session thread (an
// SSL_CTX may be used by several threads once configured). The returned
// stream belongs to one session thread, which is its only user: it reads and
// writes from that thread alone, so the stream takes no lock of its own.
// close() only shuts the socket down and may be called from any thread.
#pragma once

#include <memory>
#include <string>

#include "fix/error.h"
#include "fix/transport/stream.h"
#include "fix/transport/tcp_stream.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace lpsim {

class TlsServer {
 public:
  // Loads a PEM certificate chain and its private key. Errors name the file
  // and OpenSSL's reason, never the key's content.
  static fix::Result<std::unique_ptr<TlsServer>> Load(const std::string& certFile, const std::string& keyFile);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  // Runs the handshake. On failure `under` is left open for the caller.
  fix::Result<fix::StreamPtr> accept(std::shared_ptr<fix::TcpStream> under, fix::Deadline deadline) const;

 private:
  explicit TlsServer(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* const ctx_;
};

}  // namespace lpsim
