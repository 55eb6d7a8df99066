// Prices and sizes as text, on the quote path.
//
// Fixed{x, n} formats (with "{}") to exactly the text "{:.nf}" gives x: the
// exact binary value rounded to n decimals, a tie to the even last digit, a
// "-" on every negative value (also one that rounds to zero, and -0.0),
// "nan" and "inf" as they are. A finite value below 2^52 in magnitude whose
// scaled value fits 18 digits (every price and size) takes a short integer
// path; any other value, and a precision outside 0..9, is handed to the
// general formatter. The quote handler logs two prices per quote, and the
// general path costs several times the rest of the line.
//
// scanPrice(s, target) is scanFloat (fix_numbers.h) to the bit, with a short path
// for the plain decimals prices and sizes are written in: an optional "-",
// at most 19 digits with an optional "." among them, worth at most 2^53
// together, at most 22 after the point, and no exponent after them. Such a
// number is an integer divided by a power of ten, both exact doubles, and
// the one division rounds correctly: the double scanFloat gives. Anything
// else goes to scanFloat.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string_view>

#include <fmt/format.h>

namespace fix {

struct Fixed {
  double value;
  int precision;
};

// Writes the text of Fixed{value, precision} into `out`, which has room for
// at least kFixedShortMax bytes, and returns its length; 0 when the value
// needs the general formatter.
inline constexpr size_t kFixedShortMax = 32;
size_t formatFixedShort(double value, int precision, char* out);

bool scanPrice(std::string_view s, double& target);

}  // namespace fix

template <>
struct fmt::formatter<fix::Fixed> {
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
  template <typename FormatContext>
  auto format(const fix::Fixed& f, FormatContext& ctx) const {
    char buf[fix::kFixedShortMax];
    const size_t n = fix::formatFixedShort(f.value, f.precision, buf);
    if (n == 0) return fmt::format_to(ctx.out(), "{:.{}f}", f.value, f.precision);
    return std::copy(buf, buf + n, ctx.out());
  }
};
