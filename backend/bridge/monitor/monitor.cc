/*
 * Turns the gateway's counters and the bridge's figures into the bodies the HTTP routes answer
 * with. Two paths lead from takeSample(): metrics, health and overview requests go through
 * recentSample(), which shares a cached sample between requests close together, while the sampler
 * thread takes its own about once a second and adds it to history_ and since_. overviewJSON()
 * joins the two, setting the request's sample against older points to get rates and latency
 * windows. statusJSON() and liveness() ask the gateway directly. The constructor adds the routes,
 * which must be in place before serve() starts the server and then the sampler.
 */
#include "bridge/monitor/monitor.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bridge/monitor/process_figures.h"
#include "bridge/monitor/status_page.h"
#include "fix/logger.h"
#include "fix/status_json.h"

namespace fixbridge {
namespace {

using Json = nlohmann::json;
using SysClock = std::chrono::system_clock;

int64_t unixMs(SysClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Signed: negative when `b` is before `a`, as when the wall clock steps back or the sampler's
// newest point is younger than a reused sample. perSecond() and the history search both rely on
// the sign.
double secondsBetween(SysClock::time_point a, SysClock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// `later - earlier` per second over `seconds`; 0 when there is no time.
double perSecond(uint64_t earlier, uint64_t later, double seconds) {
  // The counts are unsigned, so without `later >= earlier` a count that went down would wrap to a
  // huge rate. From 100 to 350 over 5 s gives 50.
  return seconds > 0 && later >= earlier ? static_cast<double>(later - earlier) / seconds : 0.0;
}

// Milliseconds, or null for a window without observations.
Json latencyMs(const HistogramSnapshot& window, double q) {
  if (window.count == 0) return nullptr;
  // The quantile is in seconds, hence the factor: 0.0025 becomes 2.5.
  return window.quantile(q) * 1e3;
}

// The NATS connection's state word, and the stream's.
std::string natsState(const MonitorSample& s) {
  if (!s.haveBridge) return "waiting";
  return s.bridge.natsConnected ? "connected" : "not connected";
}
std::string streamState(const MonitorSample& s) {
  // The order ranks the states: a refused record outranks a recovery, and a recovery that has no
  // connection is shown as waiting for NATS. With no bridge lent, neither figure means anything,
  // so that case comes first.
  if (!s.haveBridge) return "waiting";
  if (s.bridge.blockedFor.count() > 0) return "refusing";
  if (s.bridge.recovering) return s.bridge.natsConnected ? "recovering" : "waiting for NATS";
  return "storing";
}

}  // namespace

// options_ is declared before http_, so it is already filled when the server reads its limits and
// security from it. A route added without an Access argument takes kToken, the page at "/"
// included; only the three probes pass kOpen. The handlers capture `this` and run on the server's
// threads.
Monitor::Monitor(fix::FIXGateway& gateway, Options options)
    : gw_(gateway), options_(std::move(options)), http_(options_.limits, options_.security) {
  using Access = HttpServer::Access;
  http_.get("/metrics",
            [this](const HttpRequest&, HttpResponse& res) { res.set(metricsText(), kPrometheusContentType); });
  http_.get("/status", [this](const HttpRequest&, HttpResponse& res) { res.set(statusJSON(), "application/json"); });
  // Probes are judged by the status code, so an unhealthy verdict must be 503 and not only a
  // different text.
  auto probe = [](const Health& h, HttpResponse& res) {
    res.status = h.ok ? 200 : 503;
    res.set(h.text + "\n", "text/plain; charset=utf-8");
  };
  http_.get("/healthz", [this, probe](const HttpRequest&, HttpResponse& res) { probe(health(), res); }, Access::kOpen);
  http_.get("/readyz", [this, probe](const HttpRequest&, HttpResponse& res) { probe(health(), res); }, Access::kOpen);
  http_.get("/livez", [this, probe](const HttpRequest&, HttpResponse& res) { probe(liveness(), res); }, Access::kOpen);
  http_.get("/api/overview",
            [this](const HttpRequest&, HttpResponse& res) { res.set(overviewJSON(), "application/json"); });
  http_.get("/", [](const HttpRequest&, HttpResponse& res) {
    // Everything the page needs is in it; it may only talk to this server.
    res.headers.emplace_back(
        "Content-Security-Policy",
        "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
        "connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    res.set(std::string(statusPageHTML()), "text/html; charset=utf-8");
  });
}

// Handlers and the sampler both use `this`, so they have to end before the members are destroyed.
Monitor::~Monitor() { stop(); }

fix::Error Monitor::serve(const ListenAddress& address) {
  // The server goes first so that a failed bind returns with no sampler thread running. Requests
  // may therefore arrive before the first history point exists, and overviewJSON() has to cope
  // with an empty history.
  if (fix::Error e = http_.start(address); !e.ok()) return e;
  sampler_ = std::jthread([this](std::stop_token stop) {
    pthread_setname_np(pthread_self(), "monitor");
    sampleLoop(stop);
  });
  return fix::Error();
}

void Monitor::stop() {
  http_.stop();
  // After a failed serve(), or a second stop(), there is no thread to join. The stop request also
  // wakes the sampler from its wait, so the join does not last until the next tick.
  if (sampler_.joinable()) {
    sampler_.request_stop();
    sampler_.join();
  }
}

void Monitor::setBridge(Bridge* bridge) {
  // takeSample() holds the same lock for as long as it reads the bridge, so setBridge(nullptr)
  // waits for such a read to end. Once it returns, the bridge may be destroyed.
  fix::MutexLock lock(&bridgeMu_);
  bridge_ = bridge;
}

MonitorSample Monitor::takeSample() {
  MonitorSample s;
  s.sessions = sessions_;
  s.heartbeatInterval = options_.heartbeatInterval;
  s.silenceMargin = options_.silenceMargin;
  s.maxPending = options_.maxPending;
  s.counters = gw_.GetCounters();
  s.status = gw_.GetDetailedStatus();
  s.process = readProcessFigures();
  {
    // Held only for the bridge's part; the gateway and process figures above are read without it,
    // so a slow read there does not delay setBridge().
    fix::MutexLock lock(&bridgeMu_);
    if (bridge_ != nullptr) {
      s.haveBridge = true;
      s.bridge = bridge_->figures();
      s.latency = bridge_->deliveryLatency(LatencyClass::kQuotes);
      s.durableLatency = bridge_->deliveryLatency(LatencyClass::kDurable);
      s.symbols = bridge_->symbols();
    }
  }
  // Stamped after the reads, so the times between samples, which rates divide by, are measured
  // from the end of one to the end of the next.
  s.at = SysClock::now();
  return s;
}

std::shared_ptr<const MonitorSample> Monitor::recentSample() {
  // Taken before sampling, so a sample's age includes the time it took to make: one that needed 30
  // ms is reused for only about 70 ms more.
  const auto now = std::chrono::steady_clock::now();
  {
    fix::MutexLock lock(&mu_);
    if (cached_ && now - cachedAt_ < kReuseSampleFor) return cached_;
  }
  // mu_ is free here because takeSample() locks bridgeMu_ and the two are not held together.
  // Threads that find the cache stale at the same moment each take a sample, and the last one
  // stored stays. Callers share ownership, so replacing cached_ does not disturb a request still
  // reading the old one.
  auto fresh = std::make_shared<const MonitorSample>(takeSample());
  fix::MutexLock lock(&mu_);
  cached_ = fresh;
  cachedAt_ = now;
  return fresh;
}

std::string Monitor::metricsText() { return prometheusText(*recentSample()); }

std::string Monitor::statusJSON() {
  const auto all = gw_.GetDetailedStatus();
  std::unordered_map<std::string, fix::SessionInfo> bridged;
  // Sessions the gateway runs but the bridge does not are left out, and a configured session the
  // gateway does not report is simply absent.
  for (const std::string& id : sessions_) {
    if (const auto it = all.find(id); it != all.end()) bridged.emplace(id, it->second);
  }
  const std::string text = fix::statusToJSON(bridged);
  if (options_.showAccount) return text;
  Json j = Json::parse(text, nullptr, false);
  if (!j.is_object()) return text;
  for (auto& [id, info] : j.items()) info.erase("tradingAccount");
  // The `replace` handler puts U+FFFD in place of invalid UTF-8; the library's default would throw
  // out of the HTTP handler.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Health Monitor::health() { return healthOf(*recentSample()); }

// Reports ok whatever the sessions, NATS or the stream are doing, so a probe that restarts the
// process on failure does not do so for an outage elsewhere. A gateway that hangs shows as a
// request without an answer.
Health Monitor::liveness() {
  // The gateway answers (its counters are read without a lock); the HTTP
  // server answered this request.
  const size_t sessions = gw_.GetCounters().Sessions.size();
  return Health{true, fmt::format("ok: serving for {:.0f} s; the gateway answers ({} session(s))",
                                  secondsBetween(startedAt_, SysClock::now()), sessions)};
}

// The vectors are positional: entry i belongs to sessions_[i], or to the i-th gateway queue.
// overviewJSON() pairs two points by index, so the order must be the same in every point.
Monitor::HistoryPoint Monitor::pointOf(const MonitorSample& s) const {
  HistoryPoint p;
  p.at = s.at;
  for (const std::string& id : sessions_) {
    const fix::SessionCounters& c = s.countersOf(id);
    uint64_t in = 0, out = 0;  // every kind
    for (size_t k = 0; k < fix::kMessageKinds; ++k) {
      in += c.Received[k];
      out += c.Sent[k];
    }
    p.received.push_back(in);
    p.sent.push_back(out);
    p.sessionMarketData.push_back(c.received(fix::MessageKind::kMarketData));
  }
  for (const fix::QueueCounters& q : s.counters.Queues) {
    p.queuePushed.push_back(q.Pushed);
    // Quotes: every MarketData record the sessions made, kept or dropped.
    if (q.Name == "market_data") p.quotes = q.Pushed + q.Dropped;
  }
  p.latency = s.latency;
  p.durableLatency = s.durableLatency;
  return p;
}

void Monitor::noteState(const std::string& key, const std::string& state, SysClock::time_point at) {
  auto it = since_.find(key);
  // An unchanged state keeps its first time; only a change writes a new one. Seen LOGGED_IN at
  // 10:00:00 and again at 10:00:01, a session stays "since 10:00:00".
  if (it == since_.end() || it->second.state != state) since_[key] = Since{state, at};
}

void Monitor::noteStates(const MonitorSample& s) {
  for (const std::string& id : sessions_) {
    // Silence counts from the last bytes received.
    if (s.silent(id)) {
      // Silence is noticed late, so the sample's time would be wrong: with the last bytes at
      // 12:00:00 and the first silent sample at 12:00:37, the entry says 12:00:00.
      noteState(id, "SILENT", s.countersOf(id).LastReceived);
    } else {
      noteState(id, s.statusOf(id), s.at);
    }
  }
  noteState("NATS", natsState(s), s.at);
  noteState("stream", streamState(s), s.at);
}

void Monitor::sampleHistory() {
  // Skips the cache, so each point holds fresh counts, and runs before mu_ is taken because it
  // locks bridgeMu_.
  const MonitorSample s = takeSample();
  HistoryPoint p = pointOf(s);
  fix::MutexLock lock(&mu_);
  noteStates(s);
  // One more point than kHistoryPoints is kept because the history is drawn from differences: 601
  // points give 600 intervals.
  history_.push_back(std::move(p));
  while (history_.size() > kHistoryPoints + 1) history_.pop_front();
}

void Monitor::sampleLoop(std::stop_token stop) {
  // Guards nothing; the condition variable just needs a lock to wait with.
  std::mutex waitMu;
  std::condition_variable_any wake;
  auto next = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    sampleHistory();
    // Advances from the previous deadline, not from now, so the time a sample takes does not add
    // up as drift. After a slow sample the deadline may already have passed, and the next one
    // follows at once.
    next += kSampleEvery;
    std::unique_lock<std::mutex> lock(waitMu);
    // The predicate is constantly false, so a spurious wake-up goes back to waiting; only the
    // deadline or a stop request ends it.
    wake.wait_until(lock, stop, next, [] { return false; });
  }
}

std::string Monitor::overviewJSON() {
  const std::shared_ptr<const MonitorSample> s = recentSample();
  const HistoryPoint now = pointOf(*s);
  std::vector<HistoryPoint> past;
  {
    // Copied so that the JSON is built without mu_, which the sampler and other requests need.
    fix::MutexLock lock(&mu_);
    past.assign(history_.begin(), history_.end());
  }
  // The history point nearest to `seconds` before now (or the oldest).
  auto ago = [&](double seconds) -> const HistoryPoint& {
    // Walks from the newest point back to the first that is old enough. With now at 100.3 s and
    // points on whole seconds, ago(5) passes 96 (4.3 s) and returns 95 (5.3 s), so rates divide by
    // the real 5.3 s.
    for (auto it = past.rbegin(); it != past.rend(); ++it) {
      if (secondsBetween(it->at, now.at) >= seconds) return *it;
    }
    // A younger history gives a shorter window; an empty one gives `now` itself, so the time is 0
    // and the rates come out as 0. The result refers into `past` or `now`, so `past` must not
    // change from here on.
    return past.empty() ? now : past.front();
  };
  const HistoryPoint& recent = ago(5);
  const double recentSeconds = secondsBetween(recent.at, now.at);

  std::map<std::string, Since> since;
  {
    fix::MutexLock lock(&mu_);
    since = since_;
  }
  // Since when `key` has been in `state`; null when the sampler has not seen it so yet.
  auto sinceOf = [&](const std::string& key, const std::string& state) -> Json {
    const auto it = since.find(key);
    // The sampler may lag the request's sample by up to about a second; a time noted for the
    // previous state would be wrong for this one.
    if (it == since.end() || it->second.state != state) return nullptr;
    return unixMs(it->second.since);
  };

  Json j;
  j["nowMs"] = unixMs(s->at);
  j["version"] = std::string(buildVersion());
  j["startedMs"] =
      s->process.startTimeSeconds > 0 ? static_cast<int64_t>(s->process.startTimeSeconds * 1e3) : unixMs(startedAt_);
  j["streams"] = options_.streams;
  j["silentAfterMs"] = (options_.heartbeatInterval + options_.silenceMargin).count();
  const Health h = healthOf(*s);
  j["health"] = {{"ok", h.ok}, {"text", h.text}};

  Json sessions = Json::array();
  for (size_t i = 0; i < sessions_.size(); ++i) {
    const std::string& id = sessions_[i];
    const auto it = s->status.find(id);
    // A session the gateway does not report still gets its row, with only the ID filled in and the
    // status "UNKNOWN" below.
    const fix::SessionInfo info = it == s->status.end() ? fix::SessionInfo{.ID = id} : it->second;
    const fix::SessionCounters& c = s->countersOf(id);
    uint64_t disconnects = 0;
    Json causes = Json::object();
    for (size_t k = 0; k < fix::kDisconnectCauses; ++k) {
      disconnects += c.Disconnects[k];
      // The total counts every cause, while the object lists only those that have occurred.
      if (c.Disconnects[k] > 0)
        causes[fix::disconnectCauseName(static_cast<fix::DisconnectCause>(k))] = c.Disconnects[k];
    }
    auto rate = [&](const std::vector<uint64_t>& was, const std::vector<uint64_t>& is) {
      return i < was.size() && i < is.size() ? perSecond(was[i], is[i], recentSeconds) : 0.0;
    };
    const bool silent = s->silent(id);
    const std::string status = info.Status.empty() ? "UNKNOWN" : info.Status;
    sessions.push_back({
        {"id", id},
        {"name", info.Name},
        {"status", status},
        {"silent", silent},
        {"silenceMs", static_cast<int64_t>(s->silenceOf(id) * 1e3)},
        {"heartbeatIntervalMs", options_.heartbeatInterval.count()},
        {"sinceMs", sinceOf(id, silent ? "SILENT" : status)},
        {"outSeqNum", info.OutSeqNum},
        {"inSeqNum", info.InSeqNum},
        {"lastHeartbeatMs", fix::isZero(info.LastHeartbeat) ? 0 : fix::unixMillis(info.LastHeartbeat)},
        {"lastReceivedMs", fix::isZero(c.LastReceived) ? 0 : fix::unixMillis(c.LastReceived)},
        {"host", info.Host},
        {"port", info.Port},
        {"received", now.received[i]},
        {"sent", now.sent[i]},
        {"marketData", now.sessionMarketData[i]},
        {"inRate", rate(recent.received, now.received)},
        {"outRate", rate(recent.sent, now.sent)},
        {"marketDataRate", rate(recent.sessionMarketData, now.sessionMarketData)},
        {"logons", c.Logons},
        {"disconnects", disconnects},
        {"disconnectCauses", causes},
        {"gaps", c.GapsDetected},
        {"resendRequestsAnswered", c.ResendRequestsAnswered},
        {"resent", c.MessagesResent},
        {"gapFilled", c.MessagesGapFilled},
        {"reconnects", c.ReconnectAttempts},
    });
    // Without showAccount the key is left out altogether, not sent empty.
    if (options_.showAccount) sessions.back()["tradingAccount"] = info.TradingAccount;
  }
  j["sessions"] = std::move(sessions);

  Json symbols = Json::array();
  // A symbol with no quote or reject yet has null for that time, where a session's missing times
  // are 0.
  for (const SymbolState& y : s->symbols) {
    symbols.push_back({
        {"session", y.session},
        {"symbol", y.symbol},
        {"mdReqID", y.mdReqID},
        {"subscribeError", y.subscribeError},
        {"quotes", y.quotes},
        {"bid", y.bid},
        {"ask", y.ask},
        {"lastQuoteMs", fix::isZero(y.lastQuote) ? Json(nullptr) : Json(fix::unixMillis(y.lastQuote))},
        {"rejectText", y.rejectText},
        {"lastRejectMs", fix::isZero(y.lastReject) ? Json(nullptr) : Json(fix::unixMillis(y.lastReject))},
    });
  }
  j["symbols"] = std::move(symbols);

  Json queues = Json::array();
  for (size_t q = 0; q < s->counters.Queues.size(); ++q) {
    const fix::QueueCounters& qc = s->counters.Queues[q];
    const double pushRate =
        q < recent.queuePushed.size() ? perSecond(recent.queuePushed[q], qc.Pushed, recentSeconds) : 0.0;
    queues.push_back({{"name", qc.Name},
                      {"depth", qc.Depth},
                      {"capacity", qc.Capacity},
                      {"pushed", qc.Pushed},
                      {"dropped", qc.Dropped},
                      {"pushRate", pushRate}});
  }
  j["queues"] = std::move(queues);

  // With no bridge lent these figures are just those of a new MonitorSample; "haveBridge" tells
  // the two cases apart.
  const BridgeFigures& b = s->bridge;
  const HistoryPoint& minuteAgo = ago(60);
  // The histograms accumulate, so the difference from the older snapshot leaves only the last
  // minute's observations, or fewer while the history is shorter than that.
  const HistogramSnapshot minute = s->latency.since(minuteAgo.latency);
  const HistogramSnapshot durableMinute = s->durableLatency.since(minuteAgo.durableLatency);
  j["jetstream"] = {
      {"haveBridge", s->haveBridge},
      {"connected", b.natsConnected},
      {"recovering", b.recovering},
      {"natsState", natsState(*s)},
      {"natsSinceMs", sinceOf("NATS", natsState(*s))},
      {"streamState", streamState(*s)},
      {"streamSinceMs", sinceOf("stream", streamState(*s))},
      {"maxPending", options_.maxPending},
      {"records", b.records},
      {"published", b.publisher.published},
      {"acknowledged", b.publisher.acknowledged},
      {"pending", b.pending},
      {"resent", b.publisher.resent},
      {"refusals", b.publisher.refusals},
      {"dropped", b.publisher.dropped},
      {"duplicates", b.publisher.duplicates},
      {"recoveries", b.publisher.recoveries},
      {"durablePending", b.pendingDurable},
      {"durableAcknowledged", b.acknowledged},
      {"storedAtStart", b.storedAtStart},
      {"alreadyStored", b.alreadyStored},
      {"blockedMs", b.blockedFor.count()},
      {"blockedMsgID", b.blockedMsgID},
      {"resentSkipped", b.resentSkipped},
      {"latencyCount", minute.count},
      {"latencyMeanMs",
       minute.count > 0 ? Json(minute.sumSeconds() / static_cast<double>(minute.count) * 1e3) : Json(nullptr)},
      {"latencyP50Ms", latencyMs(minute, 0.5)},
      {"latencyP99Ms", latencyMs(minute, 0.99)},
      {"durableLatencyCount", durableMinute.count},
      {"durableLatencyP50Ms", latencyMs(durableMinute, 0.5)},
      {"durableLatencyP99Ms", latencyMs(durableMinute, 0.99)},
  };

  // One point per history interval: the quote rate and the latency of the
  // acknowledgements within it.
  Json t = Json::array(), rate = Json::array(), p50 = Json::array(), p99 = Json::array(), d99 = Json::array();
  // Starts at 1 because each entry compares a point with the one before it; fewer than two points
  // leave the arrays empty. Each turn adds one entry to all five, so equal indexes mean the same
  // interval.
  for (size_t k = 1; k < past.size(); ++k) {
    const HistoryPoint& a = past[k - 1];
    const HistoryPoint& z = past[k];
    const HistogramSnapshot window = z.latency.since(a.latency);
    t.push_back(unixMs(z.at));
    rate.push_back(perSecond(a.quotes, z.quotes, secondsBetween(a.at, z.at)));
    p50.push_back(latencyMs(window, 0.5));
    p99.push_back(latencyMs(window, 0.99));
    d99.push_back(latencyMs(z.durableLatency.since(a.durableLatency), 0.99));
  }
  j["history"] = {
      {"t", t}, {"quoteRate", rate}, {"latencyP50Ms", p50}, {"latencyP99Ms", p99}, {"durableLatencyP99Ms", d99}};
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::unique_ptr<Monitor> startMonitor(fix::FIXGateway& gateway, const BridgeConfig& config, const HttpSettings& http,
                                      const fix::Timings& timings, const std::optional<ListenAddress>& address) {
  if (!address) {
    fix::logLine("[BRIDGE] No HTTP endpoints (FIX_BRIDGE_HTTP_ADDR is empty)");
    return nullptr;
  }
  // `limits` is not set here, so the server runs with the HttpLimits defaults.
  Monitor::Options o;
  for (const SessionPlan& plan : config.sessions) o.sessions.push_back(plan.id);
  o.heartbeatInterval = timings.heartbeatInterval;
  o.silenceMargin = timings.livenessMargin;
  o.showAccount = http.showAccount;
  o.maxPending = config.maxPending;
  o.streams = {config.durable.name, config.quotes.name};
  o.security.token = http.token;
  o.security.tlsCertificate = http.tlsCertificate;
  o.security.tlsKey = http.tlsKey;
  auto monitor = std::make_unique<Monitor>(gateway, std::move(o));
  if (fix::Error e = monitor->serve(*address); !e.ok()) {
    fix::logf(
        "[BRIDGE] Cannot serve HTTP: {}; going on without /metrics, /status, /livez, /readyz, /healthz and the status "
        "page",
        e);
    // The unique_ptr destroys the monitor on the way out; callers must accept a null result, as
    // BridgeScope does.
    return nullptr;
  }
  ListenAddress bound = *address;
  // Logs the port really bound, which differs from the configured one when that is 0 and the
  // system picks.
  bound.port = monitor->port();
  fix::logf("[BRIDGE] Serving /metrics, /status, /livez, /readyz, /healthz and the status page on {}://{}/{}",
            http.tlsCertificate.empty() ? "http" : "https", bound.text(),
            http.token.empty() ? "" : " (a token guards all but /livez, /readyz and /healthz)");
  return monitor;
}

}  // namespace fixbridge
