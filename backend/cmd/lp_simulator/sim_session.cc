#include "sim_session.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fix/codec/codec.h"
#include "fix/codec/framer.h"
#include "fix/codec/tags.h"
#include "fix/logger.h"
#include "fix/support/posix_support.h"

namespace lpsim {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kBeginString = "FIX.4.4";
constexpr auto kLogonTimeout = seconds(10);
constexpr auto kWriteTimeout = seconds(5);
constexpr auto kLingerTimeout = seconds(2);  // after our Logout: wait for theirs or the close
constexpr auto kStopSlice = milliseconds(250);
constexpr size_t kReadChunk = 8192;
constexpr size_t kMaxMessageBytes = 64 * 1024;
// How long a Logon waits for the same counterparty's previous connection to
// end before it is refused as a second session.
constexpr std::chrono::milliseconds kTakeOverWait{1000};
constexpr size_t kMaxSubscriptions = 100;
// SubscriptionRequestType (263) values.
constexpr std::string_view kSnapshotOnly = "0";
constexpr std::string_view kSubscribe = "1";
constexpr std::string_view kUnsubscribe = "2";
// MDEntryType (269) values.
constexpr std::string_view kBid = "0";
constexpr std::string_view kOffer = "1";
// BusinessRejectReason (380) values.
constexpr int kUnsupportedMessageType = 3;
constexpr int kConditionallyRequiredFieldMissing = 5;
constexpr int kDefaultHeartBtInt = 30;
// Execution reports left out while the session could not send (a long resend
// answer, a slow write) are made up for at most this far back, so that a
// stall is not followed by a burst.
constexpr auto kExecCatchUp = milliseconds(100);
// The shortest wait for input between timer runs: input is read even while
// timers are due back to back.
constexpr auto kMinReadWait = milliseconds(1);

// A CompID names a file, so only plain names are accepted.
bool validCompID(std::string_view s) {
  if (s.empty() || s.size() > 64 || s.front() == '.') return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
  });
}

// Prices go out with at most five decimals and no trailing zeros.
std::string formatPrice(double v) {
  std::string s = fmt::format("{:.5f}", v);
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

// Every value of `tag` in `msg`, in message order (fields counted only where
// they begin).
std::vector<std::string_view> allValues(std::string_view msg, std::string_view tag) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < msg.size()) {
    size_t end = msg.find(fix::kSOH, pos);
    if (end == std::string_view::npos) end = msg.size();
    std::string_view field = msg.substr(pos, end - pos);
    if (field.size() > tag.size() && field.starts_with(tag) && field[tag.size()] == '=') {
      out.push_back(field.substr(tag.size() + 1));
    }
    pos = end + 1;
  }
  return out;
}

// The fields after the standard header of execution report k: a fill of
// XAUUSD named E<k> / O<k> / C<k> (the contract in sim_session.h).
std::string executionReportFields(int64_t k, std::string_view transactTime) {
  const std::string id = fmt::format_int(k).str();
  const int64_t qty = 10 * (1 + (k - 1) % 5);
  const int64_t cents = 265'000 + (k - 1) % 100 * 5;
  const std::string px = fmt::format("{}.{:02}", cents / 100, cents % 100);
  std::string f;
  fix::appendField(f, fix::tag::OrderID, "O" + id);
  fix::appendField(f, fix::tag::ClOrdID, "C" + id);
  fix::appendField(f, fix::tag::ExecID, "E" + id);
  fix::appendField(f, fix::tag::ExecType, "F");
  fix::appendField(f, fix::tag::OrdStatus, "2");
  fix::appendField(f, fix::tag::Symbol, "XAUUSD");
  fix::appendField(f, fix::tag::Side, k % 2 == 1 ? "1" : "2");
  fix::appendField(f, fix::tag::OrderQty, qty);
  fix::appendField(f, fix::tag::LastQty, qty);
  fix::appendField(f, fix::tag::LastPx, px);
  fix::appendField(f, fix::tag::LeavesQty, 0);
  fix::appendField(f, fix::tag::CumQty, qty);
  fix::appendField(f, fix::tag::AvgPx, px);
  fix::appendField(f, fix::tag::TransactTime, transactTime);
  return f;
}

// One side of a snapshot: MDEntryType, MDEntryPx, MDEntrySize.
void appendSnapshotEntry(std::string& out, std::string_view side, double px, double size) {
  fix::appendField(out, fix::tag::MDEntryType, side);
  fix::appendField(out, fix::tag::MDEntryPx, formatPrice(px));
  fix::appendField(out, fix::tag::MDEntrySize, formatPrice(size));
}

// One side of an incremental refresh: a change (MDUpdateAction 1) of the
// side's price and size.
void appendIncrementalEntry(std::string& out, std::string_view side, std::string_view symbol, double px, double size) {
  fix::appendField(out, fix::tag::MDUpdateAction, "1");
  fix::appendField(out, fix::tag::MDEntryType, side);
  fix::appendField(out, fix::tag::Symbol, symbol);
  fix::appendField(out, fix::tag::MDEntryPx, formatPrice(px));
  fix::appendField(out, fix::tag::MDEntrySize, formatPrice(size));
}

struct Subscription {
  std::string mdReqID;
  std::string symbol;
  double bid = 0, ask = 0, size = 0;
  double base = 0;  // the table's mid price; the walk stays within 1% of it
  uint64_t rng = 0;
  Clock::time_point next;
  int64_t updates = 0;
};

class Session {
 public:
  Session(const Settings& settings, SeqRegistry& registry, fix::StreamPtr stream, std::string peer,
          std::stop_token stop)
      : settings_(settings), registry_(registry), stream_(std::move(stream)), label_(std::move(peer)), stop_(stop) {}

  ~Session() {
    // Released before the close, so a client that saw the close can log on
    // again at once.
    if (seq_ != nullptr) registry_.release(seq_);
    stream_->close();
  }

  void run() {
    std::string reason = logon();
    if (reason.empty()) reason = serve();
    if (const size_t dropped = droppedBytes(); dropped > 0) {
      fix::logf("[SIM] {}: dropped {} bytes of unframed input", label_, dropped);
    }
    for (const Subscription& s : subs_) {
      fix::logf("[SIM] {}: stopped quoting {} (MDReqID={}, {} updates sent)", label_, s.symbol, s.mdReqID, s.updates);
    }
    if (seq_ != nullptr && settings_.execCount > 0) {
      fix::logf("[SIM] {}: {} execution report(s) sent on this connection, {} of {} in all", label_,
                reportsThisConnection_, seq_->reportsSent, settings_.execCount);
    }
    fix::logf("[SIM] {}: connection closed ({})", label_, reason);
  }

 private:
  enum class Read { kData, kTimeout, kStopped, kFailed };

  // ---- Input ------------------------------------------------------------

  // Reads once into the framer, waiting until `deadline` at most; the wait is
  // cut into short slices so that a stop request is seen promptly (unless
  // `ignoreStop`, for the short waits of an ending session).
  Read readMore(Clock::time_point deadline, bool ignoreStop = false) {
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
  std::optional<std::string> nextMessage() {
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
  size_t droppedBytes() const { return received_ - messageBytes_ - framer_.pending().size(); }

  // ---- Output -----------------------------------------------------------

  // Writes one complete message; a failure ends the session.
  bool writeRaw(const std::string& msg) {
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

  std::string frame(std::string_view msgType, int64_t seqNum, std::string_view fields) const {
    std::string body;
    fix::appendStandardHeader(body, msgType, ourCompID_, theirCompID_, seqNum,
                              fix::formatSendingTime(std::chrono::system_clock::now()));
    body.append(fields);
    return fix::buildMessage(kBeginString, body);
  }

  // The next outbound number, saved before its message is written.
  int64_t nextNumber() {
    const int64_t seqNum = seq_->out.fetch_add(1) + 1;
    seq_->save();
    return seqNum;
  }

  // Sends a newly numbered message.
  bool send(std::string_view msgType, std::string_view fields = {}) {
    return writeRaw(frame(msgType, nextNumber(), fields));
  }

  // Our Logout, then a short wait for the counterparty's Logout or close.
  void logoutAndLinger(std::string_view text) {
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

  // ---- Logon ------------------------------------------------------------

  // Returns "" when the session is logged on, else why it ended.
  std::string logon() {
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
    const bool reset = settings_.reset || fix::containsTag(*msg, fix::tag::ResetSeqNumFlag, "Y") ||
                       (*inSeq == 1 && seq_->in.load() > 0);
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

  // ---- Logged on ----------------------------------------------------------

  std::string serve() {
    execNext_ = Clock::now() + execPeriod();
    if (reportsDue()) {
      fix::logf("[SIM] {}: sending execution reports E{} to E{} at {}/s", label_, seq_->reportsSent + 1,
                settings_.execCount, settings_.execRate);
    }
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

  milliseconds heartbeatInterval() const { return milliseconds(int64_t{heartBtInt_} * 1000); }

  Clock::time_point nextTimer() const {
    const milliseconds hb = heartbeatInterval();
    Clock::time_point t = lastSent_ + hb;
    t = std::min(t, testReqSent_ ? *testReqSent_ + hb : lastReceived_ + hb * 3 / 2);
    for (const Subscription& s : subs_) t = std::min(t, s.next);
    if (reportsDue()) t = std::min(t, execNext_);
    return t;
  }

  // Heartbeats, the inbound-silence check and the quote stream. Returns why
  // the session ends, or "".
  std::string runTimers() {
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
    for (Subscription& s : subs_) {
      if (now < s.next) continue;
      if (!sendIncremental(s)) return readError_;
      s.next += periodOf();
      if (s.next < now) s.next = now + periodOf();  // fell behind: no burst
    }
    if (reportsDue()) {
      execNext_ = std::max(execNext_, now - std::chrono::duration_cast<Clock::duration>(kExecCatchUp));
      while (reportsDue() && now >= execNext_) {
        if (!sendExecutionReport()) return readError_;
        execNext_ += execPeriod();
      }
    }
    if (now >= lastSent_ + hb && !send(fix::kMsgTypeHeartbeat)) return readError_;
    return "";
  }

  Clock::duration periodOf() const {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / settings_.rate));
  }

  // ---- Execution reports ----------------------------------------------------

  bool reportsDue() const { return seq_->reportsSent < settings_.execCount; }

  Clock::duration execPeriod() const {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / settings_.execRate));
  }

  // Numbers, keeps and writes the counterparty's next execution report.
  bool sendExecutionReport() {
    const int64_t k = ++seq_->reportsSent;
    const int64_t seqNum = nextNumber();
    const std::string now = fix::formatSendingTime(std::chrono::system_clock::now());
    std::string body;
    fix::appendStandardHeader(body, fix::kMsgTypeExecutionReport, ourCompID_, theirCompID_, seqNum, now);
    body.append(executionReportFields(k, now));
    std::string msg = fix::buildMessage(kBeginString, body);
    seq_->kept.keep(seqNum, msg);
    ++reportsThisConnection_;
    const bool written = writeRaw(msg);
    if (k == settings_.execCount) {
      fix::logf("[SIM] Sent all {} execution reports to {}", settings_.execCount, theirCompID_);
    }
    return written;
  }

  // Returns why the session ends, or "".
  std::string handle(const std::string& msg) {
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

  // A handler of the route table: returns why the session ends, or "".
  using Handler = std::string (Session::*)(const std::string& msg);

  struct Route {
    std::string_view msgType;
    Handler act;
  };

  // Every MsgType the simulator acts on. SequenceReset is not here: it moves
  // the inbound number and is handled before the sequence check. Any other
  // MsgType gets a BusinessMessageReject.
  std::string dispatch(std::string_view msgType, const std::string& msg) {
    static constexpr std::array kRoutes = {
        Route{fix::kMsgTypeHeartbeat, &Session::onHeartbeat},
        Route{fix::kMsgTypeTestRequest, &Session::onTestRequest},
        Route{fix::kMsgTypeResendRequest, &Session::onResendRequest},
        Route{fix::kMsgTypeReject, &Session::onReject},
        Route{fix::kMsgTypeLogout, &Session::onLogout},
        Route{fix::kMsgTypeLogon, &Session::onSecondLogon},
        Route{fix::kMsgTypeMarketDataRequest, &Session::onMarketDataRequest},
    };
    for (const Route& r : kRoutes) {
      if (r.msgType == msgType) return (this->*r.act)(msg);
    }
    fix::logf("[SIM] {}: unsupported MsgType {} rejected", label_, msgType);
    return businessReject(msg, kUnsupportedMessageType, "Unsupported message type");
  }

  std::string onHeartbeat(const std::string&) { return ""; }

  std::string onTestRequest(const std::string& msg) {
    std::string fields;
    fix::appendField(fields, fix::tag::TestReqID, fix::extractTag(msg, fix::tag::TestReqID));
    return sent(send(fix::kMsgTypeHeartbeat, fields));
  }

  std::string onReject(const std::string& msg) {
    fix::logf("[SIM] {}: Reject received: RefSeqNum={}, Text={}", label_, fix::extractTag(msg, fix::tag::RefSeqNum),
              fix::extractTag(msg, fix::tag::Text));
    return "";
  }

  std::string onLogout(const std::string& msg) {
    fix::logf("[SIM] {}: Logout received: {}", label_, fix::extractTag(msg, fix::tag::Text));
    send(fix::kMsgTypeLogout);
    return "logged out";
  }

  std::string onSecondLogon(const std::string&) {
    fix::logf("[SIM] {}: second Logon ignored", label_);
    return "";
  }

  // A handler's result after a write: "" when it went out, else why the
  // session ends.
  std::string sent(bool written) const { return written ? "" : readError_; }

  void askForResend(int64_t from, int64_t to) {
    fix::logf("[SIM] {}: sequence gap, expected {} but received {}; asking for {} to {}", label_, from, to + 1, from,
              to);
    std::string fields;
    fix::appendField(fields, fix::tag::BeginSeqNo, from);
    fix::appendField(fields, fix::tag::EndSeqNo, to);
    send(fix::kMsgTypeResendRequest, fields);
  }

  // Kept messages of the range go out again as possible duplicates; every
  // other number is covered by gap fills, one per run. Numbers above the last
  // one sent were never sent: EndSeqNo 0 or beyond it means the last one.
  std::string onResendRequest(const std::string& msg) { return sent(answerResendRequest(msg)); }

  bool answerResendRequest(const std::string& msg) {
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
  bool writeGapFill(int64_t seqNum, int64_t newSeqNo) {
    const std::string now = fix::formatSendingTime(std::chrono::system_clock::now());
    std::string body;
    fix::appendStandardHeader(body, fix::kMsgTypeSequenceReset, ourCompID_, theirCompID_, seqNum, now,
                              /*origSendingTime=*/now);
    fix::appendField(body, fix::tag::GapFillFlag, "Y");
    fix::appendField(body, fix::tag::NewSeqNo, newSeqNo);
    return writeRaw(fix::buildMessage(kBeginString, body));
  }

  void onSequenceReset(const std::string& msg) {
    const int64_t newSeqNo = fix::parseFIXInt(fix::extractTag(msg, fix::tag::NewSeqNo)).value_or(0);
    const bool gapFill = fix::containsTag(msg, fix::tag::GapFillFlag, "Y");
    if (newSeqNo < 1) return;
    if (gapFill && newSeqNo <= seq_->in.load() + 1) return;  // a gap fill never moves backwards
    seq_->in = newSeqNo - 1;
    seq_->save();
  }

  // Returns why the session ends, or "".
  std::string businessReject(const std::string& msg, int reason, std::string_view text) {
    std::string fields;
    fix::appendField(fields, fix::tag::RefSeqNum, fix::extractTag(msg, fix::tag::MsgSeqNum));
    fix::appendField(fields, fix::tag::RefMsgType, fix::extractTag(msg, fix::tag::MsgType));
    fix::appendField(fields, fix::tag::BusinessRejectReason, reason);
    fix::appendField(fields, fix::tag::Text, text);
    return sent(send(fix::kMsgTypeBusinessMessageReject, fields));
  }

  // Returns why the session ends, or "".
  std::string mdReject(std::string_view mdReqID, int reason, std::string_view text) {
    std::string fields;
    fix::appendField(fields, fix::tag::MDReqID, mdReqID);
    fix::appendField(fields, fix::tag::MDReqRejReason, reason);
    if (!text.empty()) fix::appendField(fields, fix::tag::Text, text);
    return sent(send(fix::kMsgTypeMarketDataRequestReject, fields));
  }

  // ---- Market data --------------------------------------------------------

  // Returns why the session ends, or "".
  std::string onMarketDataRequest(const std::string& msg) {
    const std::string mdReqID(fix::extractTag(msg, fix::tag::MDReqID));
    const std::string_view type = fix::extractTag(msg, fix::tag::SubscriptionRequestType);
    if (mdReqID.empty()) return businessReject(msg, kConditionallyRequiredFieldMissing, "MDReqID (262) missing");
    if (type == kUnsubscribe) {
      std::erase_if(subs_, [&](const Subscription& s) {
        if (s.mdReqID != mdReqID) return false;
        fix::logf("[SIM] {}: stopped quoting {} (MDReqID={}, {} updates sent)", label_, s.symbol, s.mdReqID, s.updates);
        return true;
      });
      return "";
    }
    // MDReqRejReason (281): 0 unknown symbol, 1 duplicate MDReqID, 2 too
    // many subscriptions (below), 4 unsupported SubscriptionRequestType.
    if (type != kSnapshotOnly && type != kSubscribe) return mdReject(mdReqID, 4, "Unsupported SubscriptionRequestType");
    const std::vector<std::string_view> symbols = allValues(msg, fix::tag::Symbol);
    if (symbols.empty()) return mdReject(mdReqID, 0, "No symbol in request");
    const bool streaming = type == kSubscribe;
    if (streaming && std::any_of(subs_.begin(), subs_.end(), [&](const auto& s) { return s.mdReqID == mdReqID; })) {
      return mdReject(mdReqID, 1, "Duplicate MDReqID");
    }
    for (std::string_view symbol : symbols) {
      const SymbolRule rule = settings_.symbols.find(symbol);
      switch (rule.kind) {
        case SymbolRule::Kind::kSilent:
          fix::logf("[SIM] {}: no answer for {} (MDReqID={})", label_, symbol, mdReqID);
          break;
        case SymbolRule::Kind::kReject:
          fix::logf("[SIM] {}: rejecting {} (MDReqID={}): {}", label_, symbol, mdReqID, rule.text);
          if (std::string end = mdReject(mdReqID, rule.reason, rule.text); !end.empty()) return end;
          break;
        case SymbolRule::Kind::kLogout:
          fix::logf("[SIM] {}: logging out on the request for {} (MDReqID={})", label_, symbol, mdReqID);
          logoutAndLinger(rule.text);
          return fmt::format("logged out on the request for {}", symbol);
        case SymbolRule::Kind::kQuote: {
          if (streaming && subs_.size() >= kMaxSubscriptions) {
            if (std::string end = mdReject(mdReqID, 2, "Too many subscriptions"); !end.empty()) return end;
            break;
          }
          fix::logf("[SIM] {}: quoting {} (MDReqID={}) {}/{}", label_, symbol, mdReqID, formatPrice(rule.bid),
                    formatPrice(rule.ask));
          std::string fields;
          fix::appendField(fields, fix::tag::MDReqID, mdReqID);
          fix::appendField(fields, fix::tag::Symbol, symbol);
          fix::appendField(fields, fix::tag::NoMDEntries, 2);
          appendSnapshotEntry(fields, kBid, rule.bid, rule.size);
          appendSnapshotEntry(fields, kOffer, rule.ask, rule.size);
          if (!send(fix::kMsgTypeMarketDataSnapshot, fields)) return readError_;
          if (streaming && settings_.rate > 0) {
            Subscription s{mdReqID,
                           std::string(symbol),
                           rule.bid,
                           rule.ask,
                           rule.size,
                           (rule.bid + rule.ask) / 2,
                           std::hash<std::string>{}(mdReqID) | 1,
                           Clock::now() + periodOf()};
            subs_.push_back(std::move(s));
          }
          break;
        }
      }
    }
    return "";
  }

  // One refresh of both sides: the mid takes a small random step, the spread
  // stays as in the table.
  bool sendIncremental(Subscription& s) {
    s.rng ^= s.rng << 13;
    s.rng ^= s.rng >> 7;
    s.rng ^= s.rng << 17;
    const double unit = static_cast<double>(s.rng % 2001) / 1000.0 - 1.0;  // -1 .. 1
    const double spread = s.ask - s.bid;
    double mid = (s.bid + s.ask) / 2 + unit * s.base * 0.0002;
    mid = std::clamp(mid, s.base * 0.99, s.base * 1.01);
    s.bid = std::max(mid - spread / 2, 0.00001);
    s.ask = s.bid + spread;
    ++s.updates;
    std::string fields;
    fix::appendField(fields, fix::tag::MDReqID, s.mdReqID);
    fix::appendField(fields, fix::tag::NoMDEntries, 2);
    appendIncrementalEntry(fields, kBid, s.symbol, s.bid, s.size);
    appendIncrementalEntry(fields, kOffer, s.symbol, s.ask, s.size);
    return send(fix::kMsgTypeMarketDataIncremental, fields);
  }

  const Settings& settings_;
  SeqRegistry& registry_;
  const fix::StreamPtr stream_;
  std::string label_;
  const std::stop_token stop_;

  SeqRegistry::Entry* seq_ = nullptr;  // held from the accepted CompIDs on
  std::string ourCompID_, theirCompID_;
  int heartBtInt_ = kDefaultHeartBtInt;

  fix::Framer framer_{kMaxMessageBytes};  // received bytes not yet framed
  size_t received_ = 0;
  size_t messageBytes_ = 0;
  bool oversize_ = false;
  bool writeFailed_ = false;
  std::string readError_;

  Clock::time_point lastSent_ = Clock::now();
  Clock::time_point lastReceived_ = Clock::now();
  std::optional<Clock::time_point> testReqSent_;
  int testReqCount_ = 0;

  std::vector<Subscription> subs_;

  Clock::time_point execNext_;  // when the next execution report is due
  int64_t reportsThisConnection_ = 0;
};

}  // namespace

SeqRegistry::Entry* SeqRegistry::acquire(const std::string& ourCompID, const std::string& theirCompID) {
  const std::string key = fmt::format("{}-{}", ourCompID, theirCompID);
  fix::MutexLock lock(&mu_);
  std::unique_ptr<Entry>& e = entries_[key];
  if (!e) {
    e = std::make_unique<Entry>();
    if (!storeDir_.empty()) {
      fix::makeDirs(storeDir_);
      e->file = std::make_unique<fix::SeqNumFile>(storeDir_ + "/" + key + ".seqnums");
      const fix::SeqNumLoad loaded = e->file->load();
      if (loaded.outcome == fix::SeqNumLoad::Outcome::kLoaded) {
        e->out = loaded.out;
        e->in = loaded.in;
      }
      e->kept.attachFile(storeDir_ + "/" + key + ".messages");
      if (loaded.outcome != fix::SeqNumLoad::Outcome::kLoaded) e->kept.reset();
      e->reportsSent = e->kept.keptInAll();
    }
  }
  if (e->held) return nullptr;
  e->held = true;
  return e.get();
}

SeqRegistry::Entry* SeqRegistry::acquireWithin(const std::string& ourCompID, const std::string& theirCompID,
                                               std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (Entry* e = acquire(ourCompID, theirCompID)) return e;
    if (std::chrono::steady_clock::now() >= deadline) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void SeqRegistry::release(Entry* e) {
  fix::MutexLock lock(&mu_);
  e->held = false;
}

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
