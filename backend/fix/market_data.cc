// Placeholder until the real implementation lands.
#include "fix/gateway.h"

namespace fix {

Result<std::string> FIXGateway::SubscribeMarketData(const std::string& sessionID, const std::string&) { return Fail(Error::Format("session not found: {}", sessionID)); }
// Reached from processMessage() for MsgType W, after the sequence check; the view points into the
// reader's buffer and is valid only during the call.
void FIXGateway::handleMarketDataSnapshot(LPSession&, std::string_view) {}
void FIXGateway::handleMarketDataIncremental(LPSession&, std::string_view) {}
void FIXGateway::handleMarketDataReject(LPSession&, std::string_view) {}

}  // namespace fix
