// Plain TCP streams: dialling with a time-out, the TCP tuning of a session,
// and the Stream contract (stream.h) over a non-blocking socket.
//
// Every blocking step waits in poll() on two descriptors, the socket and a
// per-stream eventfd that close() signals, bounded by the operation's
// deadline; EINTR is retried. The socket is shut down by close() (the peer
// sees the end of the stream at once) but the descriptors are released only in
// the destructor.
//
// Locks: readMu_ serialises readers, writeMu_ serialises writers (one message
// per write() call never interleaves with another). Both are leaf locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "fix/support/sync.h"
#include "fix/timings.h"
#include "fix/transport/resolver.h"
#include "fix/transport/stream.h"

namespace fix {

class TcpStream final : public Stream {
 public:
  // Takes ownership of a connected socket (made non-blocking here). Used by
  // dialTCP and by tests that build streams over socketpair() or accept().
  static std::shared_ptr<TcpStream> adopt(int fd);

  ~TcpStream() override;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  void setReadDeadline(Deadline d) override;
  void setWriteDeadline(Deadline d) override;
  Result<size_t> read(std::span<char> buf) override;
  Error write(std::string_view data) override;
  void close() override;
  bool hasUnreadInput() override;

  bool closed() const { return closed_.load(std::memory_order_acquire); }
  int fd() const { return fd_; }
  Deadline readDeadline() const;
  Deadline writeDeadline() const;

  // Waits until the socket is readable (events = POLLIN) or writable (POLLOUT),
  // the deadline passes (time-out error) or the stream is closed. `op` names
  // the operation in error texts ("read", "write", "tls handshake"). For layers
  // built on this stream (TLS).
  Error waitFor(short events, Deadline deadline, std::string_view op);

  // As waitFor, bounded by this stream's own read (or write) deadline, looked
  // at afresh while waiting, so a deadline moved by another thread counts.
  enum class DeadlineOf { kRead, kWrite };
  Error waitFor(short events, DeadlineOf which, std::string_view op);

  // The error an operation must fail with before touching the socket: the
  // stream is closed, or `deadline` has already passed. No error otherwise.
  Error checkUsable(Deadline deadline, std::string_view op) const;

  // "read tcp 127.0.0.1:5000->127.0.0.1:6000: <what>", the form of every error.
  std::string describeError(std::string_view op, std::string_view what) const;

 private:
  explicit TcpStream(int fd, int wakeFd);
  template <typename DeadlineFn>
  Error waitUntil(short events, DeadlineFn currentDeadline, std::string_view op);

  const int fd_;
  const int wakeFd_;  // eventfd signalled by close()
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> readDeadline_;  // steady-clock ticks; max = none
  std::atomic<int64_t> writeDeadline_;
  std::string local_, remote_;  // fixed after construction
  Mutex readMu_;
  Mutex writeMu_;
};

// How a dial paces a host's addresses within its connect time-out (RFC 8305,
// "Happy Eyeballs"): the values of Timings::connectAttemptDelay and
// Timings::lookupFamilyGrace.
struct DialPacing {
  std::chrono::milliseconds attemptDelay;  // the next address is dialled beside one not yet connected
  std::chrono::milliseconds familyGrace;   // the late address family's grace in the lookup
  static DialPacing of(const Timings& timings);
};

// Dials host:port (host: a host name or an IP address) with a connect
// time-out that covers the name lookup (resolver.h) and the connect. The
// host's addresses share that time-out: the first is dialled, and while none
// has connected the next is dialled beside the others after
// `pacing.attemptDelay` (at once when one fails); the first to connect is the
// stream, the others are closed. So an address that never answers (a
// black-holed IPv6 address first) costs the attempt delay, not the
// time-out. A stop request ends the lookup or the connect at once with an
// error. An empty host is never dialled.
// Errors: "dial tcp HOST:PORT: i/o timeout" (time-out bit set),
// "dial tcp HOST:PORT: connect: connection refused", "dial tcp HOST:PORT:
// lookup HOST: ..." with the causes of lookupHost (a lookup time-out keeps
// the time-out bit), "dial tcp HOST:PORT: operation was canceled" and the
// like.
Result<std::shared_ptr<TcpStream>> dialTCP(std::string_view host, int64_t port, std::chrono::milliseconds timeout,
                                           std::stop_token stop = {}, const ResolverOptions& resolver = {},
                                           const DialPacing& pacing = DialPacing::of(Timings{}));

// The session's TCP settings, in this order, failures ignored: TCP_NODELAY on,
// receive buffer 131072, send buffer 65536, keep-alive on with a 30 s period.
void applyTcpOptimizations(TcpStream& s);

}  // namespace fix
