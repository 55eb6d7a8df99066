// The bridge: the gateway's six queues and its status, published to JetStream.
//
// The gateway runs with acknowledged delivery on (fix_bridge's main): the
// records that must not be lost (execution reports, order statuses, trades,
// positions) are acknowledged to it only once JetStream has them, so one
// that never got there (the process killed, NATS down at stop) comes back
// from the LP after a restart, with the same session, MsgSeqNum and message
// ID.
//
// Two streams, two publishers (bridge/publish/publisher.h) over one NATS
// connection: the records that must not be lost go to the durable stream,
// which nothing but an age limit the operator gave empties, quotes, rejects
// and status snapshots to the quote stream, whose limits discard its oldest
// messages. So no flood of quotes can evict a fill.
//
// Threads:
//   * the pump (its own thread, started by start()): takes records from the
//     gateway's queues, turns each into a message
//     (bridge/records/messages.h) and hands it to its stream's publisher,
//     which it alone uses. It takes a record only while that publisher has
//     room, so at most `maxPending` messages per stream wait for NATS;
//     beyond that the records stay in the gateway's queues, whose capacities
//     bound them, and a full queue behaves as the gateway makes it behave
//     (quotes and rejects are dropped; a durable record makes its session's
//     reader wait). While one stream has no room the pump waits for its
//     acknowledgements in slices of kAckSlice, so the other stream's records
//     wait at most that long (the NATS client waits on one subscription at
//     a time). Execution reports, trades, positions, rejects and order
//     statuses are taken before quotes. A durable record goes out with its own message
//     ID (bridge/records/messages.h) and is acknowledged to the gateway when
//     the publisher reports it stored, or at once, without being published,
//     when it is one of the records loadStored() found in the stream or a
//     copy of a number the gateway had committed already (AlreadyCommitted:
//     its record was stored before). A quote or reject the LP sent again
//     (PossDupFlag) is not published: quotes stay at most once.
//   * a gateway task calls onLogon() after each Logon, before the session
//     reads anything more: the session's symbols are subscribed there.
//   * the caller's thread (the program's main thread) calls watchSessions()
//     every few tens of milliseconds: it reads the status snapshot, logs
//     state changes, and hands the snapshot to the pump for publishing when a
//     session's state word changed and at least once a second.
//
// Start: loadStored() (before start() and before any Connect) reads the
// message IDs of the durable records the stream holds for each bridged
// session above the number the gateway has committed: the ones stored before
// a crash and not acknowledged. When the LP sends them again they are
// acknowledged without being published, also after the stream's duplicate
// window has passed.
//
// Stopping: the caller disconnects the sessions, calls drainAll() (the pump
// now takes every record whatever the publisher's room, so no gateway task
// waits on a full queue), waitQueuesQuiet() until the readers have handed
// over what they still had, shuts the gateway's tasks down, calls
// watchSessions() once more for the final snapshot, then finish(deadline):
// the pump takes what is left in the queues, waits for the acknowledgements
// until the deadline and ends. finish() returns the counts, with what was
// left unacknowledged.
//
// Monitoring: the pump copies its figures (counts, the publisher's figures,
// the pending messages, a refusal holding up the durable records, whether
// NATS is connected) into figures_ on every pass, and figures() hands a copy
// to any thread; deliveryLatency() reads the publisher's histogram, which
// any thread may read; symbols() the symbol board, which the pump and the
// Logon's subscriptions fill.
//
// Locks: mu_ guards the status hand-over (status_) and the figures; a leaf
// lock. The flags drain_ and finish_ are atomics. Everything else of the
// pump (publisher, stored IDs, counters) belongs to the
// pump thread until finish() has joined it (loadStored() runs before the
// pump starts); the session watch state belongs to the caller's thread;
// config_ and gw_ are read-only and used by every thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bridge/config/config.h"
#include "bridge/publish/publisher.h"
#include "bridge/pump/symbol_board.h"
#include "bridge/records/messages.h"
#include "fix/gateway.h"
#include "fix/support/sync.h"

namespace fixbridge {

// What the pump counted of the records it took.
struct RecordTally {
  uint64_t records = 0;        // gateway records taken
  uint64_t statuses = 0;       // status snapshots published
  uint64_t acknowledged = 0;   // durable records acknowledged to the gateway
  uint64_t alreadyStored = 0;  // of them, found in the stream at start: not published again
  // Of them, records of a number the gateway had committed already
  // (AlreadyCommitted: copies of records stored before): not published.
  uint64_t alreadyCommitted = 0;
  uint64_t resentSkipped = 0;  // quotes and rejects the LP sent again (PossDupFlag): not published
  uint64_t storedAtStart = 0;  // durable records loadStored() found above the committed numbers
};

// The pump's figures as the monitoring endpoints show them (both streams
// together).
struct BridgeFigures : RecordTally {
  PublisherStats publisher;
  size_t pending = 0;         // handed to NATS, not yet acknowledged
  size_t pendingDurable = 0;  // of them, durable records
  // While the stream refuses the first pending message, a durable one
  // (everything behind it waits): for how long, and its ID. Zero and empty
  // otherwise.
  std::chrono::milliseconds blockedFor{0};
  std::string blockedMsgID;
  bool natsConnected = false;
  bool recovering = false;
};

// What the pump leaves behind when it finishes.
struct BridgeCounts : RecordTally {
  std::chrono::microseconds worstAck{0};  // longest from a durable record's arrival to its acknowledgement
  PublisherStats publisher;
  size_t unacknowledged = 0;
  std::vector<Delivery> leftDurable;  // durable records not stored at the end, oldest first
};

class Bridge {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kWatchEvery{20};
  static constexpr std::chrono::seconds kStatusEvery{1};
  static constexpr std::chrono::milliseconds kAckSlice{2};

  // `durable` publishes into the stream of the records that must not be
  // lost, `quotes` into the other (config's durableStreamOptions() and
  // quoteStreamOptions()).
  Bridge(fix::FIXGateway& gateway, const BridgeConfig& config, std::unique_ptr<JetStreamPublisher> durable,
         std::unique_ptr<JetStreamPublisher> quotes);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // See above. Errors: the stream cannot be read.
  fix::Error loadStored();
  void start();
  // A gateway task, after `sessionID` logged in: subscribes its symbols.
  void onLogon(const std::string& sessionID);
  // Caller's thread; see above.
  void watchSessions() EXCLUDES(mu_);
  void drainAll() { drain_.store(true, std::memory_order_release); }
  // Caller's thread, after drainAll(): waits until the gateway's queues have
  // been empty for `quiet`, or `deadline`; true in the first case.
  bool waitQueuesQuiet(std::chrono::milliseconds quiet, Clock::time_point deadline);
  // Ends the pump (see above) and returns the final counts.
  BridgeCounts finish(Clock::time_point deadline);

  // Any thread; see above.
  BridgeFigures figures() EXCLUDES(mu_);
  // Both publishers' histograms of one class in one.
  HistogramSnapshot deliveryLatency(LatencyClass c) const;
  // Each symbol's subscription, last quote and last reject (symbol_board.h).
  std::vector<SymbolState> symbols() const { return symbols_.snapshot(); }

 private:
  void pump(std::stop_token stop);
  // Takes up to `durableLimit` durable records and `quoteLimit` others
  // without waiting; returns how many.
  size_t takeAvailable(size_t durableLimit, size_t quoteLimit);
  // Waits up to `until` for one record of the kinds asked for and takes it;
  // false on time-out.
  bool takeOne(Clock::time_point until, bool durable, bool quotes);
  void publishStatusIfFresh() EXCLUDES(mu_);
  void noteFigures() EXCLUDES(mu_);
  template <typename Record>
  void forward(const Record& r);
  template <typename Record>
  void forwardDurable(const Record& r);
  void acknowledge(const Delivery& d);
  void subscribeAll(const SessionPlan& plan);
  bool queuesEmpty();

  fix::FIXGateway& gw_;
  const BridgeConfig config_;
  std::unique_ptr<JetStreamPublisher> durable_;  // the pump's
  std::unique_ptr<JetStreamPublisher> quotes_;   // the pump's
  SymbolBoard symbols_;                          // its own lock

  fix::Mutex mu_;
  std::optional<OutboundMessage> status_ GUARDED_BY(mu_);  // latest snapshot not yet published
  BridgeFigures figures_ GUARDED_BY(mu_);

  std::atomic<bool> drain_{false};
  std::atomic<bool> finish_{false};
  std::atomic<int64_t> finishBy_{0};  // steady-clock ticks of the finish deadline

  // The pump's (loadStored() fills storedIDs_ before the pump starts).
  std::unordered_set<std::string> storedIDs_;
  BridgeCounts counts_;

  // The caller's thread only.
  std::map<std::string, std::string> lastState_;  // session ID -> state word seen last
  Clock::time_point lastStatusAt_{};

  std::jthread pump_;
};

}  // namespace fixbridge
