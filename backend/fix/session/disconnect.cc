// Logout and disconnect.
//
// Disconnect() is the application's teardown of a session; endAttempt() is
// the same teardown run by an attempt's own task (the heartbeat task after a
// failed heartbeat, the reader task after a read error or an inbound Logout),
// which does nothing once a newer attempt has become the session's current
// one. Both must be called with no lock held. It takes the session's send lock, then mu for writing, and
// keeps both for its whole run: the Logout's number is allocated after every
// number already handed out has been written, so the Logout never overtakes
// another message on the wire, and nothing else can use the stream between
// the Logout and the close. The Logout write is bounded by
// timings().logoutWriteTimeout; its outcome only decides whether the Logout
// counts as sent (fix/counters.h).
//
// The Logout is not stored: a later ResendRequest that covers its number is
// answered with a gap fill. It carries a Text (58) only when the attempt ends
// because of what the counterparty sent (a number too low, under
// acknowledged delivery).
//
// The session's current attempt is cancelled after its stream is closed: an
// attempt still dialling, in its proxy dialogue or in its TLS handshake ends
// at once.
//
// With a sequence store (fix/sequence_store.h) the Logout's number must be
// reserved like any other: it is waited for after the send lock is taken and
// before mu is (for at most the Logout's write time-out). A session that is
// fenced, or whose number the store has not confirmed in that time, is closed
// without a Logout: "[FIX] No Logout to <name>: <why>".
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "fix/codec/codec.h"
#include "fix/codec/tags.h"
#include "fix/logger.h"
#include "fix/session/engine.h"

namespace fix {

Error GatewayEngine::Disconnect(const std::string& sessionID) {
  const std::shared_ptr<LPSession> session = findSession(sessionID);
  if (!session) return Error::Format("session not found: {}", sessionID);
  return disconnectSession(session, nullptr);
}

void GatewayEngine::endAttempt(const Connection& attempt, std::string_view logoutText) {
  std::shared_ptr<LPSession> session = findSession(attempt.session().ID);
  if (!session) return;
  ConnectionPtr self;
  {
    ReaderMutexLock lock(&mu);
    if (isCurrent(attempt)) self = session->attempt.lock();
  }
  disconnectSession(session, &attempt, logoutText).IgnoreError();
  // The session ended without the application asking: with reconnect on it
  // is connected again after a while.
  if (self) scheduleReconnect(self);
}

Error GatewayEngine::disconnectSession(const std::shared_ptr<LPSession>& session, const Connection* attempt,
                                       std::string_view logoutText) {
  // A resend answer holds the send lock across all its messages: ask it to
  // stop at its next message boundary before waiting for that lock.
  if (const ConnectionPtr current = currentAttempt(*session); current && (!attempt || attempt == current.get())) {
    current->requestEnd();
  }
  MutexLock sendLock(&session->sendMu);
  SequenceKeeper* const keeper = session->keeper.get();
  Error unreserved;  // with a sequence store: why the Logout cannot be numbered
  if (keeper != nullptr) {
    bool hasStream = false;
    {
      ReaderMutexLock lock(&mu);
      hasStream = session->conn != nullptr && (attempt == nullptr || isCurrent(*attempt));
    }
    if (hasStream) {
      unreserved = keeper->awaitReserved(nextOutSeqNum(*session), deadlineIn(timings().logoutWriteTimeout));
    }
  }
  WriterMutexLock lock(&mu);
  // A task of an attempt that a newer Connect has replaced: the session is
  // no longer its to end.
  if (attempt != nullptr && !isCurrent(*attempt)) return Error();
  if (keeper != nullptr && session->conn && unreserved.ok() && !keeper->mayUse(nextOutSeqNum(*session))) {
    unreserved = keeper->refusal();
    if (unreserved.ok()) unreserved = Error::New("outbound number not reserved");
  }
  if (session->conn && !unreserved.ok()) {
    logf("[FIX] No Logout to {}: {}", session->Name, unreserved);
    session->conn->close();
    session->conn.reset();
  } else if (session->conn) {
    const int64_t seqNum = getNextOutSeqNum(*session);
    std::string body;
    appendStandardHeader(body, kMsgTypeLogout, session->SenderCompID, session->TargetCompID, seqNum,
                         formatSendingTime(std::chrono::system_clock::now()));
    if (!logoutText.empty()) appendField(body, tag::Text, logoutText);
    const std::string logout = buildMessage(session->BeginString, body);
    session->conn->setWriteDeadline(deadlineIn(timings().logoutWriteTimeout));
    if (session->conn->write(logout).ok()) session->counters.sent(MessageKind::kLogout);
    if (logoutText.empty()) {
      logf("[FIX] Sent Logout to {}: SeqNum={}", session->Name, seqNum);
    } else {
      logf("[FIX] Sent Logout to {}: SeqNum={}, Text={}", session->Name, seqNum, logoutText);
    }
    session->conn->close();
    session->conn.reset();
  }
  if (attempt == nullptr) {
    // The application ends the session: an attempt still dialling ends at
    // once, and the session is not connected again by itself.
    const ConnectionPtr current = session->attempt.lock();
    // Counted as the end of a session that had not ended already, unless
    // the attempt's own end was seen (and counted) first.
    if (session->Status != kStatusDisconnected && (!current || current->claimEndCause())) {
      session->counters.disconnected(DisconnectCause::kApplication);
    }
    if (current) current->cancel();
    session->reconnectWanted = false;
  }
  if (keeper != nullptr && keeper->fenced()) session->reconnectWanted = false;
  session->Status = std::string(kStatusDisconnected);
  // The attempt has ended, and its subscriptions with it.
  std::erase_if(mdSubscriptions, [&](const auto& entry) { return entry.second.sessionID == session->ID; });
  logf("[FIX] Disconnected from {}", session->Name);
  return Error();
}

}  // namespace fix
