// Test support: loopback listeners and a plain TCP echo server.
//
// listenOnLoopback() opens a listening socket on 127.0.0.1 with a port the
// kernel picks; freeLoopbackPort() returns a port that was free a moment ago
// (for programs such as proxies that must be told their port up front).
// RefusingPort holds a port on which every connect is refused, for as long as
// it lives.
// TcpEchoServer writes back every byte it reads, on each accepted connection,
// until the client closes; its destructor ends every connection and joins.
//
// Threads: construct, query and destroy from the test's thread; the server's
// own threads touch only the members guarded by mu_.
#pragma once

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

class TcpEchoServer {
 public:
  TcpEchoServer();
  ~TcpEchoServer();
  TcpEchoServer(const TcpEchoServer&) = delete;
  TcpEchoServer& operator=(const TcpEchoServer&) = delete;

  int port() const { return port_; }
  int connections() const;

 private:
  void acceptLoop();
  static void echo(int fd);

  int listenFd_ = -1;
  int stopFd_ = -1;  // eventfd: stops the accept loop
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<int> connFds_;              // guarded by mu_
  std::vector<std::thread> connThreads_;  // guarded by mu_
  bool stopping_ = false;                 // guarded by mu_
  std::thread acceptThread_;
};

}  // namespace fix::testing
