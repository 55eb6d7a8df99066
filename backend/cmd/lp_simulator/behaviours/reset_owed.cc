// Fault "reset-owed": a reset of the numbers while the counterparty misses
// some. Right after the Logon, once per counterparty: fill "Z1"
// (fault_fill.h), two numbers skipped (lost, never kept), fill "Z2" (the
// counterparty sees the gap), and in the same breath a SequenceReset in reset
// mode ten numbers ahead: whatever the counterparty had not received or not
// yet handled of those numbers is given up. The ResendRequest for the two
// lost numbers gets a gap fill.
#include <memory>
#include <optional>
#include <string>

#include "behaviours/behaviour.h"
#include "behaviours/fault_fill.h"
#include "fix/codec/tags.h"
#include "fix/logger.h"

namespace lpsim {
namespace {

class ResetOwed final : public Behaviour {
 public:
  explicit ResetOwed(SessionPort& session) : session_(session) {}

  void onLoggedOn() override { due_ = playOnce(session_, "reset-owed"); }

  std::optional<Clock::time_point> nextDue() const override {
    return due_ ? std::optional<Clock::time_point>(Clock::now()) : std::nullopt;
  }

  std::string runDue(Clock::time_point) override {
    if (!due_) return "";
    due_ = false;
    fix::logf("[SIM] {}: fault reset-owed: Z1, two numbers lost, Z2, a SequenceReset ahead", session_.label());
    auto fill = [this](std::string id) {
      return session_.sendKept(fix::kMsgTypeExecutionReport,
                               [&id](std::string_view sendingTime) { return faultFillFields(id, sendingTime); });
    };
    if (!fill("Z1")) return session_.failure();
    session_.skipNumbers(2);
    if (!fill("Z2")) return session_.failure();
    return session_.sent(session_.resetSequence(session_.counterparty()->out.load() + 11));
  }

 private:
  SessionPort& session_;
  bool due_ = false;
};

}  // namespace

std::unique_ptr<Behaviour> makeResetOwed(SessionPort& session) { return std::make_unique<ResetOwed>(session); }

}  // namespace lpsim
