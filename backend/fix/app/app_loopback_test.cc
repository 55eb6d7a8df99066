// Application messages and recovery over a real loopback session: a
// scriptable acceptor plays the LP, the gateway's own reader task dispatches
// what it sends.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fix/codec/codec.h"
#include "fix/session/engine.h"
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
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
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

  ASSERT_TRUE(peer->send("W", fmt::format("262={}\00155=XAUUSD\001268=2\001269=0\001270=2650.10\001"
                                          "271=5\001269=1\001270=2650.55\001271=7\001",
                                          *gold)));
  ASSERT_TRUE(peer->send("X", "268=1\001279=1\001269=1\00155=XAUUSD\001270=2651\001271=3\001"));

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
  ASSERT_TRUE(peer->send("Y", fmt::format("262={}\001281=0\00158=Unknown symbol\001", *bad)));
  std::optional<MarketDataReject> rej = h.gw->GetMarketDataRejects().popFor(3s);
  ASSERT_TRUE(rej.has_value());
  EXPECT_EQ(rej->MDReqID, *bad);
  EXPECT_EQ(rej->Reason, "0");
  EXPECT_EQ(rej->Text, "Unknown symbol");
  EXPECT_EQ(h.gw->subscriptions(), (std::unordered_map<std::string, std::string>{{*gold, "XAUUSD"}}));
}

// Holds the thread that logs the first line containing `text` until
// release() (or a bound of 10 s), so a test can act while that thread is at a
// known point. Records pass on to the sink installed before. A held thread
// also holds the logger's lock: every other thread stops at its next log line.
class LogGate : public LogSink {
 public:
  explicit LogGate(std::string text) : text_(std::move(text)) { previous_ = setLogSink(this); }
  ~LogGate() override {
    release();
    setLogSink(previous_);  // waits for a write in progress
  }
  LogGate(const LogGate&) = delete;
  LogGate& operator=(const LogGate&) = delete;

  void write(std::string_view record) override {
    if (previous_ != nullptr) previous_->write(record);
    std::unique_lock<std::mutex> lock(mu_);
    if (reached_ || record.find(text_) == std::string_view::npos) return;
    reached_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, 10s, [&] { return released_; });
  }
  bool waitReached(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return reached_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  const std::string text_;
  LogSink* previous_ = nullptr;  // set once in the constructor, before any write
  std::mutex mu_;
  std::condition_variable changed_;
  bool reached_ = false;   // guarded by mu_
  bool released_ = false;  // guarded by mu_
};

// The LP asks for everything sent so far: the Logon, Heartbeats and the
// ResendRequest come back as gap fills, the MarketDataRequest is resent, in
// number order. A MarketDataRequest asked for while the answer is under way
// goes out only after the whole answer: the answer is held after its first
// message until the new request has had every chance to reach the wire.
TEST(AppLoopbackTest, AnswersResendRequestInOrderAheadOfNewMessages) {
  SessionHarness h;
  std::shared_ptr<FixPeer> peer = h.logIn();
  ASSERT_NE(peer, nullptr);
  Result<std::string> id = h.gw->SubscribeMarketData("YOFX2", "XAUUSD");
  ASSERT_TRUE(id.has_value());
  std::optional<std::string> first = peer->receiveType("V");
  ASSERT_TRUE(first.has_value());
  const int64_t mdSeq = *parseFIXInt(extractTag(*first, "34"));

  auto isLate = [](const std::string& m) { return isType(m, "V") && extractTag(m, "55") == "LATE"; };
  auto lateOnTheWire = [&] {
    const std::vector<std::string> seen = peer->history();
    return std::any_of(seen.begin(), seen.end(), isLate);
  };

  // EndSeqNo 0: everything sent up to the moment the request is handled,
  // periodic Heartbeats included.
  LogCapture log;
  std::optional<std::future<Result<std::string>>> late;
  {
    LogGate gate("[FIX] Sent SequenceReset to YOFX Market Data Feed: SeqNum=1, NewSeqNo=2, GapFill=true");
    ASSERT_TRUE(peer->send("2", "7=1\00116=0\001"));
    ASSERT_TRUE(gate.waitReached(5s)) << "the answer never began";
    late = std::async(std::launch::async, [&] { return h.gw->SubscribeMarketData("YOFX2", "LATE"); });
    EXPECT_FALSE(waitUntil(lateOnTheWire, 500ms)) << "a new message went out in the middle of the resend answer";
  }
  ASSERT_EQ(late->wait_for(5s), std::future_status::ready);
  Result<std::string> lateID = late->get();
  ASSERT_TRUE(lateID.has_value()) << lateID.error().message();
  ASSERT_TRUE(receiveMatching(*peer, isLate).has_value());

  // The peer's whole history: everything from the first to the last message
  // carrying PossDupFlag is the answer, numbered 1 upwards without a gap and
  // with nothing else between; every message before it was numbered below
  // the answer's end, every message after it above.
  const std::vector<std::string> seen = peer->history();
  auto possDup = [](const std::string& m) { return containsTag(m, "43", "Y"); };
  const auto begin = std::find_if(seen.begin(), seen.end(), possDup);
  ASSERT_NE(begin, seen.end()) << "no answer";
  const auto end = std::find_if(seen.rbegin(), seen.rend(), possDup).base();
  const std::vector<std::string> answer(begin, end);
  for (size_t i = 0; i < answer.size(); ++i) {
    SCOPED_TRACE(formatFIXMessage(answer[i]));
    ASSERT_TRUE(possDup(answer[i])) << "message " << i << " of the answer is not part of it";
    ASSERT_EQ(*parseFIXInt(extractTag(answer[i], "34")), static_cast<int64_t>(i + 1));
  }
  const int64_t last = static_cast<int64_t>(answer.size());
  ASSERT_GE(last, mdSeq);
  for (auto it = seen.begin(); it != begin; ++it) EXPECT_LE(*parseFIXInt(extractTag(*it, "34")), last);
  for (auto it = end; it != seen.end(); ++it) EXPECT_GT(*parseFIXInt(extractTag(*it, "34")), last);
  EXPECT_TRUE(std::any_of(end, seen.end(), isLate));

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
  ASSERT_TRUE(peer->sendRaw(peer->buildWithSeq("4", next, "123=N\00136=5\001")));
  ASSERT_TRUE(waitUntil([&] { return h.session->InSeqNum.load() == 4; }));
  // And a gap fill moves it forward again.
  ASSERT_TRUE(peer->sendRaw(peer->buildWithSeq("4", 5, "43=Y\001123=Y\00136=40\001")));
  ASSERT_TRUE(waitUntil([&] { return h.session->InSeqNum.load() == 39; }));

  LogCapture log;
  peer->setNextSeqNum(40);
  ASSERT_TRUE(peer->send("1", "112=AFTER\001"));
  ASSERT_TRUE(receiveMatching(*peer, [](const std::string& m) { return extractTag(m, "112") == "AFTER"; }));
  EXPECT_FALSE(log.contains("Sequence error"));
  EXPECT_FALSE(log.contains("Sequence gap"));
}

// A gap fill numbered above the expected number shows a gap of its own: the
// missing numbers are asked for first, as for any other message, and only
// then is the gap fill applied. Nothing is skipped without being asked for.
TEST(AppLoopbackTest, GapFillNumberedAboveTheExpectedAsksForTheGapFirst) {
  LogCapture log;
  SessionHarness h;
  std::shared_ptr<FixPeer> peer = h.logIn();
  ASSERT_NE(peer, nullptr);
  ASSERT_EQ(h.session->InSeqNum.load(), 1);

  // Expected 2; the gap fill carries 5 and moves the expected number to 8.
  ASSERT_TRUE(peer->sendRaw(peer->buildWithSeq("4", 5, "123=Y\00136=8\001")));
  std::optional<std::string> rr = peer->receiveType("2");
  ASSERT_TRUE(rr.has_value()) << "the numbers below the gap fill were never asked for";
  EXPECT_EQ(extractTag(*rr, "7"), "2");
  EXPECT_EQ(extractTag(*rr, "16"), "4");
  ASSERT_TRUE(waitUntil([&] { return h.session->InSeqNum.load() == 7; }));
  const std::vector<std::string> lines = log.lines();
  const auto gap = std::find(lines.begin(), lines.end(), "[FIX] Sequence gap detected for YOFX2: expected 2, got 5");
  const auto applied = std::find(lines.begin(), lines.end(),
                                 "[FIX] Received SequenceReset from YOFX Market Data Feed: NewSeqNo=8, GapFill=true");
  ASSERT_NE(gap, lines.end());
  EXPECT_LT(gap, applied);

  // The counterparty fills 2..4; nothing more is asked for, and 8 goes on.
  ASSERT_TRUE(peer->sendRaw(peer->buildWithSeq("4", 2, "43=Y\001123=Y\00136=5\001")));
  peer->setNextSeqNum(8);
  ASSERT_TRUE(peer->send("1", "112=AFTER\001"));
  ASSERT_TRUE(receiveMatching(*peer, [](const std::string& m) { return extractTag(m, "112") == "AFTER"; }));
  EXPECT_EQ(log.count("[FIX] Sequence gap detected"), 1u);
  EXPECT_FALSE(log.contains("Sequence error"));
  EXPECT_EQ(h.session->InSeqNum.load(), 8);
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
  ASSERT_TRUE(peer->send("8", "37=NEW-1\00117=E1\001150=0\00155=XAUUSD\00154=1\001"));
  ASSERT_TRUE(peer->send("1", "112=BEHIND\001"));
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
