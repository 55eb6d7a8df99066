// Test support: proxies for the tunnel tests.
//
//  * MicrosocksProxy and TinyProxyServer start the real Debian programs
//    (microsocks: SOCKS5 with user name / password; tinyproxy: HTTP CONNECT
//    with BasicAuth) on a free loopback port, wait until they accept
//    connections, and stop them (SIGTERM, then SIGKILL) when destroyed.
//  * ScriptedProxy is a loopback server that plays one script of reads and
//    writes per accepted connection, for answers a real proxy cannot be made
//    to give, and records the bytes each connection received.
//
// Threads: construct, query and destroy from the test's thread; the scripted
// proxy's own threads touch only the members guarded by mu_.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fix/testing/loopback.h"

namespace fix::testing {

// A child process whose standard output and error go to `logPath`.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::string& logPath);
  ~ChildProcess();  // SIGTERM, then SIGKILL if it lingers; always reaped
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // False once the process has ended (it is reaped then).
  bool running();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// A scratch directory removed with its content on destruction.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class MicrosocksProxy {
 public:
  MicrosocksProxy(const std::string& user, const std::string& password);
  ~MicrosocksProxy();
  // False when the program could not be started (error() says why).
  bool ok() const { return proc_ != nullptr; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }

 private:
  ScratchDir dir_;
  std::unique_ptr<ChildProcess> proc_;
  int port_ = 0;
  std::string error_;
};

class TinyProxyServer {
 public:
  // CONNECT is allowed to `connectPort` only.
  TinyProxyServer(const std::string& user, const std::string& password, int connectPort);
  ~TinyProxyServer();
  bool ok() const { return proc_ != nullptr; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }

 private:
  ScratchDir dir_;
  std::unique_ptr<ChildProcess> proc_;
  int port_ = 0;
  std::string error_;
};

// One step of a scripted proxy connection.
struct ProxyStep {
  enum class Kind { kRead, kReadUntil, kSend, kEcho, kClose };
  Kind kind;
  size_t count = 0;   // kRead: bytes to read
  std::string bytes;  // kReadUntil: the marker; kSend: the bytes

  static ProxyStep read(size_t n) { return {Kind::kRead, n, {}}; }
  static ProxyStep readUntil(std::string marker) { return {Kind::kReadUntil, 0, std::move(marker)}; }
  static ProxyStep send(std::string data) { return {Kind::kSend, 0, std::move(data)}; }
  // Writes back every byte read until the client closes.
  static ProxyStep echo() { return {Kind::kEcho, 0, {}}; }
  static ProxyStep close() { return {Kind::kClose, 0, {}}; }
};
// After its last step a connection stays open, silent, until the client closes it.
using ProxyScript = std::vector<ProxyStep>;

class ScriptedProxy {
 public:
  // The i-th accepted connection plays scripts[i]; connections beyond the
  // scripts are closed at once.
  explicit ScriptedProxy(std::vector<ProxyScript> scripts);
  ~ScriptedProxy();
  ScriptedProxy(const ScriptedProxy&) = delete;
  ScriptedProxy& operator=(const ScriptedProxy&) = delete;

  int port() const { return listener_.port(); }
  int connections() const { return listener_.connections(); }
  // Bytes received so far on the i-th connection ("" if there is none).
  std::string received(size_t i) const;
  // Waits until the i-th connection has been closed by the client (or its
  // script closed it); false on time-out.
  bool waitClosed(size_t i, int timeoutMs) const;

 private:
  struct Conn {
    std::string received;
    bool done = false;
  };
  void serve(int fd, size_t i);
  void play(int fd, size_t i, const ProxyScript& script);
  void append(size_t i, const char* data, size_t n);
  void finish(size_t i);

  const std::vector<ProxyScript> scripts_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Conn> conns_;    // guarded by mu_; the i-th connection's, grown as connections arrive
  LoopbackListener listener_;  // last: stopped before the members its threads use
};

}  // namespace fix::testing
