// Bounded multi-producer, multi-consumer FIFO queue of plain records.
//
// Producers either offer without waiting (tryPush reports "full" by returning
// false; the record is then the caller's to drop) or wait for room (push,
// which a stop request ends). Consumers take with pop (waits), tryPop (never
// waits) or popUntil / popFor (waits up to a deadline). Each record is
// delivered to exactly one consumer, in the order the records were pushed.
//
// waitAny() lets one consumer wait on several queues and a time-out at once:
//   auto got = waitAny(deadline, gw.GetMarketData(), gw.GetMarketDataRejects());
//   if (auto* q = std::get_if<1>(&got)) ...   // a MarketData
//   if (auto* r = std::get_if<2>(&got)) ...   // a MarketDataReject
//   index 0 (std::monostate): the deadline passed.
//
// Thread safety: every member may be called from any thread. Lock: each queue
// has its own mutex (mu_), a leaf lock: nothing else is taken while it is held
// except the mutex of a registered waiter (also a leaf).
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace fix {

namespace detail {
// A one-shot wake-up shared by the queues a waitAny() call watches.
struct Waker {
  std::mutex mu;
  std::condition_variable cv;
  bool signalled = false;
  void signal() {
    {
      std::lock_guard<std::mutex> lock(mu);
      signalled = true;
    }
    cv.notify_one();
  }
};
}  // namespace detail

template <typename T>
class EventQueue {
 public:
  using Clock = std::chrono::steady_clock;

  explicit EventQueue(size_t capacity) : capacity_(capacity) {}
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  size_t capacity() const { return capacity_; }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }

  // Offers a copy of `v` without waiting. Returns false (and keeps nothing)
  // when the queue is full.
  bool tryPush(T v) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(v));
      wakeConsumersLocked();
    }
    notEmpty_.notify_one();
    return true;
  }

  // Waits until there is room, then appends `v`. Returns false without
  // appending when `stop` is requested first.
  bool push(T v, std::stop_token stop = {}) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (!notFull_.wait(lock, stop, [&] { return items_.size() < capacity_; })) return false;
      items_.push_back(std::move(v));
      wakeConsumersLocked();
    }
    notEmpty_.notify_one();
    return true;
  }

  // Waits for a record. Returns nothing only when `stop` is requested first.
  std::optional<T> pop(std::stop_token stop = {}) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!notEmpty_.wait(lock, stop, [&] { return !items_.empty(); })) return std::nullopt;
    return takeLocked(lock);
  }

  std::optional<T> tryPop() {
    std::unique_lock<std::mutex> lock(mu_);
    if (items_.empty()) return std::nullopt;
    return takeLocked(lock);
  }

  // Waits for a record until `deadline`; a deadline in the past only looks.
  std::optional<T> popUntil(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!notEmpty_.wait_until(lock, deadline, [&] { return !items_.empty(); })) return std::nullopt;
    return takeLocked(lock);
  }

  template <typename Rep, typename Period>
  std::optional<T> popFor(std::chrono::duration<Rep, Period> timeout) {
    return popUntil(Clock::now() + timeout);
  }

  // Used by waitAny(): registers / removes a waker that every push signals.
  void addWaker(detail::Waker* w) {
    std::lock_guard<std::mutex> lock(mu_);
    wakers_.push_back(w);
  }
  void removeWaker(detail::Waker* w) {
    std::lock_guard<std::mutex> lock(mu_);
    wakers_.erase(std::remove(wakers_.begin(), wakers_.end(), w), wakers_.end());
  }

 private:
  T takeLocked(std::unique_lock<std::mutex>& lock) {
    T v = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    notFull_.notify_one();
    return v;
  }
  void wakeConsumersLocked() {
    for (detail::Waker* w : wakers_) w->signal();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any notEmpty_;
  std::condition_variable_any notFull_;
  std::deque<T> items_;                 // guarded by mu_
  std::vector<detail::Waker*> wakers_;  // guarded by mu_
};

// Waits until one of `queues` has a record or `deadline` passes. Returns the
// record taken (alternative i+1 for queues[i]) or std::monostate on time-out.
// When several queues hold records, the earliest-listed queue is taken first.
// The record types must be distinct.
template <typename... Ts>
std::variant<std::monostate, Ts...> waitAny(std::chrono::steady_clock::time_point deadline,
                                            EventQueue<Ts>&... queues) {
  using Out = std::variant<std::monostate, Ts...>;
  detail::Waker waker;
  (queues.addWaker(&waker), ...);
  auto tryAll = [&]() -> Out {
    Out out;
    bool got = false;
    auto attempt = [&](auto& q) {
      if (got) return;
      if (auto v = q.tryPop()) {
        got = true;
        out = Out(std::in_place_type<typename std::decay_t<decltype(*v)>>, std::move(*v));
      }
    };
    (attempt(queues), ...);
    return out;
  };
  Out result;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(waker.mu);
      waker.signalled = false;
    }
    result = tryAll();
    if (result.index() != 0) break;
    std::unique_lock<std::mutex> lock(waker.mu);
    if (!waker.cv.wait_until(lock, deadline, [&] { return waker.signalled; })) {
      lock.unlock();
      result = tryAll();  // a record may have arrived right at the deadline
      break;
    }
  }
  (queues.removeWaker(&waker), ...);
  return result;
}

}  // namespace fix
