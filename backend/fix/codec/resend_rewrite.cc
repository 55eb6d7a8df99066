#include "fix/codec/resend_rewrite.h"

#include <fmt/format.h>

#include "fix/codec/codec.h"
#include "fix/codec/fix_time.h"
#include "fix/codec/tags.h"

namespace fix {
namespace {

// The trailer's key, found as plain text.
constexpr std::string_view kChecksumKey = "10=";

}  // namespace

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
    text.append("\00143=Y\001122=", 10);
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
  appendTrailer(result);
  return result;
}

}  // namespace fix
