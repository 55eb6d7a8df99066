// TLS client streams over an open TCP stream (OpenSSL).
//
// upgradeToTLS() runs the client handshake over a connected TcpStream (direct
// or through a proxy tunnel) and returns a Stream that speaks TLS over it:
//
//  * the server's chain is verified against the platform's trusted roots
//    (OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR apply);
//  * a host name must match one of the certificate's DNS names and is sent as
//    SNI; an IP address literal must match one of its IP addresses and no SNI
//    is sent;
//  * no client certificate; the library's default versions and ciphers.
//
// The handshake is bounded by its deadline, which is set as the read and the
// write deadline of the underlying stream and cleared after success. A
// close() of the underlying stream from another thread ends it at once.
//
// The TLS stream keeps the Stream contract (stream.h). Its deadlines are
// those of the underlying TcpStream. An OpenSSL SSL object must not be used
// by two threads at once, so the socket stays non-blocking, every SSL_* call
// runs under sslMu_ and each wait for the socket (TcpStream::waitFor) happens
// with sslMu_ released; that is what lets the reader task block in read()
// while the heartbeat task writes.
//
// Locks (taken in this order, none held while waiting in poll):
//   readMu_  - serialises readers;
//   writeMu_ - serialises writers, so whole messages never interleave;
//   sslMu_   - guards the SSL object and its socket BIO (leaf lock).
// close() takes only sslMu_, briefly, and may be called from any thread.
#pragma once

#include <memory>
#include <string>

#include "fix/error.h"
#include "fix/transport/stream.h"
#include "fix/transport/tcp_stream.h"

namespace fix {

// Runs the TLS client handshake over `under` for `host`, bounded by
// `handshakeDeadline`. On success returns the TLS stream (its deadlines
// cleared); closing it closes `under`. On failure `under` is left open: the
// caller closes it. Errors read "tls: certificate verify failed: <reason>",
// "tls: <OpenSSL reason>", or the underlying stream's error (a handshake that
// ran out of time carries the time-out bit).
Result<StreamPtr> upgradeToTLS(std::shared_ptr<TcpStream> under, const std::string& host, Deadline handshakeDeadline);

}  // namespace fix
