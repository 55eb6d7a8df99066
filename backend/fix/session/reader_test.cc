// The running session over a real loopback connection: heartbeats, the
// dispatcher and the inbound sequence check, framing across reads, the
// carry-over bound, a counterparty that stops reading, and the order of
// numbers on the wire when several threads send at once.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fix/codec/codec.h"
#include "fix/codec/framer.h"
#include "fix/session/engine.h"
#include "fix/testing/fix_acceptor.h"
#include "fix/testing/log_capture.h"
#include "fix/testing/scripted_stream.h"
#include "fix/testing/session_stream.h"

namespace fix {
namespace {

using testing::FixPeer;
using testing::HarnessOptions;
using testing::LogCapture;
using testing::SessionHarness;
using testing::waitUntil;
using namespace std::chrono_literals;

constexpr std::string_view kName = "YOFX Market Data Feed";

int64_t seqOf(std::string_view msg) { return parseFIXInt(extractTag(msg, "34")).value_or(-1); }

HarnessOptions quiet() {
  HarnessOptions o;
  o.timings.heartbeatInterval = 10s;  // no periodic heartbeat in the way
  return o;
}

TEST(HeartbeatTest, PeriodicHeartbeatsKeepAQuietSessionUp) {
  LogCapture log;
  SessionHarness h;  // heartbeat 200 ms, read deadline 300 ms
  const auto connected = std::chrono::steady_clock::now();
  std::shared_ptr<FixPeer> peer = h.logIn();
  ASSERT_TRUE(peer);
  const TimePoint logonTime = h.info().LastHeartbeat;

  std::vector<std::string> beats;
  for (int i = 0; i < 4; ++i) {
    std::optional<std::string> hb = peer->receiveType("0");
    ASSERT_TRUE(hb);
    beats.push_back(*hb);
  }
  for (size_t i = 0; i < beats.size(); ++i) {
    EXPECT_TRUE(extractTag(beats[i], "112").empty());
    EXPECT_EQ(seqOf(beats[i]), static_cast<int64_t>(i) + 2);
    EXPECT_TRUE(log.waitFor(fmt::format("[FIX] Sent Heartbeat to {}: SeqNum={}", kName, i + 2)));
  }
  // The spacing: the k-th heartbeat arrives no earlier than k intervals after
  // the Connect (the first one interval after, not at once), whatever else
  // was sent. Lower bounds only: a slow machine only delays them.
  const std::vector<std::chrono::steady_clock::time_point> arrived = peer->arrivals();
  ASSERT_GE(arrived.size(), 1 + beats.size());  // the Logon, then the heartbeats (more may follow)
  for (size_t k = 1; k <= beats.size(); ++k) {
    EXPECT_GE(arrived[k] - connected, static_cast<int64_t>(k) * 200ms) << "heartbeat " << k;
  }
  EXPECT_TRUE(waitUntil([&] { return h.info().LastHeartbeat > logonTime; }));
  // Read deadlines passed several times without data: nothing logged, still up.
  EXPECT_EQ(h.status(), "LOGGED_IN");
  EXPECT_EQ(log.count("Read error"), 0u);
}

TEST(HeartbeatTest, TestRequestIsAnsweredAndInboundHeartbeatIsRecorded) {
  LogCapture log;
  SessionHarness h(quiet());
  std::shared_ptr<FixPeer> peer = h.logIn();
  ASSERT_TRUE(peer);
  const TimePoint logonTime = h.info().LastHeartbeat;

  ASSERT_TRUE(peer->send("1", "112=42\001"));
  std::optional<std::string> hb = peer->receiveType("0");
  ASSERT_TRUE(hb);
  EXPECT_EQ(extractTag(*hb, "112"), "42");
  EXPECT_NE(hb->find("\001112=42\00110="), std::string::npos);  // the last body field
  EXPECT_TRUE(log.contains(fmt::format("[FIX] Received TestRequest from {}: TestReqID=42", kName)));
  EXPECT_EQ(h.info().LastHeartbeat, logonTime);  // an answer is not a periodic heartbeat

  ASSERT_TRUE(peer->send("0"));
  ASSERT_TRUE(log.waitFor(fmt::format("[FIX] Received Heartbeat from {}", kName)));
  EXPECT_GT(h.info().LastHeartbeat, logonTime);
}

// Each inbound message, in order on one session, with the lines it must log.
TEST(DispatchTest, EachMessageIsCheckedLoggedAndActedOn) {
  LogCapture log;
  SessionHarness h(quiet());
  std::shared_ptr<FixPeer> peer = h.logIn();
  ASSERT_TRUE(peer);
  const std::string n(kName);
  std::string badChecksum = peer->buildWithSeq("0", 10);
  badChecksum.replace(badChecksum.size() - 4, 3,
                      badChecksum.substr(badChecksum.size() - 4, 3) == "000" ? "001" : "000");

  // PossDupFlag sits in the header, right after MsgSeqNum.
  const std::string possDup = buildMessage("FIX.4.4", "35=0\00149=YOFX\00156=YOFX2\00134=7\00143=Y\00152=" +
                                                          formatSendingTime(std::chrono::system_clock::now()) + "\001");

  struct Case {
    std::string name;
    std::string bytes;
    std::vector<std::string> lines;  // each must appear
    int64_t inSeqAfter;
  };
  const std::vector<Case> cases = {
      {"reject",
       peer->buildWithSeq("3", 2, "45=7\00158=bad field\001"),
       {"[FIX] Received Reject from " + n + ": RefSeqNum=7, Text=bad field"},
       2},
      {"business reject",
       peer->buildWithSeq("j", 3, "372=V\001380=3\00158=nope\001"),
       {"[FIX] BusinessReject from " + n + ": RefMsgType=V, Reason=3, Text=nope"},
       3},
      {"logon on the reader",
       peer->buildWithSeq("A", 4, "98=0\001108=30\001"),
       {"[FIX] Received message type A from " + n},
       4},
      {"unknown type", peer->buildWithSeq("ZZ", 5), {"[FIX] Received message type ZZ from " + n}, 5},
      {"gap",
       peer->buildWithSeq("0", 9),
       {"[FIX] Sequence gap detected for YOFX2: expected 6, got 9", "[FIX] Received Heartbeat from " + n,
        "[FIX] Sent ResendRequest to " + n},
       9},
      {"too low",
       peer->buildWithSeq("0", 3),
       {"[FIX] Sequence error for " + n + ": sequence number too low: expected 10, got 3 (no PossDupFlag)",
        "[FIX] Received Heartbeat from " + n},
       9},
      {"possible duplicate",
       possDup,
       {"[FIX] Received resent message 7 (PossDupFlag=Y)", "[FIX] Received Heartbeat from " + n},
       9},
      {"invalid number",
       buildMessage("FIX.4.4", "35=0\00149=YOFX\00156=YOFX2\00134=abc\001"),
       {"[FIX] Sequence error for " + n + ": invalid MsgSeqNum: abc", "[FIX] Received Heartbeat from " + n},
       9},
      {"stray bytes ending in SOH",
       "junk\001",
       {"[FIX] Message validation error for " + n + ": checksum validation failed: checksum tag (10) not found",
        "[FIX] Sequence error for " + n + ": missing MsgSeqNum (34) in message",
        "[FIX] Received message type  from " + n},
       9},
      {"wrong checksum",
       badChecksum,
       {"[FIX] Message validation error for " + n + ": checksum validation failed: checksum mismatch",
        "[FIX] Received Heartbeat from " + n},
       10},
      {"sequence reset with an old number",
       peer->buildWithSeq("4", 1, "123=Y\00136=20\001"),
       {"[FIX] Received SequenceReset from " + n + ": NewSeqNo=20, GapFill=true"},
       19},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    ASSERT_TRUE(peer->sendRaw(c.bytes));
    for (const std::string& line : c.lines) EXPECT_TRUE(log.waitFor(line)) << line;
    EXPECT_TRUE(log.lines().at(0).starts_with("[FIX] Received from " + n + ": ")) << log.lines().at(0);
    // A line may be logged before the number it reports is stored (the
    // SequenceReset's is): wait for the number itself.
    EXPECT_TRUE(waitUntil([&] { return h.session->InSeqNum.load() == c.inSeqAfter; }))
        << h.session->InSeqNum.load() << " instead of " << c.inSeqAfter;
    if (c.name.starts_with("sequence reset")) {
      EXPECT_EQ(log.count("Sequence error"), 0u);
    }
  }
  // The gap's ResendRequest asked for exactly the missing numbers.
  std::optional<std::string> rr = peer->receiveType("2");
  ASSERT_TRUE(rr);
  EXPECT_EQ(extractTag(*rr, "7"), "6");
  EXPECT_EQ(extractTag(*rr, "16"), "8");
  EXPECT_EQ(h.status(), "LOGGED_IN");
}

// The reader task of a logged-in session whose stream is in memory: each of
// `chunks` reaches it in reads of its own, then the stream ends. Returns once
// the reader has ended (a reader that does not end in time fails the test).
struct ReaderRun {
  std::vector<std::string> lines;
  int64_t inSeqNum = 0;
  size_t reads = 0;
  bool ended = false;  // the reader ended by itself in time
};
ReaderRun runReader(std::vector<std::string> chunks) {
  LogCapture log;
  testing::TempDir dir;
  SessionConfig cfg;
  cfg.ID = "YOFX2";
  cfg.Name = std::string(kName);
  cfg.SenderCompID = "YOFX2";
  cfg.TargetCompID = "YOFX";
  auto gw = testing::makeGateway(dir.path(), {cfg}, quiet().timings);
  std::shared_ptr<LPSession> session = gw->findSession("YOFX2");
  auto stream = std::make_shared<testing::ScriptedStream>(std::move(chunks));
  ConnectionPtr attempt = testing::attachStream(*gw, session, stream);
  const bool ended = testing::runReaderTask(*gw, attempt);
  gw->Shutdown();
  return ReaderRun{log.lines(), session->InSeqNum.load(), stream->reads(), ended};
}

// Messages cut anywhere by the network are dispatched whole, once each.
// A counterparty that skips a number in every message while the first gap's
// ResendRequest cannot go out (its task is held at its start): one gap task
// per session at a time, however many gaps open meanwhile. Once it can go
// on, every gap is asked for, in the order the gaps were found, each for
// exactly its missing numbers, as one task per gap would have asked.
TEST(GapRequestTest, OneTaskAtATimeAndEveryGapAskedForInOrder) {
  std::mutex mu;
  std::condition_variable changed;
  int held = 0;
  bool released = false;
  HarnessOptions o = quiet();
  o.testHook = [&](TestPoint point, const Connection&) {
    if (point != TestPoint::kResendRequestStarted) return;
    std::unique_lock<std::mutex> lock(mu);
    ++held;
    changed.notify_all();
    changed.wait_for(lock, 10s, [&] { return released; });
  };
  SessionHarness h(o);
  std::shared_ptr<FixPeer> peer = h.logIn();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(waitUntil([&] { return h.gw->runningTasks() == 2; }));  // heartbeat, reader

  constexpr int kGaps = 20;
  for (int i = 0; i < kGaps; ++i) {
    ASSERT_TRUE(peer->sendRaw(peer->buildWithSeq("0", 3 + 2 * i)));  // expected 2 + 2i: one number missing
  }
  ASSERT_TRUE(waitUntil([&] { return h.session->InSeqNum.load() == 1 + 2 * kGaps; }));
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return held >= 1; }));
  }
  EXPECT_EQ(h.gw->runningTasks(), 3u) << "one thread per gap";
  {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    changed.notify_all();
  }
  for (int i = 0; i < kGaps; ++i) {
    SCOPED_TRACE(i);
    std::optional<std::string> rr = peer->receiveType("2");
    ASSERT_TRUE(rr);
    EXPECT_EQ(extractTag(*rr, "7"), std::to_string(2 + 2 * i));
    EXPECT_EQ(extractTag(*rr, "16"), std::to_string(2 + 2 * i));
  }
  EXPECT_TRUE(waitUntil([&] { return h.gw->runningTasks() == 2; }));
}

TEST(FramingTest, MessagesAreReassembledAcrossReads) {
  struct Case {
    std::string name;
    std::function<std::vector<std::string>(testing::Counterparty&)> parts;  // one read each
    size_t messages;
  };
  auto cutAt = [](const std::string& m, size_t at) { return std::vector<std::string>{m.substr(0, at), m.substr(at)}; };
  const std::vector<Case> cases = {
      {"two messages in one read",
       [](testing::Counterparty& p) {
         const std::string first = p.build("0");  // numbered first
         return std::vector<std::string>{first + p.build("0")};
       },
       2},
      {"cut inside the CheckSum",
       [&](testing::Counterparty& p) {
         const std::string m = p.build("0");
         return cutAt(m, m.size() - 2);
       },
       1},
      {"cut after 8=FI",
       [&](testing::Counterparty& p) {
         const std::string m = p.build("0");
         return cutAt(m, 4);
       },
       1},
      {"cut right after a field's SOH",
       [&](testing::Counterparty& p) {
         const std::string m = p.build("0");
         return cutAt(m, m.find("\00152=") + 1);
       },
       1},
      {"stray bytes in front", [](testing::Counterparty& p) { return std::vector<std::string>{"xyz" + p.build("0")}; },
       1},
      // The CheckSum field's "<SOH>10=" itself cut in two, and the closing
      // SOH alone in the next read.
      {"cut inside <SOH>10=",
       [&](testing::Counterparty& p) {
         const std::string m = p.build("0");
         return cutAt(m, m.rfind(kTrailerStart) + 2);
       },
       1},
      {"cut before the last SOH",
       [&](testing::Counterparty& p) {
         const std::string m = p.build("0");
         return cutAt(m, m.size() - 1);
       },
       1},
      // A long message over many reads, the next one behind it in the last.
      {"head in many reads, then two messages",
       [](testing::Counterparty& p) {
         const std::string first = p.build("0", "58=" + std::string(40 * 1024, 'a') + "\001");
         std::vector<std::string> parts;
         for (size_t at = 0; at < first.size(); at += 5000) parts.push_back(first.substr(at, 5000));
         parts.back() += p.build("0");
         return parts;
       },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Counterparty lp;
    const std::vector<std::string> parts = c.parts(lp);
    const ReaderRun run = runReader(parts);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.reads, parts.size());  // every part a read of its own
    size_t heartbeats = 0, errors = 0;
    for (const std::string& l : run.lines) {
      heartbeats += l == fmt::format("[FIX] Received Heartbeat from {}", kName) ? 1 : 0;
      errors += l.find("error") != std::string::npos && !l.starts_with("[FIX] Read error") ? 1 : 0;
    }
    EXPECT_EQ(heartbeats, c.messages);
    EXPECT_EQ(errors, 0u);
    EXPECT_EQ(run.inSeqNum, static_cast<int64_t>(c.messages));
  }
}

TEST(FramingTest, CarryOverIsBounded) {
  LogCapture log;
  SessionHarness h(quiet());
  std::shared_ptr<FixPeer> peer = h.logIn();
  ASSERT_TRUE(peer);

  // A large message well below the bound is fine.
  ASSERT_TRUE(peer->send("0", "58=" + std::string(100 * 1024, 'a') + "\001"));
  ASSERT_TRUE(log.waitFor("[FIX] Received Heartbeat from"));

  // A message that never completes is cut off at the bound.
  ASSERT_TRUE(peer->sendRaw("8=FIX.4.4\0019=5\00158=" + std::string(1100 * 1024, 'x')));
  ASSERT_TRUE(log.waitFor(fmt::format("[FIX] Incomplete message from {} exceeds 1048576 bytes, disconnecting", kName)));
  ASSERT_TRUE(h.waitForStatus(kStatusDisconnected));
  EXPECT_TRUE(peer->receiveType("5"));
  EXPECT_TRUE(peer->waitClosed());
}

// The counterparty stops reading: once the socket buffers are full the next
// heartbeat write runs into its deadline and the session is disconnected.
TEST(HeartbeatTest, CounterpartyThatStopsReadingIsDisconnected) {
  LogCapture log;
  SessionHarness h;  // heartbeat 200 ms, write 500 ms, Logout 300 ms
  std::shared_ptr<FixPeer> peer = h.logIn();
  ASSERT_TRUE(peer);
  peer->stopReading();

  // Fill the socket buffers quickly with filler bytes (heartbeats alone would
  // take minutes to fill a few hundred kilobytes).
  StreamPtr conn = h.conn();
  ASSERT_TRUE(conn);
  conn->setWriteDeadline(deadlineIn(300ms));
  Error fill = conn->write(std::string(16 * 1024 * 1024, 'f'));
  ASSERT_TRUE(fill.isTimeout()) << fill.message();

  ASSERT_TRUE(log.waitFor(fmt::format("[FIX] Heartbeat failed for {}: ", kName)));
  ASSERT_TRUE(h.waitForStatus(kStatusDisconnected));
  bool timedOut = false;
  for (const std::string& l : log.lines()) {
    if (l.starts_with("[FIX] Heartbeat failed")) timedOut = l.find("i/o timeout") != std::string::npos;
  }
  EXPECT_TRUE(timedOut);
  EXPECT_TRUE(log.contains(fmt::format("[FIX] Sent Logout to {}: SeqNum=", kName)));  // logged though it failed
  EXPECT_TRUE(waitUntil([&] { return h.gw->runningTasks() == 0; }));
}

// A write that runs into its deadline may leave part of a message on the
// wire. The stream is then closed and the session ends: nothing follows the
// torn message.
TEST(SendOrderTest, WriteCutShortEndsTheSession) {
  LogCapture log;
  SessionHarness h(quiet());  // writes 500 ms, no periodic heartbeat
  std::shared_ptr<FixPeer> peer = h.logIn();
  ASSERT_TRUE(peer);
  peer->stopReading();

  // A TestRequest whose answer is larger than the socket buffers take.
  ASSERT_TRUE(peer->send("1", "112=" + std::string(900 * 1024, 't') + "\001"));
  ASSERT_TRUE(h.waitForStatus(kStatusDisconnected));
  EXPECT_TRUE(log.contains(fmt::format("[FIX] Read error for {}: ", kName)));
  peer->resumeReading();
  EXPECT_TRUE(peer->waitClosed());
  // The counterparty got the Logon, then a cut message it cannot frame, and
  // nothing after it.
  const std::vector<std::string> got = peer->history();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(extractTag(got[0], "35"), "A");
}

// With one send lock per session, numbers reach the wire in order however
// many threads send.
TEST(SendOrderTest, ConcurrentSendersNeverReorderNumbers) {
  LogCapture log;
  SessionHarness h(quiet());
  std::shared_ptr<FixPeer> peer = h.logIn();
  ASSERT_TRUE(peer);
  ConnectionPtr attempt = h.gw->currentAttempt(*h.session);
  ASSERT_TRUE(attempt);

  constexpr int kThreads = 4, kEach = 100;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(h.gw->sendHeartbeat(*attempt, "").ok());
    });
  }
  for (std::thread& t : senders) t.join();

  ASSERT_TRUE(waitUntil([&] { return peer->history().size() == 1 + kThreads * kEach; }));
  const std::vector<std::string> got = peer->history();
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(seqOf(got[i]), static_cast<int64_t>(i) + 1) << "message " << i;
  EXPECT_EQ(h.session->OutSeqNum.load(), 1 + kThreads * kEach);
}

}  // namespace
}  // namespace fix
