// The LP simulator's settings: what main.cc reads from its options and
// LP_SIM_* variables, and what every session (sim_session.h) and behaviour
// (behaviours/behaviours.h) reads.
//
// Built once before the listener starts, read-only afterwards: any thread
// may read it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "symbol_table.h"

namespace lpsim {

struct Settings {
  std::string compID;                   // required TargetCompID (56) of clients; empty: any
  std::string clientCompID;             // required SenderCompID (49); empty: any
  std::optional<std::string> username;  // required Username (553); unset: any
  std::optional<std::string> password;  // required Password (554); unset: any
  std::string storeDir;                 // sequence-number files; empty: kept in memory only
  bool reset = false;                   // every Logon starts both directions afresh
  double rate = 2.0;                    // incremental refreshes per second per subscription; 0: none
  int heartbeatOverride = 0;            // seconds; 0: the client's HeartBtInt
  bool verbose = false;                 // log every message (passwords masked)
  int64_t execCount = 0;                // execution reports per counterparty in all; 0: none
  double execRate = 200.0;              // execution reports per second
  // Faults played once per counterparty (--fault NAME[=VALUE]; the names in
  // behaviours/behaviours.h): name to value, "" when none was given.
  std::map<std::string, std::string> faults;
  SymbolTable symbols;
};

}  // namespace lpsim
