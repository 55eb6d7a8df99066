// Whole numbers (parseFIXInt, parseFIXIntSaturating) and the lenient scan of
// prices and sizes (scanFloat).
//
// Input: the text to read.
//
// Properties:
//  * the whole-number readers accept exactly an optional sign and one or more
//    digits; their value is the exact one, or (saturating) the nearest 64-bit
//    limit, or (strict) no value beyond the range;
//  * scanFloat converts exactly the longest leading decimal number after
//    blanks, with the value strtod gives for that text (a result below the
//    smallest normal double may read as 0), never NaN, and leaves the target
//    alone when there is no number.
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "fix/codec/codec.h"
#include "fuzz_support.h"

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

struct IntRef {
  bool number = false;
  bool overflow = false;
  int64_t saturated = 0;
};

IntRef referenceInt(std::string_view s) {
  IntRef r;
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return r;
  __int128 v = 0;
  const __int128 cap = static_cast<__int128>(1) << 64;
  for (; i < s.size(); ++i) {
    if (!isDigit(s[i])) return r;
    v = v * 10 + (s[i] - '0');
    if (v > cap) v = cap;  // enough to know it is out of range
  }
  r.number = true;
  if (neg) v = -v;
  if (v > std::numeric_limits<int64_t>::max()) {
    r.overflow = true;
    r.saturated = std::numeric_limits<int64_t>::max();
  } else if (v < std::numeric_limits<int64_t>::min()) {
    r.overflow = true;
    r.saturated = std::numeric_limits<int64_t>::min();
  } else {
    r.saturated = static_cast<int64_t>(v);
  }
  return r;
}

// The leading number of the lenient scan, or nothing.
std::optional<std::string> leadingNumber(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  const size_t start = i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    size_t j = i + 1, frac = 0;
    while (j < s.size() && isDigit(s[j])) ++j, ++frac;
    if (digits + frac > 0) i = j;
    digits += frac;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    if (j < s.size() && isDigit(s[j])) {
      while (j < s.size() && isDigit(s[j])) ++j;
      i = j;
    }
  }
  return std::string(s.substr(start, i - start));
}

void checkInts(std::string_view s) {
  const IntRef ref = referenceInt(s);
  const auto strict = fix::parseFIXInt(s);
  const auto saturating = fix::parseFIXIntSaturating(s);
  FUZZ_CHECK(saturating.has_value() == ref.number, "parseFIXIntSaturating accepts the wrong texts");
  if (ref.number) FUZZ_CHECK(*saturating == ref.saturated, "parseFIXIntSaturating value");
  FUZZ_CHECK(strict.has_value() == (ref.number && !ref.overflow), "parseFIXInt accepts the wrong texts");
  if (strict) FUZZ_CHECK(*strict == ref.saturated, "parseFIXInt value");
}

void checkScan(std::string_view s) {
  constexpr double kSentinel = 12345.678;
  double got = kSentinel;
  const bool ok = fix::scanFloat(s, got);
  const auto text = leadingNumber(s);
  FUZZ_CHECK(ok == text.has_value(), "scanFloat accepts the wrong texts");
  if (!ok) {
    FUZZ_CHECK(got == kSentinel, "scanFloat changed the target without a number");
    return;
  }
  FUZZ_CHECK(!std::isnan(got), "scanFloat produced NaN");
  errno = 0;
  const double want = std::strtod(text->c_str(), nullptr);
  if (std::fabs(want) < DBL_MIN) {
    FUZZ_CHECK(got == want || got == 0.0, "scanFloat value (tiny)");
  } else {
    FUZZ_CHECK(got == want, "scanFloat value differs from strtod");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  checkInts(s);
  checkScan(s);
  return 0;
}
