// The FIX message codec: building, number and time fields, the printable
// form, validation and the resend rewrite. See codec.h for the contracts.
#include "fix/codec.h"
#include "fix/tags.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

namespace fix {
namespace {

constexpr std::string_view kChecksumKey = "10=";

// Three decimal digits with leading zeros (the checksum is 0..255).
inline void append3(std::string& out, int v) {
  const char buf[3] = {static_cast<char>('0' + v / 100), static_cast<char>('0' + v / 10 % 10),
                       static_cast<char>('0' + v % 10)};
  out.append(buf, 3);
}

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// memcmp == 0 that also accepts the null data() of an empty view.
inline bool sameBytes(const char* a, const char* b, size_t n) { return n == 0 || std::memcmp(a, b, n) == 0; }

// The field walk: every field start (0 and after each SOH) compared with the
// key. See findField.
size_t findFieldScalar(std::string_view msg, std::string_view tag) {
  const size_t n = msg.size();
  const size_t k = tag.size();
  const char* data = msg.data();
  size_t pos = 0;
  while (pos < n) {
    if (n - pos > k && data[pos + k] == '=' && sameBytes(data + pos, tag.data(), k)) {
      return pos;
    }
    const void* soh = std::memchr(data + pos, kSOH, n - pos);
    if (soh == nullptr) break;
    pos = static_cast<size_t>(static_cast<const char*>(soh) - data) + 1;
  }
  return std::string_view::npos;
}

// Position of the first field of `msg` whose tag is `tag` (the position of the
// first byte of the tag), or npos: the first position, in increasing order,
// where the key `tag` + "=" matches and that is 0 or preceded by an SOH, the
// plain byte-by-byte scan. A value containing SOH or "=" is compared
// byte for byte like any text.
size_t findField(std::string_view msg, std::string_view tag) {
  const size_t n = msg.size();
  const size_t k = tag.size();
  const char* d = msg.data();
  if (n > k && d[k] == '=' && sameBytes(d, tag.data(), k)) return 0;
#if defined(__SSE2__)
  if (k != 0) {
    // Sixteen candidate SOH positions i at a time: d[i] is SOH, d[i+1] the
    // tag's first byte and d[i+1+k] "="; the few candidates are then compared
    // in full, lowest position first.
    const __m128i soh = _mm_set1_epi8(kSOH);
    const __m128i first = _mm_set1_epi8(tag[0]);
    const __m128i eq = _mm_set1_epi8('=');
    size_t i = 0;
    for (; i + k + 17 <= n; i += 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i + 1));
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i + 1 + k));
      auto mask = static_cast<unsigned>(_mm_movemask_epi8(
          _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(a, soh), _mm_cmpeq_epi8(b, first)), _mm_cmpeq_epi8(c, eq))));
      while (mask != 0) {
        const size_t at = i + static_cast<size_t>(__builtin_ctz(mask)) + 1;
        if (std::memcmp(d + at, tag.data(), k) == 0) return at;
        mask &= mask - 1;
      }
    }
    for (; i + k + 1 < n; ++i) {
      if (d[i] == kSOH && d[i + 1 + k] == '=' && std::memcmp(d + i + 1, tag.data(), k) == 0) return i + 1;
    }
    return std::string_view::npos;
  }
#endif
  return findFieldScalar(msg, tag);
}

// --- Civil calendar arithmetic (proleptic Gregorian; H. Hinnant's algorithms).

struct Civil {
  int64_t y;
  unsigned m;  // 1..12
  unsigned d;  // 1..31
};

constexpr Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return Civil{m <= 2 ? y + 1 : y, m, d};
}

constexpr int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

constexpr bool isLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

constexpr unsigned daysInMonth(int64_t y, unsigned m) {
  constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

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

// The UTF-8 decoding rule of the printable form: the length of the valid UTF-8 sequence starting at
// p[0] (p[0] >= 0x80), or 0 when it is not valid (the decoder then consumes one
// byte and yields U+FFFD).
inline size_t validUtf8Length(const unsigned char* p, size_t avail) {
  const unsigned char c = p[0];
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < avail && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;       // no overlongs
    else if (c == 0xED) hi = 0x9F;  // no surrogates
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xF0) lo = 0x90;       // no overlongs
    else if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;  // 0x80..0xC1 (continuation or overlong lead), 0xF5..0xFF
}

}  // namespace

// ---- Building -------------------------------------------------------------

int calculateChecksum(std::string_view msg) {
  const auto* p = reinterpret_cast<const unsigned char*>(msg.data());
  const size_t n = msg.size();
  size_t i = 0;
  uint64_t sum = 0;
#if defined(__SSE2__)
  // PSADBW adds sixteen bytes into two 64-bit lanes per instruction.
  __m128i acc = _mm_setzero_si128();
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), zero));
  }
  sum = static_cast<uint64_t>(_mm_cvtsi128_si64(acc)) + static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc)));
#endif
  for (; i < n; ++i) sum += p[i];
  return static_cast<int>(sum & 0xFFu);
}

std::string buildMessage(std::string_view beginString, std::string_view body) {
  const fmt::format_int len(body.size());
  std::string out;
  out.reserve(2 + beginString.size() + 1 + 2 + len.size() + 1 + body.size() + 7);
  appendField(out, tag::BeginString, beginString);
  appendField(out, tag::BodyLength, std::string_view(len.data(), len.size()));
  out.append(body);
  const int checksum = calculateChecksum(out);
  out.append(kChecksumKey);
  append3(out, checksum);
  out.push_back(kSOH);
  return out;
}

void appendSendingTime(std::string& out, TimePoint t) {
  using namespace std::chrono;
  // floor, not duration_cast: a time before the epoch is cut towards the past,
  // so the millisecond digits are always the ones of the instant.
  const int64_t ms = floor<milliseconds>(t.time_since_epoch()).count();
  constexpr int64_t kMsPerDay = 86'400'000;
  int64_t days = ms / kMsPerDay;
  int64_t rem = ms % kMsPerDay;
  if (rem < 0) {
    rem += kMsPerDay;
    --days;
  }
  const Civil c = civilFromDays(days);
  const auto msOfDay = static_cast<unsigned>(rem);
  const unsigned secOfDay = msOfDay / 1000;
  const unsigned millis = msOfDay % 1000;

  // system_clock nanoseconds span the years 1677..2262, always four digits.
  char buf[21];
  const auto y = static_cast<unsigned>(c.y);
  put2(buf, y / 100 % 100);
  put2(buf + 2, y % 100);
  put2(buf + 4, c.m);
  put2(buf + 6, c.d);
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

void appendField(std::string& out, std::string_view tag, std::string_view value) {
  out.append(tag);
  out.push_back('=');
  out.append(value);
  out.push_back(kSOH);
}

void appendField(std::string& out, std::string_view tag, int64_t value) {
  const fmt::format_int text(value);
  appendField(out, tag, std::string_view(text.data(), text.size()));
}

void appendStandardHeader(std::string& out, std::string_view msgType, std::string_view senderCompID,
                          std::string_view targetCompID, int64_t msgSeqNum, std::string_view sendingTime,
                          std::string_view origSendingTime) {
  const bool possDup = !origSendingTime.empty();
  // Each field: tag, "=", value, SOH; the sequence number has at most 20 characters.
  out.reserve(out.size() + 4 + msgType.size() + 4 + senderCompID.size() + 4 + targetCompID.size() + 4 + 20 + 4 +
              sendingTime.size() + (possDup ? 5 + 5 + origSendingTime.size() : 0));
  appendField(out, tag::MsgType, msgType);
  appendField(out, tag::SenderCompID, senderCompID);
  appendField(out, tag::TargetCompID, targetCompID);
  appendField(out, tag::MsgSeqNum, msgSeqNum);
  if (possDup) appendField(out, tag::PossDupFlag, "Y");
  appendField(out, tag::SendingTime, sendingTime);
  if (possDup) appendField(out, tag::OrigSendingTime, origSendingTime);
}

std::string formatFIXMessage(std::string_view msg) {
  // Invariant: out.size() >= o + (n - i), room for the rest copied 1:1.
  std::string out;
  out.resize(msg.size());
  const auto* p = reinterpret_cast<const unsigned char*>(msg.data());
  const size_t n = msg.size();
  size_t o = 0;  // bytes written to out
  size_t i = 0;
  while (i < n) {
#if defined(__SSE2__)
    // Sixteen ASCII bytes at a time: copy with SOH -> "|".
    if (i + 16 <= n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      if (_mm_movemask_epi8(v) == 0) {
        const __m128i isSOH = _mm_cmpeq_epi8(v, _mm_set1_epi8(kSOH));
        const __m128i r = _mm_or_si128(_mm_andnot_si128(isSOH, v), _mm_and_si128(isSOH, _mm_set1_epi8('|')));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data() + o), r);
        i += 16;
        o += 16;
        continue;
      }
    }
#endif
    const unsigned char c = p[i];
    if (c < 0x80) {
      out[o++] = c == static_cast<unsigned char>(kSOH) ? '|' : static_cast<char>(c);
      ++i;
      continue;
    }
    const size_t len = validUtf8Length(p + i, n - i);
    if (len != 0) {
      std::memcpy(out.data() + o, p + i, len);
      o += len;
      i += len;
    } else {
      // One invalid byte becomes three: grow for this and, with some slack,
      // for the rest.
      if (out.size() < o + 3 + (n - i - 1)) out.resize(o + 3 + (n - i - 1) + (n - i) / 2);
      out[o++] = '\xEF';
      out[o++] = '\xBF';
      out[o++] = '\xBD';
      ++i;
    }
  }
  out.resize(o);
  return out;
}

// ---- Field access ---------------------------------------------------------

std::string_view extractTag(std::string_view msg, std::string_view tag) {
  const size_t pos = findField(msg, tag);
  if (pos == std::string_view::npos) return {};
  const size_t start = pos + tag.size() + 1;
  const size_t end = msg.find(kSOH, start);
  return msg.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

bool containsTag(std::string_view msg, std::string_view tag, std::string_view value) {
  // Every field with the tag, in order, compared with value + SOH. The text
  // after the SOH that follows a field start is again a field start, so the
  // search goes on in that rest.
  size_t base = 0;
  while (base < msg.size()) {
    const std::string_view rest = msg.substr(base);
    const size_t pos = findField(rest, tag);
    if (pos == std::string_view::npos) return false;
    const size_t v = pos + tag.size() + 1;
    if (rest.size() - v > value.size() && sameBytes(rest.data() + v, value.data(), value.size()) &&
        rest[v + value.size()] == kSOH) {
      return true;
    }
    const size_t soh = rest.find(kSOH, pos);
    if (soh == std::string_view::npos) return false;
    base += soh + 1;
  }
  return false;
}

// ---- Numbers --------------------------------------------------------------

std::optional<int64_t> parseFIXInt(std::string_view s) {
  bool overflow = false;
  auto v = parseInt(s, overflow);
  if (overflow) return std::nullopt;
  return v;
}

bool isSessionLevelMsgType(std::string_view msgType) {
  return msgType == kMsgTypeHeartbeat || msgType == kMsgTypeTestRequest || msgType == kMsgTypeResendRequest ||
         msgType == kMsgTypeReject || msgType == kMsgTypeSequenceReset || msgType == kMsgTypeLogout ||
         msgType == kMsgTypeLogon;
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
  if (static_cast<unsigned>(day) > daysInMonth(year, static_cast<unsigned>(month))) return std::nullopt;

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

  const int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const int64_t secs = days * 86'400 + hour * 3600 + minute * 60 + second;
  // system_clock counts int64 nanoseconds: years 1678..2261 fit entirely.
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (secs > kMaxSecs || secs < -kMaxSecs) return std::nullopt;
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(secs * 1'000'000'000 + nanos)));
}

// ---- Validation -----------------------------------------------------------

Error validateChecksum(std::string_view msg) {
  const size_t checksumIdx = msg.rfind(kChecksumKey);
  if (checksumIdx == std::string_view::npos) return Error::New("checksum tag (10) not found");
  const std::string_view declaredStr = extractTag(msg, tag::CheckSum);
  if (declaredStr.size() != 3) return Error::Format("invalid checksum format: {}", declaredStr);
  const auto declared = parseFIXInt(declaredStr);
  if (!declared) return Error::Format("invalid checksum value: {}", declaredStr);
  const int calculated = calculateChecksum(msg.substr(0, checksumIdx));
  if (*declared != calculated) {
    return Error::Format("checksum mismatch: declared={:03d}, calculated={:03d}", *declared, calculated);
  }
  return Error();
}

Error validateBodyLength(std::string_view msg) {
  const std::string_view lengthStr = extractTag(msg, tag::BodyLength);
  if (lengthStr.empty()) return Error::New("body length tag (9) not found");
  const auto declared = parseFIXInt(lengthStr);
  if (!declared) return Error::Format("invalid body length value: {}", lengthStr);

  // First occurrence (plain substring search) of "9=" lengthStr SOH.
  const size_t tagLen = 2 + lengthStr.size() + 1;
  size_t bodyStartIdx = std::string_view::npos;
  for (size_t p = msg.find("9="); p != std::string_view::npos; p = msg.find("9=", p + 1)) {
    if (msg.size() - p >= tagLen && msg.compare(p + 2, lengthStr.size(), lengthStr) == 0 &&
        msg[p + 2 + lengthStr.size()] == kSOH) {
      bodyStartIdx = p;
      break;
    }
  }
  if (bodyStartIdx == std::string_view::npos) return Error::New("could not find body start");

  const size_t checksumIdx = msg.rfind(kChecksumKey);
  if (checksumIdx == std::string_view::npos) return Error::New("checksum tag not found for body length calculation");

  const int64_t actual = static_cast<int64_t>(checksumIdx) - static_cast<int64_t>(bodyStartIdx + tagLen);
  if (*declared != actual) return Error::Format("body length mismatch: declared={}, actual={}", *declared, actual);
  return Error();
}

Error validateMessage(std::string_view msg) {
  if (Error e = validateChecksum(msg); !e.ok()) return Error::Wrap(e, "checksum validation failed: {}");
  if (Error e = validateBodyLength(msg); !e.ok()) return Error::Wrap(e, "body length validation failed: {}");
  return Error();
}

// ---- Framing --------------------------------------------------------------

std::vector<std::string_view> splitFIXMessages(std::string_view data) {
  constexpr std::string_view kStart = "8=FIX";
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (true) {
    const size_t start = data.find(kStart, pos);
    if (start == std::string_view::npos) {
      if (pos < data.size()) out.push_back(data.substr(pos));
      return out;
    }
    // The first "10=" preceded by an SOH: the first field with tag 10 of the
    // text from the start on (whose own position 0 holds "8=FIX").
    const size_t found = findField(data.substr(start), "10");
    if (found == std::string_view::npos) {
      out.push_back(data.substr(start));
      return out;
    }
    const size_t end = data.find(kSOH, start + found + 3);
    if (end == std::string_view::npos) {
      out.push_back(data.substr(start));
      return out;
    }
    out.push_back(data.substr(start, end + 1 - start));
    pos = end + 1;
  }
}

// ---- Resend ---------------------------------------------------------------

std::string addPossDupFlag(std::string_view msg, TimePoint now) {
  // Steps 1-3: textual replacement of the first "52=" + original SendingTime.
  const std::string_view orig = extractTag(msg, tag::SendingTime);
  std::string text;
  text.reserve(msg.size() + 48);
  size_t replaceAt = std::string_view::npos;
  for (size_t p = msg.find("52="); p != std::string_view::npos; p = msg.find("52=", p + 1)) {
    if (msg.substr(p + 3).starts_with(orig)) {
      replaceAt = p;
      break;
    }
  }
  if (replaceAt == std::string_view::npos) {
    text.append(msg);
  } else {
    text.append(msg.substr(0, replaceAt + 3));
    appendSendingTime(text, now);
    text.append("\x01" "43=Y\x01" "122=", 10);
    text.append(msg.substr(replaceAt + 3));  // the original SendingTime and the rest
  }

  // Step 4: the last "10=" (plain substring search).
  const size_t checksumPos = text.rfind(kChecksumKey);
  if (checksumPos == std::string::npos || checksumPos == 0) return text;

  // Step 5: BodyLength of the first field with tag 9, when that field ends
  // (its SOH) before the trailer; otherwise BodyLength is left as it is.
  std::string_view head(text.data(), checksumPos);  // up to and including the SOH before "10="
  std::string result;
  result.reserve(checksumPos + 16);
  const size_t lenField = findField(head, "9");
  const size_t lenValue = lenField == std::string_view::npos ? lenField : lenField + 2;
  const size_t lenEnd = lenValue == std::string_view::npos ? lenValue : head.find(kSOH, lenValue);
  if (lenEnd == std::string_view::npos) {
    result.append(head);
  } else {
    const fmt::format_int newLen(head.size() - (lenEnd + 1));
    result.append(head.substr(0, lenValue));
    result.append(newLen.data(), newLen.size());
    result.append(head.substr(lenEnd));
  }

  // Step 6: new trailer.
  const int checksum = calculateChecksum(result);
  result.append(kChecksumKey);
  append3(result, checksum);
  result.push_back(kSOH);
  return result;
}

}  // namespace fix
