// The proxy handshakes (attemptSocks5 inside dialViaHTTPProxy, then the HTTP
// CONNECT fallback) against a scripted proxy on the loopback interface.
//
// Input: byte 0 chooses the session (bits 0-1: target host, bits 2-3: proxy
// credentials, bit 4: a target port out of range); byte 1 is the length L of
// the proxy's answer on the first connection (the SOCKS5 dialogue); the next
// L bytes are that answer and the rest is the answer on the second connection
// (the HTTP CONNECT response). The fake proxy writes its whole answer at once,
// ends its side of the stream, then reads until the gateway closes.
//
// Properties:
//  * the outcome (SOCKS5 tunnel, HTTP tunnel, or which failure) is the one
//    the scripted bytes call for, read the way the dialogue reads them (one
//    read per answer into a zeroed buffer);
//  * a tunnel comes back without deadlines; SOCKS5 success uses one proxy
//    connection, the fallback exactly two;
//  * every connection not handed back is closed by the gateway;
//  * the proxy password appears in no log line (unless the proxy itself sent
//    it back and it is logged as the proxy's response).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fix/session/engine.h"
#include "fix/support/sync.h"
#include "fix/transport/proxy.h"
#include "fuzz_support.h"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kProxyUser = "proxy-user";
constexpr std::string_view kProxyPassword = "PrX-pw-7c1e9b";

// A one-shot proxy: accepts connections one after another and plays the
// script for each.
class ScriptedProxy {
 public:
  explicit ScriptedProxy(std::vector<std::string> scripts) : scripts_(std::move(scripts)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(listenFd_ >= 0, "socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FUZZ_CHECK(::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "bind");
    FUZZ_CHECK(::listen(listenFd_, 8) == 0, "listen");
    socklen_t len = sizeof a;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { run(); });
  }

  ~ScriptedProxy() {
    stop();
    ::close(listenFd_);
    ::close(stopFd_);
  }

  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  // Connections the gateway left open when stop() came.
  int leftOpen() const { return leftOpen_.load(); }

  // Waits (up to a bound) until every accepted connection was closed by the
  // gateway, then ends the proxy.
  void stop() {
    if (!thread_.joinable()) return;
    {
      std::unique_lock<std::mutex> lock(mu_.native());
      idle_.wait_for(lock, 2s, [&] {
        mu_.AssertHeld();  // held through `lock`, which the analysis cannot see
        return !busy_;
      });
    }
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof one);
    thread_.join();
  }

 private:
  void run() {
    for (size_t i = 0;; ++i) {
      pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 || (p[1].revents & POLLIN) != 0) return;
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        fix::MutexLock lock(&mu_);
        busy_ = true;
      }
      accepted_.fetch_add(1);
      if (i < scripts_.size() && !scripts_[i].empty()) {
        // The gateway may already have closed; MSG_NOSIGNAL keeps that an error.
        [[maybe_unused]] ssize_t n = ::send(fd, scripts_[i].data(), scripts_[i].size(), MSG_NOSIGNAL);
      }
      ::shutdown(fd, SHUT_WR);
      bool closedByPeer = false;
      for (;;) {
        pollfd q[2] = {{fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (::poll(q, 2, -1) < 0) break;
        if ((q[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
          char buf[512];
          const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) {
            closedByPeer = true;
            break;
          }
          continue;
        }
        if ((q[1].revents & POLLIN) != 0) break;
      }
      if (!closedByPeer) leftOpen_.fetch_add(1);
      ::close(fd);
      {
        fix::MutexLock lock(&mu_);
        busy_ = false;
      }
      idle_.notify_all();
      if (!closedByPeer) return;
    }
  }

  std::vector<std::string> scripts_;
  int listenFd_ = -1;
  int stopFd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<int> leftOpen_{0};
  fix::Mutex mu_;
  std::condition_variable idle_;
  bool busy_ GUARDED_BY(mu_) = false;  // a connection is being served
  std::thread thread_;
};

enum class Outcome { kSocks5, kHttp, kHttpFailed, kHttpReadFailed };

// What the dialogue must conclude from the scripted bytes.
Outcome expectedOutcome(const fix::SessionConfig& s, std::string_view socks, std::string_view http, bool hostIsIPv4) {
  size_t pos = 0;
  // One read of up to n bytes into a zeroed buffer; nothing left: EOF.
  auto take = [&](size_t n, std::string& out) {
    if (pos >= socks.size()) return false;
    out.assign(n, '\0');
    const size_t k = std::min(n, socks.size() - pos);
    out.replace(0, k, socks.substr(pos, k));
    pos += k;
    return true;
  };
  bool socksOk = [&] {
    std::string r;
    if (!take(2, r) || r[0] != 0x05 || r[1] != 0x02) return false;
    if (s.ProxyUsername.size() > 255 || s.ProxyPassword.size() > 255) return false;
    if (!take(2, r) || r[1] != 0x00) return false;
    if (!hostIsIPv4 || s.Port < 0 || s.Port > 65535) return false;
    if (!take(10, r) || r[1] != 0x00) return false;
    return true;
  }();
  if (socksOk) return Outcome::kSocks5;
  if (http.empty()) return Outcome::kHttpReadFailed;
  const std::string_view response = http.substr(0, 1024);
  if (response.size() >= 12 && response.substr(9, 3) == "200") return Outcome::kHttp;
  return Outcome::kHttpFailed;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t options = data[0];
  const size_t socksLen = std::min<size_t>(data[1], size - 2);
  const std::string_view socks(reinterpret_cast<const char*>(data) + 2, socksLen);
  const std::string_view http(reinterpret_cast<const char*>(data) + 2 + socksLen, size - 2 - socksLen);

  ScriptedProxy proxy({std::string(socks), std::string(http)});

  fix::SessionConfig s;
  s.ID = "FUZZ";
  s.Name = "Fuzz";
  static const char* const kHosts[] = {"127.0.0.1", "fix.example.com", "::ffff:10.1.2.3", ""};
  s.Host = kHosts[options & 3];
  const bool hostIsIPv4 = (options & 3) == 0 || (options & 3) == 2;
  s.Port = (options & 16) != 0 ? 70000 : 8443;
  switch ((options >> 2) & 3) {
    case 0:
      s.ProxyUsername = kProxyUser;
      s.ProxyPassword = kProxyPassword;
      break;
    case 1:
      break;  // both empty
    case 2:
      s.ProxyUsername = kProxyUser;
      s.ProxyPassword = std::string(kProxyPassword) + std::string(255 - kProxyPassword.size(), 'x');
      break;
    case 3:
      s.ProxyUsername = kProxyUser;
      s.ProxyPassword = std::string(kProxyPassword) + std::string(256 - kProxyPassword.size(), 'x');
      break;
  }
  s.UseProxy = true;
  s.ProxyHost = "127.0.0.1";
  s.ProxyPort = proxy.port();

  fix::Timings t;
  t.connectTimeout = 2000ms;
  t.socks5Timeout = 2000ms;
  t.httpProxyTimeout = 2000ms;

  fuzz::LineCollector logs;
  fix::LogSink* previous = fix::setLogSink(&logs);
  auto result = fix::dialViaHTTPProxy(s, t);
  fix::setLogSink(previous);

  const Outcome want = expectedOutcome(s, socks, http, hostIsIPv4);
  if (result) {
    auto& conn = **result;
    FUZZ_CHECK(conn.readDeadline() == fix::kNoDeadline && conn.writeDeadline() == fix::kNoDeadline,
               "a tunnel came back with a deadline");
    FUZZ_CHECK(want == Outcome::kSocks5 || want == Outcome::kHttp, "a tunnel the proxy did not grant");
    FUZZ_CHECK(proxy.accepted() == (want == Outcome::kSocks5 ? 1 : 2), "wrong number of proxy connections");
    conn.close();
  } else {
    const std::string_view err = result.error().message();
    FUZZ_CHECK(want != Outcome::kSocks5 && want != Outcome::kHttp, "a granted tunnel was refused");
    if (want == Outcome::kHttpFailed) {
      FUZZ_CHECK(err.starts_with("proxy connection failed: "), "wrong error for a refused CONNECT");
    } else {
      FUZZ_CHECK(err.starts_with("failed to read proxy response: "), "wrong error for a missing response");
    }
    FUZZ_CHECK(proxy.accepted() == 2, "the fallback did not use a second connection");
  }
  result = fix::Result<std::shared_ptr<fix::TcpStream>>();
  proxy.stop();
  FUZZ_CHECK(proxy.leftOpen() == 0, "a proxy connection was left open");

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.find(kProxyPassword) == std::string_view::npos) {
    for (const std::string& line : logs.take()) {
      FUZZ_CHECK(line.find(kProxyPassword) == std::string::npos, "the proxy password was logged");
    }
  }
  return 0;
}
