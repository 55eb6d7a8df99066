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
// Locks: mu for the decisions; never while waiting or spawning.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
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

void GatewayEngine::scheduleReconnect(const ConnectionPtr& ended) {
  if (!supervision_.reconnect || ended->shuttingDown()) return;
  LPSession& session = ended->session();
  std::chrono::milliseconds delay{0};
  {
    WriterMutexLock lock(&mu);
    if (!session.reconnectWanted || !isCurrent(*ended) || session.Status != kStatusDisconnected) return;
    if (!ended->claimReconnect()) return;
    delay = session.reconnectDelay.count() > 0 ? session.reconnectDelay : supervision_.reconnectMin;
    session.reconnectDelay = std::min(delay * 2, supervision_.reconnectMax);
  }
  logf("[FIX] Reconnecting to {} in {} ms", session.Name, delay.count());
  Error started = spawnTask("reconnect", [this, ended, delay](std::stop_token) { reconnectAfter(ended, delay); });
  if (!started.ok() && !ended->shuttingDown()) logf("[FIX] Not reconnecting to {}: {}", session.Name, started);
}

void GatewayEngine::reconnectAfter(const ConnectionPtr& ended, std::chrono::milliseconds delay) {
  {
    std::mutex waitMu;
    std::condition_variable_any wake;
    std::unique_lock<std::mutex> lock(waitMu);
    const std::stop_token stop = ended->stopToken();
    wake.wait_for(lock, stop, delay, [] { return false; });
    if (stop.stop_requested()) return;  // Disconnect or Shutdown
  }

  LPSession& session = ended->session();
  std::shared_ptr<LPSession> sessionPtr = findSession(session.ID);
  if (!sessionPtr) return;
  ConnectionPtr attempt;
  {
    WriterMutexLock lock(&mu);
    // The application connected (or disconnected) meanwhile: its word counts.
    if (!session.reconnectWanted || !isCurrent(*ended) || session.Status != kStatusDisconnected) return;
    attempt = startAttempt(sessionPtr);
  }
  Error err = spawnTask("connect", [this, attempt](std::stop_token) { connectSession(attempt); });
  if (!err.ok()) {
    WriterMutexLock lock(&mu);
    if (isCurrent(*attempt)) session.Status = std::string(kStatusDisconnected);
    if (!attempt->shuttingDown()) logf("[FIX] Not reconnecting to {}: {}", session.Name, err);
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
