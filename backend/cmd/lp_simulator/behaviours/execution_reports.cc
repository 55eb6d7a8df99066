// The LP's execution reports (Settings::execCount above 0): while a session
// of a counterparty (our CompID + theirs, as in SeqRegistry) is logged on,
// it is sent execution reports at Settings::execRate per second until
// execCount have been sent to that counterparty in all; the count goes on
// across its reconnects (nothing is sent while none of its sessions is
// logged on) and, with a store directory, across restarts. Report k
// (1..execCount) is a fill: ExecID (17) "E<k>", OrderID (37) "O<k>", ClOrdID
// (11) "C<k>", ExecType (150) "F", OrdStatus (39) "2", Symbol (55) "XAUUSD",
// Side (54) "1" for odd k and "2" for even k, OrderQty (38) = LastQty (32) =
// CumQty (14), LeavesQty (151) 0, AvgPx (6) = LastPx (31), TransactTime
// (60). Each report is kept for resending before it is written. Once the
// last one is out: "[SIM] Sent all <N> execution reports to <their CompID>";
// at the end of a connection that was sent reports: "[SIM] <peer> (<their
// CompID>): <n> execution report(s) sent on this connection, <k> of <N> in
// all".
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "behaviours/behaviour.h"
#include "fix/codec/codec.h"
#include "fix/codec/tags.h"
#include "fix/logger.h"

namespace lpsim {
namespace {

using std::chrono::milliseconds;

// Execution reports left out while the session could not send (a long resend
// answer, a slow write) are made up for at most this far back, so that a
// stall is not followed by a burst.
constexpr auto kExecCatchUp = milliseconds(100);

// The fields after the standard header of execution report k: a fill of
// XAUUSD named E<k> / O<k> / C<k> (above).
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

class ExecutionReports final : public Behaviour {
 public:
  explicit ExecutionReports(SessionPort& session) : session_(session), settings_(session.settings()) {}

  void onLoggedOn() override {
    next_ = Clock::now() + period();
    if (due()) {
      fix::logf("[SIM] {}: sending execution reports E{} to E{} at {}/s", session_.label(),
                session_.counterparty()->reportsSent + 1, settings_.execCount, settings_.execRate);
    }
  }

  std::optional<Clock::time_point> nextDue() const override {
    return due() ? std::optional<Clock::time_point>(next_) : std::nullopt;
  }

  std::string runDue(Clock::time_point now) override {
    if (!due()) return "";
    next_ = std::max(next_, now - std::chrono::duration_cast<Clock::duration>(kExecCatchUp));
    while (due() && now >= next_) {
      if (!sendExecutionReport()) return session_.failure();
      next_ += period();
    }
    return "";
  }

  void onClose() override {
    if (const SeqRegistry::Entry* cp = session_.counterparty()) {
      fix::logf("[SIM] {}: {} execution report(s) sent on this connection, {} of {} in all", session_.label(),
                thisConnection_, cp->reportsSent, settings_.execCount);
    }
  }

 private:
  bool due() const {
    const SeqRegistry::Entry* cp = session_.counterparty();
    return cp != nullptr && cp->reportsSent < settings_.execCount;
  }

  Clock::duration period() const {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / settings_.execRate));
  }

  // Numbers, keeps and writes the counterparty's next execution report.
  bool sendExecutionReport() {
    const int64_t k = ++session_.counterparty()->reportsSent;
    ++thisConnection_;
    const bool written = session_.sendKept(fix::kMsgTypeExecutionReport, [k](std::string_view sendingTime) {
      return executionReportFields(k, sendingTime);
    });
    if (k == settings_.execCount) {
      fix::logf("[SIM] Sent all {} execution reports to {}", settings_.execCount, session_.theirCompID());
    }
    return written;
  }

  SessionPort& session_;
  const Settings& settings_;
  Clock::time_point next_;  // when the next execution report is due
  int64_t thisConnection_ = 0;
};

}  // namespace

std::unique_ptr<Behaviour> makeExecutionReports(SessionPort& session) {
  if (session.settings().execCount <= 0) return nullptr;
  return std::make_unique<ExecutionReports>(session);
}

}  // namespace lpsim
