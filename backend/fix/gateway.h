// FIXGateway: the FIX 4.4 initiator gateway.
//
// One gateway holds a fixed table of four sessions (LMAX_PROD, LMAX_DEMO,
// YOFX1, YOFX2) built from the environment by NewFIXGateway(). The
// application calls Connect() to open a session in the background, reads
// quotes and rejects from GetMarketData() / GetMarketDataRejects(), subscribes
// with SubscribeMarketData(), watches GetDetailedStatus(), and ends a session
// with Disconnect(). Destroying the gateway (or Shutdown()) closes every
// stream without a Logout and joins every task.
//
// Tasks of one session: the connect task (one per accepted Connect), then the
// heartbeat task and the reader task after a successful Logon, and a short
// task per inbound gap that sends one ResendRequest. The application's own
// thread calls the public operations.
//
// Locks, in the order in which they may be taken:
//   1. LPSession::sendMu   - the session's send lock: held from the number's
//                            allocation through the write of one message (and
//                            across a whole resend answer), so messages leave
//                            in the order of their numbers.
//   2. FIXGateway::mu      - the gateway lock (reader-writer, not re-entrant):
//                            the session table lookups, Status, conn,
//                            LastHeartbeat, mdSubscriptions, and every
//                            increment of OutSeqNum together with its save.
//                            Never held during network I/O, except by
//                            Disconnect for its Logout write and close.
//   3. leaf locks          - a session's msgStoreMu (never together with mu),
//                            the sequence-number file's lock, the queues' own
//                            locks, the logger's lock.
// Disconnect is called with no lock held; it takes sendMu before mu, so its
// Logout cannot overtake a message whose number was allocated earlier.
//
// Sequence numbers: OutSeqNum and InSeqNum are atomics, so snapshots and saves
// on other threads never read a half-made value. OutSeqNum is advanced only
// with mu held (and reset, without mu, by the connect task before the other
// tasks exist). InSeqNum is written only by the task that handles the
// session's inbound messages: the connect task during the Logon, then the
// reader task.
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
#include "fix/msg_store.h"
#include "fix/records.h"
#include "fix/seqnum_file.h"
#include "fix/stream.h"
#include "fix/sync.h"
#include "fix/task_group.h"
#include "fix/timings.h"

namespace fix {

// Session state words.
inline constexpr std::string_view kStatusDisconnected = "DISCONNECTED";
inline constexpr std::string_view kStatusConnecting = "CONNECTING";
inline constexpr std::string_view kStatusConnected = "CONNECTED";
inline constexpr std::string_view kStatusLoggedIn = "LOGGED_IN";

// Queue capacities.
inline constexpr size_t kExecReportsCapacity = 1000;
inline constexpr size_t kMarketDataCapacity = 10000;
inline constexpr size_t kMdRejectsCapacity = 100;
inline constexpr size_t kPositionsCapacity = 1000;
inline constexpr size_t kTradesCapacity = 5000;
inline constexpr size_t kOrderStatusesCapacity = 1000;

// A session's settings: fixed once the gateway is built, read without a lock.
struct SessionConfig {
  std::string ID;
  std::string Name;
  std::string Host;
  int64_t Port = 0;
  std::string SenderCompID;
  std::string TargetCompID;
  std::string Username;
  std::string Password;
  std::string TradingAccount;
  std::string BeginString = "FIX.4.4";
  bool SSL = false;
  bool UseProxy = false;
  std::string ProxyHost;
  int64_t ProxyPort = 0;
  std::string ProxyUsername;
  std::string ProxyPassword;
  bool ResetSeqNumFlag = false;
};

struct LPSession;

// Construction options; the defaults are production values.
struct GatewayOptions {
  Timings timings;
};

class FIXGateway {
 public:
  // Use NewFIXGateway(). `sessions` are entered in the given order.
  FIXGateway(std::string storeDir, std::vector<SessionConfig> sessions, GatewayOptions options);
  ~FIXGateway();
  FIXGateway(const FIXGateway&) = delete;
  FIXGateway& operator=(const FIXGateway&) = delete;

  // ---- Application interface --------------------------------------------

  // Starts a connection attempt for the session in the background and
  // returns at once. Errors: "session not found: %s", "session already %s".
  Error Connect(const std::string& sessionID) EXCLUDES(mu);

  // Sends a Logout when the session has a stream, closes it and marks the
  // session "DISCONNECTED". Error: "session not found: %s".
  Error Disconnect(const std::string& sessionID) EXCLUDES(mu);

  // Sends one MarketDataRequest for `symbol`; returns its MDReqID.
  Result<std::string> SubscribeMarketData(const std::string& sessionID, const std::string& symbol) EXCLUDES(mu);

  // A consistent copy of every session's state, keyed by session ID.
  std::unordered_map<std::string, SessionInfo> GetDetailedStatus() EXCLUDES(mu);

  // The receiving sides of the event queues. No lock: the queues are made
  // once with the gateway.
  EventQueue<MarketData>& GetMarketData() { return marketData; }
  EventQueue<MarketDataReject>& GetMarketDataRejects() { return mdRejects; }
  EventQueue<ExecutionReport>& GetExecutionReports() { return execReports; }
  EventQueue<Position>& GetPositions() { return positions; }
  EventQueue<TradeCapture>& GetTrades() { return trades; }
  EventQueue<OrderStatus>& GetOrderStatuses() { return orderStatuses; }

  // Closes every session's stream (no Logout), ends and joins every task.
  // Idempotent; also run by the destructor. Must not be called from a
  // gateway task.
  void Shutdown() EXCLUDES(mu);

  // ---- Internals: the session tasks' operations, visible for tests -------

  const Timings& timings() const { return options_.timings; }
  const std::string& storeDir() const { return storeDir_; }
  // The session, or nullptr. Takes mu for reading.
  std::shared_ptr<LPSession> findSession(std::string_view sessionID) EXCLUDES(mu);
  // Session IDs in construction order.
  const std::vector<std::string>& sessionOrder() const { return sessionOrder_; }
  // Number of background tasks still running (tests check for leaks).
  size_t runningTasks() { return tasks_.running(); }
  std::stop_token stopToken() const { return tasks_.token(); }
  // Starts fn on a gateway task; false once Shutdown() has begun.
  bool spawnTask(std::function<void(std::stop_token)> fn) { return tasks_.spawn(std::move(fn)); }

  // Connection (connect.cc).
  void connectSession(const std::shared_ptr<LPSession>& session, std::stop_token stop) EXCLUDES(mu);

  // Logon (logon.cc). On success `leftover` receives the bytes of the answer
  // that follow its first complete message; the reader task starts with them.
  Error sendLogon(const std::shared_ptr<LPSession>& session, std::string& leftover) EXCLUDES(mu);

  // Inbound sequence check (sequence.cc). Starts the gap's ResendRequest task.
  Error validateAndUpdateInSeq(const std::shared_ptr<LPSession>& session, std::string_view msg) EXCLUDES(mu);

  // Heartbeats (heartbeat.cc).
  void heartbeatLoop(const std::shared_ptr<LPSession>& session, std::stop_token stop) EXCLUDES(mu);
  Error sendHeartbeat(LPSession& session, Stream& conn, std::string_view testReqID) EXCLUDES(mu);

  // Reader task and dispatcher (reader.cc).
  void readMessages(const std::shared_ptr<LPSession>& session, std::string initial, std::stop_token stop)
      EXCLUDES(mu);
  void processMessage(const std::shared_ptr<LPSession>& session, Stream& conn, std::string_view msg) EXCLUDES(mu);

  // Resend and gap fill (resend.cc).
  Error sendResendRequest(LPSession& session, int64_t beginSeqNo, int64_t endSeqNo) EXCLUDES(mu);
  Error sendSequenceReset(LPSession& session, Stream& conn, int64_t newSeqNo, bool gapFill) EXCLUDES(mu);
  void handleResendRequest(LPSession& session, std::string_view msg) EXCLUDES(mu);
  void handleSequenceReset(LPSession& session, std::string_view msg) EXCLUDES(mu);

  // Persistence (sequence_numbers.cc, msg_store.cc).
  void loadSequenceNumbers(LPSession& session);
  Error saveSequenceNumbers(LPSession& session);
  void resetSequenceNumbers(LPSession& session);
  void storeMessage(LPSession& session, int64_t seqNum, std::string_view msg);
  std::optional<std::string> getStoredMessage(LPSession& session, int64_t seqNum);
  // Adds one to OutSeqNum, saves both numbers, returns the new OutSeqNum.
  int64_t getNextOutSeqNum(LPSession& session) REQUIRES(mu);

  // The common send path (sender.cc) of every newly numbered message. With
  // session.sendMu held throughout: allocate the number under mu (running
  // `underMu` inside that hold), format the standard header with MsgType and
  // a fresh SendingTime followed by `fields`, buildMessage, store it when
  // `store`, run `beforeWrite`, set the write deadline now + writeTimeout and
  // write it in one write.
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
  SendOutcome sendNumbered(LPSession& session, Stream& conn, const OutboundSpec& spec) EXCLUDES(mu);

  // Application handlers (market_data.cc, orders.cc, positions.cc, trades.cc).
  void handleMarketDataSnapshot(LPSession& session, std::string_view msg);
  void handleMarketDataIncremental(LPSession& session, std::string_view msg);
  void handleMarketDataReject(LPSession& session, std::string_view msg) EXCLUDES(mu);
  void handleExecutionReport(LPSession& session, std::string_view msg);
  void handleOrderCancelReject(LPSession& session, std::string_view msg);
  void handlePositionReport(LPSession& session, std::string_view msg);
  void handleRequestForPositionsAck(LPSession& session, std::string_view msg);
  void handleTradeCaptureReport(LPSession& session, std::string_view msg);
  void handleTradeCaptureReportAck(LPSession& session, std::string_view msg);

  // The subscription table (tests look at it).
  std::unordered_map<std::string, std::string> subscriptions() EXCLUDES(mu) {
    ReaderMutexLock lock(&mu);
    return mdSubscriptions;
  }

  // The gateway lock. Public so that LPSession's members can name it in
  // their GUARDED_BY annotations.
  mutable SharedMutex mu;

 private:
  const GatewayOptions options_;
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

  std::unordered_map<std::string, std::string> mdSubscriptions GUARDED_BY(mu);  // MDReqID -> symbol
  std::unordered_map<std::string, bool> posSubscriptions GUARDED_BY(mu);        // unused

  TaskGroup tasks_;
};

// One configured FIX session. Settings (SessionConfig) are fixed; the state
// below is guarded as annotated.
struct LPSession : SessionConfig {
  LPSession(SessionConfig cfg, std::string storeDir);

  std::string Status GUARDED_BY(&FIXGateway::mu){kStatusDisconnected};
  TimePoint LastHeartbeat GUARDED_BY(&FIXGateway::mu){};  // zero until the first Logon
  StreamPtr conn GUARDED_BY(&FIXGateway::mu);

  // Last number sent / last number accepted. Atomic: see the header comment
  // for who writes them.
  std::atomic<int64_t> OutSeqNum{0};
  std::atomic<int64_t> InSeqNum{0};

  const std::string storeDir;
  MessageStore msgStore;  // the store of sent messages; its lock is msgStoreMu
  SeqNumFile seqNumFile;

  // The send lock (lock order 1).
  Mutex sendMu;
};

// Builds the gateway from the environment (see config.cc). Never fails.
std::unique_ptr<FIXGateway> NewFIXGateway();
std::unique_ptr<FIXGateway> NewFIXGateway(const GatewayOptions& options);

// Environment helpers: an unset variable and one set to "" give the default.
std::string getEnvOrDefault(const char* key, std::string_view defaultValue);
int64_t getEnvIntOrDefault(const char* key, int64_t defaultValue);

}  // namespace fix
