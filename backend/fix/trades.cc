// Placeholder until the real implementation lands.
#include "fix/gateway.h"

namespace fix {

void FIXGateway::handleTradeCaptureReport(LPSession&, std::string_view) {}
void FIXGateway::handleTradeCaptureReportAck(LPSession&, std::string_view) {}

}  // namespace fix
