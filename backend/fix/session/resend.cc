// Message recovery in both directions.
//
// Outbound: sendResendRequest asks the counterparty for missing inbound
// numbers (on the short task that the sequence check starts for a gap), and
// handleResendRequest answers the counterparty's ResendRequest: stored
// messages go out again with PossDupFlag, every other number of the range is
// covered by its own SequenceReset-GapFill. The store keeps application
// messages only (msg_store.h): resending a Logon or a ResendRequest in the
// middle of a session is a protocol fault, and a resent Logon would carry the
// password again, so session-level messages are never sent a second time.
//
// Inbound: handleSequenceReset moves the expected inbound number; a gap fill
// numbered above the expected number first asks for the gap below it.
//
// Attempts: a ResendRequest goes out on the stream of the attempt whose gap
// asked for it, and the answer to an inbound ResendRequest on the stream of
// the attempt whose reader read it; neither ever reaches a newer attempt.
//
// Threads and locks: the two handlers run on the session's reader task.
// handleResendRequest holds the session's send lock (sendMu) for its whole
// answer, so no new message can slip between the resent ones and leave out of
// order; the writes inside that hold go through writeGapFill / writeResend,
// which expect sendMu held and never take it. A teardown of the attempt
// (Disconnect, Shutdown) cuts the answer at the next message boundary: it
// asks the attempt to end before it waits for sendMu. sendSequenceReset and
// sendResendRequest take sendMu themselves (directly or in sendNumbered). mu
// is taken after sendMu, only to read conn / OutSeqNum, and never across a
// write.
#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "fix/codec/codec.h"
#include "fix/codec/tags.h"
#include "fix/logger.h"
#include "fix/session/engine.h"

namespace fix {
namespace {

// A number read from an inbound field; absent or not a number reads as 0.
int64_t numberOrZero(std::string_view value) { return parseFIXInt(value).value_or(0); }

// Writes one message of the answer. A failed write closes the stream, as in
// sendNumbered: part of the message may be on the wire, and nothing written
// after it could be framed by the counterparty.
Error writeOrClose(const GatewayEngine& gw, Stream& conn, std::string_view msg) {
  conn.setWriteDeadline(deadlineIn(gw.timings().writeTimeout));
  Error err = conn.write(msg);
  if (!err.ok()) conn.close();
  return err;
}

// Writes one SequenceReset-GapFill standing in for the outbound number
// newSeqNo - 1, which it carries as its MsgSeqNum. Takes no new number and is
// not stored. Logs the sent line on success.
Error writeGapFill(const GatewayEngine& gw, LPSession& session, Stream& conn, int64_t newSeqNo)
    REQUIRES(session.sendMu) {
  const int64_t seqNum = newSeqNo - 1;
  const std::string sendingTime = formatSendingTime(std::chrono::system_clock::now());
  std::string body;
  appendStandardHeader(body, kMsgTypeSequenceReset, session.SenderCompID, session.TargetCompID, seqNum, sendingTime,
                       /*origSendingTime=*/sendingTime);
  appendField(body, tag::GapFillFlag, "Y");
  appendField(body, tag::NewSeqNo, newSeqNo);
  const std::string msg = buildMessage(session.BeginString, body);
  if (Error err = writeOrClose(gw, conn, msg); !err.ok()) return err;
  session.counters.sent(MessageKind::kSequenceReset);
  logf("[FIX] Sent SequenceReset to {}: SeqNum={}, NewSeqNo={}, GapFill={}", session.Name, seqNum, newSeqNo, true);
  return Error();
}

// Writes a stored message again, rewritten with PossDupFlag and a fresh
// SendingTime; it keeps its first MsgSeqNum and is not stored again.
Error writeResend(const GatewayEngine& gw, LPSession& session, Stream& conn, int64_t seqNum, std::string_view stored)
    REQUIRES(session.sendMu) {
  const std::string resendMsg = addPossDupFlag(stored, std::chrono::system_clock::now());
  if (Error err = writeOrClose(gw, conn, resendMsg); !err.ok()) return err;
  session.counters.sent(messageKindOf(extractTag(stored, tag::MsgType)));
  logf("[FIX] Resent message {} to {}", seqNum, session.Name);
  return Error();
}

}  // namespace

Error GatewayEngine::sendResendRequest(const Connection& attempt, int64_t beginSeqNo, int64_t endSeqNo) {
  LPSession& session = attempt.session();
  {
    // Only while the attempt's stream is the session's: not once it was
    // disconnected, nor on a newer attempt's stream.
    ReaderMutexLock lock(&mu);
    if (!ownsStream(attempt)) return Error::New("connection not available");
  }

  std::string fields;
  appendField(fields, tag::BeginSeqNo, beginSeqNo);
  appendField(fields, tag::EndSeqNo, endSeqNo);
  OutboundSpec spec;
  spec.msgType = kMsgTypeResendRequest;
  spec.fields = fields;
  spec.store = true;
  const SendOutcome out = sendNumbered(attempt, spec);
  if (!out.err.ok()) return out.err;

  logf("[FIX] Sent ResendRequest to {}: SeqNum={}, BeginSeqNo={}, EndSeqNo={}", session.Name, out.seqNum, beginSeqNo,
       endSeqNo);
  return Error();
}

Error GatewayEngine::sendSequenceReset(const Connection& attempt, int64_t newSeqNo, bool gapFill) {
  LPSession& session = attempt.session();
  if (gapFill) {
    if (!attempt.stream()) return Error::New("connection not available");
    MutexLock sendLock(&session.sendMu);
    return writeGapFill(*this, session, *attempt.stream(), newSeqNo);
  }

  // Reset mode takes a new number like any other message, but is not stored.
  std::string fields;
  appendField(fields, tag::GapFillFlag, "N");
  appendField(fields, tag::NewSeqNo, newSeqNo);
  OutboundSpec spec;
  spec.msgType = kMsgTypeSequenceReset;
  spec.fields = fields;
  spec.store = false;
  const SendOutcome out = sendNumbered(attempt, spec);
  if (!out.err.ok()) return out.err;
  logf("[FIX] Sent SequenceReset to {}: SeqNum={}, NewSeqNo={}, GapFill={}", session.Name, out.seqNum, newSeqNo, false);
  return Error();
}

void GatewayEngine::handleResendRequest(const Connection& attempt, std::string_view msg) {
  LPSession& session = attempt.session();
  int64_t beginSeqNo = numberOrZero(extractTag(msg, tag::BeginSeqNo));
  int64_t endSeqNo = numberOrZero(extractTag(msg, tag::EndSeqNo));
  logf("[FIX] Received ResendRequest from {}: BeginSeqNo={}, EndSeqNo={}", session.Name, beginSeqNo, endSeqNo);

  // The whole answer goes out under the send lock: no new message can take a
  // number and reach the wire in the middle of it, and OutSeqNum read here
  // is the number of the last message that has fully left.
  MutexLock sendLock(&session.sendMu);
  StreamPtr conn;
  int64_t outSeqNum = 0;
  {
    ReaderMutexLock lock(&mu);
    if (ownsStream(attempt)) conn = attempt.stream();
    outSeqNum = session.OutSeqNum.load();
  }
  if (!conn) return;
  session.counters.resendRequestAnswered();

  // Numbers above the last one sent were never sent, and numbers below 1
  // never exist; neither gets an answer.
  if (endSeqNo == 0 || endSeqNo > outSeqNum) endSeqNo = outSeqNum;
  beginSeqNo = std::max<int64_t>(beginSeqNo, 1);

  // The answer stops at the first failed write: the stream may hold part of
  // that message, so nothing after it could be read correctly, and each
  // further write could wait out its own deadline while the send lock keeps
  // every other sender (Disconnect included) waiting. It also stops between
  // two messages once the attempt is asked to end (Disconnect, a failed
  // heartbeat) or cancelled (Shutdown): the counterparty chooses the length
  // of the answer, and a teardown must not wait for all of it.
  for (int64_t seqNum = beginSeqNo; seqNum <= endSeqNo; ++seqNum) {
    if (attempt.endRequested() || attempt.cancelled()) {
      logf("[FIX] Resend to {} stopped before message {} (asked for {} to {}): {}", session.Name, seqNum, beginSeqNo,
           endSeqNo, attempt.shuttingDown() ? "gateway shutting down" : "session disconnecting");
      return;
    }
    Error err;
    // The store keeps application messages only: every other number (a
    // session-level message, or one sent before the store began) is a gap.
    if (std::optional<std::string> stored = getStoredMessage(session, seqNum)) {
      err = writeResend(*this, session, *conn, seqNum, *stored);
      if (err.ok()) session.counters.resent();
    } else {
      logf("[FIX] Message {} not found, sending GapFill", seqNum);
      err = writeGapFill(*this, session, *conn, seqNum + 1);
      if (err.ok()) session.counters.gapFilled();
    }
    if (!err.ok()) {
      logf("[FIX] Resend to {} stopped at message {}: {}", session.Name, seqNum, err);
      return;
    }
  }
}

void GatewayEngine::handleSequenceReset(const ConnectionPtr& attempt, std::string_view msg) {
  LPSession& session = attempt->session();
  session.inboundMu.AssertHeld();  // the sequence step's caller holds it
  const std::string_view newSeqNoText = extractTag(msg, tag::NewSeqNo);
  const std::optional<int64_t> parsed = parseFIXInt(newSeqNoText);
  const int64_t newSeqNo = parsed.value_or(0);
  const bool gapFill = containsTag(msg, tag::GapFillFlag, "Y");
  const int64_t own = msgSeqNumOf(msg);  // 0: absent or not a number

  // A gap fill numbered above the expected number shows a gap below it,
  // like any other message: the missing numbers are asked for first, then
  // the gap fill is applied. (Skipping them would lose whatever they held.)
  if (gapFill && own >= 1) {
    const __int128 expectedSeq = static_cast<__int128>(session.InSeqNum.load()) + 1;
    if (own > expectedSeq) requestGap(attempt, static_cast<int64_t>(expectedSeq), own - 1);
  }
  logf("[FIX] Received SequenceReset from {}: NewSeqNo={}, GapFill={}", session.Name, newSeqNo, gapFill);

  if (gapFill) {
    // A gap fill only ever moves the expected number forward.
    const int64_t before = session.InSeqNum.load();
    if (newSeqNo > before) {
      session.InSeqNum.store(newSeqNo - 1);
      if (!acknowledgedDelivery_) {
        saveSequenceNumbers(session).IgnoreError();
        if (session.keeper) session.keeper->inboundMoved();
      }
    }
    if (!acknowledgedDelivery_) return;
    // The gap fill stands for its own number up to NewSeqNo - 1, which are
    // processed. One without a usable number of its own settles nothing:
    // which numbers it covers is unknown, so those it moved the expected
    // number over are holes, asked for again after the next Logon (and after
    // a restart).
    if (own >= 1) {
      if (newSeqNo > own) {
        session.commits.markProcessed(own, newSeqNo - 1);
        session.holes.fill(own, newSeqNo - 1);
      }
    } else if (newSeqNo > before) {
      session.holes.open(before + 1, newSeqNo - 1);
    }
    return;
  }

  // A reset may lower the number, but only to a real one: an absent,
  // unreadable or non-positive NewSeqNo would make the next expected number
  // 0 or less, which no counterparty message can ever carry.
  if (!parsed || *parsed < 1) {
    logf("[FIX] Ignoring SequenceReset from {}: NewSeqNo '{}' is not a valid sequence number", session.Name,
         newSeqNoText);
    return;
  }
  if (acknowledgedDelivery_) {
    // The holes go with the old numbering, and so do the records still owed
    // from NewSeqNo on, which the new numbering takes over.
    giveUpOnReset(session, fmt::format("SequenceReset from the counterparty, NewSeqNo={}", newSeqNo), newSeqNo);
  }
  session.InSeqNum.store(newSeqNo - 1);
  if (acknowledgedDelivery_) {
    session.commits.resetTo(newSeqNo);
  } else {
    saveSequenceNumbers(session).IgnoreError();
  }
  // A supplied store gets the reset at once (with acknowledged delivery, the
  // committed number as the reset left it).
  if (session.keeper) session.keeper->inboundReset();
}

}  // namespace fix
