// SymbolBoard: each bridged symbol's latest state as the pump sees it, for
// the status page's per-symbol view: its subscription (MDReqID, or why it
// could not be made), its last quote and when it arrived, and the LP's last
// reject of it with its text.
//
// Bounded: at most kMaxSymbols (session, symbol) pairs are kept; a symbol
// beyond them (one the LP quotes without a subscription of ours) is not
// shown. Texts are kept as received, cut at kMaxText bytes; the page escapes
// them.
//
// Threads: the pump thread notes quotes and rejects, the gateway task of a
// Logon notes subscriptions, any thread takes a snapshot. Lock: mu_ (a leaf)
// guards everything.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fix/records.h"
#include "fix/support/sync.h"

namespace fixbridge {

struct SymbolState {
  std::string session;
  std::string symbol;
  std::string mdReqID;         // the latest subscription's; empty: none made
  std::string subscribeError;  // why the latest subscription could not be made; empty: it was
  uint64_t quotes = 0;         // MarketData records (resent ones included)
  double bid = 0;
  double ask = 0;
  fix::TimePoint lastQuote{};  // zero: none yet
  std::string rejectText;      // the LP's last reject: "<reason>: <text>"; empty: none
  fix::TimePoint lastReject{};
};

class SymbolBoard {
 public:
  static constexpr size_t kMaxSymbols = 256;
  static constexpr size_t kMaxText = 256;

  void subscribed(const std::string& session, const std::string& symbol, const std::string& mdReqID) EXCLUDES(mu_);
  void notSubscribed(const std::string& session, const std::string& symbol, const std::string& why) EXCLUDES(mu_);
  void quote(const fix::MarketData& r) EXCLUDES(mu_);
  // A reject names its request (MDReqID): it is told to that request's symbol.
  void reject(const fix::MarketDataReject& r) EXCLUDES(mu_);
  // Every symbol, by session and then symbol.
  std::vector<SymbolState> snapshot() const EXCLUDES(mu_);

 private:
  SymbolState* entry(const std::string& session, const std::string& symbol) REQUIRES(mu_);

  mutable fix::Mutex mu_;
  std::map<std::pair<std::string, std::string>, SymbolState> symbols_ GUARDED_BY(mu_);
  std::map<std::pair<std::string, std::string>, std::string> byRequest_
      GUARDED_BY(mu_);  // (session, MDReqID) -> symbol
};

}  // namespace fixbridge
