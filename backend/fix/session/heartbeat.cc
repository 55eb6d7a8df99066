// Heartbeats: the heartbeat task of a logged-in session, and the Heartbeat
// sender shared with the dispatcher's TestRequest answer.
//
// The heartbeat task of an attempt ticks every timings().heartbeatInterval,
// the first tick one interval after it starts; the rhythm is the ticker's,
// whatever else the session sends. It sends only on its own attempt's stream:
// a tick that finds the session no longer logged in on that stream, or the
// attempt replaced by a newer one, ends the task silently (a session that was
// disconnected and logged in again has a heartbeat task of its own). A failed
// heartbeat ends the attempt (endAttempt). The attempt's cancellation
// (Disconnect, Shutdown) and the close of its stream (every disconnect closes
// it) end the wait at once and the task silently: no heartbeat task outlives
// its connection by an interval.
//
// Locks: mu for reading around the status test, for writing around the
// LastHeartbeat update; never across the send or Disconnect().
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include <fmt/format.h>

#include "fix/codec/codec.h"
#include "fix/codec/tags.h"

#include "fix/logger.h"
#include "fix/session/engine.h"

namespace fix {

void GatewayEngine::heartbeatLoop(const ConnectionPtr& attempt) {
  using Clock = std::chrono::steady_clock;
  const Clock::duration interval = timings().heartbeatInterval;
  LPSession& session = attempt->session();
  testPoint(TestPoint::kHeartbeatStarted, *attempt);

  const StreamPtr& own = attempt->stream();
  if (!own) return;

  // The attempt's cancellation or the close of its stream wakes this wait
  // before its tick.
  std::mutex waitMu;
  std::condition_variable_any wake;
  const std::stop_token stop = attempt->stopToken();
  const std::stop_token closed = own->closedToken();
  std::stop_callback onClose(closed, [&] {
    std::lock_guard<std::mutex> lock(waitMu);
    wake.notify_all();
  });
  Clock::time_point nextTick = Clock::now() + interval;

  // Liveness (off unless Supervision::liveness): the counterparty's silence
  // that asks for a TestRequest, and the TestRequest waiting for an answer.
  // Silence is silence on the socket: the reader notes what it reads, and
  // what waits unread on the stream (the reader held by a handler waiting
  // for room in a full queue) counts as heard when it is seen.
  const bool liveness = supervision_.liveness;
  const Clock::duration silenceLimit = interval + timings().livenessMargin;
  bool testPending = false;
  Clock::time_point testSentAt{};
  std::string testReqID;
  Clock::time_point seenWaiting{};  // when unread input was last seen on the stream
  auto lastHeard = [&] { return std::max(attempt->lastReceived(), seenWaiting); };
  // Ends the task after a failed send or an unanswered TestRequest, unless
  // the gateway shuts down or a newer attempt has the session.
  // The end is counted under `cause` unless a teardown already runs (the
  // reader's, or the application's Disconnect), whose cause it is.
  auto fail = [&](DisconnectCause cause, std::string_view line) {
    if (attempt->shuttingDown()) return;
    {
      ReaderMutexLock lock(&mu);
      if (!isCurrent(*attempt)) return;
    }
    if (!attempt->endRequested()) countEnd(*attempt, cause);
    logText(line);
    endAttempt(*attempt);
  };

  for (;;) {
    Clock::time_point wakeAt = nextTick;
    if (liveness) wakeAt = std::min(wakeAt, testPending ? testSentAt + interval : lastHeard() + silenceLimit);
    {
      std::unique_lock<std::mutex> lock(waitMu);
      wake.wait_until(lock, stop, wakeAt, [&] { return closed.stop_requested(); });
    }
    if (stop.stop_requested() || closed.stop_requested()) return;
    const Clock::time_point now = Clock::now();

    {
      ReaderMutexLock lock(&mu);
      if (!ownsStream(*attempt) || session.Status != kStatusLoggedIn) return;
    }

    if (liveness) {
      if (own->hasUnreadInput()) seenWaiting = now;
      const Clock::time_point last = lastHeard();
      if (testPending && last > testSentAt) testPending = false;  // anything heard answers it
      if (testPending && now >= testSentAt + interval) {
        fail(DisconnectCause::kNoAnswer,
             fmt::format("[FIX] No answer to TestRequest {} from {} within {} ms, disconnecting", testReqID,
                         session.Name, std::chrono::duration_cast<std::chrono::milliseconds>(interval).count()));
        return;
      }
      if (!testPending && now >= last + silenceLimit) {
        testReqID = fmt::format("TEST-{}", unixNanos(std::chrono::system_clock::now()));
        if (Error err = sendTestRequest(*attempt, testReqID); !err.ok()) {
          fail(DisconnectCause::kHeartbeatFailed, fmt::format("[FIX] Heartbeat failed for {}: {}", session.Name, err));
          return;
        }
        testPending = true;
        testSentAt = now;
      }
    }

    if (now < nextTick) continue;
    // Ticks missed while a send was blocked are dropped, not caught up.
    while (nextTick <= now) nextTick += interval;

    if (Error err = sendHeartbeat(*attempt, ""); !err.ok()) {
      fail(DisconnectCause::kHeartbeatFailed, fmt::format("[FIX] Heartbeat failed for {}: {}", session.Name, err));
      return;
    }

    WriterMutexLock lock(&mu);
    if (isCurrent(*attempt)) session.LastHeartbeat = std::chrono::system_clock::now();
  }
}

Error GatewayEngine::sendHeartbeat(const Connection& attempt, std::string_view testReqID) {
  std::string fields;
  if (!testReqID.empty()) appendField(fields, tag::TestReqID, testReqID);

  OutboundSpec spec;
  spec.msgType = kMsgTypeHeartbeat;
  spec.fields = fields;
  spec.store = true;
  const SendOutcome out = sendNumbered(attempt, spec);
  if (!out.err.ok()) return out.err;

  logf("[FIX] Sent Heartbeat to {}: SeqNum={}", attempt.session().Name, out.seqNum);
  return Error();
}

}  // namespace fix
