// The event records the gateway hands to the application, and the status
// snapshot record. All are plain values: a producer fills a fresh record and
// the queue holds a copy; nothing keeps a reference to it. A field a producer
// does not fill keeps its zero value (empty text, 0, the zero TimePoint).
// Two records are equal when every field is.
//
// Every record says where it came from: SessionID, the MsgSeqNum (34) of the
// inbound message it was made from, and PossDupFlag, true when that message
// carried PossDupFlag (43) "Y" (the counterparty sent it again). With
// acknowledged delivery on (gateway.h), the records of the kinds that must not
// be lost (ExecutionReport, OrderStatus, TradeCapture, Position) are
// acknowledged by (SessionID, MsgSeqNum).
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

  bool operator==(const MarketData&) const = default;
};

struct MarketDataReject {
  std::string MDReqID;
  std::string Reason;  // MDReqRejReason (281) as received
  std::string Text;
  std::string SessionID;
  int64_t MsgSeqNum = 0;     // MsgSeqNum (34) of the message
  bool PossDupFlag = false;  // the message carried PossDupFlag (43) "Y"

  bool operator==(const MarketDataReject&) const = default;
};

struct ExecutionReport {
  std::string OrderID;
  std::string ExecType;  // "NEW", "FILLED", "CANCELED", "REJECTED", otherwise as received
  std::string Symbol;
  std::string Side;
  double Volume = 0;
  double Price = 0;
  std::string LPOrderID;  // ExecID (17)
  std::string Text;
  std::string SessionID;
  int64_t MsgSeqNum = 0;     // MsgSeqNum (34) of the message
  bool PossDupFlag = false;  // the message carried PossDupFlag (43) "Y"
  TimePoint Timestamp{};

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

  bool operator==(const Position&) const = default;
};

struct TradeCapture {
  std::string TradeID;  // ExecID (17)
  std::string OrderID;
  std::string ClOrdID;
  std::string Symbol;
  std::string Side;  // "BUY", "SELL" or empty
  double Volume = 0;
  double Price = 0;
  std::string Account;
  std::string TradeDate;
  TimePoint TransactTime{};
  std::string SessionID;
  int64_t MsgSeqNum = 0;     // MsgSeqNum (34) of the message
  bool PossDupFlag = false;  // the message carried PossDupFlag (43) "Y"
  int64_t TimestampMs = 0;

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
