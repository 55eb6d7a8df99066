// The bridge's pure parts: its settings from the environment, subjects and
// JSON bodies of records, and the small helpers of the publisher.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge/config/config.h"
#include "bridge/publish/publisher.h"
#include "bridge/records/messages.h"
#include "fix/status_json.h"

namespace {

using fixbridge::BridgeConfig;

fix::Result<BridgeConfig> configFrom(const std::map<std::string, std::string>& vars) {
  return fixbridge::bridgeConfigFrom([&](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end() || it->second.empty()) return std::nullopt;
    return it->second;
  });
}

TEST(BridgeConfig, DefaultsAndSymbolsPerSession) {
  auto d = configFrom({});
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->natsURL, "nats://127.0.0.1:4222");
  ASSERT_EQ(d->sessions.size(), 1u);
  EXPECT_EQ(d->sessions[0].id, "YOFX2");
  EXPECT_TRUE(d->sessions[0].symbols.empty());
  EXPECT_EQ(d->durable.name, "FIX");
  EXPECT_EQ(d->quotes.name, "FIX_QUOTES");
  EXPECT_EQ(d->subjectPrefix, "fix");
  EXPECT_TRUE(d->durable.fileStorage);
  EXPECT_TRUE(d->quotes.fileStorage);
  EXPECT_EQ(d->durable.maxAgeSeconds, 0) << "nothing removes a durable record unless the operator says so";
  EXPECT_EQ(d->durable.maxBytes, 0);
  EXPECT_EQ(d->quotes.maxAgeSeconds, 86'400);
  EXPECT_EQ(d->quotes.maxBytes, 1'073'741'824);
  EXPECT_EQ(d->duplicateWindowSeconds, 120);
  EXPECT_EQ(d->maxPending, 10'000u);
  EXPECT_TRUE(d->liveness) << "the bridge finds a silent LP out by default";

  auto c = configFrom({{"FIX_BRIDGE_SESSIONS", " YOFX1 , YOFX2 "},
                       {"FIX_BRIDGE_SYMBOLS", "XAUUSD, YOFX2:XAGUSD,XAU:USD,YOFX2:XAUUSD,,"},
                       {"FIX_BRIDGE_STREAM", "RECORDS"},
                       {"FIX_BRIDGE_SUBJECT_PREFIX", "lp.gw1"},
                       {"FIX_BRIDGE_STORAGE", "memory"},
                       {"FIX_BRIDGE_MAX_PENDING", "+500"},
                       {"FIX_BRIDGE_ACK_TIMEOUT_MS", "250"},
                       {"FIX_BRIDGE_STOP_TIMEOUT_MS", "0"},
                       {"FIX_BRIDGE_LIVENESS", "false"},
                       {"FIX_BRIDGE_QUOTE_MAX_AGE_S", ""}});
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_EQ(c->sessions.size(), 2u);
  EXPECT_EQ(c->sessions[0].symbols, (std::vector<std::string>{"XAUUSD", "XAU:USD"}));
  EXPECT_EQ(c->sessions[1].symbols, (std::vector<std::string>{"XAUUSD", "XAGUSD", "XAU:USD"}));
  EXPECT_EQ(c->durable.name, "RECORDS");
  EXPECT_EQ(c->quotes.name, "RECORDS_QUOTES") << "named after the durable stream unless set";
  EXPECT_EQ(c->subjectPrefix, "lp.gw1");
  EXPECT_FALSE(c->durable.fileStorage);
  EXPECT_TRUE(c->quotes.fileStorage) << "each stream has its own";
  EXPECT_EQ(c->maxPending, 500u);
  EXPECT_EQ(c->ackTimeout.count(), 250);
  EXPECT_EQ(c->stopTimeout.count(), 0);
  EXPECT_FALSE(c->liveness);
  EXPECT_EQ(c->quotes.maxAgeSeconds, 86'400) << "empty counts as unset";
  EXPECT_EQ(c->durable.replicas, 1);
  EXPECT_EQ(c->durable.maxMsgSize, 0);

  for (const std::string v : {"false", "TRUE", "1"}) {
    EXPECT_TRUE(configFrom({{"FIX_RESET_SEQ", v}})) << "the gateway resets only when it is exactly true, not " << v;
  }

  auto r = configFrom({{"FIX_BRIDGE_REPLICAS", "3"},
                       {"FIX_BRIDGE_MAX_MSG_SIZE", "65792"},
                       {"FIX_BRIDGE_MAX_AGE_S", "0"},
                       {"FIX_BRIDGE_DUPLICATE_WINDOW_S", "600"},
                       {"FIX_BRIDGE_QUOTE_STREAM", "PRICES"},
                       {"FIX_BRIDGE_QUOTE_STORAGE", "memory"},
                       {"FIX_BRIDGE_QUOTE_MAX_AGE_S", "60"},
                       {"FIX_BRIDGE_QUOTE_MAX_BYTES", "1048576"},
                       {"FIX_BRIDGE_QUOTE_MAX_MSG_SIZE", "70000"},
                       {"FIX_BRIDGE_QUOTE_REPLICAS", "5"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->durable.replicas, 3);
  EXPECT_EQ(r->durable.maxMsgSize, 65'792);
  EXPECT_EQ(r->durable.maxAgeSeconds, 0) << "no age limit: any duplicate window";
  EXPECT_EQ(r->duplicateWindowSeconds, 600);
  EXPECT_EQ(r->quotes.name, "PRICES");
  EXPECT_FALSE(r->quotes.fileStorage);
  EXPECT_EQ(r->quotes.maxAgeSeconds, 60) << "the quotes' duplicate window is the server's (they carry no IDs)";
  EXPECT_EQ(r->quotes.maxBytes, 1'048'576);
  EXPECT_EQ(r->quotes.maxMsgSize, 70'000);
  EXPECT_EQ(r->quotes.replicas, 5);
}

// The two streams' publisher options: each stream's subjects, the other's
// named as forbidden, and every subject the bridge publishes on taken by the
// filters of exactly one of them. Only the durable stream keeps everything,
// and its records' IDs get the duplicate window.
TEST(BridgeConfig, TwoStreamsWithSubjectsApart) {
  auto c = configFrom({{"FIX_BRIDGE_SUBJECT_PREFIX", "lp.gw1"}, {"FIX_BRIDGE_MAX_AGE_S", "604800"}});
  ASSERT_TRUE(c) << c.error().message();
  const fixbridge::PublisherOptions d = fixbridge::durableStreamOptions(*c);
  const fixbridge::PublisherOptions q = fixbridge::quoteStreamOptions(*c);
  EXPECT_EQ(d.stream, "FIX");
  EXPECT_EQ(q.stream, "FIX_QUOTES");
  EXPECT_EQ(d.subjects,
            (std::vector<std::string>{"lp.gw1.exec", "lp.gw1.*.position", "lp.gw1.*.trade", "lp.gw1.*.order_status"}));
  EXPECT_EQ(q.subjects, (std::vector<std::string>{"lp.gw1.*.md.*", "lp.gw1.*.md_reject", "lp.gw1.status"}));
  EXPECT_EQ(d.otherSubjects, q.subjects);
  EXPECT_EQ(q.otherSubjects, d.subjects);
  EXPECT_EQ(d.otherStream, "FIX_QUOTES");
  EXPECT_EQ(q.otherStream, "FIX");
  EXPECT_TRUE(d.keepEverything);
  EXPECT_FALSE(q.keepEverything);
  EXPECT_EQ(d.maxAgeSeconds, 604'800);
  EXPECT_EQ(d.maxAgeSetting, "FIX_BRIDGE_MAX_AGE_S");
  EXPECT_EQ(d.duplicateWindowSeconds, 120);
  EXPECT_EQ(q.duplicateWindowSeconds, 0);
  EXPECT_EQ(d.largestMessage, fixbridge::kLargestMessage);
  EXPECT_EQ(q.largestMessage, fixbridge::kLargestMessage);
  for (const std::string& a : d.subjects) {
    for (const std::string& b : q.subjects) EXPECT_FALSE(fixbridge::filtersOverlap(a, b)) << a << " / " << b;
  }

  // Session IDs and symbols that look like other tokens change nothing.
  const std::string prefix = "lp.gw1";
  const std::vector<std::pair<std::string, bool>> published = {
      {fixbridge::toMessage(prefix, fix::ExecutionReport{.SessionID = "md"}).subject, true},
      {fixbridge::toMessage(prefix, fix::Position{.SessionID = "exec"}).subject, true},
      {fixbridge::toMessage(prefix, fix::TradeCapture{.SessionID = "md_reject"}).subject, true},
      {fixbridge::toMessage(prefix, fix::OrderStatus{.SessionID = "status"}).subject, true},
      {fixbridge::toMessage(prefix, fix::MarketData{.Symbol = "trade", .SessionID = "position"}).subject, false},
      {fixbridge::toMessage(prefix, fix::MarketData{.Symbol = "a.b", .SessionID = "x.y"}).subject, false},
      {fixbridge::toMessage(prefix, fix::MarketDataReject{.SessionID = "exec"}).subject, false},
      {fixbridge::statusMessage(prefix, {}).subject, false},
  };
  auto takenBy = [](const std::vector<std::string>& filters, const std::string& subject) {
    return std::count_if(filters.begin(), filters.end(),
                         [&](const std::string& f) { return fixbridge::filterCovers(f, subject); });
  };
  for (const auto& [subject, durable] : published) {
    EXPECT_EQ(takenBy(d.subjects, subject), durable ? 1 : 0) << subject;
    EXPECT_EQ(takenBy(q.subjects, subject), durable ? 0 : 1) << subject;
  }
}

TEST(BridgeConfig, UnusableValuesNameTheirVariable) {
  const std::vector<std::pair<std::map<std::string, std::string>, std::string>> cases = {
      {{{"FIX_BRIDGE_SESSIONS", " , "}}, "FIX_BRIDGE_SESSIONS: no session in \" , \""},
      {{{"FIX_BRIDGE_SESSIONS", "YOFX2,YOFX2"}}, "FIX_BRIDGE_SESSIONS: YOFX2 is listed twice"},
      {{{"FIX_BRIDGE_SYMBOLS", "YOFX2: "}}, "FIX_BRIDGE_SYMBOLS: \"YOFX2:\" names no symbol"},
      {{{"FIX_BRIDGE_STREAM", "FIX.A"}}, "FIX_BRIDGE_STREAM: \"FIX.A\" is not a stream name"},
      {{{"FIX_BRIDGE_SUBJECT_PREFIX", "fix.>"}}, "FIX_BRIDGE_SUBJECT_PREFIX: \"fix.>\" is not a subject"},
      {{{"FIX_BRIDGE_SUBJECT_PREFIX", "fix..a"}}, "FIX_BRIDGE_SUBJECT_PREFIX: \"fix..a\" is not a subject"},
      {{{"FIX_BRIDGE_STORAGE", "disk"}}, "FIX_BRIDGE_STORAGE: file or memory, not \"disk\""},
      {{{"FIX_BRIDGE_MAX_PENDING", "0"}},
       "FIX_BRIDGE_MAX_PENDING: a whole number from 1 to 1000000 is needed, not \"0\""},
      {{{"FIX_BRIDGE_ACK_TIMEOUT_MS", "5s"}}, "FIX_BRIDGE_ACK_TIMEOUT_MS: a whole number from 10 to 600000"},
      {{{"FIX_BRIDGE_MAX_BYTES", "-1"}}, "FIX_BRIDGE_MAX_BYTES: a whole number from 0 to"},
      // What the server would refuse, or what could never hold a record.
      {{{"FIX_BRIDGE_MAX_AGE_S", "60"}},
       "FIX_BRIDGE_MAX_AGE_S: 60 s is shorter than the duplicate window (FIX_BRIDGE_DUPLICATE_WINDOW_S, 120 s)"},
      {{{"FIX_BRIDGE_MAX_AGE_S", "5"}, {"FIX_BRIDGE_DUPLICATE_WINDOW_S", "6"}},
       "FIX_BRIDGE_MAX_AGE_S: 5 s is shorter than the duplicate window"},
      {{{"FIX_BRIDGE_MAX_MSG_SIZE", "1000"}},
       "FIX_BRIDGE_MAX_MSG_SIZE: 1000 bytes is less than the largest record takes (65792 bytes with its headers)"},
      {{{"FIX_BRIDGE_MAX_BYTES", "65791"}}, "FIX_BRIDGE_MAX_BYTES: 65791 bytes is less than the largest record takes"},
      {{{"FIX_BRIDGE_REPLICAS", "0"}}, "FIX_BRIDGE_REPLICAS: a whole number from 1 to 5 is needed, not \"0\""},
      {{{"FIX_BRIDGE_REPLICAS", "7"}}, "FIX_BRIDGE_REPLICAS: a whole number from 1 to 5"},
      // Each stream's own variables, and the two streams apart.
      {{{"FIX_BRIDGE_QUOTE_STREAM", "Q*"}}, "FIX_BRIDGE_QUOTE_STREAM: \"Q*\" is not a stream name"},
      {{{"FIX_BRIDGE_STREAM", "ONE"}, {"FIX_BRIDGE_QUOTE_STREAM", "ONE"}},
       "FIX_BRIDGE_QUOTE_STREAM: \"ONE\" is FIX_BRIDGE_STREAM's name too"},
      {{{"FIX_BRIDGE_STREAM", std::string(250, 'S')}},
       "FIX_BRIDGE_QUOTE_STREAM: unset, it would be \"" + std::string(250, 'S') + "_QUOTES\", longer than"},
      {{{"FIX_BRIDGE_QUOTE_STORAGE", "disk"}}, "FIX_BRIDGE_QUOTE_STORAGE: file or memory, not \"disk\""},
      {{{"FIX_BRIDGE_QUOTE_MAX_BYTES", "1000"}},
       "FIX_BRIDGE_QUOTE_MAX_BYTES: 1000 bytes is less than the largest record takes"},
      {{{"FIX_BRIDGE_QUOTE_MAX_MSG_SIZE", "-1"}}, "FIX_BRIDGE_QUOTE_MAX_MSG_SIZE: a whole number from 0 to"},
      {{{"FIX_BRIDGE_QUOTE_REPLICAS", "6"}}, "FIX_BRIDGE_QUOTE_REPLICAS: a whole number from 1 to 5"},
      {{{"FIX_BRIDGE_QUOTE_MAX_AGE_S", "x"}}, "FIX_BRIDGE_QUOTE_MAX_AGE_S: a whole number from 0 to"},
      // The gateway's own setting that would give records up.
      {{{"FIX_RESET_SEQ", "true"}},
       "FIX_RESET_SEQ: true is refused: a reset of the sequence numbers at Logon gives up the records the LP has not "
       "yet sent again"},
      {{{"FIX_BRIDGE_LIVENESS", "off"}}, "FIX_BRIDGE_LIVENESS: true or false, not \"off\""},
  };
  for (const auto& [vars, error] : cases) {
    auto c = configFrom(vars);
    ASSERT_FALSE(c) << error;
    EXPECT_TRUE(std::string(c.error().message()).starts_with(error)) << c.error().message();
  }
}

TEST(RecordMessages, SubjectsGiveEachTextItsOwnToken) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"XAUUSD", "XAUUSD"},
      {"XAU/USD", "XAU/USD"},
      {"GOLD.x", "GOLD%2Ex"},
      {"a b", "a%20b"},
      {"*", "%2A"},
      {">", "%3E"},
      {"100%", "100%25"},
      {"", "%"},
      {std::string("\xff\001", 2), "%FF%01"},
      {"EUR-USD_1:m", "EUR-USD_1:m"},
  };
  for (const auto& [text, token] : cases) EXPECT_EQ(fixbridge::subjectToken(text), token) << text;
  const std::string longA(500, '.'), longB = std::string(499, '.') + "x";
  const std::string a = fixbridge::subjectToken(longA), b = fixbridge::subjectToken(longB);
  EXPECT_LE(a.size(), fixbridge::kMaxTokenBytes);
  EXPECT_NE(a, b) << "long texts keep tokens of their own";
  EXPECT_EQ(a.substr(0, 6), "%2E%2E");
  EXPECT_NE(a.find("%%"), std::string::npos);

  fix::MarketData md;
  md.SessionID = "YOFX2";
  md.Symbol = "GOLD.x";
  EXPECT_EQ(fixbridge::toMessage("fix", md).subject, "fix.YOFX2.md.GOLD%2Ex");
  EXPECT_EQ(fixbridge::toMessage("a.b", fix::MarketDataReject{.SessionID = "S"}).subject, "a.b.S.md_reject");
  EXPECT_EQ(fixbridge::toMessage("fix", fix::ExecutionReport{}).subject, "fix.exec");
  EXPECT_EQ(fixbridge::toMessage("fix", fix::Position{.SessionID = "S"}).subject, "fix.S.position");
  EXPECT_EQ(fixbridge::toMessage("fix", fix::TradeCapture{.SessionID = "S"}).subject, "fix.S.trade");
  EXPECT_EQ(fixbridge::toMessage("fix", fix::OrderStatus{.SessionID = "S"}).subject, "fix.S.order_status");
  EXPECT_EQ(fixbridge::statusMessage("fix", {}).subject, "fix.status");
}

TEST(RecordMessages, BodiesAreJsonOfTheFields) {
  fix::MarketData md;
  md.SessionID = "YOFX2";
  md.Symbol = std::string("XAU\xffUSD");  // not UTF-8
  md.Bid = 2650.1;
  md.Ask = INFINITY;
  md.BidSize = 250000;
  md.MDReqID = "R1";
  const nlohmann::json j = nlohmann::json::parse(fixbridge::toJSON(md));
  EXPECT_EQ(j["sessionID"], "YOFX2");
  EXPECT_EQ(j["symbol"], "XAU\xef\xbf\xbdUSD") << "bad bytes become U+FFFD";
  EXPECT_EQ(j["bid"], 2650.1);
  EXPECT_TRUE(j["ask"].is_null()) << "no number for an infinite price";
  EXPECT_EQ(j["bidSize"], 250000.0);
  EXPECT_EQ(j["askSize"], 0.0);
  EXPECT_EQ(j["mdReqID"], "R1");
  EXPECT_TRUE(j["timestamp"].is_null()) << "never set";

  // Timestamps read as the status snapshot writes them, within a second and
  // across seconds.
  const fix::TimePoint t0 = std::chrono::sys_days{std::chrono::year{2026} / 3 / 29} + std::chrono::minutes(59) +
                            std::chrono::nanoseconds(999'999'999);
  for (const auto t : {t0, t0 - std::chrono::nanoseconds(5), t0 + std::chrono::nanoseconds(1),
                       t0 + std::chrono::hours(1) + std::chrono::nanoseconds(42)}) {
    md.Timestamp = t;
    EXPECT_EQ(nlohmann::json::parse(fixbridge::toJSON(md))["timestamp"], fix::formatRFC3339Nano(t));
  }

  fix::TradeCapture tc;
  tc.TradeID = "T1";
  tc.TransactTime = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + std::chrono::hours(10);
  tc.TimestampMs = 1234;
  const nlohmann::json t = nlohmann::json::parse(fixbridge::toJSON(tc));
  EXPECT_EQ(t["tradeID"], "T1");
  EXPECT_TRUE(t["transactTime"].get<std::string>().starts_with("2026-12-15T")) << t.dump();
  EXPECT_EQ(t["timestampMs"], 1234);
  EXPECT_EQ(t["transactTimeFromMessage"], false);
  EXPECT_EQ(t.size(), 17u) << "fourteen fields, the message's MsgSeqNum, PossDupFlag and the record's index";

  EXPECT_EQ(nlohmann::json::parse(fixbridge::toJSON(fix::ExecutionReport{.LPOrderID = "E1"}))["lpOrderID"], "E1");
  EXPECT_EQ(nlohmann::json::parse(fixbridge::toJSON(fix::Position{.PosReqID = "P1"}))["posReqID"], "P1");
  EXPECT_EQ(nlohmann::json::parse(fixbridge::toJSON(fix::OrderStatus{.ClOrdID = "C1"}))["clOrdID"], "C1");
}

// A quote's body is written directly when its texts and numbers are plain,
// by the JSON library otherwise: the same JSON either way.
TEST(RecordMessages, QuoteBodiesMatchTheJsonLibrary) {
  auto library = [](const fix::MarketData& r) {
    nlohmann::ordered_json j{{"sessionID", r.SessionID},
                             {"symbol", r.Symbol},
                             {"bid", r.Bid},
                             {"ask", r.Ask},
                             {"bidSize", r.BidSize},
                             {"askSize", r.AskSize},
                             {"mdReqID", r.MDReqID},
                             {"timestamp", nullptr},
                             {"msgSeqNum", r.MsgSeqNum},
                             {"possDupFlag", r.PossDupFlag},
                             {"recordIndex", r.RecordIndex}};
    if (!fix::isZero(r.Timestamp)) j["timestamp"] = fix::formatRFC3339Nano(r.Timestamp);
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  };
  fix::MarketData typical{.Symbol = "XAUUSD",
                          .Bid = 2650.1,
                          .Ask = 2650.4,
                          .BidSize = 250000,
                          .AskSize = 0.5,
                          .MDReqID = "MD_XAUUSD_1",
                          .SessionID = "YOFX2",
                          .MsgSeqNum = 812,
                          .PossDupFlag = true,
                          .RecordIndex = 3};
  typical.Timestamp = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + std::chrono::nanoseconds(12345);
  EXPECT_EQ(fixbridge::toJSON(typical), library(typical)) << "byte for byte";
  for (const double x : {0.0, 1.0, 1e6, 123456789.125, 0.0001, 99999999999999.9, 1.08412, -2650.75}) {
    fix::MarketData q = typical;
    q.Bid = x;
    q.AskSize = x;
    EXPECT_EQ(fixbridge::toJSON(q), library(q)) << x;
  }
  std::vector<fix::MarketData> odd(9, typical);
  odd[0].Symbol = "GOLD\"x";
  odd[1].MDReqID = "a\\b";
  odd[2].Symbol = "\x01\x1f";
  odd[3].Symbol = "XAU\xff\xfeUSD";
  odd[4].Bid = INFINITY;
  odd[5].Ask = 1e300;
  odd[6].BidSize = 5e-324;
  odd[7].Bid = -0.0;
  odd[8].Timestamp = {};
  odd[8].Ask = 0.1 + 0.2;
  for (const fix::MarketData& q : odd) {
    const std::string ours = fixbridge::toJSON(q);
    EXPECT_EQ(nlohmann::json::parse(ours), nlohmann::json::parse(library(q))) << ours;
  }
}

// Every record says where it came from: session, MsgSeqNum, PossDupFlag and
// its index in its message (the execution report's session too), beside the
// fields it had.
TEST(RecordMessages, BodiesSayWhereTheRecordCameFrom) {
  fix::ExecutionReport er{
      .OrderID = "O1", .LPOrderID = "E1", .SessionID = "YOFX2", .MsgSeqNum = 42, .PossDupFlag = true};
  const nlohmann::json e = nlohmann::json::parse(fixbridge::toJSON(er));
  EXPECT_EQ(e["sessionID"], "YOFX2");
  EXPECT_EQ(e["msgSeqNum"], 42);
  EXPECT_EQ(e["possDupFlag"], true);
  EXPECT_EQ(e["recordIndex"], 0);
  EXPECT_EQ(e["orderID"], "O1");
  EXPECT_EQ(e.size(), 23u);
  fix::MarketData md{.Symbol = "XAUUSD", .SessionID = "YOFX2", .MsgSeqNum = 7, .RecordIndex = 1};
  const nlohmann::json q = nlohmann::json::parse(fixbridge::toJSON(md));
  EXPECT_EQ(q["msgSeqNum"], 7);
  EXPECT_EQ(q["possDupFlag"], false);
  EXPECT_EQ(q["recordIndex"], 1);
  EXPECT_EQ(q.size(), 11u);
  for (const std::string& body : {fixbridge::toJSON(fix::MarketDataReject{.MsgSeqNum = 3}),
                                  fixbridge::toJSON(fix::Position{.MsgSeqNum = 3, .RecordIndex = 2}),
                                  fixbridge::toJSON(fix::TradeCapture{.MsgSeqNum = 3, .RecordIndex = 2}),
                                  fixbridge::toJSON(fix::OrderStatus{.MsgSeqNum = 3, .RecordIndex = 2})}) {
    const nlohmann::json j = nlohmann::json::parse(body);
    EXPECT_EQ(j["msgSeqNum"], 3) << body;
    EXPECT_EQ(j["possDupFlag"], false) << body;
    EXPECT_TRUE(j["recordIndex"] == 0 || j["recordIndex"] == 2) << body;
  }
}

// What a back office reconciles a fill with, beside the fields that were
// there before (whose names and meanings stay): the broker's order IDs, the
// order's state and quantities, ExecType as received and TransactTime; a
// trade report's own ID.
TEST(RecordMessages, BodiesCarryWhatABackOfficeReconcilesWith) {
  fix::ExecutionReport er{.OrderID = "O1",
                          .ExecType = "FILLED",
                          .Volume = 5,
                          .Price = 2651.25,
                          .LPOrderID = "E1",
                          .ClOrdID = "C1",
                          .OrigClOrdID = "C0",
                          .OrdStatus = "1",
                          .ExecTypeRaw = "F",
                          .CumQty = 5,
                          .LeavesQty = 15,
                          .AvgPx = 2651.2,
                          .LastPx = 2651.25,
                          .Account = "ACC1"};
  er.TransactTime = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + std::chrono::hours(10);
  const nlohmann::json e = nlohmann::json::parse(fixbridge::toJSON(er));
  EXPECT_EQ(e["execType"], "FILLED") << "the word, as before";
  EXPECT_EQ(e["execTypeRaw"], "F") << "a partial fill and a full fill alike: ordStatus tells them apart";
  EXPECT_EQ(e["ordStatus"], "1");
  EXPECT_EQ(e["clOrdID"], "C1");
  EXPECT_EQ(e["origClOrdID"], "C0");
  EXPECT_EQ(e["cumQty"], 5.0);
  EXPECT_EQ(e["leavesQty"], 15.0);
  EXPECT_EQ(e["avgPx"], 2651.2);
  EXPECT_EQ(e["lastPx"], 2651.25);
  EXPECT_EQ(e["price"], 2651.25);
  EXPECT_EQ(e["volume"], 5.0);
  EXPECT_EQ(e["lpOrderID"], "E1");
  EXPECT_EQ(e["account"], "ACC1");
  EXPECT_EQ(e["transactTime"], fix::formatRFC3339Nano(er.TransactTime));
  EXPECT_TRUE(nlohmann::json::parse(fixbridge::toJSON(fix::ExecutionReport{}))["transactTime"].is_null())
      << "none in the message";

  fix::TradeCapture tc{.TradeID = "T1", .TradeReportID = "TR1", .TransactTimeFromMessage = true};
  const nlohmann::json t = nlohmann::json::parse(fixbridge::toJSON(tc));
  EXPECT_EQ(t["tradeReportID"], "TR1");
  EXPECT_EQ(t["tradeID"], "T1");
  EXPECT_EQ(t["transactTimeFromMessage"], true);
}

// A record's message ID is a function of its message: the same for every
// copy (the records of a copy differ from the original's only in PossDupFlag,
// the instants of handling, a trade's TransactTime when its message had none,
// and AlreadyCommitted: fix/records.h), and different for another message,
// another record of the same message, or different content under the same
// session and number (numbers reset in between).
TEST(RecordMessages, DurableMessageIDs) {
  const fix::TimePoint handled = std::chrono::system_clock::now();
  const fix::TimePoint later = handled + std::chrono::seconds(90);
  const fix::TimePoint transact = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + std::chrono::hours(10);

  struct Case {
    std::string name;
    std::string original, copy;  // the IDs
    bool same;
  };
  auto id = [](const auto& r) { return fixbridge::durableMsgID(r); };
  std::vector<Case> cases;
  {
    fix::ExecutionReport er{.OrderID = "O1", .LPOrderID = "E1", .SessionID = "YOFX2", .MsgSeqNum = 42};
    er.Timestamp = handled;
    er.TransactTime = transact;
    fix::ExecutionReport copy = er;
    copy.PossDupFlag = true;
    copy.Timestamp = later;
    copy.AlreadyCommitted = true;
    cases.push_back({"execution report and its copy", id(er), id(copy), true});
    fix::ExecutionReport other = er;
    other.LPOrderID = "E2";
    cases.push_back({"another execution report under the same number", id(er), id(other), false});
    fix::ExecutionReport otherTime = er;
    otherTime.TransactTime = later;
    cases.push_back({"another TransactTime of the message", id(er), id(otherTime), false});
    fix::ExecutionReport second = er;
    second.RecordIndex = 1;
    cases.push_back({"another record of the same message", id(er), id(second), false});
  }
  {
    // No TransactTime in the message: the handling time stands in, and
    // differs between copies.
    fix::TradeCapture tc{.TradeID = "T1", .SessionID = "GW.1", .MsgSeqNum = 9, .TradeReportID = "TR1"};
    tc.TransactTime = handled;
    tc.TimestampMs = fix::unixMillis(handled);
    fix::TradeCapture copy = tc;
    copy.PossDupFlag = true;
    copy.TransactTime = later;
    copy.TimestampMs = fix::unixMillis(later);
    cases.push_back({"trade without TransactTime and its copy", id(tc), id(copy), true});
    tc.TransactTimeFromMessage = copy.TransactTimeFromMessage = true;
    tc.TransactTime = copy.TransactTime = transact;
    cases.push_back({"trade with TransactTime and its copy", id(tc), id(copy), true});
    fix::TradeCapture otherTime = tc;
    otherTime.TransactTime = later;
    cases.push_back({"a trade's TransactTime read from the message", id(tc), id(otherTime), false});
  }
  {
    fix::Position pos{.Symbol = "XAUUSD", .Volume = 3, .SessionID = "S", .MsgSeqNum = 1};
    pos.Timestamp = handled;
    pos.TimestampMs = fix::unixMillis(handled);
    fix::Position copy = pos;
    copy.PossDupFlag = true;
    copy.Timestamp = later;
    copy.TimestampMs = fix::unixMillis(later);
    copy.AlreadyCommitted = true;
    cases.push_back({"position and its copy", id(pos), id(copy), true});
    fix::OrderStatus os{.OrderID = "O1", .SessionID = "S", .MsgSeqNum = 1};
    fix::OrderStatus osCopy = os;
    osCopy.PossDupFlag = true;
    osCopy.Timestamp = later;
    cases.push_back({"order status and its copy", id(os), id(osCopy), true});
  }
  for (const Case& c : cases) {
    if (c.same) {
      EXPECT_EQ(c.original, c.copy) << c.name;
    } else {
      EXPECT_NE(c.original, c.copy) << c.name;
    }
  }

  const fix::ExecutionReport er{.LPOrderID = "E1", .SessionID = "YOFX2", .MsgSeqNum = 42};
  EXPECT_TRUE(id(er).starts_with("YOFX2.42.exec.0.")) << id(er);
  EXPECT_EQ(id(er).size(), std::string("YOFX2.42.exec.0.").size() + 16);
  const fix::TradeCapture tc{.TradeID = "T1", .SessionID = "GW.1", .MsgSeqNum = 9};
  const std::string tid = id(tc);
  EXPECT_TRUE(tid.starts_with("GW%2E1.9.trade.0.")) << tid;
  EXPECT_TRUE(id(fix::Position{.SessionID = "S", .MsgSeqNum = 1}).starts_with("S.1.position.0."));
  EXPECT_TRUE(
      id(fix::OrderStatus{.SessionID = "S", .MsgSeqNum = 1, .RecordIndex = 2}).starts_with("S.1.order_status.2."));

  const auto origin = fixbridge::parseDurableMsgID(tid);
  ASSERT_TRUE(origin);
  EXPECT_EQ(origin->sessionToken, "GW%2E1");
  EXPECT_EQ(origin->msgSeqNum, 9);
  for (const std::string bad : {"", "0123456789abcdef-17", "S", "S.x.exec.0.h", "S..exec"}) {
    EXPECT_FALSE(fixbridge::parseDurableMsgID(bad)) << bad;
  }
}

// A record with huge texts (the gateway takes messages of up to 1 MiB) is
// published with its texts cut and "truncated":true, within the bound the
// bridge checks the server and stream against at start.
TEST(RecordMessages, OversizedRecordsAreCutToTheBound) {
  fix::ExecutionReport er{.OrderID = "O1", .Text = std::string(1 << 20, '\x02'), .SessionID = "S", .MsgSeqNum = 1};
  er.Symbol = std::string(300'000, '\xff');
  const fixbridge::OutboundMessage m = fixbridge::toMessage("fix", er);
  EXPECT_LE(m.body.size(), fixbridge::kMaxRecordBytes);
  const nlohmann::json j = nlohmann::json::parse(m.body);
  EXPECT_EQ(j["truncated"], true);
  EXPECT_EQ(j["orderID"], "O1");
  EXPECT_EQ(j["text"].get<std::string>().size(), fixbridge::kMaxTextBytes);
  EXPECT_EQ(j["msgSeqNum"], 1);
  const nlohmann::json small = nlohmann::json::parse(fixbridge::toMessage("fix", fix::ExecutionReport{}).body);
  EXPECT_FALSE(small.contains("truncated"));
}

TEST(PublisherHelpers, ParsesPublishAcknowledgements) {
  struct Case {
    std::string body;
    bool ok;
    uint64_t seq;
    bool duplicate;
    int errCode;
  };
  const std::vector<Case> cases = {
      {R"({"stream":"FIX","seq":123})", true, 123, false, 0},
      {R"({"stream":"FIX", "seq":7, "duplicate": true})", true, 7, true, 0},
      {R"({"stream":"FIX","seq":7,"duplicate":true})", true, 7, true, 0},
      {"{\"stream\" : \"FIX\" ,\n \"seq\" : 9 , \"duplicate\" :\tfalse }", true, 9, false, 0},
      {R"({"stream":"FIX","domain":"d","seq":18446744073709551615})", true, 18446744073709551615ULL, false, 0},
      {R"({"error":{"code":400,"err_code":10071,"description":"wrong last sequence: 5"}})", false, 0, false, 10071},
      {R"({"error" : {"code":503, "description":"maximum messages exceeded", "err_code": 10077}})", false, 0, false,
       10077},
      {R"({"stream":"FIX"})", false, 0, false, 0},
      {"", false, 0, false, 0},
      {"nonsense", false, 0, false, 0},
  };
  for (const Case& c : cases) {
    const fixbridge::PubAck a = fixbridge::parsePubAck(c.body);
    EXPECT_EQ(a.ok, c.ok) << c.body;
    EXPECT_EQ(a.seq, c.seq) << c.body;
    EXPECT_EQ(a.duplicate, c.duplicate) << c.body;
    EXPECT_EQ(a.errCode, c.errCode) << c.body;
    EXPECT_EQ(a.error.empty(), c.ok) << c.body;
  }
  EXPECT_EQ(
      fixbridge::parsePubAck(R"({"error":{"code":503,"err_code":10077,"description":"maximum messages exceeded"}})")
          .error,
      "maximum messages exceeded");
}

TEST(PublisherHelpers, RedactsCredentialsAndMatchesStreamSubjects) {
  EXPECT_EQ(fixbridge::redactURL("nats://127.0.0.1:4222"), "nats://127.0.0.1:4222");
  EXPECT_EQ(fixbridge::redactURL("nats://bridge:s3cret@nats1:4222,tls://tok@nats2:4222"),
            "nats://***@nats1:4222,tls://***@nats2:4222");

  struct Case {
    std::string filter, pattern;
    bool covers, overlap;
  };
  const std::vector<Case> cases = {
      {"fix.>", "fix.>", true, true},
      {">", "fix.>", true, true},
      {"*.>", "fix.>", true, true},
      {"fix.*", "fix.>", false, true},
      {"fix", "fix.>", false, false},
      {"fix.md.>", "fix.>", false, true},
      {"lp.gw1.>", "lp.gw1.>", true, true},
      {"lp.>", "lp.gw1.>", true, true},
      {"lp.*", "lp.gw1.>", false, false},
      {"other.>", "fix.>", false, false},
      {"fix.>", "fix.*.md.*", true, true},
      {"fix.*.md.*", "fix.YOFX2.md.XAUUSD", true, true},
      {"fix.*.md.*", "fix.*.md.>", false, true},
      {"fix.*.md.*", "fix.YOFX2.md", false, false},
      {"fix.exec", "fix.*.md.*", false, false},
      {"fix.*.position", "fix.*.md_reject", false, false},
      {"fix.*.*", "fix.*.trade", true, true},
      {"fix.*.trade", "fix.*.*", false, true},
      {"fix.status", "fix.exec", false, false},
      {"fix.exec", "fix.exec", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fixbridge::filterCovers(c.filter, c.pattern), c.covers) << c.filter << " / " << c.pattern;
    EXPECT_EQ(fixbridge::filtersOverlap(c.filter, c.pattern), c.overlap) << c.filter << " / " << c.pattern;
    EXPECT_EQ(fixbridge::filtersOverlap(c.pattern, c.filter), c.overlap) << c.pattern << " / " << c.filter;
  }
}

// A stream that must keep every record is refused for each limit that could
// remove one before a consumer has read it, and the refusal names it; limits
// that refuse new messages instead remove nothing, and an age limit stands
// when the operator gave it (or a shorter one) in the setting.
TEST(PublisherHelpers, LimitsThatCouldRemoveARecord) {
  struct Case {
    std::string name;
    std::function<void(jsStreamConfig&)> shape;
    int64_t acceptedMaxAge;
    std::string refusal;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"no limits", [](jsStreamConfig&) {}, 0, ""},
      {"message count, discard new",
       [](jsStreamConfig& c) {
         c.MaxMsgs = 10;
         c.Discard = js_DiscardNew;
       },
       0, ""},
      {"bytes, discard new",
       [](jsStreamConfig& c) {
         c.MaxBytes = 1 << 20;
         c.Discard = js_DiscardNew;
       },
       0, ""},
      {"per subject, discard new per subject",
       [](jsStreamConfig& c) {
         c.MaxMsgsPerSubject = 5;
         c.Discard = js_DiscardNew;
         c.DiscardNewPerSubject = true;
       },
       0, ""},
      {"age limit accepted", [](jsStreamConfig& c) { c.MaxAge = 86'400'000'000'000; }, 86'400, ""},
      {"age limit longer than accepted", [](jsStreamConfig& c) { c.MaxAge = 172'800'000'000'000; }, 86'400, ""},
      {"discard old without limits", [](jsStreamConfig& c) { c.Discard = js_DiscardOld; }, 0, ""},
      {"message count, discard old",
       [](jsStreamConfig& c) {
         c.MaxMsgs = 10;
         c.Discard = js_DiscardOld;
       },
       0, "it keeps at most 10 messages and removes the oldest (max_msgs with discard old)"},
      {"bytes, discard old",
       [](jsStreamConfig& c) {
         c.MaxBytes = 1 << 20;
         c.Discard = js_DiscardOld;
       },
       0, "it keeps at most 1048576 bytes and removes the oldest messages (max_bytes with discard old)"},
      {"per subject",
       [](jsStreamConfig& c) {
         c.MaxMsgsPerSubject = 5;
         c.Discard = js_DiscardNew;
       },
       0, "it keeps at most 5 messages per subject and removes the oldest (max_msgs_per_subject)"},
      {"age limit not accepted", [](jsStreamConfig& c) { c.MaxAge = 3'600'000'000'000; }, 0,
       "it removes messages older than 3600 s (max_age), and FIX_BRIDGE_MAX_AGE_S accepts no age limit"},
      {"age limit shorter than accepted", [](jsStreamConfig& c) { c.MaxAge = 3'600'000'000'000; }, 86'400,
       "it removes messages older than 3600 s (max_age), and FIX_BRIDGE_MAX_AGE_S accepts 86400 s at the least"},
      {"interest retention", [](jsStreamConfig& c) { c.Retention = js_InterestPolicy; }, 0,
       "its retention is interest (retention)"},
      {"work queue retention", [](jsStreamConfig& c) { c.Retention = js_WorkQueuePolicy; }, 0,
       "its retention is work queue (retention)"},
  };
  for (const Case& c : cases) {
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    c.shape(config);
    const std::optional<std::string> removes =
        fixbridge::removalLimit(config, c.acceptedMaxAge, "FIX_BRIDGE_MAX_AGE_S");
    if (c.refusal.empty()) {
      EXPECT_FALSE(removes) << c.name << ": " << *removes;
    } else {
      ASSERT_TRUE(removes) << c.name;
      EXPECT_TRUE(removes->starts_with(c.refusal)) << c.name << ": " << *removes;
    }
  }
}

}  // namespace
