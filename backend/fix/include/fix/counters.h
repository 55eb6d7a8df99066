// The gateway's running counts, as FIXGateway::GetCounters() reports them:
// per session, the messages received and sent by kind, the sequence gaps,
// the resend work, the Logons, the disconnects by cause, the reconnect
// attempts, when bytes last arrived, the resets that gave up numbers and the
// work of a supplied sequence store; per queue, its depth, capacity and the
// records pushed and dropped.
//
// Every count starts at zero when the gateway is built and only grows while
// it lives (a monitoring system sees a restart as a reset). Counts are kept
// where each event happens, with one relaxed atomic addition, and are read
// without a lock: a GetCounters() value is a plain copy whose counts were
// each read at some moment during the call, not one instant for all of them
// (a message counted as received may not yet be on its queue, and the other
// way round). Any thread may call the functions below; they are pure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fix/export.h"
#include "fix/records.h"

namespace fix {

// Kinds of FIX message, by MsgType (35): the session-level messages, and the
// application messages the gateway sends or acts on. A kind stands for one
// MsgType, except kMarketData (snapshot "W" and incremental refresh "X"),
// kPosition (PositionReport "AP" and RequestForPositionsAck "AO"),
// kTradeCapture (TradeCaptureReport "AE" and its acknowledgement "AQ") and
// kOther (every MsgType not listed, an absent one included).
enum class MessageKind : uint8_t {
  kLogon,              // "A"
  kHeartbeat,          // "0"
  kTestRequest,        // "1"
  kResendRequest,      // "2"
  kReject,             // "3"
  kSequenceReset,      // "4"
  kLogout,             // "5"
  kMarketDataRequest,  // "V"
  kMarketData,         // "W", "X"
  kMarketDataReject,   // "Y"
  kExecutionReport,    // "8"
  kOrderCancelReject,  // "9"
  kBusinessReject,     // "j"
  kPosition,           // "AP", "AO"
  kTradeCapture,       // "AE", "AQ"
  kOther,
};
inline constexpr size_t kMessageKinds = static_cast<size_t>(MessageKind::kOther) + 1;

// The kind of a message with MsgType `msgType`.
FIX_EXPORT MessageKind messageKindOf(std::string_view msgType);
// The kind's name in lower case with underscores, e.g. "market_data",
// "execution_report", "sequence_reset", "other".
FIX_EXPORT std::string_view messageKindName(MessageKind kind);

// Why a session's connection ended, or why an attempt to make one failed.
enum class DisconnectCause : uint8_t {
  kApplication,         // Disconnect() on a session that was not disconnected
  kCounterpartyLogout,  // a Logout arrived
  kReadError,           // the stream failed or the counterparty closed it
  kHeartbeatFailed,     // a Heartbeat or TestRequest could not be sent
  kNoAnswer,            // a liveness TestRequest went unanswered
  kOversizedMessage,    // an incomplete inbound message outgrew its bound
  kLogonFailed,         // the Logon was refused, unanswered or not understood
  kConnectFailed,       // the dial, the proxy dialogue or the TLS handshake failed
  kTaskFailed,          // the system refused a session task its thread
  kSequenceTooLow,      // acknowledged delivery: a number below the expected one without PossDupFlag,
                        // answered with a Logout (in the reader, or as the Logon's answer)
  kFenced,              // the session's SequenceStore failed (sequence_store.h): closed without a Logout
                        // (whichever task saw the end first)
};
inline constexpr size_t kDisconnectCauses = static_cast<size_t>(DisconnectCause::kFenced) + 1;

// The cause's name in lower case with underscores, e.g. "read_error".
FIX_EXPORT std::string_view disconnectCauseName(DisconnectCause cause);

struct SessionCounters {
  std::string SessionID;
  // Every inbound message framed (the Logon answer included), whether or not
  // its sequence number was accepted; by kind.
  std::array<uint64_t, kMessageKinds> Received{};
  // Every message written whole to the counterparty, by kind: newly numbered
  // ones, the Logout, gap fills (kSequenceReset) and resent messages.
  std::array<uint64_t, kMessageKinds> Sent{};
  uint64_t GapsDetected = 0;            // inbound numbers above the expected one
  uint64_t ResendRequestsAnswered = 0;  // counterparty ResendRequests answered on a live stream
  uint64_t MessagesResent = 0;          // stored messages sent again in those answers
  uint64_t MessagesGapFilled = 0;       // numbers covered by a gap fill in those answers
  uint64_t Logons = 0;                  // successful Logons
  // Each connection's end, or each failed attempt, once: under the cause
  // seen first when several tasks (or the application's Disconnect) see it.
  std::array<uint64_t, kDisconnectCauses> Disconnects{};
  uint64_t ReconnectAttempts = 0;  // attempts started by the reconnect supervision
  TimePoint LastReceived{};        // when bytes were last read from the counterparty; zero: never
  // Acknowledged delivery: resets of the inbound numbers (ours before a
  // Logon, the counterparty's ResetSeqNumFlag at Logon or its SequenceReset
  // in reset mode) that gave up numbers, each logged on one line ("[FIX]
  // Sequence reset for <session> gives up ..."), and how many numbers they
  // gave up in all: holes never received, and numbers whose records were not
  // yet acknowledged (no restart can ask for them again). Any increase means
  // records may be missing.
  uint64_t ResetsGivingUp = 0;
  uint64_t NumbersGivenUp = 0;
  // With a SequenceStore (sequence_store.h; all 0 without one): the writes
  // it took, the messages whose sending waited for a reservation of outbound
  // numbers (few: the next block is asked for when half of one is used), and
  // whether the session was fenced (0 or 1: a store call failed; the session
  // stopped and refuses Connect).
  uint64_t StoreWrites = 0;
  uint64_t ReservationWaits = 0;
  uint64_t Fenced = 0;

  uint64_t received(MessageKind k) const { return Received[static_cast<size_t>(k)]; }
  uint64_t sent(MessageKind k) const { return Sent[static_cast<size_t>(k)]; }
  uint64_t disconnects(DisconnectCause c) const { return Disconnects[static_cast<size_t>(c)]; }

  bool operator==(const SessionCounters&) const = default;
};

// One event queue. Pushed counts the records appended; Dropped the records
// offered and not kept (a full queue that drops, or a wait for room ended by
// the gateway's shutdown).
struct QueueCounters {
  std::string Name;  // "market_data", "market_data_rejects", "execution_reports",
                     // "positions", "trades", "order_statuses"
  size_t Depth = 0;
  size_t Capacity = 0;
  uint64_t Pushed = 0;
  uint64_t Dropped = 0;

  bool operator==(const QueueCounters&) const = default;
};

struct GatewayCounters {
  std::vector<SessionCounters> Sessions;  // in the session table's order
  std::vector<QueueCounters> Queues;      // in the order listed above
};

}  // namespace fix
