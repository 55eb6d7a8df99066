// Test support: readable failure output for the records that tests compare
// whole. GoogleTest finds PrintTo beside the record's type.
#pragma once

#include <ostream>

#include <fmt/format.h>

#include "fix/records.h"

namespace fix {

// Doubled braces are fmt's escape for a literal one, so the text starts with "MarketData{Symbol=".
// Values fill the placeholders by position, so a new field needs its name in the text and its
// argument at the same place. unixNanos turns the timestamp into a value fmt can print.
inline void PrintTo(const MarketData& r, std::ostream* os) {
  *os << fmt::format(
      "MarketData{{Symbol={} Bid={} Ask={} BidSize={} AskSize={} MDReqID={} SessionID={} MsgSeqNum={} PossDupFlag={} "
      "Timestamp={} RecordIndex={}}}",
      r.Symbol, r.Bid, r.Ask, r.BidSize, r.AskSize, r.MDReqID, r.SessionID, r.MsgSeqNum, r.PossDupFlag,
      unixNanos(r.Timestamp), r.RecordIndex);
}

// Only the fields named here reach the output, so two records that differ in some other field
// would print alike.
inline void PrintTo(const MarketDataReject& r, std::ostream* os) {
  *os << fmt::format("MarketDataReject{{MDReqID={} Reason={} Text={} SessionID={} MsgSeqNum={} PossDupFlag={}}}",
                     r.MDReqID, r.Reason, r.Text, r.SessionID, r.MsgSeqNum, r.PossDupFlag);
}

// Timestamp passes through unixNanos while TimestampMs is printed as held, so a disagreement
// between the two shows up in the failure text.
inline void PrintTo(const Position& r, std::ostream* os) {
  *os << fmt::format(
      "Position{{Symbol={} Side={} Volume={} EntryPrice={} CurrentPnL={} PosReqID={} SessionID={} MsgSeqNum={} "
      "PossDupFlag={} Account={} PositionID={} Timestamp={} TimestampMs={} RecordIndex={} AlreadyCommitted={}}}",
      r.Symbol, r.Side, r.Volume, r.EntryPrice, r.CurrentPnL, r.PosReqID, r.SessionID, r.MsgSeqNum, r.PossDupFlag,
      r.Account, r.PositionID, unixNanos(r.Timestamp), r.TimestampMs, r.RecordIndex, r.AlreadyCommitted);
}

// Strings are printed without quotes: an empty Text shows as "Text= SessionID=", and spaces inside
// a value look like the gaps between fields. ExecType and ExecTypeRaw are both printed, so a
// failure shows which of them differs.
inline void PrintTo(const ExecutionReport& r, std::ostream* os) {
  *os << fmt::format(
      "ExecutionReport{{OrderID={} ExecType={} Symbol={} Side={} Volume={} Price={} LPOrderID={} Text={} SessionID={} "
      "MsgSeqNum={} PossDupFlag={} Timestamp={} ClOrdID={} OrigClOrdID={} OrdStatus={} ExecTypeRaw={} CumQty={} "
      "LeavesQty={} AvgPx={} LastPx={} TransactTime={} Account={} RecordIndex={} AlreadyCommitted={}}}",
      r.OrderID, r.ExecType, r.Symbol, r.Side, r.Volume, r.Price, r.LPOrderID, r.Text, r.SessionID, r.MsgSeqNum,
      r.PossDupFlag, unixNanos(r.Timestamp), r.ClOrdID, r.OrigClOrdID, r.OrdStatus, r.ExecTypeRaw, r.CumQty,
      r.LeavesQty, r.AvgPx, r.LastPx, unixNanos(r.TransactTime), r.Account, r.RecordIndex, r.AlreadyCommitted);
}

// The adjacent literals join into one format string, so each piece but the last ends with a space
// to keep fields apart. Its 18 placeholders take the 18 arguments in order, and swapping two
// arguments of like type would mislabel values without an error.
inline void PrintTo(const TradeCapture& r, std::ostream* os) {
  *os << fmt::format(
      "TradeCapture{{TradeID={} OrderID={} ClOrdID={} Symbol={} Side={} Volume={} Price={} Account={} TradeDate={} "
      "TransactTime={} SessionID={} MsgSeqNum={} PossDupFlag={} TimestampMs={} TradeReportID={} "
      "TransactTimeFromMessage={} RecordIndex={} AlreadyCommitted={}}}",
      r.TradeID, r.OrderID, r.ClOrdID, r.Symbol, r.Side, r.Volume, r.Price, r.Account, r.TradeDate,
      unixNanos(r.TransactTime), r.SessionID, r.MsgSeqNum, r.PossDupFlag, r.TimestampMs, r.TradeReportID,
      r.TransactTimeFromMessage, r.RecordIndex, r.AlreadyCommitted);
}

}  // namespace fix
