// Logout and disconnect.
//
// Disconnect() is the one teardown path of a session: called by the
// application, by the heartbeat task after a failed heartbeat, and by the
// reader task after a read error or an inbound Logout. It must be called with
// no lock held. It takes the session's send lock, then mu for writing, and
// keeps both for its whole run: the Logout's number is allocated after every
// number already handed out has been written, so the Logout never overtakes
// another message on the wire, and nothing else can use the stream between
// the Logout and the close. The Logout write is bounded by
// timings().logoutWriteTimeout; its outcome is not looked at.
//
// The Logout is not stored: a later ResendRequest that covers its number is
// answered with a gap fill.
#include <chrono>
#include <memory>
#include <string>

#include "fix/codec.h"
#include "fix/gateway.h"
#include "fix/logger.h"

namespace fix {

Error FIXGateway::Disconnect(const std::string& sessionID) {
  const std::shared_ptr<LPSession> session = findSession(sessionID);
  if (!session) return Error::Format("session not found: {}", sessionID);

  MutexLock sendLock(&session->sendMu);
  WriterMutexLock lock(&mu);
  if (session->conn) {
    const int64_t seqNum = getNextOutSeqNum(*session);
    std::string body;
    appendStandardHeader(body, "5", session->SenderCompID, session->TargetCompID, seqNum,
                         formatSendingTime(std::chrono::system_clock::now()));
    const std::string logout = buildMessage(session->BeginString, body);
    session->conn->setWriteDeadline(deadlineIn(timings().logoutWriteTimeout));
    session->conn->write(logout).IgnoreError();
    logf("[FIX] Sent Logout to {}: SeqNum={}", session->Name, seqNum);
    session->conn->close();
    session->conn.reset();
  }
  session->Status = std::string(kStatusDisconnected);
  logf("[FIX] Disconnected from {}", session->Name);
  return Error();
}

}  // namespace fix
