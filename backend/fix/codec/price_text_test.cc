// Fixed{x, n} must give exactly the text of "{:.nf}", and scanPrice exactly
// the double of scanFloat: compared over ties, carries, signs, special values
// and many values spread over every magnitude.
#include "fix/codec/price_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "fix/codec/codec.h"

namespace fix {
namespace {

void expectSameText(double x, int precision) {
  const std::string want = fmt::format("{:.{}f}", x, precision);
  ASSERT_EQ(fmt::format("{}", Fixed{x, precision}), want)
      << "precision " << precision << ", bits of " << fmt::format("{:a}", x);
}

TEST(FixedDecimal, EdgeValues) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> values = {
      0.0,
      -0.0,
      1.0,
      -1.0,
      0.5,
      1.5,
      2.5,
      -2.5,  // ties at zero decimals
      0.015625,
      0.046875,
      -0.015625,
      1.015625,  // ties at five decimals (odd multiples of 1/64)
      0.125,
      0.375,
      0.005,
      0.015,
      0.025,  // ties (or nearly) at two decimals
      9.999995,
      0.999995,
      99999.999995,
      0.0000049999,
      0.000005,
      -0.000001,
      1e-300,
      std::numeric_limits<double>::denorm_min(),
      -std::numeric_limits<double>::denorm_min(),
      std::numeric_limits<double>::min(),
      std::numeric_limits<double>::max(),
      -std::numeric_limits<double>::max(),
      4503599627370495.5,
      4503599627370496.0,
      9007199254740993.0,
      1e13,
      9.99999999999e12,
      1e17,
      1e18,
      inf,
      -inf,
      std::nan(""),
      -std::nan(""),
      1.10123,
      1.10143,
      2650.45,
      1000000,
      1500000,
  };
  for (double x : values) {
    for (int p = 0; p <= 10; ++p) expectSameText(x, p);
  }
}

TEST(FixedDecimal, EveryTieAndRandomValuesOfEveryMagnitude) {
  // Odd multiples of 2^-k are exact ties at k decimals' half-way points or
  // near them; all of them in a range, at the precisions that matter.
  for (int k = 1; k <= 12; ++k) {
    for (int j = -5000; j <= 5000; ++j) {
      const double x = std::ldexp(static_cast<double>(2 * j + 1), -k);
      for (int p : {0, 2, 5, 9}) expectSameText(x, p);
    }
  }
  std::mt19937_64 rng(20261215);
  std::uniform_int_distribution<int> exp(-80, 70);
  std::uniform_real_distribution<double> frac(1.0, 2.0);
  for (int i = 0; i < 200'000; ++i) {
    const double x = std::ldexp(frac(rng), exp(rng)) * ((i & 1) != 0 ? -1 : 1);
    expectSameText(x, i % 10);
  }
  // Arbitrary bit patterns: denormals, huge values, nan payloads.
  for (int i = 0; i < 100'000; ++i) {
    const uint64_t bits = rng();
    double x;
    std::memcpy(&x, &bits, sizeof x);
    expectSameText(x, i % 10);
  }
  // Prices as quotes carry them: five decimals, in the usual ranges.
  for (int i = 0; i < 100'000; ++i) {
    const double x = static_cast<double>(rng() % 100'000'000'000ULL) / 100000.0;
    expectSameText(x, 5);
    expectSameText(x, 2);
  }
}

// The same double (bit for bit) and the same outcome as scanFloat; a target
// that is not converted keeps its value.
void expectSameScan(std::string_view s) {
  double want = -7.25, got = -7.25;
  const bool wantOk = scanFloat(s, want);
  const bool gotOk = scanPrice(s, got);
  ASSERT_EQ(gotOk, wantOk) << "'" << s << "'";
  ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << "'" << s << "': " << got << " vs " << want;
}

TEST(ScanPrice, SameAsScanFloat) {
  for (std::string_view s : {"1.10123",
                             "1000000",
                             "-0",
                             "0",
                             "-0.0",
                             "5.",
                             ".5",
                             "-.5",
                             ".",
                             "-",
                             "",
                             "+1.5",
                             " 1.5",
                             "1.2.3",
                             "1e5",
                             "1E",
                             "1e+",
                             "1.5x",
                             "12abc",
                             "9007199254740992",
                             "9007199254740993",
                             "0.9007199254740993",
                             "1234567890123456789",
                             "12345678901234567890",
                             "0.0000000000000000000001",
                             "0.00000000000000000000001",
                             "00000000000000000001.5",
                             "inf",
                             "nan",
                             "1.7976931348623157e308",
                             "1e400",
                             "-1e-400",
                             "2650.45",
                             "0.1",
                             "0.3",
                             "123456.789012",
                             "4.35",
                             "1.005"}) {
    expectSameScan(s);
  }
  std::mt19937_64 rng(20261216);
  char buf[64];
  for (int i = 0; i < 200'000; ++i) {
    // Plain decimals of 1 to 20 digits with the point anywhere (or none).
    const int n = 1 + static_cast<int>(rng() % 20);
    const int point = static_cast<int>(rng() % static_cast<uint64_t>(n + 2)) - 1;
    int len = 0;
    if (rng() % 4 == 0) buf[len++] = '-';
    for (int d = 0; d < n; ++d) {
      if (d == point) buf[len++] = '.';
      buf[len++] = static_cast<char>('0' + rng() % 10);
    }
    expectSameScan(std::string_view(buf, static_cast<size_t>(len)));
  }
}

}  // namespace
}  // namespace fix
