// How each gateway record becomes one NATS message: its subject and its JSON
// body.
//
// Subjects, under a prefix P (default "fix"):
//   P.<session>.md.<symbol>     MarketData
//   P.<session>.md_reject       MarketDataReject
//   P.<session>.position        Position
//   P.<session>.trade           TradeCapture
//   P.<session>.order_status    OrderStatus
//   P.exec                      ExecutionReport (the record names no session)
//   P.status                    the status snapshot
// A session ID or symbol becomes one subject token through subjectToken():
// bytes that are not letters, digits or one of "-_/+=:@~" are written as "%"
// and two upper-case hex digits ("." as %2E, "%" itself as %25), and an empty
// text as "%", so every text has its own token and no token is a wildcard.
// A token that would be longer than kMaxTokenBytes is cut, and "%%" and the
// text's 64-bit FNV-1a hash in hex end it, to keep subjects short.
//
// Bodies are compact JSON objects whose keys are the record's field names
// with a lower-case first letter ("symbol", "bidSize", "mdReqID",
// "sessionID", "lpOrderID", "posReqID", "clOrdID", "timestampMs", ...).
// Points in time are RFC 3339 text as in the status snapshot, null when
// never set; numbers are JSON numbers (a price that is not finite becomes
// null). Text that is not valid UTF-8 has its bad bytes replaced by U+FFFD,
// so no record fails to encode. The status body is the snapshot's JSON.
//
// Pure functions; any thread may call them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "fix/records.h"

namespace fixbridge {

inline constexpr size_t kMaxTokenBytes = 128;

struct OutboundMessage {
  std::string subject;
  std::string body;
};

std::string subjectToken(std::string_view text);

// The JSON bodies.
std::string toJSON(const fix::MarketData& r);
std::string toJSON(const fix::MarketDataReject& r);
std::string toJSON(const fix::ExecutionReport& r);
std::string toJSON(const fix::Position& r);
std::string toJSON(const fix::TradeCapture& r);
std::string toJSON(const fix::OrderStatus& r);

// Subject and body of a record under `prefix`.
OutboundMessage toMessage(std::string_view prefix, const fix::MarketData& r);
OutboundMessage toMessage(std::string_view prefix, const fix::MarketDataReject& r);
OutboundMessage toMessage(std::string_view prefix, const fix::ExecutionReport& r);
OutboundMessage toMessage(std::string_view prefix, const fix::Position& r);
OutboundMessage toMessage(std::string_view prefix, const fix::TradeCapture& r);
OutboundMessage toMessage(std::string_view prefix, const fix::OrderStatus& r);
OutboundMessage statusMessage(std::string_view prefix, const std::unordered_map<std::string, fix::SessionInfo>& status);

}  // namespace fixbridge
