/*
 * Moves records from the gateway's queues to the publisher on one thread, while another thread
 * watches session states and subscribes symbols. The pump loop polls the publisher, copies its
 * figures, and then either takes records or waits for acknowledgements, with each wait kept short
 * so that flags are noticed. Status snapshots cross between the threads through a single slot
 * under a mutex, where a newer one replaces one not yet published. Finishing sets a deadline and a
 * flag, then joins the pump, which empties the queues and flushes before it ends.
 */
#include "bridge.h"

#include <algorithm>
#include <limits>
#include <variant>

#include "fix/event_queue.h"
#include "fix/logger.h"

namespace fixbridge {

namespace {
// Records taken in one go before the pump looks at its publisher again.
constexpr size_t kBatch = 512;
constexpr size_t kUnlimited = std::numeric_limits<size_t>::max();
}  // namespace

Bridge::Bridge(fix::FIXGateway& gateway, const BridgeConfig& config, std::unique_ptr<JetStreamPublisher> publisher)
    : gw_(gateway), config_(config), pub_(std::move(publisher)) {}

// Without a prior finish() this only stops the pump: records still queued are not taken and
// nothing is flushed. After finish() the thread is already joined and nothing is left to do.
Bridge::~Bridge() {
  if (pump_.joinable()) {
    pump_.request_stop();
    pump_.join();
  }
}

void Bridge::start() {
  pump_ = std::jthread([this](std::stop_token stop) { pump(stop); });
}

BridgeCounts Bridge::finish(Clock::time_point deadline) {
  // The deadline is stored before the flag's release store, so a pump that sees the flag with its
  // acquire load also sees the deadline. The join then makes counts_ readable here.
  finishBy_.store(deadline.time_since_epoch().count(), std::memory_order_relaxed);
  finish_.store(true, std::memory_order_release);
  if (pump_.joinable()) pump_.join();
  return counts_;
}

namespace {
// When a record arrived: the gateway's stamp where the record has one, else
// now, as the pump takes it.
template <typename Record>
std::chrono::system_clock::time_point arrivalOf(const Record& r) {
  // Decided at compile time, so record types without a Timestamp member still compile and use the
  // current time.
  if constexpr (requires { r.Timestamp; }) {
    if (!fix::isZero(r.Timestamp)) return r.Timestamp;
  }
  return std::chrono::system_clock::now();
}
}  // namespace

template <typename Record>
void Bridge::forward(const Record& r) {
  OutboundMessage m = toMessage(config_.subjectPrefix, r);
  pub_->publish(std::move(m.subject), std::move(m.body), arrivalOf(r));
  ++counts_.records;
}

// Empties one queue before going on to the next, with `limit` shared by all six. With a limit of
// 512 and 500 execution reports waiting, 12 records at most come from the later queues.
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
  // Index 0 is the empty alternative, which means the wait timed out.
  if (got.index() == 0) return false;
  std::visit(
      [this](const auto& r) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(r)>, std::monostate>) forward(r);
      },
      got);
  return true;
}

void Bridge::publishStatusIfFresh() {
  std::optional<OutboundMessage> m;
  {
    // Swapping leaves the slot empty, so a snapshot is published once, and the lock is released
    // before the publisher is called.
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
      // The inner min keeps the unsigned subtraction from wrapping: with maxPending 1000, 900
      // pending leaves room for 100, and 1005 pending leaves 0.
      const size_t room = drain ? kUnlimited : config_.maxPending - std::min(config_.maxPending, pub_->pending());
      if (takeAvailable(std::min(room, kBatch)) == 0) takeOne(Clock::now() + kWatchEvery);
    } else {
      pub_->waitForAcks(Clock::now() + kWatchEvery);
    }
  }
  // A stop request without finish() ends here, with no draining and no flush.
  if (!finish_.load(std::memory_order_acquire)) return;
  // The gateway's tasks have ended: what is in the queues now is all there is.
  while (takeAvailable(kUnlimited) > 0) {
  }
  publishStatusIfFresh();
  const Clock::time_point deadline{Clock::duration(finishBy_.load(std::memory_order_relaxed))};
  pub_->flush(deadline);
  counts_.publisher = pub_->stats();
  counts_.unacknowledged = pub_->pending();
  // Copied once more so that figures() shows the state after the flush.
  noteFigures();
}

void Bridge::noteFigures() {
  BridgeFigures f;
  f.records = counts_.records;
  f.statuses = counts_.statuses;
  f.publisher = pub_->stats();
  f.pending = pub_->pending();
  f.natsConnected = pub_->natsConnected();
  f.recovering = pub_->recovering();
  // The figures are gathered before locking, so the mutex is held only for the copy.
  fix::MutexLock lock(&mu_);
  figures_ = f;
}

BridgeFigures Bridge::figures() {
  fix::MutexLock lock(&mu_);
  return figures_;
}

void Bridge::subscribeAll(const SessionPlan& plan) {
  if (plan.symbols.empty()) {
    fix::logf("[BRIDGE] {} logged in; no symbols to subscribe", plan.id);
    return;
  }
  for (const std::string& symbol : plan.symbols) {
    fix::Result<std::string> id = gw_.SubscribeMarketData(plan.id, symbol);
    if (id) {
      fix::logf("[BRIDGE] Subscribed {} on {} (MDReqID={})", symbol, plan.id, *id);
    } else {
      fix::logf("[BRIDGE] Cannot subscribe {} on {}: {}", symbol, plan.id, id.error());
    }
  }
}

void Bridge::watchSessions() {
  const std::unordered_map<std::string, fix::SessionInfo> status = gw_.GetDetailedStatus();
  bool changed = false;
  for (const auto& [id, info] : status) {
    // A session seen for the first time gets an empty string here, so its first non-empty state
    // counts as a change.
    std::string& last = lastState_[id];
    if (last == info.Status) continue;
    changed = true;
    last = info.Status;
    const auto plan = std::find_if(config_.sessions.begin(), config_.sessions.end(),
                                   [&](const SessionPlan& p) { return p.id == id; });
    // A session outside the configuration still triggers a status message but is neither logged
    // nor subscribed.
    if (plan == config_.sessions.end()) continue;
    fix::logf("[BRIDGE] Session {} is {}", id, info.Status);
    // Reached only when the state word differs from the last one seen, so a session that stays
    // logged in is not subscribed again on each call.
    if (info.Status == fix::kStatusLoggedIn) subscribeAll(*plan);
  }
  const Clock::time_point now = Clock::now();
  if (changed || now - lastStatusAt_ >= kStatusEvery) {
    OutboundMessage m = statusMessage(config_.subjectPrefix, status);
    fix::MutexLock lock(&mu_);
    status_ = std::move(m);
    lastStatusAt_ = now;
  }
}

}  // namespace fixbridge
