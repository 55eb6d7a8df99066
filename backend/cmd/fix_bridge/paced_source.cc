/*
 * A single background thread carries one FIX session from accept to Logout, on a socket the
 * constructor has already bound, so port() is usable before start(). Handshake and Logout waits go
 * through waitFor(), which feeds inbound_ and replies with sendAdmin(); the quotes go straight
 * from the plan to sendAll(). Idle waits are cut into 100 ms polls so that requestStop() is
 * noticed soon. A failure leaves its text in error_.
 */
#include "paced_source.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "fix/codec/codec.h"
#include "fix/codec/tags.h"

namespace fixbench {

namespace {
using Clock = std::chrono::steady_clock;
}

PacedSource::PacedSource(FloodPlan& plan, double rate) : plan_(plan), rate_(rate) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still zero, so bind() lets the kernel pick one and getsockname() reads it
  // back.
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 4) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // The text is taken before close(), which may overwrite errno.
    error_ = fmt::format("listen: {}", std::strerror(errno));
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
    return;
  }
  port_ = ntohs(addr.sin_port);
}

PacedSource::~PacedSource() {
  // Stopping comes first so join() need not sit out a 30 s wait, and the socket is closed only
  // once the thread no longer polls it.
  requestStop();
  join();
  if (listenFd_ >= 0) ::close(listenFd_);
}

void PacedSource::start() {
  if (listenFd_ >= 0) thread_ = std::thread([this] { run(); });
}

void PacedSource::join() {
  if (thread_.joinable()) thread_.join();
}

bool PacedSource::sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send() may take only part of the bytes, hence the loop; MSG_NOSIGNAL makes a closed peer an
    // error return instead of a SIGPIPE.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool PacedSource::sendAdmin(int fd, std::string_view msgType, std::string_view fields) {
  std::string body;
  fix::appendStandardHeader(body, msgType, kSourceCompID, initiatorCompID_, nextOutSeq_++,
                            fix::formatSendingTime(std::chrono::system_clock::now()));
  body += fields;
  return sendAll(fd, fix::buildMessage("FIX.4.4", body));
}

bool PacedSource::waitFor(int fd, std::string_view msgType, std::chrono::seconds timeout) {
  const auto by = Clock::now() + timeout;
  for (;;) {
    // Buffered messages are drained before the next read, because one read can bring several. If
    // "A" and "V" arrive together, the first call returns at "A" and the next finds "V" without
    // touching the socket.
    while (const std::optional<std::string_view> m = inbound_.next()) {
      if (!m->starts_with(fix::kMessageStart)) continue;  // stray bytes are skipped
      const std::string_view type = fix::extractTag(*m, fix::tag::MsgType);
      if (type == "A" && initiatorCompID_.empty()) {
        initiatorCompID_ = std::string(fix::extractTag(*m, fix::tag::SenderCompID));
      }
      if (type == "1") {
        const std::string fields = fmt::format("112={}\001", fix::extractTag(*m, fix::tag::TestReqID));
        if (!sendAdmin(fd, "0", fields)) return false;
      }
      if (type == msgType) return true;
    }
    if (stop_.load() || Clock::now() > by) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const std::span<char> room = inbound_.prepare(16384);
    const ssize_t n = ::read(fd, room.data(), room.size());
    if (n <= 0) return false;
    inbound_.commit(static_cast<size_t>(n));
  }
}

void PacedSource::run() {
  int fd = -1;
  const auto acceptBy = Clock::now() + std::chrono::seconds(30);
  while (fd < 0) {
    if (stop_.load() || Clock::now() > acceptBy) {
      error_ = "no connection to accept";
      return;
    }
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  // An octal escape ends after three digits, so the fields are 98=0 and 108=30, each closed by
  // \001.
  if (!waitFor(fd, "A", std::chrono::seconds(30)) || !sendAdmin(fd, "A", "98=0\001108=30\001") ||
      !waitFor(fd, "V", std::chrono::seconds(30))) {
    error_ = "no Logon and MarketDataRequest from the initiator";
    ::close(fd);
    return;
  }
  const auto t0 = Clock::now();
  for (size_t i = 0; i < plan_.messages() && !stop_.load(); ++i) {
    // Due times count from t0, not from the previous send, so oversleeping does not add up: at
    // 2000 a second, message 10 is due at 5 ms.
    std::this_thread::sleep_until(t0 + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(static_cast<double>(i) / rate_)));
    plan_.stamp(i, i + 1, std::chrono::system_clock::now());
    if (!sendAll(fd, plan_.message(i))) {
      error_ = "the receiver closed the connection";
      ::close(fd);
      return;
    }
  }
  // The plan numbered its own messages, so the counter must jump past them before the Logout
  // reply.
  nextOutSeq_ = plan_.lastSeqNum() + 1;
  if (waitFor(fd, "5", std::chrono::seconds(30))) (void)sendAdmin(fd, "5", "");
  ::close(fd);
}

}  // namespace fixbench
