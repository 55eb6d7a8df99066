// How each gateway record becomes one NATS message: its subject and its JSON
// body.
//
// Subjects, under a prefix P (default "fix"):
//   P.<session>.md.<symbol>     MarketData
//   P.<session>.md_reject       MarketDataReject
//   P.<session>.position        Position
//   P.<session>.trade           TradeCapture
//   P.<session>.order_status    OrderStatus
//   P.exec                      ExecutionReport (every session)
//   P.status                    the status snapshot
// The records that must not be lost (ExecutionReport, Position,
// TradeCapture, OrderStatus) go to one stream, the rest (quotes, rejects, the
// status) to another: durableSubjects() and quoteSubjects() are the two
// streams' subject filters, which every subject above matches one of, and
// no subject both.
//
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
// A body longer than kMaxRecordBytes (a record whose texts are huge: the
// gateway takes messages of up to 1 MiB) is made again with every text cut to
// kMaxTextBytes and "truncated":true added, so no record is ever too large
// for the stream: the bridge checks at start that the server and the stream
// take messages of kMaxRecordBytes and its headers.
//
// Every body carries "recordIndex", the record's place among the records
// made from its message (fix/records.h). An ExecutionReport's body also
// carries what a back office reconciles a fill with: "clOrdID",
// "origClOrdID", "ordStatus", "execTypeRaw" (ExecType as received: "F" for
// a partial and a full fill alike, where "execType" reads "FILLED"),
// "cumQty", "leavesQty", "avgPx", "lastPx", "transactTime" (null when the
// message had none) and "account"; a TradeCapture's "tradeReportID" and
// "transactTimeFromMessage" (false: "transactTime" is when the gateway
// handled the message, which had no TransactTime).
//
// The records that must not be lost (ExecutionReport, Position,
// TradeCapture, OrderStatus) carry a message ID that is a function of their
// FIX message alone, the same in every copy of it (sent again with
// PossDupFlag and a new SendingTime, after a gap or a restart, or at once):
//   <session token>.<MsgSeqNum>.<kind>.<RecordIndex>.<hash>
// kind is the subject's last token ("exec", "position", "trade",
// "order_status"), and hash 16 hex digits of the FNV-1a hash of the record's
// body without what differs between copies (fix/records.h): PossDupFlag, the
// instants of handling ("timestamp", "timestampMs", and a trade's
// "transactTime" when it is the handling time). The hash keeps two different
// messages apart that share a session and number because the numbers were
// reset in between.
//
// Pure functions; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fix/records.h"

namespace fixbridge {

inline constexpr size_t kMaxTokenBytes = 128;
inline constexpr size_t kMaxRecordBytes = 64 * 1024;
inline constexpr size_t kMaxTextBytes = 1024;

struct OutboundMessage {
  std::string subject;
  std::string body;
};

std::string subjectToken(std::string_view text);

// The subject filters of the two streams (above): "P.exec", "P.*.position",
// "P.*.trade", "P.*.order_status"; "P.*.md.*", "P.*.md_reject", "P.status".
std::vector<std::string> durableSubjects(std::string_view prefix);
std::vector<std::string> quoteSubjects(std::string_view prefix);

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
// The message ID of a record that must not be lost (above).
std::string durableMsgID(const fix::ExecutionReport& r);
std::string durableMsgID(const fix::Position& r);
std::string durableMsgID(const fix::TradeCapture& r);
std::string durableMsgID(const fix::OrderStatus& r);

// Session token and MsgSeqNum of a message ID made by durableMsgID, or
// nothing for another ID.
struct DurableOrigin {
  std::string sessionToken;
  int64_t msgSeqNum = 0;
};
std::optional<DurableOrigin> parseDurableMsgID(std::string_view id);

OutboundMessage statusMessage(std::string_view prefix, const std::unordered_map<std::string, fix::SessionInfo>& status);

}  // namespace fixbridge
