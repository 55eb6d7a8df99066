// Bridge: the sessions' side, apart from the pump. A gateway task calls
// onLogon() after each Logon to subscribe the session's symbols; the
// program's main thread calls watchSessions() to log state changes and hand
// the status snapshot to the pump (bridge.h).
#include <algorithm>

#include "bridge/pump/bridge.h"
#include "fix/logger.h"

namespace fixbridge {

void Bridge::subscribeAll(const SessionPlan& plan) {
  if (plan.symbols.empty()) {
    fix::logf("[BRIDGE] {} logged in; no symbols to subscribe", plan.id);
    return;
  }
  for (const std::string& symbol : plan.symbols) {
    fix::Result<std::string> id = gw_.SubscribeMarketData(plan.id, symbol);
    if (id) {
      fix::logf("[BRIDGE] Subscribed {} on {} (MDReqID={})", symbol, plan.id, *id);
      symbols_.subscribed(plan.id, symbol, *id);
    } else {
      symbols_.notSubscribed(plan.id, symbol, std::string(id.error().message()));
      fix::logf("[BRIDGE] Cannot subscribe {} on {}: {}", symbol, plan.id, id.error());
    }
  }
}

void Bridge::onLogon(const std::string& sessionID) {
  const auto plan = std::find_if(config_.sessions.begin(), config_.sessions.end(),
                                 [&](const SessionPlan& p) { return p.id == sessionID; });
  if (plan != config_.sessions.end()) subscribeAll(*plan);
}

void Bridge::watchSessions() {
  const std::unordered_map<std::string, fix::SessionInfo> status = gw_.GetDetailedStatus();
  bool changed = false;
  for (const auto& [id, info] : status) {
    std::string& last = lastState_[id];
    if (last == info.Status) continue;
    changed = true;
    last = info.Status;
    const bool bridged =
        std::any_of(config_.sessions.begin(), config_.sessions.end(), [&](const SessionPlan& p) { return p.id == id; });
    if (bridged) fix::logf("[BRIDGE] Session {} is {}", id, info.Status);
  }
  const Clock::time_point now = Clock::now();
  if (changed || now - lastStatusAt_ >= kStatusEvery) {
    OutboundMessage m = statusMessage(config_.subjectPrefix, status);
    fix::MutexLock lock(&mu_);
    status_ = std::move(m);
    lastStatusAt_ = now;
  }
}

}  // namespace fixbridge
