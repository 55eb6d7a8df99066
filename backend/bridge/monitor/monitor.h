// Monitor: the bridge's operator endpoints, served over HTTP (http_server.h)
// on FIX_BRIDGE_HTTP_ADDR:
//   /livez          the probe of a process that works: 200 "ok: ..." while the server
//                   answers and the gateway's counters can be read; no token needed
//   /readyz         the probe of a bridge that does its work: 200 while every bridged
//                   session is LOGGED_IN and not silent, NATS is connected and no
//                   refused durable record holds up the stream, 503 otherwise; the
//                   body says which ("ok: ..." / "unhealthy: ..."); no token needed
//   /healthz        the same verdict as /readyz (kept for the probes built on it)
//   /metrics        the Prometheus text exposition (monitor_sample.h lists the metrics)
//   /status         the gateway's status snapshot as JSON (fix/status_json.h) of the
//                   bridged sessions, without "tradingAccount" unless showAccount
//   /               the status page (status_page.h), which reads /api/overview every 2 s
//   /api/overview   what the page shows, as JSON: the build, the process's start, the
//                   stream, the bridged sessions (state and since when, silence,
//                   numbers, counts, disconnect causes, message rates over the last
//                   5 s), the symbols (symbol_board.h), the queues, the JetStream
//                   figures (delivery latency over the last minute), and the last ten
//                   minutes' quote rate (MarketData records made a second, on every
//                   session) and delivery latency, one point a second
// With a token (HttpSecurity) every endpoint but the three probes needs it. None of
// them shows a credential or a proxy setting: the status snapshot carries none, and
// the page shows only what the snapshot and the counts hold.
//
// Sampling: a sample (monitor_sample.h) reads GetCounters() and
// GetDetailedStatus() of the gateway and the bridge's figures. A request
// reuses a sample younger than 100 ms, so however many requests arrive the
// gateway is asked at most ten times a second; a sampler thread takes one a
// second for the history (ten minutes kept) and notes since when each
// session (and NATS) has been in its state.
//
// The bridge comes and goes: the server starts before NATS is reached (the
// health check then says so), BridgeScope lends it the bridge while the
// bridge lives.
//
// Threads: the HTTP server's threads answer requests; the sampler thread
// ("monitor") adds to the history. Locks (leaves, never two at once):
// bridgeMu_ guards the bridge pointer and is held while the bridge is read
// (so the bridge cannot go while a sample reads it); mu_ guards the cached
// sample, the history and the states' since times.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/config/http_settings.h"
#include "bridge/monitor/http_server.h"
#include "bridge/monitor/monitor_sample.h"
#include "bridge/pump/bridge.h"
#include "fix/gateway.h"
#include "fix/support/sync.h"
#include "fix/timings.h"

namespace fixbridge {

class Monitor {
 public:
  static constexpr std::chrono::milliseconds kReuseSampleFor{100};
  static constexpr std::chrono::seconds kSampleEvery{1};
  static constexpr size_t kHistoryPoints = 600;

  struct Options {
    std::vector<std::string> sessions;  // the bridged sessions, in configured order
    std::chrono::milliseconds heartbeatInterval{30'000};
    std::chrono::milliseconds silenceMargin{6'000};
    bool showAccount = false;
    size_t maxPending = 0;
    std::vector<std::string> streams;  // the JetStream streams written to
    HttpLimits limits;
    HttpSecurity security;
  };
  Monitor(fix::FIXGateway& gateway, Options options);
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Binds and starts serving and sampling. Error: the address cannot be bound.
  fix::Error serve(const ListenAddress& address);
  int port() const { return http_.port(); }
  // Stops serving and sampling; the destructor runs it.
  void stop();

  // Lends `bridge` to the endpoints for the scope's lifetime.
  class BridgeScope {
   public:
    BridgeScope(Monitor* monitor, Bridge& bridge) : monitor_(monitor) {
      if (monitor_ != nullptr) monitor_->setBridge(&bridge);
    }
    ~BridgeScope() {
      if (monitor_ != nullptr) monitor_->setBridge(nullptr);
    }
    BridgeScope(const BridgeScope&) = delete;
    BridgeScope& operator=(const BridgeScope&) = delete;

   private:
    Monitor* const monitor_;
  };
  void setBridge(Bridge* bridge) EXCLUDES(bridgeMu_);

  // The endpoints' bodies.
  std::string metricsText() EXCLUDES(mu_, bridgeMu_);
  std::string statusJSON();
  Health health() EXCLUDES(mu_, bridgeMu_);
  Health liveness();
  std::string overviewJSON() EXCLUDES(mu_, bridgeMu_);
  // Adds one history point now (the sampler thread's step; tests call it).
  void sampleHistory() EXCLUDES(mu_, bridgeMu_);

 private:
  struct HistoryPoint {
    std::chrono::system_clock::time_point at;
    uint64_t quotes = 0;                      // MarketData records made (queued or dropped)
    std::vector<uint64_t> received;           // per bridged session, every kind
    std::vector<uint64_t> sent;               // per bridged session
    std::vector<uint64_t> sessionMarketData;  // per bridged session: market-data messages received
    std::vector<uint64_t> queuePushed;        // per queue
    HistogramSnapshot latency;
    HistogramSnapshot durableLatency;
  };
  // Since when a thing has been in its state.
  struct Since {
    std::string state;
    std::chrono::system_clock::time_point since;
  };

  MonitorSample takeSample() EXCLUDES(bridgeMu_);
  // A sample no older than kReuseSampleFor.
  std::shared_ptr<const MonitorSample> recentSample() EXCLUDES(mu_, bridgeMu_);
  HistoryPoint pointOf(const MonitorSample& s) const;
  void sampleLoop(std::stop_token stop);
  // Notes the states of `s` (sessions, NATS), keeping the since times of
  // those unchanged.
  void noteStates(const MonitorSample& s) REQUIRES(mu_);
  void noteState(const std::string& key, const std::string& state, std::chrono::system_clock::time_point at)
      REQUIRES(mu_);

  fix::FIXGateway& gw_;
  const Options options_;
  const std::vector<std::string>& sessions_ = options_.sessions;
  const std::chrono::system_clock::time_point startedAt_ = std::chrono::system_clock::now();
  HttpServer http_;

  fix::Mutex bridgeMu_;
  Bridge* bridge_ GUARDED_BY(bridgeMu_) = nullptr;

  fix::Mutex mu_;
  std::shared_ptr<const MonitorSample> cached_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point cachedAt_ GUARDED_BY(mu_){};
  std::deque<HistoryPoint> history_ GUARDED_BY(mu_);
  std::map<std::string, Since> since_ GUARDED_BY(mu_);  // session ID (or "NATS") -> its state

  std::jthread sampler_;
};

// The monitor of the bridge's program: nothing when `address` is empty (the
// server switched off); else serving on it, or nothing when it cannot be
// bound (the bridge goes on without it). Logs which (never the token).
std::unique_ptr<Monitor> startMonitor(fix::FIXGateway& gateway, const BridgeConfig& config, const HttpSettings& http,
                                      const fix::Timings& timings, const std::optional<ListenAddress>& address);

}  // namespace fixbridge
