#include "fix/session/connection.h"

#include <utility>

namespace fix {

Connection::Connection(LPSession& session, uint64_t number, std::stop_token gatewayStop)
    : session_(session), number_(number), gatewayStop_(std::move(gatewayStop)) {
  // Registered last: when the gateway is already stopping, the attempt is
  // cancelled right here.
  linkToGateway_.emplace(gatewayStop_, CancelOnGatewayStop{&stop_});
}

Connection::~Connection() = default;

}  // namespace fix
