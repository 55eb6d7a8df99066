#include "fix/session/seq_range.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace fix {

std::string rangesText(const std::vector<SeqRange>& ranges, size_t maxShown) {
  std::string out;
  const size_t shown = std::min(ranges.size(), maxShown);
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) out += ", ";
    const SeqRange& r = ranges[i];
    out += r.first == r.last ? fmt::format("{}", r.first) : fmt::format("{}-{}", r.first, r.last);
  }
  if (ranges.size() > shown) out += fmt::format(" and {} more ranges", ranges.size() - shown);
  return out;
}

uint64_t numbersIn(std::vector<SeqRange> ranges) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  std::sort(ranges.begin(), ranges.end(), [](const SeqRange& a, const SeqRange& b) { return a.first < b.first; });
  uint64_t total = 0;
  bool started = false;
  int64_t covered = 0;  // the highest number counted so far, once started
  for (const SeqRange& r : ranges) {
    if (r.last < r.first || (started && r.last <= covered)) continue;
    // covered < r.last here, so covered + 1 cannot overflow.
    const int64_t from = started ? std::max(r.first, covered + 1) : r.first;
    // The span of two int64 values fits in uint64 but for the whole range,
    // which wraps to 0.
    const uint64_t n = static_cast<uint64_t>(r.last) - static_cast<uint64_t>(from) + 1;
    total = (n == 0 || total > kMax - n) ? kMax : total + n;
    covered = r.last;
    started = true;
  }
  return total;
}

}  // namespace fix
