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
// failed ResendRequest would be: the gap is asked for again only when a
// later message reveals a new one.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "fix/codec/codec.h"
#include "fix/codec/tags.h"
#include "fix/logger.h"
#include "fix/session/engine.h"

namespace fix {

void GatewayEngine::requestGap(const ConnectionPtr& attempt, int64_t beginSeqNo, int64_t endSeqNo) {
  LPSession& session = attempt->session();
  logf("[FIX] Sequence gap detected for {}: expected {}, got {}", session.ID, beginSeqNo, endSeqNo + 1);
  session.counters.gapDetected();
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
  // Only this gap waited: no task was running, and gaps are found by this
  // thread alone. Refused quietly while the gateway shuts down.
  gaps.abandon();
  if (!attempt->shuttingDown()) {
    logf("[FIX] ResendRequest to {} for {} to {} not sent: {}", session.Name, beginSeqNo, endSeqNo, started);
  }
}

int64_t GatewayEngine::msgSeqNumOf(std::string_view msg) {
  return parseFIXInt(extractTag(msg, tag::MsgSeqNum)).value_or(0);
}

GatewayEngine::SeqCheck GatewayEngine::validateAndUpdateInSeq(const ConnectionPtr& attempt, std::string_view msg) {
  LPSession& session = attempt->session();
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
      return out;
    }
    out.err = Error::Format("sequence number too low: expected {}, got {} (no PossDupFlag)", expectedSeq, inSeq);
    return out;
  }

  session.InSeqNum.store(inSeq);
  if (!acknowledgedDelivery_) saveSequenceNumbers(session).IgnoreError();
  out.accepted = true;
  return out;
}

}  // namespace fix
