// Application messages and recovery over a real loopback session: a
// scriptable acceptor plays the LP, the gateway's own reader task dispatches
// what it sends.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fix/codec.h"
#include "fix/gateway.h"
#include "fix/testing/fix_acceptor.h"
#include "fix/testing/log_capture.h"

namespace fix {
namespace {

using namespace std::chrono_literals;
using ::fix::testing::FixPeer;
using ::fix::testing::LogCapture;
using ::fix::testing::SessionHarness;
using ::fix::testing::waitUntil;

// The next message from the gateway for which `pred` holds; the periodic
// Heartbeats and anything else before it are skipped.
template <typename Pred>
std::optional<std::string> receiveMatching(FixPeer& peer, Pred pred, std::chrono::milliseconds timeout = 3s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    std::optional<std::string> m = peer.receive(left);
    if (!m) return std::nullopt;
    if (pred(*m)) return m;
  }
}

bool isType(const std::string& m, std::string_view type) { return extractTag(m, "35") == type; }

TEST(AppLoopbackTest, QuotesAndRejectsReachTheQueues) {
  SessionHarness h;
  std::shared_ptr<FixPeer> peer = h.logIn();
  ASSERT_NE(peer, nullptr);

  Result<std::string> gold = h.gw->SubscribeMarketData("YOFX2", "XAUUSD");
  ASSERT_TRUE(gold.has_value()) << gold.error().message();
  std::optional<std::string> req = peer->receiveType("V");
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(extractTag(*req, "262"), *gold);
  EXPECT_EQ(extractTag(*req, "55"), "XAUUSD");
  EXPECT_TRUE(validateMessage(*req).ok());

  ASSERT_TRUE(peer->send("W", fmt::format("262={}\x01" "55=XAUUSD\x01" "268=2\x01" "269=0\x01" "270=2650.10\x01"
                                          "271=5\x01" "269=1\x01" "270=2650.55\x01" "271=7\x01",
                                          *gold)));
  ASSERT_TRUE(peer->send("X", "268=1\x01" "279=1\x01" "269=1\x01" "55=XAUUSD\x01" "270=2651\x01" "271=3\x01"));

  std::optional<MarketData> snap = h.gw->GetMarketData().popFor(3s);
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->Symbol, "XAUUSD");
  EXPECT_EQ(snap->MDReqID, *gold);
  EXPECT_EQ(snap->SessionID, "YOFX2");
  EXPECT_EQ(snap->Bid, 2650.10);
  EXPECT_EQ(snap->Ask, 2650.55);
  EXPECT_EQ(snap->BidSize, 5);
  EXPECT_EQ(snap->AskSize, 7);
  std::optional<MarketData> inc = h.gw->GetMarketData().popFor(3s);
  ASSERT_TRUE(inc.has_value());
  EXPECT_EQ(inc->Ask, 2651);
  EXPECT_EQ(inc->AskSize, 3);
  EXPECT_EQ(inc->Bid, 0);

  Result<std::string> bad = h.gw->SubscribeMarketData("YOFX2", "GLD");
  ASSERT_TRUE(bad.has_value());
  ASSERT_TRUE(peer->receiveType("V").has_value());
  ASSERT_TRUE(peer->send("Y", fmt::format("262={}\x01" "281=0\x01" "58=Unknown symbol\x01", *bad)));
  std::optional<MarketDataReject> rej = h.gw->GetMarketDataRejects().popFor(3s);
  ASSERT_TRUE(rej.has_value());
  EXPECT_EQ(rej->MDReqID, *bad);
  EXPECT_EQ(rej->Reason, "0");
  EXPECT_EQ(rej->Text, "Unknown symbol");
  EXPECT_EQ(h.gw->subscriptions(), (std::unordered_map<std::string, std::string>{{*gold, "XAUUSD"}}));
}

// The LP asks for everything sent so far: the Logon, Heartbeats and the
// ResendRequest come back as gap fills, the MarketDataRequest is resent, in
// number order and ahead of any new message.
TEST(AppLoopbackTest, AnswersResendRequestInOrder) {
  SessionHarness h;
  std::shared_ptr<FixPeer> peer = h.logIn();
  ASSERT_NE(peer, nullptr);
  Result<std::string> id = h.gw->SubscribeMarketData("YOFX2", "XAUUSD");
  ASSERT_TRUE(id.has_value());
  std::optional<std::string> first = peer->receiveType("V");
  ASSERT_TRUE(first.has_value());
  const int64_t mdSeq = *parseFIXInt(extractTag(*first, "34"));

  // EndSeqNo 0: everything sent up to the moment the request is handled,
  // periodic Heartbeats included.
  LogCapture log;
  ASSERT_TRUE(peer->send("2", "7=1\x01" "16=0\x01"));
  ASSERT_TRUE(log.waitFor("[FIX] Received ResendRequest from YOFX Market Data Feed: BeginSeqNo=1, EndSeqNo=0"));

  // Collect the answer: messages carrying PossDupFlag, numbered 1 upwards.
  std::vector<std::string> answer;
  int64_t expect = 1;
  while (std::optional<std::string> m = receiveMatching(*peer, [](const std::string& s) {
           return containsTag(s, "43", "Y");
         }, 1s)) {
    ASSERT_EQ(*parseFIXInt(extractTag(*m, "34")), expect) << formatFIXMessage(*m);
    ++expect;
    answer.push_back(*m);
  }
  ASSERT_GE(answer.size(), static_cast<size_t>(mdSeq));
  for (const std::string& m : answer) {
    SCOPED_TRACE(formatFIXMessage(m));
    EXPECT_TRUE(validateMessage(m).ok());
    const int64_t n = *parseFIXInt(extractTag(m, "34"));
    if (n == mdSeq) {
      EXPECT_TRUE(isType(m, "V"));
      EXPECT_EQ(extractTag(m, "262"), *id);
      EXPECT_EQ(extractTag(m, "122"), extractTag(*first, "52"));
    } else {
      EXPECT_TRUE(isType(m, "4"));
      EXPECT_TRUE(containsTag(m, "123", "Y"));
      EXPECT_EQ(*parseFIXInt(extractTag(m, "36")), n + 1);
      EXPECT_EQ(m.find("554="), std::string::npos);
    }
  }
}

// An inbound gap is asked for with a ResendRequest for exactly the missing
// numbers; the LP's gap fill then moves the expected number on.
TEST(AppLoopbackTest, GapIsRequestedAndGapFillApplies) {
  SessionHarness h;
  std::shared_ptr<FixPeer> peer = h.logIn();
  ASSERT_NE(peer, nullptr);

  const int64_t next = peer->nextSeqNum();
  peer->setNextSeqNum(next + 3);
  ASSERT_TRUE(peer->send("0"));
  std::optional<std::string> rr = peer->receiveType("2");
  ASSERT_TRUE(rr.has_value());
  EXPECT_EQ(*parseFIXInt(extractTag(*rr, "7")), next);
  EXPECT_EQ(*parseFIXInt(extractTag(*rr, "16")), next + 2);
  EXPECT_TRUE(validateMessage(*rr).ok());
  ASSERT_TRUE(waitUntil([&] { return h.session->InSeqNum.load() == next + 3; }));

  // The LP answers with a reset: the expected number drops back to 5.
  ASSERT_TRUE(peer->sendRaw(peer->buildWithSeq("4", next, "123=N\x01" "36=5\x01")));
  ASSERT_TRUE(waitUntil([&] { return h.session->InSeqNum.load() == 4; }));
  // And a gap fill moves it forward again.
  ASSERT_TRUE(peer->sendRaw(peer->buildWithSeq("4", 5, "43=Y\x01" "123=Y\x01" "36=40\x01")));
  ASSERT_TRUE(waitUntil([&] { return h.session->InSeqNum.load() == 39; }));

  LogCapture log;
  peer->setNextSeqNum(40);
  ASSERT_TRUE(peer->send("1", "112=AFTER\x01"));
  ASSERT_TRUE(receiveMatching(*peer, [](const std::string& m) { return extractTag(m, "112") == "AFTER"; }));
  EXPECT_FALSE(log.contains("Sequence error"));
  EXPECT_FALSE(log.contains("Sequence gap"));
}

// With execReports full the session's reader stops: a TestRequest behind an
// ExecutionReport is answered only once the application takes a record.
TEST(AppLoopbackTest, FullExecReportsHoldsTheReader) {
  SessionHarness h;
  std::shared_ptr<FixPeer> peer = h.logIn();
  ASSERT_NE(peer, nullptr);
  auto& q = h.gw->GetExecutionReports();
  for (size_t i = 0; i < kExecReportsCapacity; ++i) ASSERT_TRUE(q.tryPush(ExecutionReport{.OrderID = "old"}));

  LogCapture log;
  ASSERT_TRUE(peer->send("8", "37=NEW-1\x01" "17=E1\x01" "150=0\x01" "55=XAUUSD\x01" "54=1\x01"));
  ASSERT_TRUE(peer->send("1", "112=BEHIND\x01"));
  ASSERT_TRUE(log.waitFor("[FIX] Execution Report from YOFX Market Data Feed: NEW 1 XAUUSD"));
  auto answered = [](const std::string& m) { return extractTag(m, "112") == "BEHIND"; };
  EXPECT_FALSE(receiveMatching(*peer, answered, 400ms).has_value()) << "the reader went on past a full queue";

  ASSERT_EQ(q.tryPop()->OrderID, "old");
  EXPECT_TRUE(receiveMatching(*peer, answered).has_value());
  std::optional<ExecutionReport> last;
  while (auto r = q.tryPop()) last = std::move(r);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->OrderID, "NEW-1");
  EXPECT_EQ(last->LPOrderID, "E1");
}

}  // namespace
}  // namespace fix
