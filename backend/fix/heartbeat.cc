// Placeholder until the real implementation lands.
#include "fix/gateway.h"

namespace fix {

void FIXGateway::heartbeatLoop(const std::shared_ptr<LPSession>&, std::stop_token) {}
Error FIXGateway::sendHeartbeat(LPSession&, Stream&, std::string_view) { return Error::New("not implemented"); }

}  // namespace fix
