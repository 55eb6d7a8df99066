// The gateway's counts: message kinds and disconnect causes by name, one
// session's cells read into a plain value, and GetCounters().
#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "fix/codec/tags.h"
#include "fix/counters.h"
#include "fix/session/engine.h"
#include "fix/session/session_counters.h"

namespace fix {
namespace {

// Sorts message types into counted kinds, names kinds and causes, and copies the running counts
// into plain values. GetCounters() walks the sessions in construction order, has each one's atomic
// cells loaded singly, then appends the figures of the six queues. Nothing pauses the session
// tasks meanwhile, so the result is not a picture of one instant. On the writing side, countEnd()
// settles which cause an attempt's end is counted under.
constexpr std::array<std::string_view, kMessageKinds> kKindNames = {
    "logon",           "heartbeat",          "test_request",     "resend_request",
    "reject",          "sequence_reset",     "logout",           "market_data_request",
    "market_data",     "market_data_reject", "execution_report", "order_cancel_reject",
    "business_reject", "position",           "trade_capture",    "other",
};

// Indexed by the enum's numeric value, as is the table above: index 4 gives "no_answer". The order
// must follow DisconnectCause, since a swapped pair still compiles and a name left out at the end
// becomes an empty string.
constexpr std::array<std::string_view, kDisconnectCauses> kCauseNames = {
    "application",  "counterparty_logout", "read_error",  "heartbeat_failed", "no_answer", "oversized_message",
    "logon_failed", "connect_failed",      "task_failed", "sequence_too_low", "fenced",
};

}  // namespace

MessageKind messageKindOf(std::string_view msgType) {
  // On the quote path for every inbound message: one or two bytes, looked at
  // directly.
  if (msgType.size() == 1) {
    switch (msgType[0]) {
      // Snapshots and incremental refreshes share one kind, so one of each counts as 2.
      case 'W':
      case 'X':
        return MessageKind::kMarketData;
      case '0':
        return MessageKind::kHeartbeat;
      case '1':
        return MessageKind::kTestRequest;
      case '2':
        return MessageKind::kResendRequest;
      case '3':
        return MessageKind::kReject;
      case '4':
        return MessageKind::kSequenceReset;
      case '5':
        return MessageKind::kLogout;
      case '8':
        return MessageKind::kExecutionReport;
      case '9':
        return MessageKind::kOrderCancelReject;
      case 'A':
        return MessageKind::kLogon;
      case 'V':
        return MessageKind::kMarketDataRequest;
      case 'Y':
        return MessageKind::kMarketDataReject;
      case 'j':
        return MessageKind::kBusinessReject;
      default:
        return MessageKind::kOther;
    }
  }
  // Reached by an empty type and by types of two or more bytes. The whole string is compared, so
  // "W1" falls through to kOther instead of counting as market data.
  if (msgType == kMsgTypePositionReport || msgType == kMsgTypeRequestForPositionsAck) return MessageKind::kPosition;
  if (msgType == kMsgTypeTradeCaptureReport || msgType == kMsgTypeTradeCaptureReportAck) {
    return MessageKind::kTradeCapture;
  }
  return MessageKind::kOther;
}

std::string_view messageKindName(MessageKind kind) {
  const auto i = static_cast<size_t>(kind);
  return i < kKindNames.size() ? kKindNames[i] : "other";
}

std::string_view disconnectCauseName(DisconnectCause cause) {
  const auto i = static_cast<size_t>(cause);
  // The fallback is not in the table, so a value out of range stays distinct from every real
  // cause.
  return i < kCauseNames.size() ? kCauseNames[i] : "unknown";
}

SessionCounters SessionCounterCells::read(std::string sessionID) const {
  SessionCounters c;
  c.SessionID = std::move(sessionID);
  // Relaxed loads give whole values but no order between cells: one count may already include a
  // message that a related count does not yet show.
  auto load = [](const Cell& cell) { return cell.load(std::memory_order_relaxed); };
  for (size_t i = 0; i < kMessageKinds; ++i) {
    c.Received[i] = load(received_[i]);
    c.Sent[i] = load(sent_[i]);
  }
  for (size_t i = 0; i < kDisconnectCauses; ++i) c.Disconnects[i] = load(disconnects_[i]);
  c.GapsDetected = load(gaps_);
  c.ResendRequestsAnswered = load(resendRequestsAnswered_);
  c.MessagesResent = load(resent_);
  c.MessagesGapFilled = load(gapFilled_);
  c.Logons = load(logons_);
  c.ReconnectAttempts = load(reconnectAttempts_);
  c.ResetsGivingUp = load(resetsGivingUp_);
  c.NumbersGivenUp = load(numbersGivenUp_);
  c.StoreWrites = load(storeWrites_);
  c.ReservationWaits = load(reservationWaits_);
  c.Fenced = load(fenced_);
  // The cell holds nanoseconds. The explicit cast is needed where TimePoint ticks more coarsely,
  // and it truncates: with microsecond ticks, 1999 ns becomes 1.
  c.LastReceived = TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::nanoseconds(lastReceivedNs_.load(std::memory_order_relaxed))));
  return c;
}

void GatewayEngine::countEnd(const Connection& attempt, DisconnectCause cause) {
  LPSession& session = attempt.session();
  // The fence is set before anything it stops can notice: a sender woken by
  // it, or a task failing on the stream it closed, ends the attempt because
  // of it, whichever of them counts first.
  if (session.keeper && session.keeper->fenced()) cause = DisconnectCause::kFenced;
  // Disconnect() takes the same claim, so a read error noticed after the application's teardown
  // has claimed the end adds no second count.
  if (attempt.claimEndCause()) session.counters.disconnected(cause);
}

GatewayCounters GatewayEngine::GetCounters() {
  GatewayCounters out;
  out.Sessions.reserve(sessionOrder_.size());
  for (const std::string& id : sessionOrder_) {
    // findSession() takes mu for reading on each pass, so the caller must not hold it. The cells
    // are read after that lock is released, with the shared pointer keeping the session alive.
    if (const std::shared_ptr<LPSession> session = findSession(id)) out.Sessions.push_back(session->counters.read(id));
  }
  auto queue = [&](std::string_view name, const auto& q) {
    out.Queues.push_back(QueueCounters{std::string(name), q.depth(), q.capacity(), q.pushed(), q.dropped()});
  };
  queue("market_data", marketData);
  queue("market_data_rejects", mdRejects);
  queue("execution_reports", execReports);
  queue("positions", positions);
  queue("trades", trades);
  queue("order_statuses", orderStatuses);
  return out;
}

}  // namespace fix
