// The Logon handshake, run on the connect task before the session's other
// tasks exist.
//
// The Logon goes out through the common send path (numbered, stored, written
// under the send lock). The answer is read, within one deadline for the whole
// answer, until its first complete message is framed; that message alone is
// logged, given to the inbound sequence check and judged. Whatever followed
// it in the same reads is handed back in `leftover`: the reader task starts
// with those bytes, so a TestRequest or a quote that arrived together with
// the Logon answer is dispatched like any other message.
//
// With acknowledged delivery, once the answer's number is applied, every hole
// an earlier attempt left open (inbound_holes.h) is asked for again, unless
// the answer resets the numbers (which gives the holes up, logged and
// counted, as our own reset before the Logon does). An answer numbered too
// low without PossDupFlag and without ResetSeqNumFlag is answered with a
// Logout carrying the sequence error, and the Logon fails with it.
//
// With a sequence store (fix/sequence_store.h) the Logon is sent only once the
// store has taken a write begun for it (a reset of ours, the reservation of
// the Logon's number, or the record as it stands): a process that has lost
// the right to write its numbers gives no new Logon. The wait is bounded by
// the write time-out; a failure fails the Logon. A counterparty's reset in
// the answer is written to the store at once.
//
// The password goes on the wire and into the in-memory store only; it is
// never logged, and the journal masks it.
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "fix/codec/codec.h"
#include "fix/codec/tags.h"
#include "fix/logger.h"
#include "fix/session/engine.h"

namespace fix {
namespace {

// The answer read buffer, one read's worth.
constexpr size_t kLogonReadChunk = 4096;
// An answer that has not framed one message within this many bytes is not a
// FIX counterparty speaking; the Logon fails instead of buffering on.
constexpr size_t kMaxLogonAnswer = 64 * 1024;
// A reset before or at the Logon gives up the records owed from every number.
constexpr int64_t kAllNumbers = std::numeric_limits<int64_t>::min();

}  // namespace

Error GatewayEngine::sendLogon(const ConnectionPtr& attempt) {
  LPSession& session = attempt->session();
  const StreamPtr& conn = attempt->stream();
  if (!conn) return Error::New("connection not available");

  {
    // From here on the inbound numbers are this attempt's: a reader of an
    // older attempt still draining its last read stops before it touches
    // them. The reset runs under the send lock, so no number is allocated
    // while it runs.
    MutexLock sendLock(&session.sendMu);
    MutexLock inbound(&session.inboundMu);
    session.inboundOwner = attempt->number();
    // The next save (the Logon's number) looks whether the sequence-number
    // file was deleted or replaced since the last look.
    session.seqNumFile.recheckOnNextSave();
    if (session.ResetSeqNumFlag) {
      // With acknowledged delivery, what is still owed from the numbering
      // this ends cannot be asked for again: said and counted.
      if (acknowledgedDelivery_) giveUpOnReset(session, "own reset before the Logon, ResetSeqNumFlag", kAllNumbers);
      resetSequenceNumbers(session);
      logf("[FIX] Sequence numbers reset for {} (ResetSeqNumFlag=Y)", session.ID);
    }
  }

  if (session.keeper) {
    // No other task of this attempt sends yet, and older attempts no longer
    // may: OutSeqNum stands still until the Logon takes its number.
    Error confirmed =
        session.keeper->confirm(nextOutSeqNum(session), deadlineIn(timings().writeTimeout), attempt->stopToken());
    if (!confirmed.ok()) return Error::Wrap(confirmed, "failed to send logon: {}");
  }

  // EncryptMethod and HeartBtInt are constants of the protocol profile; the
  // heartbeat task's period is announced here as 30 seconds.
  std::string fields;
  appendField(fields, tag::EncryptMethod, "0");
  appendField(fields, tag::HeartBtInt, "30");
  if (!session.Username.empty()) appendField(fields, tag::Username, session.Username);
  if (!session.Password.empty()) appendField(fields, tag::Password, session.Password);

  OutboundSpec spec;
  spec.msgType = kMsgTypeLogon;
  spec.fields = fields;
  spec.store = true;
  spec.beforeWrite = [&session](int64_t seqNum) {
    logf("[FIX] Sending Logon to {}: SenderCompID={}, TargetCompID={}, User={}, SeqNum={}, ResetSeqNum={}",
         session.Name, session.SenderCompID, session.TargetCompID, session.Username, seqNum, session.ResetSeqNumFlag);
  };
  const SendOutcome sent = sendNumbered(*attempt, spec);
  if (!sent.err.ok()) return Error::Wrap(sent.err, "failed to send logon: {}");

  // Read until the first element of the answer is complete. What follows it
  // stays in the attempt's framer for the reader task.
  Framer& framer = attempt->framer();
  conn->setReadDeadline(deadlineIn(timings().logonReadTimeout));
  std::optional<std::string_view> first;
  while (!(first = framer.next())) {
    if (framer.pending().size() > kMaxLogonAnswer) {
      return Error::Format("failed to read logon response: no complete message in the first {} bytes",
                           framer.pending().size());
    }
    const std::span<char> room = framer.prepare(kLogonReadChunk);
    Result<size_t> n = conn->read(room);
    if (!n) return Error::Wrap(n.error(), "failed to read logon response: {}");
    framer.commit(*n);
  }
  // The view stays valid until the reader task reads again; copy the little
  // that is needed beyond this function.
  const std::string_view answer = *first;
  session.counters.noteReceived(std::chrono::system_clock::now());
  session.counters.received(messageKindOf(extractTag(answer, tag::MsgType)));

  logf("[FIX] Received from {}: {}", session.Name, formatFIXMessage(answer));

  const bool isLogon = containsTag(answer, tag::MsgType, kMsgTypeLogon);
  const bool counterpartyResets = isLogon && containsTag(answer, tag::ResetSeqNumFlag, "Y");
  Error refused;  // with acknowledged delivery: the answer's number is too low
  {
    MutexLock inbound(&session.inboundMu);
    // A newer attempt has taken the inbound numbers over: this one is
    // ending, and its answer must not move them.
    if (session.inboundOwner == attempt->number()) {
      // The holes left by earlier attempts; a gap the answer shows is asked
      // for by the sequence check itself.
      const std::vector<SeqRange> open = acknowledgedDelivery_ ? session.holes.ranges() : std::vector<SeqRange>{};
      const SeqCheck seq = validateAndUpdateInSeq(attempt, answer);
      if (!seq.err.ok()) logf("[FIX] Warning: {}", seq.err);
      // A Logon answered below the expected number without PossDupFlag and
      // without a reset: the counterparty's numbers went back (it reset
      // without saying so). With acknowledged delivery the session logs out
      // instead of taking numbers whose records it could no longer account
      // for.
      if (acknowledgedDelivery_ && seq.tooLow && isLogon && !counterpartyResets) refused = seq.err;
      // The answer makes no record: handled, its number is processed.
      if (acknowledgedDelivery_ && seq.accepted) session.commits.finish(session.commits.begin(seq.seqNum));
      if (counterpartyResets) {
        logf("[FIX] Counterparty also reset sequence numbers");
        if (acknowledgedDelivery_) giveUpOnReset(session, "Logon answer with ResetSeqNumFlag=Y", kAllNumbers);
        session.InSeqNum.store(1);
        // Saved at once: a restart must not bring the old number back,
        // against which the whole new numbering would be too low. With
        // acknowledged delivery a new numbering begins whose first message,
        // the answer, is processed; it is saved below.
        if (acknowledgedDelivery_) {
          session.commits.restart(1);
        } else {
          saveSequenceNumbers(session).IgnoreError();
        }
        // The store's write goes out at once, not after the interval.
        if (session.keeper) session.keeper->inboundReset();
      } else if (isLogon && refused.ok()) {
        // Holes outlive their attempt: each one still open is asked for
        // again, now that the counterparty's numbers go on.
        for (const SeqRange& hole : open) {
          logf("[FIX] Open gap for {} asked for again: {} to {}", session.ID, hole.first, hole.last);
          queueResendRequest(attempt, hole.first, hole.last);
        }
      }
    }
  }
  // The answer is a batch of its own.
  if (acknowledgedDelivery_) saveCommitted(session);

  if (!refused.ok()) {
    refuseTooLow(*attempt, refused);
    return refused;
  }
  if (isLogon) return Error();
  if (containsTag(answer, tag::MsgType, kMsgTypeLogout)) {
    return Error::Format("received Logout: {}", extractTag(answer, tag::Text));
  }
  if (containsTag(answer, tag::MsgType, kMsgTypeReject)) {
    return Error::Format("received Reject: {}", extractTag(answer, tag::Text));
  }
  return Error::Format("unexpected response type: {}", extractTag(answer, tag::MsgType));
}

}  // namespace fix
