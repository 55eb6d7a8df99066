// Placeholder until the real implementation lands.
#include "fix/gateway.h"

namespace fix {

Error FIXGateway::Connect(const std::string& sessionID) { return Error::Format("session not found: {}", sessionID); }
void FIXGateway::connectSession(const std::shared_ptr<LPSession>&, std::stop_token) {}

}  // namespace fix
