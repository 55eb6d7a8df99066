// fix_bridge as a process, against a real nats-server with JetStream and the
// LP simulator (or the scripted acceptor, for the record kinds the simulator
// does not send): what reaches the stream, across a NATS restart and a stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fix/codec/codec.h"
#include "fix/testing/fix_acceptor.h"
#include "nats_fixture.h"
#include "operator_support.h"
#include "programs.h"

namespace {

using namespace std::chrono_literals;
using e2e::countLines;
using e2e::eventually;
using e2e::NatsServer;
using e2e::Simulator;
using e2e::StoredMessage;
using e2e::StreamAdmin;
using e2e::StreamReader;
using e2e::TempDir;
using Json = nlohmann::json;

const std::string kNatsServer = NATS_SERVER_BIN;
const std::string kBridge = BRIDGE_BIN;
const std::string kSimulator = SIMULATOR_BIN;
// The bridge's two streams: the records that must not be lost, the quotes
// (with rejects and status snapshots).
const std::string kStream = "FIX";
const std::string kQuoteStream = "FIX_QUOTES";

// fix_bridge for session YOFX2 at 127.0.0.1:lpPort, without a proxy, its
// log in <dir>/bridge.log.
class BridgeProcess {
 public:
  BridgeProcess(const TempDir& dir, const std::string& natsURL, int lpPort, std::vector<std::string> extraEnv = {},
                const std::string& name = "bridge")
      : logPath_(dir.file(name + ".log")) {
    std::vector<std::string> env = e2e::baseEnv();
    env.push_back("FIX_STORE_DIR=" + dir.file("store"));
    env.push_back("YOFX_HOST=127.0.0.1");
    env.push_back(fmt::format("YOFX_PORT={}", lpPort));
    env.push_back("YOFX_USE_PROXY=false");
    env.push_back("FIX_BRIDGE_NATS_URL=" + natsURL);
    env.push_back("FIX_BRIDGE_SESSIONS=YOFX2");
    env.push_back("FIX_BRIDGE_ACK_TIMEOUT_MS=2000");
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    child_ = std::make_unique<e2e::Child>(std::vector<std::string>{kBridge}, env, dir.file(name + ".out"), logPath_);
  }
  std::string log() const { return e2e::readFile(logPath_); }
  bool waitLog(std::string_view needle, std::chrono::milliseconds timeout = 20s) const {
    return eventually([&] { return log().find(needle) != std::string::npos; }, timeout);
  }
  e2e::Child& process() { return *child_; }
  std::optional<int> stop(std::chrono::milliseconds timeout = 30s) {
    child_->signal(SIGTERM);
    return child_->wait(timeout);
  }

 private:
  std::string logPath_;
  std::unique_ptr<e2e::Child> child_;
};

// One quote as the bridge publishes it.
struct Quote {
  std::string symbol, mdReqID;
  double bid = 0, ask = 0, bidSize = 0, askSize = 0;
  bool operator==(const Quote&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Quote& q) {
  return os << fmt::format("{} {}/{} {}/{} [{}]", q.symbol, q.bid, q.ask, q.bidSize, q.askSize, q.mdReqID);
}

// The fields of a message as the simulator's verbose log prints it (fields
// separated by "|").
std::vector<std::pair<std::string, std::string>> fieldsOf(std::string_view printable) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in{std::string(printable)};
  std::string f;
  while (std::getline(in, f, '|')) {
    const size_t eq = f.find('=');
    if (eq != std::string::npos) out.emplace_back(f.substr(0, eq), f.substr(eq + 1));
  }
  return out;
}

// The quotes the simulator sent, by the subject the bridge gives them: a
// snapshot (W) is one quote with both sides and its MDReqID, each entry of an
// incremental refresh (X) one quote of one side without MDReqID.
std::map<std::string, std::vector<Quote>> quotesSent(const std::string& simLog) {
  std::map<std::string, std::vector<Quote>> out;
  std::istringstream in(simLog);
  std::string line;
  while (std::getline(in, line)) {
    const size_t arrow = line.find(" -> 8=FIX");
    if (arrow == std::string::npos) continue;
    const auto fields = fieldsOf(std::string_view(line).substr(arrow + 4));
    std::string type;
    for (const auto& [tag, value] : fields) {
      if (tag == "35") type = value;
    }
    if (type == "W") {
      Quote q;
      std::string side;
      for (const auto& [tag, value] : fields) {
        if (tag == "55") q.symbol = value;
        if (tag == "262") q.mdReqID = value;
        if (tag == "269") side = value;
        if (tag == "270") (side == "0" ? q.bid : q.ask) = std::strtod(value.c_str(), nullptr);
        if (tag == "271") (side == "0" ? q.bidSize : q.askSize) = std::strtod(value.c_str(), nullptr);
      }
      out["fix.YOFX2.md." + q.symbol].push_back(q);
    } else if (type == "X") {
      std::string side, symbol;
      double price = 0;
      for (const auto& [tag, value] : fields) {
        if (tag == "269") side = value;
        if (tag == "55") symbol = value;
        if (tag == "270") price = std::strtod(value.c_str(), nullptr);
        if (tag == "271") {
          Quote q;
          q.symbol = symbol;
          const double size = std::strtod(value.c_str(), nullptr);
          if (side == "0") {
            q.bid = price;
            q.bidSize = size;
          } else {
            q.ask = price;
            q.askSize = size;
          }
          out["fix.YOFX2.md." + symbol].push_back(q);
        }
      }
    }
  }
  return out;
}

Quote quoteOf(const Json& j) {
  return Quote{j["symbol"], j["mdReqID"], j["bid"], j["ask"], j["bidSize"], j["askSize"]};
}

// Quotes in the stream by subject, in stream order.
std::map<std::string, std::vector<Quote>> quotesStored(const std::vector<StoredMessage>& all) {
  std::map<std::string, std::vector<Quote>> out;
  for (const StoredMessage& m : all) {
    if (m.subject.starts_with("fix.YOFX2.md.")) out[m.subject].push_back(quoteOf(Json::parse(m.body)));
  }
  return out;
}

// `stored` is `sent`: the same quotes in the same order.
void expectSameQuotes(const std::string& subject, const std::vector<Quote>& stored, const std::vector<Quote>& sent) {
  EXPECT_EQ(stored.size(), sent.size()) << subject;
  for (size_t i = 0; i < std::min(stored.size(), sent.size()); ++i) {
    ASSERT_EQ(stored[i], sent[i]) << subject << ": first difference at quote " << i;
  }
}

size_t quoteCount(const std::map<std::string, std::vector<Quote>>& q) {
  size_t n = 0;
  for (const auto& [subject, v] : q) n += v.size();
  return n;
}

// The stream's sequence runs 1..last without a hole; no message ID (the
// durable records') is there twice.
void expectWholeAndUnique(const std::vector<StoredMessage>& all) {
  std::set<std::string> ids;
  for (size_t i = 0; i < all.size(); ++i) {
    ASSERT_EQ(all[i].seq, i + 1);
    ASSERT_FALSE(all[i].subject.empty()) << "sequence " << all[i].seq << " cannot be read";
    if (!all[i].msgId.empty()) {
      EXPECT_TRUE(ids.insert(all[i].msgId).second) << "repeated " << all[i].msgId;
    }
  }
}

// The quote stream's messages under a subject prefix, counted as they come:
// each call reads only what the stream got since the last one.
class SubjectCount {
 public:
  SubjectCount(StreamReader& reader, std::string prefix) : reader_(reader), prefix_(std::move(prefix)) {}
  size_t operator()() {
    for (const StoredMessage& m : reader_.read(kQuoteStream, next_)) {
      if (m.subject.empty()) break;  // not readable yet: again next time
      next_ = m.seq + 1;
      n_ += m.subject.starts_with(prefix_) ? 1 : 0;
    }
    return n_;
  }

 private:
  StreamReader& reader_;
  const std::string prefix_;
  uint64_t next_ = 1;
  size_t n_ = 0;
};

// Two quoted symbols streaming until the simulator stops (it logs the gateway
// out after its last quote); every quote it sent is in the stream once, in
// order, under its symbol's subject; the rejected symbol's reject and the
// status snapshots have their subjects.
TEST(BridgeE2E, QuotesArriveOnceInOrderPerSubject) {
  TempDir dir;
  NatsServer nats(kNatsServer, dir.path());
  Simulator sim(kSimulator, dir.path(), {"--rate", "100", "--verbose"});
  BridgeProcess bridge(dir, nats.url(), sim.port(), {"FIX_BRIDGE_SYMBOLS=XAUUSD,GOLD,XAU/USD"});
  StreamReader reader(nats.url());
  ASSERT_TRUE(reader.waitForCount(kQuoteStream, 300, 30s)) << bridge.log();
  ASSERT_EQ(sim.stop(), 0);

  const auto sent = quotesSent(sim.log());
  ASSERT_EQ(sent.size(), 2u) << "XAUUSD and GOLD";
  SubjectCount quotes(reader, "fix.YOFX2.md.");
  ASSERT_TRUE(eventually([&] { return quotes() >= quoteCount(sent); }, 30s));
  const std::vector<StoredMessage> all = reader.read(kQuoteStream);
  expectWholeAndUnique(all);
  const auto stored = quotesStored(all);
  for (const auto& [subject, quotes] : sent) {
    ASSERT_TRUE(stored.contains(subject)) << subject;
    expectSameQuotes(subject, stored.at(subject), quotes);
  }
  EXPECT_EQ(stored.size(), sent.size());

  size_t rejects = 0, loggedIn = 0;
  for (const StoredMessage& m : all) {
    const Json j = Json::parse(m.body);
    if (m.subject == "fix.YOFX2.md_reject") {
      ++rejects;
      EXPECT_EQ(j["text"], "Unknown symbol");
      EXPECT_EQ(j["reason"], "0");
      EXPECT_TRUE(j["mdReqID"].get<std::string>().starts_with("MD_XAU/USD_")) << j;
    } else if (m.subject == "fix.status") {
      EXPECT_EQ(j.size(), 4u) << "every session of the gateway";
      loggedIn += j["YOFX2"]["status"] == "LOGGED_IN" ? 1 : 0;
    }
  }
  EXPECT_EQ(rejects, 1u);
  EXPECT_GE(loggedIn, 1u);
  EXPECT_EQ(bridge.stop(), 0) << bridge.log();
}

// The record kinds the simulator does not send, from the scripted acceptor:
// each reaches its subject with its fields; a symbol with a dot and a byte
// that is not UTF-8 keeps a subject of its own.
TEST(BridgeE2E, EveryKindReachesItsSubject) {
  TempDir dir;
  NatsServer nats(kNatsServer, dir.path());
  fix::testing::FixAcceptor acceptor;
  BridgeProcess bridge(dir, nats.url(), acceptor.port(), {"FIX_BRIDGE_SYMBOLS=XAUUSD"});
  std::shared_ptr<fix::testing::FixPeer> peer = acceptor.waitForPeer(20s);
  ASSERT_TRUE(peer) << bridge.log();
  const std::optional<std::string> request = peer->receiveType("V", 20s);
  ASSERT_TRUE(request) << "subscribed after the Logon";
  EXPECT_EQ(e2e::field(*request, "55"), "XAUUSD");
  const std::string mdReqID = e2e::field(*request, "262");

  ASSERT_TRUE(peer->send("W", fmt::format("262={}\00155=XAUUSD\001268=2\001269=0\001270=2650.5\001"
                                          "271=100\001269=1\001270=2650.9\001271=200\001",
                                          mdReqID)));
  ASSERT_TRUE(peer->send("W", "262=R2\00155=GOLD.x\xff\001268=1\001269=0\001270=1\001271=1\001"));
  ASSERT_TRUE(peer->send("Y", "262=R9\001281=3\00158=Not entitled\001"));
  ASSERT_TRUE(peer->send("8",
                         "37=O1\00117=E1\001150=2\00155=XAUUSD\00154=1\00132=5\001"
                         "31=2651.25\00158=filled\001"));
  ASSERT_TRUE(peer->send("AP", "710=P1\0011=ACC1\00155=XAUUSD\001704=3\001730=2600.5\001"));
  ASSERT_TRUE(peer->send("AE",
                         "17=T1\00137=O1\00111=C1\00155=XAUUSD\00154=2\00132=2\001"
                         "31=2652\0011=ACC1\00175=20261215\00160=20261215-10:11:12.123\001"));

  StreamReader reader(nats.url());
  std::map<std::string, Json> last;  // subject -> its last body
  ASSERT_TRUE(eventually(
      [&] {
        for (const std::string& stream : {kStream, kQuoteStream}) {
          for (const StoredMessage& m : reader.read(stream)) last[m.subject] = Json::parse(m.body);
        }
        return last.size() >= 7;
      },
      30s))
      << bridge.log();

  const Json& md = last["fix.YOFX2.md.XAUUSD"];
  EXPECT_EQ(md["bid"], 2650.5);
  EXPECT_EQ(md["ask"], 2650.9);
  EXPECT_EQ(md["bidSize"], 100.0);
  EXPECT_EQ(md["askSize"], 200.0);
  EXPECT_EQ(md["mdReqID"], mdReqID);
  EXPECT_EQ(md["sessionID"], "YOFX2");
  EXPECT_TRUE(md["timestamp"].is_string());
  EXPECT_EQ(last["fix.YOFX2.md.GOLD%2Ex%FF"]["symbol"], "GOLD.x\xef\xbf\xbd");
  const Json& rej = last["fix.YOFX2.md_reject"];
  EXPECT_EQ(rej["mdReqID"], "R9");
  EXPECT_EQ(rej["reason"], "3");
  EXPECT_EQ(rej["text"], "Not entitled");
  const Json& er = last["fix.exec"];
  EXPECT_EQ(er["orderID"], "O1");
  EXPECT_EQ(er["execType"], "FILLED");
  EXPECT_EQ(er["lpOrderID"], "E1");
  EXPECT_EQ(er["volume"], 5.0);
  EXPECT_EQ(er["price"], 2651.25);
  EXPECT_EQ(er["text"], "filled");
  const Json& pos = last["fix.YOFX2.position"];
  EXPECT_EQ(pos["side"], "BUY");
  EXPECT_EQ(pos["volume"], 3.0);
  EXPECT_EQ(pos["entryPrice"], 2600.5);
  EXPECT_EQ(pos["posReqID"], "P1");
  EXPECT_EQ(pos["account"], "ACC1");
  const Json& tc = last["fix.YOFX2.trade"];
  EXPECT_EQ(tc["tradeID"], "T1");
  EXPECT_EQ(tc["side"], "SELL");
  EXPECT_EQ(tc["clOrdID"], "C1");
  EXPECT_EQ(tc["tradeDate"], "20261215");
  EXPECT_TRUE(tc["transactTime"].get<std::string>().starts_with("2026-12-15T")) << tc;
  EXPECT_EQ(last["fix.status"]["YOFX2"]["status"], "LOGGED_IN");
  EXPECT_EQ(bridge.stop(), 0) << bridge.log();
}

// nats-server killed (SIGKILL) while quotes stream, and started again on the
// same store: the stream's sequence has no hole and holds every quote the
// simulator sent once, in order.
TEST(BridgeE2E, NatsRestartLosesNothing) {
  TempDir dir;
  NatsServer nats(kNatsServer, dir.path());
  Simulator sim(kSimulator, dir.path(), {"--rate", "200", "--verbose"});
  BridgeProcess bridge(dir, nats.url(), sim.port(), {"FIX_BRIDGE_SYMBOLS=XAUUSD,GOLD"});
  {
    StreamReader reader(nats.url());
    ASSERT_TRUE(reader.waitForCount(kQuoteStream, 200, 30s)) << bridge.log();
  }
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(fmt::format("restart {}", round));
    nats.kill();
    ASSERT_TRUE(
        eventually([&] { return countLines(bridge.log(), "Lost the connection to NATS") >= size_t(round); }, 20s))
        << bridge.log();
    nats.restart();
    ASSERT_TRUE(eventually([&] { return countLines(bridge.log(), "answers at sequence") >= size_t(round); }, 30s))
        << bridge.log();
  }
  StreamReader reader(nats.url());
  const uint64_t before = reader.state(kQuoteStream)->msgs;
  ASSERT_TRUE(reader.waitForCount(kQuoteStream, before + 100, 30s)) << "quotes flow on after the restarts";
  ASSERT_EQ(sim.stop(), 0);

  const auto sent = quotesSent(sim.log());
  SubjectCount quotes(reader, "fix.YOFX2.md.");
  ASSERT_TRUE(eventually([&] { return quotes() >= quoteCount(sent); }, 30s)) << bridge.log();
  const std::vector<StoredMessage> all = reader.read(kQuoteStream);
  expectWholeAndUnique(all);
  const auto stored = quotesStored(all);
  for (const auto& [subject, quotes] : sent) {
    ASSERT_TRUE(stored.contains(subject)) << subject;
    expectSameQuotes(subject, stored.at(subject), quotes);
  }
  EXPECT_EQ(bridge.stop(), 0) << bridge.log();
  EXPECT_NE(bridge.log().find(" 0 unacknowledged"), std::string::npos) << bridge.log();
}

// SIGTERM in the middle of a burst of quotes: the acceptor sees the Logout,
// the bridge exits 0 having published every quote the gateway took in.
TEST(BridgeE2E, SigtermLogsOutAndLeavesNothingUnacknowledged) {
  TempDir dir;
  NatsServer nats(kNatsServer, dir.path());
  fix::testing::FixAcceptor acceptor;
  BridgeProcess bridge(dir, nats.url(), acceptor.port());
  std::shared_ptr<fix::testing::FixPeer> peer = acceptor.waitForPeer(20s);
  ASSERT_TRUE(peer) << bridge.log();
  ASSERT_TRUE(bridge.waitLog("Session YOFX2 is LOGGED_IN"));

  std::string burst;
  for (int i = 0; i < 5000; ++i) {
    burst += peer->build("W", fmt::format("262=B{}\00155=XAUUSD\001268=2\001269=0\001270={}.5\001"
                                          "271=1\001269=1\001270={}.7\001271=1\001",
                                          i, 2000 + i, 2000 + i));
  }
  ASSERT_TRUE(peer->sendRaw(burst));
  ASSERT_TRUE(eventually([&] { return countLines(bridge.log(), "[FIX] MarketData from") >= 500; }, 20s));
  bridge.process().signal(SIGTERM);
  const std::optional<std::string> logout = peer->receiveType("5", 20s);
  ASSERT_TRUE(logout) << "Logout on the wire";
  EXPECT_EQ(bridge.process().wait(30s), 0) << bridge.log();

  const std::string log = bridge.log();
  EXPECT_NE(log.find(" 0 unacknowledged"), std::string::npos) << log;
  EXPECT_EQ(log.find("channel full"), std::string::npos);
  const size_t taken = countLines(log, "[FIX] MarketData from");
  StreamReader reader(nats.url());
  const std::vector<StoredMessage> all = reader.read(kQuoteStream);
  expectWholeAndUnique(all);
  std::vector<std::string> ids;
  for (const StoredMessage& m : all) {
    if (m.subject == "fix.YOFX2.md.XAUUSD") ids.push_back(Json::parse(m.body)["mdReqID"]);
  }
  ASSERT_EQ(ids.size(), taken) << "every quote the gateway took is in the stream";
  for (size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(ids[i], fmt::format("B{}", i));
}

// Without NATS the bridge waits (and a stop signal still ends it with 0); a
// stream of its name that does not take its subjects stops it with 1.
TEST(BridgeE2E, StartUpWaitsForNatsAndChecksTheStream) {
  TempDir dir;
  {
    BridgeProcess waiting(dir, "nats://127.0.0.1:1", 1);
    ASSERT_TRUE(waiting.waitLog("Waiting for NATS at nats://127.0.0.1:1")) << waiting.log();
    EXPECT_EQ(waiting.stop(), 0) << waiting.log();
  }
  NatsServer nats(kNatsServer, dir.path());
  StreamAdmin(nats.url()).stream("FIX", "other.>");
  BridgeProcess refused(dir, nats.url(), 1);
  EXPECT_EQ(refused.process().wait(30s), 1);
  EXPECT_NE(refused.log().find("[BRIDGE] Cannot use NATS: stream FIX does not take the subjects fix.exec, "
                               "fix.*.position, fix.*.trade, fix.*.order_status (its subjects: other.>)"),
            std::string::npos)
      << refused.log();
}

// ---- Fills: acknowledged delivery, exactly once across kills ----------------

constexpr int kFills = 3000;

// The simulator as the LP sending `kFills` execution reports (ExecID E1, E2,
// ...) at `rate` a second while a session is logged in, keeping them for
// resend; its sequence numbers in <dir>/sim-store.
std::unique_ptr<Simulator> fillingSimulator(const TempDir& dir, int rate = 200) {
  return std::make_unique<Simulator>(
      kSimulator, dir.path(),
      std::vector<std::string>{"--rate", "0", "--exec-count", std::to_string(kFills), "--exec-rate",
                               std::to_string(rate), "--store", dir.file("sim-store")});
}

// The execution reports in the stream, in stream order, read as they come.
struct Fill {
  std::string execID;
  int64_t msgSeqNum = 0;
  bool possDup = false;
};
class Fills {
 public:
  explicit Fills(StreamReader& reader) : reader_(reader) {}
  // Reads what the stream got since the last call; the number of distinct
  // ExecIDs so far.
  size_t distinct() {
    for (const StoredMessage& m : reader_.read(kStream, next_)) {
      if (m.subject.empty()) break;  // not readable yet: again next time
      next_ = m.seq + 1;
      if (m.subject != "fix.exec") continue;
      const Json j = Json::parse(m.body);
      all_.push_back(Fill{j["lpOrderID"], j["msgSeqNum"], j["possDupFlag"]});
      ids_.insert(all_.back().execID);
    }
    return ids_.size();
  }
  const std::vector<Fill>& all() {
    distinct();
    return all_;
  }

 private:
  StreamReader& reader_;
  uint64_t next_ = 1;
  std::vector<Fill> all_;
  std::set<std::string> ids_;
};

// Every ExecID E1..E<kFills> is in the stream exactly once. Where the stream's
// order differs from the LP's numbering is printed (not a failure: see the
// callers).
void expectEveryFillOnce(Fills& stored) {
  const std::vector<Fill>& fills = stored.all();
  std::map<std::string, int> seen;
  for (const Fill& f : fills) ++seen[f.execID];
  int missing = 0, repeated = 0;
  for (int k = 1; k <= kFills; ++k) {
    const auto it = seen.find(fmt::format("E{}", k));
    if (it == seen.end()) {
      ++missing;
      if (missing <= 5) ADD_FAILURE() << "E" << k << " is missing";
    } else if (it->second > 1) {
      ++repeated;
      if (repeated <= 5) ADD_FAILURE() << "E" << k << " is there " << it->second << " times";
    }
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(repeated, 0);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kFills)) << "no ExecID beyond the LP's";
  size_t outOfOrder = 0, resent = 0;
  for (size_t i = 0; i < fills.size(); ++i) {
    resent += fills[i].possDup ? 1 : 0;
    if (i > 0 && std::stoi(fills[i].execID.substr(1)) < std::stoi(fills[i - 1].execID.substr(1))) {
      if (++outOfOrder <= 5) {
        std::printf("order: %s (MsgSeqNum %lld%s) after %s (MsgSeqNum %lld)\n", fills[i].execID.c_str(),
                    static_cast<long long>(fills[i].msgSeqNum), fills[i].possDup ? ", resent" : "",
                    fills[i - 1].execID.c_str(), static_cast<long long>(fills[i - 1].msgSeqNum));
      }
    }
  }
  std::printf("%zu fills, %zu stored from a resend (PossDupFlag), %zu out of the LP's order\n", fills.size(), resent,
              outOfOrder);
}

// Waits until every fill is in the stream; false when some are still
// missing after `timeout` (a restarted bridge may take a while, so only the
// bound decides).
bool waitForFills(Fills& fills, std::chrono::seconds timeout = 90s) {
  return eventually([&] { return fills.distinct() >= static_cast<size_t>(kFills); }, timeout);
}

// Returns as soon as the durable stream holds more than it did at the call
// (asking without a pause, so that what follows lands right after a store);
// false when it has not grown within `timeout`.
bool rightAfterAStore(StreamReader& reader, std::chrono::milliseconds timeout = 30s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  const std::optional<StreamReader::State> at = reader.state(kStream);
  if (!at) return false;
  while (std::chrono::steady_clock::now() < until) {
    const std::optional<StreamReader::State> now = reader.state(kStream);
    if (now && now->msgs > at->msgs) return true;
  }
  return false;
}

// The longest time from a fill's arrival to its acknowledgement in the stop
// lines of `logs`, in milliseconds.
double worstAckMs(const std::vector<std::string>& logs) {
  double worst = 0;
  const std::regex re(R"(the longest ([\d.]+) ms after arrival)");
  for (const std::string& log : logs) {
    for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it) {
      worst = std::max(worst, std::stod((*it)[1].str()));
    }
  }
  return worst;
}

const std::vector<std::string> kFillEnv = {"FIX_BRIDGE_STOP_TIMEOUT_MS=5000"};

// Sums a counter "<n> <what>" of every "[BRIDGE] Stopped:" or start line.
size_t sumOf(const std::vector<std::string>& logs, const std::regex& re) {
  size_t n = 0;
  for (const std::string& log : logs) {
    for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it) {
      n += std::stoul((*it)[1].str());
    }
  }
  return n;
}

// When a bridge is stopped while fills flow.
enum class Moment {
  kRightAfterAStore,  // the stream just stored a fill (maybe not yet acknowledged to the gateway)
  kRandomPoint,       // somewhere in the flow, up to 300 ms after some were stored
  kLoggedIn,          // the restarted bridge just logged in: the LP's resend is flowing
  kReadingTheStream,  // the restarted bridge is starting: NATS reached, the stream being read
  kAfterStores,       // once some were stored
};

// The LP sends 3,000 fills; the bridge is stopped again and again while they
// flow, each time started again on the same store, and every ExecID ends up
// in the stream exactly once:
// - SIGKILL twelve times, spread over the run, some at awkward moments;
// - SIGKILL five times with a stream whose duplicate window is one second,
//   each bridge started again only after it has passed: the fills stored and
//   not acknowledged before a kill are known from the stream itself;
// - SIGTERM three times: Logout, what was taken published, exit 0.
TEST(BridgeFills, StoppedMidStreamLosesAndRepeatsNoFill) {
  struct Case {
    std::string name;
    int signal;
    int rate;                     // fills a second
    std::vector<Moment> moments;  // one stop each, in turn
    uint64_t stored;              // fills stored since the last stop, before the moment is awaited
    std::chrono::milliseconds pause;
    std::vector<std::string> env;
  };
  std::vector<std::string> shortWindow = kFillEnv;
  shortWindow.push_back("FIX_BRIDGE_DUPLICATE_WINDOW_S=1");
  const std::vector<Moment> awkward = {Moment::kRandomPoint, Moment::kLoggedIn, Moment::kReadingTheStream,
                                       Moment::kRightAfterAStore};
  std::vector<Moment> twelve;
  for (int k = 0; k < 3; ++k) twelve.insert(twelve.end(), awkward.begin(), awkward.end());
  const std::vector<Case> cases = {
      {"SIGKILL twelve times", SIGKILL, 200, twelve, 50, 0ms, kFillEnv},
      {"SIGKILL past the duplicate window", SIGKILL, 400, std::vector<Moment>(5, Moment::kRightAfterAStore), 100,
       1500ms, shortWindow},
      {"SIGTERM three times", SIGTERM, 200, std::vector<Moment>(3, Moment::kAfterStores), 300, 0ms, kFillEnv},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    NatsServer nats(kNatsServer, dir.path());
    auto sim = fillingSimulator(dir, c.rate);
    StreamReader reader(nats.url());
    Fills fills(reader);
    std::mt19937 rng(std::random_device{}());
    std::vector<std::string> logs;
    auto bridge = std::make_unique<BridgeProcess>(dir, nats.url(), sim->port(), c.env, "bridge-0");
    for (size_t k = 0; k < c.moments.size(); ++k) {
      SCOPED_TRACE(fmt::format("stop {}", k + 1));
      const uint64_t before = reader.state(kStream) ? reader.state(kStream)->msgs : 0;
      switch (c.moments[k]) {
        case Moment::kRightAfterAStore:
          ASSERT_TRUE(reader.waitForCount(kStream, before + c.stored, 30s)) << bridge->log();
          ASSERT_TRUE(rightAfterAStore(reader)) << bridge->log();
          break;
        case Moment::kRandomPoint:
          ASSERT_TRUE(reader.waitForCount(kStream, before + c.stored, 30s)) << bridge->log();
          std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 300)(rng)));
          break;
        case Moment::kLoggedIn:
          ASSERT_TRUE(bridge->waitLog("Session YOFX2 is LOGGED_IN")) << bridge->log();
          break;
        case Moment::kReadingTheStream:
          ASSERT_TRUE(bridge->waitLog("Connected to NATS")) << bridge->log();
          break;
        case Moment::kAfterStores:
          ASSERT_TRUE(reader.waitForCount(kStream, before + c.stored, 30s)) << bridge->log();
          break;
      }
      if (c.signal == SIGTERM) {
        EXPECT_EQ(bridge->stop(), 0) << bridge->log();
        EXPECT_NE(bridge->log().find(" 0 unacknowledged"), std::string::npos) << bridge->log();
      } else {
        bridge->process().signal(c.signal);
        ASSERT_TRUE(bridge->process().wait(10s));
      }
      logs.push_back(bridge->log());
      if (c.pause > 0ms) std::this_thread::sleep_for(c.pause);  // past the duplicate window
      bridge = std::make_unique<BridgeProcess>(dir, nats.url(), sim->port(), c.env, fmt::format("bridge-{}", k + 1));
    }
    EXPECT_TRUE(waitForFills(fills)) << fills.distinct() << " of " << kFills << "\n" << bridge->log();
    EXPECT_EQ(bridge->stop(), 0) << bridge->log();
    logs.push_back(bridge->log());
    expectEveryFillOnce(fills);
    std::printf(
        "%s: the restarted bridges found %zu fills stored and not acknowledged; %zu duplicate answers; "
        "longest from a fill's arrival to its acknowledgement %.3f ms\n",
        c.name.c_str(), sumOf(logs, std::regex(R"(holds (\d+) record\(s\) of YOFX2 above)")),
        sumOf(logs, std::regex(R"(\((\d+) duplicates\))")), worstAckMs(logs));
  }
}

// The bridge's HTTP port, from the line naming its status page; nothing
// when it does not serve within `timeout`.
std::optional<int> httpPortOf(const BridgeProcess& bridge, std::chrono::milliseconds timeout = 20s) {
  static const std::regex serving(R"(status page on http://127\.0\.0\.1:(\d+)/)");
  std::optional<int> port;
  eventually(
      [&] {
        std::smatch m;
        const std::string log = bridge.log();
        if (std::regex_search(log, m, serving)) port = std::stoi(m[1].str());
        return port.has_value();
      },
      timeout);
  return port;
}

// Whether the gateway's execution-report queue is full, from the bridge's
// overview (the status page's figures): its reader then waits with the next report for room.
bool executionReportQueueFull(int httpPort) {
  const e2e::Reply reply = e2e::httpGet(httpPort, "/api/overview");
  if (reply.status != 200) return false;
  const Json j = Json::parse(reply.body, nullptr, false);
  if (j.is_discarded() || !j.contains("queues")) return false;
  for (const Json& q : j["queues"]) {
    if (q.value("name", "") == "execution_reports") return q.value("depth", 0) >= q.value("capacity", 1);
  }
  return false;
}

// SIGTERM while NATS is down and the execution-report queue is full, the
// session's reader waiting for room: the stop takes every report the reader
// still hands over (none is dropped at the gateway's Shutdown), names those
// not acknowledged and exits 1; the LP sends them again after the restart,
// and every fill is in the stream once. Two LPs: a burst of 1,500 reports in
// one write before anything is stored, and the simulator sending 2,000 fills
// a second with some stored first.
TEST(BridgeFills, StopWithNatsDownAndTheExecutionReportQueueFull) {
  for (const bool simulator : {false, true}) {
    SCOPED_TRACE(simulator ? "the simulator, 2,000 fills a second" : "a burst of 1,500 reports");
    TempDir dir;
    NatsServer nats(kNatsServer, dir.path());
    fix::testing::FixAcceptor acceptor;
    std::unique_ptr<Simulator> sim = simulator ? fillingSimulator(dir, 2000) : nullptr;
    StreamReader reader(nats.url());
    const std::vector<std::string> env = {"FIX_BRIDGE_STOP_TIMEOUT_MS=1500", "FIX_BRIDGE_MAX_PENDING=50",
                                          "FIX_BRIDGE_HTTP_ADDR=127.0.0.1:0"};
    auto bridge =
        std::make_unique<BridgeProcess>(dir, nats.url(), sim ? sim->port() : acceptor.port(), env, "bridge-0");
    const std::optional<int> http = httpPortOf(*bridge);
    ASSERT_TRUE(http) << bridge->log();
    std::shared_ptr<fix::testing::FixPeer> peer;
    if (sim) {
      ASSERT_TRUE(reader.waitForCount(kStream, 200, 30s)) << bridge->log();
    } else {
      ASSERT_TRUE(peer = acceptor.waitForPeer(20s)) << bridge->log();
      ASSERT_TRUE(bridge->waitLog("Session YOFX2 is LOGGED_IN"));
    }
    nats.kill();
    if (peer) {
      std::string burst;
      for (int i = 1; i <= 1500; ++i) {
        burst += peer->build(
            "8", fmt::format("37=O{}\00117=E{}\001150=F\00155=XAUUSD\00154=1\00132=1\00131=2650\001", i, i));
      }
      ASSERT_TRUE(peer->sendRaw(burst));
    }
    ASSERT_TRUE(eventually([&] { return executionReportQueueFull(*http); }, 30s))
        << "the reader waits on the full queue\n"
        << bridge->log();
    const size_t read = countLines(bridge->log(), "[FIX] Execution Report from");
    if (peer) {
      EXPECT_LT(read, 1500u) << "the reader is held short of the burst's end";
    }

    EXPECT_EQ(bridge->stop(), 1) << bridge->log();
    const std::string log = bridge->log();
    EXPECT_EQ(log.find("not queued"), std::string::npos) << "nothing dropped at Shutdown\n" << log;
    const size_t taken = countLines(log, "[FIX] Execution Report from");
    EXPECT_GE(taken, read);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        log, m,
        std::regex(
            R"(Not stored, so not acknowledged: YOFX2 MsgSeqNum ([-\d]+) \((\d+) records\); the LP sends them again after the restart)")))
        << log;
    // With nothing stored before NATS went, every report read is named.
    if (peer) {
      EXPECT_EQ(std::stoul(m[2].str()), taken);
    }
    if (!sim) continue;

    nats.restart();
    bridge = std::make_unique<BridgeProcess>(dir, nats.url(), sim->port(), env, "bridge-1");
    StreamReader again(nats.url());
    Fills fills(again);
    EXPECT_TRUE(waitForFills(fills)) << bridge->log();
    EXPECT_EQ(bridge->stop(), 0) << bridge->log();
    expectEveryFillOnce(fills);
  }
}

// A three-server JetStream cluster, the stream with three replicas: its
// leader killed while fills flow; every fill is in the stream once.
TEST(BridgeFills, ClusterLeaderKilledLosesAndRepeatsNoFill) {
  TempDir dir;
  e2e::NatsCluster cluster(kNatsServer, dir.path());
  auto sim = fillingSimulator(dir);
  std::vector<std::string> env = kFillEnv;
  env.push_back("FIX_BRIDGE_REPLICAS=3");
  env.push_back("FIX_BRIDGE_QUOTE_REPLICAS=3");
  BridgeProcess bridge(dir, cluster.urls(), sim->port(), env);
  StreamReader reader(cluster.urls());
  Fills fills(reader);
  ASSERT_TRUE(eventually([&] { return reader.state(kStream) && reader.state(kStream)->msgs >= 600; }, 60s))
      << bridge.log();
  const std::optional<std::string> leader = reader.leader(kStream);
  ASSERT_TRUE(leader);
  const std::optional<size_t> victim = cluster.indexOf(*leader);
  ASSERT_TRUE(victim);
  cluster.server(*victim).kill();
  EXPECT_TRUE(waitForFills(fills, 120s)) << bridge.log();
  std::optional<std::string> now;
  ASSERT_TRUE(eventually([&] { return (now = reader.leader(kStream)).has_value(); }, 20s));
  EXPECT_NE(*now, *leader);
  EXPECT_EQ(bridge.stop(), 0) << bridge.log();
  expectEveryFillOnce(fills);
  std::printf("longest from a fill's arrival to its acknowledgement: %.3f ms\n", worstAckMs({bridge.log()}));
}

// ---- The protocol's edges: the LP simulator's faults through the bridge ----

// How often each value of `field` appears in the durable stream's messages
// on `subject`.
std::map<std::string, int> countsOf(StreamReader& reader, std::string_view subject, const char* field) {
  std::map<std::string, int> out;
  for (const StoredMessage& m : reader.read(kStream)) {
    if (m.subject == subject) ++out[Json::parse(m.body)[field].get<std::string>()];
  }
  return out;
}

// "<prefix>1" .. "<prefix><n>".
std::vector<std::string> numbered(std::string_view prefix, int n) {
  std::vector<std::string> ids;
  for (int k = 1; k <= n; ++k) ids.push_back(fmt::format("{}{}", prefix, k));
  return ids;
}

// Each of `ids` is stored exactly once, and nothing else is.
void expectEachOnce(const std::map<std::string, int>& stored, const std::vector<std::string>& ids) {
  for (const std::string& id : ids) EXPECT_EQ(stored.contains(id) ? stored.at(id) : 0, 1) << id;
  EXPECT_EQ(stored.size(), ids.size());
}

// The counterparty drops the connection in the middle of its answer to a
// ResendRequest (fault cut-resend: K2..K4 lost on their way, the answer cut
// after K2). The gateway reconnects by itself and asks for K3 and K4 again at
// the next Logon: every fill is in the stream once.
TEST(BridgeFaults, AResendCutShortIsAskedForAgainAfterTheNextLogon) {
  TempDir dir;
  NatsServer nats(kNatsServer, dir.path());
  Simulator sim(kSimulator, dir.path(), {"--rate", "0", "--fault", "cut-resend"});
  BridgeProcess bridge(dir, nats.url(), sim.port(),
                       {"FIX_RECONNECT=true", "FIX_RECONNECT_MIN_MS=100", "FIX_RECONNECT_MAX_MS=500"});
  StreamReader reader(nats.url());
  const std::vector<std::string> fills = {"K1", "K2", "K3", "K4", "K5"};
  EXPECT_TRUE(eventually([&] { return countsOf(reader, "fix.exec", "lpOrderID").size() >= fills.size(); }, 30s))
      << bridge.log() << sim.log();
  ASSERT_NE(sim.log().find("cut after message"), std::string::npos) << sim.log();
  EXPECT_EQ(bridge.stop(), 0) << bridge.log();
  EXPECT_NE(bridge.log().find("[FIX] Open gap for YOFX2 asked for again: "), std::string::npos) << bridge.log();
  expectEachOnce(countsOf(reader, "fix.exec", "lpOrderID"), fills);
}

// The counterparty sends again, unasked, every fill it sent, long after the
// stream's duplicate window (one second here) has passed (fault repeat-old):
// the gateway marks the records of those committed numbers, the bridge
// acknowledges them without publishing, and no fill is stored twice.
TEST(BridgeFaults, CopiesOfCommittedNumbersAfterTheWindowAreNotStoredAgain) {
  TempDir dir;
  NatsServer nats(kNatsServer, dir.path());
  constexpr int kCount = 40;
  Simulator sim(
      kSimulator, dir.path(),
      {"--rate", "0", "--exec-count", std::to_string(kCount), "--exec-rate", "200", "--fault", "repeat-old=2500"});
  BridgeProcess bridge(dir, nats.url(), sim.port(), {"FIX_BRIDGE_DUPLICATE_WINDOW_S=1"});
  ASSERT_TRUE(eventually([&] { return countLines(bridge.log(), "[FIX] Received resent message") >= kCount; }, 30s))
      << bridge.log() << sim.log();
  ASSERT_NE(sim.log().find(fmt::format("fault repeat-old: {} kept message(s) sent again", kCount)), std::string::npos)
      << sim.log();
  EXPECT_EQ(bridge.stop(), 0) << bridge.log();
  EXPECT_NE(bridge.log().find(fmt::format("{} already committed", kCount)), std::string::npos) << bridge.log();
  StreamReader reader(nats.url());
  expectEachOnce(countsOf(reader, "fix.exec", "lpOrderID"), numbered("E", kCount));
}

// An original and its copy, back to back in one write: the copy with
// PossDupFlag, OrigSendingTime and a SendingTime five seconds later, and (for
// trades) without TransactTime, so the handling time stands in for it. Each
// pair is stored once: the copy's records get the original's IDs.
TEST(BridgeFaults, AnOriginalAndItsCopyAreStoredOnce) {
  TempDir dir;
  NatsServer nats(kNatsServer, dir.path());
  fix::testing::FixAcceptor acceptor;
  BridgeProcess bridge(dir, nats.url(), acceptor.port());
  std::shared_ptr<fix::testing::FixPeer> peer = acceptor.waitForPeer(20s);
  ASSERT_TRUE(peer) << bridge.log();
  ASSERT_TRUE(bridge.waitLog("Session YOFX2 is LOGGED_IN")) << bridge.log();
  struct Case {
    std::string name, msgType, fields, subject;
    const char* idField;
    std::string id;
  };
  const std::vector<Case> cases = {
      {"execution report", "8",
       "37=O1\00111=C1\00117=E-COPY\001150=F\00139=2\00155=XAUUSD\00154=1\00132=5\00131=2651\00160=20261215-10:11:12."
       "123\001",
       "fix.exec", "lpOrderID", "E-COPY"},
      {"execution report without TransactTime", "8",
       "37=O2\00111=C2\00117=E-NOTIME\001150=F\00139=2\00155=XAUUSD\00154=2\00132=5\00131=2651\001", "fix.exec",
       "lpOrderID", "E-NOTIME"},
      {"trade without TransactTime", "AE",
       "571=TR1\00117=T-NOTIME\00137=O3\00155=XAUUSD\00154=2\00132=2\00131=2652\001", "fix.YOFX2.trade", "tradeID",
       "T-NOTIME"},
      {"trade with TransactTime", "AE",
       "571=TR2\00117=T-TIME\00137=O4\00155=XAUUSD\00154=1\00132=2\00131=2652\00160=20261215-10:11:12.123\001",
       "fix.YOFX2.trade", "tradeID", "T-TIME"},
      {"position", "AP", "710=P-COPY\0011=ACC1\00155=XAUUSD\001704=3\001730=2600.5\001", "fix.YOFX2.position",
       "posReqID", "P-COPY"},
  };
  for (const Case& c : cases) {
    const std::string original = peer->build(c.msgType, c.fields);
    const std::string copy = fix::addPossDupFlag(original, std::chrono::system_clock::now() + 5s);
    ASSERT_TRUE(peer->sendRaw(original + copy)) << c.name;
  }
  ASSERT_TRUE(
      eventually([&] { return countLines(bridge.log(), "[FIX] Received resent message") >= cases.size(); }, 20s))
      << bridge.log();
  EXPECT_EQ(bridge.stop(), 0) << bridge.log();
  StreamReader reader(nats.url());
  for (const Case& c : cases) {
    const std::map<std::string, int> stored = countsOf(reader, c.subject, c.idField);
    EXPECT_EQ(stored.contains(c.id) ? stored.at(c.id) : 0, 1) << c.name;
  }
}

// Records the stream stored whose acknowledgement never reached the
// gateway's file (the committed number left at the Logon, as after a kill
// between the two): the next bridge finds them in the stream at start, and
// when the LP sends them again (after the stream's duplicate window, one
// second here) acknowledges them without storing them twice.
TEST(BridgeFaults, RecordsStoredButNotAcknowledgedAreFoundAtStart) {
  TempDir dir;
  NatsServer nats(kNatsServer, dir.path());
  fix::testing::FixAcceptor acceptor;
  const std::vector<std::string> env = {"FIX_BRIDGE_DUPLICATE_WINDOW_S=1"};
  StreamReader reader(nats.url());
  constexpr int kCount = 5;
  std::vector<std::string> originals;  // MsgSeqNum 2..6
  {
    BridgeProcess bridge(dir, nats.url(), acceptor.port(), env, "bridge-0");
    std::shared_ptr<fix::testing::FixPeer> peer = acceptor.waitForPeer(20s);
    ASSERT_TRUE(peer) << bridge.log();
    ASSERT_TRUE(bridge.waitLog("Session YOFX2 is LOGGED_IN")) << bridge.log();
    std::string burst;
    for (int k = 1; k <= kCount; ++k) {
      originals.push_back(peer->build(
          "8", fmt::format("37=O{0}\00111=C{0}\00117=S{0}\001150=F\00139=2\00155=XAUUSD\00154=1\00132=1\00131=2650\001",
                           k)));
      burst += originals.back();
    }
    ASSERT_TRUE(peer->sendRaw(burst));
    ASSERT_TRUE(eventually([&] { return countsOf(reader, "fix.exec", "lpOrderID").size() == kCount; }, 20s))
        << bridge.log();
    EXPECT_EQ(bridge.stop(), 0) << bridge.log();
  }
  const std::string numbers = dir.file("store") + "/YOFX2.seqnums";
  const std::string saved = e2e::readFile(numbers);
  ASSERT_EQ(saved.substr(saved.find(':')), ":6") << "every fill acknowledged: " << saved;
  {
    std::ofstream out(numbers, std::ios::trunc);
    out << saved.substr(0, saved.find(':')) << ":1";
  }
  std::this_thread::sleep_for(1500ms);  // past the duplicate window

  BridgeProcess bridge(dir, nats.url(), acceptor.port(), env, "bridge-1");
  ASSERT_TRUE(bridge.waitLog("holds 5 record(s) of YOFX2 above its committed MsgSeqNum 1")) << bridge.log();
  std::shared_ptr<fix::testing::FixPeer> peer = acceptor.waitForPeer(20s);
  ASSERT_TRUE(peer) << bridge.log();
  const std::optional<std::string> ask = peer->receiveType("2", 20s);
  ASSERT_TRUE(ask) << bridge.log();
  EXPECT_EQ(fix::extractTag(*ask, "7"), "2");
  // The Logon answer took 7: the copies of 2..6, then a gap fill over the Logon.
  std::string answer;
  for (const std::string& original : originals)
    answer += fix::addPossDupFlag(original, std::chrono::system_clock::now());
  answer += peer->buildWithSeq("4", 7, "43=Y\001123=Y\00136=8\001");
  ASSERT_TRUE(peer->sendRaw(answer));
  ASSERT_TRUE(eventually([&] { return countLines(bridge.log(), "[FIX] Received resent message") >= kCount; }, 20s))
      << bridge.log();
  EXPECT_EQ(bridge.stop(), 0) << bridge.log();
  EXPECT_NE(bridge.log().find("(5 found already stored, 0 already committed)"), std::string::npos) << bridge.log();
  expectEachOnce(countsOf(reader, "fix.exec", "lpOrderID"), numbered("S", kCount));
}

// The simulator's trade without TransactTime followed at once by its copy
// (fault trade-copy): one trade in the stream.
TEST(BridgeFaults, ASimulatorTradeAndItsCopyAreStoredOnce) {
  TempDir dir;
  NatsServer nats(kNatsServer, dir.path());
  Simulator sim(kSimulator, dir.path(), {"--rate", "0", "--fault", "trade-copy"});
  BridgeProcess bridge(dir, nats.url(), sim.port());
  ASSERT_TRUE(bridge.waitLog("[FIX] Received resent message")) << bridge.log() << sim.log();
  EXPECT_EQ(bridge.stop(), 0) << bridge.log();
  StreamReader reader(nats.url());
  const std::map<std::string, int> stored = countsOf(reader, "fix.YOFX2.trade", "tradeID");
  EXPECT_EQ(stored, (std::map<std::string, int>{{"T-COPY", 1}}));
}

// The counterparty resets its numbers (SequenceReset, reset mode) while the
// gateway misses two of them (fault reset-owed): the reset gives them up, and
// says so in one line naming the session and the numbers; the fills it did
// receive are stored once and the session goes on.
TEST(BridgeFaults, AResetWithNumbersMissingSaysWhatItGivesUp) {
  TempDir dir;
  NatsServer nats(kNatsServer, dir.path());
  Simulator sim(kSimulator, dir.path(), {"--rate", "0", "--fault", "reset-owed"});
  BridgeProcess bridge(dir, nats.url(), sim.port());
  ASSERT_TRUE(bridge.waitLog("[FIX] Sequence reset for YOFX2 gives up ")) << bridge.log() << sim.log();
  const std::string log = bridge.log();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      log, m, std::regex(R"(gives up (\d+) inbound numbers? \(SequenceReset[^)]*\): not received (\d+)-(\d+))")))
      << log;
  EXPECT_GE(std::stoi(m[1].str()), 2);
  EXPECT_EQ(std::stoi(m[3].str()) - std::stoi(m[2].str()), 1) << "the two numbers lost";
  StreamReader reader(nats.url());
  EXPECT_TRUE(eventually([&] { return countsOf(reader, "fix.exec", "lpOrderID").size() >= 2; }, 20s));
  EXPECT_EQ(bridge.stop(), 0) << bridge.log();
  EXPECT_EQ(countsOf(reader, "fix.exec", "lpOrderID"), (std::map<std::string, int>{{"Z1", 1}, {"Z2", 1}}));
}

// A fill under a number already taken, without PossDupFlag (fault too-low):
// the gateway answers with a Logout giving the sequence error, ends the
// session without handling the fill, and logs in again; the fill never
// reaches the stream.
TEST(BridgeFaults, ANumberTooLowIsAnsweredWithALogoutAndNotHandled) {
  TempDir dir;
  NatsServer nats(kNatsServer, dir.path());
  Simulator sim(kSimulator, dir.path(), {"--rate", "0", "--exec-count", "5", "--fault", "too-low"});
  BridgeProcess bridge(dir, nats.url(), sim.port(),
                       {"FIX_RECONNECT=true", "FIX_RECONNECT_MIN_MS=100", "FIX_RECONNECT_MAX_MS=500"});
  EXPECT_TRUE(
      eventually([&] { return sim.log().find("Logout received: sequence number too low") != std::string::npos; }, 20s))
      << sim.log() << bridge.log();
  EXPECT_TRUE(std::regex_search(
      sim.log(),
      std::regex(R"(Logout received: sequence number too low: expected (\d+), got (\d+) \(no PossDupFlag\))")))
      << sim.log();
  // Logged in again, the counterparty's fills go on.
  ASSERT_TRUE(eventually([&] { return sim.log().find("Sent all 5 execution reports") != std::string::npos; }, 30s))
      << sim.log() << bridge.log();
  StreamReader reader(nats.url());
  EXPECT_TRUE(eventually([&] { return countsOf(reader, "fix.exec", "lpOrderID").size() >= 5; }, 20s));
  EXPECT_EQ(bridge.stop(), 0) << bridge.log();
  const std::map<std::string, int> stored = countsOf(reader, "fix.exec", "lpOrderID");
  EXPECT_FALSE(stored.contains("L1")) << "the fill under the number too low was not handled";
  EXPECT_EQ(stored.size(), 5u);
}

// A flood of quotes as fast as the gateway reads them, with fills among them:
// the quote stream (its byte limit set to 256 KiB) fills many times over and
// discards its oldest quotes, while every fill stays in the durable stream.
TEST(BridgeE2E, AFloodOfQuotesEvictsNoFill) {
  TempDir dir;
  NatsServer nats(kNatsServer, dir.path());
  fix::testing::FixAcceptor acceptor;
  constexpr int kQuoteBytes = 262'144;
  BridgeProcess bridge(dir, nats.url(), acceptor.port(),
                       {fmt::format("FIX_BRIDGE_QUOTE_MAX_BYTES={}", kQuoteBytes), "FIX_BRIDGE_STOP_TIMEOUT_MS=20000"});
  std::shared_ptr<fix::testing::FixPeer> peer = acceptor.waitForPeer(20s);
  ASSERT_TRUE(peer) << bridge.log();
  ASSERT_TRUE(bridge.waitLog("Session YOFX2 is LOGGED_IN")) << bridge.log();
  constexpr int kQuotes = 20'000, kFills = 200;
  constexpr int kQuotesPerFill = kQuotes / kFills;
  std::string burst;
  for (int i = 1; i <= kQuotes; ++i) {
    burst += peer->build("W", fmt::format("262=Q{}\00155=XAUUSD\001268=2\001269=0\001270={}.5\001271=100000\001"
                                          "269=1\001270={}.7\001271=100000\001",
                                          i, 2000 + i % 700, 2000 + i % 700));
    if (i % kQuotesPerFill == 0) {
      const int k = i / kQuotesPerFill;
      burst += peer->build("8", fmt::format("37=O{}\00111=C{}\00117=F{}\001150=F\00139=2\00155=XAUUSD\00154=1\001"
                                            "32=1\00131=2650\001",
                                            k, k, k));
    }
    if (burst.size() > 1'000'000) {
      ASSERT_TRUE(peer->sendRaw(burst));
      burst.clear();
    }
  }
  ASSERT_TRUE(peer->sendRaw(burst));
  ASSERT_TRUE(
      eventually([&] { return countLines(bridge.log(), "[FIX] Execution Report from") >= size_t(kFills); }, 120s))
      << "the gateway read the whole flood";
  EXPECT_EQ(bridge.stop(60s), 0) << bridge.log();

  StreamReader reader(nats.url());
  const std::optional<StreamReader::State> quotes = reader.state(kQuoteStream);
  ASSERT_TRUE(quotes);
  // Quotes are about 300 bytes: the limit holds under a thousand, and the
  // stream took many times that.
  EXPECT_GT(quotes->first, 1u) << "the oldest quotes were discarded";
  EXPECT_GE(quotes->last, 4 * quotes->msgs) << "the byte limit was filled several times over";
  std::printf("quote stream: %llu quotes and statuses kept of %llu stored\n",
              static_cast<unsigned long long>(quotes->msgs), static_cast<unsigned long long>(quotes->last));
  const std::map<std::string, int> stored = countsOf(reader, "fix.exec", "lpOrderID");
  for (int k = 1; k <= kFills; ++k) {
    const std::string id = fmt::format("F{}", k);
    ASSERT_EQ(stored.contains(id) ? stored.at(id) : 0, 1) << id;
  }
  EXPECT_EQ(stored.size(), static_cast<size_t>(kFills));
}

// What the server would refuse stops the bridge at start with status 2 and a
// line naming the problem, before any session connects: replicas a single
// server cannot place, an existing stream taking smaller messages than the
// largest record, an age limit below the duplicate window; and the gateway's
// reset at Logon, which would give up records owed.
TEST(BridgeE2E, SettingsTheServerRefusesExitTwo) {
  TempDir dir;
  NatsServer nats(kNatsServer, dir.path());
  struct Case {
    std::vector<std::string> env;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"FIX_BRIDGE_REPLICAS=3"}, "[BRIDGE] Configuration: cannot create stream FIX: "},
      {{"FIX_BRIDGE_MAX_AGE_S=60"}, "[BRIDGE] Configuration: FIX_BRIDGE_MAX_AGE_S: 60 s is shorter than the duplicate"},
      {{"FIX_RESET_SEQ=true"},
       "[BRIDGE] Configuration: FIX_RESET_SEQ: true is refused: a reset of the sequence numbers at Logon gives up "
       "the records the LP has not yet sent again"},
      {{"FIX_BRIDGE_STREAM=SMALL", "FIX_BRIDGE_SUBJECT_PREFIX=small"},
       "[BRIDGE] Configuration: stream SMALL takes messages of at most 1000 bytes; the bridge's records take up to "
       "65792 bytes with their headers"},
  };
  StreamAdmin(nats.url())
      .stream("SMALL", {"small.exec", "small.*.position", "small.*.trade", "small.*.order_status"},
              [](jsStreamConfig& c) { c.MaxMsgSize = 1000; });
  fix::testing::FixAcceptor acceptor;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].line);
    BridgeProcess bridge(dir, nats.url(), acceptor.port(), cases[i].env, fmt::format("bridge-{}", i));
    EXPECT_EQ(bridge.process().wait(30s), 2) << bridge.log();
    EXPECT_NE(bridge.log().find(cases[i].line), std::string::npos) << bridge.log();
  }
  EXPECT_EQ(acceptor.accepted(), 0u) << "no session was connected";
}

// Every Logon is followed by the session's subscriptions, also when the
// session drops right after one and logs in again within milliseconds (too
// fast for the status poll to see it was ever down).
TEST(BridgeE2E, EveryLogonIsFollowedByItsSubscriptions) {
  TempDir dir;
  NatsServer nats(kNatsServer, dir.path());
  fix::testing::FixAcceptor acceptor;
  BridgeProcess bridge(
      dir, nats.url(), acceptor.port(),
      {"FIX_BRIDGE_SYMBOLS=XAUUSD,GOLD", "FIX_RECONNECT=true", "FIX_RECONNECT_MIN_MS=1", "FIX_RECONNECT_MAX_MS=1"});
  for (int attempt = 1; attempt <= 8; ++attempt) {
    SCOPED_TRACE(fmt::format("Logon {}", attempt));
    std::shared_ptr<fix::testing::FixPeer> peer = acceptor.waitForPeer(20s);
    ASSERT_TRUE(peer) << bridge.log();
    const std::optional<std::string> first = peer->receiveType("V", 10s);
    ASSERT_TRUE(first) << "subscribed after the Logon\n" << bridge.log();
    EXPECT_EQ(e2e::field(*first, "55"), "XAUUSD");
    const std::optional<std::string> second = peer->receiveType("V", 10s);
    ASSERT_TRUE(second);
    EXPECT_EQ(e2e::field(*second, "55"), "GOLD");
    if (attempt < 8) peer->close();  // dropped at once: the gateway connects again within a millisecond
  }
  EXPECT_EQ(bridge.stop(), 0) << bridge.log();
  EXPECT_EQ(countLines(bridge.log(), "Subscribed XAUUSD on YOFX2"), 8u);
}

// ---- With the gateway's reconnect and liveness supervision ------------------

// The simulator killed and started again on the same port: the gateway logs
// in again by itself, the bridge subscribes again, quotes flow again.
TEST(BridgeE2E, ResubscribesAfterSimulatorRestart) {
  TempDir dir;
  NatsServer nats(kNatsServer, dir.path());
  const std::vector<std::string> simArgs = {"--rate", "50", "--store", dir.file("sim-store")};
  auto sim = std::make_unique<Simulator>(kSimulator, dir.path(), simArgs, std::vector<std::string>{}, "sim1");
  const int port = sim->port();
  BridgeProcess bridge(
      dir, nats.url(), port,
      {"FIX_BRIDGE_SYMBOLS=XAUUSD", "FIX_RECONNECT=true", "FIX_RECONNECT_MIN_MS=100", "FIX_RECONNECT_MAX_MS=500"});
  StreamReader reader(nats.url());
  SubjectCount quotes(reader, "fix.YOFX2.md.XAUUSD");
  ASSERT_TRUE(eventually([&] { return quotes() >= 20; }, 30s)) << bridge.log();

  sim->process().signal(SIGKILL);
  ASSERT_TRUE(sim->process().wait(10s));
  sim.reset();
  ASSERT_TRUE(eventually([&] { return countLines(bridge.log(), "Session YOFX2 is DISCONNECTED") >= 2; }, 30s))
      << bridge.log();
  std::vector<std::string> args = simArgs;
  args.insert(args.end(), {"--port", std::to_string(port)});
  sim = std::make_unique<Simulator>(kSimulator, dir.path(), args, std::vector<std::string>{}, "sim2");

  ASSERT_TRUE(eventually([&] { return countLines(bridge.log(), "Subscribed XAUUSD on YOFX2") >= 2; }, 60s))
      << bridge.log();
  std::set<std::string> snapshots;  // MDReqIDs of the snapshots: one per subscription
  ASSERT_TRUE(eventually(
      [&] {
        for (const StoredMessage& m : reader.read(kQuoteStream)) {
          if (m.subject != "fix.YOFX2.md.XAUUSD") continue;
          const std::string id = Json::parse(m.body)["mdReqID"];
          if (!id.empty()) snapshots.insert(id);
        }
        return snapshots.size() >= 2;
      },
      30s));
  const size_t before = quotes();
  EXPECT_TRUE(eventually([&] { return quotes() >= before + 20; }, 30s)) << "quotes flow again";
  EXPECT_EQ(bridge.stop(), 0) << bridge.log();
}

// A counterparty that accepts the Logon and then sends nothing: a
// TestRequest after the heartbeat interval and a margin, a disconnect when it
// is not answered, a new connection, and the symbols subscribed again.
// (Production heartbeat interval: this takes over a minute, so it runs in the
// builds without sanitizers only.)
TEST(BridgeE2E, SilentCounterpartyIsDroppedAndReconnected) {
#ifdef FIX_SANITIZER_BUILD
  GTEST_SKIP() << "waits out production timings; run in the build without sanitizers";
#endif
  TempDir dir;
  NatsServer nats(kNatsServer, dir.path());
  fix::testing::FixAcceptor acceptor;
  BridgeProcess bridge(dir, nats.url(), acceptor.port(),
                       {"FIX_BRIDGE_SYMBOLS=XAUUSD", "FIX_LIVENESS=true", "FIX_RECONNECT=true",
                        "FIX_RECONNECT_MIN_MS=100", "FIX_RECONNECT_MAX_MS=500"});
  std::shared_ptr<fix::testing::FixPeer> silent = acceptor.waitForPeer(20s);
  ASSERT_TRUE(silent);
  ASSERT_TRUE(silent->receiveType("V", 20s));
  ASSERT_TRUE(silent->receiveType("1", 120s)) << "a TestRequest";
  ASSERT_TRUE(silent->waitClosed(120s)) << "dropped when the TestRequest goes unanswered";
  std::shared_ptr<fix::testing::FixPeer> again = acceptor.waitForPeer(60s);
  ASSERT_TRUE(again) << "connected again";
  const std::optional<std::string> request = again->receiveType("V", 20s);
  ASSERT_TRUE(request) << "subscribed again after the new Logon";
  EXPECT_EQ(e2e::field(*request, "55"), "XAUUSD");
  EXPECT_EQ(bridge.stop(), 0) << bridge.log();
}

}  // namespace
