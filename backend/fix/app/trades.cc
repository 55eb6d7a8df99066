// Trade capture: trade capture reports and their request acknowledgements.
//
// Both handlers run on the reader task of the receiving session and take no
// gateway lock (they read only the fixed ID and Name). Trade records are
// offered without waiting; a full trades queue drops them with a log line.
// With acknowledged delivery they wait for room instead (app/durable.cc), and
// one the gateway's stop keeps from its queue is logged.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "fix/codec/codec.h"
#include "fix/codec/tags.h"
#include "fix/logger.h"
#include "fix/session/engine.h"

namespace fix {

void GatewayEngine::handleTradeCaptureReport(LPSession& session, std::string_view msg, int64_t msgSeqNum) {
  const TimePoint now = std::chrono::system_clock::now();

  TradeCapture tc;
  tc.TradeID = std::string(extractTag(msg, tag::ExecID));
  tc.OrderID = std::string(extractTag(msg, tag::OrderID));
  tc.ClOrdID = std::string(extractTag(msg, tag::ClOrdID));
  tc.Symbol = std::string(extractTag(msg, tag::Symbol));
  tc.Account = std::string(extractTag(msg, tag::Account));
  tc.TradeDate = std::string(extractTag(msg, tag::TradeDate));
  tc.SessionID = session.ID;
  tc.MsgSeqNum = msgSeqNum;
  tc.PossDupFlag = containsTag(msg, tag::PossDupFlag, "Y");
  tc.TransactTime = now;
  tc.TimestampMs = unixMillis(now);
  tc.TradeReportID = std::string(extractTag(msg, tag::TradeReportID));

  const std::string_view side = extractTag(msg, tag::Side);
  if (side == "1") {
    tc.Side = "BUY";
  } else if (side == "2") {
    tc.Side = "SELL";
  }

  if (std::string_view qty = extractTag(msg, tag::LastQty); !qty.empty()) scanFloat(qty, tc.Volume);
  if (std::string_view px = extractTag(msg, tag::LastPx); !px.empty()) scanFloat(px, tc.Price);

  // An absent or unreadable TransactTime keeps the handling time, and the
  // record says so: that instant differs between copies of the message.
  if (std::string_view tt = extractTag(msg, tag::TransactTime); !tt.empty()) {
    if (std::optional<TimePoint> parsed = parseTransactTime(tt)) {
      tc.TransactTime = *parsed;
      tc.TransactTimeFromMessage = true;
    }
  }

  logf("[FIX] TradeCaptureReport from {}: {} {} {:.2f} @ {:.5f} (TradeID={}, Date={})", session.Name, tc.Side,
       tc.Symbol, tc.Volume, tc.Price, tc.TradeID, tc.TradeDate);
  std::string tradeID = tc.TradeID;
  if (queueDurable(session, std::move(tc))) return;
  if (acknowledgedDelivery()) {
    logf("[FIX] Gateway stopping, trade {} from {} not queued (SessionID={}, MsgSeqNum={})", tradeID, session.Name,
         session.ID, msgSeqNum);
  } else {
    logf("[FIX] Trade channel full, dropping trade {}", tradeID);
  }
}

void GatewayEngine::handleTradeCaptureReportAck(LPSession& session, std::string_view msg) {
  const std::string_view result = extractTag(msg, tag::TradeRequestResult);
  const std::string_view status = extractTag(msg, tag::TradeRequestStatus);
  const std::string_view text = extractTag(msg, tag::Text);

  logf("[FIX] TradeCaptureReportAck from {}: TradeReqID={}, Result={}, Status={}, TotalReports={}, Text={}",
       session.Name, extractTag(msg, tag::TradeRequestID), result, status, extractTag(msg, tag::TotNumTradeReports),
       text);
  if (result == "99" || status == "2") logf("[FIX] Trade request rejected: {}", text);
}

}  // namespace fix
