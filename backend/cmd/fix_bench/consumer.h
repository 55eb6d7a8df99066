// The benchmark's consumer: a thread taking the gateway's (or QuickFIX's)
// records from a queue until the end marker, noting each record's latency
// from the send stamp the flood source put into it; and what a run makes of
// those latencies.
//
// Threads: a Consumer runs one thread (a StepThread, start() .. stop());
// latencies(), endAt() and sawEnd() are read once wait() has returned true or
// after stop().
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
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
    thread_.emplace([this] { return step(); });
  }
  // Waits until the consumer is done or `timeout` passes; true when done.
  bool wait(std::chrono::seconds timeout) const { return thread_ && thread_->wait(timeout); }
  void stop() {
    if (thread_) thread_->stop();
  }

  Clock::time_point endAt() const { return endAt_; }
  int tid() const { return thread_ ? thread_->tid() : 0; }
  std::vector<int64_t>& latencies() { return latencies_; }
  bool sawEnd() const { return sawEnd_; }

 private:
  // One record, or a wait of 20 ms for one; true when the consumer is done.
  bool step() {
    std::optional<T> md = q_.popFor(std::chrono::milliseconds(20));
    if (!md) {
      if (allHandled_() && q_.size() == 0) return finish(false);
      return false;
    }
    const int64_t nowUs = nowMicros();
    if (onRecord_) onRecord_(*md);
    if (md->Symbol == kEndSymbol) return finish(true);
    const int64_t sent = stampMicros(stampOf(*md));
    if (sent >= 0) latencies_.push_back(nowUs - sent);
    return false;
  }
  bool finish(bool sawEnd) {
    endAt_ = Clock::now();
    sawEnd_ = sawEnd;
    return true;
  }

  fix::EventQueue<T>& q_;
  std::function<bool()> allHandled_;
  std::function<void(const T&)> onRecord_;
  // Written by the consumer's thread only, read once it has ended.
  std::vector<int64_t> latencies_;
  Clock::time_point endAt_{};
  bool sawEnd_ = false;
  std::optional<StepThread> thread_;  // last: its thread uses the members above
};

// The figures of a run whose source and consumer threads have ended:
// throughput from the source's first write to the consumer taking the end
// marker, messages per write, and the latency; ok false when the source
// never flooded.
template <typename T>
void finishRun(RunResult& r, const FloodPlan& plan, const FloodSource& src, Consumer<T>& consumer, double rate);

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

template <typename T>
void finishRun(RunResult& r, const FloodPlan& plan, const FloodSource& src, Consumer<T>& consumer, double rate) {
  if (!src.floodStarted()) {
    r.error = "the source never flooded";
    return;
  }
  r.ok = true;
  r.msgsPerSec = static_cast<double>(plan.messages()) / secondsSince(src.floodStart(), consumer.endAt());
  r.msgsPerWrite = static_cast<double>(plan.messages()) / static_cast<double>(std::max<size_t>(1, src.writes()));
  fillLatency(r, consumer, warmupOf(rate));
}

}  // namespace fixbench
