// Fault "trade-copy": a trade report without TransactTime and its copy.
// Right after the Logon, once per counterparty: a TradeCaptureReport (AE)
// with TradeReportID (571) "TR-COPY", ExecID (17) "T-COPY", a fill of XAUUSD
// and no TransactTime (60), kept; then at once, in the next write, its copy
// as a resend writes it (PossDupFlag Y, OrigSendingTime, a new SendingTime).
// The counterparty gets the same message twice, back to back, and must not
// store two trades.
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

std::string tradeFields() {
  std::string f;
  fix::appendField(f, fix::tag::TradeReportID, "TR-COPY");
  fix::appendField(f, fix::tag::ExecID, "T-COPY");
  fix::appendField(f, fix::tag::OrderID, "O-T-COPY");
  fix::appendField(f, fix::tag::ClOrdID, "C-T-COPY");
  fix::appendField(f, fix::tag::Symbol, "XAUUSD");
  fix::appendField(f, fix::tag::Side, "2");
  fix::appendField(f, fix::tag::LastQty, 5);
  fix::appendField(f, fix::tag::LastPx, "2651.00");
  fix::appendField(f, fix::tag::TradeDate, "20261215");
  return f;
}

class TradeCopy final : public Behaviour {
 public:
  explicit TradeCopy(SessionPort& session) : session_(session) {}

  void onLoggedOn() override { due_ = playOnce(session_, "trade-copy"); }

  std::optional<Clock::time_point> nextDue() const override {
    return due_ ? std::optional<Clock::time_point>(Clock::now()) : std::nullopt;
  }

  std::string runDue(Clock::time_point) override {
    if (!due_) return "";
    due_ = false;
    fix::logf("[SIM] {}: fault trade-copy: TR-COPY without TransactTime, then its copy", session_.label());
    if (!session_.sendKept(fix::kMsgTypeTradeCaptureReport, [](std::string_view) { return tradeFields(); })) {
      return session_.failure();
    }
    return session_.sent(session_.sendAgain(session_.counterparty()->out.load()));
  }

 private:
  SessionPort& session_;
  bool due_ = false;
};

}  // namespace

std::unique_ptr<Behaviour> makeTradeCopy(SessionPort& session) { return std::make_unique<TradeCopy>(session); }

}  // namespace lpsim
