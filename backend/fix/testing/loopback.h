// Test support: loopback listeners and a plain TCP echo server.
//
// listenOnLoopback() opens a listening socket on 127.0.0.1 with a port the
// kernel picks; freeLoopbackPort() returns a port that was free a moment ago
// (for programs such as proxies that must be told their port up front).
// RefusingPort holds a port on which every connect is refused, for as long as
// it lives.
// LoopbackListener accepts on 127.0.0.1 and serves each connection on a
// thread of its own; the servers of the tests are built on it.
// TcpEchoServer writes back every byte it reads, on each accepted connection,
// until the client closes; its destructor ends every connection and joins.
//
// Threads: construct, query and destroy from the test's thread; the server's
// own threads touch only the members guarded by mu_.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace fix::testing {

// A listening socket on 127.0.0.1; *port receives its port. Aborts on failure.
int listenOnLoopback(int* port, int backlog = 16);
int freeLoopbackPort();

// A connected socket to 127.0.0.1:port (blocking), or -1.
int connectLoopback(int port);

// Waits until `fd` is readable (or the peer closed); false after `timeoutMs`.
bool waitReadable(int fd, int timeoutMs);

// A socket bound to a port of 127.0.0.1 that never listens: a connect to
// port() is answered with a reset ("connection refused"), and no other
// socket can bind the port while this object lives (it is bound without
// SO_REUSEADDR, so not even a socket that asks for reuse may share it).
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Listens on 127.0.0.1 (a port the kernel picks) from construction on, and
// runs `serve(fd, i)` for the i-th accepted connection (from 0) on a thread of
// its own. The listener owns the accepted sockets: `serve` never closes its
// fd. stop(), which the destructor calls, stops accepting, shuts every
// accepted socket down so that blocked reads and writes return, joins every
// thread and closes the sockets. An owner whose `serve` uses its other
// members calls stop() first in its own destructor.
class LoopbackListener {
 public:
  using Serve = std::function<void(int fd, size_t index)>;

  explicit LoopbackListener(Serve serve);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  void stop();
  int port() const { return port_; }
  // Connections accepted so far.
  int connections() const;
  // Readable from the moment stop() begins, for a `serve` that waits without
  // reading its socket.
  int stopFd() const { return stopFd_; }

 private:
  void acceptLoop();

  const Serve serve_;
  int listenFd_ = -1;
  int stopFd_ = -1;  // eventfd: stops the accept loop
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<int> connFds_;              // guarded by mu_
  std::vector<std::thread> connThreads_;  // guarded by mu_
  bool stopping_ = false;                 // guarded by mu_
  std::thread acceptThread_;              // joined by stop(), on the test's thread
};

class TcpEchoServer {
 public:
  TcpEchoServer();

  int port() const { return listener_.port(); }
  int connections() const { return listener_.connections(); }

 private:
  static void echo(int fd);

  LoopbackListener listener_;
};

}  // namespace fix::testing
