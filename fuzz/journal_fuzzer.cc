// Outbound message text that the gateway derives from stored messages: the
// journal record (MessageStore::journalRecord) and the resend rewrite
// (addPossDupFlag).
//
// Input: message bytes, used as a whole message and as the body of a message
// built around it.
//
// Properties:
//  * a journal record is "<n>|" + the message with every SOH as "^A" + LF, and
//    holds no SOH; it is one line whatever the message holds (no LF before
//    its end, no CR);
//  * the record does not depend on the passwords: the same message with other
//    passwords (other values and lengths in every 554 field) gives the same
//    record, so the record reveals neither a password nor its length;
//  * addPossDupFlag of a built message validates again, keeps MsgSeqNum,
//    carries PossDupFlag "Y", and leaves a message without SendingTime as it
//    was; on arbitrary bytes it only has to return.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "fix/codec/codec.h"
#include "fix/store/msg_store.h"
#include "fuzz_support.h"

namespace {

constexpr char SOH = '\001';

// The message with the value of every Password (554) field replaced by
// `replacement` (a field: the text after an SOH, or at the start, up to the
// next SOH).
std::string withPasswords(std::string_view msg, std::string_view replacement) {
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t soh = msg.find(SOH, pos);
    const std::string_view field = msg.substr(pos, soh == std::string_view::npos ? std::string_view::npos : soh - pos);
    if (field.starts_with("554=")) {
      out += "554=";
      out += replacement;
    } else {
      out += field;
    }
    if (soh == std::string_view::npos) break;
    out += SOH;
    pos = soh + 1;
  }
  return out;
}

void checkJournal(std::string_view msg) {
  const std::string rec = fix::MessageStore::journalRecord(7, msg);
  FUZZ_CHECK(rec.starts_with("7|"), "record does not start with the number and a bar");
  FUZZ_CHECK(!rec.empty() && rec.back() == '\n', "record does not end with a line feed");
  FUZZ_CHECK(rec.find(SOH) == std::string::npos, "record holds an SOH");
  FUZZ_CHECK(rec.find('\n') == rec.size() - 1 && rec.find('\r') == std::string::npos, "record spans lines");

  const std::string other1 = withPasswords(msg, "");
  const std::string other2 = withPasswords(msg, "a-much-longer-and-different-password-value");
  FUZZ_CHECK(fix::MessageStore::journalRecord(7, other1) == rec, "record depends on the password (empty)");
  FUZZ_CHECK(fix::MessageStore::journalRecord(7, other2) == rec, "record depends on the password (long)");
}

bool wellFormedBody(std::string_view body) {
  if (!body.empty() && body.back() != SOH) return false;
  if (body.find(fix::kTrailerStart) != std::string_view::npos || body.starts_with("10=")) return false;
  // Values without '=': a "52=" inside the text then only ever begins a
  // field or ends a longer tag.
  size_t pos = 0;
  while (pos < body.size()) {
    const size_t soh = body.find(SOH, pos);
    const std::string_view field = body.substr(pos, soh - pos);
    const size_t eq = field.find('=');
    if (eq == std::string_view::npos || field.find('=', eq + 1) != std::string_view::npos) return false;
    pos = soh + 1;
  }
  return true;
}

void checkResend(std::string_view body) {
  const auto now = std::chrono::system_clock::now();
  (void)fix::addPossDupFlag(body, now);  // arbitrary bytes
  if (!wellFormedBody(body)) return;

  const std::string msg = fix::buildMessage("FIX.4.4", body);
  const std::string resent = fix::addPossDupFlag(msg, now);
  FUZZ_CHECK(fix::validateMessage(resent).ok(), "a resent message does not validate");
  FUZZ_CHECK(fix::extractTag(resent, "34") == fix::extractTag(msg, "34"), "a resent message changed its MsgSeqNum");
  if (msg.find("52=") == std::string::npos) {
    FUZZ_CHECK(resent == msg, "a message without SendingTime was changed");
  } else {
    FUZZ_CHECK(fix::containsTag(resent, "43", "Y"), "a resent message lacks PossDupFlag Y");
    FUZZ_CHECK(resent.size() == msg.size() + 31 || resent.size() == msg.size() + 32,
               "a resent message grew by more than the two new fields");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkJournal(input);
  checkResend(input);
  return 0;
}
