// Monitor: the bridge's operator endpoints, served over HTTP (http_server.h)
// on FIX_BRIDGE_HTTP_ADDR:
//   /metrics        the Prometheus text exposition (monitor_sample.h lists the metrics)
//   /status         the gateway's status snapshot as JSON (fix/status_json.h), every session
//   /healthz        200 while every bridged session is LOGGED_IN and NATS is connected,
//                   503 otherwise; the body says which ("ok: ..." / "unhealthy: ...")
//   /               the status page (status_page.h), which reads /api/overview every 2 s
//   /api/overview   what the page shows, as JSON: the bridged sessions (state, numbers,
//                   counts, message rates over the last 5 s), the queues, the JetStream
//                   figures (delivery latency over the last minute), and the last ten
//                   minutes' quote rate (MarketData records made a second) and delivery
//                   latency, one point a second
// None of them shows a credential or a proxy setting: the status snapshot carries
// none, and the page shows only what the snapshot and the counts hold.
//
// Sampling: a sample (monitor_sample.h) reads GetCounters() and
// GetDetailedStatus() of the gateway and the bridge's figures. A request
// reuses a sample younger than 100 ms, so however many requests arrive the
// gateway is asked at most ten times a second; a sampler thread takes one a
// second for the history (ten minutes kept).
//
// The bridge comes and goes: the server starts before NATS is reached (the
// health check then says so), BridgeScope lends it the bridge while the
// bridge lives.
//
// Threads: the HTTP server's workers answer requests; the sampler thread
// ("monitor") adds to the history. Locks (leaves, never two at once):
// bridgeMu_ guards the bridge pointer and is held while the bridge is read
// (so the bridge cannot go while a sample reads it); mu_ guards the cached
// sample and the history.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/monitor/http_server.h"
#include "bridge/monitor/monitor_sample.h"
#include "bridge/pump/bridge.h"
#include "fix/gateway.h"
#include "fix/support/sync.h"

namespace fixbridge {

class Monitor {
 public:
  static constexpr std::chrono::milliseconds kReuseSampleFor{100};
  static constexpr std::chrono::seconds kSampleEvery{1};
  static constexpr size_t kHistoryPoints = 600;

  // `sessions`: the bridged sessions, in configured order.
  Monitor(fix::FIXGateway& gateway, std::vector<std::string> sessions, HttpLimits limits = {});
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
  };

  MonitorSample takeSample() EXCLUDES(bridgeMu_);
  // A sample no older than kReuseSampleFor.
  std::shared_ptr<const MonitorSample> recentSample() EXCLUDES(mu_, bridgeMu_);
  HistoryPoint pointOf(const MonitorSample& s) const;
  void sampleLoop(std::stop_token stop);

  fix::FIXGateway& gw_;
  const std::vector<std::string> sessions_;
  HttpServer http_;

  fix::Mutex bridgeMu_;
  Bridge* bridge_ GUARDED_BY(bridgeMu_) = nullptr;

  fix::Mutex mu_;
  std::shared_ptr<const MonitorSample> cached_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point cachedAt_ GUARDED_BY(mu_){};
  std::deque<HistoryPoint> history_ GUARDED_BY(mu_);

  std::jthread sampler_;
};

// The monitor of the bridge's program: nothing when `address` is empty (the
// server switched off); else serving on it, or nothing when it cannot be
// bound (the bridge goes on without it). Logs which.
std::unique_ptr<Monitor> startMonitor(fix::FIXGateway& gateway, const BridgeConfig& config,
                                      const std::optional<ListenAddress>& address);

}  // namespace fixbridge
