// The LP's behaviours (behaviour.h), one file each in this folder, and the
// table that makes them for a session (behaviours.cc):
//   market_data.cc        MarketDataRequests answered from the symbol table:
//                         snapshots and streamed refreshes, rejects, silence,
//                         a Logout
//   execution_reports.cc  the counterparty's execution reports (--exec-count),
//                         kept for resending
//
// Threads: makeBehaviours() runs on the session's thread.
#pragma once

#include <memory>
#include <vector>

#include "behaviours/behaviour.h"

namespace lpsim {

// The behaviours the settings switch on, for `session`, in the table's order.
std::vector<std::unique_ptr<Behaviour>> makeBehaviours(SessionPort& session);

}  // namespace lpsim
