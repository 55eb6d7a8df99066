#include "run_once.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nats/nats.h>

#include "bench_results.h"
#include "bench_support.h"
#include "bridge/publish/publisher.h"
#include "bridge/pump/bridge.h"
#include "fix/logger.h"
#include "fix/session/engine.h"

namespace fixbench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The bridge's two streams: the quotes go to the second.
constexpr std::string_view kDurableStream = "BENCH";
constexpr std::string_view kStream = "BENCH_QUOTES";
constexpr std::string_view kPrefix = "fix";
// After the gateway has handled the last message, this long without a quote
// means the end marker was dropped and nothing more is coming.
constexpr auto kQuietEnd = 1s;

// ---- Consumers -------------------------------------------------------------------

// Collects quotes until the end marker, or until the source's last message
// has been handled and nothing has come for kQuietEnd.
class Collector {
 public:
  explicit Collector(std::function<bool()> allHandled) : allHandled_(std::move(allHandled)) {}
  // One quote with its MDReqID; true when it was the end marker.
  bool take(std::string_view symbol, std::string_view mdReqID) {
    lastAt_ = Clock::now();
    if (symbol == kEndSymbol) {
      endAt_ = lastAt_;
      return true;
    }
    ++quotes_;
    if (const int64_t sent = stampMicros(mdReqID); sent >= 0) latencies_.push_back(nowMicros() - sent);
    return false;
  }
  // Nothing arrived this time; true when the run is over.
  bool idle() {
    if (!allHandled_()) return false;
    if (!quietSince_) quietSince_ = Clock::now();
    if (Clock::now() - *quietSince_ < kQuietEnd) return false;
    endAt_ = lastAt_;
    return true;
  }
  Clock::time_point endAt() const { return endAt_; }
  size_t quotes() const { return quotes_; }
  std::vector<int64_t>& latencies() { return latencies_; }

 private:
  std::function<bool()> allHandled_;
  std::optional<Clock::time_point> quietSince_;
  Clock::time_point lastAt_{}, endAt_{};
  size_t quotes_ = 0;
  std::vector<int64_t> latencies_;
};

// The value of "key":"..." in a JSON text (no escapes in the values read here).
std::string_view jsonString(std::string_view body, std::string_view key) {
  const std::string needle = fmt::format("\"{}\":\"", key);
  const size_t at = body.find(needle);
  if (at == std::string_view::npos) return {};
  const size_t start = at + needle.size();
  const size_t end = body.find('"', start);
  return end == std::string_view::npos ? std::string_view() : body.substr(start, end - start);
}

}  // namespace

// ---- One run -----------------------------------------------------------------------

Result runOnce(FloodPlan& plan, const std::string& dir, const std::string* natsURL, double pacedRate) {
  Result r;
  fs::create_directories(dir + "/store");
  const int logFd = openLog(dir + "/gateway.log");
  const int prevFd = fix::setLogFd(logFd);

  FloodSource src(plan);
  src.setRate(pacedRate);
  src.start(FloodSource::Mode::kFix);

  const fix::SessionConfig cfg = benchSession(src.port());
  // Bridged, the gateway runs as fix_bridge runs it: acknowledged delivery on.
  fix::GatewayOptions gatewayOptions;
  gatewayOptions.acknowledgedDelivery = natsURL != nullptr;
  auto gw = std::make_unique<fix::GatewayEngine>(dir + "/store", std::vector<fix::SessionConfig>{cfg}, gatewayOptions);
  std::shared_ptr<fix::LPSession> session = gw->findSession(kSessionID);
  gw->loadSequenceNumbers(*session);
  const int64_t lastSeq = plan.lastSeqNum();
  Collector collector([&] { return session->InSeqNum.load() >= lastSeq; });

  // The bridge and a JetStream consumer, or a consumer of the gateway's queue.
  std::unique_ptr<fixbridge::Bridge> bridge;
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  natsSubscription* sub = nullptr;
  std::unique_ptr<StepThread> consumer;
  auto cleanUp = [&] {
    if (consumer) consumer->stop();
    if (bridge) {
      gw->Disconnect(std::string(kSessionID)).IgnoreError();
      bridge->drainAll();
      gw->Shutdown();
      bridge->finish(Clock::now() + 10s);
      bridge.reset();
    }
    if (sub != nullptr) natsSubscription_Destroy(sub);
    if (js != nullptr) jsCtx_Destroy(js);
    if (nc != nullptr) natsConnection_Destroy(nc);
    gw->Disconnect(std::string(kSessionID)).IgnoreError();
    gw.reset();
    src.requestStop();
    src.join();
    fix::setLogFd(prevFd);
    ::close(logFd);
  };
  auto fail = [&](std::string why) {
    cleanUp();
    r.error = std::move(why);
    return r;
  };

  const bool bridged = natsURL != nullptr;
  const bool flood = pacedRate <= 0;
  if (bridged) {
    if (natsConnection_ConnectTo(&nc, natsURL->c_str()) != NATS_OK ||
        natsConnection_JetStream(&js, nc, nullptr) != NATS_OK) {
      return fail("cannot connect to nats-server");
    }
    // Fresh streams per run.
    (void)js_DeleteStream(js, std::string(kDurableStream).c_str(), nullptr, nullptr);
    (void)js_DeleteStream(js, std::string(kStream).c_str(), nullptr, nullptr);
    fixbridge::BridgeConfig bc;
    bc.natsURL = *natsURL;
    bc.durable.name = std::string(kDurableStream);
    bc.quotes.name = std::string(kStream);
    bc.quotes.maxAgeSeconds = 0;
    bc.quotes.maxBytes = 0;
    bc.subjectPrefix = std::string(kPrefix);
    bc.sessions = {fixbridge::SessionPlan{std::string(kSessionID), {}}};
    const fixbridge::PublisherOptions durableOptions = fixbridge::durableStreamOptions(bc);
    auto connection = std::make_shared<fixbridge::NatsConnection>();
    if (fix::Error e = connection->connect(durableOptions, [] { return false; }); !e.ok()) {
      return fail(std::string(e.message()));
    }
    auto durable = fixbridge::JetStreamPublisher::Open(connection, durableOptions, [] { return false; });
    if (!durable || !*durable) return fail(durable ? "stopped" : std::string(durable.error().message()));
    auto quotes =
        fixbridge::JetStreamPublisher::Open(connection, fixbridge::quoteStreamOptions(bc), [] { return false; });
    if (!quotes || !*quotes) return fail(quotes ? "stopped" : std::string(quotes.error().message()));
    bridge = std::make_unique<fixbridge::Bridge>(*gw, bc, std::move(*durable), std::move(*quotes));
    bridge->start();
  }
  if (bridged && !flood) {
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Ordered = true;
    const std::string streamName(kStream);
    so.Stream = streamName.c_str();
    const std::string subject = fmt::format("{}.{}.md.*", kPrefix, kSessionID);
    if (js_SubscribeSync(&sub, js, subject.c_str(), nullptr, &so, nullptr) != NATS_OK) {
      return fail("cannot subscribe to the stream");
    }
    (void)natsSubscription_SetPendingLimits(sub, -1, -1);
    consumer = std::make_unique<StepThread>([&] {
      natsMsg* m = nullptr;
      if (natsSubscription_NextMsg(&m, sub, 20) != NATS_OK) return collector.idle();
      const std::string_view body(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
      const bool end = collector.take(jsonString(body, "symbol"), jsonString(body, "mdReqID"));
      natsMsg_Destroy(m);
      return end;
    });
  } else if (!bridged) {
    consumer = std::make_unique<StepThread>([&] {
      std::optional<fix::MarketData> md = gw->GetMarketData().popFor(20ms);
      if (!md) return collector.idle();
      return collector.take(md->Symbol, md->MDReqID);
    });
  }

  if (std::string why = logOnAndSubscribe(*gw); !why.empty()) return fail(std::move(why));
  const auto runBy = Clock::now() + std::chrono::seconds(60 + plan.messages() / 5'000);
  // The flood into JetStream: no consumer takes CPU from the path measured;
  // the end marker's arrival in the stream is watched for instead.
  std::optional<Clock::time_point> storedEnd;
  bool endStored = false;
  uint64_t storedMsgs = 0;
  Clock::time_point lastGrowth = Clock::now();
  Clock::time_point nextWatch = Clock::now();
  for (;;) {
    if (consumer ? consumer->wait(0s) : storedEnd.has_value()) break;
    if (Clock::now() > runBy) return fail("the quotes did not arrive in time");
    if (bridge && Clock::now() >= nextWatch) {
      bridge->watchSessions();  // status snapshots, as fix_bridge publishes them
      nextWatch = Clock::now() + fixbridge::Bridge::kWatchEvery;
    }
    if (!consumer) {
      natsMsg* end = nullptr;
      const std::string endSubject = fmt::format("{}.{}.md.{}", kPrefix, kSessionID, kEndSymbol);
      if (js_GetLastMsg(&end, js, std::string(kStream).c_str(), endSubject.c_str(), nullptr, nullptr) == NATS_OK) {
        natsMsg_Destroy(end);
        storedEnd = Clock::now();
        endStored = true;
        break;
      }
      jsStreamInfo* si = nullptr;
      if (js_GetStreamInfo(&si, js, std::string(kStream).c_str(), nullptr, nullptr) == NATS_OK) {
        if (si->State.Msgs != storedMsgs) {
          storedMsgs = si->State.Msgs;
          lastGrowth = Clock::now();
        }
        jsStreamInfo_Destroy(si);
      }
      if (session->InSeqNum.load() >= lastSeq && Clock::now() - lastGrowth >= kQuietEnd) {
        storedEnd = lastGrowth;  // the end marker was dropped by a full queue
        break;
      }
    }
    std::this_thread::sleep_for(consumer ? fixbridge::Bridge::kWatchEvery : 2ms);
  }
  if (consumer) consumer->stop();
  uint64_t floodQuotes = 0;
  if (!consumer) {
    // What the stream holds besides the quotes: the status snapshots and the end marker.
    bridge->drainAll();
    gw->Disconnect(std::string(kSessionID)).IgnoreError();
    gw->Shutdown();
    const fixbridge::BridgeCounts counts = bridge->finish(Clock::now() + 10s);
    bridge.reset();
    jsStreamInfo* si = nullptr;
    if (js_GetStreamInfo(&si, js, std::string(kStream).c_str(), nullptr, nullptr) == NATS_OK) {
      floodQuotes = si->State.Msgs - counts.statuses - (endStored ? 1 : 0);
      jsStreamInfo_Destroy(si);
    }
  }
  cleanUp();  // the source's thread has ended: its error can be read
  if (!src.error().empty()) {
    r.error = src.error();
    return r;
  }
  r.ok = true;
  r.quotes = consumer ? collector.quotes() : floodQuotes;
  if (flood) {
    const Clock::time_point endAt = consumer ? collector.endAt() : *storedEnd;
    r.perSec = static_cast<double>(r.quotes) / secondsSince(src.floodStart(), endAt);
  }
  std::vector<int64_t>& lat = collector.latencies();
  r.p50 = quantile(lat, 0.50);
  r.p99 = quantile(lat, 0.99);
  r.max = lat.empty() ? 0 : static_cast<double>(*std::max_element(lat.begin(), lat.end()));
  r.curve = percentileCurve(lat);
  return r;
}

}  // namespace fixbench
