// LatencyHistogram: a fixed-bucket histogram of durations, filled by one
// thread and read by any other without a lock.
//
// The buckets' upper bounds (kBounds, in seconds) run from 100 us to 10
// min, about three to a decade, which covers a record's way from the gateway
// into JetStream on loopback (a few hundred microseconds) as well as an
// outage of NATS of minutes, whose records are delivered when it ends;
// slower observations count in the last, unbounded bucket. Each observation adds one to its bucket and its duration to
// the sum (kept in nanoseconds, so the sum is exact): relaxed atomics, as a reader needs whole values, not an order
// among them. A snapshot's count is the sum of its buckets, so the two always agree; its sum may lack the durations of
// observations made while it was read.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace fixbridge {

struct HistogramSnapshot {
  static constexpr std::array<double, 20> kBounds = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                                     0.025,  0.05,    0.1,    0.25,  0.5,    1,     2.5,
                                                     10,     30,      60,     120,   300,    600};
  std::array<uint64_t, kBounds.size() + 1> buckets{};  // per bucket (not cumulative); the last: above every bound
  uint64_t count = 0;                                  // the sum of the buckets
  uint64_t sumNanos = 0;

  double sumSeconds() const { return static_cast<double>(sumNanos) / 1e9; }
  // Observations at or below kBounds[i], summed over the buckets up to i.
  uint64_t cumulative(size_t i) const;
  // The observations of both snapshots (two histograms as one).
  HistogramSnapshot operator+(const HistogramSnapshot& other) const;
  // The observations of `later` not in this (earlier) snapshot.
  HistogramSnapshot since(const HistogramSnapshot& earlier) const;
  // The q-quantile (0..1) by linear interpolation inside its bucket, as
  // Prometheus's histogram_quantile() estimates it; 0 without observations.
  double quantile(double q) const;
};

// Which records a delivery latency is of: durable ones (execution reports,
// order statuses, trades, positions), or quotes and their rejects.
enum class LatencyClass : uint8_t { kDurable, kQuotes };

class LatencyHistogram {
 public:
  void observe(std::chrono::nanoseconds d);
  HistogramSnapshot snapshot() const;

 private:
  std::array<std::atomic<uint64_t>, HistogramSnapshot::kBounds.size() + 1> buckets_{};
  std::atomic<uint64_t> sumNanos_{0};
};

}  // namespace fixbridge
