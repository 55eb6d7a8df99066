#include "behaviours/behaviours.h"

namespace lpsim {

// Each behaviour's factory (in its own file): the behaviour for `session`, or
// null when the settings leave it off.
std::unique_ptr<Behaviour> makeMarketData(SessionPort& session);
std::unique_ptr<Behaviour> makeExecutionReports(SessionPort& session);

namespace {

// The table: the order in which the behaviours answer and their timers run.
constexpr std::unique_ptr<Behaviour> (*kBehaviours[])(SessionPort&) = {
    &makeMarketData,
    &makeExecutionReports,
};

}  // namespace

std::vector<std::unique_ptr<Behaviour>> makeBehaviours(SessionPort& session) {
  std::vector<std::unique_ptr<Behaviour>> out;
  for (auto make : kBehaviours) {
    if (std::unique_ptr<Behaviour> b = make(session)) out.push_back(std::move(b));
  }
  return out;
}

}  // namespace lpsim
