// The bridge's HTTP server on its own (small limits, so the bounds show in
// milliseconds), the metrics text checked by Prometheus's own promtool, the
// health verdict, and the listen address setting.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "bridge/config/http_settings.h"
#include "bridge/monitor/http_server.h"
#include "bridge/monitor/monitor_sample.h"
#include "bridge/monitor/process_figures.h"
#include "bridge/publish/latency_histogram.h"
#include "operator_support.h"
#include "programs.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::rawExchange;
using e2e::rawExchangeFrom;
using e2e::statusOf;
using fixbridge::HttpLimits;
using fixbridge::HttpRequest;
using fixbridge::HttpResponse;
using fixbridge::HttpServer;
using fixbridge::ListenAddress;

const std::string kPromtool = PROMTOOL_BIN;

HttpLimits smallLimits() {
  HttpLimits l;
  l.threads = 2;
  l.maxConnections = 512;
  l.maxPerAddress = 100;
  l.maxHead = 4096;
  l.idleTimeout = 1s;
  return l;
}

// Waits, bounded, until `done` holds.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds bound = 10s) {
  const Clock::time_point until = Clock::now() + bound;
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class HttpServerTest : public ::testing::Test {
 protected:
  void start(HttpLimits limits = smallLimits(), fixbridge::HttpSecurity security = {}) {
    server_ = std::make_unique<HttpServer>(limits, std::move(security));
    server_->get("/hello", [](const HttpRequest&, HttpResponse& res) { res.set("hello\n", "text/plain"); });
    server_->get("/a.b", [](const HttpRequest&, HttpResponse& res) { res.set("dot\n", "text/plain"); });
    server_->get("/sick", [](const HttpRequest&, HttpResponse& res) {
      res.status = 503;
      res.set("unhealthy: because\n", "text/plain");
    });
    server_->get(
        "/probe", [](const HttpRequest&, HttpResponse& res) { res.set("ok\n", "text/plain"); },
        HttpServer::Access::kOpen);
    ASSERT_TRUE(server_->start(ListenAddress{"127.0.0.1", 0}).ok());
    port_ = server_->port();
  }
  // Waits until the server counts `n` open connections.
  void waitConnections(size_t n) {
    ASSERT_TRUE(waitFor([&] { return server_->connections() == n; })) << server_->connections() << " of " << n;
  }
  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
};

// Every request gets an answer with a status code saying what was wrong,
// and a short text.
TEST_F(HttpServerTest, EveryBadRequestGetsAClearStatus) {
  start();
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string inAnswer;  // expected somewhere in the answer
  };
  std::string manyHeaders = "GET /hello HTTP/1.1\r\n";
  while (manyHeaders.size() < 6000) manyHeaders += "X-Filler: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
  manyHeaders += "\r\n";
  const std::vector<Case> cases = {
      {"known path", "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", 200, "hello"},
      {"HEAD", "HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n", 200, "Content-Length: 6"},
      {"HTTP/1.0", "GET /hello HTTP/1.0\r\n\r\n", 200, "hello"},
      {"unknown path", "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n", 404, "Not Found"},
      {"a known path's prefix", "GET /hell HTTP/1.1\r\nHost: x\r\n\r\n", 404, "Not Found"},
      {"a known path with more", "GET /hello/x HTTP/1.1\r\nHost: x\r\n\r\n", 404, "Not Found"},
      {"a dot is a dot", "GET /aXb HTTP/1.1\r\nHost: x\r\n\r\n", 404, "Not Found"},
      {"query string", "GET /hello?x=1 HTTP/1.1\r\nHost: x\r\n\r\n", 200, "hello"},
      {"POST with a body", "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 405,
       "Allow: GET, HEAD"},
      {"DELETE", "DELETE /hello HTTP/1.1\r\nHost: x\r\n\r\n", 405, "Method Not Allowed"},
      {"unknown method", "BREW /hello HTTP/1.1\r\nHost: x\r\n\r\n", 405, "Method Not Allowed"},
      {"not HTTP", "hello there\r\n\r\n", 400, "Bad Request"},
      {"unknown version", "GET /hello HTTP/9.9\r\nHost: x\r\n\r\n", 505, "Not Supported"},
      // Not even a request line: closed unanswered.
      {"binary", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 16), 0, ""},
      {"long request line", "GET /" + std::string(5000, 'a') + " HTTP/1.1\r\n\r\n", 414, "URI Too Long"},
      {"endless request line", std::string(1 << 20, 'a'), 414, "URI Too Long"},
      {"long head", manyHeaders, 431, "Request Header Fields Too Large"},
      {"endless head", "GET /hello HTTP/1.1\r\n" + std::string(1 << 20, 'h'), 431, "Too Large"},
      {"a handler's own error text", "GET /sick HTTP/1.1\r\nHost: x\r\n\r\n", 503, "unhealthy: because"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> answer = rawExchange(port_, c.request, 5s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(statusOf(*answer), c.status) << *answer;
    if (c.status == 0) {
      EXPECT_EQ(*answer, "");
      continue;
    }
    EXPECT_NE(answer->find(c.inAnswer), std::string::npos) << *answer;
    EXPECT_NE(answer->find("Connection: close"), std::string::npos) << *answer;
    if (c.status == 200 && c.request.starts_with("HEAD")) {
      EXPECT_EQ(e2e::bodyOf(*answer), "");
    }
  }
}

// A connection that says nothing, or stops halfway through its head, is
// closed unanswered once it has been idle for the time-out.
TEST_F(HttpServerTest, IdleConnectionsAreClosedAfterTheTimeOut) {
  start();
  for (const std::string request : {"", "GET /hello HTTP/1.1\r\nHost: x\r\n"}) {
    SCOPED_TRACE(request);
    const Clock::time_point t0 = Clock::now();
    const std::optional<std::string> answer = rawExchange(port_, request, 10s);
    const auto took = Clock::now() - t0;
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, "");
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 8s) << "not closed by the server";
  }
}

// Hundreds of clients that send their heads a byte at a time, from addresses
// of their own, hold no thread: a well-behaved client is answered beside
// them at once, every time, though the server has a single thread.
TEST_F(HttpServerTest, SlowClientsDoNotDelayOthers) {
  HttpLimits limits = smallLimits();
  limits.threads = 1;
  limits.maxPerAddress = 8;
  limits.idleTimeout = 30s;
  start(limits);
  constexpr int kSlow = 200;
  std::vector<int> slow;
  for (int i = 0; i < kSlow; ++i) {
    // Five to an address, 127.0.0.2 and up: each address well within its cap.
    const int fd = e2e::connectFrom(fmt::format("127.0.0.{}", 2 + i / 5), port_);
    ASSERT_GE(fd, 0) << i;
    slow.push_back(fd);
  }
  waitConnections(kSlow);
  std::atomic<bool> done{false};
  std::thread dribble([&] {
    const std::string head = "GET /hello HTTP/1.1\r\nX-Slow: ";
    for (size_t i = 0; !done.load(); ++i) {
      const char c = i < head.size() ? head[i] : 'z';
      for (int fd : slow) (void)::send(fd, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      for (int t = 0; t < 10 && !done.load(); ++t) std::this_thread::sleep_for(10ms);
    }
  });
  // Ten requests over about two seconds, while the heads trickle in.
  for (int i = 0; i < 10; ++i) {
    const Clock::time_point t0 = Clock::now();
    const e2e::Reply r = e2e::httpGet(port_, "/hello", 5s);
    EXPECT_EQ(r.status, 200) << i;
    EXPECT_LT(Clock::now() - t0, 2s) << i;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(server_->connections(), static_cast<size_t>(kSlow)) << "the slow clients were not all connected";
  done.store(true);
  dribble.join();
  for (int fd : slow) ::close(fd);
}

// One address gets at most its cap of connections: one more is closed at
// once, unanswered, while another address is still served.
TEST_F(HttpServerTest, ConnectionsPerAddressAreCapped) {
  HttpLimits limits = smallLimits();
  limits.maxPerAddress = 3;
  limits.idleTimeout = 30s;
  start(limits);
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(e2e::connectFrom("127.0.0.2", port_));
    ASSERT_GE(held.back(), 0);
  }
  waitConnections(3);
  const Clock::time_point t0 = Clock::now();
  const std::optional<std::string> refused =
      e2e::rawExchangeFrom("127.0.0.2", port_, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", 10s);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, "");
  EXPECT_LT(Clock::now() - t0, 5s) << "not closed at once";
  EXPECT_EQ(statusOf(rawExchangeFrom("127.0.0.3", port_, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", 5s).value_or("")),
            200);
  EXPECT_EQ(e2e::httpGet(port_, "/hello", 5s).status, 200);
  // Once one of them ends, the address is served again.
  ::close(held.back());
  held.pop_back();
  waitConnections(2);
  EXPECT_EQ(statusOf(rawExchangeFrom("127.0.0.2", port_, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", 5s).value_or("")),
            200);
  for (int fd : held) ::close(fd);
}

// Many clients at once, good and bad: each gets an answer.
TEST_F(HttpServerTest, ManyClientsAtOnceAllGetAnAnswer) {
  start();
  std::vector<std::future<int>> clients;
  for (int i = 0; i < 64; ++i) {
    clients.push_back(std::async(std::launch::async, [&, i] {
      const std::string request = i % 3 == 0   ? "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"
                                  : i % 3 == 1 ? "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n"
                                               : "GET /hello HTTP/1.1\r\n" + std::string(8000, 'x');
      return statusOf(rawExchange(port_, request, 10s).value_or(""));
    }));
  }
  std::map<int, int> statuses;
  for (auto& c : clients) ++statuses[c.get()];
  EXPECT_EQ(statuses[200], 22);
  EXPECT_EQ(statuses[404], 21);
  EXPECT_EQ(statuses[431], 21);
}

// stop() ends at once, also while clients hold connections open.
TEST_F(HttpServerTest, StopEndsPromptlyWithClientsConnected) {
  HttpLimits limits = smallLimits();
  limits.idleTimeout = 30s;
  start(limits);
  std::vector<std::future<std::optional<std::string>>> silent;
  for (int i = 0; i < 4; ++i) {
    silent.push_back(std::async(std::launch::async, [&] { return rawExchange(port_, "GET /hel", 20s); }));
  }
  waitConnections(4);
  const Clock::time_point t0 = Clock::now();
  server_->stop();
  EXPECT_LT(Clock::now() - t0, 2s);
  for (auto& f : silent) EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(rawExchange(port_, "GET /hello HTTP/1.1\r\n\r\n", 1s).has_value()) << "still listening";
}

// With a token, every route but the open ones needs it, as a bearer token or
// as the password of Basic authentication; the answer without it says how
// to authenticate.
TEST_F(HttpServerTest, ATokenGuardsAllButTheOpenRoutes) {
  start(smallLimits(), fixbridge::HttpSecurity{.token = "s3cret-t0ken"});
  auto basic = [](std::string_view userAndPassword) {
    std::string out(4 * ((userAndPassword.size() + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                    reinterpret_cast<const unsigned char*>(userAndPassword.data()),
                    static_cast<int>(userAndPassword.size()));
    return "Authorization: Basic " + out;
  };
  struct Case {
    std::string path;
    std::vector<std::string> headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"/hello", {}, 401},
      {"/hello", {"Authorization: Bearer s3cret-t0ken"}, 200},
      {"/hello", {"Authorization: bearer s3cret-t0ken"}, 200},
      {"/hello", {"Authorization: Bearer s3cret-t0ke"}, 401},
      {"/hello", {"Authorization: Bearer s3cret-t0ken2"}, 401},
      {"/hello", {"Authorization: Bearer "}, 401},
      {"/hello", {"Authorization: s3cret-t0ken"}, 401},
      {"/hello", {basic("anyone:s3cret-t0ken")}, 200},
      {"/hello", {basic(":s3cret-t0ken")}, 200},
      {"/hello", {basic("s3cret-t0ken:")}, 401},
      {"/hello", {basic("anyone:wrong")}, 401},
      {"/hello", {"Authorization: Basic %%%%"}, 401},
      {"/sick", {}, 401},
      {"/probe", {}, 200},
      {"/probe", {"Authorization: Bearer wrong"}, 200},
      {"/nope", {}, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + (c.headers.empty() ? "(none)" : c.headers[0]));
    const std::optional<std::string> answer =
        rawExchange(port_,
                    fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n{}\r\n", c.path,
                                c.headers.empty() ? std::string() : c.headers[0] + "\r\n"),
                    5s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(statusOf(*answer), c.status) << *answer;
    if (c.status == 401) {
      EXPECT_EQ(e2e::headerOf(*answer, "WWW-Authenticate"), R"(Bearer realm="fix_bridge", Basic realm="fix_bridge")");
      EXPECT_EQ(answer->find("s3cret"), std::string::npos);
    }
  }
}

TEST(SameSecret, ComparesWholeTexts) {
  EXPECT_TRUE(fixbridge::sameSecret("abc", "abc"));
  EXPECT_TRUE(fixbridge::sameSecret("", ""));
  EXPECT_FALSE(fixbridge::sameSecret("abc", "abd"));
  EXPECT_FALSE(fixbridge::sameSecret("abc", "abcd"));
  EXPECT_FALSE(fixbridge::sameSecret("abc", ""));
  EXPECT_FALSE(fixbridge::sameSecret(std::string_view("a\0c", 3), "a"));
}

// With a certificate and key the server speaks TLS only: a client that
// trusts the certificate gets its answers, a plain request none.
TEST(HttpServerTls, ServesOverTlsWithTheGivenCertificate) {
  e2e::TempDir dir;
  const e2e::ToolRun made =
      e2e::runTool({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                    "-keyout", dir.file("key.pem"), "-out", dir.file("cert.pem")},
                   dir.path());
  ASSERT_EQ(made.status, 0) << made.err;
  fixbridge::HttpSecurity security;
  security.tlsCertificate = e2e::readFile(dir.file("cert.pem"));
  security.tlsKey = e2e::readFile(dir.file("key.pem"));
  HttpServer server(smallLimits(), security);
  server.get("/hello", [](const HttpRequest&, HttpResponse& res) { res.set("hello\n", "text/plain"); });
  ASSERT_TRUE(server.start(ListenAddress{"127.0.0.1", 0}).ok());
  const std::optional<std::string> answer = e2e::tlsGet(server.port(), "/hello", dir.file("cert.pem"));
  ASSERT_TRUE(answer.has_value()) << "the TLS handshake failed";
  EXPECT_EQ(statusOf(*answer), 200) << *answer;
  EXPECT_EQ(e2e::bodyOf(*answer), "hello\n");
  EXPECT_NE(statusOf(rawExchange(server.port(), "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", 3s).value_or("")), 200);

  // A key that is not one: the server does not start, and says so.
  fixbridge::HttpSecurity broken = security;
  broken.tlsKey = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  HttpServer refused(smallLimits(), broken);
  const fix::Error e = refused.start(ListenAddress{"127.0.0.1", 0});
  EXPECT_FALSE(e.ok());
  EXPECT_NE(e.message().find("would not start"), std::string::npos) << e.message();
}

TEST(HttpServerStart, AnAddressInUseIsAnError) {
  HttpServer first;
  ASSERT_TRUE(first.start(ListenAddress{"127.0.0.1", 0}).ok());
  HttpServer second;
  const fix::Error e = second.start(ListenAddress{"127.0.0.1", first.port()});
  EXPECT_FALSE(e.ok());
  EXPECT_NE(e.message().find(fmt::format("127.0.0.1:{}", first.port())), std::string::npos) << e.message();
}

TEST(HttpAddress, FromTheEnvironment) {
  auto unset = fixbridge::httpAddressFrom(nullptr);
  ASSERT_TRUE(unset);
  ASSERT_TRUE(unset->has_value());
  EXPECT_EQ((*unset)->host, "127.0.0.1");
  EXPECT_EQ((*unset)->port, 9464);

  auto off = fixbridge::httpAddressFrom("");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->has_value());

  struct Case {
    std::string text;
    std::string host;
    int port;  // -1: an error
  };
  const std::vector<Case> cases = {
      {"0.0.0.0:9464", "0.0.0.0", 9464},
      {"localhost:0", "localhost", 0},
      {"[::1]:9100", "::1", 9100},
      {"127.0.0.1", "", -1},
      {":9464", "", -1},
      {"127.0.0.1:", "", -1},
      {"127.0.0.1:65536", "", -1},
      {"127.0.0.1:-1", "", -1},
      {"127.0.0.1:94x", "", -1},
      {"::1:9464", "", -1},
      {"[::1]9464", "", -1},
      {"[::1", "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = fixbridge::httpAddressFrom(c.text.c_str());
    if (c.port < 0) {
      ASSERT_FALSE(a);
      EXPECT_TRUE(a.error().message().starts_with("FIX_BRIDGE_HTTP_ADDR: ")) << a.error().message();
      continue;
    }
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ((*a)->host, c.host);
    EXPECT_EQ((*a)->port, c.port);
  }
  EXPECT_EQ((ListenAddress{"::1", 9100}.text()), "[::1]:9100");
}

// Which addresses need a token, and how the token and TLS settings are read.
TEST(HttpSettings, TokenAndLoopbackRules) {
  struct Case {
    std::string address;
    std::map<std::string, std::string> env;
    bool starts;
  };
  const std::map<std::string, std::string> token = {{"FIX_BRIDGE_HTTP_TOKEN", "t0k3n"}};
  const std::map<std::string, std::string> allow = {{"FIX_BRIDGE_HTTP_ALLOW_NO_TOKEN", "true"}};
  const std::vector<Case> cases = {
      {"127.0.0.1:9464", {}, true},
      {"127.1.2.3:9464", {}, true},
      {"localhost:9464", {}, true},
      {"[::1]:9464", {}, true},
      {"0.0.0.0:9464", {}, false},
      {"[::]:9464", {}, false},
      {"192.0.2.10:9464", {}, false},
      {"bridge.example:9464", {}, false},
      {"[::ffff:127.0.0.1]:9464", {}, false},  // written as IPv6: counted as reachable
      {"0.0.0.0:9464", token, true},
      {"0.0.0.0:9464", allow, true},
      {"192.0.2.10:9464", token, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address + (c.env.empty() ? "" : " with " + c.env.begin()->first));
    auto settings = fixbridge::httpSettingsFrom([&](const char* name) -> std::optional<std::string> {
      const auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    ASSERT_TRUE(settings) << settings.error().message();
    const fix::Result<ListenAddress> address = fixbridge::parseListenAddress(c.address);
    ASSERT_TRUE(address);
    const fix::Error e = fixbridge::checkHttpExposure(*address, *settings);
    EXPECT_EQ(e.ok(), c.starts) << e.message();
    if (!c.starts) {
      EXPECT_NE(e.message().find("FIX_BRIDGE_HTTP_ALLOW_NO_TOKEN=true"), std::string::npos) << e.message();
      EXPECT_NE(e.message().find("FIX_BRIDGE_HTTP_TOKEN"), std::string::npos) << e.message();
    }
  }
}

TEST(HttpSettings, FromTheEnvironment) {
  const std::map<std::string, std::string> files = {
      {"/token", "file-t0k3n\n"},
      {"/token-crlf", "file-t0k3n\r\nsecond line\n"},
      {"/empty", "\n"},
      {"/cert", "-----BEGIN CERTIFICATE-----\nAA\n-----END CERTIFICATE-----\n"},
      {"/key", "-----BEGIN PRIVATE KEY-----\nAA\n-----END PRIVATE KEY-----\n"},
  };
  auto read = [&](const std::string& path) -> fix::Result<std::string> {
    const auto it = files.find(path);
    if (it == files.end()) return fix::Fail(fix::Error::Format("cannot read {}: No such file", path));
    return it->second;
  };
  struct Case {
    std::map<std::string, std::string> env;
    std::string token;  // expected; "!" + the error's start when it fails
    bool tls = false;
    bool showAccount = false;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{{"FIX_BRIDGE_HTTP_TOKEN", "env-t0k3n"}}, "env-t0k3n"},
      {{{"FIX_BRIDGE_HTTP_TOKEN_FILE", "/token"}}, "file-t0k3n"},
      {{{"FIX_BRIDGE_HTTP_TOKEN_FILE", "/token-crlf"}}, "file-t0k3n"},
      {{{"FIX_BRIDGE_HTTP_TOKEN_FILE", "/empty"}}, "!FIX_BRIDGE_HTTP_TOKEN_FILE: /empty holds no token"},
      {{{"FIX_BRIDGE_HTTP_TOKEN_FILE", "/missing"}}, "!FIX_BRIDGE_HTTP_TOKEN_FILE: cannot read /missing"},
      {{{"FIX_BRIDGE_HTTP_TOKEN", "env-t0k3n"}, {"FIX_BRIDGE_HTTP_TOKEN_FILE", "/token"}},
       "!FIX_BRIDGE_HTTP_TOKEN_FILE: "},
      {{{"FIX_BRIDGE_HTTP_TOKEN", "t0k3n with blank"}}, "!FIX_BRIDGE_HTTP_TOKEN: the token holds a blank"},
      {{{"FIX_BRIDGE_HTTP_ALLOW_NO_TOKEN", "yes"}}, "!FIX_BRIDGE_HTTP_ALLOW_NO_TOKEN: true or false"},
      {{{"FIX_BRIDGE_SHOW_ACCOUNT", "true"}}, "", false, true},
      {{{"FIX_BRIDGE_HTTP_TLS_CERT", "/cert"}, {"FIX_BRIDGE_HTTP_TLS_KEY", "/key"}}, "", true},
      {{{"FIX_BRIDGE_HTTP_TLS_CERT", "/cert"}}, "!FIX_BRIDGE_HTTP_TLS_KEY: TLS needs"},
      {{{"FIX_BRIDGE_HTTP_TLS_CERT", "/key"}, {"FIX_BRIDGE_HTTP_TLS_KEY", "/key"}},
       "!FIX_BRIDGE_HTTP_TLS_CERT: /key holds no PEM certificate"},
      {{{"FIX_BRIDGE_HTTP_TLS_CERT", "/cert"}, {"FIX_BRIDGE_HTTP_TLS_KEY", "/cert"}},
       "!FIX_BRIDGE_HTTP_TLS_KEY: /cert holds no PEM private key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.empty() ? "(none)" : c.env.begin()->first + "=" + c.env.begin()->second);
    auto s = fixbridge::httpSettingsFrom(
        [&](const char* name) -> std::optional<std::string> {
          const auto it = c.env.find(name);
          return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
        },
        read);
    if (c.token.starts_with("!")) {
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().message().starts_with(c.token.substr(1))) << s.error().message();
      for (const auto& [k, v] : c.env) {
        if (k == "FIX_BRIDGE_HTTP_TOKEN") {
          EXPECT_EQ(s.error().message().find(v), std::string::npos) << "shows the token";
        }
      }
      continue;
    }
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->token, c.token);
    EXPECT_EQ(!s->tlsCertificate.empty(), c.tls);
    EXPECT_EQ(s->showAccount, c.showAccount);
  }
}

// ---- The metrics text ----------------------------------------------------------

fixbridge::MonitorSample sampleWithEverything() {
  fixbridge::MonitorSample s;
  s.at = std::chrono::system_clock::now();
  s.sessions = {"YOFX2", "ODD\"ID\\\nX"};
  fix::SessionCounters c;
  c.SessionID = "YOFX2";
  c.Received[static_cast<size_t>(fix::MessageKind::kMarketData)] = 12345;
  c.Sent[static_cast<size_t>(fix::MessageKind::kHeartbeat)] = 7;
  c.Disconnects[static_cast<size_t>(fix::DisconnectCause::kReadError)] = 2;
  c.GapsDetected = 3;
  c.Logons = 4;
  c.ResetsGivingUp = 1;
  c.NumbersGivenUp = 5;
  c.LastReceived = s.at;
  s.counters.Sessions.push_back(c);  // the odd one has no counters: reported as zeros
  s.counters.Queues.push_back(fix::QueueCounters{"market_data", 10, 10000, 500, 2});
  s.counters.Queues.push_back(fix::QueueCounters{"execution_reports", 0, 1000, 0, 0});
  fix::SessionInfo info;
  info.ID = "YOFX2";
  info.Status = std::string(fix::kStatusLoggedIn);
  info.OutSeqNum = 10;
  info.InSeqNum = 12350;
  info.LastHeartbeat = s.at;
  s.status["YOFX2"] = info;
  s.haveBridge = true;
  s.bridge.natsConnected = true;
  s.bridge.publisher.published = 100;
  s.bridge.publisher.acknowledged = 98;
  s.bridge.pending = 2;
  fixbridge::LatencyHistogram h;
  for (int us : {50, 300, 300, 900, 4000, 70'000, 40'000'000}) h.observe(std::chrono::microseconds(us));
  s.durableLatency = h.snapshot();
  fixbridge::LatencyHistogram q;
  q.observe(std::chrono::seconds(700));
  s.latency = q.snapshot();
  s.maxPending = 10000;
  s.process = fixbridge::readProcessFigures();
  return s;
}

// Prometheus's own checker accepts the text (format and naming lint), odd
// session IDs included.
TEST(MetricsText, PassesPromtoolCheckMetrics) {
  e2e::TempDir dir;
  const std::string text = fixbridge::prometheusText(sampleWithEverything());
  e2e::writeFile(dir.file("metrics.txt"), text);
  const e2e::ToolRun run = e2e::runTool(
      {"/bin/sh", "-c", fmt::format("'{}' check metrics < '{}'", kPromtool, dir.file("metrics.txt"))}, dir.path());
  EXPECT_EQ(run.status, 0) << run.out << run.err << "\n" << text;
  EXPECT_EQ(run.out + run.err, "") << text;

  EXPECT_NE(text.find("fixgw_session_state{session=\"YOFX2\",state=\"LOGGED_IN\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("fixgw_session_state{session=\"YOFX2\",state=\"DISCONNECTED\"} 0\n"), std::string::npos);
  EXPECT_NE(text.find("fixgw_session_state{session=\"ODD\\\"ID\\\\\\nX\",state=\"LOGGED_IN\"} 0\n"), std::string::npos);
  EXPECT_NE(text.find("fixgw_messages_received_total{session=\"YOFX2\",type=\"market_data\"} 12345\n"),
            std::string::npos);
  EXPECT_NE(text.find("fixgw_disconnects_total{session=\"YOFX2\",cause=\"read_error\"} 2\n"), std::string::npos);
  EXPECT_NE(text.find("fixgw_queue_records_dropped_total{queue=\"market_data\"} 2\n"), std::string::npos);
  EXPECT_NE(text.find("fixgw_sequence_resets_giving_up_total{session=\"YOFX2\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("fixgw_sequence_numbers_given_up_total{session=\"YOFX2\"} 5\n"), std::string::npos);
  EXPECT_NE(text.find("fixgw_bridge_messages_pending 2\n"), std::string::npos);
  EXPECT_NE(text.find("fixgw_bridge_messages_pending_max 10000\n"), std::string::npos);
  EXPECT_NE(text.find("fixgw_session_heartbeat_interval_seconds{session=\"YOFX2\"} 30.000\n"), std::string::npos);
  EXPECT_NE(text.find("fixgw_session_silent{session=\"YOFX2\"} 0\n"), std::string::npos);
  // The histograms: cumulative buckets, +Inf equal to the count, a 40 s
  // outage within the bounds, 700 s beyond them; durable records apart from
  // quotes.
  const std::string d = "fixgw_bridge_delivery_latency_seconds_bucket{records=\"durable\",";
  EXPECT_NE(text.find(d + "le=\"0.0001\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find(d + "le=\"0.0005\"} 3\n"), std::string::npos);
  EXPECT_NE(text.find(d + "le=\"30\"} 6\n"), std::string::npos);
  EXPECT_NE(text.find(d + "le=\"60\"} 7\n"), std::string::npos);
  EXPECT_NE(text.find(d + "le=\"+Inf\"} 7\n"), std::string::npos);
  EXPECT_NE(text.find("fixgw_bridge_delivery_latency_seconds_count{records=\"durable\"} 7\n"), std::string::npos);
  EXPECT_NE(text.find("fixgw_bridge_delivery_latency_seconds_sum{records=\"durable\"} 40.075550000\n"),
            std::string::npos);
  const std::string q = "fixgw_bridge_delivery_latency_seconds_bucket{records=\"quotes\",";
  EXPECT_NE(text.find(q + "le=\"600\"} 0\n"), std::string::npos);
  EXPECT_NE(text.find(q + "le=\"+Inf\"} 1\n"), std::string::npos);
  // The build and the process.
  EXPECT_NE(text.find("fixgw_build_info{version=\""), std::string::npos);
  for (const char* name :
       {"process_start_time_seconds ", "process_cpu_seconds_total ", "process_resident_memory_bytes ",
        "process_virtual_memory_bytes ", "process_open_fds ", "process_max_fds "}) {
    const size_t at = text.find(std::string("\n") + name);
    ASSERT_NE(at, std::string::npos) << name;
    const double value = std::strtod(text.c_str() + at + 1 + std::strlen(name), nullptr);
    // The processor time is counted in clock ticks: a process this young may
    // not have used one yet.
    if (std::string_view(name) == "process_cpu_seconds_total ") {
      EXPECT_GE(value, 0) << name;
    } else {
      EXPECT_GT(value, 0) << name;
    }
  }
  const fixbridge::ProcessFigures p = fixbridge::readProcessFigures();
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(p.startTimeSeconds, now);
  EXPECT_GT(p.startTimeSeconds, now - 3600) << "this test started within the hour";
}

// Silent: logged in, and nothing received for longer than the heartbeat
// interval plus the margin; the metrics and the verdict say so.
TEST(MetricsText, ASilentSessionIsMarkedAfterTheIntervalAndMargin) {
  fixbridge::MonitorSample s = sampleWithEverything();
  s.sessions = {"YOFX2"};
  s.heartbeatInterval = 30s;
  s.silenceMargin = 6s;
  struct Case {
    std::chrono::milliseconds silence;
    std::string status;
    bool silent;
  };
  const std::vector<Case> cases = {
      {0ms, "LOGGED_IN", false},     {35'900ms, "LOGGED_IN", false},  {36'100ms, "LOGGED_IN", true},
      {67'000ms, "LOGGED_IN", true}, {67'000ms, "CONNECTING", false}, {67'000ms, "DISCONNECTED", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} ms, {}", c.silence.count(), c.status));
    s.status["YOFX2"].Status = c.status;
    s.counters.Sessions[0].LastReceived = s.at - c.silence;
    EXPECT_EQ(s.silent("YOFX2"), c.silent);
    const std::string text = fixbridge::prometheusText(s);
    EXPECT_NE(text.find(fmt::format("fixgw_session_silent{{session=\"YOFX2\"}} {}\n", c.silent ? 1 : 0)),
              std::string::npos);
    EXPECT_NE(text.find(fmt::format("fixgw_session_silence_seconds{{session=\"YOFX2\"}} {:.3f}\n",
                                    std::chrono::duration<double>(c.silence).count())),
              std::string::npos)
        << text;
    const fixbridge::Health h = fixbridge::healthOf(s);
    if (c.silent) {
      EXPECT_FALSE(h.ok);
      EXPECT_EQ(h.text, fmt::format("unhealthy: session YOFX2 is LOGGED_IN but silent: nothing received for {:.0f} s "
                                    "(heartbeat interval 30 s)",
                                    std::chrono::duration<double>(c.silence).count()));
    } else {
      EXPECT_EQ(h.ok, c.status == "LOGGED_IN") << h.text;
    }
  }
}

TEST(MetricsText, HealthNamesEveryProblem) {
  fixbridge::MonitorSample s = sampleWithEverything();
  s.sessions = {"YOFX2"};
  EXPECT_TRUE(fixbridge::healthOf(s).ok) << fixbridge::healthOf(s).text;
  EXPECT_EQ(fixbridge::healthOf(s).text, "ok: session YOFX2 is LOGGED_IN; NATS is connected");

  s.status["YOFX2"].Status = std::string(fix::kStatusConnecting);
  s.bridge.natsConnected = false;
  EXPECT_FALSE(fixbridge::healthOf(s).ok);
  EXPECT_EQ(fixbridge::healthOf(s).text, "unhealthy: session YOFX2 is CONNECTING; NATS is not reachable");

  s.status["YOFX2"].Status = std::string(fix::kStatusLoggedIn);
  s.haveBridge = false;
  EXPECT_EQ(fixbridge::healthOf(s).text,
            "unhealthy: the bridge has not started yet (it waits for NATS, then reads what the stream holds)");

  s.haveBridge = true;
  s.bridge.natsConnected = true;
  s.bridge.blockedFor = std::chrono::milliseconds(2500);
  s.bridge.blockedMsgID = "YOFX2.7.exec.0.ab12";
  s.bridge.pendingDurable = 3;
  EXPECT_EQ(fixbridge::healthOf(s).text,
            "unhealthy: the stream has refused YOFX2.7.exec.0.ab12 for 2.5 s; 3 durable record(s) wait");

  s.bridge.blockedFor = {};
  s.sessions.push_back("MISSING");
  EXPECT_EQ(fixbridge::healthOf(s).text, "unhealthy: session MISSING is unknown");
}

TEST(LatencyHistogram, QuantilesInterpolateWithinTheirBucket) {
  fixbridge::LatencyHistogram h;
  EXPECT_EQ(h.snapshot().quantile(0.5), 0);
  for (int i = 0; i < 100; ++i) h.observe(std::chrono::microseconds(700));  // (0.5 ms, 1 ms]
  const fixbridge::HistogramSnapshot a = h.snapshot();
  EXPECT_EQ(a.count, 100u);
  EXPECT_DOUBLE_EQ(a.quantile(0.5), 0.00075);
  EXPECT_DOUBLE_EQ(a.quantile(1.0), 0.001);
  for (int i = 0; i < 100; ++i) h.observe(std::chrono::milliseconds(40));  // (25 ms, 50 ms]
  const fixbridge::HistogramSnapshot b = h.snapshot();
  const fixbridge::HistogramSnapshot later = b.since(a);
  EXPECT_EQ(later.count, 100u);
  EXPECT_DOUBLE_EQ(later.sumSeconds(), 4.0);
  EXPECT_DOUBLE_EQ(later.quantile(0.5), 0.0375);
  EXPECT_DOUBLE_EQ(b.quantile(0.99), 0.025 + 0.025 * 0.98);
}

}  // namespace
