// Fault "cut-resend": a connection that drops in the middle of a resend.
// Right after the Logon, once per counterparty: fills "K1" to "K5"
// (fault_fill.h), of which K2 to K4 are kept but never written (lost on
// their way), so the counterparty sees a gap and asks for them. The answer to
// that ResendRequest is cut right after its first message (K2): the
// connection is dropped at once, without a Logout. K3 and K4 reach the
// counterparty only if it asks for them again, after its next Logon.
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "behaviours/behaviour.h"
#include "behaviours/fault_fill.h"
#include "fix/codec/tags.h"
#include "fix/logger.h"

namespace lpsim {
namespace {

class CutResend final : public Behaviour {
 public:
  explicit CutResend(SessionPort& session) : session_(session) {}

  void onLoggedOn() override { due_ = playOnce(session_, "cut-resend"); }

  std::optional<Clock::time_point> nextDue() const override {
    return due_ ? std::optional<Clock::time_point>(Clock::now()) : std::nullopt;
  }

  std::string runDue(Clock::time_point) override {
    if (!due_) return "";
    due_ = false;
    fix::logf("[SIM] {}: fault cut-resend: K1 to K5, K2 to K4 lost on their way", session_.label());
    for (int k = 1; k <= 5; ++k) {
      const std::string id = fmt::format("K{}", k);
      auto fields = [&id](std::string_view sendingTime) { return faultFillFields(id, sendingTime); };
      if (k >= 2 && k <= 4) {
        const int64_t seqNum = session_.keepUnsent(fix::kMsgTypeExecutionReport, fields);
        if (k == 2) cutAfter_ = seqNum;
      } else if (!session_.sendKept(fix::kMsgTypeExecutionReport, fields)) {
        return session_.failure();
      }
    }
    return "";
  }

  std::string onResent(int64_t seqNum) override {
    if (!cutAfter_ || seqNum != *cutAfter_) return "";
    cutAfter_.reset();
    return "connection dropped in the middle of a resend (fault cut-resend)";
  }

 private:
  SessionPort& session_;
  bool due_ = false;
  std::optional<int64_t> cutAfter_;  // the number after whose resend the connection drops
};

}  // namespace

std::unique_ptr<Behaviour> makeCutResend(SessionPort& session) { return std::make_unique<CutResend>(session); }

}  // namespace lpsim
