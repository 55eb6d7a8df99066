// Position reporting: position reports and request-for-positions acks.
//
// Both handlers run on the reader task of the receiving session and take no
// gateway lock (they read only the fixed ID and Name). Position records are
// offered without waiting; a full positions queue drops them with a log line.
// With acknowledged delivery they wait for room instead (app/durable.cc), and
// one the gateway's stop keeps from its queue is logged.
#include <chrono>
#include <string>
#include <string_view>

#include "fix/codec/codec.h"
#include "fix/codec/tags.h"
#include "fix/logger.h"
#include "fix/session/engine.h"

namespace fix {

void GatewayEngine::handlePositionReport(LPSession& session, std::string_view msg, int64_t msgSeqNum) {
  const TimePoint now = std::chrono::system_clock::now();
  const std::string_view posReqID = extractTag(msg, tag::PosReqID);
  const std::string_view posReqResult = extractTag(msg, tag::PosReqResult);
  const std::string_view symbol = extractTag(msg, tag::Symbol);
  const std::string_view account = extractTag(msg, tag::Account);

  if (posReqResult == "2") {
    logf("[FIX] PositionReport from {}: No positions found (PosReqID={})", session.Name, posReqID);
    return;
  }

  Position pos;
  pos.Symbol = std::string(symbol);
  pos.PosReqID = std::string(posReqID);
  pos.SessionID = session.ID;
  pos.MsgSeqNum = msgSeqNum;
  pos.PossDupFlag = containsTag(msg, tag::PossDupFlag, "Y");
  pos.Account = std::string(account);
  pos.Timestamp = now;
  pos.TimestampMs = unixMillis(now);

  // The quantities are compared with "0" as text: "0.0" still counts as a
  // position. LongQty wins when both are set.
  const std::string_view longQty = extractTag(msg, tag::LongQty);
  const std::string_view shortQty = extractTag(msg, tag::ShortQty);
  const std::string_view settlPrice = extractTag(msg, tag::SettlPrice);
  if (!longQty.empty() && longQty != "0") {
    scanFloat(longQty, pos.Volume);
    pos.Side = "BUY";
  } else if (!shortQty.empty() && shortQty != "0") {
    scanFloat(shortQty, pos.Volume);
    pos.Side = "SELL";
  }
  if (!settlPrice.empty()) scanFloat(settlPrice, pos.EntryPrice);

  logf("[FIX] PositionReport from {}: {} {} {:.2f} @ {:.5f} (PosReqID={})", session.Name, pos.Side, pos.Symbol,
       pos.Volume, pos.EntryPrice, pos.PosReqID);
  if (queueDurable(session, std::move(pos))) return;
  if (acknowledgedDelivery()) {
    logf("[FIX] Gateway stopping, position for {} from {} not queued (SessionID={}, MsgSeqNum={}, PosReqID={})", symbol,
         session.Name, session.ID, msgSeqNum, posReqID);
  } else {
    logf("[FIX] Position channel full, dropping position for {}", symbol);
  }
}

void GatewayEngine::handleRequestForPositionsAck(LPSession& session, std::string_view msg) {
  const std::string_view posReqID = extractTag(msg, tag::PosReqID);
  const std::string_view result = extractTag(msg, tag::PosReqResult);
  const std::string_view status = extractTag(msg, tag::PosReqStatus);
  const std::string_view text = extractTag(msg, tag::Text);

  logf("[FIX] RequestForPositionsAck from {}: PosReqID={}, Result={}, Status={}, TotalReports={}, Text={}",
       session.Name, posReqID, result, status, extractTag(msg, tag::TotalNumPosReports), text);
  if (result == "2") {
    logf("[FIX] No positions found for PosReqID={}", posReqID);
  } else if (result == "1" || status == "2") {
    logf("[FIX] Position request rejected: {}", text);
  }
}

}  // namespace fix
