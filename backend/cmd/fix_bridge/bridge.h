// The bridge: the gateway's six queues and its status, published to JetStream.
//
// Two threads:
//   * the pump (its own thread, started by start()): takes records from the
//     gateway's queues, turns each into a message (record_messages.h) and
//     hands it to the JetStreamPublisher, which it alone uses. It takes a
//     record only while the publisher has room, so at most `maxPending`
//     messages wait for NATS; beyond that the records stay in the gateway's
//     queues, whose capacities bound them, and a full queue behaves as the
//     gateway makes it behave (quotes, rejects, positions and trades are
//     dropped; an execution report makes its session's reader wait).
//     Execution reports, trades, positions, rejects and order statuses are
//     taken before quotes.
//   * the caller's thread (the program's main thread) calls watchSessions()
//     every few tens of milliseconds: it reads the status snapshot,
//     subscribes a session's symbols each time the session is seen to turn
//     "LOGGED_IN" (after every Logon, so again after a reconnect), logs state
//     changes, and hands the snapshot to the pump for publishing when a
//     session's state word changed and at least once a second.
//
// Stopping: the caller disconnects the sessions, calls drainAll() (the pump
// now takes every record whatever the publisher's room, so no gateway task
// waits on a full queue), shuts the gateway's tasks down, calls
// watchSessions() once more for the final snapshot, then finish(deadline):
// the pump takes what is left in the queues, waits for the acknowledgements
// until the deadline and ends. finish() returns the number of messages left
// unacknowledged.
//
// Monitoring: the pump copies its figures (counts, the publisher's figures,
// the pending messages, whether NATS is connected) into figures_ on every
// pass, and figures() hands a copy to any thread; deliveryLatency() reads
// the publisher's histogram, which any thread may read.
//
// Locks: mu_ guards the status hand-over (status_, statusFresh_) and the
// figures; a leaf lock.
// The flags drain_ and finish_ are atomics. Everything else of the pump
// (publisher, counters) belongs to the pump thread until finish() has joined
// it; the session watch state belongs to the caller's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "bridge_config.h"
#include "fix/gateway.h"
#include "fix/support/sync.h"
#include "jetstream_publisher.h"
#include "record_messages.h"

namespace fixbridge {

// The pump's figures as the monitoring endpoints show them.
struct BridgeFigures {
  uint64_t records = 0;   // gateway records taken
  uint64_t statuses = 0;  // status snapshots published
  PublisherStats publisher;
  size_t pending = 0;  // handed to NATS, not yet acknowledged
  bool natsConnected = false;
  bool recovering = false;
};

struct BridgeCounts {
  uint64_t records = 0;   // gateway records taken
  uint64_t statuses = 0;  // status snapshots published
  PublisherStats publisher;
  size_t unacknowledged = 0;
};

class Bridge {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kWatchEvery{20};
  static constexpr std::chrono::seconds kStatusEvery{1};

  Bridge(fix::FIXGateway& gateway, const BridgeConfig& config, std::unique_ptr<JetStreamPublisher> publisher);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  void start();
  // Caller's thread; see above.
  void watchSessions() EXCLUDES(mu_);
  void drainAll() { drain_.store(true, std::memory_order_release); }
  // Ends the pump (see above) and returns the final counts.
  BridgeCounts finish(Clock::time_point deadline);

  // Any thread; see above.
  BridgeFigures figures() EXCLUDES(mu_);
  HistogramSnapshot deliveryLatency() const { return pub_->deliveryLatency().snapshot(); }

 private:
  void pump(std::stop_token stop);
  // Takes up to `limit` records without waiting; returns how many.
  size_t takeAvailable(size_t limit);
  // Waits up to `until` for one record and takes it; false on time-out.
  bool takeOne(Clock::time_point until);
  void publishStatusIfFresh() EXCLUDES(mu_);
  void noteFigures() EXCLUDES(mu_);
  template <typename Record>
  void forward(const Record& r);
  void subscribeAll(const SessionPlan& plan);

  fix::FIXGateway& gw_;
  const BridgeConfig config_;
  std::unique_ptr<JetStreamPublisher> pub_;  // the pump's

  fix::Mutex mu_;
  std::optional<OutboundMessage> status_ GUARDED_BY(mu_);  // latest snapshot not yet published
  BridgeFigures figures_ GUARDED_BY(mu_);

  std::atomic<bool> drain_{false};
  std::atomic<bool> finish_{false};
  std::atomic<int64_t> finishBy_{0};  // steady-clock ticks of the finish deadline
  BridgeCounts counts_;               // the pump's until joined

  // The caller's thread only.
  std::map<std::string, std::string> lastState_;  // session ID -> state word seen last
  Clock::time_point lastStatusAt_{};

  std::jthread pump_;
};

}  // namespace fixbridge
