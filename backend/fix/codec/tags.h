// Named FIX 4.4 tags and MsgTypes, so that builders and handlers read like
// the protocol.
#pragma once

#include <string_view>

namespace fix::tag {

// Tags are kept as text, digits only with no "=" or SOH, because extractTag takes them in that
// form: extractTag(msg, tag::CheckSum) looks up "10".
inline constexpr std::string_view Account = "1";
inline constexpr std::string_view AvgPx = "6";
inline constexpr std::string_view BeginSeqNo = "7";
inline constexpr std::string_view BeginString = "8";
// Counts the bytes after this field's own SOH up to the start of "10=", so an edit that changes
// the length in between, as addPossDupFlag makes, needs it computed again.
inline constexpr std::string_view BodyLength = "9";
// Three digits with leading zeros, holding the byte sum modulo 256: a sum of 342 is written as
// 086.
inline constexpr std::string_view CheckSum = "10";
inline constexpr std::string_view ClOrdID = "11";
inline constexpr std::string_view CumQty = "14";
inline constexpr std::string_view EndSeqNo = "16";
inline constexpr std::string_view ExecID = "17";
inline constexpr std::string_view LastPx = "31";
inline constexpr std::string_view LastQty = "32";
inline constexpr std::string_view MsgSeqNum = "34";
inline constexpr std::string_view MsgType = "35";
// The number the receiver is to expect next, so a gap fill over 5 to 7 carries 8.
inline constexpr std::string_view NewSeqNo = "36";
inline constexpr std::string_view OrderID = "37";
inline constexpr std::string_view OrderQty = "38";
inline constexpr std::string_view OrdStatus = "39";
inline constexpr std::string_view OrigClOrdID = "41";
// addPossDupFlag writes this tag and 122 as literal text, so changing the constant alone would not
// change a resent message.
inline constexpr std::string_view PossDupFlag = "43";
inline constexpr std::string_view RefSeqNum = "45";
inline constexpr std::string_view SenderCompID = "49";
// On a resend this holds the new time, and the stored one moves to OrigSendingTime.
inline constexpr std::string_view SendingTime = "52";
inline constexpr std::string_view Side = "54";
inline constexpr std::string_view Symbol = "55";
inline constexpr std::string_view TargetCompID = "56";
inline constexpr std::string_view Text = "58";
inline constexpr std::string_view TransactTime = "60";
inline constexpr std::string_view TradeDate = "75";
inline constexpr std::string_view EncryptMethod = "98";
inline constexpr std::string_view CxlRejReason = "102";
inline constexpr std::string_view HeartBtInt = "108";
// The Heartbeat that answers a TestRequest returns this value as received, even with line breaks
// in it.
inline constexpr std::string_view TestReqID = "112";
inline constexpr std::string_view OrigSendingTime = "122";
inline constexpr std::string_view GapFillFlag = "123";
inline constexpr std::string_view ResetSeqNumFlag = "141";
inline constexpr std::string_view NoRelatedSym = "146";
inline constexpr std::string_view ExecType = "150";
inline constexpr std::string_view LeavesQty = "151";
inline constexpr std::string_view MDReqID = "262";
inline constexpr std::string_view SubscriptionRequestType = "263";
inline constexpr std::string_view MarketDepth = "264";
inline constexpr std::string_view MDUpdateType = "265";
inline constexpr std::string_view NoMDEntryTypes = "267";
// A group count: its entries follow directly, each opening with the same tag, 269 in a snapshot
// and 279 in an incremental refresh.
inline constexpr std::string_view NoMDEntries = "268";
inline constexpr std::string_view MDEntryType = "269";
inline constexpr std::string_view MDEntryPx = "270";
inline constexpr std::string_view MDEntrySize = "271";
inline constexpr std::string_view MDUpdateAction = "279";
inline constexpr std::string_view MDReqRejReason = "281";
inline constexpr std::string_view RefMsgType = "372";
inline constexpr std::string_view BusinessRejectReason = "380";
inline constexpr std::string_view Username = "553";
inline constexpr std::string_view Password = "554";
inline constexpr std::string_view TradeRequestID = "568";
inline constexpr std::string_view TradeReportID = "571";
inline constexpr std::string_view LongQty = "704";
inline constexpr std::string_view ShortQty = "705";
inline constexpr std::string_view PosReqID = "710";
inline constexpr std::string_view TotalNumPosReports = "727";
inline constexpr std::string_view PosReqResult = "728";
inline constexpr std::string_view PosReqStatus = "729";
inline constexpr std::string_view SettlPrice = "730";
// Spelled TotNum where 727 has TotalNum; both follow the protocol's own field names.
inline constexpr std::string_view TotNumTradeReports = "748";
inline constexpr std::string_view TradeRequestResult = "749";
inline constexpr std::string_view TradeRequestStatus = "750";

}  // namespace fix::tag

namespace fix {

// The MsgType (35) values the gateway writes or acts on.
inline constexpr std::string_view kMsgTypeHeartbeat = "0";
inline constexpr std::string_view kMsgTypeTestRequest = "1";
inline constexpr std::string_view kMsgTypeResendRequest = "2";
inline constexpr std::string_view kMsgTypeReject = "3";
inline constexpr std::string_view kMsgTypeSequenceReset = "4";
inline constexpr std::string_view kMsgTypeLogout = "5";
// The same text "8" is also tag::BeginString, and both are string_view, so the compiler cannot
// catch a tag used in place of a MsgType.
inline constexpr std::string_view kMsgTypeExecutionReport = "8";
inline constexpr std::string_view kMsgTypeOrderCancelReject = "9";
// AE, AO, AP and AQ start with the same letter, so a handler must compare the whole value and not
// just its first byte.
inline constexpr std::string_view kMsgTypeLogon = "A";
inline constexpr std::string_view kMsgTypeMarketDataRequest = "V";
inline constexpr std::string_view kMsgTypeMarketDataSnapshot = "W";
inline constexpr std::string_view kMsgTypeMarketDataIncremental = "X";
inline constexpr std::string_view kMsgTypeMarketDataRequestReject = "Y";
// Case matters here: "J" is a different message type in FIX 4.4.
inline constexpr std::string_view kMsgTypeBusinessMessageReject = "j";
inline constexpr std::string_view kMsgTypeTradeCaptureReport = "AE";
inline constexpr std::string_view kMsgTypeRequestForPositionsAck = "AO";
inline constexpr std::string_view kMsgTypePositionReport = "AP";
inline constexpr std::string_view kMsgTypeTradeCaptureReportAck = "AQ";

}  // namespace fix
