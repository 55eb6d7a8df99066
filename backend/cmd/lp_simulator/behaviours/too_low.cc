// Fault "too-low": a number below the one expected, without PossDupFlag, as
// an LP sends after it reset its numbers without saying so. Right after the
// Logon, once per counterparty: fill "L1" (fault_fill.h) numbered with the
// number of our Logon answer, which the counterparty has already taken.
#include <memory>
#include <optional>
#include <string>

#include "behaviours/behaviour.h"
#include "behaviours/fault_fill.h"
#include "fix/codec/codec.h"
#include "fix/codec/tags.h"
#include "fix/logger.h"

namespace lpsim {
namespace {

class TooLow final : public Behaviour {
 public:
  explicit TooLow(SessionPort& session) : session_(session) {}

  void onLoggedOn() override { due_ = playOnce(session_, "too-low"); }

  std::optional<Clock::time_point> nextDue() const override {
    return due_ ? std::optional<Clock::time_point>(Clock::now()) : std::nullopt;
  }

  std::string runDue(Clock::time_point) override {
    if (!due_) return "";
    due_ = false;
    const int64_t seqNum = session_.counterparty()->out.load();
    fix::logf("[SIM] {}: fault too-low: L1 numbered {}, without PossDupFlag", session_.label(), seqNum);
    const std::string now = fix::formatSendingTime(std::chrono::system_clock::now());
    return session_.sent(session_.sendNumbered(fix::kMsgTypeExecutionReport, seqNum, faultFillFields("L1", now)));
  }

 private:
  SessionPort& session_;
  bool due_ = false;
};

}  // namespace

std::unique_ptr<Behaviour> makeTooLow(SessionPort& session) { return std::make_unique<TooLow>(session); }

}  // namespace lpsim
