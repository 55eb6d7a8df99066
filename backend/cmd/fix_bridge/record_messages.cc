/*
 * Turns gateway records into subject and body pairs that are ready to publish. Each toMessage()
 * overload escapes the record's free text with subjectToken(), strings the tokens together with
 * join() and takes the body from the matching toJSON(). Record bodies pass through dump(), which
 * fixes the text format in one place, and through timeValue() where they hold a point in time.
 * Json is the ordered variant, so keys come out in the order the initializer lists give them.
 */
#include "record_messages.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "fix/status_json.h"

namespace fixbridge {

namespace {

using Json = nlohmann::ordered_json;

// Returning Json rather than a string lets an unset time become a real null instead of quoted
// text.
Json timeValue(fix::TimePoint t) {
  if (fix::isZero(t)) return nullptr;
  return fix::formatRFC3339Nano(t);
}

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// '%' must stay out of this list, since subjectToken() uses it to start an escape. '.', '*', '>'
// and spaces are out too, because they have a meaning in NATS subjects or are not allowed there.
bool plainSubjectByte(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '/':
    case '+':
    case '=':
    case ':':
    case '@':
    case '~':
      return true;
    default:
      return false;
  }
}

// Puts a dot before each token, so "fix" with "S1", "md" and "EURUSD" gives "fix.S1.md.EURUSD".
// Nothing is escaped here: callers must pass record text through subjectToken() first, while a
// prefix may hold dots of its own.
std::string join(std::string_view prefix, std::initializer_list<std::string_view> tokens) {
  std::string s(prefix);
  for (std::string_view t : tokens) {
    s.push_back('.');
    s.append(t);
  }
  return s;
}

}  // namespace

std::string subjectToken(std::string_view text) {
  // NATS does not allow an empty token. A lone "%" cannot clash with escaped text, where two hex
  // digits follow each "%".
  if (text.empty()) return "%";
  std::string out;
  out.reserve(text.size());
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    // Where char is signed, a byte above 0x7F would be negative and its shift would index outside
    // kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (plainSubjectByte(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // The high half of the byte goes first: '.' is 0x2E, so "A.B" becomes "A%2EB". Multi-byte
      // characters are escaped byte by byte, so 0xC3 0xA9 becomes "%C3%A9".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

// A list made up only of pairs that start with a string becomes a JSON object, here and in the
// overloads below. A bare value among the pairs would turn the whole body into an array.
std::string toJSON(const fix::MarketData& r) {
  return dump(Json{{"sessionID", r.SessionID},
                   {"symbol", r.Symbol},
                   {"bid", r.Bid},
                   {"ask", r.Ask},
                   {"bidSize", r.BidSize},
                   {"askSize", r.AskSize},
                   {"mdReqID", r.MDReqID},
                   {"timestamp", timeValue(r.Timestamp)}});
}

std::string toJSON(const fix::MarketDataReject& r) {
  return dump(Json{{"sessionID", r.SessionID}, {"mdReqID", r.MDReqID}, {"reason", r.Reason}, {"text", r.Text}});
}

// There is no sessionID key here, which is why the subject for this record has no session token
// either.
std::string toJSON(const fix::ExecutionReport& r) {
  return dump(Json{{"orderID", r.OrderID},
                   {"execType", r.ExecType},
                   {"symbol", r.Symbol},
                   {"side", r.Side},
                   {"volume", r.Volume},
                   {"price", r.Price},
                   {"lpOrderID", r.LPOrderID},
                   {"text", r.Text},
                   {"timestamp", timeValue(r.Timestamp)}});
}

std::string toJSON(const fix::Position& r) {
  return dump(Json{{"sessionID", r.SessionID},
                   {"symbol", r.Symbol},
                   {"side", r.Side},
                   {"volume", r.Volume},
                   {"entryPrice", r.EntryPrice},
                   {"currentPnL", r.CurrentPnL},
                   {"posReqID", r.PosReqID},
                   {"account", r.Account},
                   {"positionID", r.PositionID},
                   {"timestamp", timeValue(r.Timestamp)},
                   {"timestampMs", r.TimestampMs}});
}

std::string toJSON(const fix::TradeCapture& r) {
  return dump(Json{{"sessionID", r.SessionID},
                   {"tradeID", r.TradeID},
                   {"orderID", r.OrderID},
                   {"clOrdID", r.ClOrdID},
                   {"symbol", r.Symbol},
                   {"side", r.Side},
                   {"volume", r.Volume},
                   {"price", r.Price},
                   {"account", r.Account},
                   {"tradeDate", r.TradeDate},
                   {"transactTime", timeValue(r.TransactTime)},
                   {"timestampMs", r.TimestampMs}});
}

std::string toJSON(const fix::OrderStatus& r) {
  return dump(Json{{"sessionID", r.SessionID},
                   {"orderID", r.OrderID},
                   {"clOrdID", r.ClOrdID},
                   {"symbol", r.Symbol},
                   {"side", r.Side},
                   {"ordStatus", r.OrdStatus},
                   {"ordType", r.OrdType},
                   {"price", r.Price},
                   {"orderQty", r.OrderQty},
                   {"cumQty", r.CumQty},
                   {"leavesQty", r.LeavesQty},
                   {"avgPx", r.AvgPx},
                   {"account", r.Account},
                   {"text", r.Text},
                   {"timestamp", timeValue(r.Timestamp)},
                   {"timestampMs", r.TimestampMs}});
}

// The views in the list point into temporary strings from subjectToken(). These live until the end
// of the full expression, so join() has copied them by then; storing the list for later use would
// leave it dangling.
OutboundMessage toMessage(std::string_view prefix, const fix::MarketData& r) {
  return {join(prefix, {subjectToken(r.SessionID), "md", subjectToken(r.Symbol)}), toJSON(r)};
}
OutboundMessage toMessage(std::string_view prefix, const fix::MarketDataReject& r) {
  return {join(prefix, {subjectToken(r.SessionID), "md_reject"}), toJSON(r)};
}
OutboundMessage toMessage(std::string_view prefix, const fix::ExecutionReport& r) {
  return {join(prefix, {"exec"}), toJSON(r)};
}
OutboundMessage toMessage(std::string_view prefix, const fix::Position& r) {
  return {join(prefix, {subjectToken(r.SessionID), "position"}), toJSON(r)};
}
OutboundMessage toMessage(std::string_view prefix, const fix::TradeCapture& r) {
  return {join(prefix, {subjectToken(r.SessionID), "trade"}), toJSON(r)};
}
OutboundMessage toMessage(std::string_view prefix, const fix::OrderStatus& r) {
  return {join(prefix, {subjectToken(r.SessionID), "order_status"}), toJSON(r)};
}
// The body arrives as finished text from statusToJSON(), so dump() and its handling of bad bytes
// play no part here.
OutboundMessage statusMessage(std::string_view prefix,
                              const std::unordered_map<std::string, fix::SessionInfo>& status) {
  return {join(prefix, {"status"}), fix::statusToJSON(status)};
}

}  // namespace fixbridge
