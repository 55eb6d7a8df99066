// The fill a fault sends (behaviours.h): an execution report of XAUUSD whose
// ExecID (17) is `id`, with OrderID (37) "O-<id>" and ClOrdID (11)
// "C-<id>", so that a test can find it in what the gateway made of it.
#pragma once

#include <string>
#include <string_view>

#include "behaviours/behaviour.h"
#include "fix/codec/codec.h"
#include "fix/codec/tags.h"

namespace lpsim {

inline std::string faultFillFields(std::string_view id, std::string_view transactTime) {
  std::string f;
  fix::appendField(f, fix::tag::OrderID, "O-" + std::string(id));
  fix::appendField(f, fix::tag::ClOrdID, "C-" + std::string(id));
  fix::appendField(f, fix::tag::ExecID, id);
  fix::appendField(f, fix::tag::ExecType, "F");
  fix::appendField(f, fix::tag::OrdStatus, "2");
  fix::appendField(f, fix::tag::Symbol, "XAUUSD");
  fix::appendField(f, fix::tag::Side, "1");
  fix::appendField(f, fix::tag::OrderQty, 10);
  fix::appendField(f, fix::tag::LastQty, 10);
  fix::appendField(f, fix::tag::LastPx, "2650.00");
  fix::appendField(f, fix::tag::LeavesQty, 0);
  fix::appendField(f, fix::tag::CumQty, 10);
  fix::appendField(f, fix::tag::AvgPx, "2650.00");
  fix::appendField(f, fix::tag::TransactTime, transactTime);
  return f;
}

// Whether the fault `name` is still to be played on the session's
// counterparty; marks it played.
inline bool playOnce(SessionPort& session, const std::string& name) {
  SeqRegistry::Entry* cp = session.counterparty();
  return cp != nullptr && cp->faultsPlayed.insert(name).second;
}

}  // namespace lpsim
