// Placeholder until the real implementation lands.
#include "fix/gateway.h"

namespace fix {

void FIXGateway::readMessages(const std::shared_ptr<LPSession>&, std::string, std::stop_token) {}
void FIXGateway::processMessage(const std::shared_ptr<LPSession>&, Stream&, std::string_view) {}

}  // namespace fix
