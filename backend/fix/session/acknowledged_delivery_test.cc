// Where records come from, and acknowledged delivery over a real loopback
// session: the sequence-number file holds the committed number (not the last
// one accepted) until the records are acknowledged; gaps, resent messages,
// gap fills and resets move it as the commit tracker says; it is saved once
// per batch of messages read together; durable records wait for room and a
// record the stop keeps from its queue never commits.
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fix/codec/codec.h"
#include "fix/session/engine.h"
#include "fix/testing/fix_acceptor.h"
#include "fix/testing/log_capture.h"
#include "fix/testing/record_printers.h"

namespace fix {
namespace {

using namespace std::chrono_literals;
using ::fix::testing::FixPeer;
using ::fix::testing::HarnessOptions;
using ::fix::testing::LogCapture;
using ::fix::testing::readFile;
using ::fix::testing::SessionHarness;
using ::fix::testing::waitUntil;

constexpr std::string_view kName = "YOFX Market Data Feed";

HarnessOptions withAcks(bool on) {
  HarnessOptions o;
  o.timings.heartbeatInterval = 10s;  // no periodic heartbeat in the way
  o.acknowledgedDelivery = on;
  return o;
}

// The InSeqNum the session's sequence-number file holds.
std::string savedIn(SessionHarness& h) {
  const std::string content = readFile(h.dir.file("YOFX2.seqnums"));
  const size_t colon = content.find(':');
  return colon == std::string::npos ? "" : content.substr(colon + 1);
}

bool waitSavedIn(SessionHarness& h, int64_t want) {
  return waitUntil([&] { return savedIn(h) == std::to_string(want); });
}

// A message sent again by the counterparty: PossDupFlag and OrigSendingTime
// in its header, its first MsgSeqNum.
std::string resent(std::string_view msgType, int64_t seqNum, std::string_view fields) {
  const std::string now = formatSendingTime(std::chrono::system_clock::now());
  std::string body;
  appendStandardHeader(body, msgType, "YOFX", "YOFX2", seqNum, now, /*origSendingTime=*/now);
  body.append(fields);
  return buildMessage("FIX.4.4", body);
}

std::string execReport(std::string_view execID) {
  return fmt::format("37=O-{0}\00117={0}\001150=F\00155=XAUUSD\00154=1\00132=1\00131=2650\001", execID);
}

template <typename T>
std::optional<T> take(EventQueue<T>& q) {
  return q.popFor(3s);
}

// ---- Every record names its session, number and PossDupFlag -----------------

TEST(RecordOrigin, EveryRecordNamesItsSessionNumberAndPossDupFlag) {
  SessionHarness h(withAcks(false));
  std::shared_ptr<FixPeer> peer = h.logIn();
  ASSERT_TRUE(peer);
  GatewayEngine& gw = *h.gw;

  ASSERT_TRUE(peer->send("8", execReport("E2")));                                                  // 2
  ASSERT_TRUE(peer->send("AP", "710=P1\00155=XAUUSD\001704=5\001"));                               // 3
  ASSERT_TRUE(peer->send("AE", "17=T4\00155=XAUUSD\00154=1\00132=1\00131=2650\001"));              // 4
  ASSERT_TRUE(peer->send("W", "262=R1\00155=XAUUSD\001268=1\001269=0\001270=2650\001271=1\001"));  // 5
  ASSERT_TRUE(peer->send("X",
                         "268=2\001279=0\00155=XAUUSD\001269=0\001270=2650\001271=1\001"  // 6
                         "279=0\001269=1\001270=2651\001271=2\001"));
  ASSERT_TRUE(peer->send("Y", "262=R1\001281=0\001"));  // 7

  const auto er = take(gw.GetExecutionReports());
  const auto pos = take(gw.GetPositions());
  const auto tc = take(gw.GetTrades());
  const auto snap = take(gw.GetMarketData());
  const auto inc1 = take(gw.GetMarketData());
  const auto inc2 = take(gw.GetMarketData());
  const auto rej = take(gw.GetMarketDataRejects());
  ASSERT_TRUE(er && pos && tc && snap && inc1 && inc2 && rej);
  auto expectOrigin = [](const auto& rec, int64_t seq, bool possDup) {
    EXPECT_EQ(rec.SessionID, "YOFX2");
    EXPECT_EQ(rec.MsgSeqNum, seq);
    EXPECT_EQ(rec.PossDupFlag, possDup);
  };
  expectOrigin(*er, 2, false);
  expectOrigin(*pos, 3, false);
  expectOrigin(*tc, 4, false);
  expectOrigin(*snap, 5, false);
  expectOrigin(*inc1, 6, false);
  expectOrigin(*inc2, 6, false);
  expectOrigin(*rej, 7, false);

  // Sent again by the counterparty: the same numbers, PossDupFlag true.
  ASSERT_TRUE(peer->sendRaw(resent("8", 2, execReport("E2"))));
  ASSERT_TRUE(peer->sendRaw(resent("W", 5, "262=R1\00155=XAUUSD\001268=1\001269=1\001270=2651\001271=1\001")));
  ASSERT_TRUE(peer->sendRaw(resent("X", 6, "268=1\001279=0\00155=XAUUSD\001269=1\001270=2651\001271=1\001")));
  const auto er2 = take(gw.GetExecutionReports());
  const auto snap2 = take(gw.GetMarketData());
  const auto inc3 = take(gw.GetMarketData());
  ASSERT_TRUE(er2 && snap2 && inc3);
  expectOrigin(*er2, 2, true);
  EXPECT_EQ(er2->LPOrderID, "E2");
  expectOrigin(*snap2, 5, true);
  expectOrigin(*inc3, 6, true);

  // A message without a usable MsgSeqNum makes records numbered 0.
  const std::string noNumber = buildMessage(
      "FIX.4.4", "35=8\00149=YOFX\00156=YOFX2\00152=" + formatSendingTime(std::chrono::system_clock::now()) + "\001" +
                     execReport("E-NONE"));
  ASSERT_TRUE(peer->sendRaw(noNumber));
  const auto er3 = take(gw.GetExecutionReports());
  ASSERT_TRUE(er3);
  expectOrigin(*er3, 0, false);
  EXPECT_EQ(er3->LPOrderID, "E-NONE");
}

// What differs between copies of one message (records.h): PossDupFlag, the
// instants of handling (a trade's TransactTime too when the message had none)
// and AlreadyCommitted. Everything else must be equal.
template <typename R>
R withoutCopyDifferences(R r) {
  r.PossDupFlag = false;
  if constexpr (requires { r.Timestamp; }) r.Timestamp = {};
  if constexpr (requires { r.TimestampMs; }) r.TimestampMs = 0;
  if constexpr (requires { r.TransactTimeFromMessage; }) {
    if (!r.TransactTimeFromMessage) r.TransactTime = {};
  }
  if constexpr (requires { r.AlreadyCommitted; }) r.AlreadyCommitted = false;
  return r;
}

// An original and its copy sent back to back (PossDupFlag, a new SendingTime
// with the first one as OrigSendingTime) make records that agree in every
// field a consumer may build an ID of the message from. With acknowledged
// delivery the copy of a number still owed is owed too; a copy that comes
// after the number committed says AlreadyCommitted, and acknowledging it does
// nothing.
TEST(RecordOrigin, CopiesOfAMessageMakeTheSameRecords) {
  const std::string exec = execReport("E2") + "11=C-2\00139=1\00114=1\001151=0\0016=2650\0011=ACC\001";
  const std::string execTimed = execReport("E3") + "60=20241214-16:20:41.123\001";
  const std::string trade = "571=TR-4\00117=T4\00155=XAUUSD\00154=1\00132=1\00131=2650\001";  // no TransactTime
  const std::string position = "710=P1\00155=XAUUSD\001704=5\001730=2650\001";
  const std::string quotes =
      "268=2\001279=0\00155=XAUUSD\001269=0\001270=2650\001271=1\001"
      "279=0\001269=1\001270=2651\001271=2\001";
  for (const bool acks : {false, true}) {
    SCOPED_TRACE(acks ? "acknowledged delivery" : "without acknowledgements");
    SessionHarness h(withAcks(acks));
    std::shared_ptr<FixPeer> peer = h.logIn();
    ASSERT_TRUE(peer);
    GatewayEngine& gw = *h.gw;
    auto originalAndCopy = [&](std::string_view msgType, std::string_view fields) {
      const int64_t n = peer->nextSeqNum();
      ASSERT_TRUE(peer->send(msgType, fields));
      ASSERT_TRUE(peer->sendRaw(resent(msgType, n, fields)));
    };
    originalAndCopy("8", exec);       // 2
    originalAndCopy("8", execTimed);  // 3
    originalAndCopy("AE", trade);     // 4
    originalAndCopy("AP", position);  // 5
    originalAndCopy("X", quotes);     // 6

    auto expectCopies = [&](auto& queue, size_t perMessage, int64_t seqNum) {
      using R = typename std::remove_cvref_t<decltype(queue.tryPop())>::value_type;
      std::vector<R> got;
      for (size_t i = 0; i < 2 * perMessage; ++i) {
        std::optional<R> r = take(queue);
        ASSERT_TRUE(r) << "record " << i << " of message " << seqNum;
        got.push_back(std::move(*r));
      }
      for (size_t i = 0; i < perMessage; ++i) {
        const R& original = got[i];
        const R& copy = got[perMessage + i];
        EXPECT_EQ(original.MsgSeqNum, seqNum);
        EXPECT_FALSE(original.PossDupFlag);
        EXPECT_TRUE(copy.PossDupFlag);
        EXPECT_EQ(copy.RecordIndex, i);
        EXPECT_EQ(withoutCopyDifferences(original), withoutCopyDifferences(copy));
        if constexpr (requires { copy.AlreadyCommitted; }) {
          EXPECT_FALSE(original.AlreadyCommitted);
          EXPECT_FALSE(copy.AlreadyCommitted) << "a copy of a number still owed is owed too";
        }
      }
    };
    expectCopies(gw.GetExecutionReports(), 1, 2);
    expectCopies(gw.GetExecutionReports(), 1, 3);
    expectCopies(gw.GetTrades(), 1, 4);
    expectCopies(gw.GetPositions(), 1, 5);
    expectCopies(gw.GetMarketData(), 2, 6);
    if (!acks) continue;

    // Each number was counted twice (original and copy): two
    // acknowledgements each commit them.
    for (int64_t n = 2; n <= 5; ++n) {
      ASSERT_TRUE(gw.Acknowledge("YOFX2", n).ok());
      ASSERT_TRUE(gw.Acknowledge("YOFX2", n).ok());
    }
    ASSERT_TRUE(waitSavedIn(h, 6));
    ASSERT_TRUE(peer->sendRaw(resent("8", 2, exec)));
    ASSERT_TRUE(peer->sendRaw(resent("AE", 4, trade)));
    ASSERT_TRUE(peer->sendRaw(resent("AP", 5, position)));
    const auto er = take(gw.GetExecutionReports());
    const auto tc = take(gw.GetTrades());
    const auto pos = take(gw.GetPositions());
    ASSERT_TRUE(er && tc && pos);
    EXPECT_TRUE(er->AlreadyCommitted);
    EXPECT_TRUE(tc->AlreadyCommitted);
    EXPECT_TRUE(pos->AlreadyCommitted);
  }
}

// ---- The committed number in the file -----------------------------------------

TEST(AcknowledgedDelivery, FileHoldsTheCommittedNumberUntilRecordsAreAcknowledged) {
  SessionHarness h(withAcks(true));
  std::shared_ptr<FixPeer> peer = h.logIn();
  ASSERT_TRUE(peer);
  GatewayEngine& gw = *h.gw;
  ASSERT_TRUE(waitSavedIn(h, 1));  // the Logon answer

  ASSERT_TRUE(peer->send("0"));                    // 2
  ASSERT_TRUE(peer->send("8", execReport("E3")));  // 3
  ASSERT_TRUE(peer->send("8", execReport("E4")));  // 4
  ASSERT_TRUE(peer->send("0"));                    // 5
  ASSERT_TRUE(waitUntil([&] { return h.info().InSeqNum == 5; })) << "in memory, sequencing is unchanged";
  ASSERT_TRUE(waitSavedIn(h, 2));
  const auto e3 = take(gw.GetExecutionReports());
  const auto e4 = take(gw.GetExecutionReports());
  ASSERT_TRUE(e3 && e4);
  EXPECT_EQ(e3->MsgSeqNum, 3);
  EXPECT_EQ(e4->MsgSeqNum, 4);

  // Acknowledging out of order: 4 first settles 4, but 3 still holds the file.
  ASSERT_TRUE(gw.Acknowledge(*e4).ok());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(savedIn(h), "2");
  ASSERT_TRUE(gw.Acknowledge("YOFX2", 3).ok());
  EXPECT_TRUE(waitSavedIn(h, 5));

  // Acknowledgements owed nothing change nothing; an unknown session is an error.
  EXPECT_TRUE(gw.Acknowledge(*e3).ok());
  EXPECT_TRUE(gw.Acknowledge("YOFX2", 99).ok());
  EXPECT_TRUE(gw.Acknowledge("YOFX2", 0).ok());
  EXPECT_EQ(gw.Acknowledge("NOPE", 3).message(), "session not found: NOPE");
  EXPECT_EQ(savedIn(h), "5");
  EXPECT_EQ(h.info().InSeqNum, 5);
}

TEST(AcknowledgedDelivery, GapHoldsTheFileUntilTheResentMessagesAreAcknowledged) {
  LogCapture log;
  SessionHarness h(withAcks(true));
  std::shared_ptr<FixPeer> peer = h.logIn();
  ASSERT_TRUE(peer);
  GatewayEngine& gw = *h.gw;

  // 2 and 3 go missing; 4 reveals the gap.
  peer->setNextSeqNum(4);
  ASSERT_TRUE(peer->send("8", execReport("E4")));
  const auto rr = peer->receiveType("2");
  ASSERT_TRUE(rr);
  EXPECT_EQ(extractTag(*rr, "7"), "2");
  EXPECT_EQ(extractTag(*rr, "16"), "3");
  const auto e4 = take(gw.GetExecutionReports());
  ASSERT_TRUE(e4);
  ASSERT_TRUE(gw.Acknowledge(*e4).ok());
  ASSERT_EQ(h.info().InSeqNum, 4);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(savedIn(h), "1") << "the missing numbers were committed";

  // The answer: 2 again as an execution report, 3 as a gap fill.
  ASSERT_TRUE(peer->sendRaw(resent("8", 2, execReport("E2"))));
  ASSERT_TRUE(peer->sendRaw(resent("4", 3, "123=Y\00136=4\001")));
  const auto e2 = take(gw.GetExecutionReports());
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2->MsgSeqNum, 2);
  EXPECT_TRUE(e2->PossDupFlag);
  EXPECT_FALSE(e2->AlreadyCommitted) << "the first delivery of a missing number";
  ASSERT_TRUE(log.waitFor("[FIX] Received SequenceReset from " + std::string(kName)));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(savedIn(h), "1") << "committed before the resent record was acknowledged";
  ASSERT_TRUE(gw.Acknowledge(*e2).ok());
  EXPECT_TRUE(waitSavedIn(h, 4));

  // A resent copy of a committed number: its record comes again, is owed
  // nothing, and the file stays.
  ASSERT_TRUE(peer->sendRaw(resent("8", 2, execReport("E2"))));
  const auto again = take(gw.GetExecutionReports());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->PossDupFlag);
  EXPECT_TRUE(again->AlreadyCommitted);
  ASSERT_TRUE(gw.Acknowledge(*again).ok());
  EXPECT_EQ(savedIn(h), "4");
}

// One read of four messages. Without acknowledgements each accepted number
// is saved before its handler runs: while the reader waits for room for the
// execution report of message 4, the file already says 4 (a crash now loses
// the report). With acknowledged delivery the file is written after the
// batch, not per message, and then says 3 until the report is acknowledged.
TEST(AcknowledgedDelivery, SavedOncePerBatchAndDurableRecordsWaitForRoom) {
  struct Case {
    bool acks;
    const char* savedWhileHeld;  // the reader waits on the full queue at message 4
    const char* savedAfterBatch;
  };
  for (const Case& c : {Case{false, "4", "5"}, Case{true, "1", "3"}}) {
    SCOPED_TRACE(c.acks ? "acknowledged delivery" : "without acknowledgements");
    LogCapture log;
    SessionHarness h(withAcks(c.acks));
    std::shared_ptr<FixPeer> peer = h.logIn();
    ASSERT_TRUE(peer);
    GatewayEngine& gw = *h.gw;
    ASSERT_TRUE(waitSavedIn(h, 1));
    auto& q = gw.GetExecutionReports();
    for (size_t i = 0; i < kExecReportsCapacity; ++i) ASSERT_TRUE(q.tryPush(ExecutionReport{.OrderID = "old"}));

    std::string batch = peer->build("0");  // 2
    batch += peer->build("0");             // 3
    batch += peer->build("8", execReport("E4"));
    batch += peer->build("0");  // 5
    ASSERT_TRUE(peer->sendRaw(batch));
    ASSERT_TRUE(log.waitFor("[FIX] Execution Report from " + std::string(kName)));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(savedIn(h), c.savedWhileHeld);

    ASSERT_EQ(q.tryPop()->OrderID, "old");
    EXPECT_TRUE(waitSavedIn(h, std::stoll(c.savedAfterBatch)));
    std::optional<ExecutionReport> e4;
    while (auto r = q.tryPop()) e4 = std::move(r);
    ASSERT_TRUE(e4 && e4->LPOrderID == "E4");
    ASSERT_TRUE(gw.Acknowledge(*e4).ok());
    EXPECT_TRUE(waitSavedIn(h, 5));
  }
}

// With acknowledged delivery positions and trades wait for room as execution
// reports do: a dropped one would hold the committed number back until the
// next start. Without it they are dropped (app_handlers_test).
template <typename T>
void expectFullQueueHoldsTheReader(EventQueue<T>& (GatewayEngine::*queue)(), size_t capacity, std::string_view msgType,
                                   std::string_view fields) {
  LogCapture log;
  SessionHarness h(withAcks(true));
  std::shared_ptr<FixPeer> peer = h.logIn();
  ASSERT_TRUE(peer);
  EventQueue<T>& q = ((*h.gw).*queue)();
  for (size_t i = 0; i < capacity; ++i) ASSERT_TRUE(q.tryPush(T{}));
  ASSERT_TRUE(peer->send(msgType, fields));        // 2
  ASSERT_TRUE(peer->send("1", "112=BEHIND\001"));  // 3
  EXPECT_FALSE(peer->receiveType("0", 300ms).has_value()) << "the reader went on past a full queue";
  ASSERT_TRUE(q.tryPop().has_value());  // room for one
  const auto hb = peer->receiveType("0");
  ASSERT_TRUE(hb);
  EXPECT_EQ(extractTag(*hb, "112"), "BEHIND");
  std::optional<T> last;
  while (auto r = q.tryPop()) last = std::move(r);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->MsgSeqNum, 2);
  EXPECT_FALSE(log.contains("channel full"));
}

// With acknowledged delivery positions and trades wait for room as execution
// reports do: a dropped one would hold the committed number back until the
// next start. Without it they are dropped (app_handlers_test).
TEST(AcknowledgedDelivery, FullPositionsQueueHoldsTheReader) {
  expectFullQueueHoldsTheReader<Position>(&GatewayEngine::GetPositions, kPositionsCapacity, "AP",
                                          "710=P1\00155=XAUUSD\001704=5\001");
}

TEST(AcknowledgedDelivery, FullTradesQueueHoldsTheReader) {
  expectFullQueueHoldsTheReader<TradeCapture>(&GatewayEngine::GetTrades, kTradesCapacity, "AE",
                                              "17=T1\00155=XAUUSD\00154=1\001");
}

// The gateway stops while the reader waits for room: the execution report is
// not queued and says so with its session, number and IDs. With
// acknowledged delivery its number never commits, so the next start asks for
// it again.
TEST(AcknowledgedDelivery, RecordKeptFromItsQueueByShutdownIsLoggedAndNeverCommits) {
  for (const bool acks : {false, true}) {
    SCOPED_TRACE(acks ? "acknowledged delivery" : "without acknowledgements");
    LogCapture log;
    SessionHarness h(withAcks(acks));
    std::shared_ptr<FixPeer> peer = h.logIn();
    ASSERT_TRUE(peer);
    GatewayEngine& gw = *h.gw;
    ASSERT_TRUE(peer->send("0"));  // 2
    ASSERT_TRUE(waitSavedIn(h, 2));
    auto& q = gw.GetExecutionReports();
    for (size_t i = 0; i < kExecReportsCapacity; ++i) ASSERT_TRUE(q.tryPush(ExecutionReport{.OrderID = "old"}));
    ASSERT_TRUE(peer->send("8", execReport("E3")));  // 3
    ASSERT_TRUE(log.waitFor("[FIX] Execution Report from " + std::string(kName)));

    gw.Shutdown();
    EXPECT_TRUE(
        log.contains("[FIX] Gateway stopping, execution report for order O-E3 from YOFX Market Data Feed not queued "
                     "(SessionID=YOFX2, "
                     "MsgSeqNum=3, ExecID=E3)"));
    EXPECT_EQ(savedIn(h), acks ? "2" : "3");
    // Acknowledging the kept record's number after the stop changes nothing.
    ASSERT_TRUE(gw.Acknowledge("YOFX2", 3).ok());
    EXPECT_EQ(savedIn(h), acks ? "2" : "3");
  }
}

// ---- Gap fills, resets and the Logon -------------------------------------------

TEST(AcknowledgedDelivery, SequenceResetsMoveTheCommittedNumber) {
  LogCapture log;
  SessionHarness h(withAcks(true));
  std::shared_ptr<FixPeer> peer = h.logIn();
  ASSERT_TRUE(peer);

  // A gap fill in order covers its own number up to NewSeqNo - 1.
  ASSERT_TRUE(peer->sendRaw(peer->buildWithSeq("4", 2, "123=Y\00136=6\001")));
  EXPECT_TRUE(waitSavedIn(h, 5));
  // A gap fill without a usable number of its own settles nothing.
  ASSERT_TRUE(peer->sendRaw(buildMessage(
      "FIX.4.4", "35=4\00149=YOFX\00156=YOFX2\00134=x\00152=" + formatSendingTime(std::chrono::system_clock::now()) +
                     "\001123=Y\00136=9\001")));
  ASSERT_TRUE(waitUntil([&] { return h.info().InSeqNum == 8; }));
  peer->setNextSeqNum(9);
  ASSERT_TRUE(peer->send("0"));  // 9
  ASSERT_TRUE(log.waitFor("[FIX] Received Heartbeat from " + std::string(kName)));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(savedIn(h), "5");
  // A reset settles everything below its number, and lowers the committed
  // number when it goes below it.
  ASSERT_TRUE(peer->sendRaw(peer->buildWithSeq("4", 10, "36=20\001")));
  EXPECT_TRUE(waitSavedIn(h, 19));
  ASSERT_TRUE(peer->sendRaw(peer->buildWithSeq("4", 20, "36=4\001")));
  EXPECT_TRUE(waitSavedIn(h, 3));
  EXPECT_EQ(h.info().InSeqNum, 3);
}

TEST(AcknowledgedDelivery, LogonResetsStartANewNumbering) {
  struct Case {
    const char* name;
    bool ownReset;             // the session's ResetSeqNumFlag
    const char* answerFields;  // extra fields of the Logon answer
    int64_t answerSeq;
    const char* savedAfterLogon;
  };
  const std::vector<Case> cases = {
      {"counterparty resets", false, "141=Y\001", 1, "1"},
      {"own reset", true, "", 1, "1"},
      {"counterparty far ahead", false, "", 60, "40"},  // a gap: 41..59 are asked for
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HarnessOptions o = withAcks(true);
    o.acceptor.firstSeqNum = c.answerSeq;
    o.acceptor.logonAnswerFields = c.answerFields;
    o.configure = [&](SessionConfig& cfg) { cfg.ResetSeqNumFlag = c.ownReset; };
    SessionHarness h(std::move(o));
    testing::writeFile(h.dir.file("YOFX2.seqnums"), "7:40");
    h.gw->loadSequenceNumbers(*h.session);
    std::shared_ptr<FixPeer> peer = h.logIn();
    ASSERT_TRUE(peer);
    // Saved by the Logon, before the session is logged in.
    EXPECT_EQ(savedIn(h), c.savedAfterLogon);
  }
}

// ---- Holes outlive their attempt ------------------------------------------------

// A counterparty whose numbers go on across connections: each connection's
// Logon is answered with the number the test set last.
// With `resets`, the answer carries ResetSeqNumFlag=Y.
struct ContinuingCounterparty {
  std::atomic<int64_t> next{1};
  std::atomic<bool> resets{false};
  void install(HarnessOptions& o) {
    o.acceptor.onLogon = [this](FixPeer& p, const std::string&) {
      p.setNextSeqNum(next.load());
      p.sendRaw(p.logonAnswer(resets.load() ? "141=Y\001" : ""));
    };
  }
};

SessionCounters countersOf(GatewayEngine& gw) {
  for (SessionCounters& c : gw.GetCounters().Sessions) {
    if (c.SessionID == "YOFX2") return c;
  }
  return {};
}

// Ends the connection from the counterparty's side and connects again.
std::shared_ptr<FixPeer> reconnect(SessionHarness& h, FixPeer& peer) {
  peer.close();
  if (!h.waitForStatus(kStatusDisconnected) || !h.gw->Connect("YOFX2").ok()) return nullptr;
  return h.acceptor.waitForPeer();
}

// A resend cut by a dropped connection: the gateway asks for 2..4, the
// counterparty answers 2 and drops the connection. After the next Logon
// (the application's Connect, or the reconnect supervision's) the numbers
// still missing are asked for again; until they arrive the committed number
// stays below them, and once they do it moves past them.
TEST(OpenHoles, AHoleLeftByACutResendIsAskedForAgainAfterTheNextLogon) {
  for (const bool supervised : {false, true}) {
    SCOPED_TRACE(supervised ? "reconnect supervision" : "the application connects again");
    LogCapture log;
    HarnessOptions o = withAcks(true);
    ContinuingCounterparty lp;
    lp.install(o);
    if (supervised) o.supervision = Supervision{.reconnect = true, .reconnectMin = 20ms, .reconnectMax = 20ms};
    SessionHarness h(std::move(o));
    std::shared_ptr<FixPeer> peer = h.logIn();
    ASSERT_TRUE(peer);
    GatewayEngine& gw = *h.gw;

    peer->setNextSeqNum(5);
    ASSERT_TRUE(peer->send("8", execReport("E5")));
    const auto rr = peer->receiveType("2");
    ASSERT_TRUE(rr);
    EXPECT_EQ(extractTag(*rr, "7"), "2");
    EXPECT_EQ(extractTag(*rr, "16"), "4");
    ASSERT_TRUE(peer->sendRaw(resent("8", 2, execReport("E2"))));
    for (const char* execID : {"E5", "E2"}) {
      const auto er = take(gw.GetExecutionReports());
      ASSERT_TRUE(er);
      EXPECT_EQ(er->LPOrderID, execID);
      ASSERT_TRUE(gw.Acknowledge(*er).ok());
    }
    ASSERT_TRUE(waitSavedIn(h, 2));

    // The connection drops before 3 and 4 come.
    lp.next = 6;
    peer->close();
    if (!supervised) {
      ASSERT_TRUE(h.waitForStatus(kStatusDisconnected));
      ASSERT_TRUE(gw.Connect("YOFX2").ok());
    }
    std::shared_ptr<FixPeer> again = h.acceptor.waitForPeer();
    ASSERT_TRUE(again);
    const auto rr2 = again->receiveType("2");
    ASSERT_TRUE(rr2) << "the hole was not asked for again";
    EXPECT_EQ(extractTag(*rr2, "7"), "3");
    EXPECT_EQ(extractTag(*rr2, "16"), "4");
    ASSERT_TRUE(log.waitFor("[FIX] Open gap for YOFX2 asked for again: 3 to 4"));
    // The Logon answer (6) is processed; the hole holds the committed number.
    ASSERT_TRUE(waitUntil([&] { return h.info().InSeqNum == 6; }));
    EXPECT_EQ(savedIn(h), "2");

    ASSERT_TRUE(again->sendRaw(resent("8", 3, execReport("E3"))));
    ASSERT_TRUE(again->sendRaw(resent("8", 4, execReport("E4"))));
    for (const char* execID : {"E3", "E4"}) {
      const auto er = take(gw.GetExecutionReports());
      ASSERT_TRUE(er);
      EXPECT_EQ(er->LPOrderID, execID);
      EXPECT_FALSE(er->AlreadyCommitted);
      ASSERT_TRUE(gw.Acknowledge(*er).ok());
    }
    EXPECT_TRUE(waitSavedIn(h, 6));
    // Filled: the next Logon asks for nothing.
    lp.next = 7;
    again->close();
    if (!supervised) {
      ASSERT_TRUE(h.waitForStatus(kStatusDisconnected));
      ASSERT_TRUE(gw.Connect("YOFX2").ok());
    }
    std::shared_ptr<FixPeer> third = h.acceptor.waitForPeer();
    ASSERT_TRUE(third);
    ASSERT_TRUE(waitUntil([&] { return h.info().InSeqNum == 7; }));
    ASSERT_TRUE(third->send("1", "112=AFTER\001"));
    ASSERT_TRUE(third->receiveType("0"));
    for (const std::string& m : third->history()) EXPECT_NE(extractTag(m, "35"), "2") << "asked again: " << m;
    EXPECT_TRUE(waitSavedIn(h, 8));
  }
}

// What opens a hole and what closes it, seen from the next Logon: the holes
// still open are asked for again, nothing else is.
TEST(OpenHoles, CopiesAndGapFillsCloseHolesAndTheRestIsAskedForAgain) {
  auto gapFillWithoutNumber = [](std::string_view newSeqNo) {
    return buildMessage(
        "FIX.4.4", "35=4\00149=YOFX\00156=YOFX2\00134=x\00152=" + formatSendingTime(std::chrono::system_clock::now()) +
                       "\001123=Y\00136=" + std::string(newSeqNo) + "\001");
  };
  struct Case {
    const char* name;
    std::function<void(FixPeer&)> act;  // from the Logon answer (1) on
    int64_t next;                       // the counterparty's next number afterwards
    std::vector<std::pair<std::string, std::string>> askedAgain;
  };
  const std::vector<Case> cases = {
      {"copies fill the hole",
       [](FixPeer& p) {
         p.setNextSeqNum(4);
         p.send("0");  // 2..3 missing
         p.sendRaw(resent("8", 2, execReport("E2")));
         p.sendRaw(resent("8", 3, execReport("E3")));
       },
       5,
       {}},
      {"a gap fill covers it",
       [](FixPeer& p) {
         p.setNextSeqNum(4);
         p.send("0");
         p.sendRaw(resent("4", 2, "123=Y\00136=4\001"));
       },
       5,
       {}},
      {"partly filled",
       [](FixPeer& p) {
         p.setNextSeqNum(6);
         p.send("0");  // 2..5 missing
         p.sendRaw(resent("8", 2, execReport("E2")));
         p.sendRaw(resent("8", 4, execReport("E4")));
       },
       7,
       {{"3", "3"}, {"5", "5"}}},
      {"two gaps",
       [](FixPeer& p) {
         p.setNextSeqNum(3);
         p.send("0");  // 2
         p.setNextSeqNum(6);
         p.send("0");  // 4..5
       },
       7,
       {{"2", "2"}, {"4", "5"}}},
      {"a gap fill numbered above the expected number",
       [](FixPeer& p) { p.sendRaw(p.buildWithSeq("4", 4, "123=Y\00136=6\001")); },  // 2..3 missing
       6,
       {{"2", "3"}}},
      {"a gap fill without a number of its own",
       [&](FixPeer& p) { p.sendRaw(gapFillWithoutNumber("9")); },  // which of 2..8 it stands for is unknown
       9,
       {{"2", "8"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HarnessOptions o = withAcks(true);
    ContinuingCounterparty lp;
    lp.install(o);
    SessionHarness h(std::move(o));
    std::shared_ptr<FixPeer> peer = h.logIn();
    ASSERT_TRUE(peer);
    c.act(*peer);
    ASSERT_TRUE(waitUntil([&] { return h.info().InSeqNum == c.next - 1; }));
    // Ordered after everything sent above: a TestRequest answered.
    peer->setNextSeqNum(c.next);
    ASSERT_TRUE(peer->send("1", "112=BEFORE\001"));
    ASSERT_TRUE(peer->receiveType("0"));
    while (auto r = h.gw->GetExecutionReports().tryPop()) ASSERT_TRUE(h.gw->Acknowledge(*r).ok());

    lp.next = c.next + 1;
    peer = reconnect(h, *peer);
    ASSERT_TRUE(peer);
    std::vector<std::pair<std::string, std::string>> asked;
    for (size_t i = 0; i < c.askedAgain.size(); ++i) {
      const auto rr = peer->receiveType("2");
      ASSERT_TRUE(rr) << "ResendRequest " << i;
      asked.emplace_back(extractTag(*rr, "7"), extractTag(*rr, "16"));
    }
    EXPECT_EQ(asked, c.askedAgain);
    ASSERT_TRUE(h.waitForStatus(kStatusLoggedIn));
    ASSERT_TRUE(peer->send("1", "112=AFTER\001"));
    ASSERT_TRUE(peer->receiveType("0"));
    size_t requests = 0;
    for (const std::string& m : peer->history()) requests += extractTag(m, "35") == "2" ? 1 : 0;
    EXPECT_EQ(requests, c.askedAgain.size());
  }
}

// ---- Resets with holes open or records owed ---------------------------------------

// A reset of the numbers, ours or the counterparty's, while a hole is open
// (2..3) and a record is owed (5, taken and not acknowledged) gives up what it
// must, with one line naming the session and the numbers, and a count. A
// reset that moves the numbers forward gives up the holes below it, not the
// records owed there: their acknowledgement still commits them. Without
// acknowledged delivery nothing is kept, and nothing is said.
TEST(ResetGivesUp, AResetWithHolesOpenOrRecordsOwedSaysWhatItGivesUp) {
  struct Case {
    const char* name;
    bool acks = true;
    bool owe = true;        // a hole and an owed record before the reset
    bool ownReset = false;  // the session's ResetSeqNumFlag
    std::string reset;      // "lower", "forward", "logon"
    const char* line;       // the whole line expected; nullptr: none
    uint64_t numbers = 0;   // NumbersGivenUp
  };
  const std::vector<Case> cases = {
      {"SequenceReset to 1", true, true, false, "lower",
       "[FIX] Sequence reset for YOFX2 gives up 3 inbound numbers (SequenceReset from the counterparty, NewSeqNo=1): "
       "not received 2-3; records not acknowledged 5",
       3},
      {"SequenceReset forward", true, true, false, "forward",
       "[FIX] Sequence reset for YOFX2 gives up 2 inbound numbers (SequenceReset from the counterparty, "
       "NewSeqNo=20): not received 2-3",
       2},
      {"counterparty's Logon with ResetSeqNumFlag", true, true, false, "logon",
       "[FIX] Sequence reset for YOFX2 gives up 3 inbound numbers (Logon answer with ResetSeqNumFlag=Y): not "
       "received 2-3; records not acknowledged 5",
       3},
      {"own ResetSeqNumFlag", true, true, true, "logon",
       "[FIX] Sequence reset for YOFX2 gives up 3 inbound numbers (own reset before the Logon, ResetSeqNumFlag): "
       "not received 2-3; records not acknowledged 5",
       3},
      {"nothing owed", true, false, false, "lower", nullptr, 0},
      {"without acknowledged delivery", false, true, false, "lower", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    HarnessOptions o = withAcks(c.acks);
    ContinuingCounterparty lp;
    lp.install(o);
    o.configure = [&](SessionConfig& cfg) { cfg.ResetSeqNumFlag = c.ownReset; };
    SessionHarness h(std::move(o));
    std::shared_ptr<FixPeer> peer = h.logIn();
    ASSERT_TRUE(peer);
    GatewayEngine& gw = *h.gw;
    if (c.owe) {
      peer->setNextSeqNum(4);
      ASSERT_TRUE(peer->send("0"));  // 4: 2..3 missing
      ASSERT_TRUE(peer->receiveType("2"));
      ASSERT_TRUE(peer->send("8", execReport("E5")));  // 5, owed
      ASSERT_TRUE(take(gw.GetExecutionReports()));
    } else {
      ASSERT_TRUE(peer->send("0"));  // 2
    }
    const int64_t nextSeq = peer->nextSeqNum();

    if (c.reset == "lower") {
      ASSERT_TRUE(peer->sendRaw(peer->buildWithSeq("4", nextSeq, "36=1\001")));
      peer->setNextSeqNum(1);
    } else if (c.reset == "forward") {
      ASSERT_TRUE(peer->sendRaw(peer->buildWithSeq("4", nextSeq, "36=20\001")));
      peer->setNextSeqNum(20);
    } else {
      lp.next = 1;
      lp.resets = !c.ownReset;
      peer = reconnect(h, *peer);
      ASSERT_TRUE(peer);
      ASSERT_TRUE(h.waitForStatus(kStatusLoggedIn));
    }
    // Ordered after the reset: a TestRequest answered.
    ASSERT_TRUE(peer->send("1", "112=AFTER\001"));
    ASSERT_TRUE(peer->receiveType("0"));

    std::vector<std::string> lines;
    for (const std::string& l : log.lines()) {
      if (l.starts_with("[FIX] Sequence reset for")) lines.push_back(l);
    }
    if (c.line) {
      EXPECT_EQ(lines, std::vector<std::string>{c.line});
    } else {
      EXPECT_TRUE(lines.empty()) << lines.front();
    }
    const SessionCounters counts = countersOf(gw);
    EXPECT_EQ(counts.ResetsGivingUp, c.line ? 1u : 0u);
    EXPECT_EQ(counts.NumbersGivenUp, c.numbers);
    {
      // The holes went with the reset: no later Logon asks for them.
      MutexLock inbound(&h.session->inboundMu);
      EXPECT_TRUE(h.session->holes.empty());
    }
    if (c.reset == "forward") {
      // The record owed below the reset still commits once acknowledged.
      ASSERT_TRUE(gw.Acknowledge("YOFX2", 5).ok());
      EXPECT_TRUE(waitSavedIn(h, 20));
    }
  }
}

// ---- A number too low without PossDupFlag -------------------------------------------

// With acknowledged delivery a message numbered below the expected one without
// PossDupFlag (what a counterparty that reset without the flag sends) is not
// handled: the session answers with a Logout whose Text is the sequence error
// and ends, counted. In the reader and as the Logon's answer. Without it the
// message is logged and handled as always.
TEST(TooLow, ANumberTooLowWithoutPossDupFlagIsAnsweredWithALogout) {
  struct Case {
    const char* name;
    bool acks;
    bool atLogon;
  };
  const std::vector<Case> cases = {
      {"reader, acknowledged delivery", true, false},
      {"Logon answer, acknowledged delivery", true, true},
      {"reader, without acknowledged delivery", false, false},
      {"Logon answer, without acknowledged delivery", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    HarnessOptions o = withAcks(c.acks);
    if (c.atLogon) o.acceptor.firstSeqNum = 5;
    SessionHarness h(std::move(o));
    GatewayEngine& gw = *h.gw;
    std::shared_ptr<FixPeer> peer;
    std::string tooLow;
    if (c.atLogon) {
      testing::writeFile(h.dir.file("YOFX2.seqnums"), "7:40");
      gw.loadSequenceNumbers(*h.session);
      ASSERT_TRUE(gw.Connect("YOFX2").ok());
      peer = h.acceptor.waitForPeer();
      ASSERT_TRUE(peer);
      tooLow = "sequence number too low: expected 41, got 5 (no PossDupFlag)";
      ASSERT_TRUE(log.waitFor("[FIX] Warning: " + tooLow));
    } else {
      peer = h.logIn();
      ASSERT_TRUE(peer);
      ASSERT_TRUE(peer->send("0"));  // 2
      ASSERT_TRUE(peer->send("0"));  // 3
      // 2 again, without PossDupFlag, and a message after it in the same read.
      std::string batch = peer->buildWithSeq("8", 2, execReport("LOW"));
      batch += peer->build("1", "112=NEXT\001");
      ASSERT_TRUE(peer->sendRaw(batch));
      tooLow = "sequence number too low: expected 4, got 2 (no PossDupFlag)";
      ASSERT_TRUE(log.waitFor("[FIX] Sequence error for " + std::string(kName) + ": " + tooLow));
    }

    if (!c.acks) {
      // Handled as always.
      if (c.atLogon) {
        ASSERT_TRUE(h.waitForStatus(kStatusLoggedIn));
      } else {
        const auto er = take(gw.GetExecutionReports());
        ASSERT_TRUE(er);
        EXPECT_EQ(er->LPOrderID, "LOW");
        const auto hb = peer->receiveType("0");
        ASSERT_TRUE(hb);
        EXPECT_EQ(extractTag(*hb, "112"), "NEXT");
      }
      EXPECT_EQ(h.status(), kStatusLoggedIn);
      EXPECT_EQ(countersOf(gw).disconnects(DisconnectCause::kSequenceTooLow), 0u);
      continue;
    }

    const auto logout = peer->receiveType("5");
    ASSERT_TRUE(logout);
    EXPECT_EQ(extractTag(*logout, "58"), tooLow);
    EXPECT_TRUE(peer->waitClosed());
    ASSERT_TRUE(h.waitForStatus(kStatusDisconnected));
    ASSERT_TRUE(waitUntil([&] { return gw.runningTasks() == 0; }));
    // Not handled, and nothing after it either.
    EXPECT_FALSE(gw.GetExecutionReports().tryPop().has_value());
    for (const std::string& m : peer->history()) EXPECT_NE(extractTag(m, "35"), "0") << m;
    EXPECT_FALSE(log.contains("[FIX] Execution Report from"));
    if (c.atLogon) {
      EXPECT_TRUE(log.contains("[FIX] Logon failed for " + std::string(kName) + ": " + tooLow));
      EXPECT_EQ(h.info().InSeqNum, 40);
    }
    const SessionCounters counts = countersOf(gw);
    for (size_t k = 0; k < kDisconnectCauses; ++k) {
      const auto cause = static_cast<DisconnectCause>(k);
      EXPECT_EQ(counts.disconnects(cause), cause == DisconnectCause::kSequenceTooLow ? 1u : 0u)
          << disconnectCauseName(cause);
    }
  }
}
}  // namespace
}  // namespace fix
