// Session: the Logon, the first message of every connection. Checks what
// the counterparty sends (CompIDs, user name and password, MsgSeqNum,
// HeartBtInt), takes its numbers from the registry and answers; a refused
// Logon gets a Logout with the reason (sim_session.h).
#include <algorithm>

#include <fmt/format.h>

#include "fix/codec/codec.h"
#include "fix/codec/tags.h"
#include "fix/logger.h"
#include "sim_session.h"

namespace lpsim {
namespace {

constexpr auto kLogonTimeout = std::chrono::seconds(10);
// How long a Logon waits for the same counterparty's previous connection to
// end before it is refused as a second session.
constexpr std::chrono::milliseconds kTakeOverWait{1000};

// A CompID names a file, so only plain names are accepted.
bool validCompID(std::string_view s) {
  if (s.empty() || s.size() > 64 || s.front() == '.') return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
  });
}

}  // namespace

// Returns "" when the session is logged on, else why it ended.
std::string Session::logon() {
  const auto deadline = Clock::now() + kLogonTimeout;
  std::optional<std::string> msg;
  while (!(msg = nextMessage())) {
    if (oversize_) return "first message too long";
    switch (readMore(deadline)) {
      case Read::kData:
        continue;
      case Read::kTimeout:
        return "no Logon within 10 seconds";
      case Read::kStopped:
        return "simulator stopping";
      case Read::kFailed:
        return readError_;
    }
  }
  if (fix::Error e = fix::validateMessage(*msg); !e.ok()) return fmt::format("garbled first message: {}", e);
  if (fix::extractTag(*msg, fix::tag::BeginString) != kBeginString) return "first message is not FIX.4.4";
  const std::string_view msgType = fix::extractTag(*msg, fix::tag::MsgType);
  if (msgType != fix::kMsgTypeLogon) return fmt::format("first message is not a Logon (MsgType={})", msgType);

  // Answers go back with the CompIDs swapped, whatever happens next.
  theirCompID_ = std::string(fix::extractTag(*msg, fix::tag::SenderCompID));
  ourCompID_ = std::string(fix::extractTag(*msg, fix::tag::TargetCompID));
  const std::string_view user = fix::extractTag(*msg, fix::tag::Username);
  auto refuse = [&](std::string text) {
    fix::logf("[SIM] {}: Logon refused: {}", label_, text);
    logoutAndLinger(text);
    return fmt::format("Logon refused: {}", text);
  };
  if (!validCompID(theirCompID_) || !validCompID(ourCompID_)) {
    // Not echoed into a header: the names could hold anything.
    theirCompID_ = validCompID(theirCompID_) ? theirCompID_ : "UNKNOWN";
    ourCompID_ = validCompID(ourCompID_) ? ourCompID_ : (settings_.compID.empty() ? "SIM" : settings_.compID);
    return refuse("Invalid SenderCompID or TargetCompID");
  }
  if (!settings_.compID.empty() && ourCompID_ != settings_.compID) {
    return refuse(fmt::format("Unknown TargetCompID {}", ourCompID_));
  }
  if (!settings_.clientCompID.empty() && theirCompID_ != settings_.clientCompID) {
    return refuse(fmt::format("Unknown SenderCompID {}", theirCompID_));
  }
  // A client that logged out and reconnected at once may find its previous
  // connection still being wound down on another thread: give it a moment.
  seq_ = registry_.acquireWithin(ourCompID_, theirCompID_, kTakeOverWait);
  if (seq_ == nullptr) return refuse("Session already logged on");
  label_ = fmt::format("{} ({})", label_, theirCompID_);

  const bool userOK = !settings_.username || secretsEqual(user, *settings_.username);
  const bool passwordOK =
      !settings_.password || secretsEqual(fix::extractTag(*msg, fix::tag::Password), *settings_.password);
  if (!userOK || !passwordOK) return refuse("Invalid username or password");

  const std::optional<int64_t> inSeq = fix::parseFIXInt(fix::extractTag(*msg, fix::tag::MsgSeqNum));
  if (!inSeq || *inSeq < 1) return refuse("MsgSeqNum missing or invalid");
  const std::string_view hbText = fix::extractTag(*msg, fix::tag::HeartBtInt);
  const std::optional<int64_t> hb =
      hbText.empty() ? std::optional<int64_t>(kDefaultHeartBtInt) : fix::parseFIXInt(hbText);
  if (!hb || *hb < 1 || *hb > 3600) return refuse("HeartBtInt must be 1 to 3600 seconds");
  heartBtInt_ = settings_.heartbeatOverride > 0 ? settings_.heartbeatOverride : static_cast<int>(*hb);

  // A Logon numbered 1 by a counterparty we have heard from before means it
  // started over; so do we.
  const bool reset =
      settings_.reset || fix::containsTag(*msg, fix::tag::ResetSeqNumFlag, "Y") || (*inSeq == 1 && seq_->in.load() > 0);
  int64_t gapFrom = 0;
  if (reset) {
    seq_->out = 0;
    seq_->kept.reset();
  } else {
    const int64_t expected = seq_->in.load() + 1;
    if (*inSeq < expected) {
      return refuse(fmt::format("MsgSeqNum too low, expecting {} but received {}", expected, *inSeq));
    }
    if (*inSeq > expected) gapFrom = expected;
  }
  seq_->in = *inSeq;
  seq_->save();

  std::string fields;
  fix::appendField(fields, fix::tag::EncryptMethod, 0);
  fix::appendField(fields, fix::tag::HeartBtInt, heartBtInt_);
  if (reset) fix::appendField(fields, fix::tag::ResetSeqNumFlag, "Y");
  if (!send(fix::kMsgTypeLogon, fields)) return readError_;
  fix::logf("[SIM] {}: logged on (SenderCompID={}, TargetCompID={}, User={}, SeqNum={}, HeartBtInt={}{})", label_,
            theirCompID_, ourCompID_, user, *inSeq, heartBtInt_, reset ? ", sequence numbers reset" : "");
  if (gapFrom > 0) askForResend(gapFrom, *inSeq - 1);
  return "";
}

}  // namespace lpsim
