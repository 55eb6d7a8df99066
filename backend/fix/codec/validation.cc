/*
 * Recomputes a message's checksum and body length and compares each with the value the message
 * declares. Both checks read the declared value through extractTag and take the last "10=" as the
 * end of the bytes they count. validateMessage runs them in turn and stops at the first failure,
 * wrapping its text; no state is kept between calls.
 */
#include "fix/codec/validation.h"

#include "fix/codec/codec.h"
#include "fix/codec/fix_numbers.h"
#include "fix/codec/tags.h"

namespace fix {
namespace {

// The trailer's key, found as plain text.
constexpr std::string_view kChecksumKey = "10=";

}  // namespace

Error validateChecksum(std::string_view msg) {
  const size_t checksumIdx = msg.rfind(kChecksumKey);
  if (checksumIdx == std::string_view::npos) return Error::New("checksum tag (10) not found");
  const std::string_view declaredStr = extractTag(msg, tag::CheckSum);
  if (declaredStr.size() != 3) return Error::Format("invalid checksum format: {}", declaredStr);
  const auto declared = parseFIXInt(declaredStr);
  if (!declared) return Error::Format("invalid checksum value: {}", declaredStr);
  // The sum runs through the SOH in front of "10=" and leaves out the trailer, which cannot count
  // itself.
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
  // extractTag yields only the value, so its position is searched for again. Requiring the SOH
  // keeps "9=5" from matching the start of "9=57", and the size test keeps the index inside msg.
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

  // With "8=FIX.4.4" and its SOH, "9=" is at 10; "9=5" plus SOH takes 4 bytes, so the body starts
  // at 14. "35=0" plus SOH puts "10=" at 19, giving 5. Signed arithmetic makes a "10=" before the
  // body a negative length, not a huge one.
  const int64_t actual = static_cast<int64_t>(checksumIdx) - static_cast<int64_t>(bodyStartIdx + tagLen);
  if (*declared != actual) return Error::Format("body length mismatch: declared={}, actual={}", *declared, actual);
  return Error();
}

Error validateMessage(std::string_view msg) {
  if (Error e = validateChecksum(msg); !e.ok()) return Error::Wrap(e, "checksum validation failed: {}");
  if (Error e = validateBodyLength(msg); !e.ok()) return Error::Wrap(e, "body length validation failed: {}");
  return Error();
}

}  // namespace fix
