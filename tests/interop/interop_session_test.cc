// The gateway against QuickFIX over plain TCP: Logon and Logout both ways,
// heartbeats and TestRequests, market data, every handled application
// message, resends in both directions, restarts and sequence resets.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "interop_harness.h"

namespace interop {
namespace {

// Gives the plain session tests a suite name of their own; the behaviour is that of InteropTest.
class SessionInterop : public InteropTest {};

// The scratch store starts empty, which is why the test can expect exact sequence numbers.
TEST_F(SessionInterop, LogonAcceptedAndLogoutFromGatewayAnswered) {
  startLp();
  // Must follow startLp(), because mdSession() copies the port the LP listens on.
  startGateway({mdSession()});
  logOn(kMdSessionID, kMdGatewayCompID);

  // The LP validated our Logon against the dictionary and took it: our
  // credentials, HeartBtInt 30, no ResetSeqNumFlag.
  const auto logons = ofType(lp().received(kMdGatewayCompID), "A");
  // Exactly one Logon: a second would mean that the gateway had tried again.
  ASSERT_EQ(logons.size(), 1u);
  EXPECT_EQ(fieldOf(logons[0], 553), "gw-user");
  EXPECT_EQ(fieldOf(logons[0], 108), "30");
  EXPECT_EQ(fieldOf(logons[0], 34), "1");
  EXPECT_EQ(fieldOf(logons[0], 141), "");

  logOff(kMdSessionID, kMdGatewayCompID);
  // QuickFIX answered our Logout with its own (the gateway does not wait for
  // it, so it may or may not have been read).
  EXPECT_TRUE(lp().waitEvent(kMdGatewayCompID, "Received logout request", 5s));
  EXPECT_EQ(ofType(lp().received(kMdGatewayCompID), "5").size(), 1u);
  EXPECT_EQ(ofType(lp().sent(kMdGatewayCompID), "5").size(), 1u);
  // Two messages went out, the Logon as 1 and the Logout as 2.
  EXPECT_EQ(info(kMdSessionID).OutSeqNum, 2);
}

// Here the LP ends the session, so the gateway has to answer the Logout and close without a
// Disconnect() from the test.
TEST_F(SessionInterop, LogoutFromLpAnsweredAndSessionClosed) {
  startLp();
  startGateway({mdSession()});
  logOn(kMdSessionID, kMdGatewayCompID);

  ASSERT_TRUE(lp().sendLogout(kMdGatewayCompID, "end of day"));
  EXPECT_TRUE(waitStatus(kMdSessionID, fix::kStatusDisconnected));
  EXPECT_TRUE(log().waitFor("[FIX] Received Logout from QuickFIX LP market data: end of day"));
  // The gateway answered with a Logout, which QuickFIX accepted as the
  // response to its own.
  EXPECT_TRUE(lp().waitEvent(kMdGatewayCompID, "Received logout response", 5s));
  // One Logout from the gateway, its answer; a second would mean it also started a logout of its
  // own.
  EXPECT_EQ(ofType(lp().received(kMdGatewayCompID), "5").size(), 1u);

  // The session can be opened again and continues its numbers.
  logOn(kMdSessionID, kMdGatewayCompID);
  const auto logons = ofType(lp().received(kMdGatewayCompID), "A");
  ASSERT_EQ(logons.size(), 2u);
  // The first Logon was 1 and the answering Logout 2, so the second Logon carries 3. A gateway
  // that reset its numbers on reconnecting would send 1 here.
  EXPECT_EQ(fieldOf(logons[1], 34), "3");
  logOff(kMdSessionID, kMdGatewayCompID);
}

TEST_F(SessionInterop, WrongPasswordIsRefusedByLp) {
  startLp();
  fix::SessionConfig cfg = mdSession();
  // The LP's market-data session expects "lp-secret", so this Logon is well formed but refused.
  cfg.Password = "not-the-secret";
  startGateway({cfg});
  // logOn() cannot be used, since it asserts a login. An ok() from Connect() does not mean logged
  // in; the refusal shows up later in the log and the status.
  ASSERT_TRUE(gw().Connect(kMdSessionID).ok());
  EXPECT_TRUE(log().waitFor("[FIX] Logon failed for QuickFIX LP market data: received Logout"));
  EXPECT_TRUE(waitStatus(kMdSessionID, fix::kStatusDisconnected));
  EXPECT_FALSE(lp().loggedOn(kMdGatewayCompID));
  // The refusal leaves traces on both sides, and without these allowances TearDown() would fail
  // the test for them.
  allowGateway("[FIX] Logon failed");
  allowPeer("LP sent a Logout on its own");
  allowPeer("invalid password");
}

TEST_F(SessionInterop, HeartbeatsAndTestRequestFromLp) {
  startLp();
  fix::Timings t = testTimings();
  // Short enough for several heartbeats within the 5 s waits below.
  t.heartbeatInterval = 300ms;
  startGateway({mdSession()}, t);
  logOn(kMdSessionID, kMdGatewayCompID);

  // Periodic heartbeats (no TestReqID) are taken by QuickFIX in sequence.
  ASSERT_TRUE(lp().waitReceived(kMdGatewayCompID, {"35=0", "34=3"}, 5s));
  // This loop has to run before the TestRequest is sent: the heartbeat that answers it carries
  // TestReqID(112) and would fail the check.
  for (const std::string& hb : ofType(lp().received(kMdGatewayCompID), "0")) EXPECT_EQ(fieldOf(hb, 112), "");

  ASSERT_TRUE(lp().sendTestRequest(kMdGatewayCompID, "TR-42"));
  // The answer to a TestRequest is a Heartbeat that repeats its TestReqID, which tells it apart
  // from the periodic ones.
  EXPECT_TRUE(lp().waitReceived(kMdGatewayCompID, {"35=0", "112=TR-42"}, 5s));
  EXPECT_TRUE(log().contains("[FIX] Received TestRequest from QuickFIX LP market data: TestReqID=TR-42"));
  EXPECT_FALSE(fix::isZero(info(kMdSessionID).LastHeartbeat));
  // Logging off first stops the heartbeats, so OutSeqNum stands still while the comparison after
  // it polls.
  logOff(kMdSessionID, kMdGatewayCompID);
  // Every number the gateway used reached the LP in order.
  EXPECT_TRUE(waitUntil([&] { return lp().nextTargetSeq(kMdGatewayCompID) == info(kMdSessionID).OutSeqNum + 1; }));
}

TEST_F(SessionInterop, QuotesAndRejectsReachTheirQueues) {
  QfLp& lp = startLp();
  MdRule gold;
  // One subscription gives two records: a snapshot with both sides, then an incremental update
  // that changes the bid alone.
  gold.kind = MdRule::kSnapshotThenIncremental;
  gold.bid = 2650.5;
  gold.ask = 2651.25;
  gold.bidSize = 100;
  gold.askSize = 200;
  gold.nextBid = 2650.75;
  gold.nextBidSize = 150;
  lp.setMdRule("XAUUSD", gold);
  MdRule silver;
  // XAGUSD is refused by a rule; NOSUCH, used further down, has no rule and gets the LP's own
  // refusal.
  silver.kind = MdRule::kReject;
  silver.rejectReason = '3';
  silver.text = "not entitled";
  lp.setMdRule("XAGUSD", silver);
  startGateway({mdSession()});
  logOn(kMdSessionID, kMdGatewayCompID);

  auto goldID = gw().SubscribeMarketData(kMdSessionID, "XAUUSD");
  ASSERT_TRUE(goldID.has_value());
  auto snap = nextRecord(gw().GetMarketData());
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->Symbol, "XAUUSD");
  // The id that SubscribeMarketData() returned comes back with the snapshot, which ties the quote
  // to its request.
  EXPECT_EQ(snap->MDReqID, *goldID);
  EXPECT_EQ(snap->SessionID, kMdSessionID);
  EXPECT_DOUBLE_EQ(snap->Bid, 2650.5);
  EXPECT_DOUBLE_EQ(snap->Ask, 2651.25);
  EXPECT_DOUBLE_EQ(snap->BidSize, 100);
  EXPECT_DOUBLE_EQ(snap->AskSize, 200);
  auto inc = nextRecord(gw().GetMarketData());
  ASSERT_TRUE(inc.has_value());
  EXPECT_EQ(inc->Symbol, "XAUUSD");
  // The incremental record has no request id, so a consumer has to match it by symbol.
  EXPECT_EQ(inc->MDReqID, "");
  EXPECT_DOUBLE_EQ(inc->Bid, 2650.75);
  EXPECT_DOUBLE_EQ(inc->BidSize, 150);
  // The update brought no ask, and the record says 0 instead of repeating the snapshot's 2651.25:
  // records are not merged with earlier ones.
  EXPECT_DOUBLE_EQ(inc->Ask, 0);

  // The request passed QuickFIX's validation, groups included.
  EXPECT_TRUE(lp.waitReceived(
      kMdGatewayCompID,
      {"35=V", "262=" + *goldID, "263=1", "264=0", "265=0", "267=2", "269=0", "269=1", "146=1", "55=XAUUSD"}, 1s));

  // A reject from the table, and one for a symbol the LP does not know.
  for (const auto& [symbol, reason, text] :
       {std::tuple{"XAGUSD", "3", "not entitled"}, std::tuple{"NOSUCH", "0", "Unknown symbol"}}) {
    // Names the symbol in failure messages, as both rounds run the same checks.
    SCOPED_TRACE(symbol);
    auto id = gw().SubscribeMarketData(kMdSessionID, symbol);
    ASSERT_TRUE(id.has_value());
    auto rej = nextRecord(gw().GetMarketDataRejects());
    ASSERT_TRUE(rej.has_value());
    EXPECT_EQ(rej->MDReqID, *id);
    EXPECT_EQ(rej->Reason, reason);
    EXPECT_EQ(rej->Text, text);
    EXPECT_EQ(rej->SessionID, kMdSessionID);
    // A refused request must not stay behind as a subscription, while the accepted one for gold,
    // checked after the loop, must.
    EXPECT_EQ(gw().subscriptions().count(*id), 0u);
  }
  EXPECT_EQ(gw().subscriptions().count(*goldID), 1u);
  // The two gold records were taken above, so a further one would mean that a reject had also
  // produced a quote.
  EXPECT_FALSE(gw().GetMarketData().tryPop().has_value());
  logOff(kMdSessionID, kMdGatewayCompID);
}

// The messages are sent one at a time, and each is awaited in its queue or log line before the
// next goes out, so a failure points at one message type.
TEST_F(SessionInterop, EveryHandledApplicationMessageReachesItsQueueOrLog) {
  QfLp& lp = startLp();
  startGateway({tradeSession()});
  logOn(kTradeSessionID, kTradeGatewayCompID);
  const std::string who = "QuickFIX LP trading";

  ExecReportFields fill;
  fill.orderID = "O-1";
  fill.clOrdID = "C-1";
  fill.execID = "E-1";
  fill.symbol = "XAUUSD";
  // ExecType F with OrdStatus 2 must come out as the text "FILLED", while the side stays the raw
  // FIX value "2".
  fill.execType = 'F';
  fill.ordStatus = '2';
  fill.side = '2';
  fill.lastQty = 250;
  fill.lastPx = 1.23456;
  fill.cumQty = 250;
  fill.avgPx = 1.23456;
  fill.text = "done";
  ASSERT_TRUE(lp.sendExecutionReport(kTradeGatewayCompID, fill));
  auto er = nextRecord(gw().GetExecutionReports());
  ASSERT_TRUE(er.has_value());
  EXPECT_EQ(er->OrderID, "O-1");
  // LPOrderID holds the LP's ExecID (E-1), not its OrderID (O-1).
  EXPECT_EQ(er->LPOrderID, "E-1");
  EXPECT_EQ(er->ExecType, "FILLED");
  EXPECT_EQ(er->Side, "2");
  EXPECT_EQ(er->Symbol, "XAUUSD");
  EXPECT_DOUBLE_EQ(er->Volume, 250);
  EXPECT_DOUBLE_EQ(er->Price, 1.23456);
  EXPECT_EQ(er->Text, "done");

  // Filled by position: the log line expected below shows C-3 as ClOrdID, C-2 as OrigClOrdID, then
  // status 0 and reason 1. Changing the field order of the struct would break this.
  CancelRejectFields cxl{"O-2", "C-3", "C-2", '0', 1, "unknown order"};
  ASSERT_TRUE(lp.sendOrderCancelReject(kTradeGatewayCompID, cxl));
  EXPECT_TRUE(log().waitFor("[FIX] OrderCancelReject from " + who +
                            ": ClOrdID=C-3, OrigClOrdID=C-2, OrdStatus=0, Reason=1, Text=unknown order"));

  PositionReportFields pos;
  pos.posMaintRptID = "PM-1";
  pos.posReqID = "PR-1";
  pos.account = "ACC-1";
  pos.symbol = "XAUUSD";
  pos.clearingDate = "20241214";
  // A long quantity without a short one is reported as BUY with that volume; the resend test
  // further down covers the short case, which gives SELL.
  pos.longQty = 5000;
  pos.settlPrice = 2650.125;
  ASSERT_TRUE(lp.sendPositionReport(kTradeGatewayCompID, pos));
  auto p = nextRecord(gw().GetPositions());
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Symbol, "XAUUSD");
  EXPECT_EQ(p->Side, "BUY");
  EXPECT_DOUBLE_EQ(p->Volume, 5000);
  // The settlement price of the report is what the gateway hands out as EntryPrice.
  EXPECT_DOUBLE_EQ(p->EntryPrice, 2650.125);
  EXPECT_EQ(p->PosReqID, "PR-1");
  EXPECT_EQ(p->Account, "ACC-1");
  EXPECT_EQ(p->SessionID, kTradeSessionID);

  // A copy that still has the long quantity of 5000; the changed result code is what must make the
  // gateway report no positions.
  PositionReportFields none = pos;
  none.posMaintRptID = "PM-2";
  none.posReqID = "PR-2";
  none.posReqResult = 2;
  ASSERT_TRUE(lp.sendPositionReport(kTradeGatewayCompID, none));
  EXPECT_TRUE(log().waitFor("[FIX] PositionReport from " + who + ": No positions found (PosReqID=PR-2)"));

  PositionsAckFields ack{"PM-3", "PR-3", "ACC-1", "not allowed", 0, 1, 2};
  ASSERT_TRUE(lp.sendRequestForPositionsAck(kTradeGatewayCompID, ack));
  EXPECT_TRUE(log().waitFor("[FIX] RequestForPositionsAck from " + who +
                            ": PosReqID=PR-3, Result=1, Status=2, TotalReports=0, Text=not allowed"));
  // A refused request is logged twice, once as the acknowledgement with its codes and once as a
  // plain rejection.
  EXPECT_TRUE(log().waitFor("[FIX] Position request rejected: not allowed"));

  TradeReportFields trade;
  trade.tradeReportID = "TR-1";
  trade.execID = "X-1";
  trade.symbol = "XAUUSD";
  trade.tradeDate = "20241214";
  trade.transactTime = "20241214-16:20:41.123";
  trade.orderID = "O-9";
  trade.clOrdID = "C-9";
  trade.account = "ACC-1";
  trade.side = '2';
  trade.lastQty = 1.5;
  trade.lastPx = 2650.125;
  ASSERT_TRUE(lp.sendTradeCaptureReport(kTradeGatewayCompID, trade));
  auto tc = nextRecord(gw().GetTrades());
  ASSERT_TRUE(tc.has_value());
  // TradeID comes from the ExecID (X-1), not from the TradeReportID (TR-1).
  EXPECT_EQ(tc->TradeID, "X-1");
  EXPECT_EQ(tc->OrderID, "O-9");
  EXPECT_EQ(tc->ClOrdID, "C-9");
  EXPECT_EQ(tc->Account, "ACC-1");
  // Unlike in the execution report above, side 2 is translated here, to SELL.
  EXPECT_EQ(tc->Side, "SELL");
  EXPECT_DOUBLE_EQ(tc->Volume, 1.5);
  EXPECT_DOUBLE_EQ(tc->Price, 2650.125);
  EXPECT_EQ(tc->TradeDate, "20241214");
  // The time is read as UTC and keeps its milliseconds: 2024-12-14 00:00 is 1734134400 s, 16:20:41
  // adds 58841 s, and .123 gives the last three digits.
  EXPECT_EQ(fix::unixMillis(tc->TransactTime), 1734193241123);

  TradeRequestAckFields tack{"TQ-1", "no such trades", 0, 0, 99, 2};
  ASSERT_TRUE(lp.sendTradeCaptureReportRequestAck(kTradeGatewayCompID, tack));
  EXPECT_TRUE(log().waitFor("[FIX] TradeCaptureReportAck from " + who +
                            ": TradeReqID=TQ-1, Result=99, Status=2, TotalReports=0, Text=no such trades"));
  EXPECT_TRUE(log().waitFor("[FIX] Trade request rejected: no such trades"));

  BusinessRejectFields bmr{"V", "MD-1", "not supported", 3};
  ASSERT_TRUE(lp.sendBusinessMessageReject(kTradeGatewayCompID, bmr));
  EXPECT_TRUE(log().waitFor("[FIX] BusinessReject from " + who + ": RefMsgType=V, Reason=3, Text=not supported"));
  // TearDown() counts a BusinessReject line as trouble, and here the test provoked it.
  allowGateway("[FIX] BusinessReject from");
  allowPeer("379=MD-1");  // the BusinessMessageReject the test asked for

  // Every LP message was taken in order.
  EXPECT_EQ(info(kTradeSessionID).InSeqNum, lp.nextSenderSeq(kTradeGatewayCompID) - 1);
  logOff(kTradeSessionID, kTradeGatewayCompID);
}

// The LP "loses" the gateway's last messages (its expected number is moved
// back), sees the next message as too high and asks for a resend. The
// gateway answers from its store: application messages again with
// PossDupFlag Y, session-level numbers as gap fills. QuickFIX must take all
// of it and keep the session.
struct LostCase {
  // Becomes part of the test's name, so it may hold only characters that gtest accepts there, such
  // as letters and digits.
  const char* name;
  int lost;  // how many of the gateway's messages the LP forgets; 0: all
};

// Runs the same scenario for each LostCase; the cases differ in how far back the LP's expected
// number is moved.
class LpLosesMessages : public InteropTest, public ::testing::WithParamInterface<LostCase> {};

TEST_P(LpLosesMessages, LpResendRequestAnsweredAndSessionKept) {
  QfLp& lp = startLp();
  MdRule quote;
  quote.bid = 1.1;
  quote.ask = 1.2;
  quote.bidSize = quote.askSize = 1;
  // USDJPY gets its rule now but is requested only after the LP has "lost" messages.
  for (const char* s : {"EURUSD", "GBPUSD", "USDJPY"}) lp.setMdRule(s, quote);
  startGateway({mdSession()});
  logOn(kMdSessionID, kMdGatewayCompID);
  for (const char* s : {"EURUSD", "GBPUSD"}) {
    ASSERT_TRUE(gw().SubscribeMarketData(kMdSessionID, s).has_value());
    // Taking each quote here leaves the queue empty, so the one read after the resend can only
    // belong to a later request or a duplicate.
    ASSERT_TRUE(nextRecord(gw().GetMarketData()).has_value());
  }
  // QuickFIX counts a message as taken once its handler has returned.
  const int next = 4;
  // The Logon was 1 and the two requests 2 and 3, so the LP must expect 4. Moving the number
  // before the last handler returned would let QuickFIX's own count change it again.
  ASSERT_TRUE(waitUntil([&] { return lp.nextTargetSeq(kMdGatewayCompID) == next; }));
  // With lost = 2 the LP goes back to 4 - 2 = 2 and asks for both requests again; with lost = 0 it
  // goes back to 1, so the Logon's number is part of the resend too.
  const int from = GetParam().lost == 0 ? 1 : next - GetParam().lost;
  lp.setNextTargetSeq(kMdGatewayCompID, from);

  // The next request reveals the gap to the LP.
  auto id = gw().SubscribeMarketData(kMdSessionID, "USDJPY");
  ASSERT_TRUE(id.has_value());
  // QuickFIX logs this once the requested messages have arrived, so the checks below look at a
  // finished resend.
  ASSERT_TRUE(lp.waitEvent(kMdGatewayCompID, "has been satisfied", 5s));
  auto quoteBack = nextRecord(gw().GetMarketData());
  ASSERT_TRUE(quoteBack.has_value());
  EXPECT_EQ(quoteBack->Symbol, "USDJPY");
  // EndSeqNo 0 asks for everything from BeginSeqNo on, with no upper end.
  EXPECT_TRUE(log().contains("[FIX] Received ResendRequest from QuickFIX LP market data: BeginSeqNo=" +
                             std::to_string(from) + ", EndSeqNo=0"));

  // The LP got the lost requests again, marked as possible duplicates.
  std::vector<std::string> resent;
  // received() also holds the messages from before the loss; PossDupFlag(43) picks out the resent
  // ones.
  for (const std::string& m : lp.received(kMdGatewayCompID)) {
    if (fieldOf(m, 43) == "Y") resent.push_back(m);
  }
  EXPECT_FALSE(resent.empty());
  for (const std::string& m : resent) {
    // A resent message has to carry OrigSendingTime(122), the time it was first sent.
    EXPECT_NE(fieldOf(m, 122), "") << m;
    // Gap fills may be among the resent messages and have no MDReqID, so this check is for the
    // requests alone.
    if (fieldOf(m, 35) == "V") {
      EXPECT_NE(fieldOf(m, 262), "") << m;
    }
  }
  EXPECT_TRUE(lp.loggedOn(kMdGatewayCompID));
  // The gateway's number is read again on each poll, as it may send a message in the meantime.
  EXPECT_TRUE(waitUntil([&] { return lp.nextTargetSeq(kMdGatewayCompID) == info(kMdSessionID).OutSeqNum + 1; }))
      << "the LP expects " << lp.nextTargetSeq(kMdGatewayCompID) << ", the gateway sent "
      << info(kMdSessionID).OutSeqNum;

  // And the session goes on as before.
  ASSERT_TRUE(lp.sendTestRequest(kMdGatewayCompID, "after-resend"));
  // An answer that the LP takes shows that the gateway's next new number fits after the resend.
  EXPECT_TRUE(lp.waitReceived(kMdGatewayCompID, {"35=0", "112=after-resend"}, 5s));
  logOff(kMdSessionID, kMdGatewayCompID);

  // These complaints follow from the number moved back above. Allowing them at the end is early
  // enough, because TearDown() applies the list.
  allowPeer("MsgSeqNum too high");
  allowPeer("Sent ResendRequest");
  allowPeer("ResendRequest for messages");
}

INSTANTIATE_TEST_SUITE_P(Interop, LpLosesMessages,
                         ::testing::Values(LostCase{"LastTwoRequests", 2}, LostCase{"EverythingFromLogon", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The gateway sees a gap in the LP's numbers and asks for a resend.
TEST_F(SessionInterop, GatewayResendRequestGetsWithheldMessagesWithPossDup) {
  QfLp& lp = startLp();
  startGateway({tradeSession()});
  logOn(kTradeSessionID, kTradeGatewayCompID);

  // Two reports are numbered and stored by the LP but not written.
  const int first = lp.nextSenderSeq(kTradeGatewayCompID);
  // The LP has sent just its Logon, so first is 2; the two withheld reports take 2 and 3, and the
  // trade after them takes 4.
  lp.setWithholding(kTradeGatewayCompID, true);
  ExecReportFields er;
  er.orderID = "O-1";
  er.execID = "E-1";
  er.symbol = "XAUUSD";
  er.lastQty = 10;
  er.lastPx = 2650;
  ASSERT_TRUE(lp.sendExecutionReport(kTradeGatewayCompID, er));
  PositionReportFields pos;
  pos.posMaintRptID = "PM-1";
  pos.account = "ACC-1";
  pos.symbol = "XAUUSD";
  pos.clearingDate = "20241214";
  pos.shortQty = 3000;
  ASSERT_TRUE(lp.sendPositionReport(kTradeGatewayCompID, pos));
  // Switched off before the trade is sent, because the trade has to reach the gateway for the gap
  // to show.
  lp.setWithholding(kTradeGatewayCompID, false);

  TradeReportFields trade;
  trade.tradeReportID = "TR-1";
  trade.execID = "X-1";
  trade.symbol = "XAUUSD";
  trade.tradeDate = "20241214";
  trade.orderID = "O-1";
  trade.lastQty = 10;
  trade.lastPx = 2650;
  ASSERT_TRUE(lp.sendTradeCaptureReport(kTradeGatewayCompID, trade));

  // The trade arrives first and reveals the gap; the resends follow.
  ASSERT_TRUE(nextRecord(gw().GetTrades()).has_value());
  // The withheld report can reach this queue only through the resend, since it was not written the
  // first time.
  auto got = nextRecord(gw().GetExecutionReports());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->LPOrderID, "E-1");
  auto p = nextRecord(gw().GetPositions());
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Side, "SELL");
  EXPECT_DOUBLE_EQ(p->Volume, 3000);

  EXPECT_TRUE(
      log().contains(fmt::format("[FIX] Sequence gap detected for TRD: expected {}, got {}", first, first + 2)));
  EXPECT_TRUE(lp.waitReceived(kTradeGatewayCompID,
                              {"35=2", "7=" + std::to_string(first), "16=" + std::to_string(first + 1)}, 1s));
  // Both resent numbers lie below the trade's; the gateway must accept them as possible duplicates
  // instead of failing on a number that is too low.
  EXPECT_TRUE(log().contains(fmt::format("[FIX] Received resent message {} (PossDupFlag=Y)", first)));
  EXPECT_TRUE(log().contains(fmt::format("[FIX] Received resent message {} (PossDupFlag=Y)", first + 1)));
  // With first = 2 this is 4, the trade's number: taking the resent 2 and 3 must not move the
  // count back.
  EXPECT_EQ(info(kTradeSessionID).InSeqNum, first + 2);

  // The next message is in order again.
  ASSERT_TRUE(lp.sendTestRequest(kTradeGatewayCompID, "in-order"));
  EXPECT_TRUE(lp.waitReceived(kTradeGatewayCompID, {"35=0", "112=in-order"}, 5s));
  // The TestRequest is number 5, directly after the trade, so no new gap opens.
  EXPECT_EQ(info(kTradeSessionID).InSeqNum, first + 3);
  logOff(kTradeSessionID, kTradeGatewayCompID);
  allowGateway("[FIX] Sequence gap detected for TRD");
}

// Differs from the test above in that the LP has no messages for the missing numbers, so it
// answers with a SequenceReset instead of resending reports.
TEST_F(SessionInterop, GatewayResendRequestForSkippedNumbersGetsGapFill) {
  QfLp& lp = startLp();
  startGateway({tradeSession()});
  logOn(kTradeSessionID, kTradeGatewayCompID);

  const int first = lp.nextSenderSeq(kTradeGatewayCompID);
  // With first = 2 the next number becomes 5: 2, 3 and 4 are skipped and the report goes out as 5.
  lp.setNextSenderSeq(kTradeGatewayCompID, first + 3);
  ExecReportFields er;
  er.orderID = "O-1";
  er.execID = "E-1";
  er.symbol = "XAUUSD";
  ASSERT_TRUE(lp.sendExecutionReport(kTradeGatewayCompID, er));
  ASSERT_TRUE(nextRecord(gw().GetExecutionReports()).has_value());

  // QuickFIX has nothing stored for the skipped numbers and fills the gap.
  EXPECT_TRUE(lp.waitReceived(kTradeGatewayCompID,
                              {"35=2", "7=" + std::to_string(first), "16=" + std::to_string(first + 2)}, 5s));
  EXPECT_TRUE(log().waitFor("[FIX] Received SequenceReset from QuickFIX LP trading: NewSeqNo=" +
                            std::to_string(first + 3) + ", GapFill=true"));
  // The request ended at first + 2, below the report's own number, so the report must not come a
  // second time.
  EXPECT_FALSE(gw().GetExecutionReports().tryPop().has_value());

  ASSERT_TRUE(lp.sendTestRequest(kTradeGatewayCompID, "in-order"));
  EXPECT_TRUE(lp.waitReceived(kTradeGatewayCompID, {"35=0", "112=in-order"}, 5s));
  // The report was first + 3 and the TestRequest is first + 4, that is 5 and 6; the gap fill
  // itself adds nothing to the count.
  EXPECT_EQ(info(kTradeSessionID).InSeqNum, first + 4);
  logOff(kTradeSessionID, kTradeGatewayCompID);
  // The gap was made on purpose, so its log line must not fail the test in TearDown().
  allowGateway("[FIX] Sequence gap detected for TRD");
}

}  // namespace
}  // namespace interop
