// fix_bridge's operator endpoints on a running bridge (a real nats-server
// with JetStream, the LP simulator): /metrics read by Prometheus's promtool
// and scraped by a real Prometheus with the deploy/ rules, the status page in
// headless Chromium (also stale, silent and with a refusing stream), /healthz
// across a session drop and a NATS outage, a frozen LP that shows as silent,
// the token and loopback rules, hundreds of slow clients beside the probes,
// and bad requests that must not disturb the session.
//
// FIX_OPERATOR_SCREENSHOTS=<dir> keeps the page's screenshots there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bridge/monitor/http_server.h"
#include "bridge/monitor/status_page.h"
#include "nats_fixture.h"
#include "operator_support.h"
#include "programs.h"

namespace {

using namespace std::chrono_literals;
using e2e::eventually;
using e2e::NatsServer;
using e2e::Simulator;
using e2e::TempDir;
using Json = nlohmann::json;

const std::string kNatsServer = NATS_SERVER_BIN;
const std::string kBridge = BRIDGE_BIN;
const std::string kSimulator = SIMULATOR_BIN;
const std::string kPromtool = PROMTOOL_BIN;
const std::string kPrometheus = PROMETHEUS_BIN;
const std::string kChromium = CHROMIUM_BIN;
const std::string kDeployDir = DEPLOY_DIR;

// LOGGED_IN and DISCONNECTED badges of the status page (status_page.h).
constexpr uint32_t kLoggedInColour = 0x1a7f37;
constexpr uint32_t kDisconnectedColour = 0xcf222e;
constexpr uint32_t kSilentColour = 0xbf3989;

// fix_bridge for YOFX2 against the simulator at `lpPort`, its HTTP
// endpoints on a free loopback port (read from its log). The session has a
// password and proxy settings, which no endpoint may show.
class ServedBridge {
 public:
  ServedBridge(const TempDir& dir, const std::string& natsURL, int lpPort, std::vector<std::string> extraEnv = {})
      : logPath_(dir.file("bridge.log")) {
    std::vector<std::string> env = e2e::baseEnv();
    env.insert(env.end(),
               {"FIX_STORE_DIR=" + dir.file("store"), "YOFX_HOST=127.0.0.1", fmt::format("YOFX_PORT={}", lpPort),
                "YOFX_USE_PROXY=false", "YOFX2_PASSWORD=pw-secret-2741", "YOFX_PROXY_HOST=proxy.secret.example",
                "YOFX_PROXY_USERNAME=proxy-user-9153", "YOFX_PROXY_PASSWORD=proxy-secret-8362",
                "FIX_BRIDGE_NATS_URL=" + natsURL, "FIX_BRIDGE_SESSIONS=YOFX2", "FIX_BRIDGE_SYMBOLS=XAUUSD,GOLD",
                "FIX_BRIDGE_ACK_TIMEOUT_MS=2000", "FIX_BRIDGE_HTTP_ADDR=127.0.0.1:0"});
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    child_ = std::make_unique<e2e::Child>(std::vector<std::string>{kBridge}, env, dir.file("bridge.out"), logPath_);
    static const std::regex serving(R"(status page on http://127\.0\.0\.1:(\d+)/)");
    eventually(
        [&] {
          std::smatch m;
          const std::string text = log();
          if (!std::regex_search(text, m, serving)) return false;
          port_ = std::stoi(m[1].str());
          return true;
        },
        20s);
  }
  ~ServedBridge() {
    if (child_->running()) stop();
  }
  int port() const { return port_; }
  std::string url(std::string_view path = "/") const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  std::string log() const { return e2e::readFile(logPath_); }
  e2e::Reply get(const std::string& path) const { return e2e::httpGet(port_, path); }
  bool healthy() const { return get("/healthz").status == 200; }
  std::optional<int> stop() {
    child_->signal(SIGTERM);
    return child_->wait(30s);
  }

 private:
  std::string logPath_;
  std::unique_ptr<e2e::Child> child_;
  int port_ = 0;
};

// The value of the sample `line` (exactly as it starts, labels included) in
// a metrics text; nothing when absent.
std::optional<double> sampleValue(const std::string& text, const std::string& line) {
  const size_t at = text.find("\n" + line + " ");
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(text.c_str() + at + line.size() + 2, nullptr);
}

// A running bridge for the test, with quotes flowing.
struct RunningBridge {
  TempDir dir;
  NatsServer nats{kNatsServer, dir.path()};
  std::unique_ptr<Simulator> sim =
      std::make_unique<Simulator>(kSimulator, dir.path(), std::vector<std::string>{"--rate", "50"});
  std::unique_ptr<ServedBridge> bridge;
  explicit RunningBridge(std::vector<std::string> extraEnv = {}) {
    bridge = std::make_unique<ServedBridge>(dir, nats.url(), sim->port(), std::move(extraEnv));
  }
};

// /metrics passes promtool and says what the session does; /status is the
// snapshot; /healthz is 200; nothing shows a credential or proxy setting;
// and a real Prometheus scrapes the bridge with the deploy/ rules loaded.
TEST(BridgeHttpE2E, MetricsStatusAndHealthOfARunningBridge) {
  RunningBridge s;
  ServedBridge& bridge = *s.bridge;
  ASSERT_GT(bridge.port(), 0) << bridge.log();
  ASSERT_TRUE(eventually([&] { return bridge.healthy(); }, 30s)) << bridge.get("/healthz").body << bridge.log();
  EXPECT_EQ(bridge.get("/healthz").body, "ok: session YOFX2 is LOGGED_IN; NATS is connected\n");
  // Quotes have been delivered, so every figure has something to show.
  ASSERT_TRUE(eventually(
      [&] {
        const std::string text = bridge.get("/metrics").body;
        return sampleValue(text, R"(fixgw_messages_received_total{session="YOFX2",type="market_data"})") >= 50 &&
               sampleValue(text, R"(fixgw_bridge_delivery_latency_seconds_count{records="quotes"})") >= 50;
      },
      30s));

  const e2e::Reply metrics = bridge.get("/metrics");
  ASSERT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.contentType, "text/plain; version=0.0.4; charset=utf-8");
  e2e::writeFile(s.dir.file("metrics.txt"), metrics.body);
  const e2e::ToolRun check = e2e::runTool(
      {"/bin/sh", "-c", fmt::format("'{}' check metrics < '{}'", kPromtool, s.dir.file("metrics.txt"))}, s.dir.path());
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(check.out + check.err, "");
  const std::string& m = metrics.body;
  EXPECT_EQ(sampleValue(m, R"(fixgw_session_state{session="YOFX2",state="LOGGED_IN"})"), 1);
  EXPECT_EQ(sampleValue(m, R"(fixgw_logons_total{session="YOFX2"})"), 1);
  EXPECT_GE(sampleValue(m, R"(fixgw_messages_received_total{session="YOFX2",type="market_data"})").value_or(0), 50);
  EXPECT_EQ(sampleValue(m, R"(fixgw_messages_sent_total{session="YOFX2",type="market_data_request"})"), 2);
  EXPECT_GE(sampleValue(m, R"(fixgw_session_in_seq_num{session="YOFX2"})").value_or(0), 50);
  EXPECT_GE(sampleValue(m, R"(fixgw_queue_records_pushed_total{queue="market_data"})").value_or(0), 50);
  EXPECT_EQ(sampleValue(m, "fixgw_bridge_nats_connected"), 1);
  EXPECT_GE(sampleValue(m, "fixgw_bridge_messages_acknowledged_total").value_or(0), 50);
  // Only the bridged session is shown.
  EXPECT_EQ(m.find("YOFX1"), std::string::npos);

  const e2e::Reply status = bridge.get("/status");
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(status.contentType, "application/json");
  const Json snapshot = Json::parse(status.body);
  ASSERT_TRUE(snapshot.contains("YOFX2"));
  EXPECT_EQ(snapshot["YOFX2"]["status"], "LOGGED_IN");
  EXPECT_EQ(snapshot.size(), 1u);  // the bridged session only
  for (const auto& [id, info] : snapshot.items()) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : info.items()) keys.push_back(k);
    // The snapshot's record without the trading account (FIX_BRIDGE_SHOW_ACCOUNT is off).
    EXPECT_EQ(keys, (std::vector<std::string>{"host", "id", "inSeqNum", "lastHeartbeat", "name", "outSeqNum", "port",
                                              "senderCompID", "status", "targetCompID"}))
        << id;
  }
  EXPECT_EQ(bridge.get("/livez").status, 200);
  EXPECT_EQ(bridge.get("/readyz").body, "ok: session YOFX2 is LOGGED_IN; NATS is connected\n");
  EXPECT_EQ(sampleValue(m, R"(fixgw_session_silent{session="YOFX2"})"), 0);
  EXPECT_EQ(sampleValue(m, R"(fixgw_session_heartbeat_interval_seconds{session="YOFX2"})"), 30);
  EXPECT_EQ(sampleValue(m, "fixgw_bridge_messages_pending_max"), 10000);
  EXPECT_GT(sampleValue(m, "process_start_time_seconds").value_or(0), 0);
  const Json overview = Json::parse(bridge.get("/api/overview").body);
  EXPECT_EQ(overview["streams"], Json::array({"FIX", "FIX_QUOTES"}));
  EXPECT_FALSE(overview["sessions"][0].contains("tradingAccount"));
  ASSERT_EQ(overview["symbols"].size(), 2u) << overview["symbols"].dump();
  for (const Json& y : overview["symbols"]) {
    EXPECT_TRUE(y["symbol"] == "XAUUSD" || y["symbol"] == "GOLD") << y.dump();
    EXPECT_FALSE(y["mdReqID"].get<std::string>().empty()) << y.dump();
  }

  for (const std::string path : {"/", "/metrics", "/status", "/healthz", "/livez", "/readyz", "/api/overview"}) {
    const e2e::Reply r = bridge.get(path);
    EXPECT_EQ(r.status, 200) << path;
    for (const std::string secret : {"pw-secret", "proxy.secret", "proxy-user", "proxy-secret"}) {
      EXPECT_EQ(r.body.find(secret), std::string::npos) << path << " shows " << secret;
    }
  }

  // A real Prometheus: it scrapes the bridge every second, and the rules of
  // deploy/ load and evaluate.
  const int promPort = e2e::freePort();
  e2e::writeFile(s.dir.file("prometheus.yml"), fmt::format("global: {{scrape_interval: 1s, evaluation_interval: 1s}}\n"
                                                           "rule_files: ['{}/fixgw-alerts.yml']\n"
                                                           "scrape_configs:\n"
                                                           "  - job_name: fix_bridge\n"
                                                           "    static_configs: [{{targets: ['127.0.0.1:{}']}}]\n",
                                                           kDeployDir, bridge.port()));
  e2e::Child prometheus(
      {kPrometheus, "--config.file=" + s.dir.file("prometheus.yml"), "--storage.tsdb.path=" + s.dir.file("tsdb"),
       fmt::format("--web.listen-address=127.0.0.1:{}", promPort)},
      e2e::baseEnv(), s.dir.file("prometheus.out"), s.dir.file("prometheus.log"));
  auto query = [&](const std::string& q) -> Json {
    const e2e::Reply res = e2e::httpGet(promPort, "/api/v1/query?query=" + e2e::urlEncode(q), 5s);
    if (res.status != 200) return Json();
    return Json::parse(res.body, nullptr, false);
  };
  auto scalarOf = [](const Json& j) -> std::optional<double> {
    if (!j.is_object() || j["status"] != "success" || j["data"]["result"].empty()) return std::nullopt;
    return std::stod(j["data"]["result"][0]["value"][1].get<std::string>());
  };
  EXPECT_TRUE(eventually([&] { return scalarOf(query(R"(fixgw_session_state{state="LOGGED_IN"})")) == 1.0; }, 60s))
      << e2e::readFile(s.dir.file("prometheus.log"));
  EXPECT_TRUE(eventually([&] { return scalarOf(query(R"(up{job="fix_bridge"})")) == 1.0; }, 10s));
  EXPECT_TRUE(eventually(
      [&] {
        return scalarOf(
                   query(R"(histogram_quantile(0.5, fixgw_bridge_delivery_latency_seconds_bucket{records="quotes"}))"))
                   .value_or(0) > 0;
      },
      10s));
  const e2e::Reply rules = e2e::httpGet(promPort, "/api/v1/rules", 5s);
  ASSERT_EQ(rules.status, 200);
  const Json r = Json::parse(rules.body);
  size_t loaded = 0;
  for (const Json& group : r["data"]["groups"]) {
    for (const Json& rule : group["rules"]) {
      ++loaded;
      EXPECT_NE(rule["health"], "err") << rule.dump();
    }
  }
  EXPECT_EQ(loaded, 15u) << rules.body;
  EXPECT_EQ(bridge.stop(), 0) << bridge.log();
}

// The status page in headless Chromium, as on a laptop and on a phone: the
// session's row in its state's colour, the figures filled in, no script
// error and nothing refused by the page's content policy.
TEST(BridgeHttpE2E, StatusPageShowsTheSessions) {
  RunningBridge s;
  ServedBridge& bridge = *s.bridge;
  ASSERT_TRUE(eventually([&] { return bridge.healthy(); }, 30s)) << bridge.log();
  // A few seconds of history for the charts.
  std::this_thread::sleep_for(3s);
  const e2e::Browser browser{kChromium, s.dir.path()};

  const e2e::ToolRun dom = browser.dumpDom(bridge.url(), 1280, 900);
  ASSERT_EQ(dom.status, 0) << dom.err;
  EXPECT_NE(dom.out.find(R"(<tr class="session" data-session="YOFX2" data-state="LOGGED_IN" data-silent="false">)"),
            std::string::npos)
      << dom.out;
  EXPECT_NE(dom.out.find(R"(data-errors="0")"), std::string::npos) << dom.out;
  EXPECT_EQ(dom.out.find(R"(data-updates="0")"), std::string::npos) << "the page never showed an overview";
  EXPECT_NE(dom.out.find(R"(<tr class="queue" data-queue="market_data">)"), std::string::npos);
  EXPECT_NE(dom.out.find(R"(<tr class="symbol" data-session="YOFX2" data-symbol="XAUUSD">)"), std::string::npos);
  EXPECT_NE(dom.out.find(R"(data-stale="false")"), std::string::npos);
  EXPECT_NE(dom.out.find(R"(id="streamState" data-state="storing")"), std::string::npos) << dom.out;
  EXPECT_NE(dom.out.find("<path d=\"M"), std::string::npos) << "no line in the charts";
  EXPECT_EQ(e2e::consoleProblems(dom.err), std::vector<std::string>{});

  struct View {
    std::string name;
    int width, height;
  };
  for (const View& v : {View{"laptop", 1280, 900}, View{"phone", 390, 1400}}) {
    SCOPED_TRACE(v.name);
    const std::string png = s.dir.file(v.name + ".png");
    const e2e::ToolRun shot = browser.screenshot(bridge.url(), png, v.width, v.height);
    ASSERT_EQ(shot.status, 0) << shot.err;
    EXPECT_EQ(e2e::consoleProblems(shot.err), std::vector<std::string>{});
    const std::optional<e2e::Image> img = e2e::readPNG(png);
    ASSERT_TRUE(img.has_value());
    EXPECT_EQ(img->width, v.width);
    // The LOGGED_IN badge: a pill of about 90 x 20 pixels in the state's
    // colour, in the upper part of the page; no red badge anywhere.
    EXPECT_GT(img->count(kLoggedInColour, 0, 0, img->width, 400), 600u);
    EXPECT_EQ(img->count(kDisconnectedColour), 0u);
    if (const char* keep = std::getenv("FIX_OPERATOR_SCREENSHOTS")) {
      std::filesystem::copy_file(png, std::string(keep) + "/" + v.name + ".png",
                                 std::filesystem::copy_options::overwrite_existing);
    }
  }
  EXPECT_EQ(bridge.stop(), 0) << bridge.log();
}

// /healthz says 503 and why while the session is down or NATS is away, and
// 200 again once both are back; the page turns the row red meanwhile.
TEST(BridgeHttpE2E, HealthFollowsASessionDropAndANatsOutage) {
  RunningBridge s({"FIX_RECONNECT=true", "FIX_RECONNECT_MIN_MS=100", "FIX_RECONNECT_MAX_MS=300"});
  ServedBridge& bridge = *s.bridge;
  ASSERT_TRUE(eventually([&] { return bridge.healthy(); }, 30s)) << bridge.log();
  const int lpPort = s.sim->port();

  s.sim->process().signal(SIGKILL);
  ASSERT_TRUE(s.sim->process().wait(10s));
  s.sim.reset();
  ASSERT_TRUE(eventually([&] { return bridge.get("/healthz").status == 503; }, 20s));
  const std::string why = bridge.get("/healthz").body;
  EXPECT_TRUE(why.starts_with("unhealthy: session YOFX2 is ")) << why;
  EXPECT_EQ(why.find("NATS"), std::string::npos) << "only the problems are named: " << why;
  const std::string metrics = bridge.get("/metrics").body;
  EXPECT_EQ(sampleValue(metrics, R"(fixgw_session_state{session="YOFX2",state="LOGGED_IN"})"), 0);
  EXPECT_GE(sampleValue(metrics, R"(fixgw_disconnects_total{session="YOFX2",cause="read_error"})").value_or(0), 1);
  const e2e::ToolRun dom = e2e::Browser{kChromium, s.dir.path()}.dumpDom(bridge.url(), 1280, 900);
  EXPECT_EQ(dom.out.find(R"(data-session="YOFX2" data-state="LOGGED_IN")"), std::string::npos) << dom.out;
  EXPECT_NE(dom.out.find(R"(data-session="YOFX2" data-state=")"), std::string::npos) << dom.out;

  s.sim = std::make_unique<Simulator>(kSimulator, s.dir.path(),
                                      std::vector<std::string>{"--rate", "50", "--port", std::to_string(lpPort)},
                                      std::vector<std::string>{}, "sim2");
  ASSERT_TRUE(eventually([&] { return bridge.healthy(); }, 30s)) << bridge.get("/healthz").body << bridge.log();
  EXPECT_GE(sampleValue(bridge.get("/metrics").body, R"(fixgw_reconnect_attempts_total{session="YOFX2"})").value_or(0),
            1);

  s.nats.kill();
  ASSERT_TRUE(eventually([&] { return bridge.get("/healthz").status == 503; }, 20s));
  EXPECT_EQ(bridge.get("/healthz").body, "unhealthy: NATS is not reachable\n");
  s.nats.restart();
  EXPECT_TRUE(eventually([&] { return bridge.healthy(); }, 30s)) << bridge.get("/healthz").body << bridge.log();
  EXPECT_EQ(bridge.stop(), 0) << bridge.log();
}

// Bad requests, many at once, and many idle connections: each gets a clear
// answer, and the session goes on as if nothing happened (no disconnect, no
// reconnect, quotes keep arriving).
TEST(BridgeHttpE2E, BadRequestsDoNotDisturbTheSession) {
  RunningBridge s;
  ServedBridge& bridge = *s.bridge;
  ASSERT_TRUE(eventually([&] { return bridge.healthy(); }, 30s)) << bridge.log();
  auto inSeqNum = [&] {
    return sampleValue(bridge.get("/metrics").body, R"(fixgw_session_in_seq_num{session="YOFX2"})").value_or(0);
  };
  const double before = inSeqNum();

  struct Case {
    std::string name;
    std::string request;
    int status;  // 0: closed unanswered
  };
  const std::vector<Case> cases = {
      {"unknown path", "GET /admin HTTP/1.1\r\nHost: b\r\n\r\n", 404},
      {"path traversal", "GET /../../etc/passwd HTTP/1.1\r\nHost: b\r\n\r\n", 404},
      {"POST", "POST /metrics HTTP/1.1\r\nHost: b\r\nContent-Length: 3\r\n\r\nabc", 405},
      {"malformed (no path, no version): closed", "GET\r\n\r\n", 0},
      {"huge request line", "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\n\r\n", 414},
      {"huge head", "GET / HTTP/1.1\r\n" + std::string(4 << 20, 'h'), 431},
      {"head never finished", "GET /metrics HTTP/1.1\r\n", 0},
  };
  std::vector<std::future<void>> running;
  int client = 0;
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) {
      // Each from an address of its own, as from many machines.
      const std::string from = fmt::format("127.0.0.{}", 2 + client++);
      running.push_back(std::async(std::launch::async, [&bridge, c, from] {
        const std::optional<std::string> a = e2e::rawExchangeFrom(from, bridge.port(), c.request, 30s);
        ASSERT_TRUE(a.has_value()) << c.name;
        EXPECT_EQ(e2e::statusOf(*a), c.status) << c.name << ": " << *a;
      }));
    }
  }
  // Many idle connections from one address: beyond its cap (16) they are
  // closed at once; the rest once idle for the time-out (10 s). The probes
  // answer meanwhile.
  std::vector<std::future<std::pair<std::string, std::chrono::milliseconds>>> idle;
  for (int i = 0; i < 40; ++i) {
    idle.push_back(std::async(std::launch::async, [&] {
      const auto t0 = std::chrono::steady_clock::now();
      std::string got = e2e::rawExchangeFrom("127.0.0.99", bridge.port(), "", 30s).value_or("?");
      return std::pair(got,
                       std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0));
    }));
  }
  EXPECT_EQ(bridge.get("/readyz").status, 200);
  EXPECT_EQ(bridge.get("/metrics").status, 200);
  int refusedAtOnce = 0;
  for (auto& f : idle) {
    const auto [answer, took] = f.get();
    EXPECT_EQ(answer, "");
    refusedAtOnce += took < 5s ? 1 : 0;
  }
  EXPECT_GE(refusedAtOnce, 40 - 16) << "the connections beyond the address's cap were not turned away";
  EXPECT_LT(refusedAtOnce, 40) << "the idle connections within the cap were not kept until their time-out";
  for (auto& f : running) f.get();

  // The session carried on throughout.
  EXPECT_GT(inSeqNum(), before);
  const std::string metrics = bridge.get("/metrics").body;
  EXPECT_EQ(sampleValue(metrics, R"(fixgw_logons_total{session="YOFX2"})"), 1);
  for (const char* cause : {"read_error", "heartbeat_failed", "counterparty_logout", "application"}) {
    EXPECT_EQ(sampleValue(metrics, fmt::format(R"(fixgw_disconnects_total{{session="YOFX2",cause="{}"}})", cause)), 0)
        << cause;
  }
  EXPECT_EQ(e2e::countLines(bridge.log(), "Session YOFX2 is DISCONNECTED"), 1u);  // the start only
  EXPECT_TRUE(bridge.healthy());
  EXPECT_EQ(bridge.stop(), 0) << bridge.log();
}

// The token and loopback rules of the running program: an address other
// than loopback without a token stops it at start (status 2, a line saying
// how to allow it); with a token every endpoint but the probes needs it. The
// server runs before NATS is reached, so these need none.
TEST(BridgeHttpE2E, TokenAndLoopbackRules) {
  TempDir dir;
  const std::string noNats = fmt::format("nats://127.0.0.1:{}", e2e::freePort());
  struct Case {
    std::string name;
    std::vector<std::string> env;
    int exitStatus;  // -1: it serves
  };
  e2e::writeFile(dir.file("token"), "file-t0k3n-5120\n");
  const std::vector<Case> cases = {
      {"any address, no token", {"FIX_BRIDGE_HTTP_ADDR=0.0.0.0:0"}, 2},
      {"IPv6 any, no token", {"FIX_BRIDGE_HTTP_ADDR=[::]:0"}, 2},
      {"token and token file", {"FIX_BRIDGE_HTTP_TOKEN=a-t0k3n", "FIX_BRIDGE_HTTP_TOKEN_FILE=" + dir.file("token")}, 2},
      {"TLS certificate without key", {"FIX_BRIDGE_HTTP_TLS_CERT=" + dir.file("token")}, 2},
      {"loopback, no token", {"FIX_BRIDGE_HTTP_ADDR=127.0.0.1:0"}, -1},
      {"loopback, the account shown", {"FIX_BRIDGE_HTTP_ADDR=127.0.0.1:0", "FIX_BRIDGE_SHOW_ACCOUNT=true"}, -1},
      {"any address, allowed on purpose",
       {"FIX_BRIDGE_HTTP_ADDR=0.0.0.0:0", "FIX_BRIDGE_HTTP_ALLOW_NO_TOKEN=true"},
       -1},
      {"any address, token file",
       {"FIX_BRIDGE_HTTP_ADDR=0.0.0.0:0", "FIX_BRIDGE_HTTP_TOKEN_FILE=" + dir.file("token")},
       -1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env = e2e::baseEnv();
    env.insert(env.end(), {"FIX_STORE_DIR=" + dir.file("store"), "YOFX_HOST=127.0.0.1", "YOFX_PORT=1",
                           "YOFX_USE_PROXY=false", "FIX_BRIDGE_NATS_URL=" + noNats, "FIX_BRIDGE_SESSIONS=YOFX2"});
    env.insert(env.end(), c.env.begin(), c.env.end());
    const std::string log = dir.file(fmt::format("bridge-{}.log", ++n));
    e2e::Child bridge({kBridge}, env, dir.file("bridge.out"), log);
    if (c.exitStatus >= 0) {
      EXPECT_EQ(bridge.wait(20s), c.exitStatus) << e2e::readFile(log);
      if (c.name.find("no token") != std::string::npos) {
        EXPECT_NE(e2e::readFile(log).find("set FIX_BRIDGE_HTTP_ALLOW_NO_TOKEN=true to serve it without a token on "
                                          "purpose"),
                  std::string::npos)
            << e2e::readFile(log);
      }
      continue;
    }
    static const std::regex serving(R"(status page on http://[^:]+:(\d+)/)");
    int port = 0;
    ASSERT_TRUE(eventually(
        [&] {
          std::smatch m;
          const std::string text = e2e::readFile(log);
          if (!std::regex_search(text, m, serving)) return false;
          port = std::stoi(m[1].str());
          return true;
        },
        20s))
        << e2e::readFile(log);
    const bool guarded = c.name.find("token file") != std::string::npos;
    EXPECT_EQ(e2e::httpGet(port, "/livez").status, 200);
    EXPECT_EQ(e2e::httpGet(port, "/readyz").status, 503);  // NATS not reached yet
    EXPECT_EQ(e2e::httpGet(port, "/healthz").status, 503);
    for (const std::string path : {"/metrics", "/status", "/", "/api/overview"}) {
      EXPECT_EQ(e2e::httpGet(port, path).status, guarded ? 401 : 200) << path;
      if (guarded) {
        EXPECT_EQ(e2e::httpGet(port, path, 10s, {"Authorization: Bearer file-t0k3n-5120"}).status, 200) << path;
        EXPECT_EQ(e2e::httpGet(port, path, 10s, {"Authorization: Bearer file-t0k3n-512"}).status, 401) << path;
      }
    }
    if (!guarded) {
      // The bridged session alone, its trading account only when asked for.
      const Json status = Json::parse(e2e::httpGet(port, "/status").body);
      ASSERT_EQ(status.size(), 1u) << status.dump();
      EXPECT_EQ(status["YOFX2"].contains("tradingAccount"), c.name.find("account") != std::string::npos);
    }
    bridge.signal(SIGTERM);
    EXPECT_EQ(bridge.wait(20s), 0) << e2e::readFile(log);
    EXPECT_EQ(e2e::readFile(log).find("file-t0k3n"), std::string::npos) << "the log shows the token";
  }
}

// Two hundred clients that send a byte a second, from forty addresses of
// their own, beside a scraper: every probe and scrape is answered, within a
// generous bound (scripts/http_slow_clients.py measures the real figures).
TEST(BridgeHttpE2E, SlowClientsDoNotBlindTheProbes) {
  RunningBridge s;
  ServedBridge& bridge = *s.bridge;
  ASSERT_TRUE(eventually([&] { return bridge.healthy(); }, 30s)) << bridge.log();
  std::vector<int> slow;
  for (int i = 0; i < 200; ++i) {
    const int fd = e2e::connectFrom(fmt::format("127.0.0.{}", 2 + i / 5), bridge.port());
    ASSERT_GE(fd, 0);
    slow.push_back(fd);
  }
  std::atomic<bool> done{false};
  std::thread dribble([&] {
    const std::string head = "GET /metrics HTTP/1.1\r\nX-Slow: ";
    for (size_t i = 0; !done.load(); ++i) {
      const char c = i < head.size() ? head[i] : 'z';
      for (int fd : slow) (void)::send(fd, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      for (int t = 0; t < 100 && !done.load(); ++t) std::this_thread::sleep_for(10ms);
    }
  });
  for (int i = 0; i < 5; ++i) {
    for (const std::string path : {"/metrics", "/readyz", "/livez"}) {
      const auto t0 = std::chrono::steady_clock::now();
      const e2e::Reply r = bridge.get(path);
      EXPECT_EQ(r.status, 200) << path << " " << r.body;
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s) << path;
    }
    std::this_thread::sleep_for(300ms);
  }
  done.store(true);
  dribble.join();
  for (int fd : slow) ::close(fd);
  EXPECT_EQ(bridge.stop(), 0) << bridge.log();
}

// A frozen LP (SIGSTOP): the session stays LOGGED_IN, but within the
// heartbeat interval plus the margin (30 + 6 s) /readyz and /healthz say it
// is silent, the metric and the page mark it, and Prometheus's alert fires.
TEST(BridgeHttpE2E, AFrozenLpShowsAsSilent) {
  RunningBridge s;
  ServedBridge& bridge = *s.bridge;
  ASSERT_TRUE(eventually([&] { return bridge.healthy(); }, 30s)) << bridge.log();
  const int promPort = e2e::freePort();
  e2e::writeFile(s.dir.file("prometheus.yml"), fmt::format("global: {{scrape_interval: 1s, evaluation_interval: 1s}}\n"
                                                           "rule_files: ['{}/fixgw-alerts.yml']\n"
                                                           "scrape_configs:\n"
                                                           "  - job_name: fix_bridge\n"
                                                           "    static_configs: [{{targets: ['127.0.0.1:{}']}}]\n",
                                                           kDeployDir, bridge.port()));
  e2e::Child prometheus(
      {kPrometheus, "--config.file=" + s.dir.file("prometheus.yml"), "--storage.tsdb.path=" + s.dir.file("tsdb"),
       fmt::format("--web.listen-address=127.0.0.1:{}", promPort)},
      e2e::baseEnv(), s.dir.file("prometheus.out"), s.dir.file("prometheus.log"));
  auto firing = [&] {
    const e2e::Reply r = e2e::httpGet(promPort, "/api/v1/alerts", 5s);
    const Json j = Json::parse(r.body, nullptr, false);
    if (!j.is_object()) return false;
    for (const Json& a : j["data"]["alerts"]) {
      if (a["labels"]["alertname"] == "FixSessionSilent" && a["state"] == "firing") return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually([&] { return e2e::httpGet(promPort, "/-/ready", 2s).status == 200; }, 30s));

  const auto frozenAt = std::chrono::steady_clock::now();
  s.sim->process().signal(SIGSTOP);
  ASSERT_TRUE(eventually([&] { return bridge.get("/readyz").status == 503; }, 50s)) << bridge.log();
  const auto took = std::chrono::steady_clock::now() - frozenAt;
  EXPECT_LT(took, 30s + 6s + 5s) << "later than the interval, the margin and the last byte's age allow";
  const std::string why = bridge.get("/readyz").body;
  EXPECT_TRUE(why.starts_with("unhealthy: session YOFX2 is LOGGED_IN but silent: nothing received for ")) << why;
  EXPECT_EQ(bridge.get("/healthz").body, why);
  EXPECT_EQ(bridge.get("/livez").status, 200);
  EXPECT_EQ(sampleValue(bridge.get("/metrics").body, R"(fixgw_session_silent{session="YOFX2"})"), 1);
  EXPECT_EQ(sampleValue(bridge.get("/metrics").body, R"(fixgw_session_state{session="YOFX2",state="LOGGED_IN"})"), 1);
  const e2e::ToolRun dom = e2e::Browser{kChromium, s.dir.path()}.dumpDom(bridge.url(), 1280, 900);
  EXPECT_NE(dom.out.find(R"(data-session="YOFX2" data-state="LOGGED_IN" data-silent="true")"), std::string::npos)
      << dom.out;
  EXPECT_NE(dom.out.find(">SILENT<"), std::string::npos);
  EXPECT_TRUE(eventually(firing, 20s)) << e2e::readFile(s.dir.file("prometheus.log"));
  // Liveness supervision is on in the bridge by default: the silent LP is sent a TestRequest.
  EXPECT_TRUE(eventually([&] { return bridge.log().find("[FIX] Sent TestRequest to ") != std::string::npos; }, 15s))
      << bridge.log();
  s.sim->process().signal(SIGCONT);
  EXPECT_EQ(bridge.stop(), 0) << bridge.log();
}

// The page in the states an operator must tell apart at a glance, from an
// overview of the running bridge changed into each state and served with the
// page by a server of the test's own: stale (answers stopped: grey, with the
// time of the last good answer), silent (the session's badge), and a stream
// that refuses while NATS is connected (not "recovering").
TEST(BridgeHttpE2E, PageShowsStaleSilentAndRefusing) {
  RunningBridge s;
  ServedBridge& bridge = *s.bridge;
  ASSERT_TRUE(eventually([&] { return bridge.healthy(); }, 30s)) << bridge.log();
  const Json real = Json::parse(bridge.get("/api/overview").body);
  EXPECT_EQ(bridge.stop(), 0) << bridge.log();

  std::mutex mu;
  std::string mode;  // guarded by mu
  int answered = 0;  // guarded by mu
  fixbridge::HttpServer server;
  server.get("/", [](const fixbridge::HttpRequest&, fixbridge::HttpResponse& res) {
    res.set(std::string(fixbridge::statusPageHTML()), "text/html; charset=utf-8");
  });
  server.get("/api/overview", [&](const fixbridge::HttpRequest&, fixbridge::HttpResponse& res) {
    std::lock_guard<std::mutex> lock(mu);
    Json o = real;
    o["nowMs"] =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    if (mode == "stale" && answered++ > 0) {
      res.status = 503;
      return;
    }
    if (mode == "silent") {
      o["sessions"][0]["silent"] = true;
      o["sessions"][0]["silenceMs"] = 67000;
      o["health"] = {{"ok", false}, {"text", "unhealthy: session YOFX2 is LOGGED_IN but silent"}};
    }
    if (mode == "refusing") {
      o["jetstream"]["streamState"] = "refusing";
      o["jetstream"]["blockedMs"] = 12000;
      o["jetstream"]["durablePending"] = 3;
      o["health"] = {{"ok", false},
                     {"text",
                      "unhealthy: the stream has refused YOFX2.7.exec.0.ab12 for 12.0 s; 3 "
                      "durable record(s) wait"}};
    }
    res.set(o.dump(), "application/json");
  });
  ASSERT_TRUE(server.start(fixbridge::ListenAddress{"127.0.0.1", 0}).ok());
  const std::string url = fmt::format("http://127.0.0.1:{}/", server.port());
  const e2e::Browser browser{kChromium, s.dir.path()};
  auto show = [&](const std::string& m, const std::string& name, int budgetMs) {
    {
      std::lock_guard<std::mutex> lock(mu);
      mode = m;
      answered = 0;
    }
    const std::string png = s.dir.file(name + ".png");
    const e2e::ToolRun shot = browser.screenshot(url, png, 1280, 900, budgetMs);
    EXPECT_EQ(shot.status, 0) << shot.err;
    if (const char* keep = std::getenv("FIX_OPERATOR_SCREENSHOTS")) {
      std::filesystem::copy_file(png, std::string(keep) + "/" + name + ".png",
                                 std::filesystem::copy_options::overwrite_existing);
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      answered = 0;
    }
    return std::make_pair(browser.dumpDom(url, 1280, 900, budgetMs), e2e::readPNG(png));
  };

  {
    SCOPED_TRACE("stale");
    const auto [dom, img] = show("stale", "stale", 12000);
    EXPECT_NE(dom.out.find(R"(data-stale="true")"), std::string::npos) << dom.out;
    EXPECT_NE(dom.out.find("the figures below are from its last good answer at "), std::string::npos) << dom.out;
    EXPECT_NE(dom.out.find(R"(data-state="LOGGED_IN")"), std::string::npos) << "the last figures stay shown";
    ASSERT_TRUE(img.has_value());
    EXPECT_EQ(img->count(kLoggedInColour), 0u) << "a stale page shows no green";
  }
  {
    SCOPED_TRACE("silent");
    const auto [dom, img] = show("silent", "silent", 5000);
    EXPECT_NE(dom.out.find(R"(data-state="LOGGED_IN" data-silent="true")"), std::string::npos) << dom.out;
    EXPECT_NE(dom.out.find("silent 1 min 7 s (heartbeat 30 s)"), std::string::npos) << dom.out;
    EXPECT_NE(dom.out.find(R"(data-stale="false")"), std::string::npos);
    ASSERT_TRUE(img.has_value());
    EXPECT_GT(img->count(kSilentColour, 0, 0, img->width, 400), 600u);
    EXPECT_EQ(img->count(kLoggedInColour, 0, 0, img->width, 400), 0u) << "the silent session is not shown green";
  }
  {
    SCOPED_TRACE("refusing");
    const auto [dom, img] = show("refusing", "refusing", 5000);
    EXPECT_NE(dom.out.find(R"(id="natsState" data-state="connected")"), std::string::npos) << dom.out;
    EXPECT_NE(dom.out.find(R"(id="streamState" data-state="refusing")"), std::string::npos) << dom.out;
    EXPECT_EQ(dom.out.find("recovering"), std::string::npos);
    EXPECT_NE(dom.out.find("3 for 12.0 s"), std::string::npos) << dom.out;
  }
}

}  // namespace
