// The LP simulator's FIX 4.4 acceptor session: the protocol, apart from what
// the LP does with it (behaviours/behaviours.h).
//
// One Session serves one accepted connection, on a thread of its own, from
// the first byte to the close:
//
//  1. Logon (logon.cc): the first complete message must be a Logon (35=A)
//     within 10 s. CompIDs are checked against the configured ones (when set)
//     and must be plain names (letters, digits, "_", "-", "."), since they
//     name the sequence-number file; the password (554) is compared in
//     constant time with the configured one (when set) and is never logged.
//     A refused Logon is answered with a Logout carrying a Text, then the
//     connection closes. The answer is a Logon with 98=0 and the client's
//     HeartBtInt (default 30), and 141=Y when the numbers were reset.
//  2. Session protocol (sim_session.cc, resend.cc): inbound numbers are
//     checked (a gap asks for a resend with a ResendRequest, a number too low
//     without PossDupFlag ends the session with a Logout); Heartbeats go out
//     after a HeartBtInt of outbound silence; a TestRequest is answered, and
//     after 1.5 HeartBtInt of inbound silence the session sends one of its own
//     and gives up after another HeartBtInt; a ResendRequest (EndSeqNo 0: up
//     to the last number sent) is answered with the kept messages of its
//     range (kept_messages.h), each sent again with PossDupFlag (43) "Y",
//     OrigSendingTime (122) its first SendingTime, a new SendingTime,
//     BodyLength and CheckSum, and every other number of the range covered by
//     gap fills (one per run of numbers without a kept message; so a range
//     holding no kept message gets one gap fill), unless a behaviour cuts
//     the answer after one of its messages (Behaviour::onResent: the
//     connection then closes at once, without a Logout); SequenceResets move
//     the expected number; a Logout is answered with a Logout.
//  3. The LP's behaviours (behaviours/behaviour.h), made for the connection
//     at its start: they answer the application messages they take (any
//     other gets a BusinessMessageReject), run their timers beside the
//     session's, and send through the session (SessionPort), which numbers,
//     keeps and writes their messages.
//
// Robustness: input that never forms a message is dropped (at most 64 KiB of
// one unfinished message is kept; more ends the session), garbled messages
// (bad CheckSum or BodyLength) are ignored, every write has a 5 s deadline,
// and any read or write failure simply ends the session.
//
// Threads: run() is called on the session's own thread and everything it
// touches is that thread's, except the shared pieces: the read-only Settings
// and SymbolTable, the SeqRegistry (its own lock), the logger (thread-safe),
// and the stop token that the main thread triggers at shutdown, after which
// the session logs out within about a quarter second.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "behaviours/behaviour.h"
#include "fix/codec/framer.h"
#include "fix/transport/stream.h"
#include "seq_registry.h"
#include "settings.h"

namespace lpsim {

class Session final : public SessionPort {
 public:
  Session(const Settings& settings, SeqRegistry& registry, fix::StreamPtr stream, std::string peer,
          std::stop_token stop);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Serves the connection until it ends, then logs why.
  void run();

  // SessionPort: what the behaviours may do.
  const Settings& settings() const override { return settings_; }
  const std::string& label() const override { return label_; }
  const std::string& theirCompID() const override { return theirCompID_; }
  SeqRegistry::Entry* counterparty() const override { return seq_; }
  bool send(std::string_view msgType, std::string_view fields = {}) override;
  bool sendKept(std::string_view msgType,
                const std::function<std::string(std::string_view sendingTime)>& fields) override;
  bool sendNumbered(std::string_view msgType, int64_t seqNum, std::string_view fields) override;
  int64_t keepUnsent(std::string_view msgType,
                     const std::function<std::string(std::string_view sendingTime)>& fields) override;
  void skipNumbers(int64_t count) override;
  bool sendAgain(int64_t seqNum) override;
  bool resetSequence(int64_t newSeqNo) override;
  std::string businessReject(const std::string& msg, int reason, std::string_view text) override;
  void logoutAndLinger(std::string_view text) override;
  const std::string& failure() const override { return readError_; }

 private:
  static constexpr std::string_view kBeginString = "FIX.4.4";
  static constexpr int kDefaultHeartBtInt = 30;
  static constexpr size_t kMaxMessageBytes = 64 * 1024;

  enum class Read { kData, kTimeout, kStopped, kFailed };

  // Input and output (sim_session.cc).
  Read readMore(Clock::time_point deadline, bool ignoreStop = false);
  std::optional<std::string> nextMessage();
  size_t droppedBytes() const;
  bool writeRaw(const std::string& msg);
  std::string frame(std::string_view msgType, int64_t seqNum, std::string_view fields) const;
  int64_t nextNumber();
  std::string keptMessage(std::string_view msgType,
                          const std::function<std::string(std::string_view sendingTime)>& fields);

  // The Logon (logon.cc): "" when logged on, else why the session ended.
  std::string logon();

  // Logged on (sim_session.cc).
  std::string serve();
  std::chrono::milliseconds heartbeatInterval() const;
  Clock::time_point nextTimer() const;
  std::string runTimers();
  std::string handle(const std::string& msg);
  std::string dispatch(std::string_view msgType, const std::string& msg);
  std::string onHeartbeat(const std::string& msg);
  std::string onTestRequest(const std::string& msg);
  std::string onReject(const std::string& msg);
  std::string onLogout(const std::string& msg);
  std::string onSecondLogon(const std::string& msg);

  // Gaps and resends, both ways (resend.cc).
  void askForResend(int64_t from, int64_t to);
  std::string onResendRequest(const std::string& msg);
  bool answerResendRequest(const std::string& msg);
  bool writeGapFill(int64_t seqNum, int64_t newSeqNo);
  void onSequenceReset(const std::string& msg);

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
  std::string cutReason_;  // a behaviour's reason to end in the middle of a resend answer

  Clock::time_point lastSent_ = Clock::now();
  Clock::time_point lastReceived_ = Clock::now();
  std::optional<Clock::time_point> testReqSent_;
  int testReqCount_ = 0;

  std::vector<std::unique_ptr<Behaviour>> behaviours_;  // in the table's order
};

// Serves one connection until it ends. `peer` names it in log lines.
void runSession(const Settings& settings, SeqRegistry& registry, fix::StreamPtr stream, std::string peer,
                std::stop_token stop);

// Equal-length-independent constant-time comparison of two secrets.
bool secretsEqual(std::string_view a, std::string_view b);

// `msg` in printable form with the value of Password (554) masked.
std::string printable(std::string_view msg);

}  // namespace lpsim
