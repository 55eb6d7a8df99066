// The TransactTime parser (parseTransactTime) and the SendingTime form.
//
// Input: the text to parse. Its first 8 bytes, read as a signed count of
// nanoseconds since the epoch, also give an instant for the SendingTime round
// trip.
//
// Properties:
//  * parseTransactTime accepts "YYYYMMDD-HH:MM:SS" with an optional "." and
//    one or more fraction digits, for real calendar dates and times of day,
//    and gives exactly that instant in UTC (fraction digits past the ninth
//    cut off); it rejects everything else. A date outside what the clock can
//    hold may be rejected.
//  * formatSendingTime gives 21 characters that parseTransactTime reads back
//    as the instant cut to the millisecond.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "fix/codec/codec.h"
#include "fuzz_support.h"

namespace {

using namespace std::chrono;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int digits(std::string_view s, size_t at, size_t n) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (!isDigit(s[i])) return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

struct Expected {
  bool valid = false;
  bool representable = true;
  fix::TimePoint when{};
};

Expected reference(std::string_view s) {
  Expected e;
  if (s.size() < 17 || s[8] != '-' || s[11] != ':' || s[14] != ':') return e;
  const int Y = digits(s, 0, 4), M = digits(s, 4, 2), D = digits(s, 6, 2);
  const int h = digits(s, 9, 2), m = digits(s, 12, 2), sec = digits(s, 15, 2);
  if (Y < 0 || M < 0 || D < 0 || h < 0 || m < 0 || sec < 0) return e;
  int64_t nanos = 0;
  if (s.size() > 17) {
    if (s[17] != '.' || s.size() == 18) return e;
    int64_t scale = 100'000'000;
    for (size_t i = 18; i < s.size(); ++i) {
      if (!isDigit(s[i])) return e;
      nanos += (s[i] - '0') * scale;
      scale /= 10;
    }
  }
  const year_month_day ymd{year{Y}, month{static_cast<unsigned>(M)}, day{static_cast<unsigned>(D)}};
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return e;
  e.valid = true;
  // The clock counts signed 64-bit nanoseconds: about 1677-09-21 to 2262-04-11.
  if (Y < 1678 || Y > 2261) {
    e.representable = false;
    return e;
  }
  const auto secs = sys_days(ymd).time_since_epoch() + hours(h) + minutes(m) + seconds(sec);
  e.when = fix::TimePoint(duration_cast<fix::TimePoint::duration>(nanoseconds(secs) + nanoseconds(nanos)));
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);

  const auto got = fix::parseTransactTime(s);
  const Expected want = reference(s);
  if (!want.valid) {
    FUZZ_CHECK(!got.has_value(), "parseTransactTime accepted a text of neither form");
  } else if (want.representable) {
    FUZZ_CHECK(got.has_value(), "parseTransactTime rejected a valid time");
    FUZZ_CHECK(*got == want.when, "parseTransactTime gave another instant");
  }

  if (size >= 8) {
    int64_t ns = 0;
    std::memcpy(&ns, data, sizeof ns);
    const fix::TimePoint t{duration_cast<fix::TimePoint::duration>(nanoseconds(ns))};
    const std::string text = fix::formatSendingTime(t);
    FUZZ_CHECK(text.size() == 21, "SendingTime is not 21 characters");
    const auto back = fix::parseTransactTime(text);
    const auto ms = floor<milliseconds>(t);
    // Instants in the first and last millisecond of the clock's range format
    // fine but the cut-off instant may lie outside what the parser accepts.
    const int year = digits(text, 0, 4);
    if (year >= 1678 && year <= 2261) {
      FUZZ_CHECK(back.has_value(), "a SendingTime does not parse back");
      FUZZ_CHECK(*back == fix::TimePoint(ms), "a SendingTime parses back as another instant");
    }
  }
  return 0;
}
