// The common send path of every newly numbered outbound message.
//
// The session's send lock is held from the allocation of the number through
// the write, so two threads sending on one session put their messages on the
// wire in the order of their MsgSeqNum. Inside that hold the gateway lock mu
// is taken only for the allocation (and the caller's `underMu` step); the
// message is built, stored and written without mu.
//
// A failed write closes the stream: the session then ends (its reader sees
// the stream closed and disconnects) rather than sending on behind a message
// cut short.
//
// Only the session's current attempt sends: a task of an attempt that a newer
// Connect has replaced gets "connection not available" and takes no number.
//
// With a sequence store (fix/sequence_store.h) the number must be reserved in
// the store before it is handed out: the sender waits for the reservation
// with the send lock held (the next number cannot change meanwhile) and mu
// released, for at most its write time-out, and the allocation under mu
// refuses a number above the confirmed mark, and every number once the
// session is fenced.
#include <chrono>
#include <string>

#include "fix/codec/codec.h"
#include "fix/session/engine.h"

namespace fix {

GatewayEngine::SendOutcome GatewayEngine::sendNumbered(const Connection& attempt, const OutboundSpec& spec) {
  LPSession& session = attempt.session();
  Stream* const conn = attempt.stream().get();
  if (conn == nullptr) return SendOutcome{0, Error::New("connection not available")};
  const std::chrono::milliseconds timeout = spec.writeTimeout.count() > 0 ? spec.writeTimeout : timings().writeTimeout;
  MutexLock sendLock(&session.sendMu);
  SequenceKeeper* const keeper = session.keeper.get();
  if (keeper != nullptr) {
    Error reserved = keeper->awaitReserved(nextOutSeqNum(session), deadlineIn(timeout), attempt.stopToken());
    if (!reserved.ok()) return SendOutcome{0, std::move(reserved)};
  }

  int64_t seqNum = 0;
  {
    // Allocation only: the number is taken and saved before the message
    // exists, so a message that then fails to go out still uses its number.
    WriterMutexLock lock(&mu);
    if (!isCurrent(attempt)) return SendOutcome{0, Error::New("connection not available")};
    if (keeper != nullptr && !keeper->mayUse(nextOutSeqNum(session))) {
      Error refused = keeper->refusal();
      return SendOutcome{0, refused.ok() ? Error::New("outbound number not reserved") : refused};
    }
    seqNum = getNextOutSeqNum(session);
    if (spec.underMu) spec.underMu(seqNum);
  }

  const std::string sendingTime = formatSendingTime(std::chrono::system_clock::now());
  std::string body;
  body.reserve(64 + session.SenderCompID.size() + session.TargetCompID.size() + spec.fields.size());
  appendStandardHeader(body, spec.msgType, session.SenderCompID, session.TargetCompID, seqNum, sendingTime);
  body.append(spec.fields);
  const std::string fullMsg = buildMessage(session.BeginString, body);

  if (spec.store) storeMessage(session, seqNum, fullMsg);
  if (spec.beforeWrite) spec.beforeWrite(seqNum);

  conn->setWriteDeadline(deadlineIn(timeout));
  Error err = conn->write(fullMsg);
  if (err.ok()) session.counters.sent(messageKindOf(spec.msgType));
  if (!err.ok()) {
    // A write that failed may have put part of the message on the wire;
    // nothing written after it could be framed by the counterparty. The
    // stream is closed, so the session's reader sees it end and the session
    // is disconnected instead of carrying on behind a torn message.
    conn->close();
  }
  return SendOutcome{seqNum, std::move(err)};
}

}  // namespace fix
