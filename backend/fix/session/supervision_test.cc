// Opt-in supervision: reconnect after a session ends on its own, and the
// liveness TestRequest. Off by default, and then nothing of it happens.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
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

using testing::FixPeer;
using testing::HarnessOptions;
using testing::LogCapture;
using testing::SessionHarness;
using testing::waitUntil;
using namespace std::chrono_literals;

// The session's disconnects by cause, those with none left out.
std::map<std::string, uint64_t> causesOf(GatewayEngine& gw) {
  std::map<std::string, uint64_t> out;
  for (const SessionCounters& c : gw.GetCounters().Sessions) {
    for (size_t k = 0; k < kDisconnectCauses; ++k) {
      const auto cause = static_cast<DisconnectCause>(k);
      if (c.disconnects(cause) > 0) out[std::string(disconnectCauseName(cause))] += c.disconnects(cause);
    }
  }
  return out;
}

constexpr std::string_view kName = "YOFX Market Data Feed";

Supervision reconnecting() {
  Supervision s;
  s.reconnect = true;
  s.reconnectMin = 20ms;
  s.reconnectMax = 80ms;
  return s;
}

// Every way a session ends on its own. With reconnect on it is connected and
// logged on again; with supervision off (the default) it stays down: the
// decision is taken on the ending task, so once every task has ended nothing
// more can happen.
TEST(ReconnectTest, ASessionThatEndsOnItsOwnIsConnectedAgain) {
  struct Case {
    std::string name;
    std::function<void(FixPeer&)> end;  // what the counterparty does to end the session
  };
  const std::vector<Case> cases = {
      {"the counterparty closes the connection", [](FixPeer& p) { p.close(); }},
      {"the counterparty logs out", [](FixPeer& p) { p.send("5", "58=maintenance\001"); }},
  };
  for (const Case& c : cases) {
    for (const bool on : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, reconnect {}", c.name, on ? "on" : "off"));
      LogCapture log;
      HarnessOptions o;
      o.timings.heartbeatInterval = 10s;
      if (on) o.supervision = reconnecting();
      SessionHarness h(o);
      std::shared_ptr<FixPeer> peer = h.logIn();
      ASSERT_TRUE(peer);
      c.end(*peer);
      if (!on) {
        ASSERT_TRUE(h.waitForStatus(kStatusDisconnected));
        ASSERT_TRUE(waitUntil([&] { return h.gw->runningTasks() == 0; }));
        EXPECT_EQ(log.count("[FIX] Reconnecting"), 0u);
        EXPECT_EQ(h.acceptor.accepted(), 1u);
        continue;
      }
      ASSERT_TRUE(log.waitFor(fmt::format("[FIX] Reconnecting to {} in 20 ms", kName)));
      std::shared_ptr<FixPeer> again = h.acceptor.waitForPeer();
      ASSERT_TRUE(again);
      ASSERT_TRUE(waitUntil([&] { return log.count("[FIX] Logged in to") == 2; }));
      EXPECT_EQ(h.status(), "LOGGED_IN");
      EXPECT_EQ(h.conn() != nullptr, true);
    }
  }
}

// Attempts that fail are retried with a wait that doubles up to the maximum;
// a Logon resets it.
TEST(ReconnectTest, FailedAttemptsBackOffAndALogonResetsTheWait) {
  LogCapture log;
  HarnessOptions o;
  o.supervision = reconnecting();
  int logons = 0;
  std::mutex arrivalsMu;
  std::vector<std::chrono::steady_clock::time_point> arrivals;  // guarded by arrivalsMu
  auto logonArrivals = [&] {
    std::lock_guard<std::mutex> lock(arrivalsMu);
    return arrivals;
  };
  o.acceptor.onLogon = [&](FixPeer& p, const std::string&) {
    {
      std::lock_guard<std::mutex> lock(arrivalsMu);
      arrivals.push_back(std::chrono::steady_clock::now());
    }
    // The first four Logons are refused, the fifth accepted.
    if (++logons < 5) {
      p.send("5", "58=not yet\001");
    } else {
      p.sendRaw(p.logonAnswer());
    }
  };
  SessionHarness h(o);
  ASSERT_TRUE(h.gw->Connect("YOFX2").ok());
  ASSERT_TRUE(log.waitFor(fmt::format("[FIX] Logged in to {}", kName)));
  std::vector<std::string> waits;
  for (const std::string& l : log.lines()) {
    if (l.starts_with("[FIX] Reconnecting")) waits.push_back(l.substr(l.rfind(" in ") + 4));
  }
  EXPECT_EQ(waits, (std::vector<std::string>{"20 ms", "40 ms", "80 ms", "80 ms"}));
  EXPECT_EQ(log.count("[FIX] Logon failed"), 4u);
  // The waits themselves: each attempt's Logon arrives at least the logged
  // wait after the refusal of the one before (which came after that one's
  // Logon arrived). Lower bounds only: a slow machine only lengthens them.
  const std::vector<std::chrono::steady_clock::time_point> at = logonArrivals();
  ASSERT_EQ(at.size(), 5u);
  const std::chrono::milliseconds expected[] = {20ms, 40ms, 80ms, 80ms};
  for (size_t i = 0; i + 1 < at.size(); ++i) EXPECT_GE(at[i + 1] - at[i], expected[i]) << "wait " << i + 1;

  // The session ends again: the wait starts over at the minimum.
  std::shared_ptr<FixPeer> peer;
  while (std::shared_ptr<FixPeer> p = h.acceptor.waitForPeer(0ms)) peer = p;
  ASSERT_TRUE(peer);
  peer->close();
  ASSERT_TRUE(waitUntil([&] { return log.count("[FIX] Reconnecting") == 5; }));
  EXPECT_EQ(log.count(fmt::format("[FIX] Reconnecting to {} in 20 ms", kName)), 2u);
  ASSERT_TRUE(waitUntil([&] { return log.count("[FIX] Logged in to") == 2; }));
}

// A failed heartbeat ends the attempt once, however many of its tasks see
// the end (the reader then fails on the closed stream too): one reconnect
// is scheduled, with the first wait, and one new attempt made.
TEST(ReconnectTest, AFailedHeartbeatSchedulesOneReconnect) {
  LogCapture log;
  HarnessOptions o;  // heartbeat 200 ms, writes 500 ms
  o.supervision = reconnecting();
  // Long enough that the reader's teardown comes within the first wait.
  o.supervision->reconnectMin = 300ms;
  o.supervision->reconnectMax = 1200ms;
  SessionHarness h(o);
  std::shared_ptr<FixPeer> peer = h.logIn();
  ASSERT_TRUE(peer);
  peer->stopReading();
  // Fill the socket buffers so that the next heartbeat runs into its deadline.
  StreamPtr conn = h.conn();
  ASSERT_TRUE(conn);
  conn->setWriteDeadline(deadlineIn(300ms));
  ASSERT_TRUE(conn->write(std::string(16 * 1024 * 1024, 'f')).isTimeout());

  ASSERT_TRUE(log.waitFor(fmt::format("[FIX] Heartbeat failed for {}: ", kName)));
  ASSERT_TRUE(h.acceptor.waitForPeer());
  ASSERT_TRUE(waitUntil([&] { return log.count("[FIX] Logged in to") == 2; }));
  EXPECT_TRUE(waitUntil([&] { return h.gw->runningTasks() == 2; })) << h.gw->runningTasks();
  EXPECT_EQ(log.count("[FIX] Reconnecting"), 1u);
  EXPECT_EQ(log.count(fmt::format("[FIX] Reconnecting to {} in 300 ms", kName)), 1u);
  EXPECT_EQ(h.acceptor.accepted(), 2u);
  EXPECT_EQ(h.gw->currentAttempt(*h.session)->number(), 2u);
  // One end is counted, whichever task saw it first: the heartbeat's failed
  // write closes the stream, and the reader may fail on it before the
  // heartbeat task counts its cause.
  uint64_t ends = 0;
  for (const auto& [cause, n] : causesOf(*h.gw)) ends += n;
  EXPECT_EQ(ends, 1u) << "heartbeat_failed " << causesOf(*h.gw)["heartbeat_failed"];
}

// A thread the system cannot start does not end supervision: whichever task
// of the reconnect it was, the session is connected again while the
// application still wants it.
TEST(ReconnectTest, ATaskThatCannotStartIsTriedAgain) {
  struct Case {
    std::string task;
    size_t logons;  // in all, the first included (a failed heartbeat or reader comes after a Logon)
    // The ends counted: the close, and the attempt that never ran or lost a task.
    std::map<std::string, uint64_t> causes;
  };
  const std::vector<Case> cases = {
      {"reconnect", 2, {{"read_error", 1}}},  // the task that saw the end waits itself: no attempt lost
      {"connect", 2, {{"read_error", 1}, {"task_failed", 1}}},
      {"heartbeat", 3, {{"read_error", 1}, {"task_failed", 1}}},
      {"reader", 3, {{"read_error", 1}, {"task_failed", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task);
    LogCapture log;
    std::atomic<int> failures{1};  // the next start of c.task fails, once
    std::atomic<int> readers{0};   // reader tasks started
    HarnessOptions o;
    o.timings.heartbeatInterval = 10s;
    o.supervision = reconnecting();
    o.testHook = [&](TestPoint p, const Connection&) {
      if (p == TestPoint::kReaderStarted) ++readers;
    };
    SessionHarness h(o);
    std::shared_ptr<FixPeer> peer = h.logIn();
    ASSERT_TRUE(peer);
    // The session is LOGGED_IN before its first tasks start: the failure is
    // meant for the next attempt's.
    ASSERT_TRUE(waitUntil([&] { return readers.load() == 1; }));
    h.gw->tasksForTest().setSpawnFailureForTest(
        [&](std::string_view name) { return name == c.task && failures.fetch_sub(1) > 0; });
    peer->close();
    ASSERT_TRUE(waitUntil([&] { return failures.load() <= 0; }));
    EXPECT_TRUE(waitUntil([&] { return log.count("[FIX] Logged in to") == c.logons && h.status() == "LOGGED_IN"; }))
        << log.count("[FIX] Logged in to") << " Logons, " << h.status();
    EXPECT_TRUE(waitUntil([&] { return h.gw->runningTasks() == 2; })) << h.gw->runningTasks();
    EXPECT_EQ(log.count("[FIX] Not reconnecting"), 0u);
    EXPECT_EQ(causesOf(*h.gw), c.causes);
  }
}

// The application's Disconnect, and Shutdown, end a pending reconnect at
// once; a Connect of the application's own meanwhile is not doubled.
TEST(ReconnectTest, DisconnectAndShutdownStopReconnecting) {
  for (const bool shutdown : {false, true}) {
    SCOPED_TRACE(shutdown ? "Shutdown" : "Disconnect");
    LogCapture log;
    HarnessOptions o;
    o.timings.heartbeatInterval = 10s;
    o.supervision = reconnecting();
    o.supervision->reconnectMin = 10s;  // a wait only the application can end
    o.supervision->reconnectMax = 10s;
    SessionHarness h(o);
    std::shared_ptr<FixPeer> peer = h.logIn();
    ASSERT_TRUE(peer);
    peer->close();
    ASSERT_TRUE(log.waitFor("[FIX] Reconnecting to"));
    ASSERT_TRUE(h.waitForStatus(kStatusDisconnected));
    ASSERT_TRUE(waitUntil([&] { return h.gw->runningTasks() == 1; }));  // the waiting reconnect task

    const auto start = std::chrono::steady_clock::now();
    if (shutdown) {
      h.gw->Shutdown();
    } else {
      ASSERT_TRUE(h.gw->Disconnect("YOFX2").ok());
    }
    EXPECT_TRUE(waitUntil([&] { return h.gw->runningTasks() == 0; }, 2s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(h.acceptor.accepted(), 1u);
    EXPECT_EQ(h.status(), "DISCONNECTED");
  }
}

// Liveness: a counterparty that falls silent gets a TestRequest after a
// heartbeat interval and the margin; left unanswered for another interval,
// the session ends (and with reconnect on, comes back). A counterparty that
// answers keeps the session up. Off by default: a silent counterparty is
// then never asked.
TEST(LivenessTest, SilentCounterpartyIsAskedThenDropped) {
  {
    SCOPED_TRACE("liveness on, the counterparty never answers");
    LogCapture log;
    HarnessOptions o;  // heartbeat 200 ms, margin 40 ms
    o.supervision = reconnecting();
    o.supervision->liveness = true;
    SessionHarness h(o);
    const auto start = std::chrono::steady_clock::now();
    std::shared_ptr<FixPeer> peer = h.logIn();
    ASSERT_TRUE(peer);
    std::optional<std::string> test = peer->receiveType("1");
    ASSERT_TRUE(test);
    // Not before the interval and the margin of silence (lower bound only).
    const std::vector<std::string> sent = peer->history();
    const auto at = std::find(sent.begin(), sent.end(), *test) - sent.begin();
    EXPECT_GE(peer->arrivals().at(static_cast<size_t>(at)) - start, 240ms);
    const std::string id(extractTag(*test, "112"));
    EXPECT_TRUE(id.starts_with("TEST-")) << id;
    EXPECT_TRUE(log.waitFor(fmt::format("[FIX] Sent TestRequest to {}: TestReqID={}, SeqNum=", kName, id)));
    ASSERT_TRUE(
        log.waitFor(fmt::format("[FIX] No answer to TestRequest {} from {} within 200 ms, disconnecting", id, kName)));
    EXPECT_TRUE(peer->receiveType("5"));  // ended as a failed heartbeat ends it: Logout, close
    EXPECT_TRUE(peer->waitClosed());
    std::shared_ptr<FixPeer> again = h.acceptor.waitForPeer();
    ASSERT_TRUE(again);
    ASSERT_TRUE(waitUntil([&] { return log.count("[FIX] Logged in to") == 2; }));
  }
  {
    SCOPED_TRACE("liveness on, the counterparty answers");
    LogCapture log;
    HarnessOptions o;
    o.supervision = Supervision{};
    o.supervision->liveness = true;
    SessionHarness h(o);
    std::shared_ptr<FixPeer> peer = h.logIn();
    ASSERT_TRUE(peer);
    for (int i = 0; i < 3; ++i) {
      std::optional<std::string> test = peer->receiveType("1");
      ASSERT_TRUE(test);
      ASSERT_TRUE(peer->send("0", fmt::format("112={}\001", extractTag(*test, "112"))));
    }
    EXPECT_EQ(h.status(), "LOGGED_IN");
    EXPECT_EQ(log.count("[FIX] No answer"), 0u);
  }
  {
    SCOPED_TRACE("liveness off");
    LogCapture log;
    HarnessOptions o;
    SessionHarness h(o);
    std::shared_ptr<FixPeer> peer = h.logIn();
    ASSERT_TRUE(peer);
    // Several heartbeat periods of silence: Heartbeats only, never a TestRequest.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(peer->receiveType("0"));
    for (const std::string& m : peer->history()) EXPECT_NE(extractTag(m, "35"), "1");
    EXPECT_EQ(h.status(), "LOGGED_IN");
  }
}

// Silence is silence on the socket. A reader held by a full execution
// report queue (the application is not taking records) reads nothing, but
// what the counterparty sends meanwhile waits in the socket and counts as
// heard: the session is not dropped, so with reconnect on no new Logon
// follows either. Once the application takes a record, everything waiting
// is read.
TEST(LivenessTest, AReaderHeldByAFullQueueIsNotSilence) {
  LogCapture log;
  HarnessOptions o;  // heartbeat 200 ms, margin 40 ms: a TestRequest after 240 ms of silence
  o.supervision = reconnecting();
  o.supervision->liveness = true;
  SessionHarness h(o);
  std::shared_ptr<FixPeer> peer = h.logIn();
  ASSERT_TRUE(peer);

  EventQueue<ExecutionReport>& reports = h.gw->GetExecutionReports();
  while (reports.tryPush(ExecutionReport{})) {
  }
  ASSERT_TRUE(peer->send("8", "37=O1\001150=0\00155=XAUUSD\001"));
  ASSERT_TRUE(log.waitFor(fmt::format("[FIX] Execution Report from {}", kName)));  // the reader waits for room

  // A live counterparty: it answers every TestRequest, for many times the
  // silence that would end the session.
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < until) {
    if (std::optional<std::string> test = peer->receiveType("1", 100ms)) {
      ASSERT_TRUE(peer->send("0", fmt::format("112={}\001", extractTag(*test, "112"))));
    }
  }
  EXPECT_EQ(log.count("[FIX] No answer"), 0u);
  EXPECT_EQ(h.acceptor.accepted(), 1u);
  EXPECT_EQ(log.count("[FIX] Logged in to"), 1u);
  EXPECT_EQ(h.status(), "LOGGED_IN");

  // Room again: the report is queued and the answers behind it are read.
  ASSERT_TRUE(reports.tryPop());
  EXPECT_TRUE(log.waitFor(fmt::format("[FIX] Received Heartbeat from {}", kName)));
  EXPECT_EQ(h.gw->currentAttempt(*h.session)->number(), 1u);
}

TEST(SupervisionTest, SettingsFromTheEnvironment) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    bool liveness, reconnect;
    int64_t minMs, maxMs;
  } cases[] = {
      {{}, false, false, 1000, 30000},
      {{{"FIX_LIVENESS", "true"}, {"FIX_RECONNECT", "true"}}, true, true, 1000, 30000},
      {{{"FIX_LIVENESS", "TRUE"}, {"FIX_RECONNECT", "1"}}, false, false, 1000, 30000},
      {{{"FIX_RECONNECT_MIN_MS", "250"}, {"FIX_RECONNECT_MAX_MS", "4000"}}, false, false, 250, 4000},
      {{{"FIX_RECONNECT_MIN_MS", "0"}, {"FIX_RECONNECT_MAX_MS", "x"}}, false, false, 1, 30000},
      {{{"FIX_RECONNECT_MIN_MS", "5000"}, {"FIX_RECONNECT_MAX_MS", "100"}}, false, false, 5000, 5000},
  };
  const char* names[] = {"FIX_LIVENESS", "FIX_RECONNECT", "FIX_RECONNECT_MIN_MS", "FIX_RECONNECT_MAX_MS"};
  for (const Case& c : cases) {
    for (const char* n : names) ::unsetenv(n);
    for (const auto& [k, v] : c.env) ::setenv(k, v, 1);
    const Supervision s = supervisionFromEnvironment();
    EXPECT_EQ(s.liveness, c.liveness);
    EXPECT_EQ(s.reconnect, c.reconnect);
    EXPECT_EQ(s.reconnectMin.count(), c.minMs);
    EXPECT_EQ(s.reconnectMax.count(), c.maxMs);
  }
  for (const char* n : names) ::unsetenv(n);
}

}  // namespace
}  // namespace fix
