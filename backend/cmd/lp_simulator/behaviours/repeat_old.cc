// Fault "repeat-old[=MS]": copies of old numbers, long after their originals.
// MS milliseconds (default 1500) after the Logon, once per counterparty,
// every message kept for it so far (its execution reports, the faults'
// fills) is written again, unasked, under its own number and as a resend
// writes it: PossDupFlag Y, OrigSendingTime, a new SendingTime. An LP does
// this when it replays its outbound log; the counterparty has handled those
// numbers long before.
#include <charconv>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "behaviours/behaviour.h"
#include "behaviours/fault_fill.h"
#include "fix/logger.h"

namespace lpsim {
namespace {

constexpr std::chrono::milliseconds kDefaultDelay{1500};

class RepeatOld final : public Behaviour {
 public:
  RepeatOld(SessionPort& session, std::chrono::milliseconds delay) : session_(session), delay_(delay) {}

  void onLoggedOn() override {
    if (playOnce(session_, "repeat-old")) due_ = Clock::now() + delay_;
  }

  std::optional<Clock::time_point> nextDue() const override { return due_; }

  std::string runDue(Clock::time_point now) override {
    if (!due_ || now < *due_) return "";
    due_.reset();
    const SeqRegistry::Entry* cp = session_.counterparty();
    std::vector<int64_t> numbers;
    for (const auto& [seqNum, msg] : cp->kept.range(1, cp->out.load())) numbers.push_back(seqNum);
    fix::logf("[SIM] {}: fault repeat-old: {} kept message(s) sent again unasked", session_.label(), numbers.size());
    for (int64_t seqNum : numbers) {
      if (!session_.sendAgain(seqNum)) return session_.failure();
    }
    return "";
  }

 private:
  SessionPort& session_;
  const std::chrono::milliseconds delay_;
  std::optional<Clock::time_point> due_;
};

}  // namespace

std::unique_ptr<Behaviour> makeRepeatOld(SessionPort& session) {
  const std::string& value = session.settings().faults.at("repeat-old");
  int64_t ms = kDefaultDelay.count();
  if (!value.empty()) std::from_chars(value.data(), value.data() + value.size(), ms);
  return std::make_unique<RepeatOld>(session, std::chrono::milliseconds(ms));
}

}  // namespace lpsim
