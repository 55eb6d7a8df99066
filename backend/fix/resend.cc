// Placeholder until the real implementation lands.
#include "fix/gateway.h"

namespace fix {

// Called from the task validateAndUpdateInSeq() starts on a gap, with inclusive bounds: expecting
// 5 and getting 8 passes 5 and 7.
Error FIXGateway::sendResendRequest(LPSession&, int64_t, int64_t) { return Error::New("not implemented"); }
Error FIXGateway::sendSequenceReset(LPSession&, Stream&, int64_t, bool) { return Error::New("not implemented"); }
void FIXGateway::handleResendRequest(LPSession&, std::string_view) {}
void FIXGateway::handleSequenceReset(LPSession&, std::string_view) {}

}  // namespace fix
