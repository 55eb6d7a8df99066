// The order, position and trade capture handlers: field mapping, the
// translation tables, their log lines and the policy of each queue when it is
// full (drop with a line, or wait for room in execReports).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fix/codec/codec.h"
#include "fix/session/engine.h"
#include "fix/testing/gateway_fixture.h"
#include "fix/testing/log_capture.h"
#include "fix/testing/record_printers.h"
#include "fix/testing/soh.h"

namespace fix {
namespace {

using ::fix::testing::LogCapture;
using namespace std::chrono_literals;

using ::fix::testing::soh;

// How long a handler call may take before it counts as hung.
constexpr auto kBound = 5s;

// Waits up to kBound for a handler call running as `done`. When it has not
// ended by then, `unblock` runs (it must let the call end: room in the queue,
// a shutdown) and the call gets a second bound; a call that still does not end
// stops the program, so a regression costs seconds, never the test time-out.
// Returns whether the call ended within the first bound.
bool endedWithin(std::future<void>& done, const std::function<void()>& unblock) {
  if (done.wait_for(kBound) == std::future_status::ready) return true;
  unblock();
  if (done.wait_for(kBound) != std::future_status::ready) {
    std::fprintf(stderr, "a handler call stayed blocked after it was unblocked; giving up\n");
    // The futures passed in come from std::async, whose destructor waits for the task; returning
    // here would only move the hang to the end of the test.
    std::abort();
  }
  return false;
}

// Builds the instant that a FIX UTC timestamp names: utc(2024, 12, 14, 16, 20, 41, 123ms) is
// "20241214-16:20:41.123". `frac` is in nanoseconds so that milliseconds and microseconds both
// convert to it without loss.
TimePoint utc(int y, unsigned mo, unsigned d, int h, int mi, int s, std::chrono::nanoseconds frac) {
  using namespace std::chrono;
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + frac;
}

// The base supplies gw_ and session_; the session appears as "Sess One" in log lines and as "S1"
// in the SessionID of records. The tests call the handlers directly with message text and then
// look at the queue and the captured log.
class AppHandlersTest : public testing::OneSessionGatewayTest {};

// ---- Execution reports and cancel rejects ----------------------------------

TEST_F(AppHandlersTest, ExecTypeTranslation) {
  // Only 0, 2, F, 4 and 8 are translated; other values pass through as received. "00" shows that
  // the whole value is compared, since a look at its first character alone would give "NEW".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"150=0|", "NEW"}, {"150=2|", "FILLED"}, {"150=F|", "FILLED"}, {"150=4|", "CANCELED"}, {"150=8|", "REJECTED"},
      {"150=1|", "1"},   {"150=5|", "5"},      {"150=C|", "C"},      {"150=|", ""},          {"", ""},
      {"150=00|", "00"},
  };
  for (const auto& [field, want] : cases) {
    SCOPED_TRACE(field);
    gw_->handleExecutionReport(*session_, soh("35=8|37=O1|" + field));
    // Each round takes its own record out again, so the next round cannot read a stale one.
    std::optional<ExecutionReport> er = gw_->GetExecutionReports().tryPop();
    ASSERT_TRUE(er.has_value());
    EXPECT_EQ(er->ExecType, want);
  }
}

TEST_F(AppHandlersTest, ExecutionReportFields) {
  LogCapture log;
  // The handler stamps the record with the time of handling, which no test can predict, so it is
  // bracketed between a clock reading before the call and one after it.
  const TimePoint before = std::chrono::system_clock::now();
  // 11 and 57 come before 1 and 7 to show that only whole tags count.
  gw_->handleExecutionReport(
      *session_, soh("8=FIX.4.4|35=8|11=C1|37=ORD-1|17=EX-9|150=F|54=1|55=EURUSD|32=250|31=1.23456|58=partial|"));
  std::optional<ExecutionReport> er = gw_->GetExecutionReports().tryPop();
  ASSERT_TRUE(er.has_value());
  EXPECT_EQ(er->OrderID, "ORD-1");
  EXPECT_EQ(er->LPOrderID, "EX-9");
  EXPECT_EQ(er->ExecType, "FILLED");
  EXPECT_EQ(er->Side, "1");
  EXPECT_EQ(er->Symbol, "EURUSD");
  EXPECT_EQ(er->Volume, 250);
  EXPECT_EQ(er->Price, 1.23456);
  EXPECT_EQ(er->Text, "partial");
  EXPECT_GE(er->Timestamp, before);
  EXPECT_LE(er->Timestamp, std::chrono::system_clock::now());
  // Comparing the whole list also proves that there is just one line. It shows the translated
  // execution type but the side as received, and the price with five decimals.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[FIX] Execution Report from Sess One: FILLED 1 EURUSD @ 1.23456"});

  // Unreadable or absent numbers give 0; missing texts are empty.
  log.clear();
  gw_->handleExecutionReport(*session_, soh("35=8|150=0|31=abc|32=|"));
  er = gw_->GetExecutionReports().tryPop();
  ASSERT_TRUE(er.has_value());
  EXPECT_EQ(er->Price, 0);
  EXPECT_EQ(er->Volume, 0);
  EXPECT_EQ(er->Symbol, "");
  // Side and symbol are empty here but their separating blanks remain, hence three blanks between
  // NEW and @.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[FIX] Execution Report from Sess One: NEW   @ 0.00000"});
}

// What a back office reconciles a fill on: the order IDs, the status and the
// execution type as received (a partial and a full fill both read "FILLED"),
// the quantities and prices, TransactTime and the account.
TEST_F(AppHandlersTest, ExecutionReportReconciliationFields) {
  // The three order and execution IDs and the client's two IDs all differ, so a field filled from
  // the wrong tag shows up. The quantities and prices are exact in binary, so they can be compared
  // with ==.
  gw_->handleExecutionReport(*session_, soh("35=8|34=12|37=ORD-1|11=C-7|41=C-6|17=EX-9|150=F|39=1|54=2|55=XAUUSD|"
                                            "32=0.25|31=2650.5|14=0.75|151=0.25|6=2650.25|60=20241214-16:20:41.123|"
                                            "1=ACC-1|58=part|"));
  std::optional<ExecutionReport> er = gw_->GetExecutionReports().tryPop();
  ASSERT_TRUE(er.has_value());
  // Comparing the whole record catches a wrong value in any listed field. Timestamp is copied from
  // the record itself because it is the handling time. Price and LastPx both come from tag 31, and
  // Volume from tag 32.
  EXPECT_EQ(*er, (ExecutionReport{.OrderID = "ORD-1",
                                  .ExecType = "FILLED",
                                  .Symbol = "XAUUSD",
                                  .Side = "2",
                                  .Volume = 0.25,
                                  .Price = 2650.5,
                                  .LPOrderID = "EX-9",
                                  .Text = "part",
                                  .SessionID = "S1",
                                  .MsgSeqNum = 12,
                                  .Timestamp = er->Timestamp,
                                  .ClOrdID = "C-7",
                                  .OrigClOrdID = "C-6",
                                  .OrdStatus = "1",
                                  .ExecTypeRaw = "F",
                                  .CumQty = 0.75,
                                  .LeavesQty = 0.25,
                                  .AvgPx = 2650.25,
                                  .LastPx = 2650.5,
                                  .TransactTime = utc(2024, 12, 14, 16, 20, 41, 123ms),
                                  .Account = "ACC-1"}));

  // The numbers by the lenient scan, TransactTime by the trade capture's
  // forms; what cannot be read stays 0 (never the handling time).
  struct Case {
    const char* fields;
    double cumQty, leavesQty, avgPx, lastPx;
    TimePoint transactTime;
  };
  // The lenient scan skips a leading blank, reads the longest number at the start and ignores the
  // rest: " 5.5kg" gives 5.5, "+2e1" gives 20 and "7." gives 7. "x1", "." and "-" have no number
  // at the start and give 0. The dashed date is not a FIX timestamp, so the time stays at the
  // default TimePoint.
  const std::vector<Case> cases = {
      {"", 0, 0, 0, 0, TimePoint{}},
      {"14=|151=|6=|31=|60=|", 0, 0, 0, 0, TimePoint{}},
      {"14=abc|151=x1|6=.|31=-|60=2024-12-14T16:20:41|", 0, 0, 0, 0, TimePoint{}},
      {"14= 5.5kg|151=+2e1|6=-1.5|31=7.|60=20241214-16:20:41|", 5.5, 20, -1.5, 7, utc(2024, 12, 14, 16, 20, 41, 0ms)},
      {"60=20241214-16:20:41.123456|", 0, 0, 0, 0, utc(2024, 12, 14, 16, 20, 41, 123456us)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    gw_->handleExecutionReport(*session_, soh(std::string("35=8|150=2|") + c.fields));
    er = gw_->GetExecutionReports().tryPop();
    ASSERT_TRUE(er.has_value());
    EXPECT_EQ(er->ExecType, "FILLED");
    // ExecType folds 2 and F into "FILLED"; the raw field is what still tells them apart.
    EXPECT_EQ(er->ExecTypeRaw, "2");
    EXPECT_EQ(er->CumQty, c.cumQty);
    EXPECT_EQ(er->LeavesQty, c.leavesQty);
    EXPECT_EQ(er->AvgPx, c.avgPx);
    EXPECT_EQ(er->LastPx, c.lastPx);
    EXPECT_EQ(er->Price, c.lastPx);
    EXPECT_EQ(er->TransactTime, c.transactTime);
  }
}

// A full execReports queue holds the handler (and with it the session's
// reader) until the application takes a record.
TEST_F(AppHandlersTest, FullExecReportsQueueWaitsForRoom) {
  auto& q = gw_->GetExecutionReports();
  // Fills the queue to its last slot, so the handler's own record is the first that does not fit.
  // The "old" IDs tell these fillers from the record under test.
  for (size_t i = 0; i < kExecReportsCapacity; ++i) ASSERT_TRUE(q.tryPush(ExecutionReport{.OrderID = "old"}));

  LogCapture log;
  std::future<void> done =
      std::async(std::launch::async, [&] { gw_->handleExecutionReport(*session_, soh("35=8|37=NEW-1|150=0|")); });
  // The handler logs before it queues the record, so this line shows that its thread has started
  // and is about to push. Without this wait, the check below could pass merely because the thread
  // had not run yet.
  EXPECT_TRUE(log.waitFor("[FIX] Execution Report from Sess One"));
  // A timeout is the wanted result here: the call must still be running after 100 ms.
  EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout) << "the handler did not wait for room";

  // Frees exactly one slot, which the waiting record should take.
  ASSERT_EQ(q.tryPop()->OrderID, "old");
  // If the pop did not wake the handler, Shutdown() is the other way to release it, so the test
  // can fail with a message and not hang.
  ASSERT_TRUE(endedWithin(done, [&] { gw_->Shutdown(); })) << "taking a record did not let the handler go on";
  // One record out and one in brings the queue back to capacity.
  EXPECT_EQ(q.size(), kExecReportsCapacity);
  std::optional<ExecutionReport> last;
  while (auto r = q.tryPop()) last = std::move(r);
  // The new record comes out after all the older ones, so waiting did not change the order.
  EXPECT_EQ(last->OrderID, "NEW-1");
}

// The other way out of a full queue: nobody takes a record, and Shutdown() alone must end the
// wait. Otherwise the thread running the handler could never be joined.
TEST_F(AppHandlersTest, ShutdownReleasesHandlerWaitingOnExecReports) {
  auto& q = gw_->GetExecutionReports();
  for (size_t i = 0; i < kExecReportsCapacity; ++i) ASSERT_TRUE(q.tryPush(ExecutionReport{}));

  LogCapture log;
  std::future<void> done =
      std::async(std::launch::async, [&] { gw_->handleExecutionReport(*session_, soh("35=8|37=LATE|150=0|")); });
  EXPECT_TRUE(log.waitFor("[FIX] Execution Report from Sess One"));
  gw_->Shutdown();
  // The shutdown has already been tried at this point, so the fallback makes room in the queue
  // instead.
  ASSERT_TRUE(endedWithin(done, [&] { q.tryPop(); })) << "the shutdown did not release the handler";
  // No slot was freed, so an unchanged size means that the late record was given up and not
  // squeezed in.
  EXPECT_EQ(q.size(), kExecReportsCapacity);
  // The record is lost to the application, so the log has to name its order.
  EXPECT_TRUE(log.contains("execution report for order LATE from Sess One not queued"));
}

TEST_F(AppHandlersTest, OrderCancelRejectOnlyLogs) {
  LogCapture log;
  gw_->handleOrderCancelReject(*session_, soh("35=9|11=C2|41=C1|39=8|102=1|58=too late|"));
  // A reject without any of its fields must still produce a line, with each value left empty.
  gw_->handleOrderCancelReject(*session_, soh("35=9|"));
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{
          "[FIX] OrderCancelReject from Sess One: ClOrdID=C2, OrigClOrdID=C1, OrdStatus=8, Reason=1, Text=too late",
          "[FIX] OrderCancelReject from Sess One: ClOrdID=, OrigClOrdID=, OrdStatus=, Reason=, Text=",
      }));
  // A cancel reject is not an execution report, so the application's queue must stay untouched.
  EXPECT_EQ(gw_->GetExecutionReports().size(), 0u);
}

// ---- Positions --------------------------------------------------------------

TEST_F(AppHandlersTest, PositionSides) {
  struct Case {
    const char* fields;
    const char* side;
    double volume;
  };
  // Tag 704 is the long quantity and 705 the short one. An empty value counts like an absent one,
  // so "704=|705=7.5|" is a SELL of 7.5. "0.0" differs from the text "0", so it still picks BUY
  // although its volume reads as 0.
  const std::vector<Case> cases = {
      {"704=5000|705=0|", "BUY", 5000}, {"704=0|705=3000|", "SELL", 3000}, {"704=0|705=0|", "", 0}, {"", "", 0},
      {"704=100|705=200|", "BUY", 100},  // LongQty wins
      {"704=0.0|", "BUY", 0},            // compared with "0" as text
      {"704=abc|", "BUY", 0},            // side from presence, volume unreadable
      {"704=|705=7.5|", "SELL", 7.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    // Made anew for each case, so the list compared below holds the lines of this case only.
    LogCapture log;
    gw_->handlePositionReport(*session_, soh(std::string("35=AP|710=P1|55=XAUUSD|") + c.fields));
    std::optional<Position> p = gw_->GetPositions().tryPop();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->Side, c.side);
    EXPECT_EQ(p->Volume, c.volume);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{fmt::format(
                  "[FIX] PositionReport from Sess One: {} XAUUSD {:.2f} @ 0.00000 (PosReqID=P1)", c.side, c.volume)});
  }
}

TEST_F(AppHandlersTest, PositionReportFields) {
  LogCapture log;
  const TimePoint before = std::chrono::system_clock::now();
  // 11=X stands before 1=ACC-1, so a lookup that matched just the end of a tag would return X as
  // the account.
  gw_->handlePositionReport(*session_, soh("35=AP|710=REQ-7|728=0|11=X|1=ACC-1|55=XAUUSD|704=5|730=2650.125|"));
  std::optional<Position> p = gw_->GetPositions().tryPop();
  ASSERT_TRUE(p.has_value());
  EXPECT_GE(p->Timestamp, before);
  // Timestamp is the handling time and is taken from the record. TimestampMs is derived from it
  // here, which checks that both fields hold the same instant.
  EXPECT_EQ(*p, (Position{.Symbol = "XAUUSD",
                          .Side = "BUY",
                          .Volume = 5,
                          .EntryPrice = 2650.125,
                          .PosReqID = "REQ-7",
                          .SessionID = "S1",
                          .Account = "ACC-1",
                          .Timestamp = p->Timestamp,
                          .TimestampMs = unixMillis(p->Timestamp)}));
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "[FIX] PositionReport from Sess One: BUY XAUUSD 5.00 @ 2650.12500 (PosReqID=REQ-7)"});

  // "No positions found": a line, no record, whatever the quantities say.
  log.clear();
  gw_->handlePositionReport(*session_, soh("35=AP|710=REQ-8|728=2|55=XAUUSD|704=5|"));
  EXPECT_EQ(gw_->GetPositions().size(), 0u);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"[FIX] PositionReport from Sess One: No positions found (PosReqID=REQ-8)"});
}

TEST_F(AppHandlersTest, RequestForPositionsAckLines) {
  struct Case {
    const char* result;
    const char* status;
    const char* second;  // nullptr: one line only
  };
  // Result 2 means no positions and is looked at before the status, so "2"/"2" gives that line and
  // not a rejection. Otherwise result 1 or status 2 is a rejection. Result 99 with status 1 is
  // neither and adds no line.
  const std::vector<Case> cases = {
      {"0", "0", nullptr},
      {"2", "0", "[FIX] No positions found for PosReqID=P9"},
      {"2", "2", "[FIX] No positions found for PosReqID=P9"},  // at most one extra line
      {"1", "0", "[FIX] Position request rejected: bad account"},
      {"0", "2", "[FIX] Position request rejected: bad account"},
      {"99", "1", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("result {} status {}", c.result, c.status));
    LogCapture log;
    gw_->handleRequestForPositionsAck(
        *session_, soh(fmt::format("35=AO|710=P9|728={}|729={}|727=3|58=bad account|", c.result, c.status)));
    std::vector<std::string> want = {fmt::format(
        "[FIX] RequestForPositionsAck from Sess One: PosReqID=P9, Result={}, Status={}, TotalReports=3, Text=bad "
        "account",
        c.result, c.status)};
    if (c.second) want.emplace_back(c.second);
    EXPECT_EQ(log.lines(), want);
  }
  // The ack announces three reports but carries none, so no position may be queued for it.
  EXPECT_EQ(gw_->GetPositions().size(), 0u);
}

// ---- Trade capture ------------------------------------------------------------

TEST_F(AppHandlersTest, TradeCaptureReportFields) {
  LogCapture log;
  // Tags 571, 17, 37 and 11 carry four different IDs, so a mix-up between the report, trade, order
  // and client order ID would show.
  gw_->handleTradeCaptureReport(
      *session_, soh("35=AE|571=TR-1|17=T-1|37=O-1|11=C-1|55=XAUUSD|54=1|32=1.5|31=2650.125|1=ACC|75=20241214|"
                     "60=20241214-16:20:41.123|"));
  std::optional<TradeCapture> t = gw_->GetTrades().tryPop();
  ASSERT_TRUE(t.has_value());
  const TimePoint transact = utc(2024, 12, 14, 16, 20, 41, 123ms);
  // TimestampMs is the handling time and is copied from the record; TransactTime, by contrast,
  // must equal the time in tag 60.
  EXPECT_EQ(*t, (TradeCapture{.TradeID = "T-1",
                              .OrderID = "O-1",
                              .ClOrdID = "C-1",
                              .Symbol = "XAUUSD",
                              .Side = "BUY",
                              .Volume = 1.5,
                              .Price = 2650.125,
                              .Account = "ACC",
                              .TradeDate = "20241214",
                              .TransactTime = transact,
                              .SessionID = "S1",
                              .TimestampMs = t->TimestampMs,
                              .TradeReportID = "TR-1",
                              .TransactTimeFromMessage = true}));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[FIX] TradeCaptureReport from Sess One: BUY XAUUSD 1.50 @ "
                                                  "2650.12500 (TradeID=T-1, Date=20241214)"});

  // Here the side is translated, while an execution report keeps the raw digit. Only 1 and 2 have
  // a name; 5 gives an empty side, and "12" shows that the whole value is compared and not its
  // first digit.
  const std::vector<std::pair<std::string, std::string>> sides = {
      {"54=1|", "BUY"}, {"54=2|", "SELL"}, {"54=5|", ""}, {"", ""}, {"54=12|", ""}};
  for (const auto& [field, want] : sides) {
    SCOPED_TRACE(field);
    gw_->handleTradeCaptureReport(*session_, soh("35=AE|" + field));
    EXPECT_EQ(gw_->GetTrades().tryPop()->Side, want);
  }
}

// TransactTime: three fraction digits, else seconds with an optional fraction
// of any length; anything else keeps the handling time, and the record says
// that it did (TransactTimeFromMessage false: the instant differs between
// copies of the message). TimestampMs is always the handling time.
TEST_F(AppHandlersTest, TransactTimeForms) {
  struct Case {
    const char* field;
    std::optional<TimePoint> want;  // nullopt: the handling time
  };
  const std::vector<Case> cases = {
      {"60=20241214-16:20:41.123|", utc(2024, 12, 14, 16, 20, 41, 123ms)},
      {"60=20241214-16:20:41|", utc(2024, 12, 14, 16, 20, 41, 0ms)},
      {"60=20241214-16:20:41.123456|", utc(2024, 12, 14, 16, 20, 41, 123456us)},
      {"60=2024-12-14T16:20:41|", std::nullopt},
      {"60=|", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    // The two clock readings around the call bound the handling time, which is needed for
    // TimestampMs in every case and for TransactTime in the fallback cases.
    const TimePoint before = std::chrono::system_clock::now();
    gw_->handleTradeCaptureReport(*session_, soh(std::string("35=AE|17=T|") + c.field));
    const TimePoint after = std::chrono::system_clock::now();
    std::optional<TradeCapture> t = gw_->GetTrades().tryPop();
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->TransactTimeFromMessage, c.want.has_value());
    if (c.want) {
      EXPECT_EQ(t->TransactTime, *c.want);
    } else {
      EXPECT_GE(t->TransactTime, before);
      EXPECT_LE(t->TransactTime, after);
      // Both fields must come from one clock reading; with two, they could fall on either side of
      // a millisecond boundary and differ.
      EXPECT_EQ(unixMillis(t->TransactTime), t->TimestampMs);
    }
    // The bounds are cut to milliseconds as well; a nanosecond `before` could otherwise lie later
    // than the truncated stamp.
    EXPECT_GE(t->TimestampMs, unixMillis(before));
    EXPECT_LE(t->TimestampMs, unixMillis(after));
  }
}

TEST_F(AppHandlersTest, TradeCaptureReportAckLines) {
  struct Case {
    const char* result;
    const char* status;
    bool rejected;
  };
  // Result 99 or status 2 is a rejection. Results 1 and 9 are not, unlike in the positions ack,
  // where result 1 is rejected and 99 is not; the two handlers must not share one rule.
  const std::vector<Case> cases = {
      {"0", "0", false}, {"99", "0", true}, {"0", "2", true}, {"1", "0", false}, {"9", "1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("result {} status {}", c.result, c.status));
    LogCapture log;
    gw_->handleTradeCaptureReportAck(
        *session_, soh(fmt::format("35=AQ|568=TR1|749={}|750={}|748=0|58=not allowed|", c.result, c.status)));
    std::vector<std::string> want = {fmt::format(
        "[FIX] TradeCaptureReportAck from Sess One: TradeReqID=TR1, Result={}, Status={}, TotalReports=0, Text=not "
        "allowed",
        c.result, c.status)};
    if (c.rejected) want.emplace_back("[FIX] Trade request rejected: not allowed");
    EXPECT_EQ(log.lines(), want);
  }
  EXPECT_EQ(gw_->GetTrades().size(), 0u);
}

// ---- Queues that drop when full ---------------------------------------------

TEST_F(AppHandlersTest, FullPositionsAndTradesQueuesDropWithALine) {
  // Both queues start full, so every record the handlers produce below has to be dropped.
  for (size_t i = 0; i < kPositionsCapacity; ++i) ASSERT_TRUE(gw_->GetPositions().tryPush(Position{}));
  for (size_t i = 0; i < kTradesCapacity; ++i) ASSERT_TRUE(gw_->GetTrades().tryPush(TradeCapture{}));

  LogCapture log;
  // Runs on a second thread because a handler that waited for room would otherwise block the test
  // itself.
  std::future<void> done = std::async(std::launch::async, [&] {
    gw_->handlePositionReport(*session_, soh("35=AP|710=P1|55=XAUUSD|704=1|"));
    gw_->handleTradeCaptureReport(*session_, soh("35=AE|17=T-5|55=XAUUSD|"));
    gw_->handleTradeCaptureReport(*session_, soh("35=AE|55=XAUUSD|"));  // no ExecID
  });
  // The fallback empties both queues, since a handler that waits could be stuck on either one.
  ASSERT_TRUE(endedWithin(done, [&] {
    while (gw_->GetPositions().tryPop()) {
    }
    while (gw_->GetTrades().tryPop()) {
    }
  })) << "a full queue made the handler wait instead of dropping the record";
  const std::vector<std::string> lines = log.lines();
  // Three calls with two lines each: the report's own line, then the drop. It is an ASSERT because
  // the indexes below rely on the count.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_TRUE(lines[0].starts_with("[FIX] PositionReport from Sess One: BUY XAUUSD"));
  EXPECT_EQ(lines[1], "[FIX] Position channel full, dropping position for XAUUSD");
  EXPECT_TRUE(lines[2].starts_with("[FIX] TradeCaptureReport from Sess One:"));
  EXPECT_EQ(lines[3], "[FIX] Trade channel full, dropping trade T-5");
  // The drop line ends with the TradeID, which is empty without tag 17, so the text stops after
  // the blank.
  EXPECT_EQ(lines[5], "[FIX] Trade channel full, dropping trade ");
  // Both queues are still exactly at capacity, so no record was pushed past the limit.
  EXPECT_EQ(gw_->GetPositions().size(), kPositionsCapacity);
  EXPECT_EQ(gw_->GetTrades().size(), kTradesCapacity);
}

}  // namespace
}  // namespace fix
