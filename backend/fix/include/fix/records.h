// The event records the gateway hands to the application, and the status
// snapshot record. All are plain values: a producer fills a fresh record and
// the queue holds a copy; nothing keeps a reference to it. A field a producer
// does not fill keeps its zero value (empty text, 0, the zero TimePoint).
// Two records are equal when every field is.
//
// Every record says where it came from: SessionID, the MsgSeqNum (34) of the
// inbound message it was made from, PossDupFlag, true when that message
// carried PossDupFlag (43) "Y" (the counterparty sent it again), and
// RecordIndex, its place among the records made from that message (0 for the
// first; only an incremental refresh makes more than one). With acknowledged
// delivery on (gateway.h), the records of the kinds that must not be lost
// (ExecutionReport, OrderStatus, TradeCapture, Position) are acknowledged by
// (SessionID, MsgSeqNum), and say with AlreadyCommitted when their number was
// already committed (or settled) as they were made: such a record is a copy
// of one the application was given before, and acknowledging it does nothing.
//
// Copies of one message. The counterparty may send a message again (a resend
// with PossDupFlag "Y", after a gap or a restart), and each copy makes its
// records again. In every copy the same message makes records that agree in
// every field taken from the message (SessionID, MsgSeqNum and RecordIndex
// included), except:
//   * PossDupFlag;
//   * the instants of handling: Timestamp, TimestampMs, and a TradeCapture's
//     TransactTime when TransactTimeFromMessage is false (the message had no
//     readable TransactTime (60), so the handling time stands in);
//   * AlreadyCommitted, which is the gateway's state, not the message's.
// No record carries SendingTime (52) or a value derived from it. So a
// consumer that needs an ID that is a function of the message alone builds it
// from SessionID, MsgSeqNum, the record's kind, RecordIndex and a hash of the
// fields not excepted above; two different messages share a SessionID and a
// MsgSeqNum only across a reset of the numbers, where those fields tell them
// apart.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace fix {

// A wall-clock instant with nanosecond resolution; the zero value (the epoch)
// means "never set".
using TimePoint = std::chrono::system_clock::time_point;

inline bool isZero(TimePoint t) { return t.time_since_epoch().count() == 0; }
inline int64_t unixMillis(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
inline int64_t unixNanos(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// One quote.
struct MarketData {
  std::string Symbol;
  double Bid = 0;
  double Ask = 0;
  double BidSize = 0;
  double AskSize = 0;
  std::string MDReqID;  // from a snapshot; always empty from an incremental refresh
  std::string SessionID;
  int64_t MsgSeqNum = 0;     // MsgSeqNum (34) of the message
  bool PossDupFlag = false;  // the message carried PossDupFlag (43) "Y"
  TimePoint Timestamp{};
  uint32_t RecordIndex = 0;  // an incremental refresh's entries count 0, 1, ... in message order

  bool operator==(const MarketData&) const = default;
};

struct MarketDataReject {
  std::string MDReqID;
  std::string Reason;  // MDReqRejReason (281) as received
  std::string Text;
  std::string SessionID;
  int64_t MsgSeqNum = 0;     // MsgSeqNum (34) of the message
  bool PossDupFlag = false;  // the message carried PossDupFlag (43) "Y"
  uint32_t RecordIndex = 0;  // always 0: one record per message

  bool operator==(const MarketDataReject&) const = default;
};

// Texts are the tag's value as received (empty when absent); numbers are read
// with the lenient scan (0 when absent or not a number).
struct ExecutionReport {
  std::string OrderID;   // OrderID (37)
  std::string ExecType;  // ExecType (150) as a word: "NEW", "FILLED" (for "2" and "F"),
                         // "CANCELED", "REJECTED", otherwise as received
  std::string Symbol;
  std::string Side;       // Side (54) as received: "1", "2", ...
  double Volume = 0;      // LastQty (32)
  double Price = 0;       // LastPx (31)
  std::string LPOrderID;  // ExecID (17)
  std::string Text;
  std::string SessionID;
  int64_t MsgSeqNum = 0;     // MsgSeqNum (34) of the message
  bool PossDupFlag = false;  // the message carried PossDupFlag (43) "Y"
  TimePoint Timestamp{};     // when the gateway handled the message
  // For reconciliation: what a back office matches a fill on.
  std::string ClOrdID;            // ClOrdID (11): the broker's own order ID
  std::string OrigClOrdID;        // OrigClOrdID (41)
  std::string OrdStatus;          // OrdStatus (39) as received
  std::string ExecTypeRaw;        // ExecType (150) as received, e.g. "F" for a trade, partial or full
  double CumQty = 0;              // CumQty (14)
  double LeavesQty = 0;           // LeavesQty (151)
  double AvgPx = 0;               // AvgPx (6)
  double LastPx = 0;              // LastPx (31), the same as Price
  TimePoint TransactTime{};       // TransactTime (60), read as TradeCapture's is; zero when absent or unreadable
  std::string Account;            // Account (1)
  uint32_t RecordIndex = 0;       // always 0: one record per message
  bool AlreadyCommitted = false;  // acknowledged delivery: its number was committed already

  bool operator==(const ExecutionReport&) const = default;
};

struct Position {
  std::string Symbol;
  std::string Side;  // "BUY", "SELL" or empty
  double Volume = 0;
  double EntryPrice = 0;
  double CurrentPnL = 0;  // never filled
  std::string PosReqID;
  std::string SessionID;
  int64_t MsgSeqNum = 0;     // MsgSeqNum (34) of the message
  bool PossDupFlag = false;  // the message carried PossDupFlag (43) "Y"
  std::string Account;
  std::string PositionID;  // never filled
  TimePoint Timestamp{};
  int64_t TimestampMs = 0;
  uint32_t RecordIndex = 0;       // always 0: one record per message
  bool AlreadyCommitted = false;  // acknowledged delivery: its number was committed already

  bool operator==(const Position&) const = default;
};

struct TradeCapture {
  std::string TradeID;  // ExecID (17); the report itself is named by TradeReportID
  std::string OrderID;
  std::string ClOrdID;
  std::string Symbol;
  std::string Side;  // "BUY", "SELL" or empty
  double Volume = 0;
  double Price = 0;
  std::string Account;
  std::string TradeDate;
  // TransactTime (60) read as UTC; when the message has none that can be
  // read, the time the gateway handled it (TransactTimeFromMessage false).
  TimePoint TransactTime{};
  std::string SessionID;
  int64_t MsgSeqNum = 0;                 // MsgSeqNum (34) of the message
  bool PossDupFlag = false;              // the message carried PossDupFlag (43) "Y"
  int64_t TimestampMs = 0;               // when the gateway handled the message
  std::string TradeReportID;             // TradeReportID (571), as received
  bool TransactTimeFromMessage = false;  // TransactTime was read from the message
  uint32_t RecordIndex = 0;              // always 0: one record per message
  bool AlreadyCommitted = false;         // acknowledged delivery: its number was committed already

  bool operator==(const TradeCapture&) const = default;
};

// Nothing in the gateway produces these; the type and its queue exist for
// back ends that add order handling.
struct OrderStatus {
  std::string OrderID;
  std::string ClOrdID;
  std::string Symbol;
  std::string Side;
  std::string OrdStatus;
  std::string OrdType;
  double Price = 0;
  double OrderQty = 0;
  double CumQty = 0;
  double LeavesQty = 0;
  double AvgPx = 0;
  std::string Account;
  std::string Text;
  std::string SessionID;
  int64_t MsgSeqNum = 0;     // MsgSeqNum (34) of the message
  bool PossDupFlag = false;  // the message carried PossDupFlag (43) "Y"
  TimePoint Timestamp{};
  int64_t TimestampMs = 0;
  uint32_t RecordIndex = 0;
  bool AlreadyCommitted = false;

  bool operator==(const OrderStatus&) const = default;
};

// One session's state in a status snapshot (GetDetailedStatus). Carries no
// credential and no proxy setting.
struct SessionInfo {
  std::string ID;              // "id"
  std::string Name;            // "name"
  std::string Status;          // "status"
  int64_t OutSeqNum = 0;       // "outSeqNum"
  int64_t InSeqNum = 0;        // "inSeqNum"
  TimePoint LastHeartbeat{};   // "lastHeartbeat"
  std::string Host;            // "host"
  int64_t Port = 0;            // "port"
  std::string SenderCompID;    // "senderCompID"
  std::string TargetCompID;    // "targetCompID"
  std::string TradingAccount;  // "tradingAccount"

  bool operator==(const SessionInfo&) const = default;
};

}  // namespace fix
