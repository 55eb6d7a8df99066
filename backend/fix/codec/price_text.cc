#include "fix/codec/price_text.h"

#include <cstdint>
#include <cstring>

#include "fix/codec/codec.h"

namespace fix {
namespace {

constexpr uint64_t kPow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};
constexpr uint64_t kShortLimit = 1'000'000'000'000'000'000ULL;  // scaled values below 10^18

// Writes v in decimal, `width` digits at least (zeros in front); returns the
// end.
char* putDigits(char* out, uint64_t v, int width) {
  char tmp[20];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n < width) tmp[n++] = '0';
  while (n > 0) *out++ = tmp[--n];
  return out;
}

}  // namespace

size_t formatFixedShort(double value, int precision, char* out) {
  if (precision < 0 || precision > 9) return 0;
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const bool negative = (bits >> 63) != 0;
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  uint64_t mantissa = bits & ((uint64_t{1} << 52) - 1);
  if (biased == 0x7ff) return 0;  // nan, inf
  int exponent;                   // value = ±mantissa * 2^exponent
  if (biased == 0) {
    exponent = -1074;
  } else {
    mantissa |= uint64_t{1} << 52;
    exponent = biased - 1075;
  }
  if (exponent >= 0) return 0;  // 2^52 or more: the general path

  // The exact scaled value mantissa * 10^precision / 2^shift, rounded to an
  // integer, a tie to the even one.
  const unsigned __int128 scaled = static_cast<unsigned __int128>(mantissa) * kPow10[precision];  // < 2^83
  const int shift = -exponent;
  uint64_t q = 0;
  if (shift < 100) {
    unsigned __int128 whole = scaled >> shift;
    const unsigned __int128 rest = scaled - (whole << shift);
    const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
    if (rest > half || (rest == half && (whole & 1) != 0)) ++whole;
    if (whole >= kShortLimit) return 0;
    q = static_cast<uint64_t>(whole);
  }
  // else: scaled < 2^83 is below half of 2^shift, so the value rounds to 0.

  char* p = out;
  if (negative) *p++ = '-';
  p = putDigits(p, q / kPow10[precision], 1);
  if (precision > 0) {
    *p++ = '.';
    p = putDigits(p, q % kPow10[precision], precision);
  }
  return static_cast<size_t>(p - out);
}

bool scanPrice(std::string_view s, double& target) {
  static constexpr double kPow10d[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const char* p = s.data();
  const char* const end = p + s.size();
  const bool negative = p != end && *p == '-';
  if (negative) ++p;
  uint64_t digits = 0;
  int count = 0, fraction = 0;
  bool point = false;
  for (; p != end; ++p) {
    const char c = *p;
    if (c >= '0' && c <= '9') {
      if (++count > 19) return scanFloat(s, target);
      digits = digits * 10 + static_cast<uint64_t>(c - '0');
      fraction += point ? 1 : 0;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (count == 0 || (p != end && (*p == 'e' || *p == 'E')) || digits > (uint64_t{1} << 53) || fraction > 22) {
    return scanFloat(s, target);
  }
  const double v = static_cast<double>(digits) / kPow10d[fraction];
  target = negative ? -v : v;
  return true;
}

// The value of `field` when it begins with `key` ("269=" ...). The key's
// length is known here, so the comparison is a few inline loads.
template <size_t N>
bool fieldValue(std::string_view field, const char (&key)[N], std::string_view& value) {
  constexpr size_t kLen = N - 1;
  if (field.size() < kLen || std::memcmp(field.data(), key, kLen) != 0) return false;
  value = field.substr(kLen);
  return true;
}

}  // namespace fix
