// Opt-in session supervision: automatic reconnect and the liveness
// TestRequest (the check itself runs on the heartbeat task, heartbeat.cc).
//
// Reconnect: when an attempt ends on its own (the application did not ask)
// and Supervision::reconnect is on, a short "reconnect" task holds the ended
// attempt and waits on its stop token for the session's current delay. The
// application's Disconnect (which cancels the session's current attempt,
// this one) and Shutdown end the wait at once and nothing happens; otherwise,
// if the ended attempt is still the session's latest and the session is
// "DISCONNECTED", a new attempt starts as Connect starts one. Each wait
// doubles the next one up to reconnectMax; a Logon resets it.
//
// An attempt is connected again once, however many of its tasks see its end
// (a failed heartbeat closes the stream under the reader, which then fails
// too): the first of them to schedule the reconnect claims it.
//
// A thread the system cannot start does not end the reconnecting while the
// application still wants the session: without a reconnect task the task
// that saw the attempt end waits itself; a new attempt whose connect task
// cannot be started has ended on its own, and the next one follows after
// the next wait.
//
// A session fenced by its sequence store (fix/sequence_store.h) is never
// connected again: the fence is checked when a reconnect is claimed and again
// after the wait.
//
// Locks: mu for the decisions; never while waiting or spawning.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "fix/codec/codec.h"
#include "fix/codec/tags.h"
#include "fix/logger.h"
#include "fix/session/engine.h"

namespace fix {

Supervision supervisionFromEnvironment() {
  Supervision s;
  s.liveness = getEnvOrDefault("FIX_LIVENESS", "false") == "true";
  s.reconnect = getEnvOrDefault("FIX_RECONNECT", "false") == "true";
  const int64_t minMs = getEnvIntOrDefault("FIX_RECONNECT_MIN_MS", s.reconnectMin.count());
  const int64_t maxMs = getEnvIntOrDefault("FIX_RECONNECT_MAX_MS", s.reconnectMax.count());
  // A wait below a millisecond would spin on a counterparty that refuses at
  // once; a maximum below the minimum means the minimum.
  s.reconnectMin = std::chrono::milliseconds(std::max<int64_t>(minMs, 1));
  s.reconnectMax = std::chrono::milliseconds(std::max<int64_t>(maxMs, s.reconnectMin.count()));
  return s;
}

std::optional<std::chrono::milliseconds> GatewayEngine::takeReconnect(Connection& ended) {
  LPSession& session = ended.session();
  if (!session.reconnectWanted || !isCurrent(ended) || session.Status != kStatusDisconnected) return std::nullopt;
  // A session fenced by its sequence store is never connected again.
  if (session.keeper && session.keeper->fenced()) return std::nullopt;
  if (!ended.claimReconnect()) return std::nullopt;
  const std::chrono::milliseconds delay =
      session.reconnectDelay.count() > 0 ? session.reconnectDelay : supervision_.reconnectMin;
  session.reconnectDelay = std::min(delay * 2, supervision_.reconnectMax);
  return delay;
}

void GatewayEngine::scheduleReconnect(const ConnectionPtr& ended) {
  if (!supervision_.reconnect || ended->shuttingDown()) return;
  std::optional<std::chrono::milliseconds> delay;
  {
    WriterMutexLock lock(&mu);
    delay = takeReconnect(*ended);
  }
  if (!delay) return;
  logf("[FIX] Reconnecting to {} in {} ms", ended->session().Name, delay->count());
  Error started =
      spawnTask("reconnect", [this, ended, wait = *delay](std::stop_token) { reconnectAfter(ended, wait); });
  // No thread for the wait: the task that saw the attempt end waits itself
  // (ending the attempt is the last thing it does).
  if (!started.ok() && !ended->shuttingDown()) reconnectAfter(ended, *delay);
}

void GatewayEngine::reconnectAfter(ConnectionPtr ended, std::chrono::milliseconds delay) {
  LPSession& session = ended->session();
  const std::shared_ptr<LPSession> sessionPtr = findSession(session.ID);
  if (!sessionPtr) return;
  for (;;) {
    {
      std::mutex waitMu;
      std::condition_variable_any wake;
      std::unique_lock<std::mutex> lock(waitMu);
      const std::stop_token stop = ended->stopToken();
      wake.wait_for(lock, stop, delay, [] { return false; });
      if (stop.stop_requested()) return;  // Disconnect or Shutdown
    }

    ConnectionPtr attempt;
    {
      WriterMutexLock lock(&mu);
      // The application connected (or disconnected) meanwhile: its word counts.
      if (!session.reconnectWanted || !isCurrent(*ended) || session.Status != kStatusDisconnected) return;
      if (session.keeper && session.keeper->fenced()) return;
      attempt = startAttempt(sessionPtr);
    }
    session.counters.reconnectAttempted();
    Error err = spawnTask("connect", [this, attempt](std::stop_token) { connectSession(attempt); });
    if (err.ok()) return;

    // The new attempt never ran: it has ended on its own, and the next one
    // follows after the next wait, on this task.
    std::optional<std::chrono::milliseconds> next;
    {
      WriterMutexLock lock(&mu);
      if (isCurrent(*attempt)) session.Status = std::string(kStatusDisconnected);
      if (!attempt->shuttingDown()) next = takeReconnect(*attempt);
    }
    if (attempt->shuttingDown()) return;
    countEnd(*attempt, DisconnectCause::kTaskFailed);
    logf("[FIX] Failed to reconnect to {}: {}", session.Name, err);
    if (!next) return;
    logf("[FIX] Reconnecting to {} in {} ms", session.Name, next->count());
    ended = std::move(attempt);
    delay = *next;
  }
}

Error GatewayEngine::sendTestRequest(const Connection& attempt, std::string_view testReqID) {
  std::string fields;
  appendField(fields, tag::TestReqID, testReqID);
  OutboundSpec spec;
  spec.msgType = kMsgTypeTestRequest;
  spec.fields = fields;
  spec.store = true;
  const SendOutcome out = sendNumbered(attempt, spec);
  if (!out.err.ok()) return out.err;
  logf("[FIX] Sent TestRequest to {}: TestReqID={}, SeqNum={}", attempt.session().Name, testReqID, out.seqNum);
  return Error();
}

}  // namespace fix
