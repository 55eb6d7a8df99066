// Building FIX messages, reading their fields and cutting a buffer into
// messages. See codec.h for the contracts.
#include "fix/codec/codec.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "fix/codec/framer.h"
#include "fix/codec/tags.h"

namespace fix {
namespace {

constexpr std::string_view kChecksumKey = "10=";

// Three decimal digits with leading zeros (the checksum is 0..255).
inline void append3(std::string& out, int v) {
  const char buf[3] = {static_cast<char>('0' + v / 100), static_cast<char>('0' + v / 10 % 10),
                       static_cast<char>('0' + v % 10)};
  out.append(buf, 3);
}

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

}  // namespace

// The first position, in increasing order, where the key `tag` + "=" matches
// and that is 0 or preceded by an SOH; the plain byte-by-byte scan is
// findFieldScalar.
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
  sum = static_cast<uint64_t>(_mm_cvtsi128_si64(acc)) +
        static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc)));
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
  appendTrailer(out);
  return out;
}

void appendTrailer(std::string& out) {
  const int checksum = calculateChecksum(out);
  out.append(kChecksumKey);
  append3(out, checksum);
  out.push_back(kSOH);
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

bool isSessionLevelMsgType(std::string_view msgType) {
  return msgType == kMsgTypeHeartbeat || msgType == kMsgTypeTestRequest || msgType == kMsgTypeResendRequest ||
         msgType == kMsgTypeReject || msgType == kMsgTypeSequenceReset || msgType == kMsgTypeLogout ||
         msgType == kMsgTypeLogon;
}

// ---- Framing --------------------------------------------------------------

std::vector<std::string_view> splitFIXMessages(std::string_view data) {
  // The framer works on a copy of the text; each element it hands on is the
  // same bytes of `data` at the same offset.
  Framer framer(data.size());
  framer.append(data);
  const char* const copy = framer.pending().data();
  auto inData = [&](std::string_view element) { return data.substr(element.data() - copy, element.size()); };
  std::vector<std::string_view> out;
  while (std::optional<std::string_view> element = framer.next()) out.push_back(inData(*element));
  // What the framer still holds: an unfinished message, or a rest without a
  // message start that does not end in an SOH.
  if (!framer.pending().empty()) out.push_back(inData(framer.pending()));
  return out;
}

}  // namespace fix
