// Numbers in FIX field values: whole numbers read strictly (sequence
// numbers, lengths, counts) and the lenient scan of prices and sizes.
//
// Every function here is pure and may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace fix {

// A whole number: an optional "+" or "-", then one or more decimal digits,
// nothing else, within the signed 64-bit range. Anything else: nullopt.
std::optional<int64_t> parseFIXInt(std::string_view s);

// The same syntax, but a number beyond the 64-bit range gives the nearest
// limit (the sequence-number file's rule). nullopt when not a number; the
// syntax is checked over the whole text first, so "99999999999999999999x" is
// nullopt, not the limit: a malformed text is never mistaken for a large number.
std::optional<int64_t> parseFIXIntSaturating(std::string_view s);

// The lenient scan of prices and sizes: leading blanks (space, \t, \n, \v,
// \f, \r) skipped, the longest leading decimal floating-point number
// converted, the rest ignored: optional "+" or "-", digits, optional "." and
// digits, with at least one digit in all; then an exponent e/E[+/-]digits,
// taken only when a digit follows. No hexadecimal ("0x1p3" reads 0),
// infinity or NaN ("inf" reads nothing). Conversion is std::from_chars,
// correctly rounded and locale-free. A number beyond the double range reads
// as +/-HUGE_VAL (infinity), one too small for a denormal as +/-0.0; both
// return true. Returns false and leaves `target` unchanged when no number
// can be read.
bool scanFloat(std::string_view s, double& target);

}  // namespace fix
