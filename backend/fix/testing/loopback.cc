/*
 * Provides loopback sockets for tests, and a listener that runs one accept thread plus one thread
 * per connection. Accepted sockets and their threads are recorded under mu_ and kept until stop(),
 * which first ends accepting, then wakes and joins the serving threads, and closes the sockets
 * last. The echo server is that listener with a read-and-write-back loop as its serve function.
 */
#include "fix/testing/loopback.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace fix::testing {

int listenOnLoopback(int* port, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname() below reads the choice back.
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
    std::perror("listenOnLoopback");
    std::abort();
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

int freeLoopbackPort() {
  int port = 0;
  // Closing the socket frees the port again, so another process may take it before the caller
  // binds it.
  const int fd = listenOnLoopback(&port);
  ::close(fd);
  return port;
}

RefusingPort::RefusingPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) std::abort();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("RefusingPort");
    std::abort();
  }
  port_ = ntohs(a.sin_port);
}

RefusingPort::~RefusingPort() { ::close(fd_); }

int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool waitReadable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&p, 1, timeoutMs);
    // A signal starts the wait again with the full timeoutMs.
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

LoopbackListener::LoopbackListener(Serve serve) : serve_(std::move(serve)) {
  listenFd_ = listenOnLoopback(&port_);
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  // Started last, because acceptLoop() polls both descriptors set above.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

LoopbackListener::~LoopbackListener() { stop(); }

void LoopbackListener::stop() {
  // Makes a second call harmless, such as the destructor's after an explicit stop().
  if (!acceptThread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  const uint64_t one = 1;
  // Nothing in the loop reads the eventfd, so it stays readable for each thread that polls it.
  [[maybe_unused]] ssize_t w = ::write(stopFd_, &one, sizeof one);
  // Once the accept thread has ended, no connection can be added behind the cleanup below.
  acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Shutdown wakes a blocked serve but keeps the descriptor number taken. Closing here could let
    // the number be reused while serve still works with it.
    for (int fd : connFds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(connThreads_);
  }
  // Joined without mu_, since a serve function that calls connections() would otherwise deadlock.
  for (std::thread& t : threads) t.join();
  for (int fd : connFds_) ::close(fd);
  ::close(listenFd_);
  ::close(stopFd_);
}

int LoopbackListener::connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Descriptors stay in the list after their client has gone, so this is a running total.
  return static_cast<int>(connFds_.size());
}

void LoopbackListener::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    // Catches a connection accepted after stop() set the flag but before the eventfd woke the
    // poll.
    if (stopping_) {
      ::close(fd);
      return;
    }
    const size_t index = connFds_.size();
    connFds_.push_back(fd);
    connThreads_.emplace_back([this, fd, index] { serve_(fd, index); });
  }
}

TcpEchoServer::TcpEchoServer() : listener_([](int fd, size_t) { echo(fd); }) {}

void TcpEchoServer::echo(int fd) {
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the client finished sending. The socket is left open here because the listener
    // closes it.
    if (n <= 0) return;
    // send() may take only part: with 10 bytes read and 4 sent, the next round sends the 6 from
    // offset 4.
    for (ssize_t off = 0; off < n;) {
      // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise SIGPIPE
      // and by default end the test process.
      const ssize_t w = ::send(fd, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return;
      off += w;
    }
  }
}

}  // namespace fix::testing
