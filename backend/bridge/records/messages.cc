/*
 * Turns each record into a subject and a JSON body, and gives the records that must not be lost an
 * ID shared by all copies of their message. toMessage joins the prefix with escaped tokens and
 * takes the body from boundedJSON, which calls the record's toJSON, and calls it again on a
 * shortened copy when the result is too long. durableMsgID hashes that same body after clearing
 * the fields that vary between copies, so a change to a durable body's keys, order or number
 * format also changes its IDs. What is kept between calls is thread_local, so callers need no
 * lock.
 */
#include "bridge/records/messages.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <vector>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "fix/status_json.h"

namespace fixbridge {

namespace {

using Json = nlohmann::ordered_json;

// fix::formatRFC3339Nano(t), with the date, time of day and zone of the
// second made once per second on each thread: records come in time order, so
// most of them only need their nine fraction digits.
std::string rfc3339(fix::TimePoint t) {
  // INT64_MIN cannot be a nanosecond count divided by a billion, so the first call on a thread
  // never matches it and fills the cache.
  thread_local int64_t cachedSecond = INT64_MIN;
  thread_local std::string head;  // "2026-03-04T15:04:05"
  thread_local std::string zone;  // "+01:00" or "Z"
  const int64_t ns = fix::unixNanos(t);
  int64_t second = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division truncates towards zero, so an instant before 1970 leaves a negative remainder: -1 ns
  // gives second 0 and fraction -1, which becomes second -1 and fraction 999999999. Without this
  // step it would share the cached text of second 0.
  if (frac < 0) {
    frac += 1'000'000'000;
    --second;
  }
  if (second != cachedSecond) {
    // The offsets below need this fixed width: 19 characters up to the seconds, the point at 19,
    // digits at 20 to 28 and the zone from 29 on.
    const std::string full = fix::formatRFC3339Nano(t);  // head, '.', nine digits, zone
    head = full.substr(0, 19);
    zone = full.substr(29);
    cachedSecond = second;
  }
  std::string out;
  out.reserve(head.size() + 10 + zone.size());
  out.append(head);
  fmt::format_to(std::back_inserter(out), ".{:09}", frac);
  out.append(zone);
  return out;
}

// plainQuoteJSON makes the same zero test for the quotes it writes itself, so the two must change
// together.
Json timeValue(fix::TimePoint t) {
  if (fix::isZero(t)) return nullptr;
  return rfc3339(t);
}

// An indent of -1 gives one compact line. The library's default error handler throws on invalid
// UTF-8; this one substitutes, which also covers a text that boundedJSON has cut in the middle of
// a character.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The bytes left out matter most: '.' separates NATS tokens, '*' and '>' are wildcards, and '%'
// starts an escape. Adding one of them here would let a session ID change the shape of its
// subject.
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

// Tokens are appended as they come, so text from a record must go through subjectToken first. The
// filters rely on this to pass a bare "*": prefix "fix" with "*" and "trade" gives "fix.*.trade".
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
  // A NATS subject cannot hold an empty token. A lone "%" stays unique because an escaped byte
  // always puts two hex digits after it.
  if (text.empty()) return "%";
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto escape = [&](std::string& out, char ch) {
    // Where char is signed, a byte such as 0xE9 is negative, and the shift below would index kHex
    // out of range.
    const auto c = static_cast<unsigned char>(ch);
    if (plainSubjectByte(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  };
  std::string out;
  out.reserve(text.size());
  for (char ch : text) escape(out, ch);
  // The limit applies to the escaped form, not to the text: 43 dots become 129 bytes and take the
  // hashed form.
  if (out.size() <= kMaxTokenBytes) return out;
  // Too long for a subject: the start of the text, then "%%" and a hash of
  // all of it ("%%" never comes out of the escaping above).
  uint64_t hash = 14695981039346656037ULL;  // FNV-1a
  for (char ch : text) hash = (hash ^ static_cast<unsigned char>(ch)) * 1099511628211ULL;
  out.clear();
  // Whole bytes are escaped at a time, so no escape is split. The size is tested before each one,
  // so the start ends at 106 bytes at most (103 plus an escape of three); "%%" and 16 digits bring
  // that to 124, within the 128 allowed.
  for (size_t i = 0; i < text.size() && out.size() < kMaxTokenBytes - 24; ++i) escape(out, text[i]);
  fmt::format_to(std::back_inserter(out), "%%{:016X}", hash);
  return out;
}

// "*" matches exactly one token, which is why a session ID must never contain a bare dot. The last
// words must equal those used in toMessage, or a record's subject falls outside its stream's
// filter.
std::vector<std::string> durableSubjects(std::string_view prefix) {
  return {join(prefix, {"exec"}), join(prefix, {"*", "position"}), join(prefix, {"*", "trade"}),
          join(prefix, {"*", "order_status"})};
}

std::vector<std::string> quoteSubjects(std::string_view prefix) {
  return {join(prefix, {"*", "md", "*"}), join(prefix, {"*", "md_reject"}), join(prefix, {"status"})};
}

namespace {

// Appends `text` as a JSON string when it is printable ASCII without a quote
// or backslash (what symbols, IDs and session names are); false otherwise.
bool appendPlainString(std::string& out, std::string_view text) {
  // The whole text is checked before anything is appended, so false leaves `out` as it was.
  // Control characters, quotes and backslashes need escapes, and bytes from 0x80 up need the
  // library's UTF-8 check.
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') return false;
  }
  out.push_back('"');
  out.append(text);
  out.push_back('"');
  return true;
}

// Appends `x` as its shortest round-trip text without an exponent, with
// ".0" when that has no fraction, as the JSON library writes a float of that
// size; false for one it writes otherwise (not finite, very small or large:
// with an exponent).
bool appendPlainNumber(std::string& out, double x) {
  const double size = std::fabs(x);
  // Zero is let through explicitly, since it would otherwise fail the lower bound.
  if (!std::isfinite(x) || (x != 0 && (size < 1e-4 || size >= 1e15))) return false;
  // A double needs at most 17 significant digits; with a sign and a leading "0.000" that is 23
  // characters in the range accepted above.
  char buf[40];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  if (ec != std::errc()) return false;
  const std::string_view digits(buf, static_cast<size_t>(end - buf));
  out.append(digits);
  // to_chars writes 100.0 as "100", which becomes "100.0" here, while 1.25 stays as it is.
  if (digits.find('.') == std::string_view::npos) out.append(".0");
  return true;
}

// The quote's body written directly, as the JSON library writes it, for the
// common quote; nothing for one with other texts or numbers (then the
// library writes it).
std::optional<std::string> plainQuoteJSON(const fix::MarketData& r) {
  // The keys and their order must match the library object in toJSON below, or a quote's layout
  // would depend on its values. A refused field drops this whole string, so a half-written body
  // never gets out.
  std::string out;
  out.reserve(256);
  out.append("{\"sessionID\":");
  if (!appendPlainString(out, r.SessionID)) return std::nullopt;
  out.append(",\"symbol\":");
  if (!appendPlainString(out, r.Symbol)) return std::nullopt;
  out.append(",\"bid\":");
  if (!appendPlainNumber(out, r.Bid)) return std::nullopt;
  out.append(",\"ask\":");
  if (!appendPlainNumber(out, r.Ask)) return std::nullopt;
  out.append(",\"bidSize\":");
  if (!appendPlainNumber(out, r.BidSize)) return std::nullopt;
  out.append(",\"askSize\":");
  if (!appendPlainNumber(out, r.AskSize)) return std::nullopt;
  out.append(",\"mdReqID\":");
  if (!appendPlainString(out, r.MDReqID)) return std::nullopt;
  out.append(",\"timestamp\":");
  if (fix::isZero(r.Timestamp)) {
    out.append("null");
  } else if (!appendPlainString(out, rfc3339(r.Timestamp))) {
    return std::nullopt;
  }
  // The doubled brace at the end of the format is one literal "}", which closes the object. fmt
  // writes a bool as true or false, as JSON needs.
  fmt::format_to(std::back_inserter(out), ",\"msgSeqNum\":{},\"possDupFlag\":{},\"recordIndex\":{}}}", r.MsgSeqNum,
                 r.PossDupFlag, r.RecordIndex);
  return out;
}

}  // namespace

std::string toJSON(const fix::MarketData& r) {
  // Quotes are the bulk: the common one is written directly, the JSON
  // library's object (one per thread, refilled) takes the rest.
  if (std::optional<std::string> plain = plainQuoteJSON(r)) return std::move(*plain);
  // The initial list fixes the key order, because ordered_json keeps insertion order and the
  // assignments below only replace values. Each key must be assigned on every call: one left out
  // would carry the value of an earlier quote on this thread.
  thread_local Json j{{"sessionID", ""},
                      {"symbol", ""},
                      {"bid", 0.0},
                      {"ask", 0.0},
                      {"bidSize", 0.0},
                      {"askSize", 0.0},
                      {"mdReqID", ""},
                      {"timestamp", nullptr},
                      {"msgSeqNum", int64_t{0}},
                      {"possDupFlag", false},
                      {"recordIndex", uint32_t{0}}};
  j["sessionID"] = r.SessionID;
  j["symbol"] = r.Symbol;
  j["bid"] = r.Bid;
  j["ask"] = r.Ask;
  j["bidSize"] = r.BidSize;
  j["askSize"] = r.AskSize;
  j["mdReqID"] = r.MDReqID;
  j["timestamp"] = timeValue(r.Timestamp);
  j["msgSeqNum"] = r.MsgSeqNum;
  j["possDupFlag"] = r.PossDupFlag;
  j["recordIndex"] = r.RecordIndex;
  return dump(j);
}

// A braced list made up only of pairs that start with a string becomes a JSON object, not an
// array, with its keys in the order written.
std::string toJSON(const fix::MarketDataReject& r) {
  return dump(Json{{"sessionID", r.SessionID},
                   {"mdReqID", r.MDReqID},
                   {"reason", r.Reason},
                   {"text", r.Text},
                   {"msgSeqNum", r.MsgSeqNum},
                   {"possDupFlag", r.PossDupFlag},
                   {"recordIndex", r.RecordIndex}});
}

// This body is also what identityHash hashes. Adding, renaming or moving a key gives the same
// message a new ID, so a copy sent after such a change no longer matches one sent before it.
std::string toJSON(const fix::ExecutionReport& r) {
  return dump(Json{{"orderID", r.OrderID},
                   {"execType", r.ExecType},
                   {"symbol", r.Symbol},
                   {"side", r.Side},
                   {"volume", r.Volume},
                   {"price", r.Price},
                   {"lpOrderID", r.LPOrderID},
                   {"text", r.Text},
                   {"timestamp", timeValue(r.Timestamp)},
                   {"sessionID", r.SessionID},
                   {"msgSeqNum", r.MsgSeqNum},
                   {"possDupFlag", r.PossDupFlag},
                   {"recordIndex", r.RecordIndex},
                   {"clOrdID", r.ClOrdID},
                   {"origClOrdID", r.OrigClOrdID},
                   {"ordStatus", r.OrdStatus},
                   {"execTypeRaw", r.ExecTypeRaw},
                   {"cumQty", r.CumQty},
                   {"leavesQty", r.LeavesQty},
                   {"avgPx", r.AvgPx},
                   {"lastPx", r.LastPx},
                   {"transactTime", timeValue(r.TransactTime)},
                   {"account", r.Account}});
}

// Both time fields are cleared in identityHash. Another field that depends on when the message was
// handled would have to be cleared there too.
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
                   {"timestampMs", r.TimestampMs},
                   {"msgSeqNum", r.MsgSeqNum},
                   {"possDupFlag", r.PossDupFlag},
                   {"recordIndex", r.RecordIndex}});
}

// "transactTimeFromMessage" also decides whether identityHash counts the transact time.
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
                   {"timestampMs", r.TimestampMs},
                   {"msgSeqNum", r.MsgSeqNum},
                   {"possDupFlag", r.PossDupFlag},
                   {"recordIndex", r.RecordIndex},
                   {"tradeReportID", r.TradeReportID},
                   {"transactTimeFromMessage", r.TransactTimeFromMessage}});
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
                   {"timestampMs", r.TimestampMs},
                   {"msgSeqNum", r.MsgSeqNum},
                   {"possDupFlag", r.PossDupFlag},
                   {"recordIndex", r.RecordIndex}});
}

namespace {

// The text members of each record, for shortening an oversized one.
std::vector<std::string*> texts(fix::MarketData& r) { return {&r.Symbol, &r.MDReqID, &r.SessionID}; }
// A string member missing from its record's list would stay at full length in the shortened body.
// The pointers lead into `r`, so they are valid only as long as that record is.
std::vector<std::string*> texts(fix::MarketDataReject& r) { return {&r.MDReqID, &r.Reason, &r.Text, &r.SessionID}; }
std::vector<std::string*> texts(fix::ExecutionReport& r) {
  return {&r.OrderID,   &r.ExecType, &r.Symbol,      &r.Side,      &r.LPOrderID,   &r.Text,
          &r.SessionID, &r.ClOrdID,  &r.OrigClOrdID, &r.OrdStatus, &r.ExecTypeRaw, &r.Account};
}
std::vector<std::string*> texts(fix::Position& r) {
  return {&r.Symbol, &r.Side, &r.PosReqID, &r.SessionID, &r.Account, &r.PositionID};
}
std::vector<std::string*> texts(fix::TradeCapture& r) {
  return {&r.TradeID, &r.OrderID,   &r.ClOrdID,   &r.Symbol,       &r.Side,
          &r.Account, &r.TradeDate, &r.SessionID, &r.TradeReportID};
}
std::vector<std::string*> texts(fix::OrderStatus& r) {
  return {&r.OrderID, &r.ClOrdID, &r.Symbol, &r.Side, &r.OrdStatus, &r.OrdType, &r.Account, &r.Text, &r.SessionID};
}

// The body of `r`, at most kMaxRecordBytes long: a longer one is made again
// with every text cut to kMaxTextBytes and "truncated":true added.
template <typename Record>
std::string boundedJSON(const Record& r) {
  std::string body = toJSON(r);
  // The size compared is that of the finished JSON, escapes included. The record is copied only
  // past this point, so the usual case costs no copy.
  if (body.size() <= kMaxRecordBytes) return body;
  Record cut = r;
  for (std::string* t : texts(cut)) {
    if (t->size() > kMaxTextBytes) t->resize(kMaxTextBytes);
  }
  body = toJSON(cut);
  // Goes in just before the closing brace: {"a":1} becomes {"a":1,"truncated":true}. The leading
  // comma is right because no record's object is empty.
  body.insert(body.size() - 1, ",\"truncated\":true");
  return body;
}

// The multiplication wraps modulo 2^64, as FNV-1a intends, and the cast gives bytes from 0x80 up
// the same hash whether char is signed or not.
uint64_t fnv1a(std::string_view text) {
  uint64_t hash = 14695981039346656037ULL;
  for (char ch : text) hash = (hash ^ static_cast<unsigned char>(ch)) * 1099511628211ULL;
  return hash;
}

// What a record says, without what differs between copies of its message
// (fix/records.h): PossDupFlag, the instants of its handling (a trade's
// TransactTime among them when the message had none) and AlreadyCommitted,
// the gateway's state (which no body carries).
template <typename Record>
uint64_t identityHash(Record r) {
  // `r` is a copy, so the caller's record keeps its values. Clearing comes before boundedJSON so
  // that every copy of a message also falls on the same side of the size limit.
  r.PossDupFlag = false;
  // Inside a template, a requires-expression on a missing member is false rather than an error, so
  // one function serves records with and without these fields.
  if constexpr (requires { r.Timestamp; }) r.Timestamp = {};
  if constexpr (requires { r.TimestampMs; }) r.TimestampMs = 0;
  if constexpr (requires { r.TransactTimeFromMessage; }) {
    // A time that came with the message stays in the hash and helps to tell two trades apart.
    if (!r.TransactTimeFromMessage) r.TransactTime = {};
  }
  if constexpr (requires { r.AlreadyCommitted; }) r.AlreadyCommitted = false;
  return fnv1a(boundedJSON(r));
}

// Escaping leaves no dot in the session token, which parseDurableMsgID relies on. Session "A.B",
// number 42, kind "trade" and index 0 give "A%2EB.42.trade.0." and the hash.
template <typename Record>
std::string durableID(const Record& r, std::string_view kind) {
  return fmt::format("{}.{}.{}.{}.{:016x}", subjectToken(r.SessionID), r.MsgSeqNum, kind, r.RecordIndex,
                     identityHash(r));
}

}  // namespace

OutboundMessage toMessage(std::string_view prefix, const fix::MarketData& r) {
  return {join(prefix, {subjectToken(r.SessionID), "md", subjectToken(r.Symbol)}), boundedJSON(r)};
}
OutboundMessage toMessage(std::string_view prefix, const fix::MarketDataReject& r) {
  return {join(prefix, {subjectToken(r.SessionID), "md_reject"}), boundedJSON(r)};
}
// The subject names no session, so a subscriber tells sessions apart by the body's "sessionID".
OutboundMessage toMessage(std::string_view prefix, const fix::ExecutionReport& r) {
  return {join(prefix, {"exec"}), boundedJSON(r)};
}
OutboundMessage toMessage(std::string_view prefix, const fix::Position& r) {
  return {join(prefix, {subjectToken(r.SessionID), "position"}), boundedJSON(r)};
}
OutboundMessage toMessage(std::string_view prefix, const fix::TradeCapture& r) {
  return {join(prefix, {subjectToken(r.SessionID), "trade"}), boundedJSON(r)};
}
OutboundMessage toMessage(std::string_view prefix, const fix::OrderStatus& r) {
  return {join(prefix, {subjectToken(r.SessionID), "order_status"}), boundedJSON(r)};
}

std::string durableMsgID(const fix::ExecutionReport& r) { return durableID(r, "exec"); }
std::string durableMsgID(const fix::Position& r) { return durableID(r, "position"); }
std::string durableMsgID(const fix::TradeCapture& r) { return durableID(r, "trade"); }
std::string durableMsgID(const fix::OrderStatus& r) { return durableID(r, "order_status"); }

// Only the first two fields are read; kind, index and hash go unchecked. "A%2EB.42.trade.0..." has
// its dots at 5 and 8 and gives "A%2EB" and 42. The token comes back escaped, so compare it with
// subjectToken of a session ID.
std::optional<DurableOrigin> parseDurableMsgID(std::string_view id) {
  const size_t a = id.find('.');
  // Without a first dot, npos + 1 would wrap to 0 and search from the start again.
  const size_t b = a == std::string_view::npos ? a : id.find('.', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  int64_t n = 0;
  const std::string_view num = id.substr(a + 1, b - a - 1);
  const auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
  // from_chars stops at the first character that is not part of the number, so the end is compared
  // to refuse "42x". A number too large for int64_t sets `ec`.
  if (ec != std::errc() || p != num.data() + num.size() || num.empty()) return std::nullopt;
  return DurableOrigin{std::string(id.substr(0, a)), n};
}

OutboundMessage statusMessage(std::string_view prefix,
                              const std::unordered_map<std::string, fix::SessionInfo>& status) {
  return {join(prefix, {"status"}), fix::statusToJSON(status)};
}

}  // namespace fixbridge
