#include "fix/codec/fix_time.h"

#include <chrono>
#include <cstdint>
#include <limits>

namespace fix {
namespace {

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

inline void put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// Value of `n` decimal digits at `p` (all must be digits); -1 otherwise.
inline int digitsValue(const char* p, int n) {
  int v = 0;
  for (int i = 0; i < n; ++i) {
    if (!isDigit(p[i])) return -1;
    v = v * 10 + (p[i] - '0');
  }
  return v;
}
}  // namespace

void appendSendingTime(std::string& out, TimePoint t) {
  using namespace std::chrono;
  // floor, not duration_cast: a time before the epoch is cut towards the past,
  // so the millisecond digits are always the ones of the instant.
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day date{day};
  const auto msOfDay = static_cast<unsigned>((ms - day).count());
  const unsigned secOfDay = msOfDay / 1000;
  const unsigned millis = msOfDay % 1000;

  // system_clock nanoseconds span the years 1677..2262, always four digits.
  char buf[21];
  const auto y = static_cast<unsigned>(static_cast<int>(date.year()));
  put2(buf, y / 100 % 100);
  put2(buf + 2, y % 100);
  put2(buf + 4, static_cast<unsigned>(date.month()));
  put2(buf + 6, static_cast<unsigned>(date.day()));
  buf[8] = '-';
  put2(buf + 9, secOfDay / 3600);
  buf[11] = ':';
  put2(buf + 12, secOfDay / 60 % 60);
  buf[14] = ':';
  put2(buf + 15, secOfDay % 60);
  buf[17] = '.';
  buf[18] = static_cast<char>('0' + millis / 100);
  put2(buf + 19, millis % 100);
  out.append(buf, sizeof buf);
}

std::string formatSendingTime(TimePoint t) {
  std::string out;
  out.reserve(21);
  appendSendingTime(out, t);
  return out;
}
std::optional<TimePoint> parseTransactTime(std::string_view s) {
  // Both forms share "YYYYMMDD-HH:MM:SS" (17 bytes); form 1 adds exactly
  // ".sss", form 2 any "." + 1..n digits, or nothing. Form 1 is a special case
  // of form 2 with the same result, so one parser serves both.
  if (s.size() < 17) return std::nullopt;
  const char* p = s.data();
  if (p[8] != '-' || p[11] != ':' || p[14] != ':') return std::nullopt;
  const int year = digitsValue(p, 4);
  const int month = digitsValue(p + 4, 2);
  const int day = digitsValue(p + 6, 2);
  const int hour = digitsValue(p + 9, 2);
  const int minute = digitsValue(p + 12, 2);
  const int second = digitsValue(p + 15, 2);
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  if (!date.ok()) return std::nullopt;  // no such day in that month

  int64_t nanos = 0;
  if (s.size() > 17) {
    if (p[17] != '.' || s.size() == 18) return std::nullopt;
    int64_t scale = 100'000'000;
    for (size_t i = 18; i < s.size(); ++i) {
      if (!isDigit(p[i])) return std::nullopt;
      nanos += (p[i] - '0') * scale;  // digits past the ninth: scale is 0, cut off
      scale /= 10;
    }
  }

  const int64_t days = std::chrono::sys_days{date}.time_since_epoch().count();
  const int64_t secs = days * 86'400 + hour * 3600 + minute * 60 + second;
  // system_clock counts int64 nanoseconds: years 1678..2261 fit entirely.
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (secs > kMaxSecs || secs < -kMaxSecs) return std::nullopt;
  return TimePoint(
      std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(secs * 1'000'000'000 + nanos)));
}

}  // namespace fix
