// SequenceKeeper on its own, over an in-memory store: the inbound number's
// writes keep to the interval (a reset and the keeper's stop do not wait for
// it), and a reservation begun before our reset confirms nothing in the new
// numbering.
#include "fix/session/sequence_keeper.h"

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "fix/testing/memory_sequence_store.h"

namespace fix {
namespace {

using namespace std::chrono_literals;
using ::fix::testing::MemorySequenceStores;
using ::fix::testing::waitUntil;

std::vector<SequenceWrite> reasons(const MemorySequenceStores& stores) {
  std::vector<SequenceWrite> out;
  for (const MemorySequenceStores::Write& w : stores.writes("S1")) out.push_back(w.why);
  return out;
}

TEST(SequenceKeeper, InboundWritesKeepToTheIntervalButAResetAndTheStopDoNotWait) {
  auto stores = std::make_shared<MemorySequenceStores>();
  std::atomic<int64_t> in{0};
  SessionCounterCells counters;
  // An interval no test outlasts: only the first move, the reset and the
  // stop can be written.
  SequenceKeeper keeper(stores->options().open("S1"), 1000, std::chrono::hours(1), in, counters, {});
  keeper.begin(0, 0);

  in = 1;
  keeper.inboundMoved();
  ASSERT_TRUE(waitUntil([&] { return stores->record("S1") == SequenceNumbers{0, 1}; }));
  for (int n = 2; n <= 50; ++n) {
    in = n;
    keeper.inboundMoved();
  }
  in = 7;  // the counterparty's reset
  keeper.inboundReset();
  ASSERT_TRUE(waitUntil([&] { return stores->record("S1") == SequenceNumbers{0, 7}; }));
  in = 8;
  keeper.inboundMoved();
  keeper.stop();  // writes the newest number without waiting for the interval
  EXPECT_EQ(stores->record("S1"), (SequenceNumbers{0, 8}));
  EXPECT_EQ(reasons(*stores),
            (std::vector<SequenceWrite>{SequenceWrite::kInSeqNum, SequenceWrite::kReset, SequenceWrite::kInSeqNum}));
}

TEST(SequenceKeeper, AReservationBegunBeforeOurResetConfirmsNothingInTheNewNumbering) {
  auto stores = std::make_shared<MemorySequenceStores>();
  std::atomic<int64_t> in{40};
  SessionCounterCells counters;
  SequenceKeeper keeper(stores->options().open("S1"), 10, 0ms, in, counters, {});
  keeper.begin(5000, 40);
  const auto deadline = [] { return SequenceKeeper::Clock::now() + 3s; };
  ASSERT_TRUE(keeper.awaitReserved(5001, deadline()).ok());  // reserves 5001..5010

  // 5006 leaves fewer than half a block: 5011..5020 is asked for, and held
  // in the store while our reset comes.
  stores->hold();
  ASSERT_TRUE(keeper.awaitReserved(5006, deadline()).ok());
  ASSERT_TRUE(waitUntil([&] { return stores->waiting() == 1; }));
  in = 0;
  keeper.reset();
  stores->release();

  // Only the reset's own write confirms numbers of the new numbering.
  ASSERT_TRUE(keeper.awaitReserved(1, deadline()).ok());
  EXPECT_EQ(keeper.confirmedForTest(), 10);
  const std::vector<MemorySequenceStores::Write> writes = stores->writes("S1");
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[1].why, SequenceWrite::kReserve);
  EXPECT_EQ(writes[1].numbers, (SequenceNumbers{5020, 40}));
  EXPECT_EQ(writes[2].why, SequenceWrite::kReset);
  EXPECT_EQ(writes[2].numbers, (SequenceNumbers{10, 0}));
  EXPECT_FALSE(keeper.mayUse(11));
}

// The numbers the keeper starts from are the file's, which may sit at an end
// of the range (a number too large reads as the nearest limit): asking for
// the next block there neither overflows nor goes past the largest number.
TEST(SequenceKeeper, ReservationsAtTheEndsOfTheRange) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t start, next, mark;  // the mark the store is asked for
  };
  for (const Case& c : {Case{kMin, kMin + 1, kMin + 10}, Case{kMax - 3, kMax - 2, kMax}}) {
    SCOPED_TRACE(c.start);
    auto stores = std::make_shared<MemorySequenceStores>();
    std::atomic<int64_t> in{0};
    SessionCounterCells counters;
    SequenceKeeper keeper(stores->options().open("S1"), 10, 0ms, in, counters, {});
    keeper.begin(c.start, std::nullopt);
    ASSERT_TRUE(keeper.awaitReserved(c.next, SequenceKeeper::Clock::now() + 3s).ok());
    EXPECT_TRUE(keeper.mayUse(c.next));
    ASSERT_TRUE(stores->record("S1"));
    EXPECT_EQ(stores->record("S1")->OutSeqNum, c.mark);
  }
}

}  // namespace
}  // namespace fix
