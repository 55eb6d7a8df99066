// The benchmark's consumer: a thread taking the gateway's (or QuickFIX's)
// records from a queue until the end marker, noting each record's latency
// from the send stamp the flood source put into it; and what a run makes of
// those latencies.
//
// Threads: a Consumer runs one thread (start() .. stop()); latencies(),
// endAt() and sawEnd() are read once wait() has returned true or after
// stop().
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_results.h"
#include "bench_support.h"
#include "fix/event_queue.h"
#include "fix/records.h"
#include "flood.h"
#include "runs.h"

namespace fixbench {

// The send stamp a record carries (see flood.h).
inline std::string_view stampOf(const fix::MarketData& r) { return r.MDReqID; }
inline std::string_view stampOf(const fix::ExecutionReport& r) { return r.Text; }

// Takes records (MarketData, or ExecutionReports) from a queue until the end
// marker (or, should the marker have been dropped by a full queue, until the
// receiver reports every message handled and the queue is empty). Records
// each record's latency, in the order the records arrive. `onRecord` runs for
// every record taken, the end marker included (the acknowledging consumer).
template <typename T>
class Consumer {
 public:
  Consumer(fix::EventQueue<T>& q, size_t expected, std::function<bool()> allHandled,
           std::function<void(const T&)> onRecord = {})
      : q_(q), allHandled_(std::move(allHandled)), onRecord_(std::move(onRecord)) {
    latencies_.reserve(expected);
  }

  void start() {
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
  }
  // Waits until the consumer is done or `timeout` passes; true when done.
  bool wait(std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return done_; });
  }
  void stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

  Clock::time_point endAt() const { return endAt_; }
  int tid() const { return tid_.load(); }
  std::vector<int64_t>& latencies() { return latencies_; }
  bool sawEnd() const { return sawEnd_; }

 private:
  void run(std::stop_token st) {
    tid_.store(static_cast<int>(::gettid()));
    while (!st.stop_requested()) {
      std::optional<T> md = q_.popFor(std::chrono::milliseconds(20));
      if (!md) {
        if (allHandled_() && q_.size() == 0) {
          finish(false);
          return;
        }
        continue;
      }
      const int64_t nowUs = nowMicros();
      if (onRecord_) onRecord_(*md);
      if (md->Symbol == kEndSymbol) {
        finish(true);
        return;
      }
      const int64_t sent = stampMicros(stampOf(*md));
      if (sent >= 0) latencies_.push_back(nowUs - sent);
    }
  }
  void finish(bool sawEnd) {
    endAt_ = Clock::now();
    sawEnd_ = sawEnd;
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }

  fix::EventQueue<T>& q_;
  std::function<bool()> allHandled_;
  std::function<void(const T&)> onRecord_;
  std::vector<int64_t> latencies_;  // written by the consumer thread only
  Clock::time_point endAt_{};
  bool sawEnd_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;  // guarded by mu_
  std::atomic<int> tid_{0};
  std::jthread thread_;
};

inline std::chrono::seconds runTimeout(const FloodPlan& plan) {
  // Generous: a receiver at 10,000 messages a second still finishes.
  return std::chrono::seconds(30 + plan.messages() / 10'000);
}

// The latency quantiles, leaving out the first `warmup` quotes.
template <typename T>
void fillLatency(RunResult& r, Consumer<T>& c, size_t warmup) {
  std::vector<int64_t>& lat = c.latencies();
  r.records = lat.size();
  lat.erase(lat.begin(), lat.begin() + static_cast<std::ptrdiff_t>(std::min(warmup, lat.size())));
  r.p50us = quantile(lat, 0.50);
  r.p99us = quantile(lat, 0.99);
  r.p999us = quantile(lat, 0.999);
  r.curve = percentileCurve(lat);
}

// Paced runs leave their first quarter second out of the quantiles.
inline size_t warmupOf(double rate) { return rate > 0 ? static_cast<size_t>(rate / 4) : 0; }

}  // namespace fixbench
