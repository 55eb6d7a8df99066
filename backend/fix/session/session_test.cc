// The life of a session over real loopback connections: Connect and its
// refusals, the status in each state, connection failures, Disconnect (by the
// application, during the Logon, after an inbound Logout or a closed peer),
// reconnection, and Shutdown with tasks in every state.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fix/codec/codec.h"
#include "fix/session/engine.h"
#include "fix/testing/fix_acceptor.h"
#include "fix/testing/log_capture.h"
#include "fix/testing/loopback.h"
#include "fix/testing/test_points.h"

namespace fix {
namespace {

using testing::FixPeer;
using testing::HarnessOptions;
using testing::LogCapture;
using testing::SessionHarness;
using testing::waitUntil;
using namespace std::chrono_literals;

constexpr std::string_view kName = "YOFX Market Data Feed";

TEST(ConnectTest, RefusesUnknownAndBusySessions) {
  LogCapture log;
  HarnessOptions o;
  o.acceptor.autoLogon = false;
  SessionHarness h(o);

  Error err = h.gw->Connect("NOPE");
  EXPECT_EQ(err.message(), "session not found: NOPE");
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(h.gw->runningTasks(), 0u);

  ASSERT_TRUE(h.gw->Connect("YOFX2").ok());
  // At once: "CONNECTING", or already "CONNECTED" when the connect task has
  // reached the loopback listener meanwhile (the Logon is never answered).
  const std::string first = h.status();
  EXPECT_TRUE(first == "CONNECTING" || first == "CONNECTED") << first;
  err = h.gw->Connect("YOFX2");
  EXPECT_TRUE(err.message() == "session already CONNECTING" || err.message() == "session already CONNECTED")
      << err.message();

  // The Logon is on the wire and unanswered: "CONNECTED".
  std::shared_ptr<FixPeer> peer = h.acceptor.waitForPeer();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->receiveType("A"));
  EXPECT_EQ(h.status(), "CONNECTED");
  EXPECT_EQ(h.gw->Connect("YOFX2").message(), "session already CONNECTED");

  peer->sendRaw(peer->logonAnswer());
  ASSERT_TRUE(h.waitForStatus(kStatusLoggedIn));
  EXPECT_EQ(h.gw->Connect("YOFX2").message(), "session already LOGGED_IN");
  // No second attempt was ever started.
  EXPECT_EQ(h.acceptor.accepted(), 1u);
  EXPECT_EQ(log.count("[FIX] Connecting to"), 1u);
}

TEST(ConnectTest, SnapshotShowsEachState) {
  LogCapture log;
  testing::SilentListener silent;
  HarnessOptions o;
  o.timings.connectTimeout = 10s;
  o.configure = [&](SessionConfig& s) { s.Port = silent.port(); };
  SessionHarness h(o);

  EXPECT_EQ(h.info().Status, "DISCONNECTED");
  EXPECT_EQ(h.info().LastHeartbeat, TimePoint{});
  ASSERT_TRUE(h.gw->Connect("YOFX2").ok());
  // The dial hangs (10 s): the session is "CONNECTING" with no stream.
  EXPECT_EQ(h.info().Status, "CONNECTING");
  EXPECT_EQ(h.conn(), nullptr);
  h.gw->Shutdown();
  EXPECT_EQ(h.info().Status, "DISCONNECTED");
}

TEST(ConnectTest, FailedAttemptsLeaveTheSessionDisconnectedAndReconnectable) {
  {
    SCOPED_TRACE("nothing listens");
    LogCapture log;
    testing::RefusingPort refusing;  // bound, never listening: a dial is refused
    const int port = refusing.port();
    HarnessOptions o;
    o.configure = [&](SessionConfig& s) { s.Port = port; };
    SessionHarness h(o);
    ASSERT_TRUE(h.gw->Connect("YOFX2").ok());
    ASSERT_TRUE(log.waitFor("[FIX] Failed to connect to"));
    EXPECT_TRUE(log.contains(
        fmt::format("[FIX] Failed to connect to {}: dial tcp 127.0.0.1:{}: connect: connection refused", kName, port)));
    ASSERT_TRUE(h.waitForStatus(kStatusDisconnected));
    ASSERT_TRUE(waitUntil([&] { return h.gw->runningTasks() == 0; }));
    // A later Connect is accepted.
    EXPECT_TRUE(h.gw->Connect("YOFX2").ok());
  }
  {
    SCOPED_TRACE("TLS peer that never answers the handshake");
    LogCapture log;
    HarnessOptions o;
    o.acceptor.autoLogon = false;
    o.configure = [](SessionConfig& s) { s.SSL = true; };
    SessionHarness h(o);
    ASSERT_TRUE(h.gw->Connect("YOFX2").ok());
    ASSERT_TRUE(log.waitFor("[FIX] TLS handshake failed for"));
    ASSERT_TRUE(h.waitForStatus(kStatusDisconnected));
    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ(lines.at(1), fmt::format("[FIX] Upgrading connection to TLS for {}", kName));
    EXPECT_TRUE(lines.at(2).starts_with(fmt::format("[FIX] TLS handshake failed for {}: ", kName))) << lines.at(2);
    EXPECT_EQ(log.count("TCP optimizations"), 0u);
    EXPECT_EQ(h.conn(), nullptr);
  }
  {
    SCOPED_TRACE("Logon refused, then accepted");
    LogCapture log;
    HarnessOptions o;
    int attempt = 0;
    o.acceptor.onLogon = [&](FixPeer& p, const std::string&) {
      if (attempt++ == 0) {
        p.send("5", "58=try again\001");
      } else {
        p.sendRaw(p.logonAnswer());
      }
    };
    SessionHarness h(o);
    ASSERT_TRUE(h.gw->Connect("YOFX2").ok());
    ASSERT_TRUE(log.waitFor("[FIX] Logon failed for"));
    ASSERT_TRUE(h.waitForStatus(kStatusDisconnected));
    ASSERT_TRUE(h.acceptor.waitForPeer());
    std::shared_ptr<FixPeer> peer = h.logIn();
    ASSERT_TRUE(peer);
    // The first Logon's number stays used: the second takes the next one.
    EXPECT_EQ(extractTag(peer->history().front(), "34"), "2");
  }
}

TEST(DisconnectTest, SendsOneUnstoredLogoutAndClosesTheStream) {
  LogCapture log;
  testing::TestPoints points;
  HarnessOptions o;
  o.timings.heartbeatInterval = 10s;
  o.testHook = points.hook();
  SessionHarness h(o);
  std::shared_ptr<FixPeer> peer = h.logIn();
  ASSERT_TRUE(peer);
  const int64_t before = h.session->OutSeqNum.load();
  // The reader task is at its read: the close will fail it.
  ASSERT_TRUE(points.waitFor(TestPoint::kReaderReading));

  ASSERT_TRUE(h.gw->Disconnect("YOFX2").ok());
  EXPECT_EQ(h.status(), "DISCONNECTED");
  EXPECT_EQ(h.conn(), nullptr);

  std::optional<std::string> logout = peer->receiveType("5");
  ASSERT_TRUE(logout);
  const std::string seq = std::to_string(before + 1);
  const std::string body =
      "35=5\00149=YOFX2\00156=YOFX\00134=" + seq + "\00152=" + std::string(extractTag(*logout, "52")) + "\001";
  EXPECT_EQ(*logout, buildMessage("FIX.4.4", body));  // exactly the five header fields
  EXPECT_TRUE(peer->waitClosed());
  EXPECT_FALSE(h.gw->getStoredMessage(*h.session, before + 1).has_value());
  EXPECT_EQ(h.session->OutSeqNum.load(), before + 1);

  const std::vector<std::string> lines = log.lines();
  const auto sent =
      std::find(lines.begin(), lines.end(), fmt::format("[FIX] Sent Logout to {}: SeqNum={}", kName, seq));
  ASSERT_NE(sent, lines.end());
  EXPECT_EQ(*(sent + 1), fmt::format("[FIX] Disconnected from {}", kName));

  // The reader's pending read fails on the closed stream; its own Disconnect
  // finds no stream and only logs again. Then every task has ended.
  EXPECT_TRUE(log.waitFor(fmt::format("[FIX] Read error for {}: ", kName)));
  EXPECT_TRUE(waitUntil([&] { return log.count("[FIX] Disconnected from") == 2; }));
  EXPECT_EQ(log.count("[FIX] Sent Logout"), 1u);
  // The heartbeat task (10 s interval) ends with its stream, not at its next
  // tick, so no task outlives the session.
  EXPECT_TRUE(waitUntil([&] { return h.gw->runningTasks() == 0; }, 2s)) << h.gw->runningTasks();
  EXPECT_EQ(h.session->OutSeqNum.load(), before + 1);

  // A second call: no Logout, no number.
  ASSERT_TRUE(h.gw->Disconnect("YOFX2").ok());
  EXPECT_EQ(log.count("[FIX] Sent Logout"), 1u);
  EXPECT_EQ(h.session->OutSeqNum.load(), before + 1);
  EXPECT_EQ(h.gw->Disconnect("NOPE").message(), "session not found: NOPE");
}

TEST(DisconnectTest, DuringTheLogonFailsTheLogon) {
  LogCapture log;
  HarnessOptions o;
  o.acceptor.autoLogon = false;
  o.timings.logonReadTimeout = 10s;
  SessionHarness h(o);
  ASSERT_TRUE(h.gw->Connect("YOFX2").ok());
  std::shared_ptr<FixPeer> peer = h.acceptor.waitForPeer();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->receiveType("A"));

  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(h.gw->Disconnect("YOFX2").ok());
  std::optional<std::string> logout = peer->receiveType("5");
  ASSERT_TRUE(logout);
  EXPECT_EQ(extractTag(*logout, "34"), "2");
  ASSERT_TRUE(log.waitFor(fmt::format("[FIX] Logon failed for {}: failed to read logon response: ", kName)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // not the 10 s read deadline
  EXPECT_EQ(h.status(), "DISCONNECTED");
  EXPECT_EQ(h.conn(), nullptr);
  EXPECT_TRUE(waitUntil([&] { return h.gw->runningTasks() == 0; }));
  EXPECT_EQ(log.count("[FIX] Logged in"), 0u);
}

TEST(DisconnectTest, InboundLogoutIsAnsweredAndEndsTheSession) {
  LogCapture log;
  HarnessOptions o;
  o.timings.heartbeatInterval = 10s;
  SessionHarness h(o);
  std::shared_ptr<FixPeer> peer = h.logIn();
  ASSERT_TRUE(peer);
  const int64_t out = h.session->OutSeqNum.load();

  ASSERT_TRUE(peer->send("5", "58=end of day\001"));
  std::optional<std::string> logout = peer->receiveType("5");
  ASSERT_TRUE(logout);
  EXPECT_EQ(extractTag(*logout, "34"), std::to_string(out + 1));
  EXPECT_TRUE(peer->waitClosed());
  ASSERT_TRUE(h.waitForStatus(kStatusDisconnected));
  EXPECT_TRUE(log.contains(fmt::format("[FIX] Received Logout from {}: end of day", kName)));
  // The reader ended by itself on seeing the status; it logged no read error.
  // The heartbeat task ended with the stream.
  ASSERT_TRUE(waitUntil([&] { return h.gw->runningTasks() == 0; }));
  EXPECT_EQ(log.count("[FIX] Read error"), 0u);
  EXPECT_EQ(log.count("[FIX] Disconnected from"), 1u);
}

TEST(DisconnectTest, PeerCloseEndsTheSessionAndItCanLogOnAgain) {
  LogCapture log;
  SessionHarness h;
  std::shared_ptr<FixPeer> peer = h.logIn();
  ASSERT_TRUE(peer);
  const int64_t out = h.session->OutSeqNum.load();

  peer->close();
  ASSERT_TRUE(log.waitFor(fmt::format("[FIX] Read error for {}: EOF", kName)));
  ASSERT_TRUE(h.waitForStatus(kStatusDisconnected));
  EXPECT_EQ(h.conn(), nullptr);

  // Reconnect: a new connection, the numbering continues, and in the end one
  // heartbeat task and one reader task run (the old ones have ended).
  std::shared_ptr<FixPeer> again = h.logIn();
  ASSERT_TRUE(again);
  const int64_t logonSeq = std::stoll(std::string(extractTag(again->history().front(), "34")));
  EXPECT_GT(logonSeq, out);
  ASSERT_TRUE(again->receiveType("0"));  // heartbeats flow on the new stream
  EXPECT_TRUE(waitUntil([&] { return h.gw->runningTasks() == 2; }));
}

// Shutdown (and the destructor) ends every task promptly, whatever it is
// doing, and sends no Logout.
TEST(ShutdownTest, JoinsTasksInEveryState) {
  struct Case {
    std::string name;
    std::function<void(HarnessOptions&, int silentPort)> setup;
    std::function<bool(SessionHarness&, LogCapture&)> reached;  // the state to shut down in
  };
  const std::vector<Case> cases = {
      {"dialling a peer that never answers",
       [](HarnessOptions& o, int port) { o.configure = [port](SessionConfig& s) { s.Port = port; }; },
       [](SessionHarness& h, LogCapture&) { return h.status() == "CONNECTING"; }},
      {"TLS handshake with a peer that does not speak TLS",
       [](HarnessOptions& o, int) {
         o.acceptor.autoLogon = false;
         o.configure = [](SessionConfig& s) { s.SSL = true; };
       },
       [](SessionHarness& h, LogCapture& log) {
         return log.contains("[FIX] Upgrading connection to TLS") && h.acceptor.accepted() == 1;
       }},
      {"reading the Logon answer", [](HarnessOptions& o, int) { o.acceptor.autoLogon = false; },
       [](SessionHarness& h, LogCapture& log) {
         return log.contains("[FIX] Sending Logon") && h.status() == "CONNECTED";
       }},
      {"logged in, reader and heartbeat waiting", [](HarnessOptions&, int) {},
       [](SessionHarness& h, LogCapture&) { return h.status() == "LOGGED_IN" && h.gw->runningTasks() == 2; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    testing::SilentListener silent;
    HarnessOptions o;
    o.timings = Timings{};  // production time-outs: only Shutdown can end the waits quickly
    c.setup(o, silent.port());
    SessionHarness h(o);
    ASSERT_TRUE(h.gw->Connect("YOFX2").ok());
    ASSERT_TRUE(waitUntil([&] { return c.reached(h, log); }));

    const auto start = std::chrono::steady_clock::now();
    h.gw->Shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(h.gw->runningTasks(), 0u);
    EXPECT_EQ(h.info().Status, "DISCONNECTED");
    EXPECT_EQ(log.count("Logout"), 0u);
    EXPECT_EQ(log.count("failed"), 0u);  // ended silently
    EXPECT_EQ(log.count("Read error"), 0u);
    EXPECT_FALSE(h.gw->Connect("YOFX2").ok());  // no task starts after Shutdown
  }
}

TEST(ShutdownTest, WakesAReaderWaitingOnAFullQueue) {
  LogCapture log;
  HarnessOptions o;
  o.timings = Timings{};
  SessionHarness h(o);
  std::shared_ptr<FixPeer> peer = h.logIn();
  ASSERT_TRUE(peer);
  EventQueue<ExecutionReport>& q = h.gw->GetExecutionReports();
  while (q.tryPush(ExecutionReport{})) {
  }

  ASSERT_TRUE(peer->send("8", "37=O1\001150=0\00155=XAUUSD\001"));
  ASSERT_TRUE(log.waitFor("[FIX] Execution Report from"));
  ASSERT_TRUE(peer->send("0"));
  std::this_thread::sleep_for(100ms);  // a reader that was not held would handle the Heartbeat now
  EXPECT_EQ(log.count("[FIX] Received Heartbeat"), 0u);

  const auto start = std::chrono::steady_clock::now();
  h.gw.reset();  // the destructor shuts down
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(log.count("[FIX] Received Heartbeat"), 0u);
  EXPECT_TRUE(peer->waitClosed());
  for (const std::string& m : peer->history()) EXPECT_NE(extractTag(m, "35"), "5");
}

}  // namespace
}  // namespace fix
