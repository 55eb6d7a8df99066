// GetDetailedStatus: a copy of every session's state, taken under one hold
// of the gateway lock.
#include "fix/session/engine.h"

namespace fix {

std::unordered_map<std::string, SessionInfo> GatewayEngine::GetDetailedStatus() {
  ReaderMutexLock lock(&mu);
  std::unordered_map<std::string, SessionInfo> out;
  out.reserve(sessions.size());
  for (const auto& [id, session] : sessions) {
    const LPSession& s = *session;
    SessionInfo info;
    info.ID = s.ID;
    info.Name = s.Name;
    info.Status = s.Status;
    info.OutSeqNum = s.OutSeqNum.load();
    info.InSeqNum = s.InSeqNum.load();
    info.LastHeartbeat = s.LastHeartbeat;
    info.Host = s.Host;
    info.Port = s.Port;
    info.SenderCompID = s.SenderCompID;
    info.TargetCompID = s.TargetCompID;
    info.TradingAccount = s.TradingAccount;
    out.emplace(id, std::move(info));
  }
  return out;
}

}  // namespace fix
