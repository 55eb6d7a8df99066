// The committed number under acknowledged delivery: when it moves and when it
// must not, for each edge case the tracker's contract names, and against a
// plain model of the rule for long random sequences.
#include "fix/session/commit_tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <thread>
#include <vector>

namespace fix {
namespace {

// Handles message n start to end, counting `records` durable records of it,
// none acknowledged yet.
void handle(CommitTracker& t, int64_t n, int records = 0) {
  const CommitTracker::Ticket ticket = t.begin(n);
  for (int i = 0; i < records; ++i) t.expect(n);
  t.finish(ticket);
}

TEST(CommitTracker, MessagesWithoutRecordsCommitAsTheyAreHandled) {
  CommitTracker t(10);
  EXPECT_EQ(t.committed(), 10);
  for (int64_t n = 11; n <= 20; ++n) handle(t, n);
  EXPECT_EQ(t.committed(), 20);
  EXPECT_EQ(t.committedNumber().load(), 20);
  EXPECT_EQ(t.pendingForTest(), 0u);
  EXPECT_EQ(t.settledRangesForTest(), 0u);
}

TEST(CommitTracker, RecordsHoldTheNumberUntilEachIsAcknowledged) {
  CommitTracker t(0);
  handle(t, 1, 3);  // one message, three records
  handle(t, 2);
  EXPECT_EQ(t.committed(), 0);
  EXPECT_FALSE(t.acknowledge(1));
  EXPECT_FALSE(t.acknowledge(1));
  EXPECT_EQ(t.committed(), 0);
  EXPECT_TRUE(t.acknowledge(1));  // the third: 1 and the already handled 2 commit
  EXPECT_EQ(t.committed(), 2);
  EXPECT_FALSE(t.acknowledge(1)) << "owed nothing any more";
  EXPECT_EQ(t.pendingForTest(), 0u);
}

TEST(CommitTracker, AcknowledgementBeforeTheMessageIsHandledCommitsAtItsEnd) {
  CommitTracker t(0);
  const CommitTracker::Ticket ticket = t.begin(1);
  ASSERT_TRUE(t.expect(1));
  EXPECT_FALSE(t.acknowledge(1));  // taken and acknowledged while the reader is still in the handler
  EXPECT_EQ(t.committed(), 0) << "committed before the message was handled to its end";
  ASSERT_TRUE(t.expect(1));  // the same message makes a second record
  EXPECT_FALSE(t.finish(ticket));
  EXPECT_EQ(t.committed(), 0);
  EXPECT_TRUE(t.acknowledge(1));
  EXPECT_EQ(t.committed(), 1);
}

TEST(CommitTracker, GapHoldsTheNumberUntilFilled) {
  CommitTracker t(0);
  handle(t, 1);
  handle(t, 2);
  // 3 and 4 missing; later numbers settle meanwhile.
  for (int64_t n = 5; n <= 10; ++n) handle(t, n);
  EXPECT_EQ(t.committed(), 2);
  handle(t, 4);  // resent
  EXPECT_EQ(t.committed(), 2);
  handle(t, 3);
  EXPECT_EQ(t.committed(), 10);
  EXPECT_EQ(t.settledRangesForTest(), 0u);
}

TEST(CommitTracker, GapNeverAnsweredCostsOneRange) {
  CommitTracker t(0);
  handle(t, 1);
  for (int64_t n = 3; n <= 200'000; ++n) handle(t, n);  // 2 never comes
  EXPECT_EQ(t.committed(), 1);
  EXPECT_EQ(t.settledRangesForTest(), 1u);
  EXPECT_EQ(t.pendingForTest(), 0u);
}

TEST(CommitTracker, SettledNumbersAreNotCountedAgain) {
  CommitTracker t(0);
  handle(t, 1, 1);
  ASSERT_TRUE(t.acknowledge(1));
  handle(t, 3, 1);
  ASSERT_FALSE(t.acknowledge(3));  // 3 settled, 2 missing: committed stays 1
  ASSERT_EQ(t.committed(), 1);

  // Resent copies of 1 (committed) and 3 (settled above a gap): their
  // records are not counted, and acknowledging them does nothing.
  for (int64_t n : {1, 3}) {
    SCOPED_TRACE(n);
    const CommitTracker::Ticket ticket = t.begin(n);
    EXPECT_FALSE(t.expect(n));
    EXPECT_FALSE(t.finish(ticket));
    EXPECT_FALSE(t.acknowledge(n));
  }
  EXPECT_EQ(t.pendingForTest(), 0u);
  handle(t, 2);
  EXPECT_EQ(t.committed(), 3);
}

TEST(CommitTracker, SameNumberTwiceWhileOwedCountsBothDeliveries) {
  CommitTracker t(0);
  handle(t, 1, 1);
  handle(t, 1, 1);  // delivered again before its first record was acknowledged
  EXPECT_FALSE(t.acknowledge(1));
  EXPECT_EQ(t.committed(), 0) << "one of two counted records is still unacknowledged";
  EXPECT_TRUE(t.acknowledge(1));
  EXPECT_EQ(t.committed(), 1);
}

TEST(CommitTracker, AcknowledgementsOwedNothingChangeNothing) {
  CommitTracker t(5);
  handle(t, 6, 1);
  handle(t, 8);
  for (int64_t n : {int64_t{0}, int64_t{-1}, int64_t{3}, int64_t{5}, int64_t{7}, int64_t{8}, int64_t{9},
                    std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(t.acknowledge(n));
  }
  EXPECT_EQ(t.committed(), 5);
  EXPECT_TRUE(t.acknowledge(6));
  EXPECT_EQ(t.committed(), 6);
}

TEST(CommitTracker, RecordThatNeverReachedItsQueueNeverCommits) {
  CommitTracker t(0);
  const CommitTracker::Ticket ticket = t.begin(1);
  ASSERT_TRUE(t.expect(1));
  t.abandon(1);
  t.finish(ticket);
  for (int64_t n = 2; n <= 5; ++n) handle(t, n);
  EXPECT_FALSE(t.acknowledge(1)) << "the abandoned record is owed nothing";
  EXPECT_EQ(t.committed(), 0);
  // A message with a lost record counts as not delivered, also when its
  // other records are acknowledged.
  const CommitTracker::Ticket second = t.begin(1);
  ASSERT_TRUE(t.expect(1));
  t.finish(second);
  t.acknowledge(1);
  EXPECT_EQ(t.committed(), 0);
}

TEST(CommitTracker, GapFillProcessesItsRange) {
  CommitTracker t(10);
  handle(t, 15);  // 11..14 missing
  handle(t, 12, 1);
  // Below the committed number: nothing; a range over a number still owed a
  // record marks the rest and waits for it.
  EXPECT_FALSE(t.markProcessed(3, 9));
  EXPECT_FALSE(t.markProcessed(5, 10));
  EXPECT_TRUE(t.markProcessed(11, 14));
  EXPECT_EQ(t.committed(), 11);
  EXPECT_TRUE(t.acknowledge(12));
  EXPECT_EQ(t.committed(), 15);
  // Overlapping and touching ranges above a hole merge into one.
  EXPECT_FALSE(t.markProcessed(20, 25));
  EXPECT_FALSE(t.markProcessed(26, 30));
  EXPECT_FALSE(t.markProcessed(18, 22));
  EXPECT_EQ(t.settledRangesForTest(), 1u);
  EXPECT_FALSE(t.markProcessed(17, 16)) << "an empty range";
  EXPECT_TRUE(t.markProcessed(16, 17));
  EXPECT_EQ(t.committed(), 30);
  // The largest number.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  EXPECT_TRUE(t.markProcessed(31, kMax));
  EXPECT_EQ(t.committed(), kMax);
  EXPECT_FALSE(t.markProcessed(kMax, kMax));
}

TEST(CommitTracker, ResetModeSettlesEverythingBelowItsNumber) {
  CommitTracker t(10);
  handle(t, 12, 1);  // 11 missing, 12 owed
  handle(t, 14);
  t.resetTo(20);  // 11..19 are processed; 12 still waits for its record
  EXPECT_EQ(t.committed(), 11);
  EXPECT_TRUE(t.acknowledge(12));
  EXPECT_EQ(t.committed(), 19);
  handle(t, 20);
  EXPECT_EQ(t.committed(), 20);

  // A reset below the committed number lowers it.
  t.resetTo(5);
  EXPECT_EQ(t.committed(), 4);
  handle(t, 5);
  EXPECT_EQ(t.committed(), 5);
}

TEST(CommitTracker, ResetForgetsWhatWasProcessedInTheOldNumbering) {
  CommitTracker t(0);
  handle(t, 1);
  handle(t, 3);  // 2 missing; 3 settled
  handle(t, 6, 1);
  const CommitTracker::Ticket late = t.begin(8);  // a message of the old numbering, still in its handler
  t.resetTo(3);                                   // the counterparty goes on at 3
  EXPECT_EQ(t.committed(), 2);
  EXPECT_FALSE(t.finish(late)) << "an old message marked a number of the new numbering";
  handle(t, 3);
  handle(t, 4);
  handle(t, 5);
  EXPECT_EQ(t.committed(), 5);
  // The new 6 waits for its own record and for the record of the old 6,
  // which the application acknowledges by the same number.
  handle(t, 6, 1);
  EXPECT_FALSE(t.acknowledge(6));
  EXPECT_EQ(t.committed(), 5);
  EXPECT_TRUE(t.acknowledge(6));
  EXPECT_EQ(t.committed(), 6);
  handle(t, 7);
  EXPECT_EQ(t.committed(), 7);
  EXPECT_FALSE(t.finish(late));
  EXPECT_EQ(t.committed(), 7) << "8 was never received in the new numbering";
}

TEST(CommitTracker, RestartBeginsANewNumbering) {
  CommitTracker t(100);
  handle(t, 101);
  handle(t, 103, 1);  // 102 missing; 103 owed
  const CommitTracker::Ticket late = t.begin(104);
  t.restart(1);  // the counterparty reset at Logon: its Logon was 1
  EXPECT_EQ(t.committed(), 1);
  EXPECT_EQ(t.committedNumber().load(), 1);
  EXPECT_FALSE(t.finish(late));
  for (int64_t n = 2; n <= 102; ++n) handle(t, n);
  EXPECT_EQ(t.committed(), 102);
  handle(t, 103);  // the new 103, no record of its own; the old one's is still owed
  EXPECT_EQ(t.committed(), 102);
  EXPECT_TRUE(t.acknowledge(103));
  EXPECT_EQ(t.committed(), 103);
  EXPECT_FALSE(t.finish(late));
  EXPECT_EQ(t.committed(), 103);
}

// What a reset gives up: the numbers with records still owed (counted and
// not acknowledged, or lost on the way to their queue), from a number on.
TEST(CommitTracker, OwedNumbersAreListedAsRanges) {
  CommitTracker t(0);
  handle(t, 1);
  handle(t, 2, 1);
  handle(t, 3, 2);
  handle(t, 4);
  handle(t, 5, 1);
  handle(t, 7, 1);   // 6 missing
  t.acknowledge(3);  // one of two
  const CommitTracker::Ticket lost = t.begin(8);
  t.expect(8);
  t.abandon(8);
  t.finish(lost);
  EXPECT_EQ(t.owedFrom(std::numeric_limits<int64_t>::min()), (std::vector<SeqRange>{{2, 3}, {5, 5}, {7, 8}}));
  EXPECT_EQ(t.owedFrom(4), (std::vector<SeqRange>{{5, 5}, {7, 8}}));
  t.acknowledge(2);
  t.acknowledge(3);
  t.acknowledge(5);
  EXPECT_EQ(t.owedFrom(0), (std::vector<SeqRange>{{7, 8}}));
}

TEST(CommitTracker, SaveGateCoalescesAndRetriesAfterAFailure) {
  CommitTracker t(7);
  EXPECT_FALSE(t.claimSave()) << "the loaded number is already in the file";
  handle(t, 8);
  ASSERT_TRUE(t.claimSave());
  EXPECT_FALSE(t.claimSave()) << "a second saver while one saves";
  handle(t, 9);  // moves while the first save runs
  t.saveDone(true);
  ASSERT_TRUE(t.claimSave()) << "the saver must save again";
  t.saveDone(false);
  ASSERT_TRUE(t.claimSave()) << "a failed save is tried again by the next claim";
  t.saveDone(true);
  EXPECT_FALSE(t.claimSave());
  t.restart(0);
  EXPECT_TRUE(t.claimSave()) << "a lowered number is saved too";
  t.saveDone(true);
}

// Several threads acknowledge while a reader handles messages and every
// mover saves through the gate: the last save holds the final committed
// number, and no save ever held a number that was not committed.
TEST(CommitTracker, ConcurrentAcknowledgementsAndSaves) {
  constexpr int64_t kMessages = 20'000;
  CommitTracker t(0);
  std::atomic<int64_t> file{0};
  std::atomic<bool> wentBackwards{false};
  auto saveWhileClaimed = [&] {
    while (t.claimSave()) {
      const int64_t value = t.committedNumber().load();
      if (value < file.load()) wentBackwards = true;
      file.store(value);
      t.saveDone(true);
    }
  };
  std::vector<std::atomic<bool>> queued(kMessages + 1);
  std::thread reader([&] {
    for (int64_t n = 1; n <= kMessages; ++n) {
      const CommitTracker::Ticket ticket = t.begin(n);
      if (n % 3 == 0) {
        t.expect(n);
        queued[n].store(true, std::memory_order_release);
      }
      t.finish(ticket);
      saveWhileClaimed();
    }
  });
  std::vector<std::thread> ackers;
  for (int k = 0; k < 3; ++k) {
    ackers.emplace_back([&, k] {
      for (int64_t n = 3 * (k + 1); n <= kMessages; n += 9) {
        while (!queued[n].load(std::memory_order_acquire)) std::this_thread::yield();
        t.acknowledge(n);
        saveWhileClaimed();
      }
    });
  }
  reader.join();
  for (std::thread& a : ackers) a.join();
  saveWhileClaimed();
  EXPECT_EQ(t.committed(), kMessages);
  EXPECT_EQ(file.load(), kMessages);
  EXPECT_FALSE(wentBackwards.load());
}

// Random sequences of every operation but the resets, against the rule
// itself: a number is settled once processed with all counted records
// acknowledged and none abandoned, and stays settled; records of a settled
// number are not counted; the committed number is the end of the settled
// run above the start.
TEST(CommitTracker, MatchesTheRuleOnRandomSequences) {
  struct Number {
    bool processed = false;
    int owed = 0;
    bool abandoned = false;
    bool settled = false;
  };
  constexpr int64_t kRange = 40;
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
    const int64_t start = pick(0, 3);
    CommitTracker t(start);
    std::map<int64_t, Number> model;
    auto settle = [&](int64_t n) {
      Number& m = model[n];
      if (m.processed && m.owed == 0 && !m.abandoned) m.settled = true;
    };
    auto modelCommitted = [&] {
      int64_t c = start;
      while (model[c + 1].settled) ++c;
      return c;
    };
    for (int step = 0; step < 400; ++step) {
      const int op = static_cast<int>(pick(0, 9));
      const int64_t n = pick(start - 2, start + kRange);
      if (op <= 3) {
        const CommitTracker::Ticket ticket = t.begin(n);
        const int records = static_cast<int>(pick(0, 2));
        for (int r = 0; r < records; ++r) {
          const bool counted = n > modelCommitted() && !model[n].settled;
          ASSERT_EQ(t.expect(n), counted) << "expect(" << n << ")";
          if (counted) ++model[n].owed;
        }
        t.finish(ticket);
        if (n > start) {
          model[n].processed = true;
          settle(n);
        }
      } else if (op <= 7) {
        t.acknowledge(n);
        if (n > modelCommitted() && !model[n].settled && model[n].owed > 0) {
          --model[n].owed;
          settle(n);
        }
      } else if (op == 8) {
        const int64_t to = n + pick(-1, 4);
        t.markProcessed(n, to);
        for (int64_t k = std::max(n, modelCommitted() + 1); k <= to; ++k) {
          if (model[k].settled) continue;
          model[k].processed = true;
          settle(k);
        }
      } else {
        if (n > modelCommitted() && model[n].owed > 0 && !model[n].settled) {
          --model[n].owed;
          model[n].abandoned = true;
        }
        t.abandon(n);
      }
      ASSERT_EQ(t.committed(), modelCommitted()) << "after step " << step << " (op " << op << ", n " << n << ")";
    }
  }
}

}  // namespace
}  // namespace fix
