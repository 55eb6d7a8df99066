/*
 * Moves records from the gateway's queues into two JetStream publishers on one pump thread, and
 * acknowledges durable records back to the gateway. takeAvailable() and takeOne() pass each record
 * to forward(), which hands it to a publisher unless it is a resend that need not be published. A
 * published durable record reaches acknowledge() through the publisher's stored callback, one that
 * is already stored or committed reaches it directly. loadStored() has to run before start(),
 * because it fills storedIDs_ and counts_ without a lock, and finish() joins the pump before it
 * reads counts_.
 */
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

// When the gateway made the record.
std::chrono::system_clock::time_point arrivalOf(const fix::ExecutionReport& r) { return r.Timestamp; }
std::chrono::system_clock::time_point arrivalOf(const fix::Position& r) { return r.Timestamp; }
std::chrono::system_clock::time_point arrivalOf(const fix::OrderStatus& r) { return r.Timestamp; }
// This type carries a millisecond count instead of a time point: 1500 becomes 1.5 s after the
// clock's epoch. As plain overloads, this one and those above win over the template below, so a
// zero stamp on these records stays zero and is not replaced by the current time.
std::chrono::system_clock::time_point arrivalOf(const fix::TradeCapture& r) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(r.TimestampMs));
}
// A quote or a reject: the gateway's stamp where the record has one, else
// now, as the pump takes it.
template <typename Record>
std::chrono::system_clock::time_point arrivalOf(const Record& r) {
  // Decided at compile time, so a record type without a Timestamp member still compiles and simply
  // gets the current time.
  if constexpr (requires { r.Timestamp; }) {
    if (!fix::isZero(r.Timestamp)) return r.Timestamp;
  }
  return std::chrono::system_clock::now();
}
}  // namespace

Bridge::Bridge(fix::FIXGateway& gateway, const BridgeConfig& config, std::unique_ptr<JetStreamPublisher> durable,
               std::unique_ptr<JetStreamPublisher> quotes)
    : gw_(gateway), config_(config), durable_(std::move(durable)), quotes_(std::move(quotes)) {
  // The callback keeps a raw pointer to this Bridge, so the object must stay at one address while
  // the publisher can report. It runs inside the publisher's calls, which the pump makes, so
  // acknowledge() can change counts_ without a lock.
  durable_->setOnStored([this](const Delivery& d) { acknowledge(d); });
}

// Without an earlier finish(), the stop request makes the pump leave its loop without draining the
// queues or flushing. After finish() the thread is already joined and nothing happens here.
Bridge::~Bridge() {
  if (pump_.joinable()) {
    pump_.request_stop();
    pump_.join();
  }
}

fix::Error Bridge::loadStored() {
  const auto status = gw_.GetDetailedStatus();
  // Keyed by token because a parsed message ID names its session by token; the session ID is kept
  // beside it for the log.
  std::map<std::string, std::pair<std::string, int64_t>> committed;  // session token -> (session ID, number)
  for (const SessionPlan& plan : config_.sessions) {
    const auto it = status.find(plan.id);
    // A session the gateway does not report counts as committed up to 0, so its stored records
    // with any positive number are kept.
    committed[subjectToken(plan.id)] = {plan.id, it == status.end() ? 0 : it->second.InSeqNum};
  }
  std::map<std::string, size_t> found;
  for (const std::string& filter : durableSubjects(config_.subjectPrefix)) {
    int tries = 1;
    fix::Result<std::vector<std::string>> ids = durable_->storedMsgIDs(filter);
    // Five reads at most, with pauses of 200, 400, 600 and 800 ms between them, so a filter that
    // keeps failing gives its error after about 2 s of waiting.
    while (!ids && tries < kLoadTries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200 * tries++));
      ids = durable_->storedMsgIDs(filter);
    }
    if (!ids) return ids.error();
    for (const std::string& id : *ids) {
      const std::optional<DurableOrigin> origin = parseDurableMsgID(id);
      if (!origin) continue;
      const auto c = committed.find(origin->sessionToken);
      // With 120 committed, an ID numbered 120 is passed over and 121 is kept: a resend up to the
      // committed number is dealt with by AlreadyCommitted instead.
      if (c == committed.end() || origin->msgSeqNum <= c->second.second) continue;
      // The insert fails for an ID that was seen before, so the logged count per session covers
      // distinct IDs.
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
        durable_->stream(), n, session.first, session.second);
  }
  return fix::Error();
}

void Bridge::start() {
  noteFigures();  // what the monitor shows until the pump's first pass
  pump_ = std::jthread([this](std::stop_token stop) { pump(stop); });
}

BridgeCounts Bridge::finish(Clock::time_point deadline) {
  // The deadline is stored before the release store of finish_; the pump's acquire load of finish_
  // then guarantees that it sees this value, although the deadline itself is written relaxed.
  finishBy_.store(deadline.time_since_epoch().count(), std::memory_order_relaxed);
  finish_.store(true, std::memory_order_release);
  if (pump_.joinable()) pump_.join();
  return counts_;
}

void Bridge::acknowledge(const Delivery& d) {
  // On an error neither the counter nor worstAck changes, so both describe acknowledgements the
  // gateway accepted.
  if (fix::Error e = gw_.Acknowledge(d.sessionID, d.msgSeqNum); !e.ok()) {
    fix::logf("[BRIDGE] Cannot acknowledge MsgSeqNum {} of {}: {}", d.msgSeqNum, d.sessionID, e);
    return;
  }
  ++counts_.acknowledged;
  // A zero arrival means that no time is known; measuring from it would give decades and swamp the
  // maximum.
  if (d.arrival.time_since_epoch().count() != 0) {
    const auto took =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now() - d.arrival);
    counts_.worstAck = std::max(counts_.worstAck, took);
  }
}

template <typename Record>
void Bridge::forwardDurable(const Record& r) {
  if (r.AlreadyCommitted) {
    // A copy of a record the stream has (its number committed only once
    // every record of it was stored): acknowledging it does nothing, and
    // publishing it could store it twice once the duplicate window passed.
    ++counts_.alreadyCommitted;
    acknowledge(Delivery{r.SessionID, r.MsgSeqNum, {}, arrivalOf(r)});
    return;
  }
  Delivery d{r.SessionID, r.MsgSeqNum, durableMsgID(r), arrivalOf(r)};
  // Erasing makes each stored ID count for one resend and shrinks the set as the LP catches up.
  // Once it is empty, the first test spares the lookup for normal traffic.
  if (!storedIDs_.empty() && storedIDs_.erase(d.msgID) > 0) {
    ++counts_.alreadyStored;
    acknowledge(d);
    return;
  }
  // The message is built before `d` is moved away. `d` travels with the publish so that the stored
  // callback gets the session and number to acknowledge.
  OutboundMessage m = toMessage(config_.subjectPrefix, r);
  durable_->publishDurable(std::move(m.subject), std::move(m.body), std::move(d), r.PossDupFlag);
}

template <typename Record>
void Bridge::forward(const Record& r) {
  ++counts_.records;
  if constexpr (requires { r.AlreadyCommitted; }) {
    forwardDurable(r);  // execution reports, positions, trades, order statuses
  } else {
    // The board is told before the PossDupFlag test, so a resent quote or reject still shows there
    // although it is not published.
    if constexpr (std::is_same_v<Record, fix::MarketData>) symbols_.quote(r);
    if constexpr (std::is_same_v<Record, fix::MarketDataReject>) symbols_.reject(r);
    if (r.PossDupFlag) {
      ++counts_.resentSkipped;
      return;
    }
    OutboundMessage m = toMessage(config_.subjectPrefix, r);
    quotes_->publish(std::move(m.subject), std::move(m.body), arrivalOf(r));
  }
}

// The order of the calls is the priority, and the queues of one kind share one limit. With a
// durable limit of 512 and 500 execution reports waiting, 12 trades at most follow in this pass. A
// limit of 0 leaves that kind's queues untouched.
size_t Bridge::takeAvailable(size_t durableLimit, size_t quoteLimit) {
  size_t durable = 0, quotes = 0;
  auto from = [&](auto& queue, size_t& taken, size_t limit) {
    while (taken < limit) {
      auto r = queue.tryPop();
      if (!r) return;
      forward(*r);
      ++taken;
    }
  };
  from(gw_.GetExecutionReports(), durable, durableLimit);
  from(gw_.GetTrades(), durable, durableLimit);
  from(gw_.GetPositions(), durable, durableLimit);
  from(gw_.GetMarketDataRejects(), quotes, quoteLimit);
  from(gw_.GetOrderStatuses(), durable, durableLimit);
  from(gw_.GetMarketData(), quotes, quoteLimit);
  return durable + quotes;
}

bool Bridge::takeOne(Clock::time_point until, bool durable, bool quotes) {
  auto take = [this](auto got) {
    // Index 0 is the std::monostate that stands for a time-out; any other alternative holds a
    // record, which is forwarded before returning.
    if (got.index() == 0) return false;
    // By reference: Clang takes an explicit `this` as unused in the
    // instantiation for std::monostate.
    std::visit(
        [&](const auto& r) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(r)>, std::monostate>) forward(r);
        },
        got);
    return true;
  };
  if (durable && quotes) {
    return take(fix::waitAny(until, gw_.GetExecutionReports(), gw_.GetTrades(), gw_.GetPositions(),
                             gw_.GetMarketDataRejects(), gw_.GetOrderStatuses(), gw_.GetMarketData()));
  }
  if (durable) {
    return take(
        fix::waitAny(until, gw_.GetExecutionReports(), gw_.GetTrades(), gw_.GetPositions(), gw_.GetOrderStatuses()));
  }
  return take(fix::waitAny(until, gw_.GetMarketDataRejects(), gw_.GetMarketData()));
}

bool Bridge::queuesEmpty() {
  return gw_.GetExecutionReports().size() == 0 && gw_.GetTrades().size() == 0 && gw_.GetPositions().size() == 0 &&
         gw_.GetMarketDataRejects().size() == 0 && gw_.GetOrderStatuses().size() == 0 &&
         gw_.GetMarketData().size() == 0;
}

// The quiet period starts at the call and again at each check that finds a record. With `quiet` at
// 100 ms and a record last seen at 40 ms, the result is true at about 140 ms. Quiet is tested
// before the deadline, so it wins when both hold.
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
    // Swapping empties status_ under the lock, so a snapshot goes out once, and the publish below
    // runs without holding mu_ against the other threads.
    m.swap(status_);
  }
  if (!m) return;
  quotes_->publish(std::move(m->subject), std::move(m->body));
  ++counts_.statuses;
}

void Bridge::pump(std::stop_token stop) {
  // Room for more messages in `p`'s stream (every record while draining).
  auto roomIn = [this](const JetStreamPublisher& p, bool drain) {
    // The inner minimum keeps the unsigned subtraction from wrapping: with maxPending 1000 and
    // 1200 pending the room is 0, not a huge number.
    return drain ? kUnlimited : config_.maxPending - std::min(config_.maxPending, p.pending());
  };
  while (!finish_.load(std::memory_order_acquire) && !stop.stop_requested()) {
    durable_->poll();
    quotes_->poll();
    noteFigures();
    const bool drain = drain_.load(std::memory_order_acquire);
    const size_t durableRoom = roomIn(*durable_, drain);
    const size_t quoteRoom = roomIn(*quotes_, drain);
    if (quoteRoom > 0) publishStatusIfFresh();
    // While records keep coming the loop does not wait, but it returns to the polls after each
    // batch, so acknowledgements are handled and the room is measured afresh.
    if (takeAvailable(std::min(durableRoom, kBatch), std::min(quoteRoom, kBatch)) > 0) continue;
    const Clock::time_point now = Clock::now();
    if (durableRoom > 0 && quoteRoom > 0) {
      takeOne(now + kWatchEvery, true, true);
    } else if (durableRoom == 0 && quoteRoom == 0) {
      durable_->waitForAcks(now + kAckSlice);
      // The clock is read again because the wait before may have used up its slice; with both
      // streams full a pass waits about two slices.
      quotes_->waitForAcks(Clock::now() + kAckSlice);
    } else {
      // The other stream's records are looked at again after a slice.
      (durableRoom == 0 ? *durable_ : *quotes_).waitForAcks(now + kAckSlice);
    }
  }
  // Ended by a stop request alone: no deadline was given, so the final drain and the final counts
  // are left out.
  if (!finish_.load(std::memory_order_acquire)) return;
  // The gateway's tasks have ended: what is in the queues now is all there is.
  while (takeAvailable(kUnlimited, kUnlimited) > 0) {
  }
  publishStatusIfFresh();
  // Rebuilt from the raw tick count that finish() stored, which works because both sides use the
  // same Clock.
  const Clock::time_point deadline{Clock::duration(finishBy_.load(std::memory_order_relaxed))};
  // Both streams' acknowledgements are awaited together, in turns.
  for (;;) {
    // Each turn is capped at kWatchEvery, so a stream that gets no answers cannot use up the time
    // the other needs. Neither flush goes past the deadline.
    const bool durableDone = durable_->flush(std::min(deadline, Clock::now() + kWatchEvery));
    const bool quotesDone = quotes_->flush(std::min(deadline, Clock::now() + kWatchEvery));
    if ((durableDone && quotesDone) || Clock::now() >= deadline) break;
  }
  // Written as the thread's last work; the join in finish() makes these values visible to the
  // caller.
  counts_.publisher = durable_->stats() + quotes_->stats();
  counts_.unacknowledged = durable_->pending() + quotes_->pending();
  counts_.leftDurable = durable_->pendingDeliveries();
  noteFigures();
}

void Bridge::noteFigures() {
  BridgeFigures f;
  // Copies just the tally that BridgeCounts and BridgeFigures share. The whole struct is built
  // before mu_ is taken, so readers in figures() are held up only for the final move.
  static_cast<RecordTally&>(f) = counts_;
  f.publisher = durable_->stats() + quotes_->stats();
  f.pending = durable_->pending() + quotes_->pending();
  f.pendingDurable = durable_->pendingDurable();
  // Only a durable record is held when refused: the quote stream drops.
  if (const std::optional<Clock::time_point> since = durable_->blockedSince()) {
    f.blockedFor = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *since);
    if (const Delivery* d = durable_->firstPendingDelivery()) f.blockedMsgID = d->msgID;
  }
  f.natsConnected = durable_->natsConnected();
  f.recovering = durable_->recovering() || quotes_->recovering();
  fix::MutexLock lock(&mu_);
  figures_ = std::move(f);
}

HistogramSnapshot Bridge::deliveryLatency(LatencyClass c) const {
  return durable_->deliveryLatency(c).snapshot() + quotes_->deliveryLatency(c).snapshot();
}

BridgeFigures Bridge::figures() {
  fix::MutexLock lock(&mu_);
  return figures_;
}

}  // namespace fixbridge
