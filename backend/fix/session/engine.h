// GatewayEngine: the engine behind the FIXGateway interface (fix/gateway.h).
// The library, its programs and its tests include this header; applications
// use fix/gateway.h only.
//
// Tasks of one session: each accepted Connect is one attempt (Connection,
// connection.h) with its connect task, then the heartbeat task and the reader
// task after a successful Logon, and while inbound gaps wait for their
// ResendRequests one short task that sends them (gap_queue.h). Every task acts on its own attempt only: a change of the
// session's Status or conn by a task happens only while its attempt is still
// the session's current one. The application's own thread calls the public
// operations.
//
// Locks, in the order in which they may be taken:
//   1. LPSession::sendMu   - the session's send lock: held from the number's
//                            allocation through the write of one message (and
//                            across a whole resend answer), so messages leave
//                            in the order of their numbers.
//   2. GatewayEngine::mu   - the gateway lock (reader-writer, not re-entrant):
//                            the session table lookups, Status, conn, the
//                            current attempt, LastHeartbeat, mdSubscriptions,
//                            and every increment of OutSeqNum together with
//                            its save. Never held during network I/O, except
//                            by Disconnect for its Logout write and close.
//   2'. LPSession::inboundMu - held while an inbound message's sequence number
//                            is applied (and around the reset before a
//                            Logon); after sendMu, never together with mu.
//   3. leaf locks          - a session's msgStoreMu (never together with mu),
//                            the sequence-number file's lock, the queues' own
//                            locks, the logger's lock, the task group's lock,
//                            a session's CommitTracker lock (inside inboundMu
//                            or alone; never across a file write), an
//                            attempt's GapQueue lock, a session's
//                            SequenceKeeper lock (inside sendMu by senders
//                            waiting for a reservation, inside mu where a
//                            fence's refusal is read, inside inboundMu where
//                            the reader flags a move; never across a store
//                            call).
// Disconnect is called with no lock held; it takes sendMu before mu, so its
// Logout cannot overtake a message whose number was allocated earlier.
// Clang checks this order where both locks of a pair are taken in one
// function (-Wthread-safety-beta): sendMu is ACQUIRED_BEFORE mu and inboundMu,
// and inboundMu ACQUIRED_AFTER mu. The leaf locks are private to their
// classes, whose operations call nothing that takes a lock of the engine.
//
// A supplied SequenceStore (fix/sequence_store.h) is called only on the
// session's store thread (sequence_keeper.h), never with a lock of the
// engine held. Senders wait for its reservations with sendMu held and mu
// released (sendNumbered, the Logout of disconnectSession); the Logon waits
// for its write with no lock held; the reader and Acknowledge only flag that
// the inbound number moved.
//
// Sequence numbers: OutSeqNum and InSeqNum are atomics, so snapshots and saves
// on other threads never read a half-made value. OutSeqNum is advanced only
// with sendMu and mu held, and reset (with sendMu held) by the connect task
// before its Logon. Once the gateway is built (and the stored numbers are
// loaded), InSeqNum is written only by the attempt that owns the session's
// inbound numbers (LPSession::inboundOwner): its connect task during the
// Logon, then its reader task, each write with inboundMu held. A newer
// attempt takes the ownership at its Logon, so a reader of an older attempt
// that is still draining its last read stops before it touches a number.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "fix/error.h"
#include "fix/event_queue.h"
#include "fix/gateway.h"
#include "fix/records.h"
#include "fix/session/commit_tracker.h"
#include "fix/session/connection.h"
#include "fix/session/inbound_holes.h"
#include "fix/session/sequence_keeper.h"
#include "fix/session/session_counters.h"
#include "fix/store/msg_store.h"
#include "fix/store/seqnum_file.h"
#include "fix/support/sync.h"
#include "fix/support/task_group.h"
#include "fix/timings.h"
#include "fix/transport/resolver.h"
#include "fix/transport/session_config.h"
#include "fix/transport/stream.h"

namespace fix {

// Queue capacities.
inline constexpr size_t kExecReportsCapacity = 1000;
inline constexpr size_t kMarketDataCapacity = 10000;
inline constexpr size_t kMdRejectsCapacity = 100;
inline constexpr size_t kPositionsCapacity = 1000;
inline constexpr size_t kTradesCapacity = 5000;
inline constexpr size_t kOrderStatusesCapacity = 1000;

struct LPSession;

// Points in the session tasks where a test may hold a task to order it
// against others (EngineOptions::testHook). Production code never sets one.
enum class TestPoint {
  kConnectDialled,        // connect task: stream dialled (TLS included), not yet stored
  kLogonDone,             // connect task: the Logon answered or failed, its outcome not yet applied
  kHeartbeatStarted,      // heartbeat task: first thing it does
  kReaderStarted,         // reader task: first thing it does
  kReaderReading,         // reader task: status checked, about to read (a close now fails the read)
  kReaderReadFailed,      // reader task: a read failed (not a time-out), before the teardown
  kResendRequestStarted,  // a gap's ResendRequest task: first thing it does
};

// The engine's construction options: the application's, and the test seams.
struct EngineOptions : GatewayOptions {
  EngineOptions() = default;
  EngineOptions(GatewayOptions options) : GatewayOptions(std::move(options)) {}  // NOLINT: implicit on purpose
  // Called on the task at each TestPoint with the task's attempt; it may
  // block to order the task against other threads.
  std::function<void(TestPoint, const Connection&)> testHook;
  // The name servers of the dials' lookups; empty: the system's. Tests point
  // it at name servers of their own on the loopback interface.
  ResolverOptions resolver;
};

class GatewayEngine final : public FIXGateway {
 public:
  // Use newGatewayEngine() (or NewFIXGateway()). `sessions` are entered in
  // the given order.
  GatewayEngine(std::string storeDir, std::vector<SessionConfig> sessions, EngineOptions options);
  ~GatewayEngine() override;

  // ---- Application interface (fix/gateway.h) --------------------------------

  Error Connect(const std::string& sessionID) override EXCLUDES(mu);
  Error Disconnect(const std::string& sessionID) override EXCLUDES(mu);
  Result<std::string> SubscribeMarketData(const std::string& sessionID, const std::string& symbol) override
      EXCLUDES(mu);
  Error Acknowledge(std::string_view sessionID, int64_t msgSeqNum) override EXCLUDES(mu);
  using FIXGateway::Acknowledge;
  std::unordered_map<std::string, SessionInfo> GetDetailedStatus() override EXCLUDES(mu);
  GatewayCounters GetCounters() override EXCLUDES(mu);  // counters.cc
  // No lock: the queues are made once with the gateway.
  EventQueue<MarketData>& GetMarketData() override { return marketData; }
  EventQueue<MarketDataReject>& GetMarketDataRejects() override { return mdRejects; }
  EventQueue<ExecutionReport>& GetExecutionReports() override { return execReports; }
  EventQueue<Position>& GetPositions() override { return positions; }
  EventQueue<TradeCapture>& GetTrades() override { return trades; }
  EventQueue<OrderStatus>& GetOrderStatuses() override { return orderStatuses; }
  // Must not be called from a gateway task.
  void Shutdown() override EXCLUDES(mu);

  // ---- Internals: the session tasks' operations, visible for tests -------

  const Timings& timings() const { return options_.timings; }
  const Supervision& supervision() const { return supervision_; }
  bool acknowledgedDelivery() const { return acknowledgedDelivery_; }
  const ResolverOptions& resolver() const { return options_.resolver; }
  const std::string& storeDir() const { return storeDir_; }
  // The session, or nullptr. Takes mu for reading.
  std::shared_ptr<LPSession> findSession(std::string_view sessionID) EXCLUDES(mu);
  // Session IDs in construction order.
  const std::vector<std::string>& sessionOrder() const { return sessionOrder_; }
  // Number of background tasks still running (tests check for leaks).
  size_t runningTasks() { return tasks_.running(); }
  std::stop_token stopToken() const { return tasks_.token(); }
  // Starts fn on a gateway task named `name`. Errors as TaskGroup::spawn.
  Error spawnTask(std::string_view name, std::function<void(std::stop_token)> fn) {
    return tasks_.spawn(name, std::move(fn));
  }
  TaskGroup& tasksForTest() { return tasks_; }

  // ---- Attempts (connection.h) ---------------------------------------------

  // Makes a new attempt the session's current one (marking the one it
  // replaces superseded) and returns it.
  ConnectionPtr beginAttempt(const std::shared_ptr<LPSession>& session) REQUIRES(mu);
  // True while `attempt` is its session's current attempt.
  bool isCurrent(const Connection& attempt) const REQUIRES_SHARED(mu);
  // True while `attempt` is its session's current attempt and its stream is
  // the session's conn: the attempt is connected, and no teardown has taken
  // the stream from the session. Tasks test it before acting on the stream.
  bool ownsStream(const Connection& attempt) const REQUIRES_SHARED(mu);
  // The session's current attempt while any of its tasks (or a caller) holds
  // it; null otherwise.
  ConnectionPtr currentAttempt(const LPSession& session) EXCLUDES(mu);
  // Runs the test hook, if any, at `point`.
  void testPoint(TestPoint point, const Connection& attempt) const {
    if (options_.testHook) options_.testHook(point, attempt);
  }

  // Connection (connect.cc): the body of an attempt's connect task.
  void connectSession(const ConnectionPtr& attempt) EXCLUDES(mu);

  // Logon (logon.cc) on the attempt's stream. On success the bytes of the
  // answer that follow its first complete message stay in the attempt's
  // framer; the reader task starts with them.
  Error sendLogon(const ConnectionPtr& attempt) EXCLUDES(mu);

  // Inbound sequence check (inbound_sequence.cc). Starts the gap's ResendRequest
  // task for the attempt. The caller holds the session's inboundMu.
  // With acknowledged delivery it also keeps the session's open holes
  // (LPSession::holes): a gap opens one, an accepted copy sent again fills
  // its number.
  struct SeqCheck {
    Error err;           // what the check objects to; without acknowledged delivery the message is handled all the same
    int64_t seqNum = 0;  // MsgSeqNum (34); 0 when absent or not a number
    bool accepted = false;  // in order, ahead of order, or resent (PossDupFlag): processed once handled
    bool tooLow = false;    // below the expected number without PossDupFlag (err says so)
  };
  SeqCheck validateAndUpdateInSeq(const ConnectionPtr& attempt, std::string_view msg) EXCLUDES(mu);
  // An inbound gap: logs "[FIX] Sequence gap detected ..." (expected
  // beginSeqNo, got endSeqNo + 1), opens it as a hole with acknowledged
  // delivery, and queues its ResendRequest. The caller holds the session's
  // inboundMu.
  void requestGap(const ConnectionPtr& attempt, int64_t beginSeqNo, int64_t endSeqNo) EXCLUDES(mu);
  // Queues a ResendRequest for beginSeqNo..endSeqNo on the attempt, starting
  // the attempt's gap task when none runs.
  void queueResendRequest(const ConnectionPtr& attempt, int64_t beginSeqNo, int64_t endSeqNo) EXCLUDES(mu);
  // With acknowledged delivery, a reset of the inbound numbers (ours before a
  // Logon, the counterparty's at Logon or by a SequenceReset in reset mode)
  // is about to start a new numbering: every open hole is given up, and the
  // numbers from `owedFrom` on whose records are still owed can no longer be
  // asked for again. When there are any, logs one line naming the session,
  // `why` and the numbers, and counts them (fix/counters.h). Clears the holes.
  // The caller holds the session's inboundMu (asserted inside: the session
  // is not yet declared here).
  void giveUpOnReset(LPSession& session, std::string_view why, int64_t owedFrom) EXCLUDES(mu);
  // With acknowledged delivery, a message numbered below the expected number
  // without PossDupFlag (a counterparty that reset without saying so) is not
  // handled: the session answers with a Logout whose Text is the sequence
  // error, and ends (counted under DisconnectCause::kSequenceTooLow).
  void refuseTooLow(const Connection& attempt, const Error& tooLow) EXCLUDES(mu);

  // Heartbeats (heartbeat.cc).
  void heartbeatLoop(const ConnectionPtr& attempt) EXCLUDES(mu);
  Error sendHeartbeat(const Connection& attempt, std::string_view testReqID) EXCLUDES(mu);

  // Reader task and dispatcher (reader.cc).
  void readMessages(const ConnectionPtr& attempt) EXCLUDES(mu);
  // Returns false when the message ended the attempt's reading (a number too
  // low under acknowledged delivery): the messages after it are not handled.
  bool processMessage(const ConnectionPtr& attempt, std::string_view msg) EXCLUDES(mu);

  // Resend and gap fill (resend.cc).
  Error sendResendRequest(const Connection& attempt, int64_t beginSeqNo, int64_t endSeqNo) EXCLUDES(mu);
  Error sendSequenceReset(const Connection& attempt, int64_t newSeqNo, bool gapFill) EXCLUDES(mu);
  void handleResendRequest(const Connection& attempt, std::string_view msg) EXCLUDES(mu);
  // Applies a SequenceReset read by the attempt's reader; a gap fill
  // numbered above the expected number first asks for the gap below it.
  void handleSequenceReset(const ConnectionPtr& attempt, std::string_view msg) EXCLUDES(mu);

  // Teardown (disconnect.cc). Disconnect() ends whatever the session has;
  // endAttempt() is the teardown of an attempt's own task (read error, failed
  // heartbeat, inbound Logout, a number too low) and does nothing once a
  // newer attempt is the session's current one. A `logoutText` goes into the
  // Logout as Text (58).
  void endAttempt(const Connection& attempt, std::string_view logoutText = {}) EXCLUDES(mu);
  // Counts the attempt's end under `cause`, unless its end was counted
  // already (Connection::claimEndCause; counters.cc). Once the session's
  // sequence store has fenced it, the end counts as DisconnectCause::kFenced
  // whatever `cause` the task saw.
  static void countEnd(const Connection& attempt, DisconnectCause cause);

  // Persistence (session_store.cc, msg_store.cc). The InSeqNum saved is the
  // last number accepted, or with acknowledged delivery the committed number
  // (LPSession::commits).
  // With a sequence store, the store's record follows the file's
  // (loadFromStore, sequence_store.h says which numbers win).
  void loadSequenceNumbers(LPSession& session);
  void loadFromStore(LPSession& session);
  // Called with or without mu held (getNextOutSeqNum saves under it).
  Error saveSequenceNumbers(LPSession& session);
  // With acknowledged delivery: saves the numbers when the committed number
  // moved since its last save, unless another thread is saving it (which
  // then saves again). Called after each batch of inbound messages read
  // together and by the acknowledgement that moves the number.
  void saveCommitted(LPSession& session) EXCLUDES(mu);
  // The message store's lock (msgStoreMu) is never taken together with mu:
  // neither the reset of both numbers (which empties the store) nor a store
  // or a look-up runs under it.
  void resetSequenceNumbers(LPSession& session) EXCLUDES(mu);
  void storeMessage(LPSession& session, int64_t seqNum, std::string_view msg) EXCLUDES(mu);
  std::optional<std::string> getStoredMessage(LPSession& session, int64_t seqNum) EXCLUDES(mu);
  // The number getNextOutSeqNum hands out next: OutSeqNum + 1, and after
  // the largest number the smallest, as the atomic's increment goes (a file
  // may hold the largest).
  static int64_t nextOutSeqNum(const LPSession& session);
  // Adds one to OutSeqNum, saves both numbers, returns the new OutSeqNum.
  // With a sequence store the caller has made sure the number is reserved
  // (SequenceKeeper::awaitReserved, then mayUse under mu).
  int64_t getNextOutSeqNum(LPSession& session) REQUIRES(mu);
  // The session's SequenceStore failed (sequence_store.h): logs "[FIX]
  // Session <ID> fenced: <cause>", counts it, closes the session's stream at
  // once and ends its attempt without a Logout (counted under
  // DisconnectCause::kFenced), then calls SequenceStoreOptions::onFenced.
  // Called once, by the session's SequenceKeeper, on its store thread (for a
  // failed load, on the thread building the gateway), with no lock held.
  void fenceSession(LPSession& session, const Error& cause) EXCLUDES(mu);

  // The common send path (sender.cc) of every newly numbered message. With
  // the session's sendMu held throughout: allocate the number under mu (running
  // `underMu` inside that hold), format the standard header with MsgType and
  // a fresh SendingTime followed by `fields`, buildMessage, store it when
  // `store`, run `beforeWrite`, set the write deadline now + writeTimeout and
  // write it in one write on the attempt's stream. An attempt that is no
  // longer its session's current one gets "connection not available" and no
  // number.
  struct OutboundSpec {
    std::string_view msgType;
    std::string_view fields;  // the message's own fields, each ending in SOH
    bool store = true;
    std::chrono::milliseconds writeTimeout{0};  // 0: timings().writeTimeout
    std::function<void(int64_t seqNum)> underMu;
    std::function<void(int64_t seqNum)> beforeWrite;
  };
  struct SendOutcome {
    int64_t seqNum = 0;
    Error err;
  };
  SendOutcome sendNumbered(const Connection& attempt, const OutboundSpec& spec) EXCLUDES(mu);

  // Application handlers (market_data.cc, orders.cc, positions.cc, trades.cc).
  // Those that make records take the message's MsgSeqNum as the sequence
  // step read it (0 when it has none); the two-argument forms read it from
  // the message themselves.
  void handleMarketDataSnapshot(LPSession& session, std::string_view msg, int64_t msgSeqNum);
  void handleMarketDataIncremental(LPSession& session, std::string_view msg, int64_t msgSeqNum);
  void handleMarketDataReject(LPSession& session, std::string_view msg, int64_t msgSeqNum) EXCLUDES(mu);
  void handleExecutionReport(LPSession& session, std::string_view msg, int64_t msgSeqNum);
  void handleOrderCancelReject(LPSession& session, std::string_view msg);
  void handlePositionReport(LPSession& session, std::string_view msg, int64_t msgSeqNum);
  void handleRequestForPositionsAck(LPSession& session, std::string_view msg);
  void handleTradeCaptureReport(LPSession& session, std::string_view msg, int64_t msgSeqNum);
  void handleTradeCaptureReportAck(LPSession& session, std::string_view msg);
  void handleMarketDataSnapshot(LPSession& session, std::string_view msg) {
    handleMarketDataSnapshot(session, msg, msgSeqNumOf(msg));
  }
  void handleMarketDataIncremental(LPSession& session, std::string_view msg) {
    handleMarketDataIncremental(session, msg, msgSeqNumOf(msg));
  }
  void handleMarketDataReject(LPSession& session, std::string_view msg) EXCLUDES(mu) {
    handleMarketDataReject(session, msg, msgSeqNumOf(msg));
  }
  void handleExecutionReport(LPSession& session, std::string_view msg) {
    handleExecutionReport(session, msg, msgSeqNumOf(msg));
  }
  void handlePositionReport(LPSession& session, std::string_view msg) {
    handlePositionReport(session, msg, msgSeqNumOf(msg));
  }
  void handleTradeCaptureReport(LPSession& session, std::string_view msg) {
    handleTradeCaptureReport(session, msg, msgSeqNumOf(msg));
  }
  // MsgSeqNum (34) of a message; 0 when absent or not a number.
  static int64_t msgSeqNumOf(std::string_view msg);

  // The subscription table, MDReqID -> symbol (tests look at it).
  std::unordered_map<std::string, std::string> subscriptions() EXCLUDES(mu) {
    ReaderMutexLock lock(&mu);
    std::unordered_map<std::string, std::string> out;
    for (const auto& [id, sub] : mdSubscriptions) out.emplace(id, sub.symbol);
    return out;
  }

  // The gateway lock (lock order 2). Public so that LPSession's members can
  // name it in their GUARDED_BY and lock-order annotations: it is taken after
  // LPSession::sendMu and before LPSession::inboundMu, which say so (the
  // session is not yet declared here).
  mutable SharedMutex mu;

 private:
  // Queue a record of the kinds that must not be lost (app/durable.cc), made
  // from message record.MsgSeqNum of the session. With acknowledged delivery
  // each waits for room (holding the session's reader) and counts against
  // its number until acknowledged; one the gateway's stop keeps from its
  // queue leaves its number unsettled. Without it, execution reports wait
  // for room and positions and trades are offered without waiting (a full
  // queue drops them). Return whether the record was queued.
  bool queueDurable(LPSession& session, ExecutionReport record);
  bool queueDurable(LPSession& session, Position record);
  bool queueDurable(LPSession& session, TradeCapture record);

  // The teardown of Disconnect and endAttempt: only `attempt`'s, when given.
  Error disconnectSession(const std::shared_ptr<LPSession>& session, const Connection* attempt,
                          std::string_view logoutText = {}) EXCLUDES(mu);

  // Supervision (supervision.cc). startAttempt logs the connecting line,
  // marks the session "CONNECTING" and makes a new attempt current; the
  // caller starts its connect task. scheduleReconnect starts the wait before
  // the next attempt when `ended` ended on its own and reconnect is on.
  ConnectionPtr startAttempt(const std::shared_ptr<LPSession>& session) REQUIRES(mu);
  void scheduleReconnect(const ConnectionPtr& ended) EXCLUDES(mu);
  // Waits, then starts the next attempt; repeats the wait while an attempt
  // cannot be started and the session is still wanted.
  void reconnectAfter(ConnectionPtr ended, std::chrono::milliseconds delay) EXCLUDES(mu);
  // When `ended` is to be connected again (reconnect wanted, no newer
  // attempt, the session "DISCONNECTED", not claimed yet): claims it and
  // returns the wait before it, doubling the next one up to the maximum.
  std::optional<std::chrono::milliseconds> takeReconnect(Connection& ended) REQUIRES(mu);
  Error sendTestRequest(const Connection& attempt, std::string_view testReqID) EXCLUDES(mu);

  const EngineOptions options_;
  const Supervision supervision_;
  const bool acknowledgedDelivery_;
  const std::string storeDir_;
  std::vector<std::string> sessionOrder_;  // fixed after construction

  // The session table: filled by the constructor, never changed afterwards.
  // Lookups take mu for reading all the same.
  std::unordered_map<std::string, std::shared_ptr<LPSession>> sessions GUARDED_BY(mu);

  EventQueue<ExecutionReport> execReports{kExecReportsCapacity};
  EventQueue<MarketData> marketData{kMarketDataCapacity};
  EventQueue<MarketDataReject> mdRejects{kMdRejectsCapacity};
  EventQueue<Position> positions{kPositionsCapacity};
  EventQueue<TradeCapture> trades{kTradesCapacity};
  EventQueue<OrderStatus> orderStatuses{kOrderStatusesCapacity};

  // The MarketDataRequests of the sessions' current attempts, by MDReqID.
  // Entered when a request takes its number, removed by a reject naming it
  // and, for all of a session's, when its attempt ends (disconnectSession,
  // Shutdown): each Logon subscribes afresh.
  struct Subscription {
    std::string symbol;
    std::string sessionID;
  };
  std::unordered_map<std::string, Subscription> mdSubscriptions GUARDED_BY(mu);

  TaskGroup tasks_;
};

// One configured FIX session. Settings (SessionConfig) are fixed; the state
// below is guarded as annotated.
struct LPSession : SessionConfig {
  LPSession(SessionConfig cfg, std::string storeDir);

  std::string Status GUARDED_BY(&GatewayEngine::mu){kStatusDisconnected};
  TimePoint LastHeartbeat GUARDED_BY(&GatewayEngine::mu){};  // zero until the first Logon
  StreamPtr conn GUARDED_BY(&GatewayEngine::mu);
  // The latest accepted attempt: its number (0 before the first Connect) is
  // what makes an attempt the session's current one, also after it has
  // ended, until the next Connect. The attempt itself lives as long as its
  // tasks hold it (so its stream is released with its last task); the
  // session keeps only a weak reference, to cancel it.
  uint64_t attempts GUARDED_BY(&GatewayEngine::mu) = 0;
  std::weak_ptr<Connection> attempt GUARDED_BY(&GatewayEngine::mu);

  // Supervision: the application connected and has not disconnected since
  // (only with Supervision::reconnect), and the wait before the next
  // reconnect (0: Supervision::reconnectMin).
  bool reconnectWanted GUARDED_BY(&GatewayEngine::mu) = false;
  std::chrono::milliseconds reconnectDelay GUARDED_BY(&GatewayEngine::mu){0};

  // Held while an inbound sequence number is applied (lock order 2'):
  // after sendMu; never together with mu, so the compiler's order puts it
  // after mu and flags taking mu inside it.
  Mutex inboundMu ACQUIRED_AFTER(&GatewayEngine::mu, sendMu);
  // The number of the attempt whose tasks may change InSeqNum: set by each
  // attempt's Logon before it applies the answer's number.
  uint64_t inboundOwner GUARDED_BY(inboundMu) = 0;

  // Last number sent / last number accepted. Atomic: see the header comment
  // for who writes them.
  std::atomic<int64_t> OutSeqNum{0};
  std::atomic<int64_t> InSeqNum{0};
  // With acknowledged delivery: the committed inbound number, which is the
  // InSeqNum the sequence-number file holds (its own leaf lock).
  CommitTracker commits;
  // With acknowledged delivery: the inbound numbers not received and still to
  // be asked for, across attempts (inbound_holes.h); empty without it.
  InboundHoles holes GUARDED_BY(inboundMu);

  const std::string storeDir;
  MessageStore msgStore;  // the store of sent messages; its lock is msgStoreMu
  SeqNumFile seqNumFile;
  // The session's side of a supplied SequenceStore, written beside the file;
  // null without one. Set while the gateway is built, then fixed: its own
  // lock guards its state (sequence_keeper.h).
  std::unique_ptr<SequenceKeeper> keeper;

  // The send lock (lock order 1): taken before every other lock.
  Mutex sendMu ACQUIRED_BEFORE(&GatewayEngine::mu, inboundMu);

  // The session's counts (fix/counters.h); atomics, no lock.
  SessionCounterCells counters;
};

// Builds the engine from the environment (see config.cc), as NewFIXGateway()
// does. Never fails.
std::unique_ptr<GatewayEngine> newGatewayEngine(const EngineOptions& options = {});

// Environment helpers: an unset variable and one set to "" give the default.
std::string getEnvOrDefault(const char* key, std::string_view defaultValue);
int64_t getEnvIntOrDefault(const char* key, int64_t defaultValue);

}  // namespace fix
