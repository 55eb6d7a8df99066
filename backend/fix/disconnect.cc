// Placeholder until the real implementation lands.
#include "fix/gateway.h"

namespace fix {

Error FIXGateway::Disconnect(const std::string& sessionID) { return Error::Format("session not found: {}", sessionID); }

}  // namespace fix
