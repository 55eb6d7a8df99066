// The dial of a connection attempt: no dial without a configured host, and a
// name lookup that counts against the connect time-out and ends at once on
// Disconnect or Shutdown. Real sockets on 127.0.0.1 and real name servers of
// the test's own (one that never answers).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fix/session/engine.h"
#include "fix/testing/fix_acceptor.h"
#include "fix/testing/log_capture.h"
#include "fix/testing/name_servers.h"
#include "fix/transport/dial.h"

namespace fix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::LogCapture;
using testing::SilentNameServer;

// A TCP listener on 127.0.0.1 that never accepts: whatever connected to it
// stays in its accept queue, where pending() finds it.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }
  // Connections made to it so far.
  int pending() {
    int n = 0;
    for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++n) ::close(c);
    return n;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

std::unique_ptr<GatewayEngine> gatewayFor(const testing::TempDir& dir, SessionConfig cfg, Timings timings,
                                          ResolverOptions resolver = {}) {
  EngineOptions options;
  options.timings = timings;
  options.resolver = std::move(resolver);
  return std::make_unique<GatewayEngine>(dir.path(), std::vector<SessionConfig>{std::move(cfg)}, std::move(options));
}

std::string statusOf(GatewayEngine& gw, const std::string& id) { return gw.GetDetailedStatus().at(id).Status; }

// A session without a host (or without a proxy host while it uses a proxy)
// fails its attempt with an error that names the setting, and connects
// nowhere: not to the local machine at its port, nor at the proxy's port.
TEST(Dial, NoDialWithoutAHost) {
  Listener target;
  Listener proxy;
  struct Case {
    const char* name;
    std::function<void(SessionConfig&)> configure;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"no host",
       [](SessionConfig& c) {
         c.Host = "";
         c.HostVariable = "YOFX_HOST";
       },
       "no host configured for YOFX2 (YOFX_HOST)"},
      {"no host, no variable", [](SessionConfig& c) { c.Host = ""; }, "no host configured for YOFX2"},
      {"no host, proxy on",
       [](SessionConfig& c) {
         c.Host = "";
         c.HostVariable = "YOFX_HOST";
         c.UseProxy = true;
         c.ProxyHost = "127.0.0.1";
       },
       "no host configured for YOFX2 (YOFX_HOST)"},
      {"no proxy host",
       [](SessionConfig& c) {
         c.UseProxy = true;
         c.ProxyHost = "";
         c.ProxyHostVariable = "YOFX_PROXY_HOST";
       },
       "no proxy host configured for YOFX2 (YOFX_PROXY_HOST)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionConfig cfg;
    cfg.ID = "YOFX2";
    cfg.Name = "YOFX Market Data Feed";
    cfg.Host = "127.0.0.1";
    cfg.Port = target.port();
    cfg.ProxyPort = proxy.port();
    cfg.SenderCompID = "YOFX2";
    cfg.TargetCompID = "YOFX";
    cfg.Username = "YOFX2";
    cfg.Password = "not-for-anyone";
    c.configure(cfg);
    EXPECT_EQ(checkHostConfigured(cfg).message(), c.error);

    testing::TempDir dir;
    LogCapture log;
    auto gw = gatewayFor(dir, cfg, testing::fastTimings());
    ASSERT_TRUE(gw->Connect("YOFX2").ok());
    const std::string line = fmt::format("[FIX] Failed to connect to YOFX Market Data Feed: {}", c.error);
    ASSERT_TRUE(log.waitFor(line));
    EXPECT_TRUE(testing::waitUntil([&] { return statusOf(*gw, "YOFX2") == kStatusDisconnected; }));
    gw->Shutdown();
    EXPECT_EQ(log.count("[FIX] Failed to connect to"), 1u);
    EXPECT_FALSE(log.contains("[FIX] Connecting to proxy"));  // no proxy dial was begun
    EXPECT_EQ(target.pending(), 0);
    EXPECT_EQ(proxy.pending(), 0);
  }
}

// A name server that never answers holds the attempt no longer than the
// connect time-out, directly or for the proxy's name, and the failure says
// it was the lookup that timed out.
TEST(Dial, DeadLookupFailsWithinTheConnectTimeout) {
  SilentNameServer silent;
  struct Case {
    const char* name;
    bool useProxy;
    const char* prefix;  // before "dial tcp ..."
  };
  const std::vector<Case> cases = {{"direct", false, ""}, {"proxy", true, "failed to connect to proxy: "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionConfig cfg;
    cfg.ID = "LMAX_DEMO";
    cfg.Name = "LMAX Demo";
    cfg.Host = "fix.fixgw-test.example";
    cfg.Port = 443;
    cfg.UseProxy = c.useProxy;
    cfg.ProxyHost = "proxy.fixgw-test.example";
    cfg.ProxyPort = 3128;
    Timings t = testing::fastTimings();
    t.connectTimeout = 300ms;
    testing::TempDir dir;
    LogCapture log;
    auto gw = gatewayFor(dir, cfg, t, ResolverOptions{{silent.address()}});
    const auto started = Clock::now();
    ASSERT_TRUE(gw->Connect("LMAX_DEMO").ok());
    const std::string host = c.useProxy ? "proxy.fixgw-test.example" : "fix.fixgw-test.example";
    const int port = c.useProxy ? 3128 : 443;
    const std::string line = fmt::format(
        "[FIX] Failed to connect to LMAX Demo: {}dial tcp {}:{}: lookup {}: i/o timeout (no answer from the name "
        "server within the connect time-out)",
        c.prefix, host, port, host);
    ASSERT_TRUE(log.waitFor(line, 5s)) << fmt::format("{}", fmt::join(log.lines(), "\n"));
    EXPECT_LT(Clock::now() - started, 3s);
    EXPECT_TRUE(testing::waitUntil([&] { return statusOf(*gw, "LMAX_DEMO") == kStatusDisconnected; }));
  }
  EXPECT_GT(silent.queries(), 0);
}

// Disconnect and Shutdown end an attempt whose lookup never gets an answer
// at once, with production time-outs in force.
TEST(Dial, DisconnectAndShutdownEndADeadLookupAtOnce) {
  SilentNameServer silent;
  SessionConfig cfg;
  cfg.ID = "LMAX_PROD";
  cfg.Name = "LMAX Exchange";
  cfg.Host = "fix.fixgw-test.example";
  cfg.Port = 443;
  testing::TempDir dir;
  LogCapture log;
  auto gw = gatewayFor(dir, cfg, Timings{}, ResolverOptions{{silent.address()}});

  // Disconnect: the attempt says it was cancelled, and a new one may start.
  ASSERT_TRUE(gw->Connect("LMAX_PROD").ok());
  ASSERT_TRUE(testing::waitUntil([&] { return silent.queries() > 0; }, 5s));
  auto asked = Clock::now();
  ASSERT_TRUE(gw->Disconnect("LMAX_PROD").ok());
  ASSERT_TRUE(log.waitFor("[FIX] Connection attempt to LMAX Exchange cancelled", 5s));
  EXPECT_LT(Clock::now() - asked, 1s);
  EXPECT_FALSE(log.contains("Failed to connect"));
  EXPECT_EQ(statusOf(*gw, "LMAX_PROD"), kStatusDisconnected);

  // Shutdown: returns within a second, every task joined.
  ASSERT_TRUE(testing::waitUntil([&] { return gw->runningTasks() == 0; }, 5s));
  // Counted before the Connect: its lookup may ask before Connect returns.
  const int before = silent.queries();
  ASSERT_TRUE(gw->Connect("LMAX_PROD").ok());
  ASSERT_TRUE(testing::waitUntil([&] { return silent.queries() > before; }, 5s));
  asked = Clock::now();
  gw->Shutdown();
  const auto took = Clock::now() - asked;
  EXPECT_LT(took, 1s);
  EXPECT_EQ(gw->runningTasks(), 0u);
  std::printf("Shutdown during a dead lookup took %.1f ms\n", std::chrono::duration<double, std::milli>(took).count());
}

}  // namespace
}  // namespace fix
