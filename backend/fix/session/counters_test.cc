// The running counts of GetCounters() over a real loopback session: what
// the counterparty sent and what it received, message by message, the
// recovery work, and the cause of each way a session ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fix/codec/codec.h"
#include "fix/counters.h"
#include "fix/session/engine.h"
#include "fix/testing/fix_acceptor.h"

namespace fix {
namespace {

using namespace std::chrono_literals;
using ::fix::testing::FixPeer;
using ::fix::testing::HarnessOptions;
using ::fix::testing::SessionHarness;
using ::fix::testing::waitUntil;

SessionCounters countersOf(GatewayEngine& gw, const std::string& id = "YOFX2") {
  for (SessionCounters& c : gw.GetCounters().Sessions) {
    if (c.SessionID == id) return c;
  }
  ADD_FAILURE() << "no counters for " << id;
  return {};
}

QueueCounters queueOf(GatewayEngine& gw, std::string_view name) {
  for (QueueCounters& q : gw.GetCounters().Queues) {
    if (q.Name == name) return q;
  }
  ADD_FAILURE() << "no queue " << name;
  return {};
}

// The messages of `history` by kind.
std::map<MessageKind, uint64_t> byKind(const std::vector<std::string>& history) {
  std::map<MessageKind, uint64_t> n;
  for (const std::string& m : history) ++n[messageKindOf(extractTag(m, "35"))];
  return n;
}

TEST(MessageKinds, EveryMsgTypeTheGatewayKnowsHasItsKindAndName) {
  struct Case {
    std::string_view msgType;
    MessageKind kind;
    std::string_view name;
  };
  const std::vector<Case> cases = {
      {"A", MessageKind::kLogon, "logon"},
      {"0", MessageKind::kHeartbeat, "heartbeat"},
      {"1", MessageKind::kTestRequest, "test_request"},
      {"2", MessageKind::kResendRequest, "resend_request"},
      {"3", MessageKind::kReject, "reject"},
      {"4", MessageKind::kSequenceReset, "sequence_reset"},
      {"5", MessageKind::kLogout, "logout"},
      {"V", MessageKind::kMarketDataRequest, "market_data_request"},
      {"W", MessageKind::kMarketData, "market_data"},
      {"X", MessageKind::kMarketData, "market_data"},
      {"Y", MessageKind::kMarketDataReject, "market_data_reject"},
      {"8", MessageKind::kExecutionReport, "execution_report"},
      {"9", MessageKind::kOrderCancelReject, "order_cancel_reject"},
      {"j", MessageKind::kBusinessReject, "business_reject"},
      {"AP", MessageKind::kPosition, "position"},
      {"AO", MessageKind::kPosition, "position"},
      {"AE", MessageKind::kTradeCapture, "trade_capture"},
      {"AQ", MessageKind::kTradeCapture, "trade_capture"},
      {"", MessageKind::kOther, "other"},
      {"B", MessageKind::kOther, "other"},
      {"AA", MessageKind::kOther, "other"},
      {"W1", MessageKind::kOther, "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msgType);
    EXPECT_EQ(messageKindOf(c.msgType), c.kind);
    EXPECT_EQ(messageKindName(messageKindOf(c.msgType)), c.name);
  }
  // Every kind and every cause has a name of its own.
  std::vector<std::string_view> names;
  for (size_t k = 0; k < kMessageKinds; ++k) names.push_back(messageKindName(static_cast<MessageKind>(k)));
  for (size_t c = 0; c < kDisconnectCauses; ++c) names.push_back(disconnectCauseName(static_cast<DisconnectCause>(c)));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

// Everything the counterparty sends is counted as received by its kind,
// everything on its wire as sent by its kind (resent messages and gap fills
// included), and the recovery work on both sides has its counts.
TEST(SessionCountersTest, CountEveryMessageBothWaysAndTheRecoveryWork) {
  SessionHarness h;
  const auto before = std::chrono::system_clock::now();
  std::shared_ptr<FixPeer> peer = h.logIn();
  ASSERT_NE(peer, nullptr);
  SessionCounters c = countersOf(*h.gw);
  EXPECT_EQ(c.Logons, 1u);
  EXPECT_EQ(c.received(MessageKind::kLogon), 1u);
  EXPECT_GE(c.LastReceived, before);

  Result<std::string> md = h.gw->SubscribeMarketData("YOFX2", "XAUUSD");
  ASSERT_TRUE(md.has_value());
  ASSERT_TRUE(peer->receiveType("V").has_value());
  ASSERT_TRUE(peer->send("W", fmt::format("262={}\00155=XAUUSD\001268=2\001269=0\001270=1.5\001271=1\001"
                                          "269=1\001270=1.6\001271=1\001",
                                          *md)));
  ASSERT_TRUE(peer->send("X",
                         "268=2\001279=0\001269=0\00155=XAUUSD\001270=1.4\001271=2\001"
                         "279=0\001269=1\00155=XAUUSD\001270=1.7\001271=2\001"));
  ASSERT_TRUE(peer->send("1", "112=PING\001"));
  ASSERT_TRUE(peer->receiveType("0").has_value());
  // The whole story so far, resent: the MarketDataRequest again, every other
  // number as a gap fill.
  const int64_t sentSoFar = h.session->OutSeqNum.load();
  ASSERT_TRUE(peer->send("2", "7=1\00116=0\001"));
  ASSERT_TRUE(waitUntil([&] {
    return countersOf(*h.gw).MessagesGapFilled + countersOf(*h.gw).MessagesResent >= static_cast<uint64_t>(sentSoFar);
  }));
  // A gap of two numbers: asked for with one ResendRequest.
  peer->setNextSeqNum(peer->nextSeqNum() + 2);
  ASSERT_TRUE(peer->send("0"));
  ASSERT_TRUE(peer->receiveType("2").has_value());

  c = countersOf(*h.gw);
  EXPECT_EQ(c.received(MessageKind::kMarketData), 2u);
  EXPECT_EQ(c.received(MessageKind::kTestRequest), 1u);
  EXPECT_EQ(c.received(MessageKind::kResendRequest), 1u);
  EXPECT_EQ(c.received(MessageKind::kHeartbeat), 1u);
  EXPECT_EQ(c.GapsDetected, 1u);
  EXPECT_EQ(c.ResendRequestsAnswered, 1u);
  EXPECT_EQ(c.MessagesResent, 1u);  // the MarketDataRequest, the only application message
  EXPECT_GE(c.MessagesGapFilled, static_cast<uint64_t>(sentSoFar - 1));
  EXPECT_EQ(queueOf(*h.gw, "market_data").Pushed, 3u);  // the snapshot, and one record per entry of the refresh

  // The counterparty ends the session: the gateway's Logout answer is the
  // last thing on the wire.
  ASSERT_TRUE(peer->send("5", "58=bye\001"));
  ASSERT_TRUE(h.waitForStatus(kStatusDisconnected));
  ASSERT_TRUE(peer->waitClosed());
  c = countersOf(*h.gw);
  EXPECT_EQ(c.received(MessageKind::kLogout), 1u);
  EXPECT_EQ(c.disconnects(DisconnectCause::kCounterpartyLogout), 1u);

  // What was sent, by kind, is exactly what the counterparty read.
  const std::map<MessageKind, uint64_t> onTheWire = byKind(peer->history());
  for (size_t k = 0; k < kMessageKinds; ++k) {
    const auto kind = static_cast<MessageKind>(k);
    const auto it = onTheWire.find(kind);
    EXPECT_EQ(c.sent(kind), it == onTheWire.end() ? 0u : it->second) << messageKindName(kind);
  }
  EXPECT_EQ(c.sent(MessageKind::kLogout), 1u);
  EXPECT_GE(c.sent(MessageKind::kSequenceReset), c.MessagesGapFilled);
  EXPECT_EQ(c.sent(MessageKind::kMarketDataRequest), 2u);  // sent, and resent
}

// Each way a session ends is counted once, under its own cause, and under
// no other.
TEST(SessionCountersTest, EachEndHasItsCause) {
  struct Case {
    std::string name;
    DisconnectCause cause;
    std::function<void(HarnessOptions&)> setup;
    // Brings the session down; true when it went as planned.
    std::function<bool(SessionHarness&)> act;
  };
  auto loggedIn = [](SessionHarness& h, const std::function<void(FixPeer&)>& then) {
    std::shared_ptr<FixPeer> peer = h.logIn();
    if (!peer) return false;
    then(*peer);
    return h.waitForStatus(kStatusDisconnected, 5s);
  };
  auto connectOnly = [](SessionHarness& h) {
    return h.gw->Connect("YOFX2").ok() &&
           waitUntil([&] { return countersOf(*h.gw).Disconnects != SessionCounters{}.Disconnects; }, 5000ms);
  };
  const std::vector<Case> cases = {
      {"application",
       DisconnectCause::kApplication,
       {},
       [&](SessionHarness& h) {
         return loggedIn(h, [&](FixPeer&) {
           h.gw->Disconnect("YOFX2").IgnoreError();
           // Disconnecting a session that is down already ends nothing.
           h.gw->Disconnect("YOFX2").IgnoreError();
         });
       }},
      {"counterparty logout",
       DisconnectCause::kCounterpartyLogout,
       {},
       [&](SessionHarness& h) { return loggedIn(h, [](FixPeer& p) { p.send("5"); }); }},
      {"read error",
       DisconnectCause::kReadError,
       {},
       [&](SessionHarness& h) { return loggedIn(h, [](FixPeer& p) { p.close(); }); }},
      {"oversized message",
       DisconnectCause::kOversizedMessage,
       {},
       [&](SessionHarness& h) {
         return loggedIn(h, [](FixPeer& p) {
           p.sendRaw("8=FIX.4.4\0019=99999999\001" + std::string(Connection::kMaxCarryOver + 4096, 'x'));
         });
       }},
      {"no answer", DisconnectCause::kNoAnswer,
       [](HarnessOptions& o) { o.supervision = Supervision{.liveness = true}; },
       [&](SessionHarness& h) { return loggedIn(h, [](FixPeer&) {}); }},  // the counterparty stays silent
      {"logon failed", DisconnectCause::kLogonFailed,
       [](HarnessOptions& o) {
         o.acceptor.onLogon = [](FixPeer& p, const std::string&) { p.send("5", "58=not you\001"); };
       },
       connectOnly},
      {"connect failed", DisconnectCause::kConnectFailed,
       [](HarnessOptions& o) { o.configure = [](SessionConfig& s) { s.Port = 1; }; },  // nothing listens there
       connectOnly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HarnessOptions options;
    if (c.setup) c.setup(options);
    SessionHarness h(options);
    ASSERT_TRUE(c.act(h));
    ASSERT_TRUE(waitUntil([&] { return countersOf(*h.gw).disconnects(c.cause) > 0; }));
    const SessionCounters counts = countersOf(*h.gw);
    for (size_t k = 0; k < kDisconnectCauses; ++k) {
      const auto cause = static_cast<DisconnectCause>(k);
      EXPECT_EQ(counts.disconnects(cause), cause == c.cause ? 1u : 0u) << disconnectCauseName(cause);
    }
    EXPECT_EQ(counts.ReconnectAttempts, 0u);
  }
}

// With reconnect on, a session the counterparty drops comes back by itself:
// one reconnect attempt, a second Logon.
TEST(SessionCountersTest, ReconnectAttemptsAndLogons) {
  HarnessOptions options;
  options.supervision = Supervision{.reconnect = true, .reconnectMin = 20ms, .reconnectMax = 20ms};
  SessionHarness h(options);
  std::shared_ptr<FixPeer> peer = h.logIn();
  ASSERT_NE(peer, nullptr);
  peer->close();
  std::shared_ptr<FixPeer> again = h.acceptor.waitForPeer();
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(waitUntil([&] { return countersOf(*h.gw).Logons == 2; }));
  const SessionCounters c = countersOf(*h.gw);
  EXPECT_EQ(c.ReconnectAttempts, 1u);
  EXPECT_EQ(c.disconnects(DisconnectCause::kReadError), 1u);
  EXPECT_EQ(c.received(MessageKind::kLogon), 2u);
  h.gw->Disconnect("YOFX2").IgnoreError();
}

// Every configured session is reported, in the session table's order, and
// every queue with its capacity.
TEST(SessionCountersTest, EverySessionAndQueueIsReported) {
  SessionHarness h;
  const GatewayCounters all = h.gw->GetCounters();
  ASSERT_EQ(all.Sessions.size(), h.gw->sessionOrder().size());
  for (size_t i = 0; i < all.Sessions.size(); ++i) EXPECT_EQ(all.Sessions[i].SessionID, h.gw->sessionOrder()[i]);
  std::vector<std::pair<std::string, size_t>> queues;
  for (const QueueCounters& q : all.Queues) queues.emplace_back(q.Name, q.Capacity);
  const std::vector<std::pair<std::string, size_t>> expected = {
      {"market_data", kMarketDataCapacity},
      {"market_data_rejects", kMdRejectsCapacity},
      {"execution_reports", kExecReportsCapacity},
      {"positions", kPositionsCapacity},
      {"trades", kTradesCapacity},
      {"order_statuses", kOrderStatusesCapacity},
  };
  EXPECT_EQ(queues, expected);
}

}  // namespace
}  // namespace fix
