// What the LP does, apart from the FIX session: a Behaviour plays one part of
// the LP (quoting, sending execution reports, a fault a test asks for) over
// the session it is given, through the SessionPort below. The session
// (sim_session.h) keeps the protocol to itself: framing, numbering, Logon,
// heartbeats and TestRequests, the sequence check, ResendRequests and gap
// fills, SequenceResets, Logout.
//
// A behaviour is told:
//   * onLoggedOn(): the Logon is answered; nothing has been read since;
//   * onMessage(): an application message of a MsgType it answers(), after
//     the session accepted its number; a MsgType no behaviour answers gets a
//     BusinessMessageReject;
//   * runDue(now): on every pass of the session's timers, after its
//     TestRequest check and before its Heartbeat: it sends what is due by
//     `now` and nothing else; the session waits for input no longer than
//     the earliest nextDue();
//   * onResent(seqNum): the session's answer to a ResendRequest has just
//     written the kept message `seqNum` again (a fault may cut the answer
//     there);
//   * onClose(): the connection is closing (Logon refused or not), for its
//     closing log lines.
// onMessage(), runDue() and onResent() return why the session ends ("" to go
// on): a
// failed write's reason (SessionPort::failure()), or the behaviour's own
// after it logged the session out (or to drop the connection as it is: the
// session then closes it without a Logout).
//
// Behaviours are made for each connection, in the table's order
// (behaviours.h), which is the order their messages are answered and their
// timers run in. Adding one: a file in this folder with its class and its
// factory, and the factory in the table (behaviours.cc).
//
// Threads: a behaviour belongs to its session's thread, which makes every
// call; the port is valid for the behaviour's whole life.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "seq_registry.h"
#include "settings.h"

namespace lpsim {

using Clock = std::chrono::steady_clock;

// The session as a behaviour sees it.
class SessionPort {
 public:
  virtual const Settings& settings() const = 0;
  // "<peer address> (<their CompID>)" once logged on: starts every log line.
  virtual const std::string& label() const = 0;
  virtual const std::string& theirCompID() const = 0;
  // The counterparty's numbers, kept messages and report count; null until
  // the Logon took them.
  virtual SeqRegistry::Entry* counterparty() const = 0;

  // Sends a newly numbered message: the standard header, then `fields`.
  // False when the write failed (the session then ends with failure()).
  virtual bool send(std::string_view msgType, std::string_view fields = {}) = 0;
  // The same for a message a ResendRequest sends again: kept under its
  // number before it is written. `fields` is given the SendingTime.
  virtual bool sendKept(std::string_view msgType,
                        const std::function<std::string(std::string_view sendingTime)>& fields) = 0;
  // Sends a message numbered `seqNum` without taking a number: for a fault
  // that repeats or skips one (the counterparty's count stays as it is).
  virtual bool sendNumbered(std::string_view msgType, int64_t seqNum, std::string_view fields) = 0;

  // For the faults (--fault): what an LP does wrong, or what the network does
  // to its messages.
  // Numbers and keeps a message as sendKept does, without writing it: a
  // message lost on its way, which a ResendRequest gets again. Its number.
  virtual int64_t keepUnsent(std::string_view msgType,
                             const std::function<std::string(std::string_view sendingTime)>& fields) = 0;
  // Takes `count` numbers for messages that are never written nor kept
  // (lost, and gap-filled when asked for).
  virtual void skipNumbers(int64_t count) = 0;
  // Writes the kept message `seqNum` again, unasked, as a resend writes it
  // (PossDupFlag Y, OrigSendingTime, a new SendingTime). True, without a
  // write, when nothing is kept under that number.
  virtual bool sendAgain(int64_t seqNum) = 0;
  // A SequenceReset in reset mode (no GapFillFlag) to `newSeqNo`, numbered
  // with the next number; the counterparty's next message from us is then
  // numbered `newSeqNo`. Only forwards: `newSeqNo` above the next number.
  virtual bool resetSequence(int64_t newSeqNo) = 0;
  // Answers `msg` with a BusinessMessageReject; "" or failure().
  virtual std::string businessReject(const std::string& msg, int reason, std::string_view text) = 0;
  // Our Logout with `text` (none when empty), then a short wait for the
  // counterparty's Logout or close.
  virtual void logoutAndLinger(std::string_view text) = 0;
  // Why the session ends after a failed write.
  virtual const std::string& failure() const = 0;

  // A handler's result after a write: "" when it went out, else failure().
  std::string sent(bool written) const { return written ? std::string() : failure(); }

 protected:
  ~SessionPort() = default;
};

class Behaviour {
 public:
  virtual ~Behaviour() = default;

  virtual void onLoggedOn() {}
  virtual bool answers(std::string_view /*msgType*/) const { return false; }
  virtual std::string onMessage(std::string_view /*msgType*/, const std::string& /*msg*/) { return ""; }
  // When runDue() should next be called; nothing: no timer.
  virtual std::optional<Clock::time_point> nextDue() const { return std::nullopt; }
  virtual std::string runDue(Clock::time_point /*now*/) { return ""; }
  virtual std::string onResent(int64_t /*seqNum*/) { return ""; }
  virtual void onClose() {}
};

}  // namespace lpsim
