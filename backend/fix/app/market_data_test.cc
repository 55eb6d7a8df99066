// Market data: the MarketDataRequest on the wire, its errors and the
// subscription table; the entry walks of snapshots and incremental refreshes;
// rejects; and the drop policy of the two market-data queues.
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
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
#include "fix/transport/tcp_stream.h"

namespace fix {
namespace {

using ::fix::testing::LogCapture;

using ::fix::testing::soh;

// Adds to the one-session fixture a way to empty the quote queue. The tests call the handlers
// directly on their own thread, so whatever a handler offers is in the queue, or dropped, by the
// time the call returns, and no test has to wait.
class MarketDataTest : public testing::OneSessionGatewayTest {
 protected:
  // Pops until the queue has nothing left, so a table-driven test starts its next case with an
  // empty queue.
  std::vector<MarketData> drainQuotes() {
    std::vector<MarketData> out;
    while (auto md = gw_->GetMarketData().tryPop()) out.push_back(std::move(*md));
    return out;
  }
};

// ---- SubscribeMarketData ------------------------------------------------------

TEST_F(MarketDataTest, SubscribeSendsRequestAndRecordsSubscription) {
  attach();
  // OutSeqNum holds the last number used, so 41 makes the request go out as 42. The 7 shows that
  // sending leaves the inbound number alone: the file must read "42:7".
  session_->OutSeqNum = 41;
  session_->InSeqNum = 7;
  LogCapture log;

  Result<std::string> id = gw_->SubscribeMarketData("S1", "XAUUSD");
  ASSERT_TRUE(id.has_value()) << id.error().message();
  // The ID ends in nanoseconds since the Unix epoch, a number that has had 19 digits since 2001.
  EXPECT_TRUE(std::regex_match(*id, std::regex(R"(MD_XAUUSD_\d{19})"))) << *id;
  EXPECT_EQ(session_->OutSeqNum.load(), 42);
  EXPECT_EQ(seqNumFile(), "42:7");
  // This view pairs each MDReqID with its symbol; the session ID recorded beside the symbol does
  // not show in it.
  EXPECT_EQ(gw_->subscriptions(), (std::unordered_map<std::string, std::string>{{*id, "XAUUSD"}}));
  EXPECT_EQ(log.lines(), std::vector<std::string>{fmt::format(
                             "[FIX] Sent MarketDataRequest to Sess One: MDReqID={}, Symbol=XAUUSD, SeqNum=42", *id)});

  const std::string sent = bytesWritten();
  // The sending time comes from the clock, so it is read back out of the message. The comparison
  // below would then accept any text here, which is why its form is checked separately first.
  const std::string t(extractTag(sent, "52"));
  ASSERT_TRUE(std::regex_match(t, std::regex(R"(\d{8}-\d{2}:\d{2}:\d{2}\.\d{3})"))) << t;
  EXPECT_EQ(sent, buildMessage("FIX.4.4", soh(fmt::format("35=V|49=GW|56=LP|34=42|52={}|262={}|263=1|264=0|265=0|"
                                                          "267=2|269=0|269=1|146=1|55=XAUUSD|",
                                                          t, *id))));
  // The request is sent with spec.store set, so the copy kept under its number must match the
  // written bytes exactly.
  EXPECT_EQ(gw_->getStoredMessage(*session_, 42), sent);
}

TEST_F(MarketDataTest, SubscribeTwiceAndEmptySymbol) {
  attach();
  // Two requests for one symbol are not merged. The clock reading in the ID tells them apart, and
  // each gets its own table entry and its own sequence number.
  Result<std::string> a = gw_->SubscribeMarketData("S1", "EURUSD");
  Result<std::string> b = gw_->SubscribeMarketData("S1", "EURUSD");
  Result<std::string> e = gw_->SubscribeMarketData("S1", "");
  ASSERT_TRUE(a && b && e);
  EXPECT_NE(*a, *b);
  // An empty symbol is not refused. Nothing stands between the two underscores of its ID.
  EXPECT_TRUE(std::regex_match(*e, std::regex(R"(MD__\d+)"))) << *e;
  EXPECT_EQ(gw_->subscriptions(),
            (std::unordered_map<std::string, std::string>{{*a, "EURUSD"}, {*b, "EURUSD"}, {*e, ""}}));
  EXPECT_EQ(session_->OutSeqNum.load(), 3);

  const std::string sent = bytesWritten();
  // An octal escape takes at most three digits, so "\00134=1" is an SOH followed by "34=1". The
  // leading SOH keeps the search from matching inside a longer tag.
  EXPECT_NE(sent.find("\00134=1\001"), std::string::npos);
  EXPECT_NE(sent.find("\00134=2\001"), std::string::npos);
  EXPECT_NE(sent.find("\00134=3\001"), std::string::npos);
  // Symbol is the last field of the body, so the empty 55 is followed directly by the checksum
  // field 10.
  EXPECT_NE(sent.find("\001146=1\00155=\00110="), std::string::npos);
}

TEST_F(MarketDataTest, SubscribeRefusals) {
  struct Case {
    const char* sessionID;
    std::string_view status;
    bool withStream;
    std::string symbol;
    std::string error;
  };
  // The rows follow the order of the checks in SubscribeMarketData: session, status, connection,
  // symbol. Each row passes the checks before its own; the CONNECTED row has a stream, for
  // example, so only its status can refuse it.
  const std::vector<Case> cases = {
      {"NOPE", kStatusLoggedIn, true, "XAUUSD", "session not found: NOPE"},
      {"S1", kStatusDisconnected, false, "XAUUSD", "session not logged in: DISCONNECTED"},
      {"S1", kStatusConnecting, false, "XAUUSD", "session not logged in: CONNECTING"},
      {"S1", kStatusConnected, true, "XAUUSD", "session not logged in: CONNECTED"},
      {"S1", kStatusLoggedIn, false, "XAUUSD", "connection not available"},
      // A delimiter in the symbol would let the caller's text add fields.
      {"S1", kStatusLoggedIn, true, "XAU\001554=x", "invalid symbol: contains the field delimiter SOH"},
  };
  // Set once for all rows: no refusal may take a number, so it must still be 5 after the last one.
  // The next number would be 6, which is why the store is searched for 6 below.
  session_->OutSeqNum = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    attach(c.status, c.withStream);
    LogCapture log;
    Result<std::string> id = gw_->SubscribeMarketData(c.sessionID, c.symbol);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().message(), c.error);
    EXPECT_EQ(session_->OutSeqNum.load(), 5);
    EXPECT_TRUE(gw_->subscriptions().empty());
    EXPECT_FALSE(gw_->getStoredMessage(*session_, 6).has_value());
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(bytesWritten(), "");
  }
}

TEST_F(MarketDataTest, SubscribeWriteFailureKeepsNumberAndSubscription) {
  attach();
  // Closing the stream leaves the attempt in place as the session's current one, so the call
  // passes its checks and fails only at the write.
  ours_->close();
  LogCapture log;
  Result<std::string> id = gw_->SubscribeMarketData("S1", "XAUUSD");
  ASSERT_FALSE(id.has_value());
  EXPECT_TRUE(id.error().message().starts_with("failed to send market data request: ")) << id.error().message();
  EXPECT_NE(id.error().message().find("use of closed network connection"), std::string::npos);
  // The number is taken and the subscription recorded under mu before the write starts, and a
  // failed write takes neither back. The message stays stored under number 1 as well.
  EXPECT_EQ(session_->OutSeqNum.load(), 1);
  EXPECT_EQ(seqNumFile(), "1:0");
  EXPECT_EQ(gw_->subscriptions().size(), 1u);
  EXPECT_TRUE(gw_->getStoredMessage(*session_, 1).has_value());
  // The "Sent" line is logged only after a successful write.
  EXPECT_TRUE(log.lines().empty());
}

// ---- Snapshots ----------------------------------------------------------------

TEST_F(MarketDataTest, SnapshotEntryWalk) {
  struct Case {
    const char* entries;
    double bid, ask, bidSize, askSize;
    const char* prices;  // as logged
  };
  // In the row that starts with "270=9", both 9s come before any 269 and belong to no side, the 2
  // becomes Ask, and the 5s fall under type 2 and are ignored. AskSize stays 0 because the offer
  // entry has no 271 of its own.
  const std::vector<Case> cases = {
      {"268=2|269=0|270=1.10000|271=100|269=1|270=1.10020|271=250|", 1.1, 1.1002, 100, 250, "Bid=1.10000 Ask=1.10020"},
      // The last entry of a side wins, size and price alike.
      {"269=0|270=1.1|271=100|269=0|270=1.2|271=300|", 1.2, 0, 300, 0, "Bid=1.20000 Ask=0.00000"},
      {"268=0|", 0, 0, 0, 0, "Bid=0.00000 Ask=0.00000"},
      // A trade entry and fields before any entry type change nothing.
      {"270=9|271=9|269=1|270=2|269=2|270=5|271=5|", 0, 2, 0, 0, "Bid=0.00000 Ask=2.00000"},
      // A price that is not a number sets its side to 0.
      {"269=0|270=1.5|271=7|269=0|270=abc|271=x|", 0, 0, 0, 0, "Bid=0.00000 Ask=0.00000"},
      // The lenient scan: blanks, trailing text, exponents; no hex or inf.
      {"269=0|270=  2.5e1abc|271=-3|269=1|270=0x10|271=inf|", 25, 0, -3, 0, "Bid=25.00000 Ask=0.00000"},
      // Only whole tags count: 1270 and 2690 are other fields.
      {"269=0|1270=9|270=3|2690=1|270=4|", 4, 0, 0, 0, "Bid=4.00000 Ask=0.00000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries);
    LogCapture log;
    const TimePoint before = std::chrono::system_clock::now();
    gw_->handleMarketDataSnapshot(*session_,
                                  soh(std::string("8=FIX.4.4|35=W|34=5|262=MD_EURUSD_1|55=EURUSD|") + c.entries));
    const std::vector<MarketData> got = drainQuotes();
    // A snapshot makes exactly one record however many entries it holds, even for "268=0".
    ASSERT_EQ(got.size(), 1u);
    EXPECT_GE(got[0].Timestamp, before);
    // Timestamp is copied from the record itself, so the clock cannot fail this comparison; the
    // check above bounds it from below.
    EXPECT_EQ(got[0], (MarketData{.Symbol = "EURUSD",
                                  .Bid = c.bid,
                                  .Ask = c.ask,
                                  .BidSize = c.bidSize,
                                  .AskSize = c.askSize,
                                  .MDReqID = "MD_EURUSD_1",
                                  .SessionID = "S1",
                                  .MsgSeqNum = 5,
                                  .Timestamp = got[0].Timestamp}));
    EXPECT_EQ(log.lines(), std::vector<std::string>{std::string("[FIX] MarketData from Sess One: EURUSD ") + c.prices});
  }

  // Missing tags: still logged and offered, with empty texts.
  LogCapture log;
  gw_->handleMarketDataSnapshot(*session_, soh("35=W|"));
  const std::vector<MarketData> got = drainQuotes();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Symbol, "");
  EXPECT_EQ(got[0].MDReqID, "");
  // The two spaces after the colon enclose the empty symbol.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[FIX] MarketData from Sess One:  Bid=0.00000 Ask=0.00000"});
}

// ---- Incremental refreshes -------------------------------------------------------

TEST_F(MarketDataTest, IncrementalEntryWalk) {
  // The parts of a record that the entries decide. The defaulted comparison lets whole vectors be
  // compared, so a missing, extra or misplaced record fails the case.
  struct Quote {
    std::string symbol;
    double bid, bidSize, ask, askSize;
    bool operator==(const Quote&) const = default;
  };
  struct Case {
    const char* entries;
    std::vector<Quote> want;
  };
  // The conditions are tested when the size field arrives, with the values held at that moment. In
  // "270=2|279=2|271=2" the delete comes after the price and still suppresses the record. In
  // "270=1.5|271=1|269=1|271=2" the second entry has no price, so the offer is made at the carried
  // 1.5 with size 2.
  const std::vector<Case> cases = {
      {"268=2|279=0|269=0|55=EURUSD|270=1.1|271=100|279=0|269=1|55=EURUSD|270=1.2|271=200|",
       {{"EURUSD", 1.1, 100, 0, 0}, {"EURUSD", 0, 0, 1.2, 200}}},
      // Delete, zero price, negative price, no symbol yet, no size: no record.
      {"279=2|269=0|55=A|270=1|271=1|", {}},
      {"55=A|269=0|270=0|271=1|", {}},
      {"55=A|269=0|270=-1.5|271=1|", {}},
      {"269=0|270=1|271=1|", {}},
      {"55=A|269=0|270=1|", {}},
      // Symbol, price and action carry over from the entry before.
      {"55=A|269=0|270=1|271=1|269=1|270=2|271=2|", {{"A", 1, 1, 0, 0}, {"A", 0, 0, 2, 2}}},
      {"55=A|269=0|270=1.5|271=1|269=1|271=2|", {{"A", 1.5, 1, 0, 0}, {"A", 0, 0, 1.5, 2}}},
      {"279=2|55=A|269=0|270=1|271=1|279=0|269=1|270=2|271=2|", {{"A", 0, 0, 2, 2}}},
      {"279=0|55=A|269=0|270=1|271=1|269=1|270=2|279=2|271=2|", {{"A", 1, 1, 0, 0}}},
      {"55=A|269=0|270=1|271=1|55=B|269=1|270=2|271=2|", {{"A", 1, 1, 0, 0}, {"B", 0, 0, 2, 2}}},
      // An unreadable price or size keeps the previous one; a first
      // unreadable price leaves 0 and yields nothing.
      {"55=A|269=0|270=1.5|271=3|269=1|270=abc|271=x|", {{"A", 1.5, 3, 0, 0}, {"A", 0, 0, 1.5, 3}}},
      {"55=A|269=0|270=abc|271=1|", {}},
      // Another entry type: a record with all numbers 0.
      {"55=A|269=2|270=5|271=1|", {{"A", 0, 0, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries);
    LogCapture log;
    // The message carries a 262, but the incremental handler does not copy it, so MDReqID is
    // expected to be empty below.
    gw_->handleMarketDataIncremental(*session_, soh(std::string("8=FIX.4.4|35=X|34=9|262=MD_A_1|") + c.entries));
    const std::vector<MarketData> got = drainQuotes();
    std::vector<Quote> quotes;
    for (size_t i = 0; i < got.size(); ++i) {
      const MarketData& md = got[i];
      quotes.push_back({md.Symbol, md.Bid, md.BidSize, md.Ask, md.AskSize});
      EXPECT_EQ(md.MDReqID, "");
      EXPECT_EQ(md.SessionID, "S1");
      // The handler reads the clock once per message, so all its records share one time.
      EXPECT_EQ(md.Timestamp, got[0].Timestamp);
      // The records made count from 0; skipped entries take no index.
      EXPECT_EQ(md.RecordIndex, i);
    }
    EXPECT_EQ(quotes, c.want);
    EXPECT_TRUE(log.lines().empty());
  }
}

// PossDupFlag of a snapshot is found in its one walk over the fields, by the
// rule of containsTag: a whole field "43=Y" followed by an SOH, anywhere.
TEST_F(MarketDataTest, SnapshotPossDupFlagIsAWholeField) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"8=FIX.4.4|35=W|34=5|43=Y|52=x|55=EURUSD|269=0|270=1|271=1|", true},
      {"8=FIX.4.4|35=W|34=5|43=N|55=EURUSD|", false},
      {"8=FIX.4.4|35=W|34=5|143=Y|55=EURUSD|", false},
      {"8=FIX.4.4|35=W|34=5|43=YY|55=EURUSD|", false},
      {"8=FIX.4.4|35=W|34=5|55=EURUSD|269=0|270=1|271=1|43=Y|", true},
      {"8=FIX.4.4|35=W|34=5|55=EURUSD|43=Y", false},  // no SOH after it
      {"43=Y|35=W|", true},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    const std::string msg = soh(text);
    // Ties the table to containsTag itself: a row that disagrees with that rule stops here, before
    // the snapshot walk is tested against it.
    ASSERT_EQ(containsTag(msg, "43", "Y"), want);
    gw_->handleMarketDataSnapshot(*session_, msg, 5);
    const std::vector<MarketData> got = drainQuotes();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].PossDupFlag, want);
    // The number comes from the argument, not the text: the last row has no field 34 and still
    // yields 5.
    EXPECT_EQ(got[0].MsgSeqNum, 5);
  }
}

// A session's subscriptions end with its attempt: each Logon subscribes
// afresh, and the table does not grow with every reconnect.
TEST_F(MarketDataTest, SubscriptionsEndWithTheirAttempt) {
  // Later rounds matter because the exact comparison below would show any entry left over from an
  // earlier attempt.
  for (int attemptNo = 1; attemptNo <= 3; ++attemptNo) {
    SCOPED_TRACE(attemptNo);
    attach();
    Result<std::string> a = gw_->SubscribeMarketData("S1", "XAUUSD");
    Result<std::string> b = gw_->SubscribeMarketData("S1", "XAGUSD");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(gw_->subscriptions(), (std::unordered_map<std::string, std::string>{{*a, "XAUUSD"}, {*b, "XAGUSD"}}));
    ASSERT_TRUE(gw_->Disconnect("S1").ok());
    EXPECT_TRUE(gw_->subscriptions().empty());
  }
}

// ---- Rejects --------------------------------------------------------------------

TEST_F(MarketDataTest, RejectEndsSubscription) {
  attach();
  Result<std::string> id = gw_->SubscribeMarketData("S1", "GOLD");
  Result<std::string> other = gw_->SubscribeMarketData("S1", "XAUUSD");
  ASSERT_TRUE(id && other);

  // Capturing starts after the two subscriptions, whose "Sent" lines would otherwise be part of
  // the comparison.
  LogCapture log;
  gw_->handleMarketDataReject(*session_, soh(fmt::format("35=Y|262={}|281=0|58=Unknown symbol|", *id)));
  // An ID that is not in the table, or no ID at all, erases nothing here, yet each reject is still
  // logged and queued, which makes three records.
  gw_->handleMarketDataReject(*session_, soh("35=Y|262=MD_NOT_MINE|281=1|"));
  gw_->handleMarketDataReject(*session_, soh("35=Y|"));
  EXPECT_EQ(gw_->subscriptions(), (std::unordered_map<std::string, std::string>{{*other, "XAUUSD"}}));
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                fmt::format("[FIX] MarketDataReject from Sess One: MDReqID={}, Reason=0, Text=Unknown symbol", *id),
                "[FIX] MarketDataReject from Sess One: MDReqID=MD_NOT_MINE, Reason=1, Text=",
                "[FIX] MarketDataReject from Sess One: MDReqID=, Reason=, Text=",
            }));

  auto& q = gw_->GetMarketDataRejects();
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(*q.tryPop(),
            (MarketDataReject{.MDReqID = *id, .Reason = "0", .Text = "Unknown symbol", .SessionID = "S1"}));
  EXPECT_EQ(q.tryPop()->MDReqID, "MD_NOT_MINE");
}

// ---- Full queues ----------------------------------------------------------------

TEST_F(MarketDataTest, FullQueuesDrop) {
  // Both queues are filled to the brim and nothing takes a record during the test, so a handler
  // that waited for room would hang here.
  for (size_t i = 0; i < kMarketDataCapacity; ++i) ASSERT_TRUE(gw_->GetMarketData().tryPush(MarketData{}));
  for (size_t i = 0; i < kMdRejectsCapacity; ++i) ASSERT_TRUE(gw_->GetMarketDataRejects().tryPush(MarketDataReject{}));
  attach();
  // Subscribing does not touch either queue, so it works while both are full.
  Result<std::string> id = gw_->SubscribeMarketData("S1", "XAUUSD");
  ASSERT_TRUE(id.has_value());

  LogCapture log;
  // The snapshot is logged, then dropped with a line of its own.
  gw_->handleMarketDataSnapshot(*session_, soh("35=W|55=XAUUSD|269=0|270=2650|271=1|"));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[FIX] MarketData from Sess One: XAUUSD Bid=2650.00000 Ask=0.00000",
                             "[FIX] MarketData channel full, dropping quote for XAUUSD",
                         }));
  // The incremental quote is dropped silently.
  log.clear();
  gw_->handleMarketDataIncremental(*session_, soh("35=X|55=XAUUSD|269=0|270=2650|271=1|"));
  EXPECT_TRUE(log.lines().empty());
  // The reject still ends the subscription; the record is dropped silently.
  gw_->handleMarketDataReject(*session_, soh(fmt::format("35=Y|262={}|281=0|", *id)));
  // The one line is the reject's own; the drop adds none. The handler erases the subscription
  // before it offers the record, so a full queue cannot keep the entry alive.
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(gw_->subscriptions().empty());

  // Both queues still hold exactly their capacity, so none of the three messages added a record.
  EXPECT_EQ(gw_->GetMarketData().size(), kMarketDataCapacity);
  EXPECT_EQ(gw_->GetMarketDataRejects().size(), kMdRejectsCapacity);
}

}  // namespace
}  // namespace fix
