// The session operations on the sequence-number file and the message store.
//
// With acknowledged delivery the InSeqNum written is the session's committed
// number (commit_tracker.h), which starts at the loaded InSeqNum and goes
// back to 0 with a reset of both numbers.
#include <atomic>

#include "fix/logger.h"
#include "fix/session/engine.h"

namespace fix {

void GatewayEngine::loadSequenceNumbers(LPSession& session) {
  SeqNumLoad r = session.seqNumFile.load();
  switch (r.outcome) {
    case SeqNumLoad::Outcome::kNoFile:
      session.OutSeqNum.store(0);
      session.InSeqNum.store(0);
      logf("[FIX] No stored sequence numbers for {}, starting fresh", session.ID);
      break;
    case SeqNumLoad::Outcome::kMalformed:
      break;  // numbers unchanged, nothing logged
    case SeqNumLoad::Outcome::kLoaded:
      session.OutSeqNum.store(r.out);
      session.InSeqNum.store(r.in);
      logf("[FIX] Loaded sequence numbers for {}: Out={}, In={}", session.ID, r.out, r.in);
      break;
  }
  session.commits.restart(session.InSeqNum.load());
}

Error GatewayEngine::saveSequenceNumbers(LPSession& session) {
  return session.seqNumFile.save(session.OutSeqNum,
                                 acknowledgedDelivery_ ? session.commits.committedNumber() : session.InSeqNum);
}

void GatewayEngine::saveCommitted(LPSession& session) {
  while (session.commits.claimSave()) {
    const bool saved = saveSequenceNumbers(session).ok();
    session.commits.saveDone(saved);
    if (!saved) return;  // tried again at the next batch or acknowledgement
  }
}

void GatewayEngine::resetSequenceNumbers(LPSession& session) {
  session.OutSeqNum.store(0);
  session.InSeqNum.store(0);
  session.commits.restart(0);
  session.msgStore.reset();
  saveSequenceNumbers(session).IgnoreError();
  logf("[FIX] Reset sequence numbers for {}", session.ID);
}

void GatewayEngine::storeMessage(LPSession& session, int64_t seqNum, std::string_view msg) {
  session.msgStore.storeMessage(seqNum, msg);
}

std::optional<std::string> GatewayEngine::getStoredMessage(LPSession& session, int64_t seqNum) {
  return session.msgStore.getStoredMessage(seqNum);
}

int64_t GatewayEngine::getNextOutSeqNum(LPSession& session) {
  int64_t next = session.OutSeqNum.fetch_add(1) + 1;
  saveSequenceNumbers(session).IgnoreError();
  return next;
}

}  // namespace fix
