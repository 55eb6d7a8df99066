// SeqRange: a run of inbound sequence numbers, first..last, both included,
// and the text and count of a list of them for log lines and counters.
//
// Plain values and pure functions; no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fix {

struct SeqRange {
  int64_t first = 0;
  int64_t last = 0;
  bool operator==(const SeqRange&) const = default;
};

// "3", "3-4", "3-4, 7, 9-12": the ranges in the order given. Beyond
// `maxShown` ranges the rest is summed up: "..., 40-41 and 12 more ranges".
std::string rangesText(const std::vector<SeqRange>& ranges, size_t maxShown = 16);

// How many numbers the ranges hold (ranges that overlap count once),
// saturating at the largest count.
uint64_t numbersIn(std::vector<SeqRange> ranges);

}  // namespace fix
