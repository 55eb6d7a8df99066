// Placeholder until the real implementation lands.
#include "fix/gateway.h"

namespace fix {

Error FIXGateway::validateAndUpdateInSeq(const std::shared_ptr<LPSession>&, std::string_view) { return Error(); }

}  // namespace fix
