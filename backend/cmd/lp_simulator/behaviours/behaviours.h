// The LP's behaviours (behaviour.h), one file each in this folder, and the
// table that makes them for a session (behaviours.cc):
//   market_data.cc        MarketDataRequests answered from the symbol table:
//                         snapshots and streamed refreshes, rejects, silence,
//                         a Logout
//   execution_reports.cc  the counterparty's execution reports (--exec-count),
//                         kept for resending
// and the faults, each switched on by --fault NAME[=VALUE] and played once per
// counterparty in a process (SeqRegistry::Entry::faultsPlayed):
//   cut_resend.cc         "cut-resend": a connection dropped in the middle of
//                         a resend
//   repeat_old.cc         "repeat-old[=MS]": copies of old numbers sent again,
//                         unasked, long after their originals
//   trade_copy.cc         "trade-copy": a trade without TransactTime followed
//                         at once by its copy
//   reset_owed.cc         "reset-owed": a SequenceReset in reset mode while the
//                         counterparty misses numbers
//   too_low.cc            "too-low": a fill under a number already used,
//                         without PossDupFlag
//
// Threads: makeBehaviours() runs on the session's thread; isFault() on any.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "behaviours/behaviour.h"

namespace lpsim {

// The behaviours the settings switch on, for `session`, in the table's order.
std::vector<std::unique_ptr<Behaviour>> makeBehaviours(SessionPort& session);

// Whether `name` is a fault of the table (for --fault).
bool isFault(std::string_view name);

}  // namespace lpsim
