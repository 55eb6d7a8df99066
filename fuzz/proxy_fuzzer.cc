// The proxy handshakes (attemptSocks5 inside the proxy dial, then the HTTP
// CONNECT fallback) against a scripted proxy held in memory.
//
// Input: byte 0 chooses the session (bits 0-1: target host, bits 2-3: proxy
// credentials, bit 4: a target port out of range); byte 1 is the length L of
// the proxy's answer on the first connection (the SOCKS5 dialogue); the next
// L bytes are that answer and the rest is the answer on the second connection
// (the HTTP CONNECT response). Each proxy connection is a socket pair made by
// the dial: the proxy's end has already sent its whole answer and ended its
// side of the stream, and keeps what the gateway writes unread. Everything
// runs on the fuzzer's thread, with no listener and no thread per input.
// Inputs over 64 KiB are skipped (an answer must fit in the socket's buffer).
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
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fix/session/engine.h"
#include "fix/transport/proxy.h"
#include "fuzz_support.h"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kProxyUser = "proxy-user";
constexpr std::string_view kProxyPassword = "PrX-pw-7c1e9b";
constexpr size_t kMaxInput = 64 * 1024;

// The proxy's side of every connection the dial made, each with its script.
class ScriptedProxy {
 public:
  explicit ScriptedProxy(std::vector<std::string> scripts) : scripts_(std::move(scripts)) {}
  ~ScriptedProxy() {
    for (int fd : proxyEnds_) ::close(fd);
  }
  ScriptedProxy(const ScriptedProxy&) = delete;
  ScriptedProxy& operator=(const ScriptedProxy&) = delete;

  // A new connection: the gateway's end as a stream, the proxy's answer
  // (the next script) already on its way, then the end of the proxy's side.
  fix::Result<std::shared_ptr<fix::TcpStream>> dial() {
    int fds[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
    const size_t i = proxyEnds_.size();
    proxyEnds_.push_back(fds[1]);
    if (i < scripts_.size() && !scripts_[i].empty()) {
      const ssize_t n = ::send(fds[1], scripts_[i].data(), scripts_[i].size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      FUZZ_CHECK(n == static_cast<ssize_t>(scripts_[i].size()), "the proxy's answer did not fit the socket");
    }
    ::shutdown(fds[1], SHUT_WR);
    return fix::TcpStream::adopt(fds[0]);
  }

  int accepted() const { return static_cast<int>(proxyEnds_.size()); }

  // Connections whose gateway end is still open: what the gateway wrote is
  // read away, and an open end then has nothing more to read but no end of
  // stream either.
  int leftOpen() const {
    int open = 0;
    for (int fd : proxyEnds_) {
      char buf[512];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
      }
      // An end closed with bytes it never read resets the pair (ECONNRESET).
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++open;
    }
    return open;
  }

 private:
  std::vector<std::string> scripts_;
  std::vector<int> proxyEnds_;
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
  if (size < 2 || size > kMaxInput) return 0;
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
  s.ProxyPort = 3128;

  fix::Timings t;
  t.connectTimeout = 2000ms;
  t.socks5Timeout = 2000ms;
  t.httpProxyTimeout = 2000ms;

  fuzz::LineCollector logs;
  fix::LogSink* previous = fix::setLogSink(&logs);
  auto result = fix::tunnelThroughProxy(s, t, {}, [&proxy] { return proxy.dial(); });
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
  FUZZ_CHECK(proxy.leftOpen() == 0, "a proxy connection was left open");

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.find(kProxyPassword) == std::string_view::npos) {
    for (const std::string& line : logs.take()) {
      FUZZ_CHECK(line.find(kProxyPassword) == std::string::npos, "the proxy password was logged");
    }
  }
  return 0;
}
