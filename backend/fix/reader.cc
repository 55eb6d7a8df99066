// The reader task and the dispatcher.
//
// readMessages() is the one reader of a logged-in session's stream. It starts
// with the bytes that followed the Logon answer, then reads chunks of up to
// 8192 bytes into one reused buffer, cuts the bytes into messages and hands
// each complete one to processMessage(), one at a time, in arrival order. An
// unfinished tail is carried over to the next read, up to kMaxCarryOver bytes.
//
// The task ends silently when, at the top of a pass, the session is no longer
// logged in on the stream the task was started for, or when a stop was
// requested (Shutdown closes the stream; no Logout). A read that merely timed
// out loops; any other read error is logged and disconnects the session,
// unless the session has meanwhile moved on to another stream.
//
// Locks: mu for reading around the status test, for writing around the
// LastHeartbeat update; never held while reading, dispatching or calling
// Disconnect(). The handlers run on this task; a handler that waits for room
// in a full queue holds up this session's reading until a stop request.
#include <algorithm>
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "fix/codec.h"
#include "fix/gateway.h"
#include "fix/logger.h"
#include "fix/tags.h"

namespace fix {
namespace {

constexpr size_t kReadChunk = 8192;

// The most bytes kept while waiting for a message to complete. The largest
// messages a session receives (full-book snapshots, position and trade
// reports) are a few kilobytes; 1 MiB is over a hundred reads' worth beyond
// any of them, yet bounds what a counterparty that never completes a message
// can make the gateway hold (and rescan on every read) per session.
constexpr size_t kMaxCarryOver = 1024 * 1024;

// True when a framed element is a whole message: it ends in SOH and, when it
// starts a message ("8=FIX"), holds its CheckSum field. A read can stop right
// after any SOH inside a message; such a head must wait for the rest instead
// of being dispatched in halves. Stray bytes that end in SOH are handed on as
// they are.
bool isCompleteElement(std::string_view e) {
  if (e.empty() || e.back() != kSOH) return false;
  if (!e.starts_with("8=FIX")) return true;
  return e.find("\x01" "10=") != std::string_view::npos;
}

// The carry-over is the head of one message ("8=FIX" at its start) that still
// lacks its CheckSum field or that field's closing SOH. Tells whether the
// bytes appended since (from `oldSize` on) can have finished it; `tenAt` is
// the position of the head's first "<SOH>10=" (npos while there is none) and
// is kept up to date. Only the new bytes are searched (plus the three before
// them, where "<SOH>10=" can begin), so a message arriving in many reads costs
// time linear in its length instead of a rescan of the whole head per read.
bool headMayBeComplete(std::string_view data, size_t oldSize, size_t& tenAt) {
  if (tenAt == std::string_view::npos) {
    tenAt = data.find("\x01" "10=", oldSize >= 3 ? oldSize - 3 : 0);
    if (tenAt == std::string_view::npos) return false;
  }
  // The head had no SOH after its "10=" (or it would have been complete).
  return data.find(kSOH, std::max(tenAt + 4, oldSize)) != std::string_view::npos;
}

}  // namespace

void FIXGateway::readMessages(const std::shared_ptr<LPSession>& session, std::string initial,
                              std::stop_token stop) {
  std::vector<char> buffer(kReadChunk);
  std::string data = std::move(initial);  // the carry-over, then the carry-over and the new chunk
  StreamPtr own;
  bool first = true;
  // Set while the carry-over is an unfinished message head; see headMayBeComplete.
  bool headPending = false;
  size_t headTenAt = std::string_view::npos;
  // Past the bound the session ends: true when it did.
  auto carryOverTooLong = [&] {
    if (data.size() <= kMaxCarryOver) return false;
    logf("[FIX] Incomplete message from {} exceeds {} bytes, disconnecting", session->Name, kMaxCarryOver);
    Disconnect(session->ID).IgnoreError();
    return true;
  };

  for (;;) {
    if (stop.stop_requested()) return;
    StreamPtr conn;
    {
      ReaderMutexLock lock(&mu);
      if (first) own = session->conn;
      if (session->Status != kStatusLoggedIn || !session->conn || session->conn != own) return;
      conn = session->conn;
    }

    if (first) {
      // The bytes that followed the Logon answer come first, as if read.
      first = false;
    } else {
      conn->setReadDeadline(deadlineIn(timings().readDeadline));
      Result<size_t> n = conn->read(buffer);
      if (!n) {
        if (n.error().isTimeout()) continue;
        if (stop.stop_requested()) return;
        {
          // Another task disconnected this stream and a new one is already
          // the session's: nothing of this task's is left to tear down.
          ReaderMutexLock lock(&mu);
          if (session->conn && session->conn != own) return;
        }
        logf("[FIX] Read error for {}: {}", session->Name, n.error());
        Disconnect(session->ID).IgnoreError();
        return;
      }
      const size_t oldSize = data.size();
      data.append(buffer.data(), *n);
      // Splitting would give back the same unfinished head: only the bound
      // on the carry-over applies.
      if (headPending && !headMayBeComplete(data, oldSize, headTenAt)) {
        if (carryOverTooLong()) return;
        continue;
      }
    }

    // Dispatch the complete messages; keep the unfinished tail in place (no
    // copy while a long message is still arriving).
    const std::vector<std::string_view> messages = splitFIXMessages(data);
    size_t consumed = data.size();
    for (size_t i = 0; i < messages.size(); ++i) {
      // A handler may have been waiting on a full queue when the gateway
      // shut down: nothing more is dispatched.
      if (stop.stop_requested()) return;
      if (i + 1 == messages.size() && !isCompleteElement(messages[i])) {
        consumed = static_cast<size_t>(messages[i].data() - data.data());
        break;
      }
      processMessage(session, *conn, messages[i]);
    }
    data.erase(0, consumed);
    headPending = data.starts_with("8=FIX");
    headTenAt = headPending ? data.find("\x01" "10=") : std::string_view::npos;
    if (carryOverTooLong()) return;
  }
}

void FIXGateway::processMessage(const std::shared_ptr<LPSession>& sessionPtr, Stream& conn, std::string_view msg) {
  LPSession& session = *sessionPtr;
  logf("[FIX] Received from {}: {}", session.Name, formatFIXMessage(msg));

  if (Error err = validateMessage(msg); !err.ok()) {
    logf("[FIX] Message validation error for {}: {}", session.Name, err);
  }

  const std::string_view msgType = extractTag(msg, tag::MsgType);
  // SequenceReset numbers are handled by handleSequenceReset alone.
  if (msgType != "4") {
    if (Error err = validateAndUpdateInSeq(sessionPtr, msg); !err.ok()) {
      logf("[FIX] Sequence error for {}: {}", session.Name, err);
    }
  }

  if (msgType == "0") {
    {
      WriterMutexLock lock(&mu);
      session.LastHeartbeat = std::chrono::system_clock::now();
    }
    logf("[FIX] Received Heartbeat from {}", session.Name);
  } else if (msgType == "1") {
    const std::string_view testReqID = extractTag(msg, tag::TestReqID);
    logf("[FIX] Received TestRequest from {}: TestReqID={}", session.Name, testReqID);
    sendHeartbeat(session, conn, testReqID).IgnoreError();
  } else if (msgType == "2") {
    handleResendRequest(session, msg);
  } else if (msgType == "3") {
    logf("[FIX] Received Reject from {}: RefSeqNum={}, Text={}", session.Name, extractTag(msg, tag::RefSeqNum),
         extractTag(msg, tag::Text));
  } else if (msgType == "4") {
    handleSequenceReset(session, msg);
  } else if (msgType == "5") {
    logf("[FIX] Received Logout from {}: {}", session.Name, extractTag(msg, tag::Text));
    Disconnect(session.ID).IgnoreError();
  } else if (msgType == "8") {
    handleExecutionReport(session, msg);
  } else if (msgType == "9") {
    handleOrderCancelReject(session, msg);
  } else if (msgType == "W") {
    handleMarketDataSnapshot(session, msg);
  } else if (msgType == "X") {
    handleMarketDataIncremental(session, msg);
  } else if (msgType == "Y") {
    handleMarketDataReject(session, msg);
  } else if (msgType == "j") {
    logf("[FIX] BusinessReject from {}: RefMsgType={}, Reason={}, Text={}", session.Name,
         extractTag(msg, tag::RefMsgType), extractTag(msg, tag::BusinessRejectReason), extractTag(msg, tag::Text));
  } else if (msgType == "AE") {
    handleTradeCaptureReport(session, msg);
  } else if (msgType == "AO") {
    handleRequestForPositionsAck(session, msg);
  } else if (msgType == "AP") {
    handlePositionReport(session, msg);
  } else if (msgType == "AQ") {
    handleTradeCaptureReportAck(session, msg);
  } else {
    logf("[FIX] Received message type {} from {}", msgType, session.Name);
  }
}

}  // namespace fix
