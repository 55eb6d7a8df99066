// The gateway against QuickFIX across restarts: both sides stop and start
// again from their stores and go on with their numbers (also when the LP
// moved its numbers while it was down), a gateway session that resets its
// numbers at Logon (ResetSeqNumFlag, FIX_RESET_SEQ in the environment), and
// a gateway with acknowledged delivery killed with SIGKILL and started again
// on its store, which asks QuickFIX again for what was not acknowledged.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fix/testing/files.h"
#include "interop_harness.h"
#include "programs.h"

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

// ---- Acknowledged delivery across SIGKILL ---------------------------------------

// One line of the child gateway's output for an execution report.
struct ChildRecord {
  int64_t msgSeqNum = 0;
  bool possDup = false;
  std::string execID;
};

// The execution reports a child gateway printed, in order.
std::vector<ChildRecord> childRecords(const std::string& stdoutPath) {
  std::vector<ChildRecord> out;
  std::istringstream in(fix::testing::readFile(stdoutPath));
  std::string word;
  while (in >> word) {
    if (word != "ER") continue;
    ChildRecord r;
    int possDup = 0;
    in >> r.msgSeqNum >> possDup >> r.execID;
    r.possDup = possDup != 0;
    out.push_back(r);
  }
  return out;
}

// The gateway (with acknowledged delivery) runs in a child process that
// acknowledges every execution report but the one the test marks HOLD. It is
// killed with SIGKILL: the sequence-number file then holds the committed
// number, the one before the unacknowledged report. Started again on the
// same store, its Logon reveals everything above that number as a gap: the
// ResendRequest starts at committed + 1, QuickFIX resends, and those reports
// come back with their first MsgSeqNum and PossDupFlag; the ones acknowledged
// before the kill do not.
TEST_F(RestartTest, KilledGatewayAsksAgainForWhatWasNotAcknowledged) {
  QfLp& lp = startLp();
  const std::string gwCompID = kTradeGatewayCompID;
  auto startChild = [&](int run, const std::string& hold) {
    std::vector<std::string> argv = {GATEWAY_CHILD_BIN, storeDir(), std::to_string(lp.port()),
                                     kTradeSessionID,   gwCompID,   kLpCompID};
    if (!hold.empty()) argv.push_back(hold);
    return std::make_unique<e2e::Child>(argv, e2e::baseEnv(), fmt::format("{}/child{}.out", dir(), run),
                                        fmt::format("{}/child{}.err", dir(), run));
  };
  const std::string out1 = dir() + "/child1.out";
  const std::string out2 = dir() + "/child2.out";
  auto childLog = [&](int run) {
    return fmt::format("child {} stderr:\n{}", run, fix::testing::readFile(fmt::format("{}/child{}.err", dir(), run)));
  };
  auto savedIn = [&] {
    const std::string content = fix::testing::readFile(storeDir() + "/" + kTradeSessionID + ".seqnums");
    const size_t colon = content.find(':');
    return colon == std::string::npos ? int64_t{-1} : std::stoll(content.substr(colon + 1));
  };

  // First run: five execution reports; the fourth is never acknowledged.
  std::filesystem::create_directories(storeDir());
  std::unique_ptr<e2e::Child> first = startChild(1, "HOLD");
  ASSERT_TRUE(waitUntil([&] { return fix::testing::readFile(out1).find("LOGGED_IN") != std::string::npos; }, 10s))
      << childLog(1);
  ASSERT_TRUE(lp.waitLoggedOn(gwCompID, 5s));
  std::map<std::string, int64_t> seqOf;  // ExecID -> the LP's MsgSeqNum for it
  for (const std::string execID : {"E1", "E2", "E3", "HOLD4", "E5"}) {
    ExecReportFields f;
    f.orderID = "O-" + execID;
    f.clOrdID = "C-" + execID;
    f.execID = execID;
    f.symbol = "XAUUSD";
    f.lastQty = f.cumQty = 1;
    f.lastPx = f.avgPx = 2650.5;
    seqOf[execID] = lp.nextSenderSeq(gwCompID);
    ASSERT_TRUE(lp.sendExecutionReport(gwCompID, f));
  }
  ASSERT_TRUE(waitUntil([&] { return childRecords(out1).size() == 5; }, 10s)) << childLog(1);
  const int64_t committed = seqOf["HOLD4"] - 1;
  ASSERT_TRUE(waitUntil([&] { return savedIn() == committed; })) << "file holds " << savedIn();
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(savedIn(), committed) << "the file went past the unacknowledged report";

  lp.expectDisconnect(gwCompID);
  first->signal(SIGKILL);
  ASSERT_EQ(first->wait(5s), 128 + SIGKILL);
  ASSERT_TRUE(lp.waitLoggedOff(gwCompID, 5s));
  const int64_t lpLogonSeq = lp.nextSenderSeq(gwCompID);

  // Second run on the same store, acknowledging everything.
  std::unique_ptr<e2e::Child> second = startChild(2, "");
  ASSERT_TRUE(waitUntil([&] { return fix::testing::readFile(out2).find("LOGGED_IN") != std::string::npos; }, 10s))
      << childLog(2);
  ASSERT_TRUE(waitUntil([&] { return childRecords(out2).size() >= 2; }, 10s)) << childLog(2);

  const std::vector<std::string> requests = ofType(lp.received(gwCompID), "2");
  ASSERT_EQ(requests.size(), 1u) << lp.transcript();
  EXPECT_EQ(fieldOf(requests[0], 7), std::to_string(committed + 1));
  EXPECT_EQ(fieldOf(requests[0], 16), std::to_string(lpLogonSeq - 1));

  const std::vector<ChildRecord> again = childRecords(out2);
  ASSERT_EQ(again.size(), 2u) << "reports acknowledged before the kill came back";
  EXPECT_EQ(again[0].execID, "HOLD4");
  EXPECT_EQ(again[0].msgSeqNum, seqOf["HOLD4"]);
  EXPECT_TRUE(again[0].possDup);
  EXPECT_EQ(again[1].execID, "E5");
  EXPECT_EQ(again[1].msgSeqNum, seqOf["E5"]);
  EXPECT_TRUE(again[1].possDup);
  // With both acknowledged, everything up to the second Logon's answer commits.
  EXPECT_TRUE(waitUntil([&] { return savedIn() == lpLogonSeq; })) << "file holds " << savedIn();

  lp.expectDisconnect(gwCompID);
  second->signal(SIGKILL);
  second->wait(5s);
  ASSERT_TRUE(lp.waitLoggedOff(gwCompID, 5s));
  // A killed process leaves its connection reset, not closed.
  allowPeer("Connection reset by peer");
}

}  // namespace
}  // namespace interop
