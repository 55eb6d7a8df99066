// The Logon handshake, run on the connect task before the session's other
// tasks exist.
//
// The Logon goes out through the common send path (numbered, stored, written
// under the send lock). The answer is read, within one deadline for the whole
// answer, until its first complete message is framed; that message alone is
// logged, given to the inbound sequence check and judged. Whatever followed
// it in the same reads is handed back in `leftover`: the reader task starts
// with those bytes, so a TestRequest or a quote that arrived together with
// the Logon answer is dispatched like any other message.
//
// The password goes on the wire and into the in-memory store only; it is
// never logged, and the journal masks it.
#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "fix/codec.h"
#include "fix/gateway.h"
#include "fix/logger.h"
#include "fix/tags.h"

namespace fix {
namespace {

// The answer read buffer, one read's worth.
constexpr size_t kLogonReadChunk = 4096;
// An answer that has not framed one message within this many bytes is not a
// FIX counterparty speaking; the Logon fails instead of buffering on.
constexpr size_t kMaxLogonAnswer = 64 * 1024;

// True when a framed element is a whole message (see reader.cc): it ends in
// SOH and, when it starts a message, holds its CheckSum field. A read can
// stop right after any SOH inside a message; such a head is not complete.
bool isCompleteElement(std::string_view e) {
  if (e.empty() || e.back() != kSOH) return false;
  if (!e.starts_with("8=FIX")) return true;
  return e.find("\x01" "10=") != std::string_view::npos;
}

}  // namespace

Error FIXGateway::sendLogon(const std::shared_ptr<LPSession>& sessionPtr, std::string& leftover) {
  LPSession& session = *sessionPtr;
  leftover.clear();

  StreamPtr conn;
  {
    ReaderMutexLock lock(&mu);
    conn = session.conn;
  }
  if (!conn) return Error::New("connection not available");

  if (session.ResetSeqNumFlag) {
    resetSequenceNumbers(session);
    logf("[FIX] Sequence numbers reset for {} (ResetSeqNumFlag=Y)", session.ID);
  }

  // EncryptMethod and HeartBtInt are constants of the protocol profile; the
  // heartbeat task's period is announced here as 30 seconds.
  std::string fields = "98=0\x01" "108=30\x01";
  if (!session.Username.empty()) fields += fmt::format("553={}\x01", session.Username);
  if (!session.Password.empty()) fields += fmt::format("554={}\x01", session.Password);

  OutboundSpec spec;
  spec.msgType = "A";
  spec.fields = fields;
  spec.store = true;
  spec.beforeWrite = [&session](int64_t seqNum) {
    logf("[FIX] Sending Logon to {}: SenderCompID={}, TargetCompID={}, User={}, SeqNum={}, ResetSeqNum={}",
         session.Name, session.SenderCompID, session.TargetCompID, session.Username, seqNum,
         session.ResetSeqNumFlag);
  };
  const SendOutcome sent = sendNumbered(session, *conn, spec);
  if (!sent.err.ok()) return Error::Wrap(sent.err, "failed to send logon: {}");

  // Read until the first message of the answer is complete.
  conn->setReadDeadline(deadlineIn(timings().logonReadTimeout));
  std::string answer;
  std::array<char, kLogonReadChunk> buffer;
  std::string_view first;
  for (;;) {
    Result<size_t> n = conn->read(buffer);
    if (!n) return Error::Wrap(n.error(), "failed to read logon response: {}");
    answer.append(buffer.data(), *n);
    const std::vector<std::string_view> parts = splitFIXMessages(answer);
    if (!parts.empty() && (parts.size() > 1 || isCompleteElement(parts.front()))) {
      first = parts.front();
      break;
    }
    if (answer.size() > kMaxLogonAnswer) {
      return Error::Format("failed to read logon response: no complete message in the first {} bytes",
                           answer.size());
    }
  }
  const size_t firstEnd = static_cast<size_t>(first.data() - answer.data()) + first.size();
  leftover = answer.substr(firstEnd);

  logf("[FIX] Received from {}: {}", session.Name, formatFIXMessage(first));

  if (Error seqErr = validateAndUpdateInSeq(sessionPtr, first); !seqErr.ok()) {
    logf("[FIX] Warning: {}", seqErr);
  }

  if (containsTag(first, tag::MsgType, "A")) {
    if (containsTag(first, tag::ResetSeqNumFlag, "Y")) {
      logf("[FIX] Counterparty also reset sequence numbers");
      session.InSeqNum.store(1);
    }
    return Error();
  }
  if (containsTag(first, tag::MsgType, "5")) {
    return Error::Format("received Logout: {}", extractTag(first, tag::Text));
  }
  if (containsTag(first, tag::MsgType, "3")) {
    return Error::Format("received Reject: {}", extractTag(first, tag::Text));
  }
  return Error::Format("unexpected response type: {}", extractTag(first, tag::MsgType));
}

}  // namespace fix
