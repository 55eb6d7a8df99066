// A supplied SequenceStore over a real loopback session, with the store kept
// in memory (testing/memory_sequence_store.h): outbound numbers are reserved
// before they are used, also under concurrent senders, and the next block is
// asked for halfway through the current one; a process started from the
// store begins above every number the one before it could have sent, and the
// counterparty's ResendRequest for the numbers between is answered with gap
// fills; inbound numbers are written coalesced, off the reader's path; resets
// go through the store; a failing store fences the session; the file is
// written as before, and without a store nothing changes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fix/codec/codec.h"
#include "fix/logger.h"
#include "fix/session/engine.h"
#include "fix/testing/fix_acceptor.h"
#include "fix/testing/log_capture.h"
#include "fix/testing/memory_sequence_store.h"

namespace fix {
namespace {

using namespace std::chrono_literals;
using ::fix::testing::FixPeer;
using ::fix::testing::HarnessOptions;
using ::fix::testing::LogCapture;
using ::fix::testing::MemorySequenceStores;
using ::fix::testing::readFile;
using ::fix::testing::SessionHarness;
using ::fix::testing::waitUntil;
using Call = MemorySequenceStores::Call;

constexpr const char* kID = "YOFX2";

// A session whose numbers are kept in `stores` as well, reserved in blocks of
// `block`; inbound writes as soon as the last one is done; no periodic
// heartbeat in the way.
HarnessOptions withStore(const std::shared_ptr<MemorySequenceStores>& stores, int64_t block) {
  HarnessOptions o;
  o.timings.heartbeatInterval = 10s;
  o.timings.storeSaveInterval = 0ms;
  o.sequenceStore = stores->options(block);
  return o;
}

int64_t seqOf(std::string_view msg) { return parseFIXInt(extractTag(msg, "34")).value_or(0); }

std::string execReport(int n) {
  return fmt::format("37=O-{0}\00117=E-{0}\001150=F\00155=XAUUSD\00154=1\00132=1\00131=2650\001", n);
}

SessionCounters countersOf(GatewayEngine& gw) {
  for (SessionCounters& c : gw.GetCounters().Sessions) {
    if (c.SessionID == kID) return c;
  }
  return {};
}

// Every message the peer got was numbered within a reservation the store had
// taken before the message arrived: for message n, the first reservation
// (or reset) whose mark reaches n took effect no later than n's arrival.
void expectReservedBeforeUse(const FixPeer& peer, const std::vector<MemorySequenceStores::Write>& writes) {
  const std::vector<std::string> history = peer.history();
  const auto arrivals = peer.arrivals();
  ASSERT_EQ(history.size(), arrivals.size());
  for (size_t i = 0; i < history.size(); ++i) {
    const int64_t n = seqOf(history[i]);
    auto w = std::find_if(writes.begin(), writes.end(), [&](const MemorySequenceStores::Write& w) {
      return (w.why == SequenceWrite::kReserve || w.why == SequenceWrite::kReset) && w.numbers.OutSeqNum >= n;
    });
    ASSERT_NE(w, writes.end()) << "message " << n << " was never reserved";
    EXPECT_LE(w->at, arrivals[i]) << "message " << n << " arrived before the store took its reservation";
  }
}

// ---- Reservation before use --------------------------------------------------

// Four application threads and the heartbeat task send at once through a
// store that takes a millisecond per write and reserves eight numbers at a
// time: every number is used once, in order, and only after the store has
// taken the reservation that covers it.
TEST(SequenceStore, NumbersNeverRunAheadOfTheReservationUnderConcurrentSenders) {
  auto stores = std::make_shared<MemorySequenceStores>();
  stores->setLatency(1ms);
  HarnessOptions o = withStore(stores, 8);
  o.timings.heartbeatInterval = 20ms;
  SessionHarness h(std::move(o));
  std::shared_ptr<FixPeer> peer = h.logIn();
  ASSERT_TRUE(peer);

  std::atomic<int> failures{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        if (!h.gw->SubscribeMarketData(kID, fmt::format("S{}-{}", t, i))) ++failures;
      }
    });
  }
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(h.gw->Disconnect(kID).ok());  // its Logout is numbered too
  ASSERT_TRUE(peer->waitClosed());

  const std::vector<std::string> history = peer->history();
  ASSERT_GE(history.size(), 122u);  // Logon, 120 requests, Logout, heartbeats between
  for (size_t i = 0; i < history.size(); ++i) EXPECT_EQ(seqOf(history[i]), static_cast<int64_t>(i) + 1);
  EXPECT_EQ(extractTag(history.back(), "35"), "5");
  expectReservedBeforeUse(*peer, stores->writes(kID));
  EXPECT_TRUE(waitUntil([&] { return countersOf(*h.gw).StoreWrites == stores->writes(kID).size(); }));
}

// The next block is asked for once half of the current one is used: with the
// store's write of it held, the session sends the rest of its block without
// waiting, and only the number beyond the block waits, until the store takes
// the reservation.
TEST(SequenceStore, TheNextBlockIsAskedForHalfwayAndOnlyANumberBeyondItWaits) {
  auto stores = std::make_shared<MemorySequenceStores>();
  SessionHarness h(withStore(stores, 10));
  std::shared_ptr<FixPeer> peer = h.logIn();  // Logon 1: reserves 1..10
  ASSERT_TRUE(peer);
  ASSERT_EQ(stores->highestMark(kID), 10);
  ASSERT_TRUE(waitUntil([&] { return stores->record(kID)->InSeqNum == 1; }));  // the answer's number

  stores->hold();
  for (int i = 2; i <= 10; ++i) ASSERT_TRUE(h.gw->SubscribeMarketData(kID, fmt::format("S{}", i))) << i;
  // Number 6 left fewer than half a block: the reservation of 11..20 was
  // asked for then, and is waiting in the store.
  ASSERT_TRUE(waitUntil([&] { return stores->waiting() == 1; }));
  const std::optional<Call> pending = stores->lastWaiting();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->why, SequenceWrite::kReserve);
  EXPECT_EQ(pending->numbers.OutSeqNum, 20);
  ASSERT_TRUE(waitUntil([&] { return peer->history().size() == 10; }));
  EXPECT_EQ(countersOf(*h.gw).ReservationWaits, 0u);

  // Number 11 waits for that reservation.
  std::thread beyond([&] { EXPECT_TRUE(h.gw->SubscribeMarketData(kID, "S11")); });
  ASSERT_TRUE(waitUntil([&] { return countersOf(*h.gw).ReservationWaits == 1; }));
  stores->release();
  beyond.join();
  ASSERT_TRUE(waitUntil([&] { return peer->history().size() == 11; }));
  EXPECT_EQ(seqOf(peer->history().back()), 11);
  expectReservedBeforeUse(*peer, stores->writes(kID));
  EXPECT_EQ(countersOf(*h.gw).ReservationWaits, 1u);
}

// ---- A process started from the store ------------------------------------------

// One gateway runs the session with acknowledged delivery and ends; another,
// with a store directory of its own (another machine), starts from the
// store's record: its Logon carries a number above every number the first
// could have sent (its reservation mark), its inbound numbers go on from the
// committed one, and the counterparty's ResendRequest for the numbers in
// between is answered with a gap fill for each.
TEST(SequenceStore, ARestartFromTheStoreBeginsAboveEveryNumberTheOldProcessCouldHaveSent) {
  auto stores = std::make_shared<MemorySequenceStores>();
  int64_t lastSent = 0;
  {
    HarnessOptions o = withStore(stores, 10);
    o.acknowledgedDelivery = true;
    SessionHarness first(std::move(o));
    std::shared_ptr<FixPeer> peer = first.logIn();  // Logon 1, answered with 1
    ASSERT_TRUE(peer);
    for (int n = 2; n <= 4; ++n) ASSERT_TRUE(peer->send("8", execReport(n)));
    for (int n = 2; n <= 4; ++n) {
      const std::optional<ExecutionReport> er = first.gw->GetExecutionReports().popFor(3s);
      ASSERT_TRUE(er);
      if (er->MsgSeqNum <= 3) {  // 4 is never acknowledged
        ASSERT_TRUE(first.gw->Acknowledge(*er).ok());
      }
    }
    ASSERT_TRUE(waitUntil([&] { return stores->record(kID) && stores->record(kID)->InSeqNum == 3; }));
    for (int i = 2; i <= 8; ++i) ASSERT_TRUE(first.gw->SubscribeMarketData(kID, fmt::format("S{}", i)));
    first.gw->Shutdown();  // the process ends: no Logout
    ASSERT_TRUE(peer->waitClosed());
    for (const std::string& m : peer->history()) lastSent = std::max(lastSent, seqOf(m));
  }
  ASSERT_EQ(lastSent, 8);
  const std::optional<SequenceNumbers> kept = stores->record(kID);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->OutSeqNum, 20);  // the second block was reserved at number 6
  EXPECT_EQ(kept->InSeqNum, 3);

  LogCapture log;
  HarnessOptions o = withStore(stores, 10);
  o.acknowledgedDelivery = true;
  o.acceptor.firstSeqNum = 5;  // the counterparty goes on after its 4
  SessionHarness second(std::move(o));
  second.gw->loadSequenceNumbers(*second.session);
  EXPECT_TRUE(log.contains("[FIX] Loaded sequence numbers for YOFX2 from its sequence store: Out=20, In=3"));
  EXPECT_EQ(second.info().OutSeqNum, 20);
  EXPECT_EQ(second.info().InSeqNum, 3);

  ASSERT_TRUE(second.gw->Connect(kID).ok());
  std::shared_ptr<FixPeer> peer = second.acceptor.waitForPeer();
  ASSERT_TRUE(peer);
  const std::optional<std::string> logon = peer->receiveType("A");
  ASSERT_TRUE(logon);
  EXPECT_EQ(seqOf(*logon), 21);
  // The answer is numbered 5: the never-acknowledged 4 is asked for again.
  const std::optional<std::string> ask = peer->receiveType("2");
  ASSERT_TRUE(ask);
  EXPECT_EQ(extractTag(*ask, "7"), "4");
  EXPECT_EQ(extractTag(*ask, "16"), "4");

  // The counterparty saw 8, then 21: it asks for 9..20, which no process
  // holds.
  ASSERT_TRUE(peer->send("2", "7=9\00116=20\001"));
  for (int64_t n = 9; n <= 20; ++n) {
    const std::optional<std::string> fill = peer->receiveType("4");
    ASSERT_TRUE(fill) << n;
    EXPECT_EQ(seqOf(*fill), n);
    EXPECT_EQ(extractTag(*fill, "36"), std::to_string(n + 1));
    EXPECT_EQ(extractTag(*fill, "123"), "Y");
    EXPECT_EQ(extractTag(*fill, "43"), "Y");
  }
}

// What a gateway starts from: the store's record; the file's numbers when the
// store holds none (and the first write puts them there); never an outbound
// number below the file's.
TEST(SequenceStore, LoadTakesTheStoresRecordAndNeverAnOutboundNumberBelowTheFile) {
  struct Case {
    const char* name;
    std::optional<SequenceNumbers> stored;
    int64_t out, in;  // what the session starts from
    const char* line;
  };
  const std::vector<Case> cases = {
      {"store empty", std::nullopt, 7, 40,
       "[FIX] No sequence numbers in the sequence store for YOFX2, starting from Out=7, In=40"},
      {"store ahead", SequenceNumbers{20, 30}, 20, 30,
       "[FIX] Loaded sequence numbers for YOFX2 from its sequence store: Out=20, In=30"},
      {"store behind the file", SequenceNumbers{3, 30}, 7, 30,
       "[FIX] Loaded sequence numbers for YOFX2 from its sequence store: Out=7, In=30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto stores = std::make_shared<MemorySequenceStores>();
    if (c.stored) stores->set(kID, *c.stored);
    HarnessOptions o = withStore(stores, 10);
    o.acceptor.autoLogon = false;
    SessionHarness h(std::move(o));
    testing::writeFile(h.dir.file("YOFX2.seqnums"), "7:40");
    h.gw->loadSequenceNumbers(*h.session);
    EXPECT_TRUE(log.contains(c.line));
    EXPECT_EQ(h.info().OutSeqNum, c.out);
    EXPECT_EQ(h.info().InSeqNum, c.in);

    // The Logon's write reserves the block above the starting number.
    ASSERT_TRUE(h.gw->Connect(kID).ok());
    std::shared_ptr<FixPeer> peer = h.acceptor.waitForPeer();
    ASSERT_TRUE(peer);
    const std::optional<std::string> logon = peer->receiveType("A");
    ASSERT_TRUE(logon);
    EXPECT_EQ(seqOf(*logon), c.out + 1);
    const std::vector<MemorySequenceStores::Write> writes = stores->writes(kID);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].why, SequenceWrite::kReserve);
    EXPECT_EQ(writes[0].numbers, (SequenceNumbers{c.out + 10, c.in}));
  }
}

// A file whose outbound number is at an end of the range (a number too large
// for it reads as the nearest limit) is bad input: with a store the session
// sends its Logon with the number the file alone gives it (after the largest
// comes the smallest, as the allocation's increment goes) and nothing in the
// reservation's arithmetic overflows.
TEST(SequenceStore, AnOutboundNumberAtAnEndOfTheRangeIsNoCrash) {
  struct Case {
    const char* file;
    const char* logonSeqNum;
  };
  for (const Case& c : {Case{"99999999999999999999:0", "-9223372036854775808"},
                        Case{"-99999999999999999999:0", "-9223372036854775807"}}) {
    SCOPED_TRACE(c.file);
    auto stores = std::make_shared<MemorySequenceStores>();
    HarnessOptions o = withStore(stores, 10);
    o.acceptor.autoLogon = false;
    SessionHarness h(std::move(o));
    testing::writeFile(h.dir.file("YOFX2.seqnums"), c.file);
    h.gw->loadSequenceNumbers(*h.session);
    ASSERT_TRUE(h.gw->Connect(kID).ok());
    std::shared_ptr<FixPeer> peer = h.acceptor.waitForPeer();
    ASSERT_TRUE(peer);
    const std::optional<std::string> logon = peer->receiveType("A");
    ASSERT_TRUE(logon);
    EXPECT_EQ(extractTag(*logon, "34"), c.logonSeqNum);
  }
}

// ---- Inbound numbers: coalesced, off the reader's path ---------------------------

// With the store's write held, the reader (and, with acknowledged delivery,
// Acknowledge) goes on through 39 more messages and the file follows them as
// always; once the store takes the held write, one more write carries the
// newest number.
TEST(SequenceStore, InboundNumbersAreWrittenCoalescedWithoutHoldingTheReader) {
  for (const bool acks : {false, true}) {
    SCOPED_TRACE(acks ? "acknowledged delivery" : "without acknowledged delivery");
    auto stores = std::make_shared<MemorySequenceStores>();
    HarnessOptions o = withStore(stores, 1000);
    o.acknowledgedDelivery = acks;
    SessionHarness h(std::move(o));
    std::shared_ptr<FixPeer> peer = h.logIn();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(waitUntil([&] { return stores->record(kID) && stores->record(kID)->InSeqNum == 1; }));
    const size_t before = stores->writes(kID).size();

    stores->hold();
    auto deliver = [&](int n) {
      ASSERT_TRUE(peer->send("8", execReport(n)));
      const std::optional<ExecutionReport> er = h.gw->GetExecutionReports().popFor(3s);
      ASSERT_TRUE(er);
      ASSERT_EQ(er->MsgSeqNum, n);
      if (acks) {
        ASSERT_TRUE(h.gw->Acknowledge(*er).ok());
      }
    };
    deliver(2);
    ASSERT_TRUE(waitUntil([&] { return stores->waiting() == 1; }));
    EXPECT_EQ(stores->lastWaiting()->numbers.InSeqNum, 2);
    for (int n = 3; n <= 40; ++n) deliver(n);
    ASSERT_TRUE(waitUntil([&] { return h.info().InSeqNum == 40; }));
    ASSERT_TRUE(waitUntil([&] { return readFile(h.dir.file("YOFX2.seqnums")) == "1:40"; }));
    EXPECT_EQ(stores->waiting(), 1u);

    stores->release();
    ASSERT_TRUE(waitUntil([&] { return stores->record(kID)->InSeqNum == 40; }));
    const std::vector<MemorySequenceStores::Write> writes = stores->writes(kID);
    std::vector<int64_t> written;
    for (size_t i = before; i < writes.size(); ++i) {
      EXPECT_EQ(writes[i].why, SequenceWrite::kInSeqNum);
      written.push_back(writes[i].numbers.InSeqNum);
    }
    EXPECT_EQ(written, (std::vector<int64_t>{2, 40}));
  }
}

// ---- Resets --------------------------------------------------------------------

TEST(SequenceStore, ResetsGoThroughTheStore) {
  {
    SCOPED_TRACE("our ResetSeqNumFlag: the reset's write reserves the new numbering before the Logon");
    auto stores = std::make_shared<MemorySequenceStores>();
    stores->set(kID, SequenceNumbers{5000, 40});
    HarnessOptions o = withStore(stores, 10);
    o.configure = [](SessionConfig& cfg) { cfg.ResetSeqNumFlag = true; };
    SessionHarness h(std::move(o));
    h.gw->loadSequenceNumbers(*h.session);
    std::shared_ptr<FixPeer> peer = h.logIn();
    ASSERT_TRUE(peer);
    const std::vector<std::string> history = peer->history();
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(extractTag(history[0], "35"), "A");
    EXPECT_EQ(seqOf(history[0]), 1);
    const std::vector<MemorySequenceStores::Write> writes = stores->writes(kID);
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes[0].why, SequenceWrite::kReset);
    EXPECT_EQ(writes[0].numbers, (SequenceNumbers{10, 0}));
    EXPECT_LE(writes[0].at, peer->arrivals()[0]);
    ASSERT_TRUE(waitUntil([&] { return stores->record(kID)->InSeqNum == 1; }));
  }
  {
    SCOPED_TRACE("the counterparty's ResetSeqNumFlag at Logon");
    auto stores = std::make_shared<MemorySequenceStores>();
    stores->set(kID, SequenceNumbers{500, 40});
    HarnessOptions o = withStore(stores, 10);
    o.acceptor.logonAnswerFields = "141=Y\001";
    SessionHarness h(std::move(o));
    h.gw->loadSequenceNumbers(*h.session);
    ASSERT_TRUE(h.logIn());
    ASSERT_TRUE(waitUntil([&] { return stores->record(kID)->InSeqNum == 1; }));
    EXPECT_EQ(stores->writes(kID).back().why, SequenceWrite::kReset);
    EXPECT_EQ(stores->record(kID)->OutSeqNum, 510);
  }
  {
    SCOPED_TRACE("the counterparty's SequenceReset in reset mode");
    auto stores = std::make_shared<MemorySequenceStores>();
    SessionHarness h(withStore(stores, 10));
    std::shared_ptr<FixPeer> peer = h.logIn();
    ASSERT_TRUE(peer);
    for (int n = 2; n <= 9; ++n) ASSERT_TRUE(peer->send("0"));
    ASSERT_TRUE(waitUntil([&] { return stores->record(kID)->InSeqNum == 9; }));
    ASSERT_TRUE(peer->send("4", "36=5\001"));
    ASSERT_TRUE(waitUntil([&] { return stores->record(kID)->InSeqNum == 4; }));
    EXPECT_EQ(stores->writes(kID).back().why, SequenceWrite::kReset);
  }
}

// ---- Fencing -------------------------------------------------------------------

// A store call that fails fences the session at once: no message with a
// number the store has not confirmed reaches the wire, the connection is
// closed without a Logout, supervision does not connect it again, Connect
// refuses, and the application hears of it (callback, counters, one line).
TEST(SequenceStore, AFailingStoreFencesTheSession) {
  enum class Then { kSend, kReceive, kNothing };  // what the session does once logged in
  struct Case {
    const char* name;
    std::function<bool(const Call&)> fails;
    bool ownReset;
    Then then;
    const char* cause;
  };
  const std::vector<Case> cases = {
      {"a reservation", [](const Call& c) { return c.why == SequenceWrite::kReserve && c.numbers.OutSeqNum > 4; },
       false, Then::kSend, "sequence store failed reserving outbound numbers up to 8: lease lost"},
      {"an inbound number", [](const Call& c) { return c.why == SequenceWrite::kInSeqNum && c.numbers.InSeqNum >= 2; },
       false, Then::kReceive, "sequence store failed saving InSeqNum 2: lease lost"},
      {"the write before the Logon", [](const Call& c) { return !c.load; }, false, Then::kNothing,
       "sequence store failed reserving outbound numbers up to 4: lease lost"},
      {"our reset", [](const Call& c) { return c.why == SequenceWrite::kReset; }, true, Then::kNothing,
       "sequence store failed saving the reset of the numbers: lease lost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto stores = std::make_shared<MemorySequenceStores>();
    stores->failWhen(c.fails, "lease lost");
    HarnessOptions o = withStore(stores, 4);
    o.supervision = Supervision{.reconnect = true, .reconnectMin = 20ms, .reconnectMax = 20ms};
    o.configure = [&](SessionConfig& cfg) { cfg.ResetSeqNumFlag = c.ownReset; };
    std::mutex heardMu;
    std::vector<std::pair<std::string, std::string>> heard;
    o.sequenceStore.onFenced = [&](const std::string& id, const Error& cause) {
      std::lock_guard<std::mutex> lock(heardMu);
      heard.emplace_back(id, std::string(cause.message()));
    };
    SessionHarness h(std::move(o));
    ASSERT_TRUE(h.gw->Connect(kID).ok());
    std::shared_ptr<FixPeer> peer = h.acceptor.waitForPeer();
    ASSERT_TRUE(peer);
    if (c.then == Then::kSend) {
      ASSERT_TRUE(h.waitForStatus(kStatusLoggedIn));
      // 2 and 3 fit the first block; 3 asks for the next one, which fails.
      bool refused = false;
      for (int i = 0; i < 10 && !refused; ++i) refused = !h.gw->SubscribeMarketData(kID, fmt::format("S{}", i));
      EXPECT_TRUE(refused);
    } else if (c.then == Then::kReceive) {
      ASSERT_TRUE(h.waitForStatus(kStatusLoggedIn));
      ASSERT_TRUE(peer->send("0"));  // 2
    }

    ASSERT_TRUE(peer->waitClosed());
    ASSERT_TRUE(waitUntil([&] {
      std::lock_guard<std::mutex> lock(heardMu);
      return !heard.empty();
    }));
    ASSERT_TRUE(h.waitForStatus(kStatusDisconnected));
    ASSERT_TRUE(waitUntil([&] { return h.gw->runningTasks() == 0; }));

    const int64_t mark = stores->highestMark(kID);
    for (const std::string& m : peer->history()) {
      EXPECT_LE(seqOf(m), mark) << m;
      EXPECT_NE(extractTag(m, "35"), "5") << "a Logout: " << m;
    }
    if (!stores->record(kID)) {  // nothing was ever confirmed
      EXPECT_TRUE(peer->history().empty());
    }
    const Error refused = h.gw->Connect(kID);
    EXPECT_EQ(refused.message(), std::string("session fenced: ") + c.cause);
    EXPECT_TRUE(log.contains(std::string("[FIX] Session YOFX2 fenced: ") + c.cause));
    {
      std::lock_guard<std::mutex> lock(heardMu);
      ASSERT_EQ(heard.size(), 1u);
      EXPECT_EQ(heard[0].first, kID);
      EXPECT_EQ(heard[0].second, c.cause);
    }
    const SessionCounters counts = countersOf(*h.gw);
    EXPECT_EQ(counts.Fenced, 1u);
    EXPECT_EQ(counts.ReconnectAttempts, 0u);
    for (size_t k = 0; k < kDisconnectCauses; ++k) {
      const auto cause = static_cast<DisconnectCause>(k);
      EXPECT_EQ(counts.disconnects(cause), cause == DisconnectCause::kFenced ? 1u : 0u) << disconnectCauseName(cause);
    }
    EXPECT_EQ(h.acceptor.accepted(), 1u);
    EXPECT_FALSE(log.contains("[FIX] Reconnecting to"));
  }
}

// Holds the "fenced" line (and with it the rest of the fence's work, which
// follows that line) until `released` is true or 5 s pass; records nothing.
class FenceLineHold final : public LogSink {
 public:
  explicit FenceLineHold(std::function<bool()> released)
      : released_(std::move(released)), previous_(setLogSink(this)) {}
  ~FenceLineHold() override { setLogSink(previous_); }
  void write(std::string_view record) override {
    if (record.find("fenced: ") != std::string_view::npos) waitUntil(released_, 5s);
  }

 private:
  const std::function<bool()> released_;
  LogSink* const previous_;
};

// A task that was waiting for the reservation the failed call was making
// wakes at the fence and ends the attempt itself, possibly before the fence's
// own teardown counts the end: the end is the fence's all the same. Here the
// heartbeat task waits for its number (blocks of one number: every message
// waits) and is let through first.
TEST(SequenceStore, AnAttemptEndedByAWaiterWokenAtTheFenceCountsAsFenced) {
  auto stores = std::make_shared<MemorySequenceStores>();
  stores->failWhen([](const Call& c) { return c.why == SequenceWrite::kReserve && c.numbers.OutSeqNum >= 2; },
                   "lease lost");
  HarnessOptions o = withStore(stores, 1);
  o.timings.heartbeatInterval = 50ms;
  SessionHarness h(std::move(o));
  auto endCounted = [&] {
    const SessionCounters c = h.session->counters.read(kID);
    uint64_t ends = 0;
    for (size_t k = 0; k < kDisconnectCauses; ++k) ends += c.disconnects(static_cast<DisconnectCause>(k));
    return ends > 0;
  };
  FenceLineHold hold(endCounted);
  std::shared_ptr<FixPeer> peer = h.logIn();  // Logon 1; the first heartbeat waits for 2, whose write fails
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->waitClosed());
  ASSERT_TRUE(h.waitForStatus(kStatusDisconnected));
  ASSERT_TRUE(waitUntil([&] { return h.gw->runningTasks() == 0; }));

  const SessionCounters counts = countersOf(*h.gw);
  EXPECT_EQ(counts.ReservationWaits, 1u);
  EXPECT_EQ(counts.Fenced, 1u);
  for (size_t k = 0; k < kDisconnectCauses; ++k) {
    const auto cause = static_cast<DisconnectCause>(k);
    EXPECT_EQ(counts.disconnects(cause), cause == DisconnectCause::kFenced ? 1u : 0u) << disconnectCauseName(cause);
  }
  for (const std::string& m : peer->history()) EXPECT_LE(seqOf(m), 1) << m;
}

// A store that cannot be read fences the session from the start: Connect
// refuses at once, and nothing is dialled.
TEST(SequenceStore, AStoreThatCannotBeReadFencesTheSessionFromTheStart) {
  LogCapture log;
  auto stores = std::make_shared<MemorySequenceStores>();
  stores->failWhen([](const Call& c) { return c.load; }, "no lease");
  SessionHarness h(withStore(stores, 10));
  h.gw->loadSequenceNumbers(*h.session);
  const std::string cause = "sequence store failed loading the numbers: no lease";
  EXPECT_TRUE(log.contains("[FIX] Session YOFX2 fenced: " + cause));
  EXPECT_EQ(h.gw->Connect(kID).message(), "session fenced: " + cause);
  EXPECT_EQ(h.acceptor.accepted(), 0u);
  EXPECT_EQ(h.status(), kStatusDisconnected);
  EXPECT_EQ(countersOf(*h.gw).Fenced, 1u);
}

// ---- The file, and no store ------------------------------------------------------

// The file holds the numbers used, as without a store (not the reservation
// mark), written as they change; a session whose store factory gives it none
// has no store at all.
TEST(SequenceStore, TheFileIsWrittenAsBeforeAndASessionWithoutAStoreHasNone) {
  struct Case {
    const char* name;
    bool open;
  };
  for (const Case& c : {Case{"with a store", true}, Case{"factory gives none", false}}) {
    SCOPED_TRACE(c.name);
    auto stores = std::make_shared<MemorySequenceStores>();
    HarnessOptions o = withStore(stores, 10);
    if (!c.open) o.sequenceStore.open = [](const std::string&) { return std::unique_ptr<SequenceStore>(); };
    SessionHarness h(std::move(o));
    EXPECT_EQ(h.session->keeper != nullptr, c.open);
    std::shared_ptr<FixPeer> peer = h.logIn();
    ASSERT_TRUE(peer);
    for (int i = 2; i <= 4; ++i) ASSERT_TRUE(h.gw->SubscribeMarketData(kID, fmt::format("S{}", i)));
    ASSERT_TRUE(peer->send("0"));  // 2
    ASSERT_TRUE(waitUntil([&] { return readFile(h.dir.file("YOFX2.seqnums")) == "4:2"; }));
    if (c.open) {
      ASSERT_TRUE(waitUntil([&] { return stores->record(kID) == SequenceNumbers{10, 2}; }));
    } else {
      EXPECT_TRUE(stores->writes(kID).empty());
      EXPECT_EQ(countersOf(*h.gw).StoreWrites, 0u);
    }
  }
}

}  // namespace
}  // namespace fix
