// The bridge's pure parts: its settings from the environment, subjects and
// JSON bodies of records, and the small helpers of the publisher.
#include <gtest/gtest.h>

#include <cmath>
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
  EXPECT_EQ(d->stream, "FIX");
  EXPECT_EQ(d->subjectPrefix, "fix");
  EXPECT_TRUE(d->fileStorage);
  EXPECT_EQ(d->maxPending, 10'000u);
  EXPECT_TRUE(d->liveness) << "the bridge finds a silent LP out by default";

  auto c = configFrom({{"FIX_BRIDGE_SESSIONS", " YOFX1 , YOFX2 "},
                       {"FIX_BRIDGE_SYMBOLS", "XAUUSD, YOFX2:XAGUSD,XAU:USD,YOFX2:XAUUSD,,"},
                       {"FIX_BRIDGE_STREAM", "QUOTES"},
                       {"FIX_BRIDGE_SUBJECT_PREFIX", "lp.gw1"},
                       {"FIX_BRIDGE_STORAGE", "memory"},
                       {"FIX_BRIDGE_MAX_PENDING", "+500"},
                       {"FIX_BRIDGE_ACK_TIMEOUT_MS", "250"},
                       {"FIX_BRIDGE_STOP_TIMEOUT_MS", "0"},
                       {"FIX_BRIDGE_LIVENESS", "false"},
                       {"FIX_BRIDGE_MAX_AGE_S", ""}});
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_EQ(c->sessions.size(), 2u);
  EXPECT_EQ(c->sessions[0].symbols, (std::vector<std::string>{"XAUUSD", "XAU:USD"}));
  EXPECT_EQ(c->sessions[1].symbols, (std::vector<std::string>{"XAUUSD", "XAGUSD", "XAU:USD"}));
  EXPECT_EQ(c->stream, "QUOTES");
  EXPECT_EQ(c->subjectPrefix, "lp.gw1");
  EXPECT_FALSE(c->fileStorage);
  EXPECT_EQ(c->maxPending, 500u);
  EXPECT_EQ(c->ackTimeout.count(), 250);
  EXPECT_EQ(c->stopTimeout.count(), 0);
  EXPECT_FALSE(c->liveness);
  EXPECT_EQ(c->maxAgeSeconds, 86'400) << "empty counts as unset";
  EXPECT_EQ(c->replicas, 1);
  EXPECT_EQ(c->maxMsgSize, 0);

  auto r = configFrom({{"FIX_BRIDGE_REPLICAS", "3"},
                       {"FIX_BRIDGE_MAX_MSG_SIZE", "65792"},
                       {"FIX_BRIDGE_MAX_AGE_S", "0"},
                       {"FIX_BRIDGE_DUPLICATE_WINDOW_S", "600"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->replicas, 3);
  EXPECT_EQ(r->maxMsgSize, 65'792);
  EXPECT_EQ(r->maxAgeSeconds, 0) << "no age limit: any duplicate window";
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
  EXPECT_EQ(t.size(), 14u) << "twelve fields, the message's MsgSeqNum and PossDupFlag";

  EXPECT_EQ(nlohmann::json::parse(fixbridge::toJSON(fix::ExecutionReport{.LPOrderID = "E1"}))["lpOrderID"], "E1");
  EXPECT_EQ(nlohmann::json::parse(fixbridge::toJSON(fix::Position{.PosReqID = "P1"}))["posReqID"], "P1");
  EXPECT_EQ(nlohmann::json::parse(fixbridge::toJSON(fix::OrderStatus{.ClOrdID = "C1"}))["clOrdID"], "C1");
}

// A quote's body is written directly when its texts and numbers are plain,
// by the JSON library otherwise: the same JSON either way.
TEST(RecordMessages, QuoteBodiesMatchTheJsonLibrary) {
  auto library = [](const fix::MarketData& r) {
    nlohmann::ordered_json j{
        {"sessionID", r.SessionID}, {"symbol", r.Symbol},          {"bid", r.Bid},         {"ask", r.Ask},
        {"bidSize", r.BidSize},     {"askSize", r.AskSize},        {"mdReqID", r.MDReqID}, {"timestamp", nullptr},
        {"msgSeqNum", r.MsgSeqNum}, {"possDupFlag", r.PossDupFlag}};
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
                          .PossDupFlag = true};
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

// Every record says where it came from: session, MsgSeqNum and PossDupFlag
// (the execution report's session too), beside the fields it had.
TEST(RecordMessages, BodiesSayWhereTheRecordCameFrom) {
  fix::ExecutionReport er{
      .OrderID = "O1", .LPOrderID = "E1", .SessionID = "YOFX2", .MsgSeqNum = 42, .PossDupFlag = true};
  const nlohmann::json e = nlohmann::json::parse(fixbridge::toJSON(er));
  EXPECT_EQ(e["sessionID"], "YOFX2");
  EXPECT_EQ(e["msgSeqNum"], 42);
  EXPECT_EQ(e["possDupFlag"], true);
  EXPECT_EQ(e["orderID"], "O1");
  EXPECT_EQ(e.size(), 12u);
  fix::MarketData md{.Symbol = "XAUUSD", .SessionID = "YOFX2", .MsgSeqNum = 7};
  const nlohmann::json q = nlohmann::json::parse(fixbridge::toJSON(md));
  EXPECT_EQ(q["msgSeqNum"], 7);
  EXPECT_EQ(q["possDupFlag"], false);
  EXPECT_EQ(q.size(), 10u);
  for (const std::string& body :
       {fixbridge::toJSON(fix::MarketDataReject{.MsgSeqNum = 3}), fixbridge::toJSON(fix::Position{.MsgSeqNum = 3}),
        fixbridge::toJSON(fix::TradeCapture{.MsgSeqNum = 3}), fixbridge::toJSON(fix::OrderStatus{.MsgSeqNum = 3})}) {
    const nlohmann::json j = nlohmann::json::parse(body);
    EXPECT_EQ(j["msgSeqNum"], 3) << body;
    EXPECT_EQ(j["possDupFlag"], false) << body;
  }
}

// A record's message ID is the same when its message comes again (PossDupFlag
// set, a new arrival time) and differs for another message, another entry of
// the same message, or different content under the same session and number
// (numbers reset in between).
TEST(RecordMessages, DurableMessageIDs) {
  fix::ExecutionReport er{.OrderID = "O1", .LPOrderID = "E1", .SessionID = "YOFX2", .MsgSeqNum = 42};
  er.Timestamp = std::chrono::system_clock::now();
  const std::string id = fixbridge::durableMsgID(er, 0);
  EXPECT_TRUE(id.starts_with("YOFX2.42.exec.0.")) << id;
  EXPECT_EQ(id.size(), std::string("YOFX2.42.exec.0.").size() + 16);

  fix::ExecutionReport again = er;
  again.PossDupFlag = true;
  again.Timestamp += std::chrono::seconds(90);
  EXPECT_EQ(fixbridge::durableMsgID(again, 0), id);
  EXPECT_NE(fixbridge::durableMsgID(er, 1), id);
  fix::ExecutionReport reset = er;
  reset.LPOrderID = "E2";
  EXPECT_NE(fixbridge::durableMsgID(reset, 0), id);

  fix::TradeCapture tc{.TradeID = "T1", .SessionID = "GW.1", .MsgSeqNum = 9, .TimestampMs = 5};
  const std::string tid = fixbridge::durableMsgID(tc, 0);
  EXPECT_TRUE(tid.starts_with("GW%2E1.9.trade.0.")) << tid;
  tc.TimestampMs = 6;
  EXPECT_EQ(fixbridge::durableMsgID(tc, 0), tid);
  EXPECT_TRUE(
      fixbridge::durableMsgID(fix::Position{.SessionID = "S", .MsgSeqNum = 1}, 0).starts_with("S.1.position.0."));
  EXPECT_TRUE(fixbridge::durableMsgID(fix::OrderStatus{.SessionID = "S", .MsgSeqNum = 1}, 2)
                  .starts_with("S.1.order_status.2."));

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
    std::string filter, prefix;
    bool covers;
  };
  const std::vector<Case> cases = {
      {"fix.>", "fix", true},    {">", "fix", true},         {"*.>", "fix", true},         {"fix.*", "fix", false},
      {"fix", "fix", false},     {"fix.md.>", "fix", false}, {"lp.gw1.>", "lp.gw1", true}, {"lp.>", "lp.gw1", true},
      {"lp.*", "lp.gw1", false}, {"other.>", "fix", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fixbridge::filterCoversPrefix(c.filter, c.prefix), c.covers) << c.filter << " / " << c.prefix;
  }
}

}  // namespace
