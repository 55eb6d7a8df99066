#include "bridge/pump/bridge.h"

#include <algorithm>
#include <limits>
#include <thread>
#include <type_traits>
#include <variant>

#include "fix/event_queue.h"
#include "fix/logger.h"

namespace fixbridge {

namespace {
// Records taken in one go before the pump looks at its publisher again.
constexpr size_t kBatch = 512;
constexpr size_t kUnlimited = std::numeric_limits<size_t>::max();
constexpr int kLoadTries = 5;

// The kinds of durable record, for numbering the records of one message.
enum DurableKind { kExec, kPosition, kTrade, kOrderStatus };

// When the gateway made the record.
std::chrono::system_clock::time_point arrivalOf(const fix::ExecutionReport& r) { return r.Timestamp; }
std::chrono::system_clock::time_point arrivalOf(const fix::Position& r) { return r.Timestamp; }
std::chrono::system_clock::time_point arrivalOf(const fix::OrderStatus& r) { return r.Timestamp; }
std::chrono::system_clock::time_point arrivalOf(const fix::TradeCapture& r) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(r.TimestampMs));
}
// A quote or a reject: the gateway's stamp where the record has one, else
// now, as the pump takes it.
template <typename Record>
std::chrono::system_clock::time_point arrivalOf(const Record& r) {
  if constexpr (requires { r.Timestamp; }) {
    if (!fix::isZero(r.Timestamp)) return r.Timestamp;
  }
  return std::chrono::system_clock::now();
}
}  // namespace

Bridge::Bridge(fix::FIXGateway& gateway, const BridgeConfig& config, std::unique_ptr<JetStreamPublisher> publisher)
    : gw_(gateway), config_(config), pub_(std::move(publisher)) {
  pub_->setOnStored([this](const Delivery& d) { acknowledge(d); });
}

Bridge::~Bridge() {
  if (pump_.joinable()) {
    pump_.request_stop();
    pump_.join();
  }
}

fix::Error Bridge::loadStored() {
  const auto status = gw_.GetDetailedStatus();
  std::map<std::string, std::pair<std::string, int64_t>> committed;  // session token -> (session ID, number)
  for (const SessionPlan& plan : config_.sessions) {
    const auto it = status.find(plan.id);
    committed[subjectToken(plan.id)] = {plan.id, it == status.end() ? 0 : it->second.InSeqNum};
  }
  // Execution reports have a subject of their own; the other durable kinds
  // are the only records with two tokens after the prefix besides rejects.
  std::map<std::string, size_t> found;
  for (const std::string& filter : {config_.subjectPrefix + ".exec", config_.subjectPrefix + ".*.*"}) {
    int tries = 1;
    fix::Result<std::vector<std::string>> ids = pub_->storedMsgIDs(filter);
    while (!ids && tries < kLoadTries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200 * tries++));
      ids = pub_->storedMsgIDs(filter);
    }
    if (!ids) return ids.error();
    for (const std::string& id : *ids) {
      const std::optional<DurableOrigin> origin = parseDurableMsgID(id);
      if (!origin) continue;
      const auto c = committed.find(origin->sessionToken);
      if (c == committed.end() || origin->msgSeqNum <= c->second.second) continue;
      if (storedIDs_.insert(id).second) ++found[c->second.first];
    }
  }
  counts_.storedAtStart = storedIDs_.size();
  for (const auto& [token, session] : committed) {
    const size_t n = found.contains(session.first) ? found.at(session.first) : 0;
    if (n == 0) continue;
    fix::logf(
        "[BRIDGE] Stream {} holds {} record(s) of {} above its committed MsgSeqNum {}: when the LP sends them again "
        "they are acknowledged, not stored twice",
        config_.stream, n, session.first, session.second);
  }
  return fix::Error();
}

void Bridge::start() {
  noteFigures();  // what the monitor shows until the pump's first pass
  pump_ = std::jthread([this](std::stop_token stop) { pump(stop); });
}

BridgeCounts Bridge::finish(Clock::time_point deadline) {
  finishBy_.store(deadline.time_since_epoch().count(), std::memory_order_relaxed);
  finish_.store(true, std::memory_order_release);
  if (pump_.joinable()) pump_.join();
  return counts_;
}

void Bridge::acknowledge(const Delivery& d) {
  if (fix::Error e = gw_.Acknowledge(d.sessionID, d.msgSeqNum); !e.ok()) {
    fix::logf("[BRIDGE] Cannot acknowledge MsgSeqNum {} of {}: {}", d.msgSeqNum, d.sessionID, e);
    return;
  }
  ++counts_.acknowledged;
  if (d.arrival.time_since_epoch().count() != 0) {
    const auto took =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now() - d.arrival);
    counts_.worstAck = std::max(counts_.worstAck, took);
  }
}

uint32_t Bridge::entryOf(const std::string& sessionID, int kind, int64_t msgSeqNum) {
  EntryCount& c = entries_[{sessionID, kind}];
  if (c.msgSeqNum != msgSeqNum) {
    c.msgSeqNum = msgSeqNum;
    c.next = 0;
  }
  return c.next++;
}

template <typename Record>
void Bridge::forwardDurable(const Record& r, int kind) {
  Delivery d{r.SessionID, r.MsgSeqNum, durableMsgID(r, entryOf(r.SessionID, kind, r.MsgSeqNum)), arrivalOf(r)};
  if (!storedIDs_.empty() && storedIDs_.erase(d.msgID) > 0) {
    ++counts_.alreadyStored;
    acknowledge(d);
    return;
  }
  OutboundMessage m = toMessage(config_.subjectPrefix, r);
  pub_->publishDurable(std::move(m.subject), std::move(m.body), std::move(d), r.PossDupFlag);
}

template <typename Record>
void Bridge::forward(const Record& r) {
  ++counts_.records;
  if constexpr (std::is_same_v<Record, fix::ExecutionReport>) {
    forwardDurable(r, kExec);
  } else if constexpr (std::is_same_v<Record, fix::Position>) {
    forwardDurable(r, kPosition);
  } else if constexpr (std::is_same_v<Record, fix::TradeCapture>) {
    forwardDurable(r, kTrade);
  } else if constexpr (std::is_same_v<Record, fix::OrderStatus>) {
    forwardDurable(r, kOrderStatus);
  } else {
    if constexpr (std::is_same_v<Record, fix::MarketData>) symbols_.quote(r);
    if constexpr (std::is_same_v<Record, fix::MarketDataReject>) symbols_.reject(r);
    if (r.PossDupFlag) {
      ++counts_.resentSkipped;
      return;
    }
    OutboundMessage m = toMessage(config_.subjectPrefix, r);
    pub_->publish(std::move(m.subject), std::move(m.body), arrivalOf(r));
  }
}

size_t Bridge::takeAvailable(size_t limit) {
  size_t n = 0;
  auto from = [&](auto& queue) {
    while (n < limit) {
      auto r = queue.tryPop();
      if (!r) return;
      forward(*r);
      ++n;
    }
  };
  from(gw_.GetExecutionReports());
  from(gw_.GetTrades());
  from(gw_.GetPositions());
  from(gw_.GetMarketDataRejects());
  from(gw_.GetOrderStatuses());
  from(gw_.GetMarketData());
  return n;
}

bool Bridge::takeOne(Clock::time_point until) {
  auto got = fix::waitAny(until, gw_.GetExecutionReports(), gw_.GetTrades(), gw_.GetPositions(),
                          gw_.GetMarketDataRejects(), gw_.GetOrderStatuses(), gw_.GetMarketData());
  if (got.index() == 0) return false;
  std::visit(
      [this](const auto& r) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(r)>, std::monostate>) forward(r);
      },
      got);
  return true;
}

bool Bridge::queuesEmpty() {
  return gw_.GetExecutionReports().size() == 0 && gw_.GetTrades().size() == 0 && gw_.GetPositions().size() == 0 &&
         gw_.GetMarketDataRejects().size() == 0 && gw_.GetOrderStatuses().size() == 0 &&
         gw_.GetMarketData().size() == 0;
}

bool Bridge::waitQueuesQuiet(std::chrono::milliseconds quiet, Clock::time_point deadline) {
  Clock::time_point emptySince = Clock::now();
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (!queuesEmpty()) emptySince = now;
    if (now - emptySince >= quiet) return true;
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Bridge::publishStatusIfFresh() {
  std::optional<OutboundMessage> m;
  {
    fix::MutexLock lock(&mu_);
    m.swap(status_);
  }
  if (!m) return;
  pub_->publish(std::move(m->subject), std::move(m->body));
  ++counts_.statuses;
}

void Bridge::pump(std::stop_token stop) {
  while (!finish_.load(std::memory_order_acquire) && !stop.stop_requested()) {
    pub_->poll();
    noteFigures();
    const bool drain = drain_.load(std::memory_order_acquire);
    if (drain || pub_->hasRoom()) {
      publishStatusIfFresh();
      const size_t room = drain ? kUnlimited : config_.maxPending - std::min(config_.maxPending, pub_->pending());
      if (takeAvailable(std::min(room, kBatch)) == 0) takeOne(Clock::now() + kWatchEvery);
    } else {
      pub_->waitForAcks(Clock::now() + kWatchEvery);
    }
  }
  if (!finish_.load(std::memory_order_acquire)) return;
  // The gateway's tasks have ended: what is in the queues now is all there is.
  while (takeAvailable(kUnlimited) > 0) {
  }
  publishStatusIfFresh();
  const Clock::time_point deadline{Clock::duration(finishBy_.load(std::memory_order_relaxed))};
  pub_->flush(deadline);
  counts_.publisher = pub_->stats();
  counts_.unacknowledged = pub_->pending();
  counts_.leftDurable = pub_->pendingDeliveries();
  noteFigures();
}

void Bridge::noteFigures() {
  BridgeFigures f;
  static_cast<RecordTally&>(f) = counts_;
  f.publisher = pub_->stats();
  f.pending = pub_->pending();
  f.pendingDurable = pub_->pendingDurable();
  if (const std::optional<Clock::time_point> since = pub_->blockedSince()) {
    f.blockedFor = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *since);
    if (const Delivery* d = pub_->firstPendingDelivery()) f.blockedMsgID = d->msgID;
  }
  f.natsConnected = pub_->natsConnected();
  f.recovering = pub_->recovering();
  fix::MutexLock lock(&mu_);
  figures_ = std::move(f);
}

BridgeFigures Bridge::figures() {
  fix::MutexLock lock(&mu_);
  return figures_;
}

}  // namespace fixbridge
