// Attempts: a reconnect right after a Disconnect never loses the new attempt,
// whatever the older attempt's tasks are doing when it starts.
//
// Each interleaving holds one task of the first attempt at a chosen point
// (through the gateway's test hook, or a full execReports queue), lets the
// application Disconnect and Connect again, brings the second attempt to a
// chosen state, and only then lets the old task go on. The second attempt
// must log in and stay the session's, its stream must carry nothing of the
// old attempt, and in the end only its two tasks may run.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fix/codec/codec.h"
#include "fix/session/engine.h"
#include "fix/testing/fix_acceptor.h"
#include "fix/testing/log_capture.h"
#include "fix/testing/proxy_fixtures.h"

namespace fix {
namespace {

using testing::FixPeer;
using testing::HarnessOptions;
using testing::LogCapture;
using testing::SessionHarness;
using testing::waitUntil;
using namespace std::chrono_literals;

constexpr std::string_view kName = "YOFX Market Data Feed";

// Holds the tasks of one attempt at the given points until released. A task
// is never held for more than 10 s, so a broken ordering fails instead of
// hanging.
class Gate {
 public:
  Gate(uint64_t attempt, std::set<TestPoint> points) : attempt_(attempt), points_(std::move(points)) {}

  void at(TestPoint point, const Connection& c) {
    if (c.number() != attempt_ || !points_.contains(point)) return;
    std::unique_lock<std::mutex> lock(mu_);
    ++reached_;
    changed_.notify_all();
    changed_.wait_for(lock, 10s, [&] { return released_; });
  }
  // Waits until `n` tasks are held.
  bool waitReached(int n = 1) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, 5s, [&] { return reached_ >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  const uint64_t attempt_;
  const std::set<TestPoint> points_;
  std::mutex mu_;
  std::condition_variable changed_;
  int reached_ = 0;
  bool released_ = false;
};

// One interleaving of an old attempt's task with a new attempt.
struct Interleaving {
  std::string name;
  std::set<TestPoint> holdAt;  // points of attempt 1 held by the gate (none: see provoke)
  // Brings attempt 1 (logged in already unless it is held at its dial) to the
  // point where its task is held, and disconnects it.
  std::function<void(SessionHarness&, FixPeer* peer, Gate&)> provoke;
  // The state of attempt 2 in which the old task is let go: "CONNECTING"
  // (attempt 2 held right before it stores its stream), "CONNECTED" (its
  // Logon not answered yet) or "LOGGED_IN".
  std::string_view releaseWhen;
  // Lets the held task go (the gate, or a record taken from a full queue).
  std::function<void(SessionHarness&, Gate&)> release = [](SessionHarness&, Gate& g) { g.release(); };
  // Further checks at the end.
  std::function<void(LogCapture&)> check = [](LogCapture&) {};
};

TEST(AttemptTest, AnOldAttemptsTasksNeverReachANewAttempt) {
  const std::vector<Interleaving> cases = {
      {"the old reader's read error is handled after the new Connect",
       {TestPoint::kReaderReadFailed},
       [](SessionHarness& h, FixPeer* peer, Gate& g) {
         peer->close();  // the reader's read fails; it is held before its teardown
         ASSERT_TRUE(g.waitReached());
         ASSERT_TRUE(h.gw->Disconnect("YOFX2").ok());
       },
       kStatusConnecting},
      {"the old attempt finishes its dial after Disconnect and the new Connect",
       {TestPoint::kConnectDialled},
       [](SessionHarness& h, FixPeer*, Gate& g) {
         ASSERT_TRUE(h.gw->Connect("YOFX2").ok());
         ASSERT_TRUE(g.waitReached());
         ASSERT_TRUE(h.gw->Disconnect("YOFX2").ok());
       },
       kStatusConnecting},
      {"the old heartbeat and reader tasks start after the new attempt logged in",
       {TestPoint::kHeartbeatStarted, TestPoint::kReaderStarted},
       [](SessionHarness& h, FixPeer*, Gate& g) {
         ASSERT_TRUE(g.waitReached(2));
         ASSERT_TRUE(h.gw->Disconnect("YOFX2").ok());
       },
       kStatusLoggedIn},
      {"the old gap's ResendRequest task runs while the new Logon waits for its answer",
       {TestPoint::kResendRequestStarted},
       [](SessionHarness& h, FixPeer* peer, Gate& g) {
         peer->setNextSeqNum(peer->nextSeqNum() + 5);
         ASSERT_TRUE(peer->send("0"));
         ASSERT_TRUE(g.waitReached());
         ASSERT_TRUE(h.gw->Disconnect("YOFX2").ok());
       },
       kStatusConnected},
      {"the old reader, held on a full execReports queue, resumes after the new Logon",
       {},
       [](SessionHarness& h, FixPeer* peer, Gate&) {
         EventQueue<ExecutionReport>& q = h.gw->GetExecutionReports();
         while (q.tryPush(ExecutionReport{})) {
         }
         // One read: the report that holds the reader, then messages it
         // must never handle once a newer attempt owns the session.
         std::string bytes = peer->build("8", "37=O1\001150=0\00155=XAUUSD\001");
         bytes += peer->build("0");
         bytes += peer->build("4", "123=N\00136=900\001");
         ASSERT_TRUE(peer->sendRaw(bytes));
         ASSERT_TRUE(waitUntil([&] { return h.session->InSeqNum.load() == peer->nextSeqNum() - 3; }));
         ASSERT_TRUE(h.gw->Disconnect("YOFX2").ok());
       },
       kStatusLoggedIn,
       [](SessionHarness& h, Gate&) { ASSERT_TRUE(h.gw->GetExecutionReports().tryPop()); },
       [](LogCapture& log) {
         // The Heartbeat and the SequenceReset behind the report were never
         // handled: the reset would have moved InSeqNum to 899.
         EXPECT_EQ(log.count("[FIX] Received Heartbeat"), 0u);
         EXPECT_EQ(log.count("[FIX] Received SequenceReset"), 0u);
       }},
  };

  for (const Interleaving& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Gate oldTask(1, c.holdAt);
    Gate newDial(2, {TestPoint::kConnectDialled});
    const bool holdNewDial = c.releaseWhen == kStatusConnecting;
    HarnessOptions o;
    o.timings.heartbeatInterval = 10s;
    o.timings.readDeadline = 10s;
    // Each connection's numbers start at 1: what the old attempt left
    // unread must not show as a gap (and a ResendRequest) on the new one.
    o.acceptor.firstSeqNum = 1;
    o.testHook = [&](TestPoint p, const Connection& a) {
      oldTask.at(p, a);
      if (holdNewDial) newDial.at(p, a);
    };
    // The second Logon waits for the test's word when the old task is let
    // go while it is unanswered.
    std::atomic<int> logons{0};
    o.acceptor.onLogon = [&](FixPeer& p, const std::string&) {
      if (logons.fetch_add(1) == 0 || c.releaseWhen != kStatusConnected) p.sendRaw(p.logonAnswer());
    };
    SessionHarness h(o);

    const bool heldAtDial = c.holdAt.contains(TestPoint::kConnectDialled);
    std::shared_ptr<FixPeer> peer1 = heldAtDial ? nullptr : h.logIn();
    if (!heldAtDial) {
      ASSERT_TRUE(peer1);
    }
    c.provoke(h, peer1.get(), oldTask);
    if (::testing::Test::HasFatalFailure()) return;

    // The application connects again at once.
    ASSERT_EQ(h.status(), "DISCONNECTED");
    ASSERT_TRUE(h.gw->Connect("YOFX2").ok());
    if (heldAtDial) {  // attempt 1's own connection
      ASSERT_TRUE(h.acceptor.waitForPeer());
    }
    std::shared_ptr<FixPeer> peer2 = h.acceptor.waitForPeer();
    ASSERT_TRUE(peer2);
    if (holdNewDial) {
      ASSERT_TRUE(newDial.waitReached());
    }
    ASSERT_TRUE(h.waitForStatus(c.releaseWhen));
    if (c.releaseWhen == kStatusConnected) {
      ASSERT_TRUE(peer2->receiveType("A"));
    }

    // The old task goes on, and ends, before the new attempt moves.
    c.release(h, oldTask);
    const size_t newTasks = c.releaseWhen == kStatusLoggedIn ? 2 : 1;
    ASSERT_TRUE(waitUntil([&] { return h.gw->runningTasks() == newTasks; })) << h.gw->runningTasks();
    EXPECT_EQ(h.status(), c.releaseWhen);
    if (holdNewDial) newDial.release();

    // The new attempt logs in and stays the session's; only its two tasks
    // are left.
    if (c.releaseWhen == kStatusConnected) {
      ASSERT_TRUE(peer2->sendRaw(peer2->logonAnswer()));
    }
    ASSERT_TRUE(h.waitForStatus(kStatusLoggedIn));
    EXPECT_TRUE(waitUntil([&] { return h.gw->runningTasks() == 2; })) << h.gw->runningTasks();
    EXPECT_EQ(h.gw->currentAttempt(*h.session)->number(), 2u);
    // Nothing of the old attempt went out on the new stream: its Logon comes
    // first, and no ResendRequest, Logout or second Logon follows.
    ASSERT_TRUE(peer2->send("1", "112=PING\001"));
    ASSERT_TRUE(peer2->receiveType("0"));
    const std::vector<std::string> sent = peer2->history();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(extractTag(sent.front(), "35"), "A");
    for (size_t i = 1; i < sent.size(); ++i) {
      EXPECT_NE(extractTag(sent[i], "35"), "A") << formatFIXMessage(sent[i]);
      EXPECT_NE(extractTag(sent[i], "35"), "2") << formatFIXMessage(sent[i]);
      EXPECT_NE(extractTag(sent[i], "35"), "5") << formatFIXMessage(sent[i]);
    }
    c.check(log);
    EXPECT_EQ(log.count("[FIX] Logged in to"), heldAtDial ? 1u : 2u);
    EXPECT_EQ(h.status(), "LOGGED_IN");
  }
}

int64_t seqOf(std::string_view msg) { return parseFIXInt(extractTag(msg, "34")).value_or(-1); }

// The Logon of an attempt comes to its end (answered, or failed because the
// application's Disconnect closed its stream) only after that Disconnect and
// a new Connect, while the new attempt waits for its own Logon answer or is
// logged in. The old outcome changes nothing of the new attempt: its status,
// its stream and its tasks stay, nothing of the old attempt reaches its
// connection, and the numbers there run on from the Disconnect's Logout
// without a gap.
TEST(AttemptTest, AnOldLogonOutcomeNeverReachesANewAttempt) {
  struct Case {
    std::string name;
    bool answered;              // the old Logon got its answer (else it fails on the closed stream)
    std::string_view newState;  // the new attempt's state when the old outcome comes
  };
  const std::vector<Case> cases = {
      {"answered, the new Logon unanswered", true, kStatusConnected},
      {"answered, the new attempt logged in", true, kStatusLoggedIn},
      {"failed, the new Logon unanswered", false, kStatusConnected},
      {"failed, the new attempt logged in", false, kStatusLoggedIn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Gate oldLogon(1, {TestPoint::kLogonDone});
    HarnessOptions o;
    o.timings.heartbeatInterval = 10s;
    o.timings.readDeadline = 10s;
    o.timings.logonReadTimeout = 10s;  // the old Logon fails only through the Disconnect
    o.testHook = [&](TestPoint p, const Connection& a) { oldLogon.at(p, a); };
    // The first Logon is told by its number: the acceptor calls this after
    // the test may already read the message, so the old peer's call can come
    // after the new one's.
    o.acceptor.onLogon = [&](FixPeer& p, const std::string& logon) {
      const bool first = seqOf(logon) == 1;
      if (first ? c.answered : c.newState == kStatusLoggedIn) p.sendRaw(p.logonAnswer());
    };
    SessionHarness h(o);

    ASSERT_TRUE(h.gw->Connect("YOFX2").ok());
    std::shared_ptr<FixPeer> peer1 = h.acceptor.waitForPeer();
    ASSERT_TRUE(peer1);
    ASSERT_TRUE(peer1->receiveType("A"));
    if (c.answered) {
      ASSERT_TRUE(oldLogon.waitReached());  // answered, held before the outcome is applied
    }
    ASSERT_TRUE(h.gw->Disconnect("YOFX2").ok());
    if (!c.answered) {
      ASSERT_TRUE(oldLogon.waitReached());  // the read failed on the closed stream
    }
    ASSERT_EQ(h.status(), "DISCONNECTED");

    ASSERT_TRUE(h.gw->Connect("YOFX2").ok());
    std::shared_ptr<FixPeer> peer2 = h.acceptor.waitForPeer();
    ASSERT_TRUE(peer2);
    ASSERT_TRUE(peer2->receiveType("A"));
    ASSERT_TRUE(h.waitForStatus(c.newState));
    const StreamPtr newStream = h.conn();
    ASSERT_TRUE(newStream);

    // The old outcome comes now, and ends with the old attempt alone.
    oldLogon.release();
    EXPECT_TRUE(
        log.waitFor(fmt::format("[FIX] Logon failed for {}: {}", kName,
                                c.answered ? "session disconnected during logon" : "failed to read logon response: ")));
    const size_t newTasks = c.newState == kStatusLoggedIn ? 2 : 1;
    EXPECT_TRUE(waitUntil([&] { return h.gw->runningTasks() == newTasks; })) << h.gw->runningTasks();
    EXPECT_EQ(h.status(), c.newState);
    EXPECT_EQ(h.conn(), newStream);
    EXPECT_EQ(h.gw->currentAttempt(*h.session)->number(), 2u);

    if (c.newState == kStatusConnected) {
      ASSERT_TRUE(peer2->sendRaw(peer2->logonAnswer()));
    }
    ASSERT_TRUE(h.waitForStatus(kStatusLoggedIn));
    EXPECT_TRUE(waitUntil([&] { return h.gw->runningTasks() == 2; })) << h.gw->runningTasks();
    ASSERT_TRUE(peer2->send("1", "112=PING\001"));
    ASSERT_TRUE(peer2->receiveType("0"));
    EXPECT_EQ(log.count("[FIX] Logged in to"), 1u);
    EXPECT_FALSE(peer2->waitClosed(0ms));

    // The old connection got the old Logon and the Disconnect's Logout; the
    // new one its Logon with the next number, then numbers without a gap.
    // Once the old peer has read the close, it has read all that came before.
    ASSERT_TRUE(peer1->waitClosed());
    const std::vector<std::string> old = peer1->history();
    ASSERT_EQ(old.size(), 2u);
    EXPECT_EQ(extractTag(old[1], "35"), "5");
    const std::vector<std::string> sent = peer2->history();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(extractTag(sent.front(), "35"), "A");
    EXPECT_EQ(seqOf(sent.front()), seqOf(old[1]) + 1);
    for (size_t i = 1; i < sent.size(); ++i) {
      EXPECT_EQ(seqOf(sent[i]), seqOf(sent[0]) + static_cast<int64_t>(i)) << formatFIXMessage(sent[i]);
      EXPECT_NE(extractTag(sent[i], "35"), "A") << formatFIXMessage(sent[i]);
      EXPECT_NE(extractTag(sent[i], "35"), "5") << formatFIXMessage(sent[i]);
    }
    EXPECT_EQ(h.session->OutSeqNum.load(), seqOf(sent.back()));
  }
}

// A Disconnect while the attempt is still dialling, in the proxy dialogue or
// in the TLS handshake ends it at once (production time-outs: only the
// cancellation can be this quick), with a line saying so.
TEST(AttemptTest, DisconnectCancelsAnAttemptStillConnecting) {
  struct Case {
    std::string name;
    std::function<void(HarnessOptions&, int silentPort, int proxyPort)> setup;
    std::function<bool(SessionHarness&, LogCapture&)> reached;
  };
  const std::vector<Case> cases = {
      {"dialling a peer that never answers",
       [](HarnessOptions& o, int port, int) { o.configure = [port](SessionConfig& s) { s.Port = port; }; },
       [](SessionHarness& h, LogCapture&) { return h.status() == "CONNECTING"; }},
      {"in the SOCKS5 dialogue with a proxy that never answers",
       [](HarnessOptions& o, int, int proxyPort) {
         o.configure = [proxyPort](SessionConfig& s) {
           s.UseProxy = true;
           s.ProxyHost = "127.0.0.1";
           s.ProxyPort = proxyPort;
         };
       },
       [](SessionHarness&, LogCapture& log) { return log.contains("[FIX] Attempting SOCKS5 handshake"); }},
      {"in the TLS handshake with a peer that never answers it",
       [](HarnessOptions& o, int, int) {
         o.acceptor.autoLogon = false;
         o.configure = [](SessionConfig& s) { s.SSL = true; };
       },
       [](SessionHarness& h, LogCapture& log) {
         return log.contains("[FIX] Upgrading connection to TLS") && h.acceptor.accepted() == 1;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    testing::SilentListener silent;
    testing::ScriptedProxy proxy({testing::ProxyScript{testing::ProxyStep::read(3)}});
    HarnessOptions o;
    o.timings = Timings{};
    c.setup(o, silent.port(), proxy.port());
    SessionHarness h(o);
    ASSERT_TRUE(h.gw->Connect("YOFX2").ok());
    ASSERT_TRUE(waitUntil([&] { return c.reached(h, log); }));

    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(h.gw->Disconnect("YOFX2").ok());
    EXPECT_EQ(h.status(), "DISCONNECTED");
    // Well below the 10 s time-outs, with room for a slow machine: a TLS
    // attempt loads the trusted roots before its handshake can notice the
    // cancellation, which took over 2 s in a sanitizer build under load.
    ASSERT_TRUE(log.waitFor(fmt::format("[FIX] Connection attempt to {} cancelled", kName), 5s));
    EXPECT_TRUE(waitUntil([&] { return h.gw->runningTasks() == 0; }, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(log.count("[FIX] Failed to connect"), 0u);
    EXPECT_EQ(log.count("[FIX] TLS handshake failed"), 0u);
    EXPECT_EQ(h.status(), "DISCONNECTED");
    EXPECT_EQ(h.conn(), nullptr);
    // The session can be connected again.
    EXPECT_TRUE(h.gw->Connect("YOFX2").ok());
  }
}

// A thread the system cannot create ends the attempt with an error instead
// of leaving the status stuck or terminating the process.
TEST(AttemptTest, ATaskThatCannotStartEndsTheAttempt) {
  LogCapture log;
  HarnessOptions o;
  o.timings.heartbeatInterval = 10s;
  SessionHarness h(o);
  std::string failing;
  h.gw->tasksForTest().setSpawnFailureForTest([&failing](std::string_view name) { return name == failing; });

  failing = "connect";
  Error err = h.gw->Connect("YOFX2");
  EXPECT_TRUE(err.message().starts_with("could not start the connect task: ")) << err.message();
  EXPECT_EQ(h.status(), "DISCONNECTED");
  EXPECT_EQ(h.acceptor.accepted(), 0u);

  for (std::string task : {"heartbeat", "reader"}) {
    SCOPED_TRACE(task);
    failing = task;
    ASSERT_TRUE(h.gw->Connect("YOFX2").ok());
    std::shared_ptr<FixPeer> peer = h.acceptor.waitForPeer();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(log.waitFor(fmt::format("[FIX] Ending session {}: could not start the {} task: ", kName, task)));
    ASSERT_TRUE(h.waitForStatus(kStatusDisconnected));
    EXPECT_TRUE(peer->receiveType("5"));  // the attempt ends as a Disconnect does
    EXPECT_TRUE(peer->waitClosed());
    EXPECT_TRUE(waitUntil([&] { return h.gw->runningTasks() == 0; }));
  }

  failing.clear();
  EXPECT_TRUE(h.logIn());
}

// Many Connect / Disconnect cycles, some with traffic in flight, some
// disconnecting during the dial: every Connect is accepted, every attempt
// that is waited for logs in, and no task outlives Shutdown.
TEST(AttemptTest, ConnectDisconnectStress) {
  LogCapture log;
  HarnessOptions o;
  o.timings.heartbeatInterval = 50ms;
  SessionHarness h(o);
  std::mt19937 rng(2026);
  constexpr int kCycles = 150;
  int loggedIn = 0;
  for (int i = 0; i < kCycles; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(h.gw->Connect("YOFX2").ok());
    switch (rng() % 3) {
      case 0:  // disconnect at once, the attempt still dialling or logging on
        break;
      case 1: {  // logged in, then disconnect
        ASSERT_TRUE(h.waitForStatus(kStatusLoggedIn));
        ++loggedIn;
        break;
      }
      case 2: {  // logged in, the counterparty sending while we disconnect
        ASSERT_TRUE(h.waitForStatus(kStatusLoggedIn));
        ++loggedIn;
        std::shared_ptr<FixPeer> peer;
        while (std::shared_ptr<FixPeer> p = h.acceptor.waitForPeer(0ms)) peer = p;
        if (peer) {
          for (int k = 0; k < 5; ++k) peer->send(k % 2 ? "1" : "0", k % 2 ? "112=T\001" : "");
        }
        break;
      }
    }
    ASSERT_TRUE(h.gw->Disconnect("YOFX2").ok());
    ASSERT_EQ(h.status(), "DISCONNECTED");
    while (h.acceptor.waitForPeer(0ms)) {
    }
  }
  ASSERT_TRUE(h.gw->Connect("YOFX2").ok());
  ASSERT_TRUE(h.waitForStatus(kStatusLoggedIn));
  EXPECT_GE(log.count("[FIX] Logged in to"), static_cast<size_t>(loggedIn) + 1);
  h.gw->Shutdown();
  EXPECT_EQ(h.gw->runningTasks(), 0u);
  EXPECT_EQ(h.status(), "DISCONNECTED");
}

}  // namespace
}  // namespace fix
