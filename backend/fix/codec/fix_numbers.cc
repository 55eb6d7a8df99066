#include "fix/codec/fix_numbers.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace fix {
namespace {

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Shared syntax of parseFIXInt and parseFIXIntSaturating. `overflow` is set
// when the digits are well formed but beyond the int64 range; the returned
// value is then the nearest limit.
std::optional<int64_t> parseInt(std::string_view s, bool& overflow) {
  overflow = false;
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  // Magnitude limit: 2^63 - 1, or 2^63 for a negative number.
  const uint64_t limit = neg ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (!isDigit(c)) return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    if (!overflow) {
      if (v > (limit - d) / 10) {
        overflow = true;  // keep scanning: the rest must still be digits
      } else {
        v = v * 10 + d;
      }
    }
  }
  if (overflow) return neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  if (neg) return static_cast<int64_t>(0 - v);  // two's complement: 2^63 maps to INT64_MIN
  return static_cast<int64_t>(v);
}
}  // namespace

std::optional<int64_t> parseFIXInt(std::string_view s) {
  bool overflow = false;
  auto v = parseInt(s, overflow);
  if (overflow) return std::nullopt;
  return v;
}
std::optional<int64_t> parseFIXIntSaturating(std::string_view s) {
  bool overflow = false;
  return parseInt(s, overflow);
}

bool scanFloat(std::string_view s, double& target) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\v' || s[i] == '\f' || s[i] == '\r')) ++i;
  bool neg = false;
  if (i < n && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  const size_t numStart = i;  // from_chars takes no '+': the sign is applied below
  const size_t intStart = i;
  while (i < n && isDigit(s[i])) ++i;
  const size_t intDigits = i - intStart;
  size_t fracStart = i, fracDigits = 0;
  if (i < n && s[i] == '.') {
    fracStart = i + 1;
    size_t j = fracStart;
    while (j < n && isDigit(s[j])) ++j;
    fracDigits = j - fracStart;
    if (intDigits + fracDigits > 0) i = j;  // a lone "." is not part of a number
  }
  if (intDigits + fracDigits == 0) return false;
  // Exponent only when at least one digit follows "e", "e+" or "e-".
  int64_t exp10 = 0;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    bool expNeg = false;
    if (j < n && (s[j] == '+' || s[j] == '-')) {
      expNeg = s[j] == '-';
      ++j;
    }
    if (j < n && isDigit(s[j])) {
      while (j < n && isDigit(s[j])) {
        if (exp10 < 1'000'000'000) exp10 = exp10 * 10 + (s[j] - '0');  // saturate; only the sign matters beyond
        ++j;
      }
      if (expNeg) exp10 = -exp10;
      i = j;
    }
  }
  const char* first = s.data() + numStart;
  const char* last = s.data() + i;
  double v = 0;
  auto [ptr, ec] = std::from_chars(first, last, v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Decimal magnitude of the first significant digit: positive means the
    // number overflowed, otherwise it underflowed. (All-zero digits never get
    // here: zero is always in range.)
    int64_t mag = 0;
    size_t z = 0;
    while (z < intDigits && s[intStart + z] == '0') ++z;
    if (z < intDigits) {
      mag = static_cast<int64_t>(intDigits - z) - 1;
    } else {
      size_t f = 0;
      while (f < fracDigits && s[fracStart + f] == '0') ++f;
      mag = -static_cast<int64_t>(f) - 1;
    }
    v = mag + exp10 > 0 ? HUGE_VAL : 0.0;
  } else if (ec != std::errc() || ptr != last) {
    return false;  // cannot happen for the span checked above
  }
  target = neg ? -v : v;
  return true;
}

}  // namespace fix
