/*
 * Sorts durations into fixed buckets and answers quantile questions about them. observe() adds to
 * live atomic counters, and snapshot() copies these into a plain value. Snapshots can then be
 * added, subtracted or queried without touching the histogram again. Merging and subtracting
 * rebuild count from the buckets, which quantile() relies on for its rank.
 */
#include "bridge/publish/latency_histogram.h"

#include <algorithm>

namespace fixbridge {

uint64_t HistogramSnapshot::cumulative(size_t i) const {
  uint64_t n = 0;
  for (size_t b = 0; b <= i && b < buckets.size(); ++b) n += buckets[b];
  return n;
}

HistogramSnapshot HistogramSnapshot::operator+(const HistogramSnapshot& other) const {
  HistogramSnapshot s;
  for (size_t b = 0; b < buckets.size(); ++b) s.buckets[b] = buckets[b] + other.buckets[b];
  for (uint64_t n : s.buckets) s.count += n;
  s.sumNanos = sumNanos + other.sumNanos;
  return s;
}

// This snapshot is the later one and the argument the earlier; swapped, the differences clamp to
// zero.
HistogramSnapshot HistogramSnapshot::since(const HistogramSnapshot& earlier) const {
  HistogramSnapshot d;
  // Unsigned subtraction would wrap to a huge count if the earlier value were larger.
  auto minus = [](uint64_t a, uint64_t b) { return a >= b ? a - b : 0; };
  for (size_t b = 0; b < buckets.size(); ++b) d.buckets[b] = minus(buckets[b], earlier.buckets[b]);
  for (uint64_t n : d.buckets) d.count += n;
  d.sumNanos = minus(sumNanos, earlier.sumNanos);
  return d;
}

// With 4 observations in (0.0005, 0.001] above 4 lower ones, q = 0.75 gives rank 6, halfway into
// that bucket: 0.00075 s.
double HistogramSnapshot::quantile(double q) const {
  const uint64_t total = count;
  if (total == 0) return 0;
  const double rank = std::clamp(q, 0.0, 1.0) * static_cast<double>(total);
  uint64_t below = 0;
  for (size_t b = 0; b < buckets.size(); ++b) {
    const uint64_t here = buckets[b];
    // Skipping empty buckets keeps rank 0 from dividing by zero below.
    if (here > 0 && static_cast<double>(below + here) >= rank) {
      // The unbounded bucket has no upper edge: its lower one stands for it.
      if (b == kBounds.size()) return kBounds.back();
      const double lower = b == 0 ? 0 : kBounds[b - 1];
      const double upper = kBounds[b];
      const double within = (rank - static_cast<double>(below)) / static_cast<double>(here);
      return lower + (upper - lower) * std::clamp(within, 0.0, 1.0);
    }
    below += here;
  }
  return kBounds.back();
}

void LatencyHistogram::observe(std::chrono::nanoseconds d) {
  const int64_t ns = std::max<int64_t>(d.count(), 0);
  const double seconds = static_cast<double>(ns) / 1e9;
  const auto& bounds = HistogramSnapshot::kBounds;
  // A duration equal to a bound counts in that bound's bucket; one above 600 s gets index 20, the
  // unbounded bucket.
  const size_t b = static_cast<size_t>(std::lower_bound(bounds.begin(), bounds.end(), seconds) - bounds.begin());
  buckets_[b].fetch_add(1, std::memory_order_relaxed);
  sumNanos_.fetch_add(static_cast<uint64_t>(ns), std::memory_order_relaxed);
}

HistogramSnapshot LatencyHistogram::snapshot() const {
  HistogramSnapshot s;
  s.sumNanos = sumNanos_.load(std::memory_order_relaxed);
  for (size_t b = 0; b < buckets_.size(); ++b) {
    s.buckets[b] = buckets_[b].load(std::memory_order_relaxed);
    s.count += s.buckets[b];
  }
  return s;
}

}  // namespace fixbridge
