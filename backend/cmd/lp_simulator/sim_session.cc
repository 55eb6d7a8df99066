// Session: the connection's loop, its input and output, the sequence check
// and the dispatch of what arrives (the Logon is in logon.cc, resends and
// gap fills in resend.cc, what the LP does in behaviours/).
#include "sim_session.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "behaviours/behaviours.h"
#include "fix/codec/codec.h"
#include "fix/codec/tags.h"
#include "fix/logger.h"

namespace lpsim {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kWriteTimeout = seconds(5);
constexpr auto kLingerTimeout = seconds(2);  // after our Logout: wait for theirs or the close
constexpr auto kStopSlice = milliseconds(250);
constexpr size_t kReadChunk = 8192;
// BusinessRejectReason (380) value.
constexpr int kUnsupportedMessageType = 3;
// The shortest wait for input between timer runs: input is read even while
// timers are due back to back.
constexpr auto kMinReadWait = milliseconds(1);

}  // namespace

Session::Session(const Settings& settings, SeqRegistry& registry, fix::StreamPtr stream, std::string peer,
                 std::stop_token stop)
    : settings_(settings), registry_(registry), stream_(std::move(stream)), label_(std::move(peer)), stop_(stop) {
  behaviours_ = makeBehaviours(*this);
}

Session::~Session() {
  // Released before the close, so a client that saw the close can log on
  // again at once.
  if (seq_ != nullptr) registry_.release(seq_);
  stream_->close();
}

void Session::run() {
  std::string reason = logon();
  if (reason.empty()) reason = serve();
  if (const size_t dropped = droppedBytes(); dropped > 0) {
    fix::logf("[SIM] {}: dropped {} bytes of unframed input", label_, dropped);
  }
  for (const std::unique_ptr<Behaviour>& b : behaviours_) b->onClose();
  fix::logf("[SIM] {}: connection closed ({})", label_, reason);
}

// ---- Input ------------------------------------------------------------

// Reads once into the framer, waiting until `deadline` at most; the wait is
// cut into short slices so that a stop request is seen promptly (unless
// `ignoreStop`, for the short waits of an ending session).
Session::Read Session::readMore(Clock::time_point deadline, bool ignoreStop) {
  for (;;) {
    if (!ignoreStop && stop_.stop_requested()) return Read::kStopped;
    const auto now = Clock::now();
    if (now >= deadline) return Read::kTimeout;
    stream_->setReadDeadline(std::min(deadline, now + kStopSlice));
    fix::Result<size_t> n = stream_->read(framer_.prepare(kReadChunk));
    if (n) {
      framer_.commit(*n);
      received_ += *n;
      lastReceived_ = Clock::now();
      return Read::kData;
    }
    if (!n.error().isTimeout()) {
      readError_ = std::string(n.error().message());
      return Read::kFailed;
    }
  }
}

// Takes the next complete message out of what was received (the gateway's
// own framing rule). Stray bytes are dropped; an unfinished message longer
// than 64 KiB sets oversize_.
std::optional<std::string> Session::nextMessage() {
  while (std::optional<std::string_view> element = framer_.next()) {
    if (!element->starts_with("8=FIX")) continue;  // stray bytes
    messageBytes_ += element->size();
    std::string msg(*element);
    if (settings_.verbose) fix::logf("[SIM] {} <- {}", label_, printable(msg));
    return msg;
  }
  framer_.dropStray();  // noise is not kept
  if (framer_.overflowed()) oversize_ = true;
  return std::nullopt;
}

// Bytes received that were not part of a message and are not held for one.
size_t Session::droppedBytes() const { return received_ - messageBytes_ - framer_.pending().size(); }

// ---- Output -----------------------------------------------------------

// Writes one complete message; a failure ends the session.
bool Session::writeRaw(const std::string& msg) {
  if (writeFailed_) return false;
  stream_->setWriteDeadline(Clock::now() + kWriteTimeout);
  if (fix::Error e = stream_->write(msg); !e.ok()) {
    writeFailed_ = true;
    readError_ = fmt::format("write failed: {}", e.message());
    return false;
  }
  lastSent_ = Clock::now();
  if (settings_.verbose) fix::logf("[SIM] {} -> {}", label_, printable(msg));
  return true;
}

std::string Session::frame(std::string_view msgType, int64_t seqNum, std::string_view fields) const {
  std::string body;
  fix::appendStandardHeader(body, msgType, ourCompID_, theirCompID_, seqNum,
                            fix::formatSendingTime(std::chrono::system_clock::now()));
  body.append(fields);
  return fix::buildMessage(kBeginString, body);
}

// The next outbound number, saved before its message is written.
int64_t Session::nextNumber() {
  const int64_t seqNum = seq_->out.fetch_add(1) + 1;
  seq_->save();
  return seqNum;
}

bool Session::send(std::string_view msgType, std::string_view fields) {
  return writeRaw(frame(msgType, nextNumber(), fields));
}

bool Session::sendNumbered(std::string_view msgType, int64_t seqNum, std::string_view fields) {
  return writeRaw(frame(msgType, seqNum, fields));
}

// Numbers, builds and keeps a message; the message.
std::string Session::keptMessage(std::string_view msgType,
                                 const std::function<std::string(std::string_view sendingTime)>& fields) {
  const int64_t seqNum = nextNumber();
  const std::string now = fix::formatSendingTime(std::chrono::system_clock::now());
  std::string body;
  fix::appendStandardHeader(body, msgType, ourCompID_, theirCompID_, seqNum, now);
  body.append(fields(now));
  std::string msg = fix::buildMessage(kBeginString, body);
  seq_->kept.keep(seqNum, msg);
  return msg;
}

bool Session::sendKept(std::string_view msgType,
                       const std::function<std::string(std::string_view sendingTime)>& fields) {
  return writeRaw(keptMessage(msgType, fields));
}

int64_t Session::keepUnsent(std::string_view msgType,
                            const std::function<std::string(std::string_view sendingTime)>& fields) {
  (void)keptMessage(msgType, fields);
  const int64_t seqNum = seq_->out.load();
  fix::logf("[SIM] {}: message {} kept and not written", label_, seqNum);
  return seqNum;
}

void Session::skipNumbers(int64_t count) {
  const int64_t from = seq_->out.load() + 1;
  seq_->out += count;
  seq_->save();
  fix::logf("[SIM] {}: numbers {} to {} skipped", label_, from, seq_->out.load());
}

bool Session::sendAgain(int64_t seqNum) {
  const auto kept = seq_->kept.range(seqNum, seqNum);
  if (kept.empty()) return true;
  fix::logf("[SIM] {}: message {} sent again unasked", label_, seqNum);
  return writeRaw(fix::addPossDupFlag(kept.begin()->second, std::chrono::system_clock::now()));
}

bool Session::resetSequence(int64_t newSeqNo) {
  const int64_t seqNum = seq_->out.load() + 1;
  if (newSeqNo <= seqNum) return true;
  std::string fields;
  fix::appendField(fields, fix::tag::NewSeqNo, newSeqNo);
  fix::logf("[SIM] {}: SequenceReset (reset mode) from {} to {}", label_, seqNum, newSeqNo);
  const bool written = writeRaw(frame(fix::kMsgTypeSequenceReset, seqNum, fields));
  seq_->out = newSeqNo - 1;
  seq_->save();
  return written;
}

void Session::logoutAndLinger(std::string_view text) {
  std::string fields;
  if (!text.empty()) fix::appendField(fields, fix::tag::Text, text);
  // A Logon refused before the counterparty was ours takes no number: its
  // Logout goes out as number 1.
  if (seq_ != nullptr) {
    if (!send(fix::kMsgTypeLogout, fields)) return;
  } else if (!writeRaw(frame(fix::kMsgTypeLogout, 1, fields))) {
    return;
  }
  const auto until = Clock::now() + kLingerTimeout;
  for (;;) {
    while (auto msg = nextMessage()) {
      if (fix::extractTag(*msg, fix::tag::MsgType) == fix::kMsgTypeLogout) return;
    }
    if (readMore(until, /*ignoreStop=*/true) != Read::kData) return;
  }
}

std::string Session::businessReject(const std::string& msg, int reason, std::string_view text) {
  std::string fields;
  fix::appendField(fields, fix::tag::RefSeqNum, fix::extractTag(msg, fix::tag::MsgSeqNum));
  fix::appendField(fields, fix::tag::RefMsgType, fix::extractTag(msg, fix::tag::MsgType));
  fix::appendField(fields, fix::tag::BusinessRejectReason, reason);
  fix::appendField(fields, fix::tag::Text, text);
  return sent(send(fix::kMsgTypeBusinessMessageReject, fields));
}

// ---- Logged on ----------------------------------------------------------

std::string Session::serve() {
  for (const std::unique_ptr<Behaviour>& b : behaviours_) b->onLoggedOn();
  for (;;) {
    while (auto msg = nextMessage()) {
      if (std::string end = handle(*msg); !end.empty()) return end;
    }
    if (oversize_) {
      fix::logf("[SIM] {}: message longer than {} bytes, closing", label_, kMaxMessageBytes);
      logoutAndLinger("Message too long");
      return "message too long";
    }
    if (writeFailed_) return readError_;
    if (std::string end = runTimers(); !end.empty()) return end;

    switch (readMore(std::max(nextTimer(), Clock::now() + kMinReadWait))) {
      case Read::kData:
      case Read::kTimeout:
        break;
      case Read::kStopped:
        fix::logf("[SIM] {}: logging out, simulator stopping", label_);
        logoutAndLinger("Simulator shutting down");
        return "simulator stopping";
      case Read::kFailed:
        return readError_;
    }
  }
}

milliseconds Session::heartbeatInterval() const { return milliseconds(int64_t{heartBtInt_} * 1000); }

Clock::time_point Session::nextTimer() const {
  const milliseconds hb = heartbeatInterval();
  Clock::time_point t = lastSent_ + hb;
  t = std::min(t, testReqSent_ ? *testReqSent_ + hb : lastReceived_ + hb * 3 / 2);
  for (const std::unique_ptr<Behaviour>& b : behaviours_) {
    if (const std::optional<Clock::time_point> due = b->nextDue()) t = std::min(t, *due);
  }
  return t;
}

// Heartbeats, the inbound-silence check and the behaviours' timers. Returns
// why the session ends, or "".
std::string Session::runTimers() {
  const auto now = Clock::now();
  const milliseconds hb = heartbeatInterval();
  if (testReqSent_ && now >= *testReqSent_ + hb) {
    fix::logf("[SIM] {}: no answer to TestRequest, closing", label_);
    logoutAndLinger("Heartbeat timeout");
    return "heartbeat timeout";
  }
  if (!testReqSent_ && now >= lastReceived_ + hb * 3 / 2) {
    std::string fields;
    fix::appendField(fields, fix::tag::TestReqID, fmt::format("SIM-TEST-{}", ++testReqCount_));
    if (!send(fix::kMsgTypeTestRequest, fields)) return readError_;
    testReqSent_ = now;
  }
  for (const std::unique_ptr<Behaviour>& b : behaviours_) {
    if (std::string end = b->runDue(now); !end.empty()) return end;
  }
  if (now >= lastSent_ + hb && !send(fix::kMsgTypeHeartbeat)) return readError_;
  return "";
}

// Returns why the session ends, or "".
std::string Session::handle(const std::string& msg) {
  testReqSent_.reset();  // any message shows the counterparty alive
  if (fix::Error e = fix::validateMessage(msg); !e.ok()) {
    fix::logf("[SIM] {}: garbled message ignored: {}", label_, e);
    return "";
  }
  if (fix::extractTag(msg, fix::tag::SenderCompID) != theirCompID_ ||
      fix::extractTag(msg, fix::tag::TargetCompID) != ourCompID_) {
    fix::logf("[SIM] {}: message with wrong CompIDs, closing", label_);
    logoutAndLinger("CompID problem");
    return "CompID problem";
  }
  const std::string_view msgType = fix::extractTag(msg, fix::tag::MsgType);
  if (msgType == fix::kMsgTypeSequenceReset) {
    // SequenceReset numbers are handled by onSequenceReset alone.
    onSequenceReset(msg);
    return "";
  }
  const std::optional<int64_t> seq = fix::parseFIXInt(fix::extractTag(msg, fix::tag::MsgSeqNum));
  if (!seq) {
    fix::logf("[SIM] {}: message without a valid MsgSeqNum ignored", label_);
    return "";
  }
  const int64_t expected = seq_->in.load() + 1;
  if (*seq < expected) {
    if (fix::containsTag(msg, fix::tag::PossDupFlag, "Y")) return "";  // a resend of something already handled
    const std::string text = fmt::format("MsgSeqNum too low, expecting {} but received {}", expected, *seq);
    fix::logf("[SIM] {}: {}, closing", label_, text);
    logoutAndLinger(text);
    return "sequence number too low";
  }
  seq_->in = *seq;
  seq_->save();
  if (*seq > expected) askForResend(expected, *seq - 1);
  return dispatch(msgType, msg);
}

// ---- Dispatch -------------------------------------------------------------

// Every MsgType the session itself acts on, then the behaviours' in the
// table's order. SequenceReset is not here: it moves the inbound number and
// is handled before the sequence check. Any other MsgType gets a
// BusinessMessageReject.
std::string Session::dispatch(std::string_view msgType, const std::string& msg) {
  using Handler = std::string (Session::*)(const std::string& msg);
  struct Route {
    std::string_view msgType;
    Handler act;
  };
  static constexpr std::array kRoutes = {
      Route{fix::kMsgTypeHeartbeat, &Session::onHeartbeat},
      Route{fix::kMsgTypeTestRequest, &Session::onTestRequest},
      Route{fix::kMsgTypeResendRequest, &Session::onResendRequest},
      Route{fix::kMsgTypeReject, &Session::onReject},
      Route{fix::kMsgTypeLogout, &Session::onLogout},
      Route{fix::kMsgTypeLogon, &Session::onSecondLogon},
  };
  for (const Route& r : kRoutes) {
    if (r.msgType == msgType) return (this->*r.act)(msg);
  }
  for (const std::unique_ptr<Behaviour>& b : behaviours_) {
    if (b->answers(msgType)) return b->onMessage(msgType, msg);
  }
  fix::logf("[SIM] {}: unsupported MsgType {} rejected", label_, msgType);
  return businessReject(msg, kUnsupportedMessageType, "Unsupported message type");
}

std::string Session::onHeartbeat(const std::string&) { return ""; }

std::string Session::onTestRequest(const std::string& msg) {
  std::string fields;
  fix::appendField(fields, fix::tag::TestReqID, fix::extractTag(msg, fix::tag::TestReqID));
  return sent(send(fix::kMsgTypeHeartbeat, fields));
}

std::string Session::onReject(const std::string& msg) {
  fix::logf("[SIM] {}: Reject received: RefSeqNum={}, Text={}", label_, fix::extractTag(msg, fix::tag::RefSeqNum),
            fix::extractTag(msg, fix::tag::Text));
  return "";
}

std::string Session::onLogout(const std::string& msg) {
  fix::logf("[SIM] {}: Logout received: {}", label_, fix::extractTag(msg, fix::tag::Text));
  send(fix::kMsgTypeLogout);
  return "logged out";
}

std::string Session::onSecondLogon(const std::string&) {
  fix::logf("[SIM] {}: second Logon ignored", label_);
  return "";
}

// ---- The rest ---------------------------------------------------------------

void runSession(const Settings& settings, SeqRegistry& registry, fix::StreamPtr stream, std::string peer,
                std::stop_token stop) {
  Session(settings, registry, std::move(stream), std::move(peer), stop).run();
}

bool secretsEqual(std::string_view a, std::string_view b) {
  // Comparing digests keeps the time independent of where (and whether) the
  // lengths differ.
  std::array<unsigned char, 32> da{}, db{};
  unsigned int len = 0;
  if (EVP_Digest(a.data(), a.size(), da.data(), &len, EVP_sha256(), nullptr) != 1) return false;
  if (EVP_Digest(b.data(), b.size(), db.data(), &len, EVP_sha256(), nullptr) != 1) return false;
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

std::string printable(std::string_view msg) {
  const std::string key = fmt::format("{}=", fix::tag::Password);
  std::string copy(msg);
  for (size_t pos = 0; pos < copy.size();) {
    size_t end = copy.find(fix::kSOH, pos);
    if (end == std::string::npos) end = copy.size();
    if (copy.compare(pos, key.size(), key) == 0) {
      copy.replace(pos + key.size(), end - pos - key.size(), "****");
      end = pos + key.size() + 4;
    }
    pos = end + 1;
  }
  return fix::formatFIXMessage(copy);
}

}  // namespace lpsim
