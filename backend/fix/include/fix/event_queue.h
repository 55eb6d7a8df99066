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
//
// Counts: depth(), pushed() and dropped() read atomics without the lock; the
// counts are advanced under mu_ (a plain increment, no atomic read-modify-
// write on the push path).
//
// Hand-off cost: a new record (or new room) is signalled only when a thread is
// actually blocked waiting for it, and only after mu_ is released, so the
// woken thread does not run straight into the lock its waker still holds. A
// consumer that finds the queue empty watches it for a short while (kSpinFor)
// before it blocks: under a steady stream of records it picks up the next one
// without sleeping, and the producer then has nobody to wake.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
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

// FIFO storage for a queue: a ring over one array that grows by doubling, up
// to the queue's capacity, and is then reused. Unlike a deque it allocates
// nothing per record once it has grown to the queue's usual depth. Not
// thread-safe: the queue's mutex guards it.
template <typename T>
class Ring {
 public:
  explicit Ring(size_t limit) : limit_(limit) {}
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  // REQUIRES: size() < the limit given at construction.
  void push_back(T&& v) {
    if (n_ == slots_.size()) grow();
    slots_[(head_ + n_) % slots_.size()] = std::move(v);
    ++n_;
  }
  // REQUIRES: !empty(). The slot keeps the moved-from value.
  T take_front() {
    T v = std::move(slots_[head_]);
    head_ = (head_ + 1) % slots_.size();
    --n_;
    return v;
  }

 private:
  void grow() {
    const size_t want = std::min(limit_, std::max<size_t>(16, slots_.size() * 2));
    std::vector<T> bigger(std::max(want, n_ + 1));
    for (size_t i = 0; i < n_; ++i) bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_.swap(bigger);
    head_ = 0;
  }
  const size_t limit_;
  std::vector<T> slots_;
  size_t head_ = 0;  // index of the front record
  size_t n_ = 0;     // records held
};

// A spin-wait hint to the processor (the x86 PAUSE instruction), through
// the compiler's built-in so that no intrinsics header enters this one.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}
}  // namespace detail

template <typename T>
class EventQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // How long a consumer watches an empty queue before it blocks.
  static constexpr std::chrono::microseconds kSpinFor{50};

  explicit EventQueue(size_t capacity) : capacity_(capacity), items_(capacity) {}
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  size_t capacity() const { return capacity_; }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }
  // The number of records held, read without the lock.
  size_t depth() const { return count_.load(std::memory_order_acquire); }
  // Records appended since the queue was made.
  uint64_t pushed() const { return pushed_.load(std::memory_order_relaxed); }
  // Records offered and not kept: tryPush on a full queue, or a push whose
  // wait for room a stop request ended.
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  // Offers a copy of `v` without waiting. Returns false (and keeps nothing)
  // when the queue is full.
  bool tryPush(T v) {
    bool wake;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (items_.size() >= capacity_) {
        countLocked(dropped_);
        return false;
      }
      wake = appendLocked(std::move(v));
    }
    if (wake) notEmpty_.notify_one();
    return true;
  }

  // Waits until there is room, then appends `v`. Returns false without
  // appending when `stop` is requested first.
  bool push(T v, std::stop_token stop = {}) {
    bool wake;
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (items_.size() >= capacity_) {
        lock.unlock();
        // Registered outside mu_: the callback takes mu_, and a callback
        // already running must be able to finish while this one is removed.
        std::stop_callback onStop(stop, [this] { wakeAll(notFull_); });
        lock.lock();
        ++waitingProducers_;
        while (items_.size() >= capacity_ && !stop.stop_requested()) notFull_.wait(lock);
        --waitingProducers_;
        const bool room = items_.size() < capacity_;
        wake = room && appendLocked(std::move(v));
        if (!room) countLocked(dropped_);
        lock.unlock();  // before onStop goes
        if (!room) return false;
      } else {
        wake = appendLocked(std::move(v));
      }
    }
    if (wake) notEmpty_.notify_one();
    return true;
  }

  // Waits for a record. Returns nothing only when `stop` is requested first.
  std::optional<T> pop(std::stop_token stop = {}) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (!items_.empty()) return takeLocked(lock);
    }
    if (!stop.stop_requested()) spinWhileEmpty(Clock::now() + kSpinFor);
    std::stop_callback onStop(stop, [this] { wakeAll(notEmpty_); });
    std::unique_lock<std::mutex> lock(mu_);
    if (items_.empty()) {
      ++waitingConsumers_;
      while (items_.empty() && !stop.stop_requested()) notEmpty_.wait(lock);
      --waitingConsumers_;
      if (items_.empty()) return std::nullopt;
    }
    return takeLocked(lock);  // releases mu_ before onStop goes
  }

  std::optional<T> tryPop() {
    std::unique_lock<std::mutex> lock(mu_);
    if (items_.empty()) return std::nullopt;
    return takeLocked(lock);
  }

  // Waits for a record until `deadline`; a deadline in the past only looks.
  std::optional<T> popUntil(Clock::time_point deadline) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (!items_.empty()) return takeLocked(lock);
    }
    spinWhileEmpty(std::min(deadline, Clock::now() + kSpinFor));
    std::unique_lock<std::mutex> lock(mu_);
    if (items_.empty()) {
      ++waitingConsumers_;
      const bool got = notEmpty_.wait_until(lock, deadline, [&] { return !items_.empty(); });
      --waitingConsumers_;
      if (!got) return std::nullopt;
    }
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
  // Appends with mu_ held; returns whether a blocked consumer needs a
  // notify (made by the caller once mu_ is released).
  bool appendLocked(T&& v) {
    items_.push_back(std::move(v));
    count_.store(items_.size(), std::memory_order_release);
    countLocked(pushed_);
    for (detail::Waker* w : wakers_) w->signal();
    return waitingConsumers_ > 0;
  }

  // Takes the front record and releases mu_, then wakes a producer waiting
  // for room, if any.
  T takeLocked(std::unique_lock<std::mutex>& lock) {
    T v = items_.take_front();
    count_.store(items_.size(), std::memory_order_release);
    const bool wake = waitingProducers_ > 0;
    lock.unlock();
    if (wake) notFull_.notify_one();
    return v;
  }

  // One more in `count`; with mu_ held, so no other writer races this one.
  static void countLocked(std::atomic<uint64_t>& count) {
    count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  // Watches the record count without the lock until it is non-zero or
  // `until` passes.
  void spinWhileEmpty(Clock::time_point until) const {
    for (;;) {
      for (int i = 0; i < 64; ++i) {
        if (count_.load(std::memory_order_acquire) != 0) return;
        detail::cpuRelax();
      }
      if (Clock::now() >= until) return;
    }
  }

  // A stop request: every waiter looks at its token again. Taking mu_ first
  // means no waiter is between its test of the token and its wait.
  void wakeAll(std::condition_variable& cv) {
    {
      std::lock_guard<std::mutex> lock(mu_);
    }
    cv.notify_all();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  detail::Ring<T> items_;               // guarded by mu_
  std::vector<detail::Waker*> wakers_;  // guarded by mu_
  size_t waitingConsumers_ = 0;         // guarded by mu_: blocked in notEmpty_
  size_t waitingProducers_ = 0;         // guarded by mu_: blocked in notFull_
  std::atomic<size_t> count_{0};        // items_.size(), stored under mu_, read by spinners
  std::atomic<uint64_t> pushed_{0};     // advanced under mu_, read without it
  std::atomic<uint64_t> dropped_{0};    // advanced under mu_, read without it
};

// Waits until one of `queues` has a record or `deadline` passes. Returns the
// record taken (alternative i+1 for queues[i]) or std::monostate on time-out.
// When several queues hold records, the earliest-listed queue is taken first.
// The record types must be distinct.
template <typename... Ts>
std::variant<std::monostate, Ts...> waitAny(std::chrono::steady_clock::time_point deadline, EventQueue<Ts>&... queues) {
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
