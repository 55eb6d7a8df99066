// The queues of the records that must not be lost: execution reports,
// positions and trade captures (order statuses have no producer).
//
// With acknowledged delivery on, each record is counted against its
// message's number (LPSession::commits) before it can reach the application,
// so an acknowledgement that follows at once always finds it owed; the
// push then waits for room, holding the session's reader, because a dropped
// record would hold the committed number back until the next start. Only the
// gateway's stop ends the wait: the record is then not queued and its number
// does not settle, so it is asked for again after the restart.
//
// A record whose number was already committed (or settled above a gap) when
// it was made, a copy of a message handled before, is not counted and carries
// AlreadyCommitted.
//
// With it off, each queue keeps its own policy: execution reports wait for
// room, positions and trades are offered and dropped when the queue is full,
// and AlreadyCommitted stays false.
//
// Runs on the session's reader task; takes the tracker's and the queue's own
// (leaf) locks only.
#include <stop_token>
#include <utility>

#include "fix/session/engine.h"

namespace fix {
namespace {

template <typename T>
bool queueTo(EventQueue<T>& queue, T record, CommitTracker* commits, bool waitWithoutAcks, std::stop_token stop) {
  if (commits == nullptr)
    return waitWithoutAcks ? queue.push(std::move(record), stop) : queue.tryPush(std::move(record));
  // Numbers below 1 never exist: a record of a message without a usable
  // MsgSeqNum is not counted (nothing could ask for it again). A record of
  // a number already committed or settled is a copy of one the application
  // was given before, and says so.
  const int64_t n = record.MsgSeqNum;
  const bool counted = n >= 1 && commits->expect(n);
  record.AlreadyCommitted = n >= 1 && !counted;
  if (queue.push(std::move(record), stop)) return true;
  if (counted) commits->abandon(n);
  return false;
}

}  // namespace

bool GatewayEngine::queueDurable(LPSession& session, ExecutionReport record) {
  return queueTo(execReports, std::move(record), acknowledgedDelivery_ ? &session.commits : nullptr, true, stopToken());
}

bool GatewayEngine::queueDurable(LPSession& session, Position record) {
  return queueTo(positions, std::move(record), acknowledgedDelivery_ ? &session.commits : nullptr, false, stopToken());
}

bool GatewayEngine::queueDurable(LPSession& session, TradeCapture record) {
  return queueTo(trades, std::move(record), acknowledgedDelivery_ ? &session.commits : nullptr, false, stopToken());
}

}  // namespace fix
