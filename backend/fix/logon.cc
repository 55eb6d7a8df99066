// Placeholder until the real implementation lands.
#include "fix/gateway.h"

namespace fix {

Error FIXGateway::sendLogon(const std::shared_ptr<LPSession>&, std::string&) { return Error::New("not implemented"); }

}  // namespace fix
