// Placeholder until the real implementation lands.
#include "fix/gateway.h"

namespace fix {

FIXGateway::SendOutcome FIXGateway::sendNumbered(LPSession&, Stream&, const OutboundSpec&) { return {0, Error::New("not implemented")}; }

}  // namespace fix
