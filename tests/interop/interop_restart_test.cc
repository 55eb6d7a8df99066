// The gateway against QuickFIX across restarts: both sides stop and start
// again from their stores and go on with their numbers (also when the LP
// moved its numbers while it was down), and a gateway session that resets
// its numbers at Logon (ResetSeqNumFlag, FIX_RESET_SEQ in the environment).
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include <fmt/format.h>

#include "interop_harness.h"

namespace interop {
namespace {

class RestartTest : public InteropTest {
 protected:
  QfLp& startLpWithQuotes(const LpOptions& options) {
    QfLp& lp = startLp(options);
    MdRule quote;
    quote.bid = 2650.5;
    quote.ask = 2651;
    quote.bidSize = quote.askSize = 10;
    for (const char* s : {"XAUUSD", "XAGUSD"}) lp.setMdRule(s, quote);
    return lp;
  }

  // Logon, one quote, Logout from the gateway; then both sides stop.
  // Returns the gateway's numbers at the end.
  fix::SessionInfo firstRun() {
    QfLp& lp = startLpWithQuotes(lpOptions());
    startGateway({mdSession()});
    logOn(kMdSessionID, kMdGatewayCompID);
    EXPECT_TRUE(gw().SubscribeMarketData(kMdSessionID, "XAUUSD").has_value());
    EXPECT_TRUE(nextRecord(gw().GetMarketData()).has_value());
    logOff(kMdSessionID, kMdGatewayCompID);
    const fix::SessionInfo end = info(kMdSessionID);
    stopGateway();
    lp.stop();
    return end;
  }

  // The session works and both sides agree on every number.
  void expectInStep(const std::string& symbol) {
    QfLp& l = lp();
    auto id = gw().SubscribeMarketData(kMdSessionID, symbol);
    ASSERT_TRUE(id.has_value());
    auto quote = nextRecord(gw().GetMarketData());
    ASSERT_TRUE(quote.has_value());
    EXPECT_EQ(quote->MDReqID, *id);
    EXPECT_TRUE(waitUntil([&] { return l.nextTargetSeq(kMdGatewayCompID) == info(kMdSessionID).OutSeqNum + 1; }))
        << "LP expects " << l.nextTargetSeq(kMdGatewayCompID) << ", gateway sent " << info(kMdSessionID).OutSeqNum;
    EXPECT_TRUE(waitUntil([&] { return info(kMdSessionID).InSeqNum == l.nextSenderSeq(kMdGatewayCompID) - 1; }))
        << "LP sent " << l.nextSenderSeq(kMdGatewayCompID) - 1 << ", gateway took " << info(kMdSessionID).InSeqNum;
  }
};

struct RestartCase {
  const char* name;
  int lpSenderSkip;    // numbers the LP skips while it is down
  int lpTargetRewind;  // how many of the gateway's numbers the LP forgets while down
};

void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

class BothSidesRestart : public RestartTest, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(BothSidesRestart, NumbersContinueFromTheStores) {
  const RestartCase& c = GetParam();
  const fix::SessionInfo before = firstRun();
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(before.OutSeqNum, 3);  // Logon, MarketDataRequest, Logout

  QfLp& lp = this->lp();
  const int lpNextSender = lp.nextSenderSeq(kMdGatewayCompID);
  const int lpNextTarget = lp.nextTargetSeq(kMdGatewayCompID);
  ASSERT_EQ(lpNextTarget, before.OutSeqNum + 1);
  if (c.lpSenderSkip != 0) lp.setNextSenderSeq(kMdGatewayCompID, lpNextSender + c.lpSenderSkip);
  if (c.lpTargetRewind != 0) lp.setNextTargetSeq(kMdGatewayCompID, lpNextTarget - c.lpTargetRewind);

  ASSERT_EQ(lp.start(), "");
  startGateway({mdSession()});
  EXPECT_EQ(info(kMdSessionID).OutSeqNum, before.OutSeqNum);
  EXPECT_EQ(info(kMdSessionID).InSeqNum, before.InSeqNum);
  logOn(kMdSessionID, kMdGatewayCompID);
  const auto logons = ofType(lp.received(kMdGatewayCompID), "A");
  ASSERT_FALSE(logons.empty());
  EXPECT_EQ(fieldOf(logons.back(), 34), std::to_string(before.OutSeqNum + 1));
  expectInStep("XAGUSD");

  // The gateway does not wait for the answer to its Logout: when it closed
  // before the LP's Logout of the first run arrived, that number was never
  // taken, and the next Logon answer shows a gap of it (more when the LP
  // skipped numbers), which the gateway asks for and the LP fills.
  const int lpLogonSeq = lpNextSender + c.lpSenderSkip;
  if (before.InSeqNum + 1 < lpLogonSeq) {
    EXPECT_TRUE(log().contains(
        fmt::format("[FIX] Sequence gap detected for MD: expected {}, got {}", before.InSeqNum + 1, lpLogonSeq)));
    EXPECT_TRUE(log().waitFor("[FIX] Received SequenceReset from QuickFIX LP market data: NewSeqNo=" +
                              std::to_string(lpLogonSeq) + ", GapFill=true"));
    allowGateway(
        fmt::format("[FIX] Sequence gap detected for MD: expected {}, got {}", before.InSeqNum + 1, lpLogonSeq));
  }
  logOff(kMdSessionID, kMdGatewayCompID);
  if (c.lpTargetRewind != 0) {
    // Our Logon was too high for the LP: it asked from its expected number
    // on; the gateway's store starts empty, so every number is a gap fill.
    EXPECT_TRUE(log().contains(fmt::format("[FIX] Received ResendRequest from QuickFIX LP market data: BeginSeqNo={}",
                                           lpNextTarget - c.lpTargetRewind)));
    allowPeer("MsgSeqNum too high");
    allowPeer("Sent ResendRequest");
    allowPeer("ResendRequest for messages");
  }
}

INSTANTIATE_TEST_SUITE_P(Interop, BothSidesRestart,
                         ::testing::Values(RestartCase{"SameNumbers", 0, 0},
                                           RestartCase{"LpSkippedNumbersWhileDown", 5, 0},
                                           RestartCase{"LpLostGatewayMessagesWhileDown", 0, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// ResetSeqNumFlag (FIX_RESET_SEQ) resets the gateway's own numbers only:
// both become 0 before its Logon, which then carries MsgSeqNum 1 and never a
// ResetSeqNumFlag(141). A FIX 4.4 engine resets its side only when a Logon
// says so with 141=Y, or when it is configured to reset at every Logon. So
// the outcome is the LP's: one that keeps its numbers refuses the Logon as
// too low; one that resets at every Logon takes it, and both sides start
// again from 1.
struct ResetCase {
  const char* name;
  bool lpResetsOnLogon;
  bool logonTaken;
};

void PrintTo(const ResetCase& c, std::ostream* os) { *os << c.name; }

class ResetSeqNum : public RestartTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(ResetSeqNum, LogonWithMsgSeqNumOne) {
  const ResetCase& c = GetParam();
  ASSERT_GT(firstRun().OutSeqNum, 0);
  ASSERT_FALSE(HasFailure());
  const int lpExpects = lp().nextTargetSeq(kMdGatewayCompID);
  ASSERT_GT(lpExpects, 1);

  LpOptions options = lpOptions();
  options.resetOnLogon = c.lpResetsOnLogon;
  startLpWithQuotes(options);
  fix::SessionConfig cfg = mdSession();
  cfg.ResetSeqNumFlag = true;
  startGateway({cfg});
  ASSERT_TRUE(gw().Connect(kMdSessionID).ok());
  ASSERT_TRUE(lp().waitReceived(kMdGatewayCompID, {"35=A", "34=1"}, 5s));
  const std::vector<std::string> logons = ofType(lp().received(kMdGatewayCompID), "A");
  ASSERT_EQ(logons.size(), 1u);
  EXPECT_EQ(fieldOf(logons.front(), 141), "") << "the Logon asks the LP to reset its numbers too";

  if (c.logonTaken) {
    ASSERT_TRUE(waitStatus(kMdSessionID, fix::kStatusLoggedIn));
    ASSERT_TRUE(lp().waitLoggedOn(kMdGatewayCompID, 5s));
    EXPECT_EQ(info(kMdSessionID).OutSeqNum, 1);
    EXPECT_EQ(info(kMdSessionID).InSeqNum, 1);
    expectInStep("XAGUSD");
    logOff(kMdSessionID, kMdGatewayCompID);
    return;
  }
  // The LP still expects the old number and refuses the Logon as too low.
  EXPECT_TRUE(
      log().waitFor(fmt::format("[FIX] Logon failed for QuickFIX LP market data: received Logout: "
                                "MsgSeqNum too low, expecting {} but received 1",
                                lpExpects)));
  EXPECT_TRUE(waitStatus(kMdSessionID, fix::kStatusDisconnected));
  EXPECT_FALSE(lp().loggedOn(kMdGatewayCompID));
  allowGateway("[FIX] Logon failed");
  // The refusal carries the LP's next number, a gap for the reset gateway.
  allowGateway("[FIX] Sequence gap detected for MD: expected 1");
  allowPeer("MsgSeqNum too low");
}

INSTANTIATE_TEST_SUITE_P(Interop, ResetSeqNum,
                         ::testing::Values(ResetCase{"LpKeepsItsNumbers", false, false},
                                           ResetCase{"LpResetsOnLogon", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace interop
