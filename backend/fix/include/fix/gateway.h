// FIXGateway: the FIX 4.4 initiator gateway, as an application uses it.
//
// One gateway holds a fixed table of four sessions (LMAX_PROD, LMAX_DEMO,
// YOFX1, YOFX2) built from the environment by NewFIXGateway() (the variables
// are listed in the README). The application:
//   * opens a session with Connect(), which returns at once; the dial, the
//     proxy dialogue, the TLS handshake and the Logon run in the background,
//     and the session's status moves DISCONNECTED -> CONNECTING -> CONNECTED
//     -> LOGGED_IN (or back to DISCONNECTED when a step fails: the reason is
//     on the log);
//   * subscribes with SubscribeMarketData() once the session is LOGGED_IN;
//   * reads records from the six queues (GetMarketData() ...), one consumer
//     or many, and waits on several at once with waitAny() (event_queue.h);
//   * watches GetDetailedStatus() (statusJSON() in status_json.h renders it)
//     and GetCounters() (counters.h);
//   * ends a session with Disconnect(), and the whole gateway with Shutdown()
//     or by destroying it.
//
// A queue that is full drops the newest market data, market data rejects,
// positions and trades; execution reports and order statuses wait for room
// (holding the session's reading until the application takes a record).
// With acknowledged delivery on, positions and trades wait for room too.
//
// Thread safety: every member may be called from any thread, except
// Shutdown() from inside a gateway task. The queues live as long as the
// gateway.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "fix/counters.h"
#include "fix/error.h"
#include "fix/event_queue.h"
#include "fix/export.h"
#include "fix/records.h"
#include "fix/sequence_store.h"
#include "fix/timings.h"

namespace fix {

// Session status words, as GetDetailedStatus() reports them.
inline constexpr std::string_view kStatusDisconnected = "DISCONNECTED";
inline constexpr std::string_view kStatusConnecting = "CONNECTING";
inline constexpr std::string_view kStatusConnected = "CONNECTED";
inline constexpr std::string_view kStatusLoggedIn = "LOGGED_IN";

// Session supervision beyond the protocol's own rules. Both parts are off by
// default; with them off a session behaves exactly as without them.
//  * liveness: when nothing has been received for a heartbeat interval plus
//    Timings::livenessMargin, a TestRequest is sent; when nothing has been
//    received one interval after it, the session is ended ("[FIX] No answer
//    to TestRequest ...") as a failed heartbeat ends it.
//  * reconnect: after a session ends without the application asking (a read
//    error, a failed heartbeat, an inbound Logout, a failed Logon or dial, a
//    failed liveness check), it is connected again after reconnectMin,
//    doubling up to reconnectMax, until the application calls Disconnect or
//    the gateway shuts down; a Logon resets the wait to reconnectMin.
// NewFIXGateway reads them from FIX_LIVENESS, FIX_RECONNECT (on only when
// exactly "true"), FIX_RECONNECT_MIN_MS and FIX_RECONNECT_MAX_MS.
struct Supervision {
  bool liveness = false;
  bool reconnect = false;
  std::chrono::milliseconds reconnectMin{1'000};
  std::chrono::milliseconds reconnectMax{30'000};
};

// The supervision settings from the environment (defaults when unset).
FIX_EXPORT Supervision supervisionFromEnvironment();

// Acknowledged delivery (GatewayOptions::acknowledgedDelivery), off by
// default. With it off, the InSeqNum written
// to a session's sequence-number file is the last number accepted, saved as
// each message is accepted.
//
// With it on, the InSeqNum written to the file is the session's committed
// number: the highest N such that every inbound number up to N has been
// processed, and every record made from those messages of the kinds that must
// not be lost (ExecutionReport, OrderStatus, TradeCapture, Position) has been
// acknowledged by the application with Acknowledge(). A number whose message
// made no such record commits as soon as it is processed. The numbers in
// memory (the status snapshot's InSeqNum, the sequence check) are as without
// it. After a restart the session's Logon reveals every number above the
// committed one as a gap, and the counterparty sends those messages again:
// they become records again, with the same SessionID and MsgSeqNum and
// PossDupFlag true. A record the application never acknowledges (taken and
// lost, or still queued when the process ends) therefore comes back after the
// next start; the application must tolerate seeing a record twice.
// It is chosen in code only (GatewayOptions::acknowledgedDelivery), never
// from the environment: it is a contract between the application and the
// library. An application that never calls Acknowledge() would, with it on,
// keep its saved InSeqNum at its first durable record, and its reader would
// wait on a full positions or trades queue.
//
// In detail, with it on:
//  * The committed number is written once per batch of messages read
//    together, and by the Acknowledge() call that moves it (a call that
//    finds another thread writing leaves the write to it). A crash may bring
//    messages back, never lose them.
//  * A missing number (a gap, until the counterparty resends or gap-fills
//    it) holds the committed number below it. It stays a hole of the
//    session, not of the connection: when the connection drops before the
//    counterparty has answered, the next Logon (Connect, or the reconnect
//    supervision) asks for every hole still open again ("[FIX] Open gap for
//    <session> asked for again: <first> to <last>"). Holes are kept as
//    ranges, at most 1024 (beyond that the highest ones are joined, and the
//    numbers between them come back as copies). A restart asks again for
//    everything above the committed number.
//  * A number is processed when its message passed the sequence check (in
//    order, ahead of order, or resent with PossDupFlag) and was handled, or
//    when a SequenceReset covered it (a gap fill its own MsgSeqNum up to
//    NewSeqNo - 1; a reset every number below NewSeqNo). A message without
//    a usable MsgSeqNum (its records carry MsgSeqNum 0) is not tracked at
//    all; the numbers a gap fill without one moves the expected number over
//    become holes.
//  * A message numbered below the expected one without PossDupFlag (the
//    counterparty's numbers went back without a reset) is not handled: the
//    session sends a Logout whose Text (58) is the sequence error ("sequence
//    number too low: expected <n>, got <m> (no PossDupFlag)") and ends,
//    counted under DisconnectCause::kSequenceTooLow; as the answer to the
//    Logon it fails the Logon. (Without acknowledged delivery such a message
//    is logged and handled as always.)
//  * Records of a number already committed (or already settled above a
//    gap), such as a second copy sent again, are owed nothing: they carry
//    AlreadyCommitted (records.h), and acknowledging them does nothing.
//    Records of a number still owed count together, whichever delivery made
//    them: acknowledgements are counts per number.
//  * Positions and trades wait for room in a full queue like execution
//    reports (a dropped one would hold the committed number back).
//  * Shutdown() never loses a record whose number was committed: a record
//    the stop keeps from its queue is logged ("[FIX] Gateway stopping, ...
//    not queued (SessionID=..., MsgSeqNum=..., ...)") and its number never
//    commits, so it comes back after the next start. Records still queued
//    when the gateway stops may be taken and acknowledged afterwards.
//  * A reset of the numbers (ResetSeqNumFlag, the counterparty's
//    ResetSeqNumFlag at Logon, a SequenceReset below the committed number)
//    starts the committed number over with them. A reset gives up every
//    open hole, and the numbers whose records are still owed from where the
//    new numbering starts (their acknowledgements still count, but no
//    restart can ask for them again); a SequenceReset that moves the numbers
//    forward leaves the records owed below it owed. When it gives up
//    anything it says so on one line, "[FIX] Sequence reset for <session>
//    gives up <n> inbound numbers (<which reset>): not received <ranges>;
//    records not acknowledged <ranges>", and counts it (ResetsGivingUp and
//    NumbersGivenUp in counters.h). What an earlier run of the process left
//    above the committed number is not known to it: a reset at the first
//    Logon after a start gives that up without a line.

// Construction options; the defaults are production values.
struct GatewayOptions {
  Timings timings;
  // Unset: NewFIXGateway takes it from the environment.
  std::optional<Supervision> supervision;
  // Acknowledged delivery (above); off unless the application sets it.
  bool acknowledgedDelivery = false;
  // Called after each successful Logon of a session, with the session's ID,
  // on the gateway task that made the Logon, before the session's reader
  // starts; no gateway lock is held. It may call SubscribeMarketData (the
  // session is LOGGED_IN), GetDetailedStatus and Disconnect; it must not
  // call Shutdown, and should return promptly: the session reads nothing
  // until it returns.
  std::function<void(const std::string& sessionID)> onLogon;
  // Where each session's numbers are kept besides its file (a store of the
  // application's, e.g. a replicated key-value bucket; sequence_store.h).
  // Unset: the file alone, as always.
  SequenceStoreOptions sequenceStore;
};

class FIX_EXPORT FIXGateway {
 public:
  virtual ~FIXGateway() = default;
  FIXGateway(const FIXGateway&) = delete;
  FIXGateway& operator=(const FIXGateway&) = delete;

  // Starts a connection attempt for the session in the background and
  // returns at once. Errors: "session not found: <id>", "session fenced:
  // <cause>" (its SequenceStore failed, sequence_store.h), "session already
  // <status>" (CONNECTING, CONNECTED or LOGGED_IN), "gateway is shut down",
  // "could not start the connect task: <cause>".
  virtual Error Connect(const std::string& sessionID) = 0;

  // Sends a Logout when the session has a stream, closes it, cancels an
  // attempt still dialling or handshaking, and marks the session
  // "DISCONNECTED". Error: "session not found: <id>".
  virtual Error Disconnect(const std::string& sessionID) = 0;

  // Sends one MarketDataRequest (a snapshot plus updates of the best bid and
  // offer) for `symbol` and returns its MDReqID; the quotes arrive on
  // GetMarketData(), a refusal on GetMarketDataRejects(). Errors: "session
  // not found: <id>", "session not logged in: <status>", "connection not
  // available", "invalid symbol: contains the field delimiter SOH", "failed
  // to send market data request: <cause>".
  virtual Result<std::string> SubscribeMarketData(const std::string& sessionID, const std::string& symbol) = 0;

  // With acknowledged delivery on: the application has delivered (stored,
  // handed on) the record made from message `msgSeqNum` of the session; once
  // every record of that message is acknowledged, the number may commit. A
  // message that made several records counts each; acknowledging a number
  // that is owed nothing does nothing. May be called from any thread, also
  // before the session has finished handling the message and after
  // Shutdown(); it may write the sequence-number file (one small write).
  // With it off this does nothing. Error: "session not found: <id>".
  virtual Error Acknowledge(std::string_view sessionID, int64_t msgSeqNum) = 0;
  // The same for a record: Acknowledge(record.SessionID, record.MsgSeqNum).
  template <typename Record>
  Error Acknowledge(const Record& record) {
    return Acknowledge(record.SessionID, record.MsgSeqNum);
  }

  // A consistent copy of every session's state, keyed by session ID.
  virtual std::unordered_map<std::string, SessionInfo> GetDetailedStatus() = 0;

  // The running counts of every session (in the session table's order) and
  // of every queue, as described in counters.h. Takes no lock the sessions'
  // tasks wait for: cheap enough to call every second.
  virtual GatewayCounters GetCounters() = 0;

  // The receiving sides of the event queues.
  virtual EventQueue<MarketData>& GetMarketData() = 0;
  virtual EventQueue<MarketDataReject>& GetMarketDataRejects() = 0;
  virtual EventQueue<ExecutionReport>& GetExecutionReports() = 0;
  virtual EventQueue<Position>& GetPositions() = 0;
  virtual EventQueue<TradeCapture>& GetTrades() = 0;
  virtual EventQueue<OrderStatus>& GetOrderStatuses() = 0;

  // Closes every session's stream (no Logout), ends and joins every task and
  // writes every queued log line. Idempotent; destroying the gateway runs it.
  // A session's SequenceStore thread outlives it, so that acknowledgements
  // made after it still reach the store: destroying the gateway writes the
  // last inbound number and ends that thread.
  virtual void Shutdown() = 0;

 protected:
  FIXGateway() = default;
};

// Builds the gateway from the environment. Never fails: a session whose
// settings are missing fails its Connect attempt with a line naming the
// missing variable.
FIX_EXPORT std::unique_ptr<FIXGateway> NewFIXGateway();
FIX_EXPORT std::unique_ptr<FIXGateway> NewFIXGateway(const GatewayOptions& options);

}  // namespace fix
