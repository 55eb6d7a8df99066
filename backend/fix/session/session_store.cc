// The session operations on the sequence-number file and the message store,
// and on a supplied sequence store.
//
// With acknowledged delivery the InSeqNum written is the session's committed
// number (commit_tracker.h), which starts at the loaded InSeqNum and goes
// back to 0 with a reset of both numbers.
//
// A supplied SequenceStore (fix/sequence_store.h) is kept beside the file, not
// instead of it: the file goes on being written exactly as without a store
// (every change, synchronously, the numbers actually used), so a session
// without a store behaves to the byte as before, the operator keeps the
// file's view, and a store that holds nothing yet starts from it. The store
// gets the reservation mark and the inbound number through the session's
// SequenceKeeper, off the senders' and the reader's paths.
#include <algorithm>
#include <atomic>
#include <cstdint>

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
  if (session.keeper) loadFromStore(session);
  session.commits.restart(session.InSeqNum.load());
}

void GatewayEngine::loadFromStore(LPSession& session) {
  SequenceKeeper& keeper = *session.keeper;
  // A failure has fenced the session (and said so): it keeps the file's
  // numbers, and never sends.
  Result<std::optional<SequenceNumbers>> stored = keeper.load();
  if (!stored) return;
  std::optional<int64_t> storedIn;
  if (*stored) {
    // Every number up to the store's mark may have been sent by whoever held
    // the session before; the file's own number counts too when it is higher
    // (a store that lost its latest writes).
    const int64_t out = std::max((*stored)->OutSeqNum, session.OutSeqNum.load());
    session.OutSeqNum.store(out);
    session.InSeqNum.store((*stored)->InSeqNum);
    storedIn = (*stored)->InSeqNum;
    logf("[FIX] Loaded sequence numbers for {} from its sequence store: Out={}, In={}", session.ID, out,
         (*stored)->InSeqNum);
  } else {
    logf("[FIX] No sequence numbers in the sequence store for {}, starting from Out={}, In={}", session.ID,
         session.OutSeqNum.load(), session.InSeqNum.load());
  }
  keeper.begin(session.OutSeqNum.load(), storedIn);
}

void GatewayEngine::fenceSession(LPSession& session, const Error& cause) {
  logf("[FIX] Session {} fenced: {}", session.ID, cause);
  session.counters.fenced();
  // Whatever leaves on the stream from here on would carry numbers that now
  // belong to the store's next holder: close it at once, then end the
  // attempt without a Logout (disconnectSession sees the fence).
  // The attempt's end is counted as the fence's before its reader can see
  // the stream closed.
  ConnectionPtr live;
  {
    ReaderMutexLock lock(&mu);
    if (session.Status != kStatusDisconnected) live = session.attempt.lock();
  }
  if (live) {
    countEnd(*live, DisconnectCause::kFenced);
    live->requestEnd();
  }
  {
    WriterMutexLock lock(&mu);
    session.reconnectWanted = false;
    if (session.conn) session.conn->close();
  }
  if (live && !live->shuttingDown()) {
    live->cancel();  // an attempt still dialling or handshaking ends at once
    endAttempt(*live);
  }
  if (options_.sequenceStore.onFenced) options_.sequenceStore.onFenced(session.ID, cause);
}

Error GatewayEngine::saveSequenceNumbers(LPSession& session) {
  return session.seqNumFile.save(session.OutSeqNum,
                                 acknowledgedDelivery_ ? session.commits.committedNumber() : session.InSeqNum);
}

void GatewayEngine::saveCommitted(LPSession& session) {
  bool moved = false;
  while (session.commits.claimSave()) {
    moved = true;
    const bool saved = saveSequenceNumbers(session).ok();
    session.commits.saveDone(saved);
    if (!saved) break;  // tried again at the next batch or acknowledgement
  }
  // The store's write is made on its own thread, coalesced.
  if (moved && session.keeper) session.keeper->inboundMoved();
}

void GatewayEngine::resetSequenceNumbers(LPSession& session) {
  session.OutSeqNum.store(0);
  session.InSeqNum.store(0);
  session.commits.restart(0);
  session.msgStore.reset();
  saveSequenceNumbers(session).IgnoreError();
  // The store's reset reserves the new numbering's first block; the Logon
  // that follows waits for it.
  if (session.keeper) session.keeper->reset();
  logf("[FIX] Reset sequence numbers for {}", session.ID);
}

void GatewayEngine::storeMessage(LPSession& session, int64_t seqNum, std::string_view msg) {
  session.msgStore.storeMessage(seqNum, msg);
}

std::optional<std::string> GatewayEngine::getStoredMessage(LPSession& session, int64_t seqNum) {
  return session.msgStore.getStoredMessage(seqNum);
}

namespace {

// n + 1, after the largest number the smallest (the atomic's increment).
int64_t wrappingNext(int64_t n) { return static_cast<int64_t>(static_cast<uint64_t>(n) + 1); }

}  // namespace

int64_t GatewayEngine::nextOutSeqNum(const LPSession& session) { return wrappingNext(session.OutSeqNum.load()); }

int64_t GatewayEngine::getNextOutSeqNum(LPSession& session) {
  const int64_t next = wrappingNext(session.OutSeqNum.fetch_add(1));
  saveSequenceNumbers(session).IgnoreError();
  return next;
}

}  // namespace fix
