#include "fix/session/inbound_holes.h"

#include <algorithm>
#include <iterator>
#include <limits>

namespace fix {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The numbers next to n, saturating at the ends of the range.
int64_t after(int64_t n) { return n == kMax ? kMax : n + 1; }
int64_t before(int64_t n) { return n == kMin ? kMin : n - 1; }

}  // namespace

void InboundHoles::open(int64_t first, int64_t last) {
  if (last < first) return;
  // Join every range that overlaps or touches [first, last].
  auto it = ranges_.upper_bound(first);
  if (it != ranges_.begin()) {
    auto prev = std::prev(it);
    if (after(prev->second) >= first) {
      first = prev->first;
      last = std::max(last, prev->second);
      ranges_.erase(prev);
    }
  }
  while (it != ranges_.end() && it->first <= after(last)) {
    last = std::max(last, it->second);
    it = ranges_.erase(it);
  }
  ranges_.emplace_hint(it, first, last);
  if (ranges_.size() > kMaxRanges) {
    // Join the two highest ranges, with the numbers between them.
    auto highest = std::prev(ranges_.end());
    auto below = std::prev(highest);
    below->second = highest->second;
    ranges_.erase(highest);
  }
}

void InboundHoles::fill(int64_t first, int64_t last) {
  if (last < first) return;
  auto it = ranges_.upper_bound(first);
  if (it != ranges_.begin() && std::prev(it)->second >= first) it = std::prev(it);
  while (it != ranges_.end() && it->first <= last) {
    const int64_t from = it->first;
    const int64_t to = it->second;
    if (from < first && to > last) {
      // Inside the range: split it, room permitting.
      if (ranges_.size() >= kMaxRanges) return;
      it->second = before(first);
      ranges_.emplace(after(last), to);
      return;
    }
    it = ranges_.erase(it);
    if (from < first) ranges_.emplace(from, before(first));
    if (to > last) {
      ranges_.emplace(after(last), to);
      return;
    }
  }
}

std::vector<SeqRange> InboundHoles::ranges() const {
  std::vector<SeqRange> out;
  out.reserve(ranges_.size());
  for (const auto& [first, last] : ranges_) out.push_back(SeqRange{first, last});
  return out;
}

}  // namespace fix
