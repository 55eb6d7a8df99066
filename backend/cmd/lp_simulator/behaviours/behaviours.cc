#include "behaviours/behaviours.h"

namespace lpsim {

// Each behaviour's factory (in its own file): the behaviour for `session`, or
// null when the settings leave it off.
std::unique_ptr<Behaviour> makeMarketData(SessionPort& session);
std::unique_ptr<Behaviour> makeExecutionReports(SessionPort& session);
std::unique_ptr<Behaviour> makeCutResend(SessionPort& session);
std::unique_ptr<Behaviour> makeRepeatOld(SessionPort& session);
std::unique_ptr<Behaviour> makeTradeCopy(SessionPort& session);
std::unique_ptr<Behaviour> makeResetOwed(SessionPort& session);
std::unique_ptr<Behaviour> makeTooLow(SessionPort& session);

namespace {

struct Entry {
  std::string_view fault;  // its --fault name; empty: switched on by other settings
  std::unique_ptr<Behaviour> (*make)(SessionPort&);
};

// The table: the order in which the behaviours answer and their timers run.
constexpr Entry kBehaviours[] = {
    {"", &makeMarketData},          {"", &makeExecutionReports},    {"cut-resend", &makeCutResend},
    {"repeat-old", &makeRepeatOld}, {"trade-copy", &makeTradeCopy}, {"reset-owed", &makeResetOwed},
    {"too-low", &makeTooLow},
};

}  // namespace

std::vector<std::unique_ptr<Behaviour>> makeBehaviours(SessionPort& session) {
  std::vector<std::unique_ptr<Behaviour>> out;
  for (const Entry& e : kBehaviours) {
    if (!e.fault.empty() && !session.settings().faults.contains(std::string(e.fault))) continue;
    if (std::unique_ptr<Behaviour> b = e.make(session)) out.push_back(std::move(b));
  }
  return out;
}

bool isFault(std::string_view name) {
  for (const Entry& e : kBehaviours) {
    if (!e.fault.empty() && e.fault == name) return true;
  }
  return false;
}

}  // namespace lpsim
