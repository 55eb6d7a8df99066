// Inbound sequence tracking.
//
// validateAndUpdateInSeq() runs on the task that handles the session's
// inbound messages (the connect task for the Logon answer, then the reader
// task), with the session's inboundMu held by the caller: it is the only
// writer of InSeqNum besides the sequence-reset handler and the Logon, which
// hold the same lock. InSeqNum is atomic, so snapshots and saves on other
// threads read whole values.
//
// With acknowledged delivery the accepted number is not saved here: the
// reader saves the committed number once per batch of messages read together
// (LPSession::commits, GatewayEngine::saveCommitted).
//
// A gap is queued on the attempt (gap_queue.h) and asked for by the
// attempt's one gap task, started when none runs; it sends the queued
// ResendRequests in the order the gaps were found, on the attempt's stream,
// and nothing waits for it. A task that cannot be started is logged, as a
// failed ResendRequest would be. Without acknowledged delivery the gap is
// then asked for again only when a later message reveals a new one.
//
// With acknowledged delivery a gap is also a hole of the session
// (inbound_holes.h), kept across attempts until a copy of each number or a
// gap fill arrives, and asked for again after every Logon (logon.cc). A
// number below the expected one without PossDupFlag is reported as too low
// (SeqCheck::tooLow), and its caller refuses it (refuseTooLow). A reset of
// the numbers gives up the holes and the records still owed above the reset,
// with one line and a count (giveUpOnReset).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fix/codec/codec.h"
#include "fix/codec/tags.h"
#include "fix/logger.h"
#include "fix/session/engine.h"
#include "fix/session/seq_range.h"

namespace fix {

void GatewayEngine::requestGap(const ConnectionPtr& attempt, int64_t beginSeqNo, int64_t endSeqNo) {
  LPSession& session = attempt->session();
  logf("[FIX] Sequence gap detected for {}: expected {}, got {}", session.ID, beginSeqNo, endSeqNo + 1);
  session.counters.gapDetected();
  session.inboundMu.AssertHeld();  // the sequence step's caller holds it
  if (acknowledgedDelivery_) session.holes.open(beginSeqNo, endSeqNo);
  queueResendRequest(attempt, beginSeqNo, endSeqNo);
}

void GatewayEngine::queueResendRequest(const ConnectionPtr& attempt, int64_t beginSeqNo, int64_t endSeqNo) {
  LPSession& session = attempt->session();
  GapQueue& gaps = attempt->gaps();
  // A task is running: it sends this one after the gaps found before it.
  if (!gaps.add(GapQueue::Gap{beginSeqNo, endSeqNo})) return;
  Error started = spawnTask("resend", [this, attempt](std::stop_token) {
    testPoint(TestPoint::kResendRequestStarted, *attempt);
    GapQueue& queued = attempt->gaps();
    while (std::optional<GapQueue::Gap> gap = queued.next()) {
      // Disconnect, a newer attempt or Shutdown: the stream the gaps were
      // found on is gone, and with it what they asked for.
      if (attempt->cancelled()) {
        queued.abandon();
        return;
      }
      sendResendRequest(*attempt, gap->beginSeqNo, gap->endSeqNo).IgnoreError();
    }
  });
  if (started.ok()) return;
  // Only this gap waited: no task was running, and gaps are queued by this
  // thread alone. Refused quietly while the gateway shuts down.
  gaps.abandon();
  if (!attempt->shuttingDown()) {
    logf("[FIX] ResendRequest to {} for {} to {} not sent: {}", session.Name, beginSeqNo, endSeqNo, started);
  }
}

void GatewayEngine::giveUpOnReset(LPSession& session, std::string_view why, int64_t owedFrom) {
  session.inboundMu.AssertHeld();  // the caller holds it
  const std::vector<SeqRange> holes = session.holes.ranges();
  session.holes.clear();
  const std::vector<SeqRange> owed = session.commits.owedFrom(owedFrom);
  if (holes.empty() && owed.empty()) return;
  std::vector<SeqRange> all = holes;
  all.insert(all.end(), owed.begin(), owed.end());
  const uint64_t count = numbersIn(all);
  std::string what;
  if (!holes.empty()) what = "not received " + rangesText(holes);
  if (!owed.empty()) what += (what.empty() ? "" : "; ") + ("records not acknowledged " + rangesText(owed));
  logf("[FIX] Sequence reset for {} gives up {} inbound {} ({}): {}", session.ID, count,
       count == 1 ? "number" : "numbers", why, what);
  session.counters.resetGaveUp(count);
}

void GatewayEngine::refuseTooLow(const Connection& attempt, const Error& tooLow) {
  countEnd(attempt, DisconnectCause::kSequenceTooLow);
  endAttempt(attempt, tooLow.message());
}

int64_t GatewayEngine::msgSeqNumOf(std::string_view msg) {
  return parseFIXInt(extractTag(msg, tag::MsgSeqNum)).value_or(0);
}

GatewayEngine::SeqCheck GatewayEngine::validateAndUpdateInSeq(const ConnectionPtr& attempt, std::string_view msg) {
  LPSession& session = attempt->session();
  session.inboundMu.AssertHeld();  // the caller holds it
  SeqCheck out;
  const std::string_view inSeqStr = extractTag(msg, tag::MsgSeqNum);
  if (inSeqStr.empty()) {
    out.err = Error::New("missing MsgSeqNum (34) in message");
    return out;
  }
  const std::optional<int64_t> parsed = parseFIXInt(inSeqStr);
  if (!parsed) {
    out.err = Error::Format("invalid MsgSeqNum: {}", inSeqStr);
    return out;
  }
  const int64_t inSeq = *parsed;
  out.seqNum = inSeq;

  // Wide enough that a stored InSeqNum at the top of the 64-bit range still
  // has a next number (nothing can then arrive above it, all is "too low").
  const __int128 expectedSeq = static_cast<__int128>(session.InSeqNum.load()) + 1;

  if (inSeq > expectedSeq) {
    requestGap(attempt, static_cast<int64_t>(expectedSeq), inSeq - 1);  // below inSeq, so it fits
  } else if (inSeq < expectedSeq) {
    if (containsTag(msg, tag::PossDupFlag, "Y")) {
      logf("[FIX] Received resent message {} (PossDupFlag=Y)", inSeq);
      out.accepted = true;
      if (acknowledgedDelivery_) session.holes.fill(inSeq, inSeq);
      return out;
    }
    out.err = Error::Format("sequence number too low: expected {}, got {} (no PossDupFlag)", expectedSeq, inSeq);
    out.tooLow = true;
    return out;
  }

  session.InSeqNum.store(inSeq);
  if (!acknowledgedDelivery_) {
    saveSequenceNumbers(session).IgnoreError();
    // A supplied store is written on its own thread, coalesced.
    if (session.keeper) session.keeper->inboundMoved();
  }
  out.accepted = true;
  return out;
}

}  // namespace fix
