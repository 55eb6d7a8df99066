// The order side of a session: execution reports and order cancel rejects.
//
// Both handlers run on the reader task of the receiving session and take no
// gateway lock (they read only the fixed ID and Name). handleExecutionReport
// waits on the application: a full execReports queue holds the reader task
// until a record is taken, or until the gateway shuts down (app/durable.cc).
// A report the stop keeps from its queue is logged with its session, number
// and IDs, so that none is lost without a trace.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "fix/codec/codec.h"
#include "fix/codec/tags.h"
#include "fix/logger.h"
#include "fix/session/engine.h"

namespace fix {
namespace {

// ExecType (150) as a word; unknown codes pass through unchanged.
std::string translateExecType(std::string_view execType) {
  if (execType == "0") return "NEW";
  if (execType == "2" || execType == "F") return "FILLED";
  if (execType == "4") return "CANCELED";
  if (execType == "8") return "REJECTED";
  return std::string(execType);
}

}  // namespace

void GatewayEngine::handleExecutionReport(LPSession& session, std::string_view msg, int64_t msgSeqNum) {
  ExecutionReport er;
  er.SessionID = session.ID;
  er.MsgSeqNum = msgSeqNum;
  er.PossDupFlag = containsTag(msg, tag::PossDupFlag, "Y");
  er.OrderID = std::string(extractTag(msg, tag::OrderID));
  er.Symbol = std::string(extractTag(msg, tag::Symbol));
  er.Side = std::string(extractTag(msg, tag::Side));
  er.LPOrderID = std::string(extractTag(msg, tag::ExecID));
  er.Text = std::string(extractTag(msg, tag::Text));
  er.Timestamp = std::chrono::system_clock::now();
  er.ExecTypeRaw = std::string(extractTag(msg, tag::ExecType));
  er.ExecType = translateExecType(er.ExecTypeRaw);

  if (std::string_view qty = extractTag(msg, tag::LastQty); !qty.empty()) scanFloat(qty, er.Volume);
  if (std::string_view px = extractTag(msg, tag::LastPx); !px.empty()) scanFloat(px, er.Price);

  // For reconciliation, beyond what the log line shows. A number that
  // cannot be read leaves 0; a TransactTime that cannot be read leaves the
  // zero time (never the handling time: Timestamp holds that).
  er.ClOrdID = std::string(extractTag(msg, tag::ClOrdID));
  er.OrigClOrdID = std::string(extractTag(msg, tag::OrigClOrdID));
  er.OrdStatus = std::string(extractTag(msg, tag::OrdStatus));
  er.Account = std::string(extractTag(msg, tag::Account));
  if (std::string_view v = extractTag(msg, tag::CumQty); !v.empty()) scanFloat(v, er.CumQty);
  if (std::string_view v = extractTag(msg, tag::LeavesQty); !v.empty()) scanFloat(v, er.LeavesQty);
  if (std::string_view v = extractTag(msg, tag::AvgPx); !v.empty()) scanFloat(v, er.AvgPx);
  er.LastPx = er.Price;
  if (std::string_view tt = extractTag(msg, tag::TransactTime); !tt.empty()) {
    if (std::optional<TimePoint> parsed = parseTransactTime(tt)) er.TransactTime = *parsed;
  }

  logf("[FIX] Execution Report from {}: {} {} {} @ {:.5f}", session.Name, er.ExecType, er.Side, er.Symbol, er.Price);

  // Waits for room: the session reads nothing more until the application
  // takes a record. Only the gateway's shutdown ends the wait early.
  std::string orderID = er.OrderID;
  std::string execID = er.LPOrderID;
  if (!queueDurable(session, std::move(er))) {
    logf(
        "[FIX] Gateway stopping, execution report for order {} from {} not queued (SessionID={}, MsgSeqNum={}, "
        "ExecID={})",
        orderID, session.Name, session.ID, msgSeqNum, execID);
  }
}

void GatewayEngine::handleOrderCancelReject(LPSession& session, std::string_view msg) {
  logf("[FIX] OrderCancelReject from {}: ClOrdID={}, OrigClOrdID={}, OrdStatus={}, Reason={}, Text={}", session.Name,
       extractTag(msg, tag::ClOrdID), extractTag(msg, tag::OrigClOrdID), extractTag(msg, tag::OrdStatus),
       extractTag(msg, tag::CxlRejReason), extractTag(msg, tag::Text));
}

}  // namespace fix
