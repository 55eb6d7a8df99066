// The gaps of one attempt waiting for their ResendRequests: one task at a
// time, oldest gap first, and a bounded queue.
#include "fix/session/gap_queue.h"

#include <gtest/gtest.h>

#include <optional>

namespace fix {
namespace {

using Gap = GapQueue::Gap;

TEST(GapQueue, OneTaskTakesTheGapsInOrderAndTheNextGapStartsAnother) {
  GapQueue q;
  EXPECT_TRUE(q.add(Gap{2, 2})) << "no task runs: start one";
  EXPECT_FALSE(q.add(Gap{4, 5})) << "the running task sends it";
  EXPECT_FALSE(q.add(Gap{9, 9}));
  EXPECT_EQ(q.next(), (Gap{2, 2}));
  EXPECT_EQ(q.next(), (Gap{4, 5}));
  // Even a drained queue would give false here: taking the last gap leaves running_ set, and only
  // a next() that returns nothing clears it.
  EXPECT_FALSE(q.add(Gap{12, 14})) << "still running until it finds the queue empty";
  EXPECT_EQ(q.next(), (Gap{9, 9}));
  EXPECT_EQ(q.next(), (Gap{12, 14}));
  EXPECT_EQ(q.next(), std::nullopt);
  EXPECT_TRUE(q.add(Gap{20, 20})) << "the task has ended: the next gap starts one";
  // Drops {20, 20} and clears running_ without a final empty next().
  q.abandon();
  EXPECT_EQ(q.pendingForTest(), 0u);
  EXPECT_TRUE(q.add(Gap{30, 30})) << "an abandoned queue starts afresh";
}

TEST(GapQueue, BeyondItsBoundANewGapJoinsTheLastOne) {
  GapQueue q;
  for (int64_t i = 0; i < static_cast<int64_t>(GapQueue::kMaxPending); ++i) q.add(Gap{10 * i, 10 * i});
  const int64_t last = 10 * (static_cast<int64_t>(GapQueue::kMaxPending) - 1);
  // The queue is full and last is 10230, so the waiting {10230, 10230} grows to end at 10236 here
  // and at 10238 with the next add.
  q.add(Gap{last + 5, last + 6});
  q.add(Gap{last + 8, last + 8});
  EXPECT_EQ(q.pendingForTest(), GapQueue::kMaxPending);
  std::optional<Gap> g;
  // Gaps come out oldest first, so the value kept when next() runs dry is the joined one.
  std::optional<Gap> final;
  while ((g = q.next())) final = g;
  EXPECT_EQ(final, (Gap{last, last + 8}));
}

}  // namespace
}  // namespace fix
