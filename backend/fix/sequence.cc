// Inbound sequence tracking.
//
// validateAndUpdateInSeq() runs on the task that handles the session's
// inbound messages (the connect task for the Logon answer, then the reader
// task): it is the only writer of InSeqNum besides the sequence-reset handler
// on the same reader task, so it changes the number without a lock. InSeqNum
// is atomic, so snapshots and saves on other threads read whole values.
//
// A gap starts one short gateway task that sends the ResendRequest; nothing
// waits for it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "fix/codec.h"
#include "fix/gateway.h"
#include "fix/logger.h"
#include "fix/tags.h"

namespace fix {

Error FIXGateway::validateAndUpdateInSeq(const std::shared_ptr<LPSession>& session, std::string_view msg) {
  const std::string_view inSeqStr = extractTag(msg, tag::MsgSeqNum);
  if (inSeqStr.empty()) return Error::New("missing MsgSeqNum (34) in message");
  const std::optional<int64_t> parsed = parseFIXInt(inSeqStr);
  if (!parsed) return Error::Format("invalid MsgSeqNum: {}", inSeqStr);
  const int64_t inSeq = *parsed;

  // Wide enough that a stored InSeqNum at the top of the 64-bit range still
  // has a next number (nothing can then arrive above it, all is "too low").
  const __int128 expectedSeq = static_cast<__int128>(session->InSeqNum.load()) + 1;

  if (inSeq > expectedSeq) {
    logf("[FIX] Sequence gap detected for {}: expected {}, got {}", session->ID, expectedSeq, inSeq);
    // Refused only when the gateway is shutting down; nothing is sent then.
    const auto beginSeqNo = static_cast<int64_t>(expectedSeq);  // below inSeq, so it fits
    spawnTask([this, session, beginSeqNo, inSeq](std::stop_token) {
      sendResendRequest(*session, beginSeqNo, inSeq - 1).IgnoreError();
    });
  } else if (inSeq < expectedSeq) {
    if (containsTag(msg, tag::PossDupFlag, "Y")) {
      logf("[FIX] Received resent message {} (PossDupFlag=Y)", inSeq);
      return Error();
    }
    return Error::Format("sequence number too low: expected {}, got {} (no PossDupFlag)", expectedSeq, inSeq);
  }

  session->InSeqNum.store(inSeq);
  saveSequenceNumbers(*session).IgnoreError();
  return Error();
}

}  // namespace fix
