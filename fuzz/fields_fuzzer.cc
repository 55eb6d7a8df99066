// Field access, validation and the printable form of inbound messages.
//
// Input: an optional tag name on a first line of at most 8 bytes ("55\n"),
// then the message bytes; without such a line the tag is "34" and the whole
// input is the message.
//
// Properties:
//  * extractTag and containsTag agree with the plain definition: the first
//    field (at offset 0 or right after an SOH) that begins with tag "=".
//  * validateMessage never fails without one of its two wrappings, and a
//    message it accepts passes both checks on their own.
//  * buildMessage of a well-formed body (fields each ending in SOH, no field
//    10) gives a message that validates, that the framing cuts as exactly one
//    message, and whose fields read back as they were put in.
//  * formatFIXMessage yields no SOH, keeps ASCII text byte for byte (SOH as
//    "|") and is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fix/codec/codec.h"
#include "fuzz_support.h"

namespace {

constexpr char SOH = '\001';

// The value of the first field that begins with tag "=", by definition.
std::optional<std::string_view> naiveExtract(std::string_view msg, std::string_view tag) {
  const std::string key = std::string(tag) + "=";
  for (size_t pos = 0; pos < msg.size(); ++pos) {
    if (pos != 0 && msg[pos - 1] != SOH) continue;
    if (msg.substr(pos).starts_with(key)) {
      std::string_view rest = msg.substr(pos + key.size());
      return rest.substr(0, rest.find(SOH));
    }
  }
  return std::nullopt;
}

bool naiveContains(std::string_view msg, std::string_view tag, std::string_view value) {
  const std::string field = std::string(tag) + "=" + std::string(value) + SOH;
  for (size_t pos = 0; pos < msg.size(); ++pos) {
    if (pos != 0 && msg[pos - 1] != SOH) continue;
    if (msg.substr(pos).starts_with(field)) return true;
  }
  return false;
}

bool isValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3F);
    }
    const uint32_t minimum = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

bool isAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

void checkFieldAccess(std::string_view msg, std::string_view tag) {
  const std::string_view got = fix::extractTag(msg, tag);
  const auto want = naiveExtract(msg, tag);
  FUZZ_CHECK(got == want.value_or(std::string_view()), "extractTag differs from the first matching field");
  if (!got.empty()) {
    FUZZ_CHECK(got.data() >= msg.data() && got.data() + got.size() <= msg.data() + msg.size(),
               "extractTag returned a view outside the message");
  }
  FUZZ_CHECK(fix::containsTag(msg, tag, got) == naiveContains(msg, tag, got), "containsTag differs (found value)");
  FUZZ_CHECK(fix::containsTag(msg, tag, "Y") == naiveContains(msg, tag, "Y"), "containsTag differs (Y)");
}

void checkValidation(std::string_view msg) {
  const fix::Error err = fix::validateMessage(msg);
  if (err.ok()) {
    FUZZ_CHECK(fix::validateChecksum(msg).ok(), "validateMessage accepted a bad checksum");
    FUZZ_CHECK(fix::validateBodyLength(msg).ok(), "validateMessage accepted a bad body length");
  } else {
    const std::string_view text = err.message();
    FUZZ_CHECK(text.starts_with("checksum validation failed: ") || text.starts_with("body length validation failed: "),
               "validation error without its wrapping");
  }
}

// A body as buildMessage expects it: fields each ending in SOH, no field
// with tag 10 and no trailer opening inside (the framing would end there).
bool wellFormedBody(std::string_view body) {
  if (!body.empty() && body.back() != SOH) return false;
  if (naiveExtract(body, "10")) return false;
  return body.find(fix::kTrailerStart) == std::string_view::npos;
}

void checkRoundTrip(std::string_view body, std::string_view tag) {
  if (!wellFormedBody(body)) return;
  const std::string msg = fix::buildMessage("FIX.4.4", body);
  const fix::Error err = fix::validateMessage(msg);
  FUZZ_CHECK(err.ok(), "a built message does not validate");

  const auto parts = fix::splitFIXMessages(msg);
  FUZZ_CHECK(parts.size() == 1 && parts[0] == msg, "a built message is not framed as one message");

  // A field of the body reads back unless the header already has the tag.
  if (tag != "8" && tag != "9" && !tag.empty()) {
    const auto inBody = naiveExtract(body, tag);
    if (inBody) FUZZ_CHECK(fix::extractTag(msg, tag) == *inBody, "a body field does not read back");
  }
}

void checkPrintable(std::string_view msg) {
  const std::string out = fix::formatFIXMessage(msg);
  FUZZ_CHECK(out.find(SOH) == std::string::npos, "SOH left in the printable form");
  FUZZ_CHECK(isValidUtf8(out), "printable form is not valid UTF-8");
  if (isAscii(msg)) {
    std::string want(msg);
    for (char& c : want) {
      if (c == SOH) c = '|';
    }
    FUZZ_CHECK(out == want, "ASCII text changed in the printable form");
  } else if (isValidUtf8(msg)) {
    FUZZ_CHECK(out.size() == msg.size(), "valid UTF-8 changed length in the printable form");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view tag = "34";
  std::string_view msg = input;
  if (size_t nl = input.substr(0, 9).find('\n'); nl != std::string_view::npos) {
    tag = input.substr(0, nl);
    msg = input.substr(nl + 1);
  }

  checkFieldAccess(msg, tag);
  checkFieldAccess(msg, "35");
  checkFieldAccess(msg, "10");
  checkValidation(msg);
  checkRoundTrip(msg, tag);
  checkPrintable(msg);
  return 0;
}
