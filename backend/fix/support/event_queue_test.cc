#include "fix/event_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace fix {
namespace {

using namespace std::chrono_literals;

// How long any single wait in these tests may take before it counts as hung.
constexpr auto kBound = 5s;

// Polls `pred` until it holds or `timeout` passes.
bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(EventQueue, TryPushReportsFullAndKeepsOrder) {
  EventQueue<int> q(3);
  EXPECT_TRUE(q.tryPush(1));
  EXPECT_TRUE(q.tryPush(2));
  EXPECT_TRUE(q.tryPush(3));
  EXPECT_FALSE(q.tryPush(4));  // full: the record is the caller's to drop
  EXPECT_EQ(q.size(), 3u);
  EXPECT_EQ(q.tryPop(), 1);
  EXPECT_TRUE(q.tryPush(5));
  EXPECT_EQ(q.tryPop(), 2);
  EXPECT_EQ(q.tryPop(), 3);
  EXPECT_EQ(q.tryPop(), 5);
  EXPECT_EQ(q.tryPop(), std::nullopt);
}

TEST(EventQueue, PushWaitsForRoomAndStopEndsTheWait) {
  EventQueue<int> q(1);
  ASSERT_TRUE(q.tryPush(1));
  std::stop_source giveUp;  // ends the producer's wait if taking a record never makes room
  auto producer = std::async(std::launch::async, [&] { return q.push(2, giveUp.get_token()); });
  EXPECT_EQ(producer.wait_for(50ms), std::future_status::timeout) << "push did not wait for room";
  EXPECT_EQ(q.popFor(kBound), 1);
  const bool roomEndedTheWait = producer.wait_for(kBound) == std::future_status::ready;
  giveUp.request_stop();
  EXPECT_TRUE(roomEndedTheWait) << "taking a record did not let the waiting producer in";
  EXPECT_TRUE(producer.get());
  EXPECT_EQ(q.popFor(kBound), 2);

  ASSERT_TRUE(q.tryPush(3));
  std::stop_source stop;
  auto blocked = std::async(std::launch::async, [&] { return q.push(4, stop.get_token()); });
  EXPECT_EQ(blocked.wait_for(20ms), std::future_status::timeout);
  stop.request_stop();
  if (blocked.wait_for(kBound) != std::future_status::ready) {
    ADD_FAILURE() << "a stop request did not end the wait for room";
    q.tryPop();  // lets the producer in, so the test ends
  }
  EXPECT_FALSE(blocked.get());
  EXPECT_EQ(q.size(), 1u);
}

TEST(EventQueue, PopUntilTimesOutAndPastDeadlineOnlyLooks) {
  EventQueue<int> q(2);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(q.popFor(30ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  ASSERT_TRUE(q.tryPush(7));
  EXPECT_EQ(q.popUntil(std::chrono::steady_clock::now() - 1s), 7);
}

// Consumers record what they take in the order they take it; a record is
// the producer's number and its own count. Each record arrives exactly once,
// and every consumer sees each producer's records in the order they were
// pushed. All waits end when the bound passes, so a lost record or a wait
// that is never woken fails the test instead of hanging it.
TEST(EventQueue, ManyProducersManyConsumersDeliverEachRecordOnceInProducerOrder) {
  constexpr int kProducers = 4, kPerProducer = 2000, kConsumers = 3;
  constexpr int kTotal = kProducers * kPerProducer;
  EventQueue<int> q(16);
  std::stop_source stop;
  std::atomic<int> taken{0};
  std::vector<std::vector<int>> seen(kConsumers);
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, c] {
      while (auto v = q.pop(stop.get_token())) {
        seen[c].push_back(*v);
        ++taken;
      }
    });
  }
  std::vector<std::thread> producers;
  std::atomic<int> refused{0};
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        if (!q.push(p * kPerProducer + i, stop.get_token())) {
          ++refused;
          return;
        }
      }
    });
  }
  const bool allTaken = waitFor([&] { return taken.load() == kTotal; }, 10s);
  stop.request_stop();  // ends the consumers' waits (and the producers' on a failure)
  for (auto& t : producers) t.join();
  for (auto& t : consumers) t.join();
  ASSERT_TRUE(allTaken) << taken.load() << " of " << kTotal << " records taken, " << refused.load()
                        << " pushes gave up";

  std::vector<int> count(kTotal, 0);
  for (int c = 0; c < kConsumers; ++c) {
    std::vector<int> last(kProducers, -1);
    for (int v : seen[c]) {
      ASSERT_TRUE(v >= 0 && v < kTotal) << v;
      ++count[v];
      const int p = v / kPerProducer, i = v % kPerProducer;
      ASSERT_GT(i, last[p]) << "consumer " << c << " took record " << i << " of producer " << p << " after record "
                            << last[p];
      last[p] = i;
    }
  }
  for (int v = 0; v < kTotal; ++v) ASSERT_EQ(count[v], 1) << "record " << v;
  // Counted by many producers at once, without losing one.
  EXPECT_EQ(q.pushed(), static_cast<uint64_t>(kTotal));
  EXPECT_EQ(q.dropped(), 0u);
  EXPECT_EQ(q.depth(), 0u);
}

// What a monitor reads without the lock: records held, appended, and
// offered but not kept (a full queue that drops, a wait for room ended).
TEST(EventQueue, CountsDepthPushedAndDropped) {
  EventQueue<int> q(2);
  EXPECT_TRUE(q.tryPush(1));
  EXPECT_TRUE(q.tryPush(2));
  EXPECT_FALSE(q.tryPush(3));
  EXPECT_FALSE(q.tryPush(4));
  EXPECT_EQ(q.depth(), 2u);
  EXPECT_EQ(q.pushed(), 2u);
  EXPECT_EQ(q.dropped(), 2u);

  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(q.push(5, stop.get_token()));  // full, and asked to stop: not kept
  EXPECT_EQ(q.dropped(), 3u);

  EXPECT_EQ(q.tryPop(), 1);
  EXPECT_EQ(q.depth(), 1u);
  EXPECT_TRUE(q.push(6));
  EXPECT_EQ(q.pushed(), 3u);
  EXPECT_EQ(q.dropped(), 3u);
  EXPECT_EQ(q.capacity(), 2u);
}

// One consumer sees the records of several producers interleaved, each
// producer's in the order pushed.
TEST(EventQueue, SingleConsumerSeesFifoPerProducer) {
  constexpr int kProducers = 3, kPerProducer = 5000;
  EventQueue<int> q(8);
  std::stop_source stop;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        if (!q.push(p * kPerProducer + i, stop.get_token())) return;
      }
    });
  }
  std::vector<int> next(kProducers, 0);
  for (int n = 0; n < kProducers * kPerProducer; ++n) {
    std::optional<int> v = q.popFor(kBound);
    if (!v) {
      ADD_FAILURE() << "record " << n << " never arrived";
      break;
    }
    const int p = *v / kPerProducer, i = *v % kPerProducer;
    if (i != next[p]) {
      ADD_FAILURE() << "producer " << p << ": record " << i << " where " << next[p] << " was due";
      break;
    }
    ++next[p];
  }
  stop.request_stop();
  for (auto& t : producers) t.join();
  EXPECT_EQ(next, std::vector<int>(kProducers, kPerProducer));
}

TEST(EventQueue, KeepsOrderWhileItsStorageGrowsAroundTheEnd) {
  EventQueue<int> q(100);
  int next = 0, expected = 0;
  // Interleaved pushes and pops leave the front mid-array each time the
  // storage has to grow.
  for (int round = 0; round < 6; ++round) {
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
