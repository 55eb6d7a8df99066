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
#include <future>
#include <map>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bridge/monitor/http_server.h"
#include "bridge/monitor/monitor_sample.h"
#include "bridge/publish/latency_histogram.h"
#include "operator_support.h"
#include "programs.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::rawExchange;
using e2e::statusOf;
using fixbridge::HttpLimits;
using fixbridge::HttpServer;
using fixbridge::ListenAddress;

const std::string kPromtool = PROMTOOL_BIN;

HttpLimits smallLimits() {
  HttpLimits l;
  l.workers = 2;
  l.maxWaiting = 4;
  l.maxRequestLine = 1024;
  l.maxHead = 4096;
  l.headTimeout = 300ms;
  l.ioTimeout = 300ms;
  return l;
}

class HttpServerTest : public ::testing::Test {
 protected:
  void start(HttpLimits limits = smallLimits()) {
    server_ = std::make_unique<HttpServer>(limits);
    server_->get("/hello",
                 [](const httplib::Request&, httplib::Response& res) { res.set_content("hello\n", "text/plain"); });
    server_->get("/a.b",
                 [](const httplib::Request&, httplib::Response& res) { res.set_content("dot\n", "text/plain"); });
    server_->get("/sick", [](const httplib::Request&, httplib::Response& res) {
      res.status = 503;
      res.set_content("unhealthy: because\n", "text/plain");
    });
    ASSERT_TRUE(server_->start(ListenAddress{"127.0.0.1", 0}).ok());
    port_ = server_->port();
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
      {"HEAD", "HEAD /hello HTTP/1.1\r\n\r\n", 200, "Content-Length: 6"},
      {"HTTP/1.0", "GET /hello HTTP/1.0\r\n\r\n", 200, "hello"},
      {"unknown path", "GET /nope HTTP/1.1\r\n\r\n", 404, "Not Found"},
      {"a known path's prefix", "GET /hell HTTP/1.1\r\n\r\n", 404, "Not Found"},
      {"a known path with more", "GET /hello/x HTTP/1.1\r\n\r\n", 404, "Not Found"},
      {"a dot is a dot", "GET /aXb HTTP/1.1\r\n\r\n", 404, "Not Found"},
      {"query string", "GET /hello?x=1 HTTP/1.1\r\n\r\n", 200, "hello"},
      {"POST with a body", "POST /hello HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 405, "Allow: GET, HEAD"},
      {"DELETE", "DELETE /hello HTTP/1.1\r\n\r\n", 405, "Method Not Allowed"},
      {"unknown method", "BREW /hello HTTP/1.1\r\n\r\n", 400, "Bad Request"},
      {"not HTTP", "hello there\r\n\r\n", 400, "Bad Request"},
      {"unknown version", "GET /hello HTTP/9.9\r\n\r\n", 400, "Bad Request"},
      {"binary", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 16), 400, "Bad Request"},
      {"long request line", "GET /" + std::string(2000, 'a') + " HTTP/1.1\r\n\r\n", 414, "URI Too Long"},
      {"endless request line", std::string(1 << 20, 'a'), 414, "URI Too Long"},
      {"long head", manyHeaders, 431, "Request Header Fields Too Large"},
      {"endless head", "GET /hello HTTP/1.1\r\n" + std::string(1 << 20, 'h'), 431, "Too Large"},
      {"a handler's own error text", "GET /sick HTTP/1.1\r\n\r\n", 503, "unhealthy: because"},
      {"head that never ends", "GET /hello HTTP/1.1\r\nHost: x\r\n", 408, "Request Timeout"},
      {"nothing at all", "", 408, "Request Timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> answer = rawExchange(port_, c.request, 5s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(statusOf(*answer), c.status) << *answer;
    EXPECT_NE(answer->find(c.inAnswer), std::string::npos) << *answer;
    EXPECT_NE(answer->find("Connection: close"), std::string::npos) << *answer;
    if (c.status == 200 && c.request.starts_with("HEAD")) {
      EXPECT_EQ(e2e::bodyOf(*answer), "");
    }
  }
}

// A head that dribbles in a byte at a time is cut off at the head time-out,
// however busy the client keeps the connection: the time-out is for the
// whole head, not for each read.
TEST_F(HttpServerTest, ADribblingHeadIsCutOffAtItsTimeOut) {
  start();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port_));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const Clock::time_point t0 = Clock::now();
  std::atomic<bool> answered{false};
  std::thread drip([&] {
    const std::string head = "GET /hello HTTP/1.1\r\nX-Slow: ";
    for (size_t i = 0; !answered.load() && Clock::now() - t0 < 5s; ++i) {
      const char c = i < head.size() ? head[i] : 'z';
      if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(10ms);
    }
  });
  std::string answer;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  answered.store(true);
  const auto took = Clock::now() - t0;
  drip.join();
  ::close(fd);
  EXPECT_EQ(statusOf(answer), 408) << answer;
  EXPECT_LT(took, 2s);
}

// With the workers busy and the waiting room full, one more connection is
// answered 503 at once, and the server serves again once the slow ones end.
TEST_F(HttpServerTest, TooManyConnectionsGet503AtOnce) {
  HttpLimits limits = smallLimits();
  limits.workers = 1;
  limits.maxWaiting = 1;
  limits.headTimeout = 1s;
  start(limits);
  // Two silent connections: one holds the worker, one the waiting place.
  std::vector<std::future<std::optional<std::string>>> silent;
  for (int i = 0; i < 2; ++i) {
    silent.push_back(std::async(std::launch::async, [&] { return rawExchange(port_, "", 5s); }));
    std::this_thread::sleep_for(100ms);
  }
  const Clock::time_point t0 = Clock::now();
  const std::optional<std::string> busy = rawExchange(port_, "GET /hello HTTP/1.1\r\n\r\n", 5s);
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(statusOf(*busy), 503) << *busy;
  EXPECT_NE(busy->find("Retry-After: 1"), std::string::npos);
  EXPECT_LT(Clock::now() - t0, 1s);
  for (auto& f : silent) EXPECT_EQ(statusOf(f.get().value_or("")), 408);
  const std::optional<std::string> again = rawExchange(port_, "GET /hello HTTP/1.1\r\n\r\n", 5s);
  EXPECT_EQ(statusOf(again.value_or("")), 200);
}

// Many clients at once, good and bad: each gets an answer, never more
// threads than the bound.
TEST_F(HttpServerTest, ManyClientsAtOnceAllGetAnAnswer) {
  start();
  std::vector<std::future<int>> clients;
  for (int i = 0; i < 64; ++i) {
    clients.push_back(std::async(std::launch::async, [&, i] {
      const std::string request = i % 3 == 0   ? "GET /hello HTTP/1.1\r\n\r\n"
                                  : i % 3 == 1 ? "GET /nope HTTP/1.1\r\n\r\n"
                                               : "GET /hello HTTP/1.1\r\n" + std::string(8000, 'x');
      return statusOf(rawExchange(port_, request, 10s).value_or(""));
    }));
  }
  std::map<int, int> statuses;
  for (auto& c : clients) ++statuses[c.get()];
  for (const auto& [status, n] : statuses) {
    EXPECT_TRUE(status == 200 || status == 404 || status == 431 || status == 503) << status << " x" << n;
  }
  EXPECT_GT(statuses[200] + statuses[503], 0);
}

// stop() ends at once, also while clients hold connections open.
TEST_F(HttpServerTest, StopEndsPromptlyWithClientsConnected) {
  HttpLimits limits = smallLimits();
  limits.headTimeout = 30s;
  limits.ioTimeout = 30s;
  start(limits);
  std::vector<std::future<std::optional<std::string>>> silent;
  for (int i = 0; i < 4; ++i) {
    silent.push_back(std::async(std::launch::async, [&] { return rawExchange(port_, "GET /hel", 20s); }));
  }
  std::this_thread::sleep_for(200ms);
  const Clock::time_point t0 = Clock::now();
  server_->stop();
  EXPECT_LT(Clock::now() - t0, 2s);
  for (auto& f : silent) EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(rawExchange(port_, "GET /hello HTTP/1.1\r\n\r\n", 1s).has_value()) << "still listening";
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
  c.NumbersGivenUp = 3;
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
  s.latency = h.snapshot();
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
  EXPECT_NE(text.find("fixgw_bridge_messages_pending 2\n"), std::string::npos);
  EXPECT_NE(text.find("fixgw_sequence_numbers_given_up_total{session=\"YOFX2\"} 3\n"), std::string::npos);
  // The histogram: cumulative buckets, +Inf equal to the count, the 40 s one
  // above every bound.
  EXPECT_NE(text.find("fixgw_bridge_delivery_latency_seconds_bucket{le=\"0.0001\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("fixgw_bridge_delivery_latency_seconds_bucket{le=\"0.0005\"} 3\n"), std::string::npos);
  EXPECT_NE(text.find("fixgw_bridge_delivery_latency_seconds_bucket{le=\"30\"} 6\n"), std::string::npos);
  EXPECT_NE(text.find("fixgw_bridge_delivery_latency_seconds_bucket{le=\"+Inf\"} 7\n"), std::string::npos);
  EXPECT_NE(text.find("fixgw_bridge_delivery_latency_seconds_count 7\n"), std::string::npos);
  EXPECT_NE(text.find("fixgw_bridge_delivery_latency_seconds_sum 40.075550000\n"), std::string::npos);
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
