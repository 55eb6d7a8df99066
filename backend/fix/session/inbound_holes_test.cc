// InboundHoles: open and fill as ranges, the bound on their number; and the
// text and count of a list of ranges.
#include "fix/session/inbound_holes.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fix/session/seq_range.h"

namespace fix {
namespace {

struct Step {
  bool open;  // else fill
  int64_t first, last;
};

TEST(InboundHolesTest, OpenAndFillKeepRanges) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<SeqRange> want;
  };
  const std::vector<Case> cases = {
      {"one hole", {{true, 2, 4}}, {{2, 4}}},
      {"empty range ignored", {{true, 5, 4}, {false, 5, 4}}, {}},
      {"touching holes join", {{true, 2, 4}, {true, 5, 6}}, {{2, 6}}},
      {"overlapping holes join", {{true, 2, 4}, {true, 8, 9}, {true, 3, 8}}, {{2, 9}}},
      {"apart", {{true, 2, 4}, {true, 6, 7}}, {{2, 4}, {6, 7}}},
      {"filled whole", {{true, 2, 4}, {false, 2, 4}}, {}},
      {"filled from the front", {{true, 2, 4}, {false, 2, 2}}, {{3, 4}}},
      {"filled at the back", {{true, 2, 4}, {false, 4, 9}}, {{2, 3}}},
      {"filled inside", {{true, 2, 6}, {false, 4, 4}}, {{2, 3}, {5, 6}}},
      {"one fill across several", {{true, 2, 3}, {true, 5, 6}, {true, 8, 9}, {false, 3, 8}}, {{2, 2}, {9, 9}}},
      {"fill outside", {{true, 2, 4}, {false, 5, 9}, {false, 0, 1}}, {{2, 4}}},
      {"at the top of the range",
       {{true, std::numeric_limits<int64_t>::max() - 3, std::numeric_limits<int64_t>::max() - 1},
        {false, std::numeric_limits<int64_t>::max() - 2, std::numeric_limits<int64_t>::max()}},
       {{std::numeric_limits<int64_t>::max() - 3, std::numeric_limits<int64_t>::max() - 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InboundHoles holes;
    for (const Step& s : c.steps) {
      if (s.open) {
        holes.open(s.first, s.last);
      } else {
        holes.fill(s.first, s.last);
      }
    }
    EXPECT_EQ(holes.ranges(), c.want);
    EXPECT_EQ(holes.empty(), c.want.empty());
  }
}

// A counterparty that skips a number with every message cannot make the set
// grow without bound: past kMaxRanges the highest holes join (asking for the
// numbers between them too), and a fill that would split a range then leaves
// it whole.
TEST(InboundHolesTest, AtMostMaxRanges) {
  InboundHoles holes;
  const auto n = static_cast<int64_t>(InboundHoles::kMaxRanges);
  for (int64_t i = 0; i < n + 10; ++i) holes.open(2 * i, 2 * i);  // 0, 2, 4, ...
  EXPECT_EQ(holes.rangeCount(), InboundHoles::kMaxRanges);
  std::vector<SeqRange> r = holes.ranges();
  EXPECT_EQ(r.front(), (SeqRange{0, 0}));
  EXPECT_EQ(r.back(), (SeqRange{2 * (n - 1), 2 * (n + 9)}));
  // Full: a fill inside the joined range leaves it whole; one at its front
  // trims it.
  holes.fill(2 * n, 2 * n);
  EXPECT_EQ(holes.ranges().back(), (SeqRange{2 * (n - 1), 2 * (n + 9)}));
  holes.fill(2 * (n - 1), 2 * n);
  EXPECT_EQ(holes.ranges().back(), (SeqRange{2 * n + 1, 2 * (n + 9)}));
  holes.clear();
  EXPECT_TRUE(holes.empty());
}

TEST(SeqRangeTest, TextAndCount) {
  EXPECT_EQ(rangesText({}), "");
  EXPECT_EQ(rangesText({{3, 3}}), "3");
  EXPECT_EQ(rangesText({{3, 4}, {7, 7}, {9, 12}}), "3-4, 7, 9-12");
  EXPECT_EQ(rangesText({{1, 1}, {3, 3}, {5, 5}, {7, 7}}, 2), "1, 3 and 2 more ranges");

  EXPECT_EQ(numbersIn({}), 0u);
  EXPECT_EQ(numbersIn({{3, 4}, {7, 7}}), 3u);
  EXPECT_EQ(numbersIn({{7, 9}, {3, 4}, {8, 12}, {10, 10}}), 8u) << "overlaps count once";
  EXPECT_EQ(numbersIn({{5, 4}}), 0u);
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(numbersIn({{kMin, kMax}}), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(numbersIn({{kMax, kMax}, {kMax - 1, kMax}}), 2u);
}

}  // namespace
}  // namespace fix
