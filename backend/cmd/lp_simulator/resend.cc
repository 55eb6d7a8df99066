// Session: gaps and resends, both ways. A gap in what arrives asks for a
// resend; a ResendRequest is answered with the kept messages of its range as
// possible duplicates and gap fills for the other numbers; a SequenceReset
// moves the expected number (sim_session.h).
#include <fmt/format.h>

#include "fix/codec/codec.h"
#include "fix/codec/tags.h"
#include "fix/logger.h"
#include "sim_session.h"

namespace lpsim {

void Session::askForResend(int64_t from, int64_t to) {
  fix::logf("[SIM] {}: sequence gap, expected {} but received {}; asking for {} to {}", label_, from, to + 1, from, to);
  std::string fields;
  fix::appendField(fields, fix::tag::BeginSeqNo, from);
  fix::appendField(fields, fix::tag::EndSeqNo, to);
  send(fix::kMsgTypeResendRequest, fields);
}

// Kept messages of the range go out again as possible duplicates; every
// other number is covered by gap fills, one per run. Numbers above the last
// one sent were never sent: EndSeqNo 0 or beyond it means the last one.
// A behaviour may cut the answer after a message (onResent): the session
// then ends at once, without a Logout.
std::string Session::onResendRequest(const std::string& msg) {
  if (answerResendRequest(msg)) return "";
  return cutReason_.empty() ? failure() : cutReason_;
}

bool Session::answerResendRequest(const std::string& msg) {
  const std::string_view endText = fix::extractTag(msg, fix::tag::EndSeqNo);
  const int64_t begin = fix::parseFIXInt(fix::extractTag(msg, fix::tag::BeginSeqNo)).value_or(0);
  const int64_t last = seq_->out.load();
  if (begin < 1 || begin > last) {
    fix::logf("[SIM] {}: ResendRequest from {} ignored (last sent {})", label_, begin, last);
    return true;
  }
  int64_t end = fix::parseFIXInt(endText).value_or(0);
  if (end == 0 || end > last) end = last;
  if (end < begin) {
    fix::logf("[SIM] {}: ResendRequest {} to {} ignored (EndSeqNo below BeginSeqNo)", label_, begin, end);
    return true;
  }
  const auto kept = seq_->kept.range(begin, end);
  if (kept.empty()) {
    fix::logf("[SIM] {}: ResendRequest {} to {} answered with a gap fill to {}", label_, begin, endText, end + 1);
    return writeGapFill(begin, end + 1);
  }
  int64_t next = begin;  // the first number not yet answered
  int64_t resent = 0, gapFills = 0;
  for (const auto& [seqNum, stored] : kept) {
    if (stop_.stop_requested()) break;
    if (seqNum > next) {
      if (!writeGapFill(next, seqNum)) return false;
      ++gapFills;
    }
    if (!writeRaw(fix::addPossDupFlag(stored, std::chrono::system_clock::now()))) return false;
    ++resent;
    next = seqNum + 1;
    for (const std::unique_ptr<Behaviour>& b : behaviours_) {
      if (std::string end = b->onResent(seqNum); !end.empty()) {
        fix::logf("[SIM] {}: ResendRequest {} to {} cut after message {}: {}", label_, begin, endText, seqNum, end);
        cutReason_ = std::move(end);
        return false;
      }
    }
  }
  if (next <= end && !stop_.stop_requested()) {
    if (!writeGapFill(next, end + 1)) return false;
    ++gapFills;
  }
  fix::logf("[SIM] {}: ResendRequest {} to {} answered: {} message(s) resent, {} gap fill(s)", label_, begin, endText,
            resent, gapFills);
  return true;
}

// A SequenceReset-GapFill numbered `seqNum` standing for the numbers up to
// newSeqNo - 1; it takes no new number.
bool Session::writeGapFill(int64_t seqNum, int64_t newSeqNo) {
  const std::string now = fix::formatSendingTime(std::chrono::system_clock::now());
  std::string body;
  fix::appendStandardHeader(body, fix::kMsgTypeSequenceReset, ourCompID_, theirCompID_, seqNum, now,
                            /*origSendingTime=*/now);
  fix::appendField(body, fix::tag::GapFillFlag, "Y");
  fix::appendField(body, fix::tag::NewSeqNo, newSeqNo);
  return writeRaw(fix::buildMessage(kBeginString, body));
}

void Session::onSequenceReset(const std::string& msg) {
  const int64_t newSeqNo = fix::parseFIXInt(fix::extractTag(msg, fix::tag::NewSeqNo)).value_or(0);
  const bool gapFill = fix::containsTag(msg, fix::tag::GapFillFlag, "Y");
  if (newSeqNo < 1) return;
  if (gapFill && newSeqNo <= seq_->in.load() + 1) return;  // a gap fill never moves backwards
  seq_->in = newSeqNo - 1;
  seq_->save();
}

}  // namespace lpsim
