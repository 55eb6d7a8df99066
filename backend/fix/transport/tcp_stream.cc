/*
 * Dials TCP connections and gives blocking-style reads and writes over a non-blocking socket.
 * dialTCP races a host's addresses and hands the winning descriptor to adopt, which builds the
 * stream around it. From then on read and write try the system call first and enter waitUntil only
 * when the kernel has no data or no room. The deadlines and the closed flag are atomics rather
 * than mutex-guarded fields, so another thread can move a deadline or close the stream while a
 * reader or writer holds its mutex and waits.
 */
#include "fix/transport/tcp_stream.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "fix/support/posix_support.h"

namespace fix {
namespace {

using Clock = std::chrono::steady_clock;

// Deadlines are kept as raw clock ticks so that they fit in an atomic integer; both directions use
// the clock's own unit, so nothing is rounded.
int64_t toTicks(Deadline d) { return d.time_since_epoch().count(); }
Deadline fromTicks(int64_t t) { return Deadline(Clock::duration(t)); }

std::string sockName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return "?";
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  return "local";
}

// Milliseconds poll() may wait for `deadline`, capped so that a stop request
// is looked at regularly.
int pollBudgetMs(Deadline deadline, int capMs) {
  if (deadline == kNoDeadline) return capMs;
  // Rounded up: with 0.4 ms left, rounding down would give 0 and the caller's loop would spin on
  // poll until the deadline; 2.3 ms gives 3.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  // The minimum is taken in 64 bits before narrowing, so a very distant deadline cannot overflow
  // the int.
  return static_cast<int>(std::min<int64_t>(left, capMs));
}

}  // namespace

std::shared_ptr<TcpStream> TcpStream::adopt(int fd) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  // If this fails, the stream works with a wake descriptor of -1: the places that use it test for
  // that, and a waiter looks at the closed flag at least once a second anyway.
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return std::shared_ptr<TcpStream>(new TcpStream(fd, wake));
}

TcpStream::TcpStream(int fd, int wakeFd)
    : fd_(fd),
      wakeFd_(wakeFd),
      readDeadline_(toTicks(kNoDeadline)),
      writeDeadline_(toTicks(kNoDeadline)),
      local_(sockName(fd, false)),
      remote_(sockName(fd, true)) {}

// Closing the descriptors earlier, in close(), would let the kernel reuse their numbers while
// another thread is still in poll, recv or send on them.
TcpStream::~TcpStream() {
  ::close(fd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

// Storing a deadline does not wake a wait in progress. An earlier deadline is noticed on the
// waiter's next pass, which can be up to a second away.
void TcpStream::setReadDeadline(Deadline d) { readDeadline_.store(toTicks(d), std::memory_order_release); }
void TcpStream::setWriteDeadline(Deadline d) { writeDeadline_.store(toTicks(d), std::memory_order_release); }
Deadline TcpStream::readDeadline() const { return fromTicks(readDeadline_.load(std::memory_order_acquire)); }
Deadline TcpStream::writeDeadline() const { return fromTicks(writeDeadline_.load(std::memory_order_acquire)); }

std::string TcpStream::describeError(std::string_view op, std::string_view what) const {
  return fmt::format("{} tcp {}->{}: {}", op, local_, remote_, what);
}

void TcpStream::close() {
  // The flag is set before the shutdown and the wake-up, so a thread woken by either finds
  // closed() true and reports the close, not an end of stream. The exchange lets only the first
  // caller go on.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  ::shutdown(fd_, SHUT_RDWR);
  if (wakeFd_ >= 0) {
    // The counter is never read back, so the eventfd stays readable and wakes both a waiting
    // reader and a waiting writer, as well as a wait that starts later.
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }
  markClosed();
}

// Returns no error once poll reports anything on the socket, including a hang-up or an error
// condition; the caller's next system call then finds out what happened. The deadline comes as a
// function so that each pass can fetch the current value.
template <typename DeadlineFn>
Error TcpStream::waitUntil(short events, DeadlineFn currentDeadline, std::string_view op) {
  for (;;) {
    // The deadline is looked at afresh on every pass: another thread may move it.
    const Deadline deadline = currentDeadline();
    // Tested before the deadline, so a stream that is both closed and past its deadline reports
    // the close.
    if (closed()) return Error::New(describeError(op, "use of closed network connection"));
    if (deadline != kNoDeadline && Clock::now() >= deadline) return Error::Timeout(describeError(op, "i/o timeout"));
    pollfd fds[2] = {{fd_, events, 0}, {wakeFd_, POLLIN, 0}};
    const int n = ::poll(fds, wakeFd_ >= 0 ? 2 : 1, pollBudgetMs(deadline, 1000));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New(describeError(op, errnoText(errno)));
    }
    // The shutdown in close() makes the socket itself ready too, so without this second look a
    // closed stream would pass for one ready to use.
    if (closed()) return Error::New(describeError(op, "use of closed network connection"));
    if (n > 0 && fds[0].revents != 0) return Error();
  }
}

Error TcpStream::waitFor(short events, Deadline deadline, std::string_view op) {
  return waitUntil(events, [deadline] { return deadline; }, op);
}

Error TcpStream::waitFor(short events, DeadlineOf which, std::string_view op) {
  if (which == DeadlineOf::kRead) return waitUntil(events, [this] { return readDeadline(); }, op);
  return waitUntil(events, [this] { return writeDeadline(); }, op);
}

// Takes no lock and polls with a zero time-out, so it can be asked while another thread waits in
// read.
bool TcpStream::hasUnreadInput() {
  if (closed()) return false;
  pollfd p{fd_, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  // Data, the peer's end of the stream, or an error a read would report.
  return rc > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

Error TcpStream::checkUsable(Deadline deadline, std::string_view op) const {
  if (closed()) return Error::New(describeError(op, "use of closed network connection"));
  if (deadline != kNoDeadline && Clock::now() >= deadline) return Error::Timeout(describeError(op, "i/o timeout"));
  return Error();
}

// Returns what one recv delivers, from 1 byte up to the buffer's size, so callers needing more
// must loop. The end of the stream is the error "EOF", not a count of 0. The deadline is checked
// after the lock is gained, so time spent queuing behind another reader counts.
Result<size_t> TcpStream::read(std::span<char> buf) {
  MutexLock lock(&readMu_);
  // A deadline already past fails the read even when bytes are waiting.
  if (Error e = checkUsable(readDeadline(), "read"); !e.ok()) return Fail(e);
  // A zero-length recv returns 0, which the code below would take for the peer's end.
  if (buf.empty()) return 0;
  for (;;) {
    if (closed()) return Fail(Error::New(describeError("read", "use of closed network connection")));
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) {
      // The shutdown in close() also makes recv return 0; this tells our own close from the
      // peer's.
      if (closed()) return Fail(Error::New(describeError("read", "use of closed network connection")));
      return Fail(Error::New("EOF"));
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Error::New(describeError("read", errnoText(errno))));
    if (Error e = waitUntil(POLLIN, [this] { return readDeadline(); }, "read"); !e.ok()) return Fail(e);
  }
}

// Holds the lock until the whole message is sent, across partial sends and waits. On an error a
// first part may already have gone out, and the caller is not told how much. Empty data succeeds
// if the stream is open and its deadline has not passed.
Error TcpStream::write(std::string_view data) {
  MutexLock lock(&writeMu_);
  // A deadline already past fails the write even when the socket has room.
  if (Error e = checkUsable(writeDeadline(), "write"); !e.ok()) return e;
  size_t off = 0;
  while (off < data.size()) {
    if (closed()) return Error::New(describeError("write", "use of closed network connection"));
    // MSG_NOSIGNAL turns a write to a vanished peer into EPIPE, where the default SIGPIPE would
    // end the process.
    const ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      // A close() racing this write shuts the socket down (EPIPE); report it as the close.
      if (closed()) return Error::New(describeError("write", "use of closed network connection"));
      return Error::New(describeError("write", errnoText(errno)));
    }
    if (Error e = waitUntil(POLLOUT, [this] { return writeDeadline(); }, "write"); !e.ok()) return e;
  }
  return Error();
}

DialPacing DialPacing::of(const Timings& timings) {
  return DialPacing{timings.connectAttemptDelay, timings.lookupFamilyGrace};
}

Result<std::shared_ptr<TcpStream>> dialTCP(std::string_view host, int64_t port, std::chrono::milliseconds timeout,
                                           std::stop_token stop, const ResolverOptions& resolver,
                                           const DialPacing& pacing) {
  const std::string addr = fmt::format("{}:{}", host, port);
  const Deadline deadline = deadlineIn(timeout);
  // Checked on the wide type before the cast to 16 bits below, which would turn 65536 into port 0.
  if (port < 0 || port > 65535) return Fail(Error::Format("dial tcp {}: invalid port", addr));
  if (stop.stop_requested()) return Fail(Error::Format("dial tcp {}: operation was canceled", addr));

  // The name lookup counts against the same deadline as the connect, and a
  // stop request ends it as it ends the connect.
  Result<std::vector<ResolvedAddress>> addrs =
      lookupHost(host, static_cast<uint16_t>(port), deadline, stop, resolver, pacing.familyGrace);
  if (!addrs) {
    std::string text = fmt::format("dial tcp {}: {}", addr, addrs.error());
    return Fail(addrs.error().isTimeout() ? Error::Timeout(std::move(text)) : Error::New(std::move(text)));
  }

  // The addresses share the deadline (RFC 8305): the first is dialled; while
  // none has connected, the next one is dialled beside the others once the
  // latest has had `attemptDelay`, or at once when one fails. The first to
  // connect is the stream; the others are closed.
  std::vector<int> pending;  // the sockets still connecting
  auto closeAll = [&pending] {
    for (const int fd : pending) ::close(fd);
    pending.clear();
  };
  // Returned as it stands if the lookup yields an empty list; otherwise it is overwritten by each
  // failed attempt, so the caller sees the latest cause.
  Error last = Error::Format("dial tcp {}: no address", addr);
  size_t next = 0;
  Clock::time_point nextStart = Clock::now();
  for (;;) {
    if (stop.stop_requested()) {
      closeAll();
      return Fail(Error::Format("dial tcp {}: operation was canceled", addr));
    }
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      closeAll();
      return Fail(Error::Timeout(fmt::format("dial tcp {}: i/o timeout", addr)));
    }
    // With a delay of 250 ms, say, the second address starts at 250 ms; if the first is refused at
    // 40 ms, nextStart moves to that moment and the second starts then.
    if (next < addrs->size() && (pending.empty() || now >= nextStart)) {
      const ResolvedAddress& ra = (*addrs)[next++];
      const int fd = ::socket(ra.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        last = Error::Format("dial tcp {}: socket: {}", addr, errnoText(errno));
        nextStart = now;  // a failed attempt hands over at once
        continue;
      }
      const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&ra.addr), ra.len);
      // A connect may finish at once. This socket is not in the pending list yet, so closeAll
      // closes only its rivals.
      if (rc == 0) {
        closeAll();
        return TcpStream::adopt(fd);
      }
      if (errno != EINPROGRESS) {
        last = Error::Format("dial tcp {}: connect: {}", addr, errnoText(errno));
        ::close(fd);
        nextStart = now;
        continue;
      }
      pending.push_back(fd);
      nextStart = now + pacing.attemptDelay;
      continue;
    }
    if (pending.empty()) {
      closeAll();
      return Fail(last);  // every address failed
    }

    // Wait for an attempt to finish, for the next one to be due, or for the
    // deadline; a stop request is looked at every 100 ms.
    Deadline until = deadline;
    // Once no address is left, nextStart must not count: it would soon lie in the past, making the
    // poll time-out 0 and the loop spin.
    if (next < addrs->size()) until = std::min(until, nextStart);
    std::vector<pollfd> fds;
    for (const int fd : pending) fds.push_back(pollfd{fd, POLLOUT, 0});
    const int n = ::poll(fds.data(), fds.size(), pollBudgetMs(until, 100));
    if (n < 0) {
      if (errno == EINTR) continue;
      last = Error::Format("dial tcp {}: poll: {}", addr, errnoText(errno));
      closeAll();
      return Fail(last);
    }
    // Walks the poll snapshot, so erasing from the pending list does not disturb the index. If
    // several sockets connected in the same pass, the one dialled earliest wins.
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      // poll reports a finished connect as ready whether it succeeded or failed; SO_ERROR tells
      // which, with 0 for success.
      int soErr = 0;
      socklen_t len = sizeof soErr;
      ::getsockopt(fds[i].fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
      if (soErr == 0) {
        const int fd = fds[i].fd;
        // The winner leaves the list first, or closeAll would close the very socket being
        // returned.
        std::erase(pending, fd);
        closeAll();
        return TcpStream::adopt(fd);
      }
      last = Error::Format("dial tcp {}: connect: {}", addr, errnoText(soErr));
      ::close(fds[i].fd);
      std::erase(pending, fds[i].fd);
      nextStart = Clock::now();  // a failed attempt hands over at once
    }
  }
}

void applyTcpOptimizations(TcpStream& s) {
  const int fd = s.fd();
  int on = 1;
  // The one period serves as both idle time and probe interval: the first probe goes out after 30
  // s of silence, and unanswered ones repeat every 30 s.
  int rcv = 131072, snd = 65536, period = 30;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, sizeof snd);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

}  // namespace fix
