// Test support: a loopback TLS echo server (OpenSSL, blocking sockets).
//
// Listens on 127.0.0.1 on a free port, presents the given certificate and
// key, and serves each accepted connection on its own thread: TLS handshake,
// then every byte read is written back until the client closes (or, in the
// silent mode, nothing is read or written at all until the server is
// destroyed). It records the server name (SNI) each completed handshake
// carried and the bytes it received after the handshakes. The destructor
// shuts every connection down and joins every thread.
//
// Threads: construct, query and destroy from the test's thread; the server's
// own threads touch only the members guarded by mu_.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fix/testing/loopback.h"
#include "fix/testing/test_pki.h"

namespace fix::testing {

class TlsEchoServer {
 public:
  enum class Mode {
    kEcho,    // writes back every byte it reads
    kSilent,  // after the handshake neither reads nor writes: the client's reads wait, its writes fill the buffers
  };
  explicit TlsEchoServer(const IssuedCert& cert, Mode mode = Mode::kEcho);
  ~TlsEchoServer();
  TlsEchoServer(const TlsEchoServer&) = delete;
  TlsEchoServer& operator=(const TlsEchoServer&) = delete;

  int port() const { return listener_.port(); }

  // One entry per completed handshake: the SNI name sent, or "" when none.
  std::vector<std::string> serverNames() const;
  // Handshakes that failed on the server's side (e.g. the client refused the certificate).
  int failedHandshakes() const;
  // Every byte received after a completed handshake, all connections in turn.
  std::string received() const;

 private:
  void serve(int fd);

  SSL_CTX* ctx_;
  const Mode mode_;

  mutable std::mutex mu_;
  std::vector<std::string> serverNames_;  // guarded by mu_
  int failed_ = 0;                        // guarded by mu_
  std::string received_;                  // guarded by mu_
  LoopbackListener listener_;             // last: stopped before the members its threads use
};

// A TCP listener that never accepts and never answers: the kernel completes
// the TCP handshake from its backlog, and a TLS ClientHello stays unanswered.
class NoReplyListener {
 public:
  NoReplyListener();
  ~NoReplyListener();
  NoReplyListener(const NoReplyListener&) = delete;
  NoReplyListener& operator=(const NoReplyListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace fix::testing
