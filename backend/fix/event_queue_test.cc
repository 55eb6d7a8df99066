/*
 * Exercises the bounded queue and waitAny() with GoogleTest, first on one thread and then with
 * real producer and consumer threads. The single-threaded tests check order, the full and empty
 * answers and deadlines. The threaded ones check that a blocked push resumes or is stopped, and
 * that records are neither lost nor doubled. Sleeps only give another thread time to block or to
 * push late; joins come before the final checks.
 */
#include "fix/event_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace fix {
namespace {

using namespace std::chrono_literals;

TEST(EventQueue, TryPushReportsFullAndKeepsOrder) {
  EventQueue<int> q(3);
  EXPECT_TRUE(q.tryPush(1));
  EXPECT_TRUE(q.tryPush(2));
  EXPECT_TRUE(q.tryPush(3));
  EXPECT_FALSE(q.tryPush(4));  // full: the record is the caller's to drop
  EXPECT_EQ(q.size(), 3u);
  EXPECT_EQ(q.tryPop(), 1);
  // Popping 1 freed a slot, so 5 is accepted and queues behind 2 and 3; the refused 4 never
  // appears.
  EXPECT_TRUE(q.tryPush(5));
  EXPECT_EQ(q.tryPop(), 2);
  EXPECT_EQ(q.tryPop(), 3);
  EXPECT_EQ(q.tryPop(), 5);
  EXPECT_EQ(q.tryPop(), std::nullopt);
}

TEST(EventQueue, PushWaitsForRoomAndStopEndsTheWait) {
  EventQueue<int> q(1);
  ASSERT_TRUE(q.tryPush(1));
  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    EXPECT_TRUE(q.push(2));
    pushed = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(pushed.load());
  EXPECT_EQ(q.pop(), 1);
  producer.join();
  EXPECT_TRUE(pushed.load());
  EXPECT_EQ(q.pop(), 2);

  // The queue is full again, so push(4) can end only through the stop request; a size of 1
  // afterwards shows that 4 was not appended.
  ASSERT_TRUE(q.tryPush(3));
  std::stop_source stop;
  std::thread blocked([&] { EXPECT_FALSE(q.push(4, stop.get_token())); });
  std::this_thread::sleep_for(20ms);
  stop.request_stop();
  blocked.join();
  EXPECT_EQ(q.size(), 1u);
}

TEST(EventQueue, PopUntilTimesOutAndPastDeadlineOnlyLooks) {
  EventQueue<int> q(2);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(q.popFor(30ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  ASSERT_TRUE(q.tryPush(7));
  // The wait tests its condition before the clock, so a record already queued is returned although
  // the deadline passed a second ago.
  EXPECT_EQ(q.popUntil(std::chrono::steady_clock::now() - 1s), 7);
}

TEST(EventQueue, ManyProducersManyConsumersDeliverEachRecordOnce) {
  // A capacity of 16 against 8000 records makes producers run into a full queue, so both wait
  // directions are used.
  EventQueue<int> q(16);
  constexpr int kProducers = 4, kPerProducer = 2000, kConsumers = 3;
  std::mutex mu;
  std::multiset<int> seen;
  std::vector<std::thread> threads;
  std::stop_source stop;
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&] {
      while (auto v = q.pop(stop.get_token())) {
        std::lock_guard<std::mutex> lock(mu);
        seen.insert(*v);
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      // Each producer's records must come out in its own order.
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(q.push(p * kPerProducer + i));
    });
  }
  for (auto& t : producers) t.join();
  while (q.size() > 0) std::this_thread::sleep_for(1ms);
  // An empty queue is not enough: a consumer may have popped a record and not yet inserted it in
  // seen, so the count is awaited too.
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (seen.size() == size_t(kProducers * kPerProducer)) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  stop.request_stop();
  for (auto& t : threads) t.join();
  ASSERT_EQ(seen.size(), size_t(kProducers * kPerProducer));
  int expected = 0;
  // Producer p pushes p * 2000 to p * 2000 + 1999, together 0 to 7999; in sorted order a lost or
  // doubled value breaks the run.
  for (int v : seen) EXPECT_EQ(v, expected++);  // every record exactly once
}

TEST(EventQueue, SingleConsumerSeesFifoPerProducer) {
  EventQueue<int> q(8);
  std::thread producer([&] {
    for (int i = 0; i < 5000; ++i) ASSERT_TRUE(q.push(i));
  });
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(q.pop(), i);
  producer.join();
}

TEST(EventQueue, KeepsOrderWhileItsStorageGrowsAroundTheEnd) {
  EventQueue<int> q(100);
  int next = 0, expected = 0;
  // Interleaved pushes and pops leave the front mid-array each time the
  // storage has to grow.
  for (int round = 0; round < 6; ++round) {
    // Each round nets 10 records, so six rounds leave 60 queued with next at 90 and expected at
    // 30; filling to 100 brings next to 130.
    for (int i = 0; i < 15; ++i) ASSERT_TRUE(q.tryPush(next++));
    for (int i = 0; i < 5; ++i) ASSERT_EQ(q.tryPop(), expected++);
  }
  while (q.size() < 100) ASSERT_TRUE(q.tryPush(next++));
  EXPECT_FALSE(q.tryPush(next));
  while (auto v = q.tryPop()) ASSERT_EQ(*v, expected++);
  EXPECT_EQ(expected, next);
}

struct Quote {
  std::string symbol;
};
struct Reject {
  std::string id;
};

TEST(WaitAny, ReturnsWhicheverQueueGetsARecordOrTimesOut) {
  EventQueue<Quote> quotes(4);
  EventQueue<Reject> rejects(4);

  auto none = waitAny(std::chrono::steady_clock::now() + 20ms, quotes, rejects);
  EXPECT_EQ(none.index(), 0u);

  std::thread later([&] {
    std::this_thread::sleep_for(30ms);
    ASSERT_TRUE(rejects.tryPush(Reject{"R1"}));
  });
  // The reject arrives while waitAny() is already waiting, so its waker must end the wait; 5s is
  // only an upper bound.
  auto got = waitAny(std::chrono::steady_clock::now() + 5s, quotes, rejects);
  later.join();
  ASSERT_EQ(got.index(), 2u);
  EXPECT_EQ(std::get<2>(got).id, "R1");

  ASSERT_TRUE(quotes.tryPush(Quote{"XAUUSD"}));
  auto q = waitAny(std::chrono::steady_clock::now() + 5s, quotes, rejects);
  ASSERT_EQ(q.index(), 1u);
  EXPECT_EQ(std::get<1>(q).symbol, "XAUUSD");
  EXPECT_EQ(quotes.size(), 0u);  // taken exactly once
}

}  // namespace
}  // namespace fix
